// The device attach script and the .reg template, run for real under Wine:
// they must write exactly the keys the README tells users they write.
//
//   attach_test SCRIPT.cmd TEMPLATE.reg.in
#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <string>

#include "tests/support/process.h"
#include "tests/support/settings_key.h"
#include "tests/support/test_main.h"

namespace {

// Runs the attach script through cmd.exe and imports the filled-in template through reg.exe, then
// reads the registry to see which values appeared. testProgramSetUp stores the two paths that the
// tests use. The tests share one endpoint key and the settings key under HKEY_LOCAL_MACHINE, and
// they clean up at their start and not at their end, so a new test must call clearAll first.
std::wstring gScript;
std::string gTemplate;

// The same GUID is spelled out again in kFxKey, clearAll and the template test; all of them must
// change together.
const wchar_t kEndpoint[] = L"{5F2C6E7A-1111-4B2C-9D3E-123456789ABC}";
const wchar_t kFxKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\"
    L"{5F2C6E7A-1111-4B2C-9D3E-123456789ABC}\\FxProperties";
const wchar_t kClsid[] = L"{B4BBA540-84DE-4F96-9000-05D9ADB4D67A}";

using testsupport::windowsPath;

DWORD run(const std::wstring& commandLine) {
    testsupport::Launch launch;
    launch.commandLine = commandLine;
    const testsupport::Finished done = testsupport::runProcess(launch, 60000);
    // A failed start is recorded but does not end the test; the caller still gets an exit code to
    // compare.
    if (!done.started)
        ADD_FAILURE() << "cannot start: " << GetLastError();
    return done.exitCode;
}

DWORD attach(const std::wstring& arguments) {
    // With more than two quotes after /c, cmd.exe strips the first and the last one. The outer
    // pair is there to be stripped, so the quotes around the script path survive.
    return run(L"cmd.exe /c \"\"" + gScript + L"\" " + arguments + L"\"");
}

// The REG_SZ value of the effect key for property pid, or "" when absent.
std::wstring effectValue(int pid) {
    const std::wstring name = L"{D04E05A6-594B-4FB6-A80D-01AF5EED7D1D}," + std::to_wstring(pid);
    wchar_t data[128] = {};
    DWORD size = sizeof data;
    DWORD type = 0;
    // RRF_RT_ANY lets a value of the wrong type through to the type check below instead of passing
    // it off as absent.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kFxKey, name.c_str(), RRF_RT_ANY, &type, data, &size) !=
        ERROR_SUCCESS) {
        return L"";
    }
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ)) << "property " << pid;
    return data;
}

DWORD switchValue() {
    // 0xDEAD stands for a missing value, so a switch that was not written differs from one set to
    // 0.
    return testsupport::settingsDword(testsupport::kSwitchValue).value_or(0xDEAD);
}

void clearAll() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                   L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\"
                   L"{5F2C6E7A-1111-4B2C-9D3E-123456789ABC}");
    testsupport::deleteSettingsKey();
}

}  // namespace

TEST(AttachScript, WritesTheEffectKeysOfTheChosenSlotsAndTheSwitch) {
    const struct {
        const wchar_t* slot;
        // Index 0 is a filler, since the ids start at 1: the legacy row expects properties 1 and
        // 2.
        bool present[8];  // by property id
    } cases[] = {
        {L"", {false, false, false, false, false, true, false, false}},
        {L"stream", {false, false, false, false, false, true, false, false}},
        {L"mode", {false, false, false, false, false, false, true, false}},
        {L"endpoint", {false, false, false, false, false, false, false, true}},
        {L"legacy", {false, true, true, false, false, false, false, false}},
        {L"all", {false, false, false, false, false, true, true, true}},
    };
    for (const auto& c : cases) {
        clearAll();
        ASSERT_EQ(attach(std::wstring(kEndpoint) + L" " + c.slot), 0u) << c.slot;
        for (int pid = 1; pid <= 7; ++pid) {
            // Absent properties are checked too, so a slot written in addition to the chosen one
            // fails.
            EXPECT_EQ(effectValue(pid), c.present[pid] ? kClsid : L"")
                << "slot '" << c.slot << "' property " << pid;
        }
        EXPECT_EQ(switchValue(), 1u) << c.slot;
    }
}

TEST(AttachScript, DetachRemovesOnlyTheEffectKeys) {
    clearAll();
    ASSERT_EQ(attach(std::wstring(kEndpoint) + L" all"), 0u);
    ASSERT_EQ(attach(std::wstring(kEndpoint) + L" mode /detach"), 0u);
    EXPECT_EQ(effectValue(5), kClsid);
    EXPECT_EQ(effectValue(6), L"");
    EXPECT_EQ(effectValue(7), kClsid);
    ASSERT_EQ(attach(std::wstring(kEndpoint) + L" all /detach"), 0u);
    for (int pid = 1; pid <= 7; ++pid) {
        EXPECT_EQ(effectValue(pid), L"") << pid;
    }
    EXPECT_EQ(switchValue(), 1u);  // the switch is the user's to turn off
}

TEST(AttachScript, RefusesMissingOrUnknownArguments) {
    clearAll();
    EXPECT_EQ(attach(L""), 2u);
    EXPECT_EQ(attach(std::wstring(kEndpoint) + L" sideways"), 2u);
    // Property 5 is what the script writes when no slot is named, so a fallback to the default
    // would show up here.
    EXPECT_EQ(effectValue(5), L"");
    EXPECT_EQ(switchValue(), 0xDEADu);
}

TEST(RegTemplate, ImportsTheStreamEffectAndTheSwitchWithRegImport) {
    clearAll();
    std::ifstream in(gTemplate, std::ios::binary);
    ASSERT_TRUE(in.good()) << gTemplate;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string placeholder = "@ENDPOINT@";
    const std::string endpoint = "{5F2C6E7A-1111-4B2C-9D3E-123456789ABC}";
    int replaced = 0;
    // The search resumes behind the inserted GUID, so replaced text is not scanned again.
    for (size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + endpoint.size())) {
        text.replace(at, placeholder.size(), endpoint);
        ++replaced;
    }
    ASSERT_GE(replaced, 1);

    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string regFile = std::string(temp) + "brightwave-attach.reg";
    {
        // The inner scope closes the file, and so flushes it, before reg.exe opens it.
        std::ofstream out(regFile, std::ios::binary);
        out << text;
        ASSERT_TRUE(out.good()) << regFile;
    }
    const std::wstring wideRegFile(regFile.begin(), regFile.end());
    ASSERT_EQ(run(L"reg.exe import \"" + wideRegFile + L"\""), 0u);
    EXPECT_EQ(effectValue(5), kClsid);
    EXPECT_EQ(effectValue(6), L"");
    EXPECT_EQ(switchValue(), 1u);
}

int testProgramSetUp(int argc, char** argv) {
    // argc counts the program name as well, so two paths make 3.
    if (argc != 3) {
        std::fprintf(stderr, "usage: attach_test SCRIPT.cmd TEMPLATE.reg.in\n");
        return 2;
    }
    gScript = windowsPath(argv[1]);
    gTemplate = argv[2];
    return 0;
}

// What the installer adds for the person at the PC, installed and
// uninstalled silently in a 64-bit prefix: the Brightwave window with its
// Start-menu and logon entries, the install folder on the PATH (once, however
// often it is installed) and off it again, the tuned parameter file's folder,
// and the exit code of a silent install that attached fewer devices than
// asked.
//
//   installer_window_test BrightwaveSetup.exe
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "tests/tools/config/config_test_support.h"

using namespace config_test;

namespace {

std::wstring gInstaller;

const std::wstring kFolder = L"C:\\Program Files\\Brightwave";
const wchar_t kEnvironment[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
const wchar_t kRun[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring text(HKEY root, const wchar_t* path, const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
        return L"(no key)";
    }
    wchar_t value[8192] = {};
    DWORD size = sizeof value - sizeof(wchar_t);
    DWORD type = 0;
    const LSTATUS status =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? value : L"(no value)";
}

std::wstring systemPath() { return text(HKEY_LOCAL_MACHINE, kEnvironment, L"PATH"); }

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring programData(const wchar_t* rest) {
    wchar_t folder[MAX_PATH];
    ExpandEnvironmentStringsW(L"%ProgramData%", folder, MAX_PATH);
    return std::wstring(folder) + rest;
}

std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

size_t count(const std::wstring& haystack, const std::wstring& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::wstring::npos;
         at = haystack.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

DWORD uninstall() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring copy = std::wstring(temp) + L"bw-uninstall.exe";
    if (!CopyFileW((kFolder + L"\\uninstall.exe").c_str(), copy.c_str(), FALSE)) {
        return 0xFFFFFFFF;
    }
    const RunResult r = run(inQuotes(copy) + L" /S _?=" + kFolder);
    DeleteFileW(copy.c_str());
    return r.exitCode;
}

class InstallerWindow : public ::testing::Test {
protected:
    void SetUp() override {
        setWineVersion(L"win10");
        writeTestDevices();
    }
    void TearDown() override { removeTestDevicesAndSettings(); }
};

TEST_F(InstallerWindow, WindowEntriesAndPathComeAndGo) {
    const std::wstring pathBefore = systemPath();
    ASSERT_EQ(count(pathBefore, kFolder), 0u) << narrow(pathBefore);
    const std::wstring parameterFolder = programData(L"\\Ulmaren\\APO");
    ASSERT_FALSE(exists(parameterFolder));

    for (int round = 0; round < 2; ++round) {  // a second install adds nothing twice
        const RunResult install = run(inQuotes(gInstaller) + L" /S /DEVICES=none");
        ASSERT_EQ(install.exitCode, 0u);
    }
    EXPECT_TRUE(exists(kFolder + L"\\Brightwave.exe"));
    EXPECT_TRUE(exists(programData(L"\\Microsoft\\Windows\\Start Menu\\Programs\\Brightwave.lnk")));
    EXPECT_EQ(text(HKEY_CURRENT_USER, kRun, L"Brightwave"),
              L"\"" + kFolder + L"\\Brightwave.exe\" --tray");
    const std::wstring pathInstalled = systemPath();
    EXPECT_EQ(pathInstalled, pathBefore + L";" + kFolder) << narrow(pathInstalled);
    EXPECT_TRUE(exists(parameterFolder));
    // The guide is the user's README.
    const RunResult guide =
        run(L"cmd /c findstr /c:\"Troubleshooting\" " + inQuotes(kFolder + L"\\README.md"));
    EXPECT_EQ(guide.exitCode, 0u) << "the installed README is not the Windows guide";

    ASSERT_EQ(uninstall(), 0u);
    EXPECT_EQ(systemPath(), pathBefore);
    EXPECT_EQ(text(HKEY_CURRENT_USER, kRun, L"Brightwave"), L"(no value)");
    EXPECT_FALSE(
        exists(programData(L"\\Microsoft\\Windows\\Start Menu\\Programs\\Brightwave.lnk")));
    EXPECT_FALSE(exists(kFolder + L"\\Brightwave.exe"));
    EXPECT_FALSE(exists(parameterFolder));
    EXPECT_FALSE(exists(programData(L"\\Ulmaren")));
}

// A parameter folder that was there before (holding a tuned file) stays.
TEST_F(InstallerWindow, AnExistingParameterFolderIsKept) {
    const std::wstring parameterFolder = programData(L"\\Ulmaren\\APO");
    CreateDirectoryW(programData(L"\\Ulmaren").c_str(), nullptr);
    ASSERT_TRUE(CreateDirectoryW(parameterFolder.c_str(), nullptr));
    ASSERT_EQ(run(inQuotes(gInstaller) + L" /S /DEVICES=none").exitCode, 0u);
    ASSERT_EQ(uninstall(), 0u);
    EXPECT_TRUE(exists(parameterFolder));
    RemoveDirectoryW(parameterFolder.c_str());
    RemoveDirectoryW(programData(L"\\Ulmaren").c_str());
}

// Asked for a device that is not there: installed, the others attached, and
// exit code 3 says that fewer devices than asked have Brightwave.
TEST_F(InstallerWindow, FewerDevicesThanAskedGivesItsOwnExitCode) {
    const RunResult install = run(inQuotes(gInstaller) + L" /S /DEVICES=" + kSpeakers +
                                  L",{00000000-0000-0000-0000-0000000000AB}");
    EXPECT_EQ(install.exitCode, 3u);
    EXPECT_TRUE(exists(kFolder + L"\\brightwave-config.exe"));
    const RunResult all = run(inQuotes(gInstaller) + L" /S /DEVICES=" + kSpeakers);
    EXPECT_EQ(all.exitCode, 0u);
    EXPECT_EQ(fxString(kSpeakers, L"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5"), kOurClass);
    ASSERT_EQ(uninstall(), 0u);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 2) {
        fprintf(stderr, "usage: installer_window_test BrightwaveSetup.exe\n");
        return 2;
    }
    gInstaller = windowsPath(argv[1]);
    return RUN_ALL_TESTS();
}

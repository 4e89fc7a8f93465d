// BrightwaveSetup.exe installed and uninstalled silently in a 64-bit prefix
// with the test devices (see config_test_support.h): what it installs,
// registers and attaches, that the engine's side finds the installed DLL, and
// that uninstalling leaves the registry (both views) and the file system as
// they were.
//
//   installer_test BrightwaveSetup.exe APOHOST.exe
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/win32/file_security.h"
#include "tests/support/folder_security.h"
#include "tests/tools/config/config_test_support.h"

using namespace config_test;

namespace {

std::wstring gInstaller;
std::wstring gApohost;

const std::wstring kFolder = L"C:\\Program Files\\Brightwave";
const std::wstring kStream = L"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5";

std::wstring tempFolder() {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    return folder;
}

// The registry where an installer could leave anything: all of SOFTWARE in
// both views (HKEY_CLASSES_ROOT is part of it) and the user's Software.
// Wine's own bookkeeping of the running session is left out.
std::string registrySnapshot() {
    return dumpTree(HKEY_LOCAL_MACHINE, L"SOFTWARE", KEY_WOW64_64KEY) +
           dumpTree(HKEY_LOCAL_MACHINE, L"SOFTWARE", KEY_WOW64_32KEY) +
           dumpTree(HKEY_CURRENT_USER, L"Software", 0);
}

// Drive C without the temporary folders (the uninstaller's own copy runs
// from there) and Wine's per-session files.
std::string filesSnapshot() {
    return dumpFiles(
        L"C:", {L"users\\root\\temp", L"users\\root\\appdata\\local\\temp", L"windows\\temp"});
}

std::wstring stringAt(HKEY root, const std::wstring& path, const wchar_t* name, REGSAM view) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) {
        return L"";
    }
    wchar_t text[1024] = {};
    DWORD size = sizeof text - sizeof(wchar_t);
    DWORD type = 0;
    RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return type == REG_SZ ? text : L"";
}

DWORD dwordAt(const std::wstring& path, const wchar_t* name, REGSAM view) {
    DWORD type = 0;
    std::vector<BYTE> data;
    DWORD value = 0xDEAD;
    if (readMachineValue(path, name, view, type, data) && type == REG_DWORD && data.size() == 4) {
        memcpy(&value, data.data(), 4);
    }
    return value;
}

bool fileExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The uninstaller as Apps & features starts it, but waited for: a copy of it
// outside the folder runs in place of the original (which would otherwise
// hand over to a copy of its own and return at once).
DWORD uninstall() {
    const std::wstring copy = tempFolder() + L"bw-uninstall.exe";
    if (!CopyFileW((kFolder + L"\\uninstall.exe").c_str(), copy.c_str(), FALSE)) {
        return 0xFFFFFFFF;
    }
    const RunResult r = run(inQuotes(copy) + L" /S _?=" + kFolder);
    DeleteFileW(copy.c_str());
    return r.exitCode;
}

const wchar_t kParameterFolder[] = L"C:\\ProgramData\\Ulmaren\\APO";

using testsecurity::expectAdministratorsOnly;

class Installer : public ::testing::Test {
protected:
    void SetUp() override {
        setWineVersion(L"win10");
        writeTestDevices();
    }
};

TEST_F(Installer, SilentInstallAttachesTheActiveDevicesAndUninstallLeavesNothingBehind) {
    const std::string registryBefore = registrySnapshot();
    const std::string filesBefore = filesSnapshot();

    const RunResult install = run(inQuotes(gInstaller) + L" /S");
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;

    for (const wchar_t* file : {L"UlmKORDEXAPODLL.dll", L"x86\\UlmKORDEXAPODLL.dll",
                                L"brightwave-config.exe", L"README.md", L"uninstall.exe"}) {
        EXPECT_TRUE(fileExists(kFolder + L"\\" + file))
            << "missing " << std::string(file, file + wcslen(file));
    }
    // Each DLL registered by the regsvr32 of its width, in its own view.
    const std::wstring inproc =
        L"SOFTWARE\\Classes\\CLSID\\{B4BBA540-84DE-4F96-9000-05D9ADB4D67A}\\InprocServer32";
    EXPECT_EQ(stringAt(HKEY_LOCAL_MACHINE, inproc, L"", KEY_WOW64_64KEY),
              kFolder + L"\\UlmKORDEXAPODLL.dll");
    EXPECT_EQ(stringAt(HKEY_LOCAL_MACHINE, inproc, L"", KEY_WOW64_32KEY),
              kFolder + L"\\x86\\UlmKORDEXAPODLL.dll");
    // The active devices are attached, the disabled one is not.
    EXPECT_EQ(fxString(kSpeakers, kStream), kOurClass);
    EXPECT_EQ(fxString(kHeadphones, kStream), kOurClass);
    EXPECT_EQ(fxString(kDock, kStream), L"");
    const std::wstring settings = L"SOFTWARE\\Ulmaren\\Sonavire\\Brightwave";
    for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        EXPECT_EQ(dwordAt(settings, L"BrightwaveEnabled", view), 1u);
        EXPECT_EQ(dwordAt(settings, L"Limiter", view), 1u);
        EXPECT_EQ(dwordAt(settings, L"NoiseGuard", view), 1u);
    }
    expectAdministratorsOnly(kFolder);
    expectAdministratorsOnly(kParameterFolder);
    // Apps & features.
    const std::wstring entry =
        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Brightwave";
    EXPECT_EQ(stringAt(HKEY_LOCAL_MACHINE, entry, L"DisplayName", KEY_WOW64_64KEY),
              L"ULMAREN Brightwave");
    EXPECT_EQ(stringAt(HKEY_LOCAL_MACHINE, entry, L"UninstallString", KEY_WOW64_64KEY),
              L"\"" + kFolder + L"\\uninstall.exe\"");
    EXPECT_EQ(stringAt(HKEY_LOCAL_MACHINE, entry, L"DisplayVersion", KEY_WOW64_64KEY), L"1.1.0.0");

    // The engine's side finds the installed, registered class and runs it.
    const std::wstring input = tempFolder() + L"bw-silence.f32";
    const std::wstring output = tempFolder() + L"bw-out.f32";
    {
        std::ofstream file(input.c_str(), std::ios::binary);
        const std::string zeros(4800 * 2 * sizeof(float), '\0');
        file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    const RunResult host =
        run(inQuotes(gApohost) + L" --quiet " + inQuotes(input) + L" " + inQuotes(output));
    EXPECT_EQ(host.exitCode, 0u) << host.out << host.err;
    DeleteFileW(input.c_str());
    DeleteFileW(output.c_str());

    ASSERT_EQ(uninstall(), 0u);
    const std::string registryAfter = registrySnapshot();
    // Compared as a whole: GoogleTest's own difference of two texts this long
    // would take more memory than the program has; difference() says what changed.
    EXPECT_TRUE(registryBefore == registryAfter) << difference(registryBefore, registryAfter);
    const std::string filesAfter = filesSnapshot();
    EXPECT_TRUE(filesBefore == filesAfter) << difference(filesBefore, filesAfter);
}

TEST_F(Installer, SilentInstallAttachesTheDevicesNamedOnTheCommandLineAndReinstallKeepsBackups) {
    const std::wstring exportFile = tempFolder() + L"bw-render.reg";
    const std::wstring render =
        L"HKEY_LOCAL_"
        L"MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";
    const std::string before = regExport(render, exportFile);
    ASSERT_FALSE(before.empty());

    RunResult install = run(inQuotes(gInstaller) + L" /S /DEVICES=" + kHeadphones + L"," + kDock);
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;
    EXPECT_EQ(fxString(kSpeakers, kStream), kDriverEffect);
    EXPECT_EQ(fxString(kHeadphones, kStream), kOurClass);
    EXPECT_EQ(fxString(kDock, kStream), kOurClass);
    // Installing again over it (all active devices now) keeps the backups of
    // the first install: uninstalling still gives the drivers' values back.
    install = run(inQuotes(gInstaller) + L" /S");
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;
    EXPECT_EQ(fxString(kSpeakers, kStream), kOurClass);
    EXPECT_EQ(fxString(kDock, kStream), kOurClass);
    ASSERT_EQ(uninstall(), 0u);
    EXPECT_EQ(regExport(render, exportFile), before);

    install = run(inQuotes(gInstaller) + L" /S /DEVICES=none");
    ASSERT_EQ(install.exitCode, 0u);
    EXPECT_EQ(regExport(render, exportFile), before);
    ASSERT_EQ(uninstall(), 0u);
    EXPECT_FALSE(fileExists(kFolder));
}

// Settings that were there before the install (a "Log" switch, another
// program's key beside ours) are there after the uninstall, in both views,
// and nothing of the installer's is.
TEST_F(Installer, UninstallRemovesOnlyWhatTheInstallerWrote) {
    for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        HKEY key = nullptr;
        ASSERT_EQ(
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ulmaren\\Sonavire\\Brightwave\\Notes",
                            0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        RegCloseKey(key);
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ulmaren\\Sonavire\\Brightwave", 0,
                                  nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        const DWORD one = 1;
        RegSetValueExW(key, L"Log", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
        RegCloseKey(key);
    }
    CreateDirectoryW(L"C:\\ProgramData", nullptr);
    CreateDirectoryW(L"C:\\ProgramData\\Ulmaren", nullptr);
    const std::string registryBefore = registrySnapshot();
    const std::string filesBefore = filesSnapshot();
    const RunResult install = run(inQuotes(gInstaller) + L" /S /DEVICES=none");
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;
    ASSERT_EQ(uninstall(), 0u);
    const std::string registryAfter = registrySnapshot();
    EXPECT_TRUE(registryBefore == registryAfter) << difference(registryBefore, registryAfter);
    const std::string filesAfter = filesSnapshot();
    EXPECT_TRUE(filesBefore == filesAfter) << difference(filesBefore, filesAfter);
    removeTestDevicesAndSettings();
    RemoveDirectoryW(L"C:\\ProgramData\\Ulmaren");
}

// A folder of the administrator's choosing gets the same protection.
TEST_F(Installer, ACustomInstallFolderIsForAdministratorsOnly) {
    const std::wstring folder = L"C:\\Audio Tools\\Brightwave";
    const RunResult install = run(inQuotes(gInstaller) + L" /S /DEVICES=none /D=" + folder);
    ASSERT_EQ(install.exitCode, 0u) << install.out << install.err;
    EXPECT_TRUE(fileExists(folder + L"\\UlmKORDEXAPODLL.dll"));
    expectAdministratorsOnly(folder);
    const std::wstring copy = tempFolder() + L"bw-uninstall.exe";
    ASSERT_TRUE(CopyFileW((folder + L"\\uninstall.exe").c_str(), copy.c_str(), FALSE));
    EXPECT_EQ(run(inQuotes(copy) + L" /S _?=" + folder).exitCode, 0u);
    DeleteFileW(copy.c_str());
    EXPECT_FALSE(fileExists(folder));
    RemoveDirectoryW(L"C:\\Audio Tools");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: installer_test BrightwaveSetup.exe APOHOST.exe\n");
        return 2;
    }
    gInstaller = windowsPath(argv[1]);
    gApohost = windowsPath(argv[2]);
    if (GetFileAttributesW(gInstaller.c_str()) == INVALID_FILE_ATTRIBUTES) {
        std::printf(
            "installer_test: skipped: no installer was built (see the installer_build "
            "test)\n");
        return 0;
    }
    return RUN_ALL_TESTS();
}

// Who may change a folder or file (platform/win32/file_security.h), and the
// DLL's use of it (apo/bridge/bridge_os_win32.cpp): the parameter file is
// read only from a folder that only administrators may change, capture
// files are written only in a folder administrators own, links are never
// followed.
//
// Under Wine the judgement of owners and access lists is tested on
// descriptors the test writes (Wine 8 keeps no security descriptor for
// files: it answers the same default for every one), and links are Unix
// symbolic links, which Wine shows as reparse points; on Windows the
// folder's own descriptor is read back as well and a junction is made.
#include <windows.h>
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <winioctl.h>

#include <cstring>
#include <fstream>
#include <string>

#include "apo/bridge/bridge_os.h"
#include "platform/win32/file_security.h"
#include "tests/support/folder_security.h"

namespace {

using win32::Trust;

using testsecurity::underWine;

std::string narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// A folder link at link to target: a junction on Windows, a Unix symbolic
// link under Wine (which has no junctions).
bool makeFolderLink(const std::wstring& link, const std::wstring& target) {
    if (underWine()) {
        using UnixName = char*(CDECL*)(LPCWSTR);
        const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
        if (unixName == nullptr) {
            return false;
        }
        char* from = unixName(target.c_str());
        // The link does not exist yet: name it through its folder.
        const size_t slash = link.find_last_of(L'\\');
        char* folder = unixName(link.substr(0, slash).c_str());
        if (from == nullptr || folder == nullptr) {
            return false;
        }
        // Wine hands a Unix program its arguments split at blanks, without
        // quoting: the test's paths have none.
        std::string command = "Z:\\bin\\ln -s " + std::string(from) + " " + std::string(folder) +
                              "/" + narrow(link.substr(slash + 1));
        HeapFree(GetProcessHeap(), 0, from);
        HeapFree(GetProcessHeap(), 0, folder);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &pi)) {
            std::printf("cannot run %s: error %lu\n", command.c_str(), GetLastError());
            return false;
        }
        WaitForSingleObject(pi.hProcess, 10000);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        // The Unix program runs on its own; its process here ends at once.
        bool made = false;
        for (int i = 0; i < 100 && !made; ++i) {
            made = GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
            if (!made) {
                Sleep(50);
            }
        }
        if (!made) {
            std::printf("%s made no link\n", command.c_str());
        }
        return made;
    }
    if (!CreateDirectoryW(link.c_str(), nullptr)) {
        return false;
    }
    HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    const std::wstring substitute = L"\\??\\" + target;
    BYTE buffer[2048] = {};
    const WORD subBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    const WORD printBytes = static_cast<WORD>(target.size() * sizeof(wchar_t));
    // REPARSE_DATA_BUFFER, mount point form.
    DWORD* tag = reinterpret_cast<DWORD*>(buffer);
    WORD* words = reinterpret_cast<WORD*>(buffer + 4);
    *tag = IO_REPARSE_TAG_MOUNT_POINT;
    words[0] = static_cast<WORD>(8 + subBytes + 2 + printBytes + 2);  // data length
    words[2] = 0;                                                     // substitute offset
    words[3] = subBytes;
    words[4] = static_cast<WORD>(subBytes + 2);  // print name offset
    words[5] = printBytes;
    memcpy(buffer + 16, substitute.c_str(), subBytes);
    memcpy(buffer + 16 + subBytes + 2, target.c_str(), printBytes);
    DWORD got = 0;
    const BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer, words[0] + 8u, nullptr, 0,
                                    &got, nullptr);
    CloseHandle(h);
    return ok != FALSE;
}

void writeFile(const std::wstring& path, const std::string& bytes) {
    std::ofstream out(path.c_str(), std::ios::binary);
    out << bytes;
}

std::string readFile(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A descriptor from its text form, judged.
Trust judge(const wchar_t* sddl, bool checkWriters) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd,
                                                              nullptr)) {
        ADD_FAILURE() << "bad test descriptor";
        return Trust::Unreadable;
    }
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    BOOL present = FALSE;
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    const Trust trust = win32::judgeSecurity(owner, present ? dacl : nullptr, checkWriters);
    LocalFree(sd);
    return trust;
}

TEST(FileSecurity, OwnersAndAccessListsAreJudged) {
    const struct {
        const wchar_t* sddl;
        bool checkWriters;
        Trust expected;
    } cases[] = {
        // What the installer gives: administrators and SYSTEM full, users read.
        {L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)", true, Trust::Trusted},
        // A folder made under C:\ or a custom install folder: Authenticated
        // Users may modify.
        {L"O:BAD:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;AU)", true,
         Trust::WritableByOthers},
        // Users may only add files, or delete entries, or change the list.
        {L"O:BAD:(A;;FA;;;BA)(A;;0x2;;;BU)", true, Trust::WritableByOthers},
        {L"O:BAD:(A;;FA;;;BA)(A;;0x40;;;WD)", true, Trust::WritableByOthers},
        {L"O:BAD:(A;;FA;;;BA)(A;;WD;;;BU)", true, Trust::WritableByOthers},
        // Everyone reads; a creator-owner entry that only children inherit;
        // a deny entry: none of them lets a user change the folder.
        {L"O:SYD:(A;;FA;;;SY)(A;;0x1200a9;;;WD)", true, Trust::Trusted},
        {L"O:BAD:(A;OICIIO;FA;;;CO)(A;;FA;;;BA)", true, Trust::Trusted},
        {L"O:BAD:(D;;FA;;;BU)(A;;FA;;;BA)", true, Trust::Trusted},
        // Owned by an ordinary group: refused whatever the list says (the
        // owner may rewrite it); the writers' check is not needed for that.
        {L"O:BUD:P(A;;FA;;;BA)", true, Trust::ForeignOwner},
        {L"O:WDD:P(A;;FA;;;BA)", false, Trust::ForeignOwner},
        {L"O:BAD:(A;;FA;;;BU)", false, Trust::Trusted},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judge(c.sddl, c.checkWriters), c.expected) << narrow(c.sddl);
    }
    // No access list at all: everyone may do everything.
    PSID admins = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-544", &admins));
    EXPECT_EQ(win32::judgeSecurity(admins, nullptr, true), Trust::WritableByOthers);
    EXPECT_EQ(win32::judgeSecurity(admins, nullptr, false), Trust::Trusted);
    LocalFree(admins);
}

TEST(FileSecurity, TheInstallersAccessListLetsOnlyAdministratorsAndSystemWrite) {
    PSID owner = nullptr;
    PACL acl = nullptr;
    ASSERT_EQ(win32::administratorsOnlySecurity(&owner, &acl), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(win32::judgeSecurity(owner, acl, true), Trust::Trusted);
    PSID admins = nullptr;
    PSID users = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-544", &admins));
    ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-32-545", &users));
    EXPECT_TRUE(EqualSid(owner, admins));
    ASSERT_EQ(acl->AceCount, 3u);
    bool usersRead = false;
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(GetAce(acl, i, reinterpret_cast<void**>(&ace)));
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                  OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
            << "children inherit every entry";
        if (EqualSid(&ace->SidStart, users)) {
            usersRead = true;
            EXPECT_EQ(ace->Mask & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | DELETE), 0u);
        }
    }
    EXPECT_TRUE(usersRead);
    LocalFree(admins);
    LocalFree(users);
    LocalFree(acl);
    LocalFree(owner);
}

class FileTrust : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        root = std::wstring(temp) + L"bw-trust-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(root.c_str(), nullptr);
    }
    std::wstring root;
};

TEST_F(FileTrust, AProtectedFolderReadsBackAsAdministratorsOnly) {
    const std::wstring folder = root + L"\\protected";
    ASSERT_EQ(win32::protectFolderForAdministrators(folder.c_str()),
              static_cast<DWORD>(ERROR_SUCCESS));
    testsecurity::expectAdministratorsOnly(folder);
}

TEST_F(FileTrust, LinksAndWhatIsNotARegularFileAreRefused) {
    const std::wstring target = root + L"\\target";
    const std::wstring link = root + L"\\link";
    ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
    ASSERT_TRUE(makeFolderLink(link, target)) << "cannot make a folder link";
    EXPECT_EQ(win32::checkAdministratorsFolder(link.c_str()), Trust::ReparsePoint);
    EXPECT_EQ(win32::checkAdministratorsOwnedFolder(link.c_str()), Trust::ReparsePoint);
    EXPECT_EQ(win32::protectFolderForAdministrators(link.c_str()),
              static_cast<DWORD>(ERROR_REPARSE_TAG_INVALID));
    EXPECT_EQ(win32::checkAdministratorsFolder(target.c_str()), Trust::Trusted);

    const std::wstring file = target + L"\\file.dat";
    writeFile(file, "data");
    EXPECT_EQ(win32::checkAdministratorsFile(file.c_str()), Trust::Trusted);
    EXPECT_EQ(win32::checkAdministratorsFile(target.c_str()), Trust::NotARegularFile);
    EXPECT_EQ(win32::checkAdministratorsFolder(file.c_str()), Trust::NotAFolder);
    EXPECT_EQ(win32::checkAdministratorsFile((target + L"\\none").c_str()), Trust::Missing);

    // A second name for a file (a hard link) is refused once open.
    const std::wstring second = root + L"\\second.dat";
    ASSERT_TRUE(CreateHardLinkW(second.c_str(), file.c_str(), nullptr));
    HANDLE h = CreateFileW(second.c_str(), GENERIC_WRITE | READ_CONTROL, FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(win32::checkOpenAdministratorsFile(h), Trust::NotARegularFile);
    CloseHandle(h);
    DeleteFileW(second.c_str());
    h = CreateFileW(file.c_str(), GENERIC_WRITE | READ_CONTROL, FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(win32::checkOpenAdministratorsFile(h), Trust::Trusted);
    CloseHandle(h);
}

// The DLL's fixed places in this test's own prefix.
const wchar_t kParameterParent[] = L"C:\\ProgramData\\Ulmaren";
const wchar_t kParameterFolder[] = L"C:\\ProgramData\\Ulmaren\\APO";
const wchar_t kParameterFile[] = L"C:\\ProgramData\\Ulmaren\\APO\\UlmMaxParam.dat";
const wchar_t kCaptureFolder[] = L"C:\\pcm";
const wchar_t kCaptureIn[] = L"C:\\pcm\\kordex_i.raw";

// Removes a folder link made by makeFolderLink (Wine cannot remove a Unix
// link itself), or an empty folder.
void removeLinkOrFolder(const wchar_t* path) {
    if (RemoveDirectoryW(path) || GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    using UnixName = char*(CDECL*)(LPCWSTR);
    const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* name = unixName != nullptr ? unixName(path) : nullptr;
    if (name == nullptr) {
        return;
    }
    std::string command = "Z:\\bin\\rm " + std::string(name);
    HeapFree(GetProcessHeap(), 0, name);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                       &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    for (int i = 0; i < 100 && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; ++i) {
        Sleep(50);
    }
}

TEST(BridgeOsTrust, TheParameterFileIsReadOnlyFromAFolderOnlyAdministratorsChange) {
    char reason[256];
    CreateDirectoryW(L"C:\\ProgramData", nullptr);
    DeleteFileW(kParameterFile);
    RemoveDirectoryW(kParameterFolder);
    RemoveDirectoryW(kParameterParent);
    EXPECT_FALSE(bridgeOsParameterFileTrusted(reason, sizeof reason));
    EXPECT_STREQ(reason, "") << "no file: nothing to report";

    ASSERT_EQ(win32::protectFolderForAdministrators(kParameterParent), 0u);
    ASSERT_EQ(win32::protectFolderForAdministrators(kParameterFolder), 0u);
    writeFile(kParameterFile, std::string(4096, '\0'));
    EXPECT_TRUE(bridgeOsParameterFileTrusted(reason, sizeof reason)) << reason;
    EXPECT_STREQ(reason, "");

    // The folder swapped for a link to a folder anyone could fill.
    DeleteFileW(kParameterFile);
    ASSERT_TRUE(RemoveDirectoryW(kParameterFolder));
    const std::wstring planted = L"C:\\planted";
    CreateDirectoryW(planted.c_str(), nullptr);
    writeFile(planted + L"\\UlmMaxParam.dat", std::string(4096, '\0'));
    ASSERT_TRUE(makeFolderLink(kParameterFolder, planted));
    EXPECT_FALSE(bridgeOsParameterFileTrusted(reason, sizeof reason));
    EXPECT_NE(std::strstr(reason, "reparse point"), nullptr) << reason;
    EXPECT_NE(std::strstr(reason, "APO"), nullptr) << reason;
    removeLinkOrFolder(kParameterFolder);

    // A second name of another file.
    ASSERT_EQ(win32::protectFolderForAdministrators(kParameterFolder), 0u);
    ASSERT_TRUE(CreateHardLinkW(kParameterFile, (planted + L"\\UlmMaxParam.dat").c_str(), nullptr));
    EXPECT_FALSE(bridgeOsParameterFileTrusted(reason, sizeof reason));
    EXPECT_NE(std::strstr(reason, "not a regular file"), nullptr) << reason;
    DeleteFileW(kParameterFile);
    RemoveDirectoryW(kParameterFolder);

    // A parameter path that is a folder.
    ASSERT_EQ(win32::protectFolderForAdministrators(kParameterFolder), 0u);
    ASSERT_TRUE(CreateDirectoryW(kParameterFile, nullptr));
    EXPECT_FALSE(bridgeOsParameterFileTrusted(reason, sizeof reason));
    EXPECT_NE(std::strstr(reason, "not a regular file"), nullptr) << reason;
    RemoveDirectoryW(kParameterFile);
}

TEST(BridgeOsTrust, CaptureFilesAreOpenedOnlyAsRegularFilesInAnAdministratorsFolder) {
    char refusal[256];
    DeleteFileW(kCaptureIn);
    removeLinkOrFolder(kCaptureFolder);
    // No folder: nothing is created and nothing needs saying.
    EXPECT_EQ(bridgeOsOpenCaptureFileChecked(CaptureFile::Input, refusal, sizeof refusal), nullptr);
    EXPECT_STREQ(refusal, "");
    EXPECT_EQ(GetFileAttributesW(kCaptureFolder), INVALID_FILE_ATTRIBUTES);

    // C:\pcm a link to another folder: its file is neither cut nor written.
    const std::wstring elsewhere = L"C:\\elsewhere";
    CreateDirectoryW(elsewhere.c_str(), nullptr);
    writeFile(elsewhere + L"\\kordex_i.raw", "precious");
    ASSERT_TRUE(makeFolderLink(kCaptureFolder, elsewhere));
    EXPECT_EQ(bridgeOsOpenCaptureFileChecked(CaptureFile::Input, refusal, sizeof refusal), nullptr);
    EXPECT_NE(std::strstr(refusal, "reparse point"), nullptr) << refusal;
    EXPECT_EQ(readFile(elsewhere + L"\\kordex_i.raw"), "precious");
    removeLinkOrFolder(kCaptureFolder);

    // A capture file that is a second name of another file.
    ASSERT_TRUE(CreateDirectoryW(kCaptureFolder, nullptr));
    ASSERT_TRUE(CreateHardLinkW(kCaptureIn, (elsewhere + L"\\kordex_i.raw").c_str(), nullptr));
    EXPECT_EQ(bridgeOsOpenCaptureFileChecked(CaptureFile::Input, refusal, sizeof refusal), nullptr);
    EXPECT_NE(std::strstr(refusal, "not a regular file"), nullptr) << refusal;
    EXPECT_EQ(readFile(elsewhere + L"\\kordex_i.raw"), "precious");
    DeleteFileW(kCaptureIn);

    // A prepared regular file: opened and started afresh.
    writeFile(kCaptureIn, "old capture");
    BridgeFile file = bridgeOsOpenCaptureFileChecked(CaptureFile::Input, refusal, sizeof refusal);
    ASSERT_NE(file, nullptr) << refusal;
    bridgeOsWriteFile(file, "new", 3);
    EXPECT_TRUE(bridgeOsCloseFile(file));
    EXPECT_EQ(readFile(kCaptureIn), "new");
    DeleteFileW(kCaptureIn);
    RemoveDirectoryW(kCaptureFolder);
}

}  // namespace

/*
 * Checks a folder's protection twice: through the project's own folder check, then by reading the
 * owner and access list back. When the owner read back is not Administrators, that is accepted
 * only under Wine, with a printed note.
 */
#include "tests/support/folder_security.h"

#include <windows.h>
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <cstdio>

#include "platform/win32/file_security.h"

namespace testsecurity {

// Wine's ntdll exports wine_get_version, and the one in Windows does not.
bool underWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void expectAdministratorsOnly(const std::wstring& folder) {
    const std::string name(folder.begin(), folder.end());
    EXPECT_EQ(win32::checkAdministratorsFolder(folder.c_str()), win32::Trust::Trusted) << name;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT,
                                    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                    nullptr, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS))
        << name;
    PSID admins = nullptr;
    // S-1-5-32-544 is the well-known SID of the built-in Administrators group, the same on every
    // system and in every language.
    ConvertStringSidToSidW(L"S-1-5-32-544", &admins);
    if (EqualSid(owner, admins)) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorControl(sd, &control, &revision);
        EXPECT_NE(control & SE_DACL_PROTECTED, 0) << name << ": nothing inherited from the parent";
        EXPECT_EQ(win32::judgeSecurity(owner, dacl, true), win32::Trust::Trusted) << name;
        EXPECT_EQ(dacl->AceCount, 3u) << name;
    } else {
        EXPECT_TRUE(underWine()) << name << ": the owner set was not kept";
        std::printf(
            "note: this system keeps no file security descriptor; the access list of %s "
            "could not be read back\n",
            name.c_str());
    }
    LocalFree(admins);
    // The owner and access list point into this one block, so it is freed only after their last
    // use.
    LocalFree(sd);
}

}  // namespace testsecurity

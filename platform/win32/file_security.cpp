#include "platform/win32/file_security.h"

#include <aclapi.h>
#include <sddl.h>

namespace win32 {

namespace {

// Rights that change a folder or what it holds, or its protection.
constexpr ACCESS_MASK kChangingRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                        FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE |
                                        WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

const wchar_t* const kTrustedSids[] = {
    L"S-1-5-32-544",                                                    // Administrators
    L"S-1-5-18",                                                        // SYSTEM
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",  // TrustedInstaller
};

// The owner of the system folder: on Windows TrustedInstaller (already in
// the list); where the system's files belong to an account of its own (a
// single-user system), that account is as trusted as the system itself.
struct SystemOwner {
    BYTE sid[SECURITY_MAX_SID_SIZE] = {};
    bool known = false;
    SystemOwner() {
        wchar_t folder[MAX_PATH];
        const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
        PSID owner = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (length == 0 || length >= MAX_PATH ||
            GetNamedSecurityInfoW(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                  nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
            return;
        }
        known = owner != nullptr && IsValidSid(owner) && CopySid(sizeof sid, sid, owner);
        LocalFree(descriptor);
    }
};

bool isSystemOwner(PSID sid) {
    static const SystemOwner owner;
    return owner.known && EqualSid(sid, const_cast<BYTE*>(owner.sid)) != FALSE;
}

bool isTrustedSid(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) {
        return false;
    }
    if (isSystemOwner(sid)) {
        return true;
    }
    for (const wchar_t* text : kTrustedSids) {
        PSID known = nullptr;
        if (!ConvertStringSidToSidW(text, &known)) {
            continue;
        }
        const bool same = EqualSid(sid, known) != FALSE;
        LocalFree(known);
        if (same) {
            return true;
        }
    }
    return false;
}

// Whether anyone but administrators and SYSTEM is allowed a changing right
// on the object itself (ACEs that only children inherit do not count).
bool writableByOthers(PACL dacl) {
    if (dacl == nullptr) {
        return true;  // a null access list lets everyone do everything
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        if (!GetAce(dacl, i, &raw)) {
            return true;
        }
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(raw);
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            continue;  // deny entries only take rights away
        }
        const ACCESS_ALLOWED_ACE* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
        if ((ace->Mask & kChangingRights) != 0 &&
            !isTrustedSid(const_cast<DWORD*>(&ace->SidStart))) {
            return true;
        }
    }
    return false;
}

Trust judge(DWORD status, PSID owner, PACL dacl, bool checkWriters) {
    return status != ERROR_SUCCESS ? Trust::Unreadable : judgeSecurity(owner, dacl, checkWriters);
}

Trust checkSecurity(const wchar_t* path, bool checkWriters) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetNamedSecurityInfoW(
        path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
        nullptr, &dacl, nullptr, &descriptor);
    const Trust trust = judge(status, owner, dacl, checkWriters);
    LocalFree(descriptor);
    return trust;
}

Trust checkAttributes(const wchar_t* path, bool folder) {
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Trust::Missing
                                                                              : Trust::Unreadable;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return Trust::ReparsePoint;
    }
    const bool isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    if (folder != isFolder) {
        return folder ? Trust::NotAFolder : Trust::NotARegularFile;
    }
    if (!folder && (attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        return Trust::NotARegularFile;
    }
    return Trust::Trusted;
}

}  // namespace

Trust judgeSecurity(PSID owner, PACL dacl, bool checkWriters) {
    if (!isTrustedSid(owner)) {
        return Trust::ForeignOwner;
    }
    return checkWriters && writableByOthers(dacl) ? Trust::WritableByOthers : Trust::Trusted;
}

namespace {

// Administrators full, SYSTEM full, Users read and execute; inherited by
// subfolders and files.
PACL administratorsAcl(PSID admins, PSID system, PSID users) {
    EXPLICIT_ACCESSW entries[3] = {};
    const PSID sids[3] = {admins, system, users};
    const DWORD rights[3] = {GENERIC_ALL, GENERIC_ALL, GENERIC_READ | GENERIC_EXECUTE};
    for (int i = 0; i < 3; ++i) {
        entries[i].grfAccessPermissions = rights[i];
        entries[i].grfAccessMode = SET_ACCESS;
        entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
        entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entries[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
        entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
    }
    PACL acl = nullptr;
    return SetEntriesInAclW(3, entries, nullptr, &acl) == ERROR_SUCCESS ? acl : nullptr;
}

}  // namespace

DWORD administratorsOnlySecurity(PSID* owner, PACL* acl) {
    *owner = nullptr;
    *acl = nullptr;
    PSID admins = nullptr;
    PSID system = nullptr;
    PSID users = nullptr;
    DWORD status = ERROR_SUCCESS;
    if (!ConvertStringSidToSidW(L"S-1-5-32-544", &admins) ||
        !ConvertStringSidToSidW(L"S-1-5-18", &system) ||
        !ConvertStringSidToSidW(L"S-1-5-32-545", &users)) {
        status = GetLastError();
    }
    PACL built = status == ERROR_SUCCESS ? administratorsAcl(admins, system, users) : nullptr;
    if (status == ERROR_SUCCESS && built == nullptr) {
        status = ERROR_NOT_ENOUGH_MEMORY;
    }
    LocalFree(system);
    LocalFree(users);
    if (status != ERROR_SUCCESS) {
        LocalFree(admins);
        return status;
    }
    *owner = admins;
    *acl = built;
    return ERROR_SUCCESS;
}

DWORD protectFolderForAdministrators(const wchar_t* path) {
    if (!CreateDirectoryW(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return GetLastError();
    }
    const Trust shape = checkAttributes(path, true);
    if (shape == Trust::ReparsePoint) {
        return ERROR_REPARSE_TAG_INVALID;
    }
    if (shape != Trust::Trusted) {
        return ERROR_DIRECTORY;
    }
    PSID owner = nullptr;
    PACL acl = nullptr;
    DWORD status = administratorsOnlySecurity(&owner, &acl);
    if (status == ERROR_SUCCESS) {
        status = SetNamedSecurityInfoW(const_cast<LPWSTR>(path), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                           PROTECTED_DACL_SECURITY_INFORMATION,
                                       owner, nullptr, acl, nullptr);
    }
    LocalFree(acl);
    LocalFree(owner);
    return status;
}

Trust checkAdministratorsFolder(const wchar_t* path) {
    const Trust shape = checkAttributes(path, true);
    return shape != Trust::Trusted ? shape : checkSecurity(path, true);
}

Trust checkAdministratorsOwnedFolder(const wchar_t* path) {
    const Trust shape = checkAttributes(path, true);
    return shape != Trust::Trusted ? shape : checkSecurity(path, false);
}

Trust checkAdministratorsFile(const wchar_t* path) {
    const Trust shape = checkAttributes(path, false);
    return shape != Trust::Trusted ? shape : checkSecurity(path, false);
}

Trust checkOpenAdministratorsFile(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info)) {
        return Trust::NotARegularFile;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return Trust::ReparsePoint;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || info.nNumberOfLinks != 1) {
        return Trust::NotARegularFile;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                         nullptr, nullptr, nullptr, &descriptor);
    const Trust trust = judge(status, owner, nullptr, false);
    LocalFree(descriptor);
    return trust;
}

const char* trustText(Trust trust) {
    switch (trust) {
    case Trust::Trusted:
        return "may be trusted";
    case Trust::Missing:
        return "does not exist";
    case Trust::ReparsePoint:
        return "is a reparse point (a link or junction)";
    case Trust::NotAFolder:
        return "is not a folder";
    case Trust::NotARegularFile:
        return "is not a regular file";
    case Trust::ForeignOwner:
        return "is not owned by administrators or SYSTEM";
    case Trust::WritableByOthers:
        return "may be written by users other than administrators and SYSTEM";
    case Trust::Unreadable:
        return "has attributes or security that cannot be read";
    }
    return "cannot be checked";
}

}  // namespace win32

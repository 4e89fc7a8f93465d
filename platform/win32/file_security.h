// Who may change a folder or a file: a folder that only administrators may
// write, and the checks a component makes before it trusts what such a place
// holds (a file planted by another user, or a link that leads elsewhere).
//
// "Administrators or SYSTEM" means the built-in Administrators group, the
// local system account, the TrustedInstaller service, and the account that
// owns the system folder (System32) where that is another one (a system
// whose one account owns everything); everyone else is an ordinary user.
#pragma once

#include <windows.h>

namespace win32 {

// Creates the folder when it is missing (not its parents) and gives it the
// owner Administrators and a protected access list that its children
// inherit: Administrators and SYSTEM full control, Users read and execute.
// A system error code (ERROR_SUCCESS when done). A folder that is a
// reparse point (a junction, a link) is refused with ERROR_REPARSE_TAG_INVALID.
DWORD protectFolderForAdministrators(const wchar_t* path);

// The owner (Administrators) and access list that
// protectFolderForAdministrators gives; both for LocalFree.
DWORD administratorsOnlySecurity(PSID* owner, PACL* acl);

// Why a place cannot be trusted; Trusted when nothing speaks against it.
enum class Trust {
    Trusted,
    Missing,           // no such file or folder
    ReparsePoint,      // a junction, symbolic link or other reparse point
    NotAFolder,        // a folder was asked for
    NotARegularFile,   // a file was asked for (a folder, a device)
    ForeignOwner,      // owned by an ordinary user
    WritableByOthers,  // an ordinary user may write, add or delete
    Unreadable,        // its attributes or security could not be read
};

// The judgement of an owner and an access list alone (checkWriters: also
// refuse write, add or delete rights of ordinary users on the object itself;
// entries that only children inherit do not count). A null access list lets
// everyone do everything.
Trust judgeSecurity(PSID owner, PACL dacl, bool checkWriters);

// A folder: exists, is no reparse point, is owned by administrators or
// SYSTEM and lets no ordinary user write to it or add or delete entries.
Trust checkAdministratorsFolder(const wchar_t* path);

// A folder that exists, is no reparse point and is owned by administrators
// or SYSTEM, whoever else may write in it.
Trust checkAdministratorsOwnedFolder(const wchar_t* path);

// A file: exists, is a regular file and no reparse point, and is owned by
// administrators or SYSTEM.
Trust checkAdministratorsFile(const wchar_t* path);

// The same for a file already open (with FILE_FLAG_OPEN_REPARSE_POINT, so
// that a link is not followed, and READ_CONTROL): a regular file, no reparse
// point, one name only (a hard link shares another file's contents), owned
// by administrators or SYSTEM.
Trust checkOpenAdministratorsFile(HANDLE file);

// A short English phrase for the reason ("is a reparse point (a link)").
const char* trustText(Trust trust);

}  // namespace win32

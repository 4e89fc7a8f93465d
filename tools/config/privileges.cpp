/*
 * Readies the process for writing the device keys and asks the system two questions about itself.
 * The functions share no state, but the privileges must be enabled before a key is opened for
 * backup or restore. Both questions go to system functions looked up at run time, so a missing
 * export gives a fixed answer instead of a load failure.
 */
#include "tools/config/privileges.h"

#include <windows.h>

#include "tools/config/registry.h"

namespace bwconfig {

bool enableBackupRestore(std::wstring& problem) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
        problem = L"cannot open the process token: " + errorText(GetLastError());
        return false;
    }
    // Laid out like TOKEN_PRIVILEGES, whose own array is declared with a single entry; this one
    // has room for both privileges.
    struct {
        DWORD count;
        LUID_AND_ATTRIBUTES privileges[2];
    } wanted{};
    wanted.count = 2;
    const wchar_t* names[2] = {SE_BACKUP_NAME, SE_RESTORE_NAME};
    for (int i = 0; i < 2; ++i) {
        if (!LookupPrivilegeValueW(nullptr, names[i], &wanted.privileges[i].Luid)) {
            problem =
                std::wstring(L"cannot look up ") + names[i] + L": " + errorText(GetLastError());
            CloseHandle(token);
            return false;
        }
        wanted.privileges[i].Attributes = SE_PRIVILEGE_ENABLED;
    }
    // AdjustTokenPrivileges succeeds even when it enabled nothing; the last
    // error tells whether the token held both.
    SetLastError(ERROR_SUCCESS);
    const BOOL adjusted = AdjustTokenPrivileges(
        token, FALSE, reinterpret_cast<PTOKEN_PRIVILEGES>(&wanted), 0, nullptr, nullptr);
    // Taken before CloseHandle, which may change the last error.
    const DWORD error = GetLastError();
    CloseHandle(token);
    if (!adjusted || error == ERROR_NOT_ALL_ASSIGNED) {
        problem =
            L"this needs an elevated command prompt (Run as administrator): the device keys "
            L"belong to the audio service and are written with the backup and restore "
            L"privileges, which this prompt does not hold";
        return false;
    }
    return true;
}

// A missing export or a failed call also answers false, so the process then counts as native.
bool runningUnderWow64() {
    using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
    const auto isWow64 = reinterpret_cast<IsWow64ProcessFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "IsWow64Process")));
    BOOL wow64 = FALSE;
    return isWow64 != nullptr && isWow64(GetCurrentProcess(), &wow64) && wow64;
}

bool systemHasStreamSlots() {
    // GetVersionEx reports what the manifest claims; ntdll reports the truth.
    struct VersionInfo {
        ULONG size;
        ULONG major;
        ULONG minor;
        ULONG build;
        ULONG platform;
        WCHAR servicePack[128];
    } info{};
    info.size = sizeof info;
    using RtlGetVersionFn = LONG(WINAPI*)(VersionInfo*);
    const auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    // Without a version to go by, the system is taken to have the newer slots.
    if (rtlGetVersion == nullptr || rtlGetVersion(&info) != 0) {
        return true;
    }
    // 6.3 and 10.0 pass, 6.2 does not.
    return info.major > 6 || (info.major == 6 && info.minor >= 3);
}

}  // namespace bwconfig

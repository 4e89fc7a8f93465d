#include "tools/config/settings.h"

#include "diag/dbg_log.h"
#include "identity/product.h"
#include "tools/config/registry.h"

namespace bwconfig {

bool writeSetting(const wchar_t* name, DWORD value, std::wstring& problem) {
    // The first failure ends the loop, so an error in the 32-bit view leaves the 64-bit view
    // already written.
    for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        RegKey key;
        LSTATUS status = createKey(HKEY_LOCAL_MACHINE, BW_SETTINGS_KEY, KEY_SET_VALUE | view, key);
        if (status == ERROR_SUCCESS) {
            status = writeValue(key.get(), name, dwordValue(value));
        }
        if (status != ERROR_SUCCESS) {
            problem = std::wstring(L"cannot write \"") + name + L"\" under HKLM\\" +
                      BW_SETTINGS_KEY + L": " + errorText(status);
            if (status == ERROR_ACCESS_DENIED) {
                problem += L"; run from an elevated command prompt";
            }
            return false;
        }
    }
    return true;
}

bool readSetting(REGSAM view, const wchar_t* name, DWORD& value) {
    RegKey key;
    RegValue raw;
    // The steps run in order and stop at the first failure; value is changed only when the data is
    // a proper REG_DWORD.
    return openKey(HKEY_LOCAL_MACHINE, BW_SETTINGS_KEY, KEY_QUERY_VALUE | view, key) ==
               ERROR_SUCCESS &&
           readValue(key.get(), name, raw) == ERROR_SUCCESS && asDword(raw, value);
}

std::wstring registeredServer(REGSAM view, const std::wstring& clsid) {
    RegKey key;
    RegValue path;
    if (openKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\CLSID\\" + clsid + L"\\InprocServer32",
                KEY_QUERY_VALUE | view, key) != ERROR_SUCCESS ||
        readValue(key.get(), L"", path) != ERROR_SUCCESS) {
        return L"";
    }
    return asString(path);
}

namespace {

std::wstring expand(const std::wstring& text) {
    wchar_t buffer[MAX_PATH * 2];
    const DWORD length = ExpandEnvironmentStringsW(text.c_str(), buffer, MAX_PATH * 2);
    // The returned length counts the terminator. On failure, or when the result does not fit, the
    // text comes back unexpanded.
    return length != 0 && length <= MAX_PATH * 2 ? std::wstring(buffer) : text;
}

}  // namespace

void debugLogLocation(std::wstring& iniPath, std::wstring& logFile) {
    // The host is %SystemRoot%\System32\audiodg.exe; the DLL's log looks
    // beside it first, then at the root of drive C.
    wchar_t ini[MAX_PATH * 2] = {};
    dbgLogSettingsFileFor(expand(L"%SystemRoot%\\System32\\audiodg.exe").c_str(), ini,
                          MAX_PATH * 2);
    const DWORD attributes = GetFileAttributesW(ini);
    const bool exists =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    iniPath = exists ? ini : L"";
    wchar_t setting[MAX_PATH * 2] = {};
    dbgLogFileSetting(ini, setting, MAX_PATH * 2);
    std::wstring file = setting;
    // The host runs as the local service account: its profile, not ours.
    const std::wstring token = L"%localappdata%";
    const size_t at = lowerCase(file).find(token);
    if (at != std::wstring::npos) {
        file.replace(at, token.size(), BW_SERVICE_LOCAL_APPDATA);
    }
    logFile = expand(file);
}

}  // namespace bwconfig

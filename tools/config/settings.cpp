#include "tools/config/settings.h"

#include "identity/product.h"
#include "tools/config/registry.h"

namespace bwconfig {

bool writeSetting(const wchar_t* name, DWORD value, std::wstring& problem) {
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
    return length != 0 && length <= MAX_PATH * 2 ? std::wstring(buffer) : text;
}

bool fileExists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

void debugLogLocation(std::wstring& iniPath, std::wstring& logFile) {
    // The host is %SystemRoot%\System32\audiodg.exe; the DLL looks beside it
    // first, then at the root of drive C.
    iniPath.clear();
    for (const std::wstring& candidate :
         {expand(L"%SystemRoot%\\System32\\DbgLog.ini"), std::wstring(L"C:\\DbgLog.ini")}) {
        if (fileExists(candidate)) {
            iniPath = candidate;
            break;
        }
    }
    std::wstring file = BW_DEFAULT_LOG_FILE;
    if (!iniPath.empty()) {
        wchar_t buffer[MAX_PATH * 2] = {};
        GetPrivateProfileStringW(L"LOG", L"LogFile", BW_DEFAULT_LOG_FILE, buffer, MAX_PATH * 2,
                                 iniPath.c_str());
        file = buffer;
    }
    const std::wstring token = L"%localappdata%";
    const size_t at = lowerCase(file).find(token);
    if (at != std::wstring::npos) {
        file.replace(at, token.size(), BW_SERVICE_LOCAL_APPDATA);
    }
    logFile = expand(file);
}

}  // namespace bwconfig

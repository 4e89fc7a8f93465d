// Helpers shared by the class-library tests: registry read-back and handles.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <string>

namespace comlib_test {

inline bool keyExists(HKEY root, const std::wstring& path) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(key);
    return true;
}

// Reads a value; type REG_NONE when missing.
struct RegValue {
    DWORD type = REG_NONE;
    std::wstring text;
    DWORD number = 0;
    std::string bytes;
};

inline RegValue readValue(HKEY root, const std::wstring& path, const wchar_t* name) {
    RegValue value;
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return value;
    BYTE data[4096] = {};
    DWORD size = sizeof(data);
    DWORD type = REG_NONE;
    if (::RegQueryValueExW(key, name, nullptr, &type, data, &size) == ERROR_SUCCESS) {
        value.type = type;
        value.bytes.assign(reinterpret_cast<const char*>(data), size);
        if (type == REG_SZ || type == REG_EXPAND_SZ)
            value.text = reinterpret_cast<const wchar_t*>(data);
        if (type == REG_DWORD && size == sizeof(DWORD))
            value.number = *reinterpret_cast<const DWORD*>(data);
    }
    ::RegCloseKey(key);
    return value;
}

inline DWORD subkeyCount(HKEY root, const std::wstring& path) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    DWORD count = 0;
    ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr);
    ::RegCloseKey(key);
    return count;
}

inline void deleteTree(HKEY root, const std::wstring& path) {
    ::RegDeleteTreeW(root, path.c_str());
}

inline void writeString(HKEY root, const std::wstring& path, const wchar_t* name,
                        const std::wstring& text) {
    HKEY key = nullptr;
    ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
}

inline bool handleIsOpen(HANDLE h) {
    DWORD flags = 0;
    return ::GetHandleInformation(h, &flags) != 0;
}

// The number of open handles of this process. Wine answers
// GetProcessHandleCount with 0, so there the handle values are probed
// instead (Wine hands out small values, lowest free slot first).
inline DWORD processHandleCount() {
    DWORD count = 0;
    if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count > 0)
        return count;
    count = 0;
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        if (handleIsOpen(reinterpret_cast<HANDLE>(value)))
            ++count;
    }
    return count;
}

inline std::wstring guidText(const GUID& guid) {
    wchar_t text[64] = {};
    ::StringFromGUID2(guid, text, 64);
    return text;
}

}  // namespace comlib_test

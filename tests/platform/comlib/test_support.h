// Helpers shared by the class-library tests: registry read-back and handles.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <string>

#include "platform/win32/guid_text.h"
#include "platform/win32/reg_key.h"

namespace comlib_test {

// Any failure to open counts as absent, so a key that exists but may not be read also gives false.
inline bool keyExists(HKEY root, const std::wstring& path) {
    win32::RegKey key;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return false;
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
    win32::RegKey key;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return value;
    // Zeroed so that text stored without its terminator, and shorter than the buffer, still ends
    // in a null when read as a string. A value over 4096 bytes makes the query fail and reads as
    // missing.
    BYTE data[4096] = {};
    DWORD size = sizeof(data);
    DWORD type = REG_NONE;
    if (::RegQueryValueExW(key.get(), name, nullptr, &type, data, &size) == ERROR_SUCCESS) {
        value.type = type;
        value.bytes.assign(reinterpret_cast<const char*>(data), size);
        if (type == REG_SZ || type == REG_EXPAND_SZ)
            value.text = reinterpret_cast<const wchar_t*>(data);
        if (type == REG_DWORD && size == sizeof(DWORD))
            value.number = *reinterpret_cast<const DWORD*>(data);
    }
    return value;
}

// Counts direct children only. A key that cannot be opened gives 0 just like an empty one;
// keyExists tells them apart.
inline DWORD subkeyCount(HKEY root, const std::wstring& path) {
    win32::RegKey key;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return 0;
    DWORD count = 0;
    ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr);
    return count;
}

inline void deleteTree(HKEY root, const std::wstring& path) {
    ::RegDeleteTreeW(root, path.c_str());
}

// The byte count includes the terminator, as REG_SZ needs: L"abc" is stored as (3 + 1) * 2 = 8
// bytes. Missing parent keys are created on the way.
inline void writeString(HKEY root, const std::wstring& path, const wchar_t* name,
                        const std::wstring& text) {
    win32::RegKey key;
    ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.put(), nullptr);
    ::RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// Tells only whether the value names some open handle now. Windows may reuse a closed value, so
// ask before opening anything else.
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
    // Handle values are multiples of four, so this probes 4 to 0xFFFC, 16383 values.
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        if (handleIsOpen(reinterpret_cast<HANDLE>(value)))
            ++count;
    }
    return count;
}

using win32::guidText;

}  // namespace comlib_test

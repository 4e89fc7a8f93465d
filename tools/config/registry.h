// Small helpers over the registry API: values as type plus raw bytes (so that a value can be saved
// and put back exactly), and the conversions the configurator needs.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "platform/win32/reg_key.h"

namespace bwconfig {

// The key holder every Windows part of the project uses.
using RegKey = win32::RegKey;

struct RegValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    bool operator==(const RegValue& other) const {
        return type == other.type && data == other.data;
    }
    bool operator!=(const RegValue& other) const { return !(*this == other); }
};

LSTATUS openKey(HKEY root, const std::wstring& path, REGSAM access, RegKey& key);
LSTATUS createKey(HKEY root, const std::wstring& path, REGSAM access, RegKey& key,
                  bool* created = nullptr);
// ERROR_FILE_NOT_FOUND when the value does not exist.
LSTATUS readValue(HKEY key, const std::wstring& name, RegValue& value);
LSTATUS writeValue(HKEY key, const std::wstring& name, const RegValue& value);
std::vector<std::wstring> subkeyNames(HKEY key);
std::vector<std::wstring> valueNames(HKEY key);
bool isEmptyKey(HKEY key);

RegValue stringValue(const std::wstring& text);
RegValue multiStringValue(const std::vector<std::wstring>& items);
RegValue dwordValue(DWORD value);
// REG_SZ or REG_EXPAND_SZ without its terminator; "" for other types.
std::wstring asString(const RegValue& value);
std::vector<std::wstring> asMultiString(const RegValue& value);
bool asDword(const RegValue& value, DWORD& out);

// The system's message for a registry or system error code, with the number.
std::wstring errorText(DWORD code);
bool equalsNoCase(const std::wstring& a, const std::wstring& b);
std::wstring lowerCase(std::wstring text);

}  // namespace bwconfig

// GUIDs as text in the registry's form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}",
// upper-case digits. Neither direction allocates or looks anything up (unlike
// CLSIDFromString, which consults the registry for ProgIDs).
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

namespace win32 {

// 38 characters and the terminator.
struct GuidText {
    wchar_t text[39];
};

GuidText formatGuid(const GUID& guid) noexcept;
std::wstring guidText(const GUID& guid);

// The value of a hexadecimal digit (either case), -1 for any other character.
int hexDigit(wchar_t c) noexcept;

// Strict: exactly 8-4-4-4-12 hexadecimal digits (either case), with both
// braces or none; anything else is refused and *guid is left alone.
bool parseGuid(const wchar_t* text, std::size_t length, GUID* guid) noexcept;
inline bool parseGuid(const std::wstring& text, GUID* guid) noexcept {
    return parseGuid(text.data(), text.size(), guid);
}

}  // namespace win32

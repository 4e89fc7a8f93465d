#include "platform/win32/guid_text.h"

namespace win32 {
namespace {

// Advances the caller's pointer and writes no terminator. The highest digit comes first: 0x933D
// with 4 digits uses shifts 12, 8, 4 and 0.
void putHex(wchar_t*& out, unsigned long value, int digits) noexcept {
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
        *out++ = kDigits[(value >> shift) & 0xFu];
    }
}

}  // namespace

int hexDigit(wchar_t c) noexcept {
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

GuidText formatGuid(const GUID& guid) noexcept {
    GuidText result;
    wchar_t* out = result.text;
    *out++ = L'{';
    putHex(out, guid.Data1, 8);
    *out++ = L'-';
    putHex(out, guid.Data2, 4);
    *out++ = L'-';
    putHex(out, guid.Data3, 4);
    *out++ = L'-';
    putHex(out, guid.Data4[0], 2);
    putHex(out, guid.Data4[1], 2);
    *out++ = L'-';
    for (int i = 2; i < 8; ++i) {
        putHex(out, guid.Data4[i], 2);
    }
    *out++ = L'}';
    *out = L'\0';
    return result;
}

std::wstring guidText(const GUID& guid) { return formatGuid(guid).text; }

bool parseGuid(const wchar_t* text, std::size_t length, GUID* guid) noexcept {
    if (length > 0 && text[0] == L'{') {
        if (length < 2 || text[length - 1] != L'}')
            return false;
        ++text;
        length -= 2;
    }
    static const std::size_t kGroups[5] = {8, 4, 4, 4, 12};
    // 32 digits and 4 hyphens make 36, so no index below can pass the end. A closing brace without
    // an opening one fails here too.
    if (length != 36)
        return false;
    unsigned char bytes[16];
    std::size_t pos = 0;
    std::size_t byteIndex = 0;
    for (int g = 0; g < 5; ++g) {
        if (g > 0) {
            if (text[pos] != L'-')
                return false;
            ++pos;
        }
        for (std::size_t i = 0; i < kGroups[g]; i += 2) {
            const int hi = hexDigit(text[pos]);
            const int lo = hexDigit(text[pos + 1]);
            if (hi < 0 || lo < 0)
                return false;
            bytes[byteIndex++] = static_cast<unsigned char>(hi * 16 + lo);
            pos += 2;
        }
    }
    // The text lists Data1 to Data3 most significant byte first; Data4 is a
    // plain byte sequence.
    GUID g{};
    // The casts come before the shifts because a byte promotes to int, where a top byte of 0x80 or
    // more shifted by 24 would reach the sign bit.
    g.Data1 = (static_cast<unsigned long>(bytes[0]) << 24) |
              (static_cast<unsigned long>(bytes[1]) << 16) |
              (static_cast<unsigned long>(bytes[2]) << 8) | bytes[3];
    g.Data2 = static_cast<unsigned short>((bytes[4] << 8) | bytes[5]);
    g.Data3 = static_cast<unsigned short>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) {
        g.Data4[i] = bytes[8 + i];
    }
    *guid = g;
    return true;
}

}  // namespace win32

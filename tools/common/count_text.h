// Whole numbers as the tools take them on their command lines: digits only
// (no sign, no blanks, no base prefix, nothing after the number), within a
// range. Narrow and wide text alike, so the native tools and the Windows ones
// read a count the same way.
#pragma once

#include <cstdint>
#include <string>

namespace bwtools {

// The count text names, when it lies in low..high; false (value untouched)
// for anything else.
template <class Char>
bool parseCount(const std::basic_string<Char>& text, uint64_t low, uint64_t high, uint64_t* value) {
    // 20 digits reach past the largest count; more can only overflow.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    uint64_t v = 0;
    for (Char c : text) {
        if (c < Char('0') || c > Char('9')) {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - Char('0'));
        if (v > (UINT64_MAX - digit) / 10) {
            return false;
        }
        v = v * 10 + digit;
    }
    if (v < low || v > high) {
        return false;
    }
    *value = v;
    return true;
}

}  // namespace bwtools

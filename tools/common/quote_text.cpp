#include "tools/common/quote_text.h"

#include <cstdio>

namespace bwtools {

std::string quoteForMessage(std::string_view text, std::size_t maxBytes) {
    const bool cut = text.size() > maxBytes;
    std::string_view shown = cut ? text.substr(0, maxBytes) : text;
    std::string out = "\"";
    for (const char c : shown) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
            out += escaped;
        } else {
            // Bytes from 0x80 up pass as they are, so that a UTF-8 name
            // stays readable.
            out += c;
        }
    }
    out += '"';
    if (cut) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

}  // namespace bwtools

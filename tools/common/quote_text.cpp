/*
 * Turns raw input bytes into text fit for a message, in one pass over at most maxBytes of them.
 * Both public functions share one helper; they differ only in whether the text is quoted, which
 * also decides whether quotes and backslashes need escaping.
 */
#include "tools/common/quote_text.h"

#include <cstdio>

namespace bwtools {

namespace {

std::string escaped(std::string_view text, std::size_t maxBytes, bool quotes) {
    const bool cut = text.size() > maxBytes;
    std::string_view shown = cut ? text.substr(0, maxBytes) : text;
    std::string out = quotes ? "\"" : "";
    for (const char c : shown) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (quotes && (c == '"' || c == '\\')) {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            // Room for four characters and the terminator: byte 0x1b becomes \x1b.
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", u);
            out += code;
        } else {
            // Bytes from 0x80 up pass as they are, so that a UTF-8 name
            // stays readable.
            out += c;
        }
    }
    if (quotes) {
        out += '"';
    }
    // The count is that of the uncut input.
    if (cut) {
        out += "... (" + std::to_string(text.size()) + " bytes)";
    }
    return out;
}

}  // namespace

std::string quoteForMessage(std::string_view text, std::size_t maxBytes) {
    return escaped(text, maxBytes, true);
}

std::string escapeForMessage(std::string_view text, std::size_t maxBytes) {
    return escaped(text, maxBytes, false);
}

}  // namespace bwtools

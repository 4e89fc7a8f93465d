// Input repeated in a message: a file name, a CSV field, an option's value.
// Whatever the user handed us may hold terminal escape sequences or be a
// megabyte long, and a message must neither drive the terminal nor bury the
// point, so it shows the text escaped and cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bwtools {

// The text between double quotes, control bytes and DEL as \xNN (and the
// quote and backslash escaped), cut after maxBytes input bytes with the
// length of the whole text said.
std::string quoteForMessage(std::string_view text, std::size_t maxBytes = 80);

// The same without the quotes, for a name that leads a message
// ("name:line: ...").
std::string escapeForMessage(std::string_view text, std::size_t maxBytes = 80);

}  // namespace bwtools

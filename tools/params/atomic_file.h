// Output files appear whole or not at all: the bytes go to a scratch file,
// which replaces a regular file only once everything is written; a FIFO, a
// character device or a link's target is written in place (see
// tools/common/output_file.h). A refused input or a failed write therefore
// never leaves a partial file and never touches a file that was already there.
#pragma once

#include <cstddef>
#include <string>

namespace bwparams {

bool writeFileAtomically(const std::string& path, const void* data, std::size_t size,
                         std::string& error);

// Whole file ("-": standard input) into text, at most maxBytes; false with a
// "path: ..." message when it cannot or the input is longer.
inline constexpr std::size_t kMaxTextBytes = 4u << 20;
bool readTextFile(const std::string& path, std::string& text, std::string& error,
                  std::size_t maxBytes = kMaxTextBytes);

}  // namespace bwparams

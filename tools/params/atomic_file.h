// Output files appear whole or not at all: the bytes go to a temporary file
// beside the target, which is renamed over it only once everything is written.
// A refused input or a failed write therefore never leaves a partial file and
// never touches a file that was already there.
#pragma once

#include <cstddef>
#include <string>

namespace bwparams {

bool writeFileAtomically(const std::string& path, const void* data, std::size_t size,
                         std::string& error);

// Whole file into text; false with a "path: ..." message when it cannot.
bool readTextFile(const std::string& path, std::string& text, std::string& error);

}  // namespace bwparams

// Lines to standard output and standard error: through the console's wide
// API when it is a console (names in any script show), as UTF-8 otherwise
// (pipes, files, the installer reading the JSON).
#pragma once

#include <string>

namespace bwconfig {

void printLine(const std::wstring& line);
void printError(const std::wstring& line);
// A JSON string literal, quotes included.
std::wstring jsonString(const std::wstring& text);

}  // namespace bwconfig

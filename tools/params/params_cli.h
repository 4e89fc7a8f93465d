// The brightwave-params command line: sub-commands write, dump and plot.
// Kept apart from main() so the tests drive it in-process.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "tools/params/param_file.h"

namespace bwparams {

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;  // bad input, unreadable or unwritable file
inline constexpr int kExitUsage = 2;    // bad command line

// args are the words after the program name.
int runParamsTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The dump's CSV text for a decoded table ("bin,hz,gain,gain_db" and 1024 rows).
std::string ceilingsCsv(const CeilingTable& table, int sampleRate);

}  // namespace bwparams

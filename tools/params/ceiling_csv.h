// Reading a table of ceilings from CSV.
//
// The first row that is neither blank nor a '#' comment is a header naming
// the columns. One key column says where a value goes: "bin" (0..1023) or
// "hz" (a frequency; points in increasing order, bins between two points are
// interpolated linearly in frequency, bins below the first point or above the
// last keep the base curve). One value column says what it is: "gain" (a
// linear amplitude factor) or "gain_db" (20*log10 of one). A header may name
// both keys and both values, as the dump's "bin,hz,gain,gain_db" does: then
// every row's two must agree (an edited column that disagrees with its twin
// is refused, naming the line, rather than silently losing to it), and an
// empty field leaves its twin to speak. Bins that a per-bin table does not
// name keep the base curve.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/params/param_file.h"

namespace bwparams {

struct CsvCeilings {
    CeilingTable values{};  // linear ceilings of all 1024 bins
    CeilingWords words{};   // the same, in fixed point as the file holds them
    bool perFrequency = false;
    bool decibels = false;
    int rows = 0;  // data rows read
    // The points as written (hz or the bin's frequency, and the linear
    // value), for a plot's markers.
    std::vector<std::pair<double, double>> points;
};

// Parses CSV text; sourceName prefixes every message ("name:line: ...").
// sampleRate places the bins for per-frequency tables. Returns false with
// one message in error for the first fault found.
bool parseCeilingCsv(std::string_view text, std::string_view sourceName, int sampleRate,
                     const CeilingTable& base, CsvCeilings& result, std::string& error);
// With the built-in curve as the base.
bool parseCeilingCsv(std::string_view text, std::string_view sourceName, int sampleRate,
                     CsvCeilings& result, std::string& error);

}  // namespace bwparams

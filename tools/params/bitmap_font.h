// A 5x7 bitmap font for the plot's labels: digits, capitals (small letters
// are drawn as capitals) and the punctuation that axis labels and titles use.
#pragma once

#include <cstdint>

namespace bwparams {

inline constexpr int kGlyphWidth = 5;
inline constexpr int kGlyphHeight = 7;

// Seven rows, top first; bit 4 of a row is the leftmost pixel. Characters the
// font lacks come out as '?'.
const uint8_t* glyphRows(char c);

}  // namespace bwparams

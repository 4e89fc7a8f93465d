// The parameter file as the tool writes and reads it: 8192 little-endian
// signed 32-bit words, words 0..1023 the per-bin ceilings with 20 fractional
// bits, the rest zero. Reading goes through the effect's own reader
// (apo/bridge/parameter_file.h), so what the tool shows is what the gain
// stage will use: a file under 4096 bytes is ignored by the effect, and the
// tool shows the built-in curve for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apo/bridge/parameter_file.h"

namespace bwparams {

inline constexpr int kBinCount = 1024;
inline constexpr int kWordCount = 8192;
inline constexpr std::size_t kFileBytes = 32768;

using CeilingTable = std::array<double, kBinCount>;
using CeilingWords = std::array<int32_t, kBinCount>;
using ParameterBlock = std::array<int32_t, kWordCount>;

// The curve the core holds before any block is decoded, copied from the
// core's table while the process starts, before anything can decode.
const CeilingTable& builtInCeilings();

// Centre frequency of bin k in Hz; the same table serves both rates.
double binFrequency(double bin, int sampleRate);

enum class FixedPointResult {
    Ok,
    NotFinite,
    OutOfRange,  // |value| > 2048
};

// value * 2^20 rounded to nearest (halves away from zero), for values from
// -2048 to 2048. -2048 is the word -2^31 exactly; +2048 has no word of its own
// and takes the largest, 0x7FFFFFFF, which the core reads back as 2048 (the
// word passes through single precision). So every ceiling a file can give,
// as dump prints it, can be written back.
FixedPointResult toFixedPoint(double value, int32_t& word);

// The full 32768-byte file image: ceilings first, words 1024..8191 zero.
std::vector<uint8_t> buildParameterFile(const CeilingWords& words);

struct LoadedFile {
    ParameterFileLoad::Result result = ParameterFileLoad::Result::Missing;
    ParameterBlock block{};
    std::size_t fileBytes = 0;  // size of the file on disk
    std::size_t bytesRead = 0;  // at most kFileBytes
};

// Reads a parameter file the way the product does: the first 8192 bytes of
// the buffer hold 4s, at most 32768 bytes come from the file, byte for byte
// (so a trailing partial word keeps 4s in the bytes the file lacks).
// Only regular files: a device or a pipe has no size and may never end.
bool loadParameterFile(const std::string& path, LoadedFile& loaded, std::string& error);

// Same rules over bytes already in memory.
ParameterBlock blockFromBytes(const uint8_t* bytes, std::size_t count);

// The ceilings the effect uses for a loaded file: its decode, or the built-in
// curve when the effect ignores the file (under 4096 bytes).
CeilingTable effectiveCeilings(const LoadedFile& loaded);

// Runs the core's own decode over the block and returns the table it left;
// the core's table is restored afterwards, so decoding has no lasting effect.
CeilingTable decodeWithCore(const ParameterBlock& block);

}  // namespace bwparams

/*
 * Converts ceilings between linear gains, fixed-point words and the little-endian bytes of the
 * parameter file. Writing goes through toFixedPoint and then buildParameterFile; reading goes
 * through loadParameterFile and blockFromBytes, and decodeWithCore turns the block back into
 * gains.
 */
#include "tools/params/param_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/default_curve.h"
#include "core/parameter_block.h"

namespace bwparams {

namespace {

CeilingTable copyBuiltInCurve() {
    CeilingTable table{};
    for (int k = 0; k < kBinCount; ++k) {
        table[k] = defaultCeilingCurve[k];
    }
    return table;
}

// The built-in curve is constant-initialised, so this copy, made during
// dynamic initialisation, always sees it.
const CeilingTable kBuiltIn = copyBuiltInCurve();

}  // namespace

const CeilingTable& builtInCeilings() { return kBuiltIn; }

// Bin 1 at 48000 is 23.4375 Hz. Fractional bins are accepted, so an edge halfway between two bins
// can be placed.
double binFrequency(double bin, int sampleRate) {
    return bin * static_cast<double>(sampleRate) / 2048.0;
}

// Stores value * 2^20, so 1.0 becomes 1048576. word is written only when the result is Ok. The
// finite test comes first because NaN would pass the range comparison.
FixedPointResult toFixedPoint(double value, int32_t& word) {
    if (!std::isfinite(value)) {
        return FixedPointResult::NotFinite;
    }
    if (std::fabs(value) >= 2048.0) {
        return FixedPointResult::OutOfRange;
    }
    // Scaling by a power of two is exact, so the only rounding is this one.
    const double scaled = std::round(value * 1048576.0);
    // A value just under the limit can still round up to it: 2047.9999999 scales to about
    // 2147483647.9 and rounds to 2^31, one more than int32_t holds.
    if (std::fabs(scaled) >= 2147483648.0) {
        return FixedPointResult::RoundsOutOfRange;
    }
    word = static_cast<int32_t>(scaled);
    return FixedPointResult::Ok;
}

std::vector<uint8_t> buildParameterFile(const CeilingWords& words) {
    std::vector<uint8_t> bytes(kFileBytes, 0);
    for (int k = 0; k < kBinCount; ++k) {
        const uint32_t u = static_cast<uint32_t>(words[k]);
        for (int b = 0; b < 4; ++b) {
            // Lowest byte first on any host: 1.0 is written as 00 00 10 00.
            bytes[4 * k + b] = static_cast<uint8_t>(u >> (8 * b));
        }
    }
    return bytes;
}

// The file's bytes are laid over a prefilled buffer, so a short file leaves the tail at its
// prefill. A file of 6 bytes even gives a second word made half of each. With count 0, bytes is
// not read.
ParameterBlock blockFromBytes(const uint8_t* bytes, std::size_t count) {
    uint8_t buffer[kFileBytes];
    std::memset(buffer, 0, sizeof buffer);
    std::memset(buffer, kFillByte, kPrefilledBytes);
    if (count > kFileBytes) {
        count = kFileBytes;
    }
    if (count > 0) {
        std::memcpy(buffer, bytes, count);
    }
    ParameterBlock block{};
    for (int w = 0; w < kWordCount; ++w) {
        // Each byte is widened to unsigned before shifting, since a shift by 24 in int could reach
        // the sign bit.
        const uint32_t u = static_cast<uint32_t>(buffer[4 * w]) |
                           static_cast<uint32_t>(buffer[4 * w + 1]) << 8 |
                           static_cast<uint32_t>(buffer[4 * w + 2]) << 16 |
                           static_cast<uint32_t>(buffer[4 * w + 3]) << 24;
        block[w] = static_cast<int32_t>(u);
    }
    return block;
}

// A short file is not an error; loaded is changed only on success, and bytesRead tells how much
// was used.
bool loadParameterFile(const std::string& path, LoadedFile& loaded, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> bytes(kFileBytes);
    const std::size_t got = std::fread(bytes.data(), 1, kFileBytes, file);
    const bool failed = std::ferror(file) != 0;
    std::size_t total = got;
    if (!failed && got == kFileBytes) {
        // Only to tell the user how much was ignored; the block is complete.
        uint8_t chunk[4096];
        std::size_t more = 0;
        while ((more = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
            total += more;
        }
    }
    std::fclose(file);
    if (failed) {
        error = path + ": read error";
        return false;
    }
    loaded.block = blockFromBytes(bytes.data(), got);
    loaded.bytesRead = got;
    loaded.fileBytes = total;
    return true;
}

CeilingTable decodeWithCore(const ParameterBlock& block) {
    // The core's own decode, into a table of our own rather than a core's.
    CeilingTable decoded = kBuiltIn;
    // Starting from the built-in curve means entries that the decode does not write keep their
    // built-in ceilings.
    decodeParameterBlock(block.data(), decoded.data());
    return decoded;
}

}  // namespace bwparams

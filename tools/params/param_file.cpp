#include "tools/params/param_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "core/default_curve.h"
#include "core/parameter_block.h"
#include "tools/common/quote_text.h"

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

FixedPointResult toFixedPoint(double value, int32_t& word) {
    if (!std::isfinite(value)) {
        return FixedPointResult::NotFinite;
    }
    if (std::fabs(value) > 2048.0) {
        return FixedPointResult::OutOfRange;
    }
    // Scaling by a power of two is exact, so the only rounding is this one.
    const double scaled = std::round(value * 1048576.0);
    word = scaled >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(scaled);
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

namespace {

ParameterBlock toBlock(const ParameterStorage& storage) {
    ParameterBlock block{};
    for (int w = 0; w < kWordCount; ++w) {
        block[static_cast<std::size_t>(w)] = storage[w];
    }
    return block;
}

// The words beyond what the reader fills and copies: zero, as in the
// effect's storage before any file.
void clearTail(ParameterStorage& storage) {
    for (int w = 0; w < kWordCount; ++w) {
        storage[w] = 0;
    }
}

}  // namespace

ParameterBlock blockFromBytes(const uint8_t* bytes, std::size_t count) {
    static ParameterStorage storage;
    clearTail(storage);
    (void)parameterBlockFromBytes(
        bytes, static_cast<uint32_t>(std::min<std::size_t>(count, kFileBytes)), storage);
    return toBlock(storage);
}

bool loadParameterFile(const std::string& path, LoadedFile& loaded, std::string& error) {
    const std::string name = bwtools::escapeForMessage(path, 200);
    // Only a regular file: a device or a pipe has no size and may never end.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = name + ": cannot open: " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = name + ": not a regular file (a parameter file is 32768 bytes on disk)";
        return false;
    }
    static ParameterStorage storage;
    clearTail(storage);
    const ParameterFileLoad load = readParameterFile(path.c_str(), storage);
    if (load.result == ParameterFileLoad::Result::Missing) {
        error = name + ": cannot open: " + std::strerror(errno);
        return false;
    }
    loaded.result = load.result;
    loaded.block = toBlock(storage);
    loaded.bytesRead = load.bytes;
    // The size only tells the user how much was ignored.
    loaded.fileBytes = std::max<std::size_t>(static_cast<std::size_t>(st.st_size), load.bytes);
    return true;
}

CeilingTable effectiveCeilings(const LoadedFile& loaded) {
    return loaded.result == ParameterFileLoad::Result::Used ? decodeWithCore(loaded.block)
                                                            : builtInCeilings();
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

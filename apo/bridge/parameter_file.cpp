#include "apo/bridge/parameter_file.h"

#include <cstdio>
#include <cstring>

namespace {

// Only words 0..2047 are ever decoded; the fill covers exactly them.
constexpr int32_t kFilledWords = 2048;
constexpr int32_t kFillWord = 0x04040404;

void fill(ParameterStorage& storage) {
    for (int32_t i = 0; i < kFilledWords; ++i) {
        storage[i] = kFillWord;
    }
}

ParameterFileLoad classify(uint32_t bytes, bool opened) {
    if (!opened) {
        return {ParameterFileLoad::Result::Missing, 0};
    }
    return {bytes < kParameterFileMinBytes ? ParameterFileLoad::Result::TooShort
                                           : ParameterFileLoad::Result::Used,
            bytes};
}

}  // namespace

ParameterFileLoad parameterBlockFromBytes(const uint8_t* bytes, uint32_t count,
                                          ParameterStorage& storage) {
    fill(storage);
    const uint32_t taken =
        bytes == nullptr ? 0 : (count < kParameterFileMaxBytes ? count : kParameterFileMaxBytes);
    if (taken > 0) {
        std::memcpy(storage, bytes, taken);
    }
    return classify(taken, true);
}

ParameterFileLoad readParameterFile(const char* path, ParameterStorage& storage) {
    fill(storage);
    if (path == nullptr || path[0] == '\0') {
        return classify(0, false);
    }
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        return classify(0, false);
    }
    // Read as bytes, so that a partial last word keeps the fill in the bytes
    // the file lacks.
    const size_t got = std::fread(storage, 1, kParameterFileMaxBytes, file);
    (void)std::fclose(file);
    return classify(static_cast<uint32_t>(got), true);
}

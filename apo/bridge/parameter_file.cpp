#include "apo/bridge/parameter_file.h"

#include <cstdio>
#include <cstring>

namespace {

// Only words 0..2047 are ever decoded; the fill covers exactly them.
constexpr uint32_t kFilledBytes = 8192;
constexpr uint8_t kFillByte = 4;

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
    std::memset(storage, kFillByte, kFilledBytes);
    const uint32_t taken = count < kParameterFileMaxBytes ? count : kParameterFileMaxBytes;
    if (taken > 0 && bytes != nullptr) {
        std::memcpy(storage, bytes, taken);
    }
    return classify(bytes != nullptr || count == 0 ? taken : 0, true);
}

ParameterFileLoad readParameterFile(const char* path, ParameterStorage& storage) {
    std::memset(storage, kFillByte, kFilledBytes);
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

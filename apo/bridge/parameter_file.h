// The one reader of the tuning file: the effect, brightwave-params and
// brightwave-render all read it through here, so that what the tools show is
// what a stream uses.
//
// The file is raw little-endian 32-bit words; the first 1024 are the per-bin
// ceilings (the core decodes them). The reader fills the first 2048 words
// with the byte value 4 (0x04040404) and then copies at most 32768 bytes of
// the file over them, byte for byte, so a file whose length is not a multiple
// of 4 keeps the 4s in the bytes its last word lacks. A file shorter than
// 4096 bytes cannot hold the 1024 ceilings: the ones it lacks would all read
// 0x04040404 (about +36 dB), so such a file is not used and the built-in
// curve stays, as without a file.
#pragma once

#include <cstdint>

constexpr int32_t kParameterWords = 8192;
constexpr uint32_t kParameterFileMaxBytes = 32768;
constexpr uint32_t kParameterFileMinBytes = 4096;

struct ParameterFileLoad {
    enum class Result {
        Missing,   // no file, or it could not be opened or read
        Used,      // the block holds the file: decode it
        TooShort,  // fewer than kParameterFileMinBytes: the built-in curve stays
        Refused,   // a file the system layer does not trust (see refusal): not read
    };
    Result result;
    uint32_t bytes;  // bytes taken from the file (at most kParameterFileMaxBytes)
};

using ParameterStorage = int32_t[kParameterWords];

// The reader's rules over count bytes already in memory (bytes may be null
// when count is 0). storage always ends up filled as described above.
ParameterFileLoad parameterBlockFromBytes(const uint8_t* bytes, uint32_t count,
                                          ParameterStorage& storage);

// Opens path with fopen "rb" and applies the same rules to what it reads.
// A null or empty path, or a file that cannot be opened, is Missing.
ParameterFileLoad readParameterFile(const char* path, ParameterStorage& storage);

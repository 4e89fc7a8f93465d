// The parameter file on random content of any length: the bridge's loader
// (reading a real file, as the object does) against the parameter tool's
// reader, which promises to show what the product takes.
//
// Checked for every length: both say the same of the file (used, or too
// short and ignored), a used file's words are the tool's words (byte for
// byte, the trailing partial word and the fill included), and the ceilings
// the tools show (dump, plot) are exactly the core's table: the decode of a
// used file, the built-in curve for a short one, every one finite and within
// +-2048. Either way the bridge processes afterwards.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "apo/bridge/audio_stream.h"
#include "apo/bridge/engine_bridge.h"
#include "tests/fuzz/fuzz_input.h"
#include "tools/params/param_file.h"

namespace {

const std::string& scratchPath() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                        "/bw_fuzz_param_" + std::to_string(getpid()) + ".dat";
        bridgeOsSetParameterFilePath(nullptr);
        return p;
    }();
    return path;
}

// The file's bytes: the input itself or, when its first byte is odd, a
// length from the next two bytes (0..40000) filled with the rest repeated,
// so that every length, those around the 4096-byte threshold and beyond the
// 32768 the reader takes included, comes up early rather than only once
// the fuzzer has grown its inputs that long.
std::vector<uint8_t> fileBytes(const uint8_t* data, size_t size) {
    if (size < 3 || (data[0] & 1u) == 0) {
        return std::vector<uint8_t>(data, data + size);
    }
    const size_t length =
        (static_cast<size_t>(data[1]) | static_cast<size_t>(data[2]) << 8) * 40001u / 65536u;
    std::vector<uint8_t> bytes(length, 0);
    for (size_t i = 0; size > 3 && i < length; ++i) {
        bytes[i] = data[3 + i % (size - 3)];
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t inputSize) {
    const std::vector<uint8_t> content = fileBytes(input, inputSize);
    const uint8_t* data = content.data();
    const size_t size = content.size();
    const std::string& path = scratchPath();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    if (size > 0)
        FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
    FUZZ_CHECK(std::fclose(file) == 0);
    bridgeOsSetParameterFilePath(path.c_str());

    auto bridge = std::make_unique<EngineBridge>();
    const ParameterFileLoad load = bridge->loadParameterFile();
    // The tools read the same file through their own entry point.
    bwparams::LoadedFile loaded;
    std::string error;
    FUZZ_CHECK(bwparams::loadParameterFile(path, loaded, error));

    const size_t expectedBytes = size < bwparams::kFileBytes ? size : bwparams::kFileBytes;
    FUZZ_CHECK(load.bytes == expectedBytes);
    FUZZ_CHECK(loaded.bytesRead == expectedBytes);
    FUZZ_CHECK(static_cast<int>(loaded.result) == static_cast<int>(load.result));
    const bwparams::ParameterBlock block = bwparams::blockFromBytes(data, size);
    if (size < kParameterFileMinBytes) {
        FUZZ_CHECK(load.result == ParameterFileLoad::Result::TooShort);
        FUZZ_CHECK(bridge->getConfig().paramBlock == nullptr);
    } else {
        FUZZ_CHECK(load.result == ParameterFileLoad::Result::Used);
        FUZZ_CHECK(bridge->getConfig().paramBlock == bridge->paramStorage());
        for (int w = 0; w < bwparams::kWordCount; ++w) {
            FUZZ_CHECK(bridge->paramStorage()[w] == block[static_cast<size_t>(w)]);
            FUZZ_CHECK(loaded.block[static_cast<size_t>(w)] == block[static_cast<size_t>(w)]);
        }
    }
    // What dump and plot show, for every length, is the table the bridge's
    // core holds: the file's decode, or the built-in curve for a short file.
    const bwparams::CeilingTable shown = bwparams::effectiveCeilings(loaded);
    for (int k = 0; k < bwparams::kBinCount; ++k) {
        const double v = bridge->core().binCeilingTable[k];
        FUZZ_CHECK(v == shown[static_cast<size_t>(k)]);
        FUZZ_CHECK(std::isfinite(v) && std::fabs(v) <= 2048.0);
    }

    // Whatever the file held, a stream that reads it locks and plays.
    auto stream = std::make_unique<AudioStream>();
    FUZZ_CHECK(static_cast<int>(stream->loadParameters().result) == static_cast<int>(load.result));
    std::remove(path.c_str());
    bridgeOsSetParameterFilePath(nullptr);
    FUZZ_CHECK(stream->prepare(48000, 2, 480, {}));
    std::vector<float> in(960), out(960);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(std::sin(0.05 * static_cast<double>(i))) * 0.5f;
    for (int period = 0; period < 6; ++period) {
        FUZZ_CHECK(stream->process(in.data(), out.data(), 480) == StreamResult::Processed);
        for (float v : out)
            FUZZ_CHECK(std::isfinite(v) && std::fabs(v) <= 8.0f);
    }
    return 0;
}

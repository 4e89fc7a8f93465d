// The parameter file on random content of any length: the bridge's loader
// (reading a real file, as the object does) against the parameter tool's
// reader, which promises to show what the product takes.
//
// Checked: a file shorter than the 1024 ceilings is refused and the core
// keeps its built-in curve; any other is used, its words are the tool's
// words (byte for byte, the trailing partial word and the fill included),
// and the core's ceilings are the tool's decode of them, every one finite
// and within +-2048. Either way the bridge processes afterwards.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "apo/bridge/audio_stream.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = scratchPath();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    if (size > 0)
        FUZZ_CHECK(std::fwrite(data, 1, size, file) == size);
    FUZZ_CHECK(std::fclose(file) == 0);
    bridgeOsSetParameterFilePath(path.c_str());

    auto bridge = std::make_unique<EngineBridge>();
    const ParameterFileLoad load = bridge->loadParameterFile();
    std::remove(path.c_str());
    bridgeOsSetParameterFilePath(nullptr);

    const size_t expectedBytes = size < bwparams::kFileBytes ? size : bwparams::kFileBytes;
    FUZZ_CHECK(load.bytes == expectedBytes);
    const bwparams::ParameterBlock block = bwparams::blockFromBytes(data, size);
    if (size < kParameterFileMinBytes) {
        FUZZ_CHECK(load.result == ParameterFileLoad::Result::TooShort);
        FUZZ_CHECK(bridge->getConfig().paramBlock == nullptr);
        const bwparams::CeilingTable& builtIn = bwparams::builtInCeilings();
        for (int k = 0; k < bwparams::kBinCount; ++k)
            FUZZ_CHECK(bridge->core().binCeilingTable[k] == builtIn[k]);
    } else {
        FUZZ_CHECK(load.result == ParameterFileLoad::Result::Used);
        FUZZ_CHECK(bridge->getConfig().paramBlock == bridge->paramStorage());
        for (int w = 0; w < bwparams::kWordCount; ++w)
            FUZZ_CHECK(bridge->paramStorage()[w] == block[static_cast<size_t>(w)]);
        const bwparams::CeilingTable decoded = bwparams::decodeWithCore(block);
        for (int k = 0; k < bwparams::kBinCount; ++k) {
            const double v = bridge->core().binCeilingTable[k];
            FUZZ_CHECK(v == decoded[k]);
            FUZZ_CHECK(std::isfinite(v) && std::fabs(v) <= 2048.0);
        }
    }

    // Whatever the file held, a stream that reads it locks and plays.
    auto stream = std::make_unique<AudioStream>();
    (void)stream->loadParameters();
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

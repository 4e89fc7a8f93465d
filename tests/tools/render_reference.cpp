// The reference the renderer's tests compare it with: the stream object
// driven directly, in the order the APO object drives it for one stream, with
// nothing of the renderer's own code in between.
//
//   render_reference IN.f32 OUT.f32 RATE PERIOD [PARAMS]
//
// IN and OUT are raw interleaved stereo floats in the host's byte order. The
// stream object holds the stream's whole audio path, as one APO object does; the
// last, shorter period is filled up with silence to the full period, as the
// engine's buffers are, and only its own frames are kept.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "apo/bridge/audio_stream.h"
#include "apo/bridge/bridge_os.h"

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: render_reference IN.f32 OUT.f32 RATE PERIOD [PARAMS]\n");
        return 2;
    }
    const int rate = std::atoi(argv[3]);
    const long period = std::atol(argv[4]);
    if (period <= 0) {
        return 2;
    }

    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        return 1;
    }
    std::vector<float> input;
    float frame[2];
    while (std::fread(frame, sizeof(float), 2, in) == 2) {
        input.push_back(frame[0]);
        input.push_back(frame[1]);
    }
    std::fclose(in);
    const size_t frames = input.size() / 2;
    std::vector<float> output(input.size(), 0.0f);

    bridgeOsSetParameterFilePath(argc == 6 ? argv[5] : "");
    auto stream = std::make_unique<AudioStream>();
    stream->loadParameters();
    if (!stream->prepare(static_cast<uint32_t>(rate), 2, static_cast<uint32_t>(period), {})) {
        return 1;
    }
    const size_t step = static_cast<size_t>(period);
    std::vector<float> padded(step * 2);
    std::vector<float> paddedOut(step * 2);
    for (size_t start = 0; start < frames; start += step) {
        const size_t n = frames - start < step ? frames - start : step;
        std::fill(padded.begin(), padded.end(), 0.0f);
        std::copy(input.begin() + static_cast<long>(start * 2),
                  input.begin() + static_cast<long>((start + n) * 2), padded.begin());
        if (stream->process(padded.data(), paddedOut.data(), static_cast<uint32_t>(step)) !=
            StreamResult::Processed) {
            return 1;
        }
        std::copy(paddedOut.begin(), paddedOut.begin() + static_cast<long>(n * 2),
                  output.begin() + static_cast<long>(start * 2));
    }

    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr ||
        std::fwrite(output.data(), sizeof(float), output.size(), out) != output.size() ||
        std::fclose(out) != 0) {
        return 1;
    }
    return 0;
}

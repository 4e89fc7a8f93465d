// The effect's processing chain, driven offline the way the APO object drives
// it for one stream: a stream object (apo/bridge/audio_stream.h) that loads
// its parameters, is prepared for the stream's rate and period, and then
// receives one period after another.
//
// The stream object holds the whole audio path (its own signal core, running
// peak, silence tail and limiter), exactly as one APO object's does, so a
// fresh chain plays what a freshly created object plays.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AudioStream;

namespace bwrender {

constexpr uint32_t kMinPeriodFrames = 1;
constexpr uint32_t kMaxPeriodFrames = 16384;
constexpr uint32_t kDefaultPeriodFrames = 480;

// Frames the transform path lags behind its input (one block): what the
// bypass's dry path skips.
constexpr int64_t kTransformLatencyFrames = 1024;

struct ChainSettings {
    int32_t sampleRate = 48000;
    // Empty: no parameter file, so the core keeps its built-in curve.
    std::string parameterFile;
    // The core in mode 0 after the load (see EngineChain::open).
    bool bypass = false;
    // The engine period: every period but the last has this length.
    uint32_t periodFrames = kDefaultPeriodFrames;
    // The output limiter, as "Limiter" = 1 switches it on for the object.
    bool limiter = false;
    // The noise guard ("NoiseGuard" = 1) and the strength ("Strength", 0..100).
    bool noiseGuard = false;
    uint32_t strength = 100;
    // Both set: the bridge writes its raw 16-bit captures there. The files
    // are created (empty) first, because the bridge never creates them.
    std::string captureInput;
    std::string captureOutput;
};

// The fixed delay from input to output for periods of this length (the same
// with and without bypass), and the limiter's look-ahead when it is on; -1 for
// a period of 0 frames. Whole multiples of a block go through the transform
// only, every other period through the FIFOs as well.
int64_t chainLatencyFrames(uint32_t periodFrames, bool limiter = false);

class EngineChain {
public:
    EngineChain();
    ~EngineChain();
    EngineChain(const EngineChain&) = delete;
    EngineChain& operator=(const EngineChain&) = delete;

    // Brings the chain to where the APO object stands after LockForProcess:
    // stream built (capture files opened), parameters loaded, then prepared
    // for the stream's rate and period with the settings. With bypass the
    // core runs in its bypass mode from the start, so every block passes dry,
    // without a crossfade. False, with a message, when the stream cannot be
    // prepared.
    bool open(const ChainSettings& settings, std::string* error);

    // One engine period of frames interleaved stereo floats (frames up to
    // the settings' period; in and out are separate buffers). The output is
    // what the APO object would put in the engine's output buffer; with
    // bypass it is then delayed by the transform's latency, which the dry
    // path skips, so that both settings line up. A shorter period (the end of
    // the input) is padded with silence to the full period, as an engine
    // delivers it; only its own frames are written to out.
    void processPeriod(const float* in, float* out, uint32_t frames);

private:
    void delayForBypass(float* buffer, uint32_t frames);

    std::unique_ptr<AudioStream> m_stream;
    bool m_bypass = false;
    int32_t m_sampleRate = 48000;
    int64_t m_framesFed = 0;
    uint32_t m_periodFrames = kDefaultPeriodFrames;
    std::vector<float> m_padIn;
    std::vector<float> m_padOut;
    // The bypass delay line: kTransformLatencyFrames stereo frames, oldest
    // at m_delayPos.
    std::vector<float> m_delayLine;
    size_t m_delayPos = 0;
};

}  // namespace bwrender

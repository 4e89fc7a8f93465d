// The effect's processing chain, driven offline the way the APO object drives
// it for one stream: a bridge that loads its parameters, is locked for the
// stream's rate and then receives one processUlmAPO call per engine period.
//
// The signal core and the bridge's running peak are process-wide and carry
// over from one stream to the next (the core's latched mode in particular,
// which decides whether a stream starts with the fade-in), so a process opens
// one chain, once: that is what makes the output equal to what a freshly
// loaded effect plays.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class EngineBridge;

namespace bwrender {

constexpr uint32_t kMinPeriodFrames = 1;
constexpr uint32_t kMaxPeriodFrames = 16384;
constexpr uint32_t kDefaultPeriodFrames = 480;

// Frames the transform path lags behind its input (one block), and what the
// frame FIFOs add for calls of any length other than a whole block.
constexpr int64_t kTransformLatencyFrames = 1024;
constexpr int64_t kFifoLatencyFrames = 1024;

struct ChainSettings {
    int32_t sampleRate = 48000;
    // Empty: no parameter file, so the core keeps its built-in curve.
    std::string parameterFile;
    // The core in mode 0 after the load (see EngineChain::open).
    bool bypass = false;
    // Both set: the bridge writes its raw 16-bit captures there. The files
    // are created (empty) first, because the bridge never creates them.
    std::string captureInput;
    std::string captureOutput;
};

// The fixed delay from input to output for periods of this length, the same
// with and without bypass; -1 when there is none. Periods below one block go
// through the FIFOs and the transform, whole multiples of a block through the
// transform only; any other period mixes whole-block chunks, which skip the
// FIFOs, with a shorter one that does not, so the output is no delayed copy
// of the input.
int64_t chainLatencyFrames(uint32_t periodFrames);

class EngineChain {
public:
    EngineChain();
    ~EngineChain();
    EngineChain(const EngineChain&) = delete;
    EngineChain& operator=(const EngineChain&) = delete;

    // Brings the chain to where the APO object stands after LockForProcess:
    // bridge built (capture files opened), parameters loaded (the core is
    // configured for 48000 Hz stereo, mode 1), then configured again for the
    // stream's rate. With bypass the lock's configuration carries mode 0;
    // nothing has been processed yet, so the core has never left mode 0 and
    // every block passes dry, without a crossfade. False, with a message,
    // when the core refuses the configuration.
    bool open(const ChainSettings& settings, std::string* error);

    // One engine period of frames interleaved stereo floats (frames up to
    // kMaxPeriodFrames; in and out are separate buffers). The output is what
    // the APO object would put in the engine's output buffer; with bypass it
    // is then delayed by the transform's latency, which the dry path skips,
    // so that both settings line up.
    void processPeriod(const float* in, float* out, uint32_t frames);

private:
    void delayForBypass(float* buffer, uint32_t frames);

    std::unique_ptr<EngineBridge> m_bridge;
    bool m_bypass = false;
    int32_t m_sampleRate = 48000;
    int64_t m_framesFed = 0;
    // The bypass delay line: kTransformLatencyFrames stereo frames, oldest
    // at m_delayPos.
    std::vector<float> m_delayLine;
    size_t m_delayPos = 0;
};

}  // namespace bwrender

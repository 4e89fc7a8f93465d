// Small helpers shared by the core's tests: configure the one process-wide
// core, and save/restore the ceiling table that decodes overwrite.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/core_state.h"
#include "core/default_curve.h"
#include "core/signal_core.h"

inline CoreConfig makeConfig(int32_t mode, int32_t channels = 2, int32_t rate = 48000,
                             const int32_t* block = nullptr) {
    CoreConfig config{};
    config.sampleRate = rate;
    config.channelCount = channels;
    config.mode = mode;
    config.controlWords[0] = 1;
    config.paramWordCount = 8192;
    config.paramBlock = block;
    return config;
}

// Configures the core with latchedMode forced first, so a test does not
// depend on what ran before it in the process.
inline int32_t configureFresh(int32_t mode, int32_t latched, int32_t channels = 2) {
    latchedMode = latched;
    const CoreConfig config = makeConfig(mode, channels);
    return coreConfigure(&config);
}

// Keeps binCeilingTable as a test found it, whatever the test decodes.
class CeilingTableGuard {
public:
    CeilingTableGuard() { std::memcpy(m_saved, binCeilingTable, sizeof m_saved); }
    ~CeilingTableGuard() { std::memcpy(binCeilingTable, m_saved, sizeof m_saved); }
    CeilingTableGuard(const CeilingTableGuard&) = delete;
    CeilingTableGuard& operator=(const CeilingTableGuard&) = delete;

private:
    double m_saved[1024];
};

// Deterministic pseudo-random 16-bit samples (a plain LCG: the same stream on
// every platform).
inline std::vector<int16_t> noiseSamples(size_t count, uint32_t seed, int amplitude) {
    std::vector<int16_t> out(count);
    uint32_t x = seed;
    for (int16_t& v : out) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<int16_t>(static_cast<int32_t>(x >> 16) % (2 * amplitude + 1) - amplitude);
    }
    return out;
}

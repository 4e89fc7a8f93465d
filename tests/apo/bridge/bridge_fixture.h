// Shared fixture of the bridge tests.
//
// The bridge drives the real signal core. Configured with mode 0 (and with the
// core's latched mode at 0), the core is an exact probe: a 1024-frame call
// comes back unchanged at once, and calls of other lengths come back through
// the FIFOs exactly 1024 frames late, the FIFOs starting with one block of
// silence after every reset. Whether a reset happened between two calls thus
// shows in what a later call delivers.
//
// Each bridge holds its own core and its own running peak, silence flag and
// idle stamp, so every test starts from what a fresh object has; the fake
// clock stands still unless a test moves it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "apo/bridge/audio_stream.h"
#include "apo/bridge/engine_bridge.h"
#include "core/core_state.h"
#include "tests/apo/bridge/test_env.h"

namespace bridgetest {

// The fake clock: each counter read returns fakeNow and then advances it by
// fakeStep.
inline int64_t fakeNow = 0;
inline int64_t fakeStep = 0;
inline int64_t fakeFrequency = 1000;

inline int64_t fakeCounter() {
    const int64_t value = fakeNow;
    fakeNow += fakeStep;
    return value;
}

inline int64_t fakeCounterFrequency() { return fakeFrequency; }

// A configuration the core accepts, with processing off.
inline CoreConfig passThroughConfig() {
    CoreConfig config{};
    config.sampleRate = 48000;
    config.channelCount = 2;
    config.framesPerCall = 0;
    config.mode = 0;
    config.controlWords[0] = 1;
    config.paramWordCount = 8192;
    config.paramBlock = nullptr;
    return config;
}

// What the bridge delivers for a core sample at running peak p.
inline float fromPcm(int16_t v, float p) {
    return (static_cast<float>(v) * p) * 0.000030517578125f;
}

inline std::vector<float> fromPcm(const std::vector<int16_t>& v, float p) {
    std::vector<float> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        out[i] = fromPcm(v[i], p);
    }
    return out;
}

// Floats that convert to exactly these samples while the peak is 2.0.
inline std::vector<float> floatsFor(const std::vector<int16_t>& v) {
    std::vector<float> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        out[i] = static_cast<float>(v[i]) / 16384.0f;
    }
    return out;
}

// Distinct non-zero samples, different for each seed.
inline std::vector<int16_t> pattern(size_t samples, int seed) {
    std::vector<int16_t> out(samples);
    for (size_t i = 0; i < samples; ++i) {
        int v =
            static_cast<int>((i * 7919u + static_cast<size_t>(seed) * 104729u) % 20001u) - 10000;
        out[i] = static_cast<int16_t>(v == 0 ? 1 : v);
    }
    return out;
}

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        testenv::reset();
        fakeNow = 1000000;
        fakeStep = 0;
        fakeFrequency = 1000;
        bridgeOsSetClock(fakeCounter, fakeCounterFrequency);
    }

    void TearDown() override {
        bridgeOsSetClock(nullptr, nullptr);
        testenv::reset();
    }

public:
    // A bridge configured for pass-through as a lock would leave it (the
    // frame count not yet known), with its core fresh (latched mode 0) and
    // its idle stamp at the fake clock's time.
    static std::unique_ptr<EngineBridge> makeBridge(int32_t framesPerCall = 0) {
        auto bridge = std::make_unique<EngineBridge>();
        CoreConfig config = passThroughConfig();
        config.framesPerCall = framesPerCall;
        bridge->setConfig(config);
        EXPECT_TRUE(bridge->applyConfig());
        bridge->setLastProcessTime(fakeNow);
        return bridge;
    }

    // One period of stereo frames cut as a stream cuts it: 1024-frame chunks
    // for whole blocks, chunks of at most 1023 frames otherwise.
    static bool processPeriod(EngineBridge& bridge, const float* in, float* out, uint32_t frames) {
        const uint32_t most = frames % 1024 == 0 ? 1024 : 1023;
        for (uint32_t done = 0; done < frames;) {
            const uint32_t chunk = frames - done < most ? frames - done : most;
            if (!bridge.processSamples(in + 2 * done, out + 2 * done,
                                       static_cast<int32_t>(2 * chunk))) {
                return false;
            }
            done += chunk;
        }
        return true;
    }

    static bool process(EngineBridge& bridge, const std::vector<float>& src,
                        std::vector<float>& dst) {
        dst.resize(src.size());
        return bridge.processSamples(src.data(), dst.data(), static_cast<int32_t>(src.size()));
    }

    // Puts samples into the bridge's core's input FIFO as a FIFO call of the
    // bridge would, straight through the core.
    static void primeFifo(EngineBridge& bridge, const std::vector<int16_t>& samples) {
        std::vector<int16_t> out(samples.size());
        ASSERT_EQ(coreProcess(bridge.core(), samples.data(), out.data(),
                              static_cast<int16_t>(samples.size() / 2)),
                  CORE_OK);
    }

    // After primeFifo(probe) and whatever the test does, two 512-frame chunks
    // through the bridge: the second delivers the probe if the core's FIFOs
    // were left alone, and silence if they were reset in between.
    enum class Fifo { Kept, Reset, Other };
    static Fifo probeFifo(EngineBridge& bridge, const std::vector<int16_t>& probe) {
        std::vector<float> out;
        EXPECT_TRUE(process(bridge, floatsFor(pattern(1024, 91)), out));
        EXPECT_TRUE(process(bridge, floatsFor(pattern(1024, 92)), out));
        if (out == fromPcm(probe, bridge.runningPeak())) {
            return Fifo::Kept;
        }
        if (out == std::vector<float>(1024, 0.0f)) {
            return Fifo::Reset;
        }
        return Fifo::Other;
    }
};

}  // namespace bridgetest

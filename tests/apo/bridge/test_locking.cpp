// Streams are independent: each bridge has its own core, peak, silence state
// and scratch, so two bridges processing at the same moment on two threads
// give exactly what each gives alone, and neither waits for the other.
#include <cmath>
#include <thread>

#include "tests/apo/bridge/bridge_fixture.h"

namespace bridgetest {
namespace {

// A processing bridge (mode 1, built-in ceilings) as Initialize and a 48000 Hz
// lock leave it.
std::unique_ptr<EngineBridge> makeProcessingBridge() {
    auto bridge = std::make_unique<EngineBridge>();
    bridge->loadParameterFile();
    CoreConfig record = bridge->getConfig();
    record.framesPerCall = 0;
    bridge->setConfig(record);
    EXPECT_TRUE(bridge->applyConfig());
    return bridge;
}

// Periods of a tone of the given frequency and level, one after the other.
std::vector<float> tone(double hz, float level, size_t frames) {
    std::vector<float> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const float v =
            level *
            static_cast<float>(std::sin(6.283185307179586 * hz * static_cast<double>(i) / 48000.0));
        out[2 * i] = v;
        out[2 * i + 1] = -v;
    }
    return out;
}

std::vector<float> runStream(EngineBridge& bridge, const std::vector<float>& in, uint32_t period) {
    std::vector<float> out(in.size(), 9.0f);
    for (size_t at = 0; at < in.size(); at += 2 * period) {
        EXPECT_TRUE(BridgeTest::processPeriod(bridge, in.data() + at, out.data() + at, period));
    }
    return out;
}

TEST_F(BridgeTest, TwoBridgesOnTwoThreadsEachGiveWhatTheyGiveAlone) {
    const uint32_t period = 480;
    const size_t frames = 480 * 60;
    const std::vector<float> a = tone(440.0, 0.22f, frames);
    // A peak above 2.0 in stream B must not change stream A's scale.
    std::vector<float> b = tone(3000.0, 0.01f, frames);
    b[4000] = 3.5f;

    std::vector<float> aloneA;
    std::vector<float> aloneB;
    {
        auto bridge = makeProcessingBridge();
        aloneA = runStream(*bridge, a, period);
    }
    {
        auto bridge = makeProcessingBridge();
        aloneB = runStream(*bridge, b, period);
    }

    auto bridgeA = makeProcessingBridge();
    auto bridgeB = makeProcessingBridge();
    std::vector<float> togetherA;
    std::vector<float> togetherB;
    std::thread other([&] { togetherB = runStream(*bridgeB, b, period); });
    togetherA = runStream(*bridgeA, a, period);
    other.join();

    EXPECT_EQ(togetherA, aloneA);
    EXPECT_EQ(togetherB, aloneB);
    // The check means something only if the streams differ audibly.
    EXPECT_NE(aloneA, aloneB);
}

TEST_F(BridgeTest, ClearingOrConfiguringOneBridgeLeavesTheOtherStreamAlone) {
    const std::vector<float> a = tone(440.0, 0.22f, 480 * 40);
    std::vector<float> alone;
    {
        auto bridge = makeProcessingBridge();
        alone = runStream(*bridge, a, 480);
    }
    auto bridge = makeProcessingBridge();
    std::vector<float> out(a.size(), 9.0f);
    for (size_t at = 0, n = 0; at < a.size(); at += 960, ++n) {
        // Other objects come and go meanwhile: initialised, locked, released.
        auto visitor = makeProcessingBridge();
        if (n % 2 == 0) {
            visitor->clearCore();
        } else {
            visitor->resetCore();
        }
        ASSERT_TRUE(BridgeTest::processPeriod(*bridge, a.data() + at, out.data() + at, 480));
    }
    EXPECT_EQ(out, alone);
}

}  // namespace
}  // namespace bridgetest

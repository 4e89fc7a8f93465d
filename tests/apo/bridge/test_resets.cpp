// When the bridge resets the core: silence after sound, and resuming after an
// idle second. Seen through the core's FIFOs (see bridge_fixture.h).
#include "tests/apo/bridge/bridge_fixture.h"

namespace bridgetest {
namespace {

const std::vector<int16_t> kProbe = pattern(1024, 7);

TEST_F(BridgeTest, SilentChunkResetsTheCoreOnlyAfterSound) {
    struct Case {
        bool wasActiveBefore;
        Fifo expected;
    };
    // Without a reset the FIFOs also show that the silent chunk never went
    // through the core: its zeros would have been queued behind the probe.
    const Case cases[] = {{true, Fifo::Reset}, {false, Fifo::Kept}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wasActiveBefore ? "after sound" : "after silence");
        auto bridge = makeBridge();
        primeFifo(kProbe);
        wasActive = c.wasActiveBefore;
        std::vector<float> dst(960, 9.0f);
        ASSERT_TRUE(process(*bridge, std::vector<float>(960, 0.0f), dst));
        EXPECT_EQ(dst, std::vector<float>(960, 0.0f));
        EXPECT_FALSE(wasActive);
        EXPECT_EQ(probeFifo(*bridge, kProbe), c.expected);
        EXPECT_TRUE(wasActive);
    }
}

TEST_F(BridgeTest, SoundSilenceSilenceSoundResetsOnce) {
    auto bridge = makeBridge();
    std::vector<float> dst;
    const std::vector<int16_t> sound = pattern(1024, 3);
    ASSERT_TRUE(process(*bridge, floatsFor(sound), dst));
    ASSERT_TRUE(process(*bridge, std::vector<float>(1024, 0.0f), dst));
    // The reset dropped the sound queued in the FIFOs: the probe chunks find
    // only the block of silence a reset leaves.
    EXPECT_EQ(probeFifo(*bridge, sound), Fifo::Reset);

    ASSERT_TRUE(process(*bridge, std::vector<float>(1024, 0.0f), dst));  // resets (sound before)
    primeFifo(kProbe);
    ASSERT_TRUE(process(*bridge, std::vector<float>(1024, 0.0f), dst));  // second silence: no reset
    // The next sound goes through the core without a reset either.
    EXPECT_EQ(probeFifo(*bridge, kProbe), Fifo::Kept);
}

TEST_F(BridgeTest, ResumingAfterMoreThanOneIdleSecondResetsTheCore) {
    struct Case {
        const char* name;
        int64_t last;
        int64_t now;
        int64_t frequency;
        Fifo expected;
    };
    const Case cases[] = {
        {"no pause", 5000, 5000, 1000, Fifo::Kept},
        {"0.999 s", 5000, 5999, 1000, Fifo::Kept},
        {"exactly 1 s", 5000, 6000, 1000, Fifo::Kept},
        {"1.001 s", 5000, 6001, 1000, Fifo::Reset},
        {"4 ticks at 3 per second (not an integer division)", 30, 34, 3, Fifo::Reset},
        {"exactly 1 s at 3 per second", 30, 33, 3, Fifo::Kept},
        {"counter behind the stamp", 9000, 5000, 1000, Fifo::Kept},
        // The stamp is 0 at load and the counter runs from system start, so the
        // first call of the process resets.
        {"first call of the process", 0, 360000000, 10000000, Fifo::Reset},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bridge = makeBridge();
        wasActive = true;
        primeFifo(kProbe);
        lastProcessTime = c.last;
        fakeNow = c.now;
        fakeFrequency = c.frequency;
        EXPECT_EQ(probeFifo(*bridge, kProbe), c.expected);
    }
}

TEST_F(BridgeTest, StampIsTakenFromAFreshCounterReadAfterEachSuccessfulChunk) {
    auto bridge = makeBridge();
    fakeNow = 100;
    fakeStep = 7;  // every read moves the counter on
    std::vector<float> dst;
    ASSERT_TRUE(process(*bridge, floatsFor(pattern(2048, 1)), dst));
    EXPECT_EQ(lastProcessTime, 107);  // the second read, not the one of the idle check
    ASSERT_TRUE(process(*bridge, std::vector<float>(2048, 0.0f), dst));
    EXPECT_EQ(lastProcessTime, 121);  // silent chunks count as processed
}

TEST_F(BridgeTest, RefusedCoreCallLeavesOutputFlagAndStampUntouched) {
    auto bridge = makeBridge();
    {
        CoreLockGuard hold;
        bridge->clearCore();  // as another object's destruction would
    }
    wasActive = false;
    lastProcessTime = 4321;
    fakeNow = 4500;
    std::vector<float> dst(2048, 9.0f);
    {
        CoreLockGuard hold;
        EXPECT_FALSE(bridge->processSamples(floatsFor(pattern(2048, 2)).data(), dst.data(), 2048));
    }
    EXPECT_EQ(dst, std::vector<float>(2048, 9.0f));
    EXPECT_FALSE(wasActive);
    EXPECT_EQ(lastProcessTime, 4321);

    // Refused until the core is configured again.
    std::vector<float> again(2048, 9.0f);
    EXPECT_FALSE(process(*bridge, floatsFor(pattern(2048, 2)), again));
    {
        CoreLockGuard hold;
        ASSERT_TRUE(bridge->applyConfig());
    }
    const std::vector<int16_t> samples = pattern(2048, 2);
    ASSERT_TRUE(process(*bridge, floatsFor(samples), again));
    EXPECT_EQ(again, fromPcm(samples, 2.0f));
    EXPECT_EQ(lastProcessTime, 4500);
}

TEST_F(BridgeTest, ResetCoreKeepsTheConfigurationAndEmptiesTheFifos) {
    auto bridge = makeBridge();
    primeFifo(kProbe);
    {
        CoreLockGuard hold;
        bridge->resetCore();
    }
    EXPECT_EQ(probeFifo(*bridge, kProbe), Fifo::Reset);  // still configured: processing works
}

}  // namespace
}  // namespace bridgetest

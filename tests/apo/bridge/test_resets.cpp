// When the bridge resets the core: silence after sound once the sound's tail
// is out, and resuming after an idle second. Seen through the core's FIFOs (see bridge_fixture.h).
#include <algorithm>
#include <cmath>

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
        primeFifo(*bridge, kProbe);
        bridge->setWasActive(c.wasActiveBefore);
        std::vector<float> dst(960, 9.0f);
        ASSERT_TRUE(process(*bridge, std::vector<float>(960, 0.0f), dst));
        EXPECT_EQ(dst, std::vector<float>(960, 0.0f));
        EXPECT_FALSE(bridge->wasActive());
        EXPECT_EQ(probeFifo(*bridge, kProbe), c.expected);
        EXPECT_TRUE(bridge->wasActive());
    }
}

TEST_F(BridgeTest, SilenceAfterSoundPlaysTheTailOutBeforeTheReset) {
    auto bridge = makeBridge();
    std::vector<float> dst;
    // Sound through the FIFOs (two 512-frame chunks): it comes out 1024
    // frames later, that is during the silence that follows.
    const std::vector<int16_t> sound = pattern(2048, 3);
    ASSERT_TRUE(process(*bridge,
                        floatsFor(std::vector<int16_t>(sound.begin(), sound.begin() + 1024)), dst));
    ASSERT_TRUE(
        process(*bridge, floatsFor(std::vector<int16_t>(sound.begin() + 1024, sound.end())), dst));
    EXPECT_TRUE(bridge->silenceTailDue());

    // 4096 frames of silence still go through the core: the first 1024 of
    // them deliver the sound, then the core's zeros.
    std::vector<float> tail;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(process(*bridge, std::vector<float>(1024, 0.0f), dst));
        tail.insert(tail.end(), dst.begin(), dst.end());
        EXPECT_TRUE(bridge->wasActive());
        EXPECT_EQ(bridge->silenceTailDue(), i < 7) << "after silent chunk " << i;
    }
    EXPECT_EQ(std::vector<float>(tail.begin(), tail.begin() + 2048), fromPcm(sound, 2.0f));
    EXPECT_EQ(std::vector<float>(tail.begin() + 2048, tail.end()), std::vector<float>(6144, 0.0f));

    // Only now does silence reset the core, once: the probe queued after the
    // reset survives a second silent chunk.
    ASSERT_TRUE(process(*bridge, std::vector<float>(1024, 0.0f), dst));
    EXPECT_FALSE(bridge->wasActive());
    primeFifo(*bridge, kProbe);
    ASSERT_TRUE(process(*bridge, std::vector<float>(1024, 0.0f), dst));
    EXPECT_EQ(probeFifo(*bridge, kProbe), Fifo::Kept);
}

// A reset empties the core, so no tail is left to play out: the silence that
// follows is passed on as silence at once.
TEST_F(BridgeTest, AResetLeavesNoTailDue) {
    auto bridge = makeBridge();
    std::vector<float> dst;
    ASSERT_TRUE(process(*bridge, floatsFor(pattern(2048, 4)), dst));
    EXPECT_TRUE(bridge->silenceTailDue());
    bridge->resetCore();
    EXPECT_FALSE(bridge->silenceTailDue());
}

TEST_F(BridgeTest, SoundEndsTheSameIntoZerosAsIntoSamplesBelowOneStep) {
    // Samples too small to reach one 16-bit step convert to zeros but are not
    // silence to the bridge, so they always go through the core: the output
    // of a sound followed by real zeros must match it up to the silence's end.
    struct Case {
        uint32_t period;
        uint32_t soundFrames;  // where in its block the sound ends matters
    };
    const Case cases[] = {
        {480, 3 * 1024 + 40}, {480, 3 * 1024 + 1000}, {1024, 4 * 1024}, {1500, 3 * 1024 + 600}};
    for (const Case& c : cases) {
        const uint32_t period = c.period;
        SCOPED_TRACE(::testing::Message()
                     << period << "-frame periods, sound of " << c.soundFrames);
        const uint32_t soundFrames = c.soundFrames;
        const uint32_t silenceFrames = 6000;
        const uint32_t total = soundFrames + silenceFrames;
        const uint32_t periods = (total + period - 1) / period;
        std::vector<float> zeros(static_cast<size_t>(periods) * period * 2, 0.0f);
        std::vector<float> tiny = zeros;
        for (uint32_t i = 0; i < soundFrames * 2; ++i) {
            // Loud broadband sound right up to its end.
            const float v = 0.9f * std::sin(static_cast<float>(i) * 0.05f) *
                            std::sin(static_cast<float>(i * i % 977) * 0.37f);
            zeros[i] = v;
            tiny[i] = v;
        }
        for (size_t i = soundFrames * 2; i < tiny.size(); ++i) {
            tiny[i] = (i % 2 ? 1.0f : -1.0f) / 131072.0f;  // a quarter step
        }
        // Processing, so that the transform spreads the sound's end into the
        // silence as it does for real.
        auto a = makeBridge();
        auto b = makeBridge();
        for (EngineBridge* bridge : {a.get(), b.get()}) {
            CoreConfig config = bridge->getConfig();
            config.mode = 1;
            bridge->setConfig(config);
            ASSERT_TRUE(bridge->applyConfig());
        }
        std::vector<float> outA(zeros.size());
        std::vector<float> outB(tiny.size());
        for (uint32_t n = 0; n < periods; ++n) {
            const size_t at = static_cast<size_t>(n) * period * 2;
            ASSERT_TRUE(BridgeTest::processPeriod(*a, zeros.data() + at, outA.data() + at, period));
            ASSERT_TRUE(BridgeTest::processPeriod(*b, tiny.data() + at, outB.data() + at, period));
        }
        EXPECT_EQ(outA, outB);
        EXPECT_FALSE(a->wasActive());  // the reset did happen in the end
    }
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
        bridge->setWasActive(true);
        primeFifo(*bridge, kProbe);
        bridge->setLastProcessTime(c.last);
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
    EXPECT_EQ(bridge->lastProcessTime(), 107);  // the second read, not the one of the idle check
    ASSERT_TRUE(process(*bridge, std::vector<float>(2048, 0.0f), dst));
    EXPECT_EQ(bridge->lastProcessTime(), 121);  // silent chunks count as processed
}

TEST_F(BridgeTest, RefusedCoreCallLeavesOutputFlagAndStampUntouched) {
    auto bridge = makeBridge();
    {
        bridge->clearCore();  // a core that refuses
    }
    bridge->setWasActive(false);
    bridge->setLastProcessTime(4321);
    fakeNow = 4500;
    std::vector<float> dst(2048, 9.0f);
    { EXPECT_FALSE(bridge->processSamples(floatsFor(pattern(2048, 2)).data(), dst.data(), 2048)); }
    EXPECT_EQ(dst, std::vector<float>(2048, 9.0f));
    EXPECT_FALSE(bridge->wasActive());
    EXPECT_EQ(bridge->lastProcessTime(), 4321);

    // Refused until the core is configured again.
    std::vector<float> again(2048, 9.0f);
    EXPECT_FALSE(process(*bridge, floatsFor(pattern(2048, 2)), again));
    { ASSERT_TRUE(bridge->applyConfig()); }
    const std::vector<int16_t> samples = pattern(2048, 2);
    ASSERT_TRUE(process(*bridge, floatsFor(samples), again));
    EXPECT_EQ(again, fromPcm(samples, 2.0f));
    EXPECT_EQ(bridge->lastProcessTime(), 4500);
}

TEST_F(BridgeTest, ResetCoreKeepsTheConfigurationAndEmptiesTheFifos) {
    auto bridge = makeBridge();
    primeFifo(*bridge, kProbe);
    { bridge->resetCore(); }
    EXPECT_EQ(probeFifo(*bridge, kProbe), Fifo::Reset);  // still configured: processing works
}

// A core that has run no call since its configure or reset is left alone by a
// reset (a new stream's first period finds its idle stamp long ago); one that
// ran a call through the bridge is emptied as always.
TEST_F(BridgeTest, AResetEmptiesACoreThatRanACallThroughTheBridge) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "no reset");
        auto bridge = makeBridge();
        std::vector<float> dst;
        ASSERT_TRUE(process(*bridge, floatsFor(kProbe), dst));
        if (reset) {
            bridge->resetCore();
        }
        EXPECT_EQ(probeFifo(*bridge, kProbe), reset ? Fifo::Reset : Fifo::Kept);
    }
}

// What a skipped reset leaves must be what a full one gives, with the noise
// guard and a strength below 100 taken before it (as a stream takes them every
// period): the same samples out of a processing core.
TEST_F(BridgeTest, ASkippedResetOfAnUntouchedCoreChangesNoSample) {
    struct Case {
        bool guard;
        int32_t strength;
    };
    const Case cases[] = {{false, 100}, {true, 100}, {true, 60}, {false, 30}};
    std::vector<float> sound(2 * 1024 * 12);
    for (size_t i = 0; i < sound.size(); ++i) {
        const size_t frame = i / 2;  // both channels of a frame get its value
        const float t = static_cast<float>(frame);
        sound[i] = 0.05f * std::sin(t * 0.031f) * (1.0f + std::sin(t * 0.0007f)) +
                   0.002f * std::sin(static_cast<float>(i * i % 1013) * 0.7f);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "guard " << c.guard << ", strength " << c.strength);
        auto skipped = makeBridge();
        auto full = makeBridge();
        for (EngineBridge* bridge : {skipped.get(), full.get()}) {
            CoreConfig config = bridge->getConfig();
            config.mode = 1;
            bridge->setConfig(config);
            ASSERT_TRUE(bridge->applyConfig());
            bridge->skipStartUpCourse();
            bridge->setListening(c.guard, c.strength);
        }
        EXPECT_TRUE(skipped->coreFresh());
        (void)full->core();  // taken to write: its reset runs in full
        EXPECT_FALSE(full->coreFresh());
        skipped->resetCore();
        full->resetCore();
        EXPECT_TRUE(full->coreFresh());

        std::vector<float> outSkipped;
        std::vector<float> outFull;
        for (size_t at = 0; at < sound.size(); at += 960) {
            const size_t n = std::min<size_t>(960, sound.size() - at);
            const std::vector<float> chunk(sound.begin() + at, sound.begin() + at + n);
            std::vector<float> a;
            std::vector<float> b;
            ASSERT_TRUE(process(*skipped, chunk, a));
            ASSERT_TRUE(process(*full, chunk, b));
            outSkipped.insert(outSkipped.end(), a.begin(), a.end());
            outFull.insert(outFull.end(), b.begin(), b.end());
        }
        EXPECT_FALSE(skipped->coreFresh());
        EXPECT_EQ(outSkipped, outFull);
        // The sound came out processed, not as zeros.
        EXPECT_GT(*std::max_element(outSkipped.begin(), outSkipped.end()), 0.01f);
    }
}

}  // namespace
}  // namespace bridgetest

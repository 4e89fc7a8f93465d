// Float to 16 bits and back against the bridge's own running peak.
#include <cmath>
#include <limits>

#include "tests/apo/bridge/bridge_fixture.h"

namespace bridgetest {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Sample {
    float in;
    int16_t pcm;  // what the core is handed
};

// Runs the samples as the start of one 1024-frame chunk (the core passes it
// through unchanged) and checks that each comes back as its expected 16-bit
// value scaled by the peak.
void expectConversion(EngineBridge& bridge, const std::vector<Sample>& table, float peakAfter) {
    std::vector<float> src(2048, 0.0f);
    for (size_t i = 0; i < table.size(); ++i) {
        src[i] = table[i].in;
    }
    std::vector<float> dst;
    ASSERT_TRUE(BridgeTest::process(bridge, src, dst));
    EXPECT_EQ(bridge.runningPeak(), peakAfter);
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(dst[i], fromPcm(table[i].pcm, peakAfter))
            << "sample " << i << " (" << table[i].in << ") should reach the core as "
            << table[i].pcm;
    }
}

TEST_F(BridgeTest, NewBridgeStartsFromTheValuesOfAFreshObject) {
    EngineBridge bridge;
    EXPECT_EQ(bridge.runningPeak(), 2.0f);
    EXPECT_TRUE(bridge.wasActive());
    EXPECT_FALSE(bridge.silenceTailDue());
    EXPECT_EQ(bridge.lastProcessTime(), 0);
    EXPECT_EQ(bridge.core().state.lifecycle, CORE_CLEARED);
    EXPECT_EQ(bridge.core().latchedMode, 0);

    const CoreConfig config = bridge.getConfig();
    EXPECT_EQ(config.sampleRate, 0);
    EXPECT_EQ(config.channelCount, 0);
    EXPECT_EQ(config.framesPerCall, 0);
    EXPECT_EQ(config.mode, 0);
    for (int32_t word : config.controlWords) {
        EXPECT_EQ(word, 0);
    }
    EXPECT_EQ(config.paramWordCount, 0);
    EXPECT_EQ(config.paramBlock, nullptr);
    EXPECT_EQ(bridge.capturesInput(), false);
    EXPECT_EQ(bridge.capturesOutput(), false);
}

TEST_F(BridgeTest, ConvertsAgainstTheInitialPeakRoundingHalfAwayFromZero) {
    auto bridge = makeBridge();
    expectConversion(*bridge,
                     {
                         {0.5f, 8192},
                         {-0.5f, -8192},
                         {1.0f, 16384},
                         {-1.0f, -16384},
                         {0.0f, 0},
                         {-0.0f, 0},
                         {3.0f / 65536.0f, 1},    // 0.75 + 0.5
                         {1.0f / 65536.0f, 0},    // 0.25 + 0.5
                         {-3.0f / 65536.0f, -1},  // -0.75 - 0.5
                         {-1.0f / 65536.0f, 0},
                         {2.0f / 65536.0f, 1},  // a half rounds away from zero
                         {-2.0f / 65536.0f, -1},
                         {5.0f / 65536.0f, 1},  // 1.25 + 0.5
                         {2.0f, 32767},         // 32768.5 only reaches 32767 by the clamp
                         {-2.0f, -32768},       // the negative side is not clamped to -32767
                         {32767.0f / 16384.0f, 32767},
                         {kNaN, 0},
                         {-kNaN, 0},
                     },
                     2.0f);
}

TEST_F(BridgeTest, LargerSampleRaisesThePeakForLaterCallsOfThatBridgeOnly) {
    auto first = makeBridge();
    auto second = makeBridge();
    // The peak is raised before the buffer that raised it is converted.
    expectConversion(*first,
                     {
                         {3.0f, 32767},
                         {-3.0f, -32768},
                         {1.5f, 16384},  // 16384.5 truncated
                         {0.5f, 5461},   // 5461.33 + 0.5 truncated
                     },
                     3.0f);
    // A smaller peak later never lowers it.
    expectConversion(*first, {{2.5f, 27307}, {-0.5f, -5461}}, 3.0f);
    // Another stream keeps its own scale.
    expectConversion(*second, {{0.5f, 8192}, {1.0f, 16384}, {-1.0f, -16384}}, 2.0f);
}

TEST_F(BridgeTest, SamplesAboveEightNeverRaiseThePeakAndConvertToFullScale) {
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        float peakAfter;
    };
    const Case cases[] = {
        {"8.0 itself still counts", {{8.0f, 32767}, {-8.0f, -32768}, {2.0f, 8192}}, 8.0f},
        {"just above 8", {{8.0001f, 32767}, {-8.0001f, -32768}, {1.0f, 16384}}, 2.0f},
        {"100", {{100.0f, 32767}, {0.5f, 8192}}, 2.0f},
        {"1e30 and -1e35", {{1e30f, 32767}, {-1e35f, -32768}, {-0.5f, -8192}}, 2.0f},
        {"the largest float", {{3.4e38f, 32767}, {-3.4e38f, -32768}}, 2.0f},
        {"huge beside a real peak", {{1e30f, 32767}, {4.0f, 32767}, {1.0f, 8192}}, 4.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bridge = makeBridge();
        expectConversion(*bridge, c.samples, c.peakAfter);
        // What follows keeps its loudness: the scale is the one of the
        // samples that count.
        const int16_t half = c.peakAfter == 2.0f ? 8192 : (c.peakAfter == 4.0f ? 4096 : 2048);
        expectConversion(*bridge, {{0.5f, half}}, c.peakAfter);
    }
}

// The chunk's peak is searched several samples at a time: a sample that
// counts, or one that must not, is weighed wherever it sits, the last few
// samples of an odd-sized chunk included.
TEST_F(BridgeTest, TheChunkPeakIsWeighedWhereverTheSampleSits) {
    struct Case {
        const char* name;
        float sample;
        float peakAfter;
    };
    const Case cases[] = {
        {"a peak of 3", -3.0f, 3.0f}, {"8 exactly", 8.0f, 8.0f}, {"just above 8", 8.0001f, 2.0f},
        {"an infinity", -kInf, 2.0f}, {"NaN", kNaN, 2.0f},
    };
    for (const int32_t count : {1, 2, 3, 7, 9, 16, 17, 31, 2048}) {
        for (const Case& c : cases) {
            for (int32_t at = 0; at < count; ++at) {
                SCOPED_TRACE(testing::Message() << c.name << " at " << at << " of " << count);
                auto bridge = makeBridge();
                std::vector<float> src(static_cast<size_t>(count), 0.25f);
                src[static_cast<size_t>(at)] = c.sample;
                std::vector<float> dst(src.size());
                ASSERT_TRUE(bridge->processSamples(src.data(), dst.data(), count));
                EXPECT_EQ(bridge->runningPeak(), c.peakAfter);
            }
        }
    }
}

TEST_F(BridgeTest, InfiniteSamplesConvertToFullScaleWithoutRaisingThePeak) {
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        float peakAfter;
    };
    const Case cases[] = {
        {"infinities among ordinary samples",
         {{kInf, 32767}, {-kInf, -32768}, {0.5f, 8192}, {kNaN, 0}, {-1.0f, -16384}},
         2.0f},
        {"the finite maximum still counts", {{kInf, 32767}, {3.0f, 32767}, {1.5f, 16384}}, 3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bridge = makeBridge();
        expectConversion(*bridge, c.samples, c.peakAfter);
        // A later ordinary buffer converts as if no infinity had been seen.
        expectConversion(*bridge, {{0.5f, static_cast<int16_t>(c.peakAfter == 2.0f ? 8192 : 5461)}},
                         c.peakAfter);
    }
}

TEST_F(BridgeTest, ChunkOfOnlyInfinitiesIsNotSilence) {
    auto bridge = makeBridge();
    bridge->setWasActive(false);
    std::vector<float> src(2048, 0.0f);
    src[0] = kInf;
    src[1] = -kInf;
    std::vector<float> dst;
    ASSERT_TRUE(process(*bridge, src, dst));
    EXPECT_TRUE(bridge->wasActive());
    EXPECT_EQ(bridge->runningPeak(), 2.0f);
    EXPECT_EQ(dst[0], fromPcm(32767, 2.0f));
    EXPECT_EQ(dst[1], fromPcm(-32768, 2.0f));
}

TEST_F(BridgeTest, ChunkOfOnlyNaNIsSilence) {
    auto bridge = makeBridge();
    std::vector<float> src(2048, kNaN);
    std::vector<float> dst(2048, 9.0f);
    ASSERT_TRUE(process(*bridge, src, dst));
    EXPECT_FALSE(bridge->wasActive());
    EXPECT_EQ(dst, std::vector<float>(2048, 0.0f));
}

}  // namespace
}  // namespace bridgetest

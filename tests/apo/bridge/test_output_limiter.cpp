// The output limiter on its own: the ceiling, the look-ahead delay, a smooth
// gain and the release.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "apo/bridge/output_limiter.h"

namespace {

std::vector<float> limit(const std::vector<float>& in, uint32_t channels, uint32_t block) {
    OutputLimiter limiter;
    limiter.reset(48000, channels);
    std::vector<float> out = in;
    const size_t frames = in.size() / channels;
    for (size_t at = 0; at < frames; at += block) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, frames - at));
        limiter.process(out.data() + at * channels, n);
    }
    return out;
}

TEST(OutputLimiter, NoSampleAboveTheCeilingWhateverComesIn) {
    std::mt19937 rng(3);
    std::normal_distribution<float> loud(0.0f, 1.5f);  // pink-ish noise well over full scale
    std::vector<float> in(48000 * 2);
    for (float& v : in) {
        v = loud(rng);
    }
    in[1000] = 1e30f;
    in[2001] = -INFINITY;
    in[3000] = NAN;
    for (uint32_t block : {1u, 480u, 1023u}) {
        const std::vector<float> out = limit(in, 2, block);
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_LE(std::fabs(out[i]), kLimiterCeiling) << "sample " << i;
        }
        // Not merely clipped: the loud noise keeps much of its level.
        double energy = 0.0;
        for (float v : out) {
            energy += static_cast<double>(v) * v;
        }
        EXPECT_GT(energy / static_cast<double>(out.size()), 0.05);
    }
}

TEST(OutputLimiter, QuietSignalIsOnlyDelayed) {
    std::vector<float> in(4000 * 2);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
    }
    const std::vector<float> out = limit(in, 2, 480);
    for (size_t i = 0; i < in.size(); ++i) {
        const float expected =
            i < kLimiterLookAheadFrames * 2 ? 0.0f : in[i - kLimiterLookAheadFrames * 2];
        ASSERT_EQ(out[i], expected) << "sample " << i;
    }
}

// A single peak of 2.0 in a steady 0.5 tone: the gain falls over the
// look-ahead before the peak (no step anywhere), holds the peak at the
// ceiling, and recovers within a few hundred milliseconds.
TEST(OutputLimiter, GainFallsSmoothlyBeforeAPeakAndRecovers) {
    const size_t frames = 48000;
    const size_t peakAt = 10000;
    std::vector<float> in(frames, 0.5f);
    in[peakAt] = 2.0f;
    const std::vector<float> out = limit(in, 1, 256);
    const size_t delay = kLimiterLookAheadFrames;
    EXPECT_FLOAT_EQ(out[peakAt + delay], kLimiterCeiling);
    // The gain (output over the input it came from) moves in small steps
    // only: about 1/65 of the way down per frame over the look-ahead.
    float largestStep = 0.0f;
    for (size_t i = delay + 1; i < frames; ++i) {
        if (i - delay == peakAt || i - 1 - delay == peakAt) {
            continue;
        }
        const float step = std::fabs(out[i] / in[i - delay] - out[i - 1] / in[i - 1 - delay]);
        largestStep = std::max(largestStep, step);
    }
    EXPECT_LT(largestStep, 0.02f);
    EXPECT_LT(out[peakAt + delay - 1], 0.5f * 0.5f);  // already reduced just before
    EXPECT_EQ(out[peakAt - 10], 0.5f);                // untouched well before
    // About 100 ms of release: partly back after 100 ms, all but back at 500.
    const float after100 = out[peakAt + delay + 4800];
    EXPECT_GT(after100, 0.35f);
    EXPECT_LT(after100, 0.49f);
    EXPECT_GT(out[peakAt + delay + 24000], 0.497f);
}

// The gain that reaches a peak is the one the peak needs, not more: every
// window the average takes holds the frame leaving the delay line. A gain one
// window short would leave the peak to the last clamp, and the quieter
// channel of the same frame would come out too loud, changing the balance.
TEST(OutputLimiter, ThePeaksOwnGainKeepsTheBalanceOfItsFrame) {
    for (size_t quietBefore : {size_t{0}, size_t{10}, size_t{300}}) {
        SCOPED_TRACE(::testing::Message() << quietBefore << " quiet frames before the peak");
        std::vector<float> in((quietBefore + 200) * 2, 0.0f);
        for (size_t f = 0; f < quietBefore; ++f) {
            in[2 * f] = 0.3f;
            in[2 * f + 1] = 0.15f;
        }
        in[2 * quietBefore] = 2.0f;
        in[2 * quietBefore + 1] = 1.0f;
        const std::vector<float> out = limit(in, 2, 7);
        const size_t at = (quietBefore + kLimiterLookAheadFrames) * 2;
        EXPECT_NEAR(out[at], kLimiterCeiling, 1e-6f);
        EXPECT_NEAR(out[at + 1], kLimiterCeiling / 2.0f, 1e-6f) << "the quieter channel";
    }
}

}  // namespace

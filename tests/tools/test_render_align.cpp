// Latency, --engine-timing and --bypass: where the signal comes out, and what the
// dry path does to it.
#include <cmath>

#include "tests/tools/render_test_support.h"

namespace rendertest {
namespace {

struct LatencyCase {
    uint32_t period;
    size_t latency;  // of the chain at this period
    bool bypass;
};

void PrintTo(const LatencyCase& c, std::ostream* os) {
    *os << "period " << c.period << ", latency " << c.latency << (c.bypass ? ", bypass" : "");
}

std::string latencyName(const ::testing::TestParamInfo<LatencyCase>& info) {
    return "period" + std::to_string(info.param.period) +
           (info.param.bypass ? "_bypass" : "_process");
}

class ClickPosition : public RenderDir, public ::testing::WithParamInterface<LatencyCase> {};

// A click on low noise comes out exactly where it went in (the default) or,
// with --engine-timing, the chain's latency later; either way the output is
// as long as the input.
TEST_P(ClickPosition, AlignRemovesExactlyTheLatency) {
    const LatencyCase c = GetParam();
    constexpr size_t kFrames = 60000;
    constexpr size_t kClick = 30011;
    writeF32(path("in.f32"), clickOnNoise(kFrames, kClick));

    for (const bool align : {false, true}) {
        std::vector<std::string> args = {path("in.f32"), path("out.f32"), "--no-report", "--period",
                                         std::to_string(c.period)};
        if (!align) {
            args.push_back("--engine-timing");
        }
        if (c.bypass) {
            args.push_back("--bypass");
        }
        const RunResult r = runRender(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Samples out = readF32(path("out.f32"));
        ASSERT_EQ(out.size(), kFrames * 2);
        const size_t expected = align ? kClick : kClick + c.latency;
        EXPECT_EQ(frameOfLargest(out, 0), expected) << (align ? "aligned" : "as played");
        EXPECT_EQ(frameOfLargest(out, 1), expected) << (align ? "aligned" : "as played");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Periods, ClickPosition,
    ::testing::Values(LatencyCase{480, 2048, false}, LatencyCase{441, 2048, false},
                      LatencyCase{1024, 1024, false}, LatencyCase{2048, 1024, false},
                      LatencyCase{1500, 2048, false}, LatencyCase{3000, 2048, false},
                      LatencyCase{3072, 1024, false}, LatencyCase{1500, 2048, true},
                      LatencyCase{480, 2048, true}, LatencyCase{1024, 1024, true}),
    latencyName);

// With the limiter the path is 64 frames longer: aligned, the click still
// comes out where it went in; in engine timing 2112 frames later.
TEST_F(RenderDir, LimiterLatencyIsTakenOffToo) {
    constexpr size_t kFrames = 60000;
    constexpr size_t kClick = 30011;
    writeF32(path("in.f32"), clickOnNoise(kFrames, kClick));
    for (const bool engineTiming : {false, true}) {
        std::vector<std::string> args = {path("in.f32"), path("out.f32"), "--no-report",
                                         "--limiter"};
        if (engineTiming) {
            args.push_back("--engine-timing");
        }
        const RunResult r = runRender(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Samples out = readF32(path("out.f32"));
        ASSERT_EQ(out.size(), kFrames * 2);
        EXPECT_EQ(frameOfLargest(out, 0), engineTiming ? kClick + 2112 : kClick);
    }
}

class BypassDelay : public RenderDir, public ::testing::WithParamInterface<LatencyCase> {};

// Bypassed in engine timing, the output is the input through the 16-bit
// conversion, delayed by
// the same latency as the processed output, zeros before it.
TEST_P(BypassDelay, IsTheInputIn16BitsDelayed) {
    const LatencyCase c = GetParam();
    constexpr size_t kFrames = 50001;
    const Samples x = programme(kFrames, 48000, false);
    writeF32(path("in.f32"), x);
    const RunResult r = runRender({path("in.f32"), path("out.f32"), "--no-report", "--bypass",
                                   "--engine-timing", "--period", std::to_string(c.period)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Samples out = readF32(path("out.f32"));
    ASSERT_EQ(out.size(), x.size());
    size_t wrong = 0;
    size_t firstWrong = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const size_t frame = i / 2;
        const float expected = frame < c.latency ? 0.0f : through16Bits(x[i - c.latency * 2]);
        if (out[i] != expected && wrong++ == 0) {
            firstWrong = frame;
        }
    }
    EXPECT_EQ(wrong, 0u) << "first at frame " << firstWrong;
}

INSTANTIATE_TEST_SUITE_P(Periods, BypassDelay,
                         ::testing::Values(LatencyCase{480, 2048, true},
                                           LatencyCase{441, 2048, true},
                                           LatencyCase{1024, 1024, true},
                                           LatencyCase{3072, 1024, true}),
                         latencyName);

class BypassAligned : public RenderDir, public ::testing::WithParamInterface<uint32_t> {};

// Aligned and bypassed, every frame, the tail included, is the input's own
// frame through the 16-bit conversion: the latency is dropped exactly and the
// flush pushes the last frames out through the chain.
TEST_P(BypassAligned, IsTheInputIn16Bits) {
    const uint32_t period = GetParam();
    constexpr size_t kFrames = 40037;
    const Samples x = programme(kFrames, 48000, false);
    writeF32(path("in.f32"), x);
    const RunResult r = runRender({path("in.f32"), path("out.f32"), "--no-report", "--bypass",
                                   "--period", std::to_string(period)});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Samples out = readF32(path("out.f32"));
    ASSERT_EQ(out.size(), x.size());
    size_t wrong = 0;
    size_t firstWrong = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] != through16Bits(x[i]) && wrong++ == 0) {
            firstWrong = i / 2;
        }
    }
    EXPECT_EQ(wrong, 0u) << "first at frame " << firstWrong;
}

INSTANTIATE_TEST_SUITE_P(Periods, BypassAligned, ::testing::Values(1u, 441u, 480u, 1024u, 3072u));

class ProcessAligned : public RenderDir, public ::testing::WithParamInterface<LatencyCase> {};

// Processed, the aligned output is the output as played moved forward by the
// latency, and its last latency's worth of frames, which the engine would
// still hold when the input ends, is the chain's processed tail, not silence.
TEST_P(ProcessAligned, IsThePlayedOutputAdvancedWithItsTail) {
    const LatencyCase c = GetParam();
    // Whole periods only, so that the played render has no shorter last call
    // (which would configure the core anew) and the two runs agree.
    const size_t frames = static_cast<size_t>(c.period) * (60000 / c.period);
    const Samples x = programme(frames, 48000, false);
    writeF32(path("in.f32"), x);
    const std::string period = std::to_string(c.period);
    ASSERT_EQ(runRender({path("in.f32"), path("played.f32"), "--no-report", "--engine-timing",
                         "--period", period})
                  .exitCode,
              0);
    const RunResult r =
        runRender({path("in.f32"), path("aligned.f32"), "--no-report", "--period", period});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Samples played = readF32(path("played.f32"));
    const Samples aligned = readF32(path("aligned.f32"));
    ASSERT_EQ(played.size(), x.size());
    ASSERT_EQ(aligned.size(), x.size());

    const size_t shift = c.latency * 2;
    size_t wrong = 0;
    for (size_t i = 0; i + shift < played.size(); ++i) {
        wrong += aligned[i] != played[i + shift];
    }
    EXPECT_EQ(wrong, 0u);

    double tailEnergy = 0.0;
    double inputEnergy = 0.0;
    for (size_t i = x.size() - shift; i < x.size(); ++i) {
        tailEnergy += static_cast<double>(aligned[i]) * aligned[i];
        inputEnergy += static_cast<double>(x[i]) * x[i];
    }
    EXPECT_GT(tailEnergy, 0.25 * inputEnergy);
}

INSTANTIATE_TEST_SUITE_P(Periods, ProcessAligned,
                         ::testing::Values(LatencyCase{441, 2048, false},
                                           LatencyCase{1024, 1024, false},
                                           LatencyCase{1500, 2048, false}),
                         latencyName);

}  // namespace
}  // namespace rendertest

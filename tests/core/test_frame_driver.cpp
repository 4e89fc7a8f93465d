// FIFOs, block driver, bypass switch and crossfade.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/frame_driver.h"
#include "tests/core/core_test_support.h"

namespace {

// Runs calls of `frames` through the core and returns the concatenated
// output, with the number of blocks each call processed.
struct CallRun {
    std::vector<int16_t> output;
    std::vector<int> blocksPerCall;
};

CallRun runCalls(const std::vector<int16_t>& input, int frames, int channels,
                 bool inPlace = false) {
    CallRun run;
    const size_t perCall = static_cast<size_t>(frames) * channels;
    for (size_t pos = 0; pos + perCall <= input.size(); pos += perCall) {
        const int32_t before = coreState.outputFill;
        std::vector<int16_t> in(input.begin() + static_cast<long>(pos),
                                input.begin() + static_cast<long>(pos + perCall));
        std::vector<int16_t> out(perCall, 0x5555);
        const int32_t result =
            inPlace ? coreProcess(in.data(), in.data(), static_cast<int16_t>(frames))
                    : coreProcess(in.data(), out.data(), static_cast<int16_t>(frames));
        EXPECT_EQ(result, CORE_OK);
        if (inPlace) {
            out = in;
        }
        // What came out of the output FIFO minus what stayed: the added blocks.
        const int32_t added = coreState.outputFill + static_cast<int32_t>(perCall) - before;
        run.blocksPerCall.push_back(added / coreState.blockSamples);
        EXPECT_EQ(coreState.inputFill + coreState.outputFill, coreState.blockSamples);
        run.output.insert(run.output.end(), out.begin(), out.end());
    }
    return run;
}

}  // namespace

TEST(Fifo, BypassIsAnExactDelayOfOneBlockForAnyCallLength) {
    for (int channels : {1, 2}) {
        for (int frames : {480, 441, 2048, 1, 7}) {
            ASSERT_EQ(configureFresh(0, 0, channels), CORE_OK);
            const size_t calls = static_cast<size_t>(3000 / frames) + 2;
            const std::vector<int16_t> input =
                noiseSamples(static_cast<size_t>(frames) * channels * calls, 7, 30000);
            for (bool inPlace : {false, true}) {
                ASSERT_EQ(coreReset(), CORE_OK);
                const CallRun run = runCalls(input, frames, channels, inPlace);
                const size_t delay = static_cast<size_t>(kBlockFrames) * channels;
                for (size_t i = 0; i < run.output.size(); ++i) {
                    const int16_t want = i < delay ? 0 : input[i - delay];
                    ASSERT_EQ(run.output[i], want)
                        << channels << " ch, " << frames << " frames, sample " << i;
                }
            }
        }
    }
}

TEST(Fifo, BlockCountPatterns) {
    ASSERT_EQ(configureFresh(0, 0, 2), CORE_OK);
    const std::vector<int16_t> input = noiseSamples(480 * 2 * 32, 3, 1000);
    const CallRun r480 = runCalls(input, 480, 2);
    // 1, 0 strictly for the first 16 calls; a call brings 15/32 of a block, so
    // call 17 processes none, and 32 calls hold the block of silence plus 15.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(r480.blocksPerCall[i], i % 2 == 0 ? 1 : 0) << "call " << i + 1;
    }
    EXPECT_EQ(r480.blocksPerCall[16], 0);
    int total = 0;
    for (int b : r480.blocksPerCall) {
        total += b;
    }
    EXPECT_EQ(total, 16);
    EXPECT_EQ(r480.blocksPerCall[17], 1);

    ASSERT_EQ(coreReset(), CORE_OK);
    const CallRun r441 = runCalls(noiseSamples(441 * 2 * 10, 4, 1000), 441, 2);
    EXPECT_EQ(r441.blocksPerCall, (std::vector<int>{1, 0, 1, 0, 1, 0, 1, 0, 0, 1}));

    ASSERT_EQ(coreReset(), CORE_OK);
    const CallRun r2048 = runCalls(noiseSamples(2048 * 2 * 4, 5, 1000), 2048, 2);
    EXPECT_EQ(r2048.blocksPerCall, (std::vector<int>{3, 2, 2, 2}));
}

TEST(Fifo, ACallOfExactlyOneBlockBypassesTheFifos) {
    ASSERT_EQ(configureFresh(0, 0, 2), CORE_OK);
    std::vector<int16_t> waiting = noiseSamples(480 * 2, 9, 500);
    std::vector<int16_t> out(480 * 2);
    ASSERT_EQ(coreProcess(waiting.data(), out.data(), 480), CORE_OK);
    const int32_t inFill = coreState.inputFill;
    const int32_t outFill = coreState.outputFill;

    std::vector<int16_t> block = noiseSamples(1024 * 2, 11, 30000);
    std::vector<int16_t> blockOut(1024 * 2);
    ASSERT_EQ(coreProcess(block.data(), blockOut.data(), 1024), CORE_OK);
    EXPECT_EQ(blockOut, block);  // mode 0: no delay on this route
    EXPECT_EQ(coreState.inputFill, inFill);
    EXPECT_EQ(coreState.outputFill, outFill);
}

TEST(Fifo, ZeroFramesRightAfterAResetProcessesTheBlockOfSilence) {
    ASSERT_EQ(configureFresh(0, 0, 2), CORE_OK);
    int16_t dummy = 0;
    ASSERT_EQ(coreProcess(&dummy, &dummy, 0), CORE_OK);
    EXPECT_EQ(coreState.inputFill, 0);
    EXPECT_EQ(coreState.outputFill, coreState.blockSamples);
}

TEST(Fifo, RefusesFrameCountsBeyondItsCapacityAndTouchesNothing) {
    const struct {
        int channels;
        int frames;
        int32_t result;
    } cases[] = {{2, 14336, CORE_OK},           {2, 14337, CORE_ERR_FRAME_COUNT},
                 {1, 29696, CORE_OK},           {1, 29697, CORE_ERR_FRAME_COUNT},
                 {2, -1, CORE_ERR_FRAME_COUNT}, {1, -32768, CORE_ERR_FRAME_COUNT}};
    std::vector<int16_t> in(30720, 100), out(30720, 0x2222);
    for (const auto& c : cases) {
        ASSERT_EQ(configureFresh(0, 0, c.channels), CORE_OK);
        const std::vector<int16_t> fifoBefore(coreState.inputFifo,
                                              coreState.inputFifo + kFifoCapacity);
        const int32_t fillBefore = coreState.inputFill;
        std::fill(out.begin(), out.end(), int16_t{0x2222});
        EXPECT_EQ(coreProcess(in.data(), out.data(), static_cast<int16_t>(c.frames)), c.result)
            << c.channels << " ch, " << c.frames << " frames";
        if (c.result != CORE_OK) {
            EXPECT_EQ(coreState.inputFill, fillBefore);
            EXPECT_TRUE(std::equal(fifoBefore.begin(), fifoBefore.end(), coreState.inputFifo));
            EXPECT_EQ(out[0], 0x2222);
            // Like every refusal it is sticky until the next configuration.
            EXPECT_EQ(coreProcess(in.data(), out.data(), 480), CORE_ERR_STATE);
        }
    }
}

TEST(Crossfade, WeightsOfTheRaisedCosine) {
    std::vector<float> ones(1024, 1.0f), zeros(1024, 0.0f), wIn(1024), wOut(1024);
    crossfadeBlocks(ones.data(), zeros.data(), wIn.data(), 1024);
    crossfadeBlocks(zeros.data(), ones.data(), wOut.data(), 1024);
    EXPECT_EQ(wOut[0], 1.0f);
    EXPECT_EQ(wIn[0], 0.0f);
    EXPECT_EQ(wOut[1], 0.999997615814209f);
    EXPECT_EQ(wIn[1], 2.357698122068541e-06f);
    EXPECT_NEAR(wOut[511], 0.50077, 1e-5);
    EXPECT_NEAR(wIn[511], 0.49923, 1e-5);
    EXPECT_NEAR(wOut[512], 0.49923, 1e-5);
    EXPECT_NEAR(wIn[512], 0.50077, 1e-5);
    EXPECT_EQ(wIn[1023], 1.0f);
    EXPECT_NEAR(wOut[1023], 7.66e-15, 1e-16);

    // In place on either input, and both ends exact after int16 conversion.
    std::vector<float> a(1024, 1000.0f), b(1024, -2000.0f);
    crossfadeBlocks(a.data(), b.data(), b.data(), 1024);
    EXPECT_EQ(static_cast<int16_t>(b[0]), -2000);
    EXPECT_EQ(static_cast<int16_t>(b[1023]), 1000);
}

// The bypass switch's courses, observed through whole blocks: a constant
// block makes every path recognisable (the transform path of a fresh frame
// gives a different block than the dry copy).
class BypassCourse : public ::testing::Test {
protected:
    std::vector<int16_t> block = noiseSamples(1024 * 2, 21, 8000);

    std::vector<int16_t> next() {
        std::vector<int16_t> out(block.size());
        EXPECT_EQ(coreProcess(block.data(), out.data(), 1024), CORE_OK);
        return out;
    }

    // What the pure transform path gives for `count` blocks of `block` from a
    // freshly reset state with latchedMode 1 and no switch involved.
    std::vector<std::vector<int16_t>> processedReference(int count) {
        EXPECT_EQ(configureFresh(1, 1), CORE_OK);
        std::vector<std::vector<int16_t>> blocks;
        for (int i = 0; i < count; ++i) {
            blocks.push_back(next());
        }
        return blocks;
    }
};

TEST_F(BypassCourse, SwitchOnHoldsDryTwiceThenCrossfadesIntoTheProcessedSignal) {
    CeilingTableGuard guard;
    const auto processed = processedReference(3);
    ASSERT_EQ(configureFresh(1, 0), CORE_OK);  // latched 0, requested 1
    EXPECT_EQ(next(), block);                  // k: dry copy, hold
    EXPECT_EQ(latchedMode, 1);
    EXPECT_EQ(next(), block);                  // k+1: transform ran, output dry
    const std::vector<int16_t> fade = next();  // k+2: crossfade
    // Sample 0 is the dry input, the last frame the processed block; the
    // transform has run for two blocks by now, as in reference block 1.
    EXPECT_EQ(fade[0], block[0]);
    EXPECT_EQ(fade[1], block[1]);
    EXPECT_EQ(fade[2046], processed[1][2046]);
    EXPECT_EQ(fade[2047], processed[1][2047]);
    EXPECT_NE(fade, block);
    EXPECT_EQ(next(), processed[2]);  // k+3: processed
    EXPECT_EQ(coreState.bypassState[0], BYPASS_STEADY);
    EXPECT_EQ(coreState.bypassState[1], BYPASS_STEADY);
}

TEST_F(BypassCourse, SwitchOffCrossfadesTheFreshTransformBlockIntoDry) {
    CeilingTableGuard guard;
    const auto processed = processedReference(1);
    ASSERT_EQ(configureFresh(0, 1), CORE_OK);  // latched 1, requested 0
    const std::vector<int16_t> fade = next();
    EXPECT_EQ(fade[0], processed[0][0]);
    EXPECT_EQ(fade[2047], block[2047]);
    EXPECT_EQ(latchedMode, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(next(), block);
    }
}

TEST_F(BypassCourse, SwitchOffDuringTheHoldStillRunsTheStateMachineToSteady) {
    ASSERT_EQ(configureFresh(1, 0), CORE_OK);
    next();  // hold
    EXPECT_EQ(coreState.bypassState[0], BYPASS_HOLD_DRY);
    // Mode 0 requested through the state directly: a reconfiguration would
    // reset the bypass states.
    activeConfig.mode = 0;
    EXPECT_EQ(next(), block);  // crossfade to dry, then hold -> fade-in: dry
    EXPECT_EQ(coreState.bypassState[0], BYPASS_FADE_IN);
    // Dry path; the fade-in crossfade mixes dry with dry, equal to within the
    // rounding of the weights.
    const std::vector<int16_t> last = next();
    for (size_t i = 0; i < block.size(); ++i) {
        ASSERT_NEAR(last[i], block[i], 1) << i;
    }
    EXPECT_EQ(coreState.bypassState[0], BYPASS_STEADY);
}

TEST_F(BypassCourse, ReconfiguringWithTheSameModeResumesWithoutAFade) {
    CeilingTableGuard guard;
    const auto processed = processedReference(2);
    ASSERT_EQ(configureFresh(1, 1), CORE_OK);
    next();
    // Same record again: frames, tails and FIFOs reset, latchedMode kept.
    const CoreConfig config = makeConfig(1);
    ASSERT_EQ(coreConfigure(&config), CORE_OK);
    EXPECT_EQ(latchedMode, 1);
    EXPECT_EQ(next(), processed[0]);
    EXPECT_EQ(next(), processed[1]);
}

TEST_F(BypassCourse, MonoTakesTheModeOverAfterChannelZero) {
    ASSERT_EQ(configureFresh(1, 0, 1), CORE_OK);
    std::vector<int16_t> mono(block.begin(), block.begin() + 1024), out(1024);
    ASSERT_EQ(coreProcess(mono.data(), out.data(), 1024), CORE_OK);
    EXPECT_EQ(out, mono);
    EXPECT_EQ(latchedMode, 1);
    EXPECT_EQ(coreState.blockSamples, 1024);
}

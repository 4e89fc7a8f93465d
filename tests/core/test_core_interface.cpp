// The four operations: validation, the sticky error word and the life cycle.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/core/core_test_support.h"

namespace {

// Holds 1024 stereo frames, the longest call made here; a shorter call takes its samples from the
// front.
std::vector<int16_t> in(2048, 1234);

// Feeds the shared input to the process-wide core and returns its status. With no out given, the
// samples land in a static scratch buffer reused by later calls, so such callers look at the
// status alone. Both buffers hold 2048 samples, so with two channels frames must not exceed 1024.
int32_t process(int frames = 1024, std::vector<int16_t>* out = nullptr) {
    static std::vector<int16_t> scratch(2048);
    std::vector<int16_t>& o = out != nullptr ? *out : scratch;
    return coreProcess(in.data(), o.data(), static_cast<int16_t>(frames));
}

}  // namespace

TEST(CoreLifecycle, RefusesProcessingWithoutAConfigurationAndLeavesTheOutput) {
    // The core is process-wide, so an earlier test may have left it configured.
    coreClear();
    // The fill pattern differs from both silence and the input value 1234, so zeroing the output
    // or copying the input through would show in the comparison.
    std::vector<int16_t> out(2048, static_cast<int16_t>(0xAAAA));
    EXPECT_EQ(process(1024, &out), CORE_ERR_STATE);
    EXPECT_EQ(process(480, &out), CORE_ERR_STATE);
    EXPECT_EQ(out, std::vector<int16_t>(2048, static_cast<int16_t>(0xAAAA)));
    EXPECT_EQ(coreState.lifecycle, CORE_CLEARED);
    // Cleared: the rate is 0, so a reset cannot run.
    EXPECT_EQ(coreReset(), CORE_ERR_CONFIG);
}

TEST(CoreLifecycle, InvalidConfigurationsAreRefusedAndAValidOneRecovers) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table must not capture anything.
        void (*edit)(CoreConfig&);
    };
    const Case cases[] = {
        {"rate 32000", [](CoreConfig& c) { c.sampleRate = 32000; }},
        {"rate 44099", [](CoreConfig& c) { c.sampleRate = 44099; }},
        {"0 channels", [](CoreConfig& c) { c.channelCount = 0; }},
        {"3 channels", [](CoreConfig& c) { c.channelCount = 3; }},
        {"mode 2", [](CoreConfig& c) { c.mode = 2; }},
        {"mode -1", [](CoreConfig& c) { c.mode = -1; }},
        {"control word 0 is 0", [](CoreConfig& c) { c.controlWords[0] = 0; }},
        {"1024 parameter words", [](CoreConfig& c) { c.paramWordCount = 1024; }},
    };
    for (const Case& c : cases) {
        // Starts each case from a working configuration, so the refusal comes from the one edited
        // field and not from the case before.
        ASSERT_EQ(configureFresh(1, 1), CORE_OK);
        CoreConfig config = makeConfig(1);
        c.edit(config);
        EXPECT_EQ(coreConfigure(&config), CORE_ERR_CONFIG) << c.what;
        // The stored error survives a reset (which fails outright while the
        // adopted rate or channel count is invalid) and refuses processing.
        EXPECT_EQ(coreReset(), CORE_ERR_CONFIG) << c.what;
        EXPECT_EQ(coreState.lastError, CORE_ERR_CONFIG) << c.what;
        EXPECT_EQ(process(), CORE_ERR_STATE) << c.what;
        // Repeated because a refused call must not use up the stored error.
        EXPECT_EQ(process(), CORE_ERR_STATE) << c.what;
        const CoreConfig good = makeConfig(1);
        EXPECT_EQ(coreConfigure(&good), CORE_OK) << c.what;
        EXPECT_EQ(process(), CORE_OK) << c.what;
    }
}

TEST(CoreLifecycle, AFailedConfigurationKeepsTheFieldsUpToTheFailingOne) {
    ASSERT_EQ(configureFresh(1, 1), CORE_OK);
    // Mode 0 differs from the mode 1 just configured, so reading back 0 shows that the new value
    // was adopted before the failure.
    CoreConfig config = makeConfig(0);
    config.controlWords[0] = 5;   // fails here: mode already adopted
    config.controlWords[1] = 99;  // never reached
    config.paramWordCount = 3;
    EXPECT_EQ(coreConfigure(&config), CORE_ERR_CONFIG);
    EXPECT_EQ(activeConfig.mode, 0);
    EXPECT_EQ(activeConfig.controlWords[0], 5);
    // Still the 0 of the first configuration, as is the 8192 below: fields after the failing one
    // keep their earlier values.
    EXPECT_EQ(activeConfig.controlWords[1], 0);
    EXPECT_EQ(activeConfig.paramWordCount, 8192);
    // The working state was reset and the lifecycle kept.
    EXPECT_EQ(coreState.lifecycle, CORE_READY);
    EXPECT_EQ(coreState.inputFill, coreState.blockSamples);
}

TEST(CoreLifecycle, NullPointersAreStickyUntilTheNextConfiguration) {
    ASSERT_EQ(configureFresh(1, 1), CORE_OK);
    std::vector<int16_t> out(2048);
    EXPECT_EQ(coreProcess(in.data(), nullptr, 1024), CORE_ERR_NULL_POINTER);
    EXPECT_EQ(process(1024, &out), CORE_ERR_STATE);
    // The core is already in error here, yet the answer is the pointer error and not
    // CORE_ERR_STATE: the pointer check comes first.
    EXPECT_EQ(coreProcess(nullptr, out.data(), 480), CORE_ERR_NULL_POINTER);
    // A reset neither clears the stored error nor fails.
    EXPECT_EQ(coreReset(), CORE_ERR_NULL_POINTER);
    EXPECT_EQ(coreState.lastError, CORE_ERR_NULL_POINTER);
    EXPECT_EQ(coreConfigure(nullptr), CORE_ERR_NULL_POINTER);
    EXPECT_EQ(process(), CORE_ERR_STATE);
    const CoreConfig config = makeConfig(1);
    EXPECT_EQ(coreConfigure(&config), CORE_OK);
    EXPECT_EQ(process(1024, &out), CORE_OK);
}

TEST(CoreLifecycle, ClearDropsTheConfigurationButKeepsTheSignalState) {
    ASSERT_EQ(configureFresh(1, 1), CORE_OK);
    ASSERT_EQ(process(480), CORE_OK);
    const int32_t fill = coreState.inputFill;
    // Set away from BYPASS_STEADY by hand, so that the clear has something to put back.
    coreState.bypassState[1] = BYPASS_FADE_IN;
    latchedMode = 1;
    EXPECT_EQ(coreClear(), CORE_OK);
    EXPECT_EQ(coreState.lifecycle, CORE_CLEARED);
    EXPECT_EQ(coreState.lastError, 0);
    EXPECT_EQ(activeConfig.sampleRate, 0);
    EXPECT_EQ(activeConfig.paramBlock, nullptr);
    EXPECT_EQ(coreState.bypassState[1], BYPASS_STEADY);
    EXPECT_EQ(coreState.inputFill, fill);
    EXPECT_EQ(latchedMode, 1);
    EXPECT_EQ(process(), CORE_ERR_STATE);
    EXPECT_EQ(coreReset(), CORE_ERR_CONFIG);
}

TEST(CoreLifecycle, ConfigureIgnoresFramesPerCallAndTheCallersRecordAfterwards) {
    CeilingTableGuard guard;
    // Forced directly because configureFresh builds its own record and could not carry the edited
    // fields below.
    latchedMode = 0;
    CoreConfig config = makeConfig(0);
    config.framesPerCall = 777;
    config.controlWords[15] = 42;
    ASSERT_EQ(coreConfigure(&config), CORE_OK);
    EXPECT_EQ(activeConfig.framesPerCall, 0);
    EXPECT_EQ(activeConfig.controlWords[15], 42);
    config.mode = 1;  // the caller's copy is its own
    std::vector<int16_t> block(2048, 321), out(2048);
    ASSERT_EQ(coreProcess(block.data(), out.data(), 1024), CORE_OK);
    // With mode 0 and latchedMode 0 the block comes back unchanged and without delay. A core still
    // reading the caller's record would see mode 1 by now.
    EXPECT_EQ(out, block);
}

// A core instance runs exactly as the process-wide core does, and instances
// share nothing: not the working state, not the latched mode, not the
// ceiling table.
TEST(CoreInstances, AnInstanceMatchesTheProcessCoreAndInstancesNeverMix) {
    CeilingTableGuard guard;
    std::vector<int32_t> block(8192, 0);
    for (int k = 0; k < 1024; ++k) {
        // Block words carry 20 fractional bits: 3 << 20 is 3145728, which decodes to 3145728 /
        // 1048576 = 3.0.
        block[static_cast<size_t>(k)] = 3 << 20;  // every ceiling 3.0
    }
    const CoreConfig plain = makeConfig(1);
    const CoreConfig withBlock = makeConfig(1, 2, 48000, block.data());

    auto mine = std::make_unique<SignalCore>();
    auto other = std::make_unique<SignalCore>();
    EXPECT_EQ(mine->binCeilingTable[2], defaultCeilingCurve[2]);
    EXPECT_EQ(mine->state.lifecycle, CORE_CLEARED);
    // Forcing latchedMode to 0 drops whatever earlier tests latched, since the instance compared
    // with it is new.
    ASSERT_EQ(configureFresh(1, 0), CORE_OK);
    ASSERT_EQ(coreConfigure(*mine, &plain), CORE_OK);
    ASSERT_EQ(coreConfigure(*other, &withBlock), CORE_OK);
    EXPECT_EQ(other->binCeilingTable[2], 3.0);
    EXPECT_EQ(mine->binCeilingTable[2], defaultCeilingCurve[2]);

    // Forty calls of 480 stereo frames, 960 samples each. The second stream has another seed and
    // amplitude, so any mixing between instances would alter the compared output.
    const std::vector<int16_t> a = noiseSamples(960 * 40, 5, 3000);
    const std::vector<int16_t> b = noiseSamples(960 * 40, 9, 12000);
    std::vector<int16_t> fromProcess(960);
    std::vector<int16_t> fromMine(960);
    std::vector<int16_t> fromOther(960);
    size_t differ = 0;
    for (size_t at = 0; at < a.size(); at += 960) {
        ASSERT_EQ(coreProcess(a.data() + at, fromProcess.data(), 480), CORE_OK);
        ASSERT_EQ(coreProcess(*mine, a.data() + at, fromMine.data(), 480), CORE_OK);
        // Adds 1 for each call whose output differs, so a failure reports how many calls diverged.
        differ += fromProcess != fromMine;
        // Calls 1 to 20 interleave the other instance, call 21 is followed by its reset and clear,
        // and calls 22 to 40 check that the remaining two still agree.
        if (at < 960 * 20) {
            ASSERT_EQ(coreProcess(*other, b.data() + at, fromOther.data(), 480), CORE_OK);
        } else if (at == 960 * 20) {
            // Resetting or clearing another core changes nothing here.
            (void)coreReset(*other);
            (void)coreClear(*other);
        }
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(mine->latchedMode, 1);
    // The other instance was cleared midway, so it refuses work while the first keeps its latched
    // mode.
    EXPECT_EQ(coreProcess(*other, b.data(), fromOther.data(), 480), CORE_ERR_STATE);
}

// The core's working state and the control-side routines that reset and
// configure it. A SignalCore holds everything one core reads and writes; the
// process-wide core is one such object, and its parts keep the names that the
// core's tests reach directly (coreState, activeConfig, latchedMode,
// binCeilingTable).
#pragma once

#include <cstdint>

#include "core/noise_guard.h"
#include "core/signal_core.h"

// Fixed sizes of the core. Arrays are sized for two channels whatever the
// channel count in force.
constexpr int kMaxChannels = 2;
constexpr int kBlockFrames = 1024;  // frames per processed block (the hop)
constexpr int kFrameLength = 2048;  // transform length N
constexpr int kTwiddleCount = 3 * kFrameLength / 4;
constexpr int kFifoCapacity = 30720;  // samples per FIFO and in the block scratch
constexpr int32_t kParamWordCount = 8192;
constexpr int kCeilingBins = 1024;

// Per-channel states of the bypass switch.
constexpr int16_t BYPASS_STEADY = 0;
constexpr int16_t BYPASS_FADE_IN = 1;
constexpr int16_t BYPASS_HOLD_DRY = 2;

// A core's own working state. The constant tables every core reads (window,
// twiddles, permutation, synthesis and crossfade weights) are not in it: they
// are built once per process and shared (core/shared_tables.h).
struct CoreState {
    float spectrumRe[kMaxChannels][kFrameLength];
    float spectrumIm[kMaxChannels][kFrameLength];
    float analysisFrame[kMaxChannels][kFrameLength];
    float overlapTail[kMaxChannels][kBlockFrames];
    int32_t lastError;
    int32_t lifecycle;
    int16_t bypassState[kMaxChannels];
    int16_t inputFifo[kFifoCapacity];
    int16_t outputFifo[kFifoCapacity];
    int32_t inputFill;
    int32_t outputFill;
    int32_t callSamples;
    int32_t blockSamples;
};

// Scratch of one call into a core. It is part of the core rather than of the
// stack (about 76 KiB) and rather than shared, so that two cores can process
// at the same time.
struct CoreScratch {
    int16_t blockBuffer[kFifoCapacity];
    float dryBlock[kMaxChannels][kBlockFrames];
    float wetBlock[kMaxChannels][kBlockFrames];
};

// One whole core: about 260 KiB of fixed size, so an owner that must not
// allocate on its audio thread keeps it inside itself.
struct SignalCore {
    // All zero (CORE_CLEARED, no error, empty FIFOs, blockSamples 0, latched
    // mode 0, a null paramBlock) but the ceiling table, which starts as the
    // built-in curve.
    SignalCore();
    SignalCore(const SignalCore&) = delete;
    SignalCore& operator=(const SignalCore&) = delete;

    CoreState state;
    // The configuration in force.
    CoreConfig activeConfig;
    // The mode that chose the path of the block being processed. Only block
    // processing moves it after the requested mode; no operation resets it.
    int32_t latchedMode;
    // The per-bin ceilings the gain stage reads; overwritten only by decodes.
    double binCeilingTable[kCeilingBins];
    CoreScratch scratch;
    // The noise guard and the strength (coreSetListening): off and 100 from
    // construction; its trackers are emptied by coreConfigure and coreReset.
    NoiseGuard listening;
};

// The process-wide core and its parts.
extern SignalCore processCore;
extern CoreState& coreState;
extern CoreConfig& activeConfig;
extern int32_t& latchedMode;

// Stores code in the core's sticky error word and returns it.
int32_t storeError(SignalCore& core, int32_t code);
int32_t storeError(int32_t code);

// Zeroes the channel buffers and FIFOs for the rate and channel count of
// activeConfig; false (nothing changed) when they are not valid.
bool resetState(SignalCore& core);
bool resetState();

// Copies mode, control words, word count and block pointer of config into
// activeConfig, each before it is tested; decodes the block into the core's
// ceiling table when all passed. False at the first failed test (later fields
// keep their previous values).
bool adoptParameters(SignalCore& core, const CoreConfig& config);
bool adoptParameters(const CoreConfig& config);

// Largest frame count coreProcess accepts for the channel count in force:
// a FIFO must hold one block plus one call.
int32_t maxFramesPerCall(const SignalCore& core);
int32_t maxFramesPerCall();

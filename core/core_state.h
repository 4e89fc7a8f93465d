// The core's process-wide working state and the control-side routines that
// reset and configure it. Every other core module works on these items; tests
// reach them directly.
#pragma once

#include <cstdint>

#include "core/signal_core.h"

// Fixed sizes of the core. Arrays are sized for two channels whatever the
// channel count in force.
constexpr int kMaxChannels = 2;
constexpr int kBlockFrames = 1024;  // frames per processed block (the hop)
constexpr int kFrameLength = 2048;  // transform length N
constexpr int kTwiddleCount = 3 * kFrameLength / 4;
constexpr int kFifoCapacity = 30720;  // samples per FIFO and in the block scratch
constexpr int32_t kParamWordCount = 8192;

// Per-channel states of the bypass switch.
constexpr int16_t BYPASS_STEADY = 0;
constexpr int16_t BYPASS_FADE_IN = 1;
constexpr int16_t BYPASS_HOLD_DRY = 2;

struct CoreState {
    float spectrumRe[kMaxChannels][kFrameLength];
    float spectrumIm[kMaxChannels][kFrameLength];
    float analysisFrame[kMaxChannels][kFrameLength];
    float overlapTail[kMaxChannels][kBlockFrames];
    float hannWindow[kFrameLength];
    float synthesisWeights[kFrameLength];   // from hannWindow, once per configuration
    float stageTwiddles[2 * kFrameLength];  // from twiddleTable, once per configuration
    float twiddleTable[kTwiddleCount];
    int16_t bitReverseTable[kFrameLength];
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

// All zero at load: CORE_CLEARED, no error, empty FIFOs, blockSamples 0.
extern CoreState coreState;
// The configuration in force (a null paramBlock at load).
extern CoreConfig activeConfig;
// The mode that chose the path of the block being processed. 0 at load and
// never reset: only block processing moves it after the requested mode.
extern int32_t latchedMode;

// Stores code in the sticky error word and returns it.
int32_t storeError(int32_t code);

// Zeroes the channel buffers and FIFOs for the rate and channel count of
// activeConfig; false (nothing changed) when they are not valid.
bool resetState();

// Copies mode, control words, word count and block pointer of config into
// activeConfig, each before it is tested; decodes the block when all passed.
// False at the first failed test (later fields keep their previous values).
bool adoptParameters(const CoreConfig& config);

// Largest frame count coreProcess accepts for the channel count in force:
// a FIFO must hold one block plus one call.
int32_t maxFramesPerCall();

// The signal core: a block processor for 16-bit interleaved audio (44100 or
// 48000 Hz, one or two channels).
//
// The APO side drives it through four operations:
//   coreConfigure  validate and adopt a configuration, reset the working state
//                  and decode the parameter block (the first call in a process
//                  also builds the constant tables every core shares);
//   coreProcess    run one call of frames through the FIFOs and the block path;
//   coreReset      zero the working state for the configuration in force;
//   coreClear      drop the configuration (processing refused until the next
//                  successful coreConfigure).
// and one setting that the audio thread may change between coreProcess calls:
//   coreSetListening  the noise guard on or off and the strength 0..100; the
//                  next processed block takes them up (the overlap of the
//                  transform frames glides the change over one block).
//
// Each operation comes twice. The plain form works on the one process-wide
// core, in static storage, for code that wants a single core per process (the
// recorded scenarios, the core's own tests). The form that takes a SignalCore&
// works on a core instance that its owner keeps: every APO object holds one,
// so that streams never hear each other and never wait for each other. A core
// holds its whole working state, the configuration in force, its latched mode
// and its own ceiling table (core/core_state.h). Nothing is allocated, no lock
// is taken and nothing waits; calls into one core must never overlap, calls
// into different cores may.
#pragma once

#include <cstdint>

// The configuration record the APO side passes by pointer. The core copies
// what it adopts into its own activeConfig; paramBlock is borrowed and decoded
// again at every coreConfigure that carries it, so its owner keeps it alive and
// unchanged for as long as any record pointing to it can reach the core.
struct CoreConfig {
    int32_t sampleRate;         // 44100 or 48000
    int32_t channelCount;       // 1 or 2
    int32_t framesPerCall;      // the caller's period; never read by the core
    int32_t mode;               // 0 bypass, 1 processing
    int32_t controlWords[16];   // word 0 must be 1; the rest are carried along
    int32_t paramWordCount;     // must be 8192
    const int32_t* paramBlock;  // 8192 words of per-bin ceilings, or null
};

// Result codes: CORE_OK or negative. A failing operation stores its code in the
// core's sticky error word, which refuses coreProcess until the next successful
// coreConfigure (or coreClear).
constexpr int32_t CORE_OK = 0;
constexpr int32_t CORE_ERR_NULL_POINTER = -0xC000;  // -49152
constexpr int32_t CORE_ERR_STATE = -0xD000;         // -53248
constexpr int32_t CORE_ERR_CONFIG = -0xE000;        // -57344
// coreProcess with a frame count below 0 or beyond what the FIFOs can hold
// (30720 / channelCount - 1024 frames). The FIFOs are left as they were.
constexpr int32_t CORE_ERR_FRAME_COUNT = -0xF000;  // -61440

// Values of the life-cycle word.
constexpr int32_t CORE_CLEARED = 0;
constexpr int32_t CORE_READY = 0x7FFFFFFF;

struct SignalCore;

int32_t coreClear();
int32_t coreConfigure(const CoreConfig* config);
int32_t coreReset();
int32_t coreProcess(const int16_t* input, int16_t* output, int16_t frames);

int32_t coreClear(SignalCore& core);
int32_t coreConfigure(SignalCore& core, const CoreConfig* config);
int32_t coreReset(SignalCore& core);
int32_t coreProcess(SignalCore& core, const int16_t* input, int16_t* output, int16_t frames);

// Guard off and strength 100 (the settings at construction) give the plain
// output bit for bit. A strength outside 0..100 is clamped into it. Cheap: no
// table is computed and nothing is allocated; switching the guard on starts
// its floor tracking afresh. Always CORE_OK; a core in any state takes it.
int32_t coreSetListening(SignalCore& core, bool noiseGuard, int32_t strengthPercent);
int32_t coreSetListening(bool noiseGuard, int32_t strengthPercent);

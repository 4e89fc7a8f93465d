// The signal core: one process-wide block processor for 16-bit interleaved
// audio (44100 or 48000 Hz, one or two channels).
//
// The APO side drives it through four operations:
//   coreConfigure  validate and adopt a configuration, reset the working state,
//                  rebuild the transform tables and decode the parameter block;
//   coreProcess    run one call of frames through the FIFOs and the block path;
//   coreReset      zero the working state for the configuration in force;
//   coreClear      drop the configuration (processing refused until the next
//                  successful coreConfigure).
//
// There is exactly one core per process, in static storage: no handle is
// passed, nothing is allocated, no lock is taken and nothing waits. Callers
// must never let two calls into the core overlap (the engine bridge serialises
// them with its process-wide lock).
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

int32_t coreClear();
int32_t coreConfigure(const CoreConfig* config);
int32_t coreReset();
int32_t coreProcess(const int16_t* input, int16_t* output, int16_t frames);

// The stream driver: how one stream's engine periods reach the bridge, and
// the latency that follows from it. The APO object and brightwave-render
// both go through here, so what the one plays and reports the other renders.
//
// The core has two routes. A call of exactly 1024 frames is one block,
// processed straight from input to output; any other call goes through the
// frame FIFOs, a pure delay of one more block whatever the call lengths. A
// stream keeps to one route: a period that is a multiple of 1024 frames is
// cut into 1024-frame calls (the direct route, 1024 frames of latency), any
// other period into calls of at most 1023 frames (1023, 1023, ..., then the
// rest: the FIFO route, 2048 frames). Mixing the routes within a stream would
// interleave a delayed and an undelayed signal.
#pragma once

#include <cstdint>

#include "apo/bridge/engine_bridge.h"

enum class StreamRoute : uint8_t { Direct, Fifo };

// The route of a stream whose periods are this long.
StreamRoute streamRouteFor(uint32_t periodFrames);

// Frames of the next core call with `remaining` frames of the period left.
uint32_t streamChunkFrames(StreamRoute route, uint32_t remaining);

// Frames from input to output for periods of this length, with the limiter's
// look-ahead when it is on.
uint32_t streamLatencyFrames(uint32_t periodFrames, bool limiter);

// One engine period of frames x channels interleaved floats through the
// bridge. The core is configured anew on the first period after a lock
// (framesPerCall 0) and whenever the route changes, never for a mere change of
// length. Then every call of the route goes through processSamples and, when
// the bridge's limiter is on, the limiter, and is copied to out. in and out
// may be the same buffer. True when every call was processed; false for a
// null buffer, zero frames or channels, more than two
// channels, a failed configuration (out untouched) or a failed call (the
// calls before it are written, the rest not). framesWritten, when given,
// receives the number of frames written to out.
bool processUlmAPO(EngineBridge& bridge, const float* in, float* out, uint32_t frames,
                   uint32_t channels, uint32_t* framesWritten = nullptr);

// A period the engine flagged silent, processed as that many frames of zeros
// (there is no input buffer to read), while the bridge says the silence tail
// is still due (EngineBridge::silenceTailDue). Same result as processUlmAPO.
bool processSilentPeriod(EngineBridge& bridge, float* out, uint32_t frames, uint32_t channels,
                         uint32_t* framesWritten = nullptr);

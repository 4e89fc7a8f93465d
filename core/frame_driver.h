// Frame assembly and the channel driver: the FIFOs that let calls of any
// length feed whole 1024-frame blocks, processBlock (deinterleave, per-channel
// transform path or dry copy, bypass switch, interleave), and the raised-cosine
// crossfade that makes every change of mode click-free.
//
// Every routine works on one core; the forms without a SignalCore& work on the
// process-wide core.
#pragma once

#include <cstdint>

#include "core/signal_core.h"

// One block of 1024 frames of channelCount interleaved samples; input and
// output may be the same buffer.
int32_t processBlock(SignalCore& core, const int16_t* input, int16_t* output);
int32_t processBlock(const int16_t* input, int16_t* output);

// A call of any length other than 1024 frames (callSamples already set):
// gathers it into the input FIFO, processes every whole block and delivers
// exactly callSamples samples, one block later.
void processThroughFifos(SignalCore& core, const int16_t* input, int16_t* output);
void processThroughFifos(const int16_t* input, int16_t* output);

// Appends callSamples samples to the input FIFO and moves every whole block
// out into blocks; returns the number of blocks.
int16_t collectInputBlocks(SignalCore& core, const int16_t* samples, int16_t* blocks);
int16_t collectInputBlocks(const int16_t* samples, int16_t* blocks);

// Appends count processed blocks to the output FIFO and delivers callSamples.
void deliverOutputSamples(SignalCore& core, const int16_t* blocks, int16_t* output, int16_t count);
void deliverOutputSamples(const int16_t* blocks, int16_t* output, int16_t count);

// The per-channel bypass state machine around a change of the requested mode.
void bypassSwitch(SignalCore& core, const float* dry, float* out, int16_t n,
                  const CoreConfig& config, int32_t& latched, int16_t channel);
void bypassSwitch(const float* dry, float* out, int16_t n, const CoreConfig& config,
                  int32_t& latched, int16_t channel);

// out[i] = wOut(i) * fadeOut[i] + wIn(i) * fadeIn[i], raised-cosine weights
// over the whole block; out may be either input.
void crossfadeBlocks(const float* fadeIn, const float* fadeOut, float* out, int16_t n);

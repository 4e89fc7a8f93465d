// The transform kernel: framing, Hann analysis window, 2048-point radix-2
// FFT and its inverse, synthesis window and overlap-add. Plain functions over
// caller-owned arrays; lengths of 0 or less make every kernel do nothing. The
// kernels run in the kernel form chosen for the processor (core/kernel_forms.h).
//
// Per channel of a processed block the driver calls, in order:
//   shiftAnalysisFrame -> applyAnalysisWindow -> fftForward -> (gain stage)
//   -> fftInverse -> applySynthesisWindow -> overlapAddBlock
// The analysis and synthesis windows multiply to a sum of exactly 1 at a hop
// of half a frame, so with the spectrum left alone each output block is the
// input block of one block earlier.
#pragma once

#include <cstdint>

// Fills the cosine table (3n/4 entries), the periodic Hann window (n) and the
// bit-reversal permutation (n) for a power-of-two length n; any other length
// leaves the tables as they are.
void initTransformTables(float* twiddle, float* window, int16_t* permutation, int16_t n);

// frame[0..n-1] <- frame[n..2n-1], then frame[n..2n-1] <- input[0..n-1].
void shiftAnalysisFrame(const float* input, float* frame, int16_t n);

// re[i] = frame[i] * window[i], im[i] = 0.
void applyAnalysisWindow(const float* frame, float* re, float* im, const float* window, int16_t n);

// In-place unscaled DFT (kernel e^-i), natural order in and out:
// decimation-in-frequency butterflies, then the bit-reversal reordering.
void fftForward(float* re, float* im, const float* twiddle, const int16_t* permutation, int16_t n);

// The same with the rotation conjugated (kernel e^+i): n times the inverse.
void fftInverse(float* re, float* im, const float* twiddle, const int16_t* permutation, int16_t n);

// The two transforms with their per-stage twiddles taken from a table built
// once (initStageTwiddles, 2n floats; the core's is shared) instead of gathered
// from the twiddle table on every call. Same results as fftForward and
// fftInverse; twiddle is still read for the last stages and for lengths
// outside 8..2048, where the table is not used.
void initStageTwiddles(const float* twiddle, float* stages, int16_t n);
void fftForwardStaged(float* re, float* im, const float* stages, const float* twiddle,
                      const int16_t* permutation, int16_t n);
void fftInverseStaged(float* re, float* im, const float* stages, const float* twiddle,
                      const int16_t* permutation, int16_t n);

void swapFloats(float* a, float* b);

// destination[i] = (window[i] + 0.5 sin^2(2 pi i / n)) * source[i], with one
// double-precision sine per sample.
void applySynthesisWindow(const float* source, float* destination, const float* window, int16_t n);

// The weights of applySynthesisWindow for a window, computed once (the core's
// are shared, core/shared_tables.h): weights[i] = window[i] + 0.5 sin^2(2 pi i / n), rounded to
// float exactly as there.
void initSynthesisWeights(const float* window, float* weights, int16_t n);

// destination[i] = weights[i] * source[i]: applySynthesisWindow with the
// weights taken from the table rather than recomputed.
void applySynthesisWeights(const float* source, float* destination, const float* weights,
                           int16_t n);

// output[i] = clamp((frame[i] + tail[i]) / 2048); then tail <- frame[n..2n-1].
void overlapAddBlock(const float* frame, float* tail, float* output, int16_t n);

// x limited to [-32768, 32767], still a float.
float clampToInt16Range(float x);

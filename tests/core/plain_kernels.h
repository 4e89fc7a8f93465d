// The straightforward form of each kernel of the transform path and the gain
// stage: the reference that the fast forms in core/ must match bit for bit.
#pragma once

#include <cstdint>

namespace plain {

void initTransformTables(float* twiddle, float* window, int16_t* permutation, int16_t n);
void shiftAnalysisFrame(const float* input, float* frame, int16_t n);
void applyAnalysisWindow(const float* frame, float* re, float* im, const float* window, int16_t n);
void fftForward(float* re, float* im, const float* twiddle, const int16_t* permutation, int16_t n);
void fftInverse(float* re, float* im, const float* twiddle, const int16_t* permutation, int16_t n);
void swapFloats(float* a, float* b);
// One double-precision sine per sample, as the weights are defined.
void applySynthesisWindow(const float* source, float* destination, const float* window, int16_t n);
void overlapAddBlock(const float* frame, float* tail, float* output, int16_t n);
float clampToInt16Range(float x);

int spectralGainStage(float* re, float* im, int16_t n);
int computeBinGains(float* re, float* im, int16_t n);
void applyBinGains(const float* reIn, const float* imIn, const float* gains, float* reOut,
                   float* imOut, int16_t n);

}  // namespace plain

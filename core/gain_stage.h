// The spectral gain stage: two level-driven band gains limited per bin by
// binCeilingTable, a magnitude-dependent boost of up to 2.5 for quiet bins,
// optionally shaped by the noise guard and the strength (core/noise_guard.h),
// and the conjugate mirror that keeps the inverse transform real.
#pragma once

#include <cstdint>

#include "core/default_curve.h"
#include "core/noise_guard.h"

// Bin bounds of the bands and of the boost.
constexpr int kLowBandLast = 42;    // bins 1..42: lowBandGain
constexpr int kHighBandLast = 853;  // bins 43..853: highBandGain
constexpr int kBoostLast = 852;     // bins 1..852: magnitudeBoost

// On the 2048-point spectrum of one channel, with the ceilings of a core's
// table (1024 entries). 1 when n is not 2048 (spectrum untouched), else the
// result of computeBinGains over the lower half.
int spectralGainStage(float* re, float* im, int16_t n, const double* ceilings);
// The same with the process-wide core's binCeilingTable.
int spectralGainStage(float* re, float* im, int16_t n);
// The same with the lift shaped by a core's noise guard and strength for
// channel: the plain form, bit for bit, while the guard does not shape (off,
// strength 100).
int spectralGainStage(float* re, float* im, int16_t n, const double* ceilings, NoiseGuard& guard,
                      int channel);

// spectralGainStage on two channels' spectra with the same ceilings: the
// same results as two calls, in about the time of one for the level sums.
int spectralGainStagePair(float* re0, float* im0, float* re1, float* im1, int16_t n,
                          const double* ceilings);

// Level estimate of bins 0..1023 and the level-driven gain of each bin, then
// applyBinGains. 1 when n is not 1024 (spectrum untouched), else 0.
int computeBinGains(float* re, float* im, int16_t n, const double* ceilings);
int computeBinGains(float* re, float* im, int16_t n);

// Applies gains and boost to bins 0..n-1 and rebuilds bins n..2n-1 as the
// conjugate mirror (bin n cleared). Input and output may be the same arrays.
void applyBinGains(const float* reIn, const float* imIn, const float* gains, float* reOut,
                   float* imOut, int16_t n);

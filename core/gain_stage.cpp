#include "core/gain_stage.h"

#include <cmath>

#include "core/kernel_forms.h"
#include "core/noise_guard.h"

namespace {

constexpr float kInvBinsF = 0.0009765625f;  // 2^-10 where it scales a sqrt argument
constexpr double kInvBinsD = 0.0009765625;  // 2^-10 in the linear terms
constexpr double kLevelScale = 0.0355033;
constexpr float kHighBandTarget = 0.09772372245788574f;  // 10^-1.01 as a float

// The units differ: power is built from values divided by 32767, while the two sums use the raw
// bin values.
struct BlockLevel {
    float power;  // P: normalised power of bins 0..1023
    float sumRe;  // Sre: sum of |Re|
    float sumIm;  // Sim: sum of |Im|
    double rms;   // R: RMS bin magnitude
};

// The three sums run strictly in bin order, as they are defined; only the
// per-bin terms, which do not depend on each other, are formed ahead in a
// loop the compiler can vectorise.
BlockLevel measureLevel(const float* re, const float* im, int n) {
    float terms[1024];
    kernels().levelTerms(re, im, terms, n);
    BlockLevel level{0.0f, 0.0f, 0.0f, 0.0};
    for (int k = 0; k < n; ++k) {
        level.power = level.power + terms[k];
        level.sumRe = level.sumRe + std::fabs(re[k]);
        level.sumIm = level.sumIm + std::fabs(im[k]);
    }
    level.rms = std::sqrt(static_cast<double>(level.power * kInvBinsF));
    return level;
}

// Two channels' levels: the six sums in one dispatched kernel (independent
// chains, each strictly in bin order).
void measureLevels(const float* re0, const float* im0, const float* re1, const float* im1, int n,
                   BlockLevel& level0, BlockLevel& level1) {
    float sums[6];
    kernels().levelSumsPair(re0, im0, re1, im1, n, sums);
    const BlockLevel a{sums[0], sums[1], sums[2],
                       std::sqrt(static_cast<double>(sums[0] * kInvBinsF))};
    const BlockLevel b{sums[3], sums[4], sums[5],
                       std::sqrt(static_cast<double>(sums[3] * kInvBinsF))};
    level0 = a;
    level1 = b;
}

// The gain that lifts the scaled RMS to 10^-1.01, never below 1.
float highBandGain(const BlockLevel& level) {
    const float c = static_cast<float>(level.rms * kLevelScale);
    if (!(c > 0.0f)) {
        return 1.0f;
    }
    // An RMS of 1 gives 0.0977 / 0.0355, a gain of about 2.75; from an RMS of about 2.75 upwards
    // the gain stays at 1.
    const float a = kHighBandTarget / c;
    return a < 1.0f ? 1.0f : a;
}

// 1.3 times a weighted sum of six spectral features, in double.
float loudnessFigure(const BlockLevel& level) {
    double t = 8.859504586 * std::sqrt(static_cast<double>(level.sumRe * kInvBinsF)) +
               ((static_cast<double>(level.sumRe) * 0.055119261) * kInvBinsD +
                (static_cast<double>(level.sumIm) * 0.052302674) * kInvBinsD);
    t = t + 13.74592505 * std::sqrt(static_cast<double>(level.sumIm * kInvBinsF));
    t = t - (static_cast<double>(level.power) * 72.45504913) * kInvBinsD;
    t = t + 2803.247671 * level.rms;
    return static_cast<float>(t) * 1.3f;
}

// 30000 over the loudness figure, which is raised first when it is small
// against the power; never below 1.
float lowBandGain(float loudness, float power) {
    if (!(loudness > 0.0f)) {
        return 1.0f;
    }
    const float q = loudness / power;
    // The correction adds 5000 - 2500q and reaches zero at q = 2, so the two branches meet without
    // a jump. Loudness 1000 with power 1000 gives q = 1, raised 3500 and a gain of about 8.57.
    const float raised = q < 2.0f ? (5000.0f - (loudness * 2500.0f) / power) + loudness : loudness;
    const float b = 30000.0f / raised;
    return b < 1.0f ? 1.0f : b;
}

}  // namespace

int spectralGainStage(float* re, float* im, int16_t n) {
    return spectralGainStage(re, im, n, binCeilingTable);
}

int spectralGainStage(float* re, float* im, int16_t n, const double* ceilings) {
    if (n != 2048) {
        return 1;
    }
    return computeBinGains(re, im, 1024, ceilings) != 0 ? 1 : 0;
}

int computeBinGains(float* re, float* im, int16_t n) {
    return computeBinGains(re, im, n, binCeilingTable);
}

namespace {

// The level-driven gain of each of the n = 1024 bins, applied.
void applyLevelGains(const BlockLevel& level, float* re, float* im, int16_t n,
                     const double* ceilings) {
    const float a = highBandGain(level);
    const float b = lowBandGain(loudnessFigure(level), level.power);

    float binGains[1024];
    kernels().bandGains(ceilings, b, a, binGains, n);
    applyBinGains(re, im, binGains, re, im, n);
}

}  // namespace

int computeBinGains(float* re, float* im, int16_t n, const double* ceilings) {
    if (n != 1024) {
        return 1;
    }
    applyLevelGains(measureLevel(re, im, n), re, im, n, ceilings);
    return 0;
}

int spectralGainStagePair(float* re0, float* im0, float* re1, float* im1, int16_t n,
                          const double* ceilings) {
    if (n != 2048) {
        return 1;
    }
    BlockLevel level0;
    BlockLevel level1;
    measureLevels(re0, im0, re1, im1, 1024, level0, level1);
    applyLevelGains(level0, re0, im0, 1024, ceilings);
    applyLevelGains(level1, re1, im1, 1024, ceilings);
    return 0;
}

void applyBinGains(const float* reIn, const float* imIn, const float* gains, float* reOut,
                   float* imOut, int16_t n) {
    kernels().applyBinGains(reIn, imIn, gains, reOut, imOut, n);
}

// The guarded path: the noise guard or a strength below 100 shapes each bin's
// lift. It runs only while one of them is in force, in plain code of its own
// (the dispatched kernels above serve the text's path), so its output is the
// same on every kernel form.
namespace {

// One bin's band gain limited by its ceiling.
float limitByCeiling(double ceiling, float bandGain) {
    // A ceiling below 1 also wins, so a bin can be attenuated although the band gains are at least
    // 1.
    return ceiling < static_cast<double>(bandGain) ? static_cast<float>(ceiling) : bandGain;
}

// The boost of a bin from its scaled magnitude e, as the kernels form it:
// 0.1461 e^2 - 0.0088 e^3 - 0.811 e + 2.5, limited below by 1, for e of at
// most 7 (1 otherwise).
float boostCubic(float e) {
    return ((e * 0.1461f) * e - ((e * 0.0088f) * e) * e) - e * 0.811f + 2.5f;
}

float boostSelect(float e, float d) {
    const float limited = d <= 1.0f ? 1.0f : d;
    return e <= 7.0f ? limited : 1.0f;
}

// The level estimate of bins 0..n-1 (n = 1024) and each bin's band gain,
// limited by its ceiling.
void levelDrivenGains(const float* re, const float* im, int n, const double* ceilings,
                      float* binGains) {
    const BlockLevel level = measureLevel(re, im, n);
    const float a = highBandGain(level);
    const float b = lowBandGain(loudnessFigure(level), level.power);
    binGains[0] = 1.0f;
    for (int k = 1; k <= kLowBandLast; ++k) {
        binGains[k] = limitByCeiling(ceilings[k], b);
    }
    for (int k = kLowBandLast + 1; k <= kHighBandLast; ++k) {
        binGains[k] = limitByCeiling(ceilings[k], a);
    }
    for (int k = kHighBandLast + 1; k < n; ++k) {
        binGains[k] = 1.0f;
    }
}

// The scaled magnitude the boost is chosen from: the gained magnitude of the
// bin, or, where the guard tracked the block (level not null), the gained
// magnitude of the guard's smoothed power, which hardly swings with the sign
// in which speech and noise meet in this one block.
float boostMagnitude(float rePrime, float imPrime, float g, const float* level, int k) {
    if (level != nullptr && k < kGuardBins) {
        return std::sqrt(level[k] * g * g) / 100000.0f;
    }
    return std::sqrt(imPrime * imPrime + rePrime * rePrime) / 100000.0f;
}

// applyBinGains with each bin's whole gain (band gain times boost) limited to
// its headroom and scaled by the strength's share, in place on bins 0..n-1 (n
// = 1024), then the mirror. The boost is chosen from the unshaped gained
// magnitude, as on the plain path (with the guard on, from the guard's
// smoothed power), and a bin that nothing limits keeps the plain arithmetic.
// With the guard on, the whole gains first balance the headrooms, so that the
// noise gains no more than the speech.
void applyShapedBinGains(float* re, float* im, const float* gains, NoiseGuard& guard, int n) {
    const float share = strengthShare(guard);
    const float* level = guard.enabled ? noiseGuardLevel(guard) : nullptr;
    float total[1024];
    float boost[1024];
    for (int k = 0; k < n; ++k) {
        const float g = gains[k];
        const float rePrime = re[k] * g;
        const float imPrime = im[k] * g;
        float d = 1.0f;
        if (k >= 1 && k <= kBoostLast) {
            const float e = boostMagnitude(rePrime, imPrime, g, level, k);
            d = boostSelect(e, boostCubic(e));
        }
        boost[k] = d;
        total[k] = g * d;
    }
    if (guard.enabled) {
        noiseGuardBalance(guard, total);
    }
    const float* headroom = guard.headroom;
    for (int k = 0; k < n; ++k) {
        float shaped = 1.0f;
        const float cap = k < kGuardBins ? headroom[k] : kNoLimit;
        const float raise = k < kGuardBins ? guard.extra[k] : 1.0f;
        const float whole = total[k] * raise;
        const bool limited = shapeLift(whole, cap, share, shaped);
        if (limited || raise != 1.0f) {
            shaped = limited ? shaped : whole;
            re[k] = re[k] * shaped;
            im[k] = im[k] * shaped;
        } else {
            const float g = gains[k];
            const float rePrime = re[k] * g;
            const float imPrime = im[k] * g;
            const float d = boost[k];
            re[k] = rePrime * d;
            im[k] = d * imPrime;
        }
    }
    re[n] = 0.0f;
    im[n] = 0.0f;
    for (int i = 1; i < n; ++i) {
        re[n + i] = re[n - i];
        im[n + i] = -im[n - i];
    }
}

}  // namespace

int spectralGainStage(float* re, float* im, int16_t n, const double* ceilings, NoiseGuard& guard,
                      int channel) {
    if (!noiseGuardShapes(guard)) {
        return spectralGainStage(re, im, n, ceilings);
    }
    if (n != 2048) {
        return 1;
    }
    (void)noiseGuardHeadroom(guard, channel, re, im);
    float binGains[1024];
    levelDrivenGains(re, im, 1024, ceilings, binGains);
    applyShapedBinGains(re, im, binGains, guard, 1024);
    return 0;
}

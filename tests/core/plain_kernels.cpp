// The straightforward form of the transform kernel and the gain stage, one
// step per line as the signal path defines them, kept beside the fast forms in
// core/ so that a test can compare the two bit for bit. Nothing in the product
// calls these.
#include "tests/core/plain_kernels.h"

#include <cmath>

#include "core/default_curve.h"
#include "core/gain_stage.h"

namespace plain {

namespace {

// 2 pi rounded to single precision and widened: the window and synthesis
// weights are defined with it, the twiddle step with the double 2 pi.
constexpr double kTwoPiSingle = 6.2831854820251465;
constexpr double kTwoPiDouble = 6.283185307179586;
constexpr float kOverlapScale = 0.00048828125f;  // 1/2048

bool isPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

// One decimation-in-frequency butterfly pass structure shared by both
// directions; `Rotate` multiplies the difference by e^(-i theta) or e^(+i theta).
template <typename Rotate>
void butterflies(float* re, float* im, const float* twiddle, int n, Rotate rotate) {
    const int quarter = n / 4;
    for (int half = n / 2, stride = 1; stride < n; half /= 2, stride *= 2) {
        for (int b = 0; b < n; b += 2 * half) {
            for (int p = 0; p < half; ++p) {
                const int i = b + p;
                const int j = i + half;
                const int k = p * stride;
                const float ar = re[i];
                const float ai = im[i];
                const float br = re[j];
                const float bi = im[j];
                re[i] = ar + br;
                im[i] = ai + bi;
                const float dr = ar - br;
                const float di = ai - bi;
                const float c = twiddle[k];
                const float w = twiddle[k + quarter];  // -sin(theta)
                rotate(dr, di, c, w, re[j], im[j]);
            }
        }
    }
}

void bitReverseReorder(float* re, float* im, const int16_t* permutation, int n) {
    for (int i = 0; i < n; ++i) {
        const int r = permutation[i];
        if (i < r) {
            swapFloats(&re[i], &re[r]);
            swapFloats(&im[i], &im[r]);
        }
    }
}

}  // namespace

void initTransformTables(float* twiddle, float* window, int16_t* permutation, int16_t n) {
    if (!isPowerOfTwo(n)) {
        return;
    }
    const float step = static_cast<float>(kTwoPiDouble / n);
    for (int k = 0; k < 3 * n / 4; ++k) {
        const float theta = static_cast<float>(k) * step;
        twiddle[k] = static_cast<float>(std::cos(static_cast<double>(theta)));
    }

    // Bit reversal by doubling: the second half of every prefix is the first
    // half plus the next lower power of two.
    permutation[0] = 0;
    int high = n / 2;
    for (int m = 1; m < n; m *= 2) {
        for (int j = 0; j < m; ++j) {
            permutation[m + j] = static_cast<int16_t>(permutation[j] + high);
        }
        high /= 2;
    }

    const double t = kTwoPiSingle / n;
    for (int i = 0; i < n; ++i) {
        window[i] = static_cast<float>(0.5 - std::cos(i * t) * 0.5);
    }
}

void shiftAnalysisFrame(const float* input, float* frame, int16_t n) {
    for (int i = 0; i < n; ++i) {
        frame[i] = frame[n + i];
    }
    for (int i = 0; i < n; ++i) {
        frame[n + i] = input[i];
    }
}

void applyAnalysisWindow(const float* frame, float* re, float* im, const float* window, int16_t n) {
    for (int i = 0; i < n; ++i) {
        re[i] = frame[i] * window[i];
        im[i] = 0.0f;
    }
}

void fftForward(float* re, float* im, const float* twiddle, const int16_t* permutation, int16_t n) {
    if (n <= 0) {
        return;
    }
    butterflies(re, im, twiddle, n,
                [](float dr, float di, float c, float w, float& outRe, float& outIm) {
                    outRe = c * dr - di * w;
                    outIm = c * di + dr * w;
                });
    bitReverseReorder(re, im, permutation, n);
}

void fftInverse(float* re, float* im, const float* twiddle, const int16_t* permutation, int16_t n) {
    if (n <= 0) {
        return;
    }
    butterflies(re, im, twiddle, n,
                [](float dr, float di, float c, float w, float& outRe, float& outIm) {
                    outRe = c * dr + di * w;
                    outIm = c * di - dr * w;
                });
    bitReverseReorder(re, im, permutation, n);
}

void swapFloats(float* a, float* b) {
    const float t = *a;
    *a = *b;
    *b = t;
}

void applySynthesisWindow(const float* source, float* destination, const float* window, int16_t n) {
    const double t = kTwoPiSingle / n;
    for (int i = 0; i < n; ++i) {
        const double u = std::sin(i * t);
        const float weight = static_cast<float>(window[i] + (u * 0.5) * u);
        destination[i] = weight * source[i];
    }
}

void overlapAddBlock(const float* frame, float* tail, float* output, int16_t n) {
    for (int i = 0; i < n; ++i) {
        const float v = (frame[i] + tail[i]) * kOverlapScale;
        output[i] = clampToInt16Range(v);
    }
    for (int i = 0; i < n; ++i) {
        tail[i] = frame[n + i];
    }
}

float clampToInt16Range(float x) {
    const float hi = 32767.0f;
    const float lo = -32768.0f;
    if (x > hi) {
        return hi;
    }
    if (x < lo) {
        return lo;
    }
    return x;
}

namespace {

constexpr float kFullScale = 32767.0f;
constexpr float kInvBinsF = 0.0009765625f;  // 2^-10 where it scales a sqrt argument
constexpr double kInvBinsD = 0.0009765625;  // 2^-10 in the linear terms
constexpr double kLevelScale = 0.0355033;
constexpr float kHighBandTarget = 0.09772372245788574f;  // 10^-1.01 as a float

struct BlockLevel {
    float power;  // P: normalised power of bins 0..1023
    float sumRe;  // Sre: sum of |Re|
    float sumIm;  // Sim: sum of |Im|
    double rms;   // R: RMS bin magnitude
};

BlockLevel measureLevel(const float* re, const float* im, int n) {
    BlockLevel level{0.0f, 0.0f, 0.0f, 0.0};
    for (int k = 0; k < n; ++k) {
        const float a = im[k] / kFullScale;
        const float b = re[k] / kFullScale;
        level.power = level.power + (a * a + b * b);
        level.sumRe = level.sumRe + std::fabs(re[k]);
        level.sumIm = level.sumIm + std::fabs(im[k]);
    }
    level.rms = std::sqrt(static_cast<double>(level.power * kInvBinsF));
    return level;
}

// The gain that lifts the scaled RMS to 10^-1.01, never below 1.
float highBandGain(const BlockLevel& level) {
    const float c = static_cast<float>(level.rms * kLevelScale);
    if (!(c > 0.0f)) {
        return 1.0f;
    }
    const float a = kHighBandTarget / c;
    return a < 1.0f ? 1.0f : a;
}

// 1.3 times a weighted sum of six spectral features, in double.
float loudnessFigure(const BlockLevel& level) {
    double t = 8.859504586 * std::sqrt(static_cast<double>(level.sumRe * kInvBinsF)) +
               ((level.sumRe * 0.055119261) * kInvBinsD + (level.sumIm * 0.052302674) * kInvBinsD);
    t = t + 13.74592505 * std::sqrt(static_cast<double>(level.sumIm * kInvBinsF));
    t = t - (level.power * 72.45504913) * kInvBinsD;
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
    const float raised = q < 2.0f ? (5000.0f - (loudness * 2500.0f) / power) + loudness : loudness;
    const float b = 30000.0f / raised;
    return b < 1.0f ? 1.0f : b;
}

float limitByCeiling(double ceiling, float bandGain) {
    return ceiling < static_cast<double>(bandGain) ? static_cast<float>(ceiling) : bandGain;
}

// 0.1461 e^2 - 0.0088 e^3 - 0.811 e + 2.5, limited below by 1, for bins whose
// scaled magnitude is at most 7.
float magnitudeBoost(float e) {
    if (!(e <= 7.0f)) {
        return 1.0f;
    }
    const float d = ((e * 0.1461f) * e - ((e * 0.0088f) * e) * e) - e * 0.811f + 2.5f;
    return d <= 1.0f ? 1.0f : d;
}

}  // namespace

int spectralGainStage(float* re, float* im, int16_t n) {
    if (n != 2048) {
        return 1;
    }
    return computeBinGains(re, im, 1024) != 0 ? 1 : 0;
}

int computeBinGains(float* re, float* im, int16_t n) {
    if (n != 1024) {
        return 1;
    }
    const BlockLevel level = measureLevel(re, im, n);
    const float a = highBandGain(level);
    const float b = lowBandGain(loudnessFigure(level), level.power);

    float binGains[1024];
    binGains[0] = 1.0f;
    for (int k = 1; k <= kLowBandLast; ++k) {
        binGains[k] = limitByCeiling(binCeilingTable[k], b);
    }
    for (int k = kLowBandLast + 1; k <= kHighBandLast; ++k) {
        binGains[k] = limitByCeiling(binCeilingTable[k], a);
    }
    for (int k = kHighBandLast + 1; k < n; ++k) {
        binGains[k] = 1.0f;
    }
    applyBinGains(re, im, binGains, re, im, n);
    return 0;
}

void applyBinGains(const float* reIn, const float* imIn, const float* gains, float* reOut,
                   float* imOut, int16_t n) {
    for (int k = 0; k < n; ++k) {
        const float rePrime = reIn[k] * gains[k];
        const float imPrime = imIn[k] * gains[k];
        const float magnitude = static_cast<float>(
            std::sqrt(static_cast<double>(imPrime * imPrime + rePrime * rePrime)));
        const float e = magnitude / 100000.0f;
        const float d = (k >= 1 && k <= kBoostLast) ? magnitudeBoost(e) : 1.0f;
        reOut[k] = rePrime * d;
        imOut[k] = d * imPrime;
    }
    reOut[n] = 0.0f;
    imOut[n] = 0.0f;
    for (int i = 1; i < n; ++i) {
        reOut[n + i] = reOut[n - i];
        imOut[n + i] = -imOut[n - i];
    }
}

}  // namespace plain

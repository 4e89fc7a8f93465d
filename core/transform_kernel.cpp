#include "core/transform_kernel.h"

#include <cmath>

#include "core/kernel_forms.h"

// The tables are built with the library's cosine and sine, once per process
// (core/shared_tables.h); the kernels themselves run in the form chosen for
// this processor (core/kernel_forms.h, code in core/kernel_body.h), every form
// giving the same bits.

namespace {

// 2 pi rounded to single precision and widened: the window and synthesis
// weights are defined with it, the twiddle step with the double 2 pi.
constexpr double kTwoPiSingle = 6.2831854820251465;
constexpr double kTwoPiDouble = 6.283185307179586;

bool isPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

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

void initSynthesisWeights(const float* window, float* weights, int16_t n) {
    const double t = kTwoPiSingle / n;
    for (int i = 0; i < n; ++i) {
        const double u = std::sin(i * t);
        // The window value widens to double for this sum, as defined.
        weights[i] = static_cast<float>(static_cast<double>(window[i]) + (u * 0.5) * u);
    }
}

void shiftAnalysisFrame(const float* input, float* frame, int16_t n) {
    kernels().shiftAnalysisFrame(input, frame, n);
}

void applyAnalysisWindow(const float* frame, float* re, float* im, const float* window, int16_t n) {
    kernels().applyAnalysisWindow(frame, re, im, window, n);
}

void fftForward(float* re, float* im, const float* twiddle, const int16_t* permutation, int16_t n) {
    kernels().fftForward(re, im, twiddle, permutation, n);
}

void fftInverse(float* re, float* im, const float* twiddle, const int16_t* permutation, int16_t n) {
    kernels().fftInverse(re, im, twiddle, permutation, n);
}

void initStageTwiddles(const float* twiddle, float* stages, int16_t n) {
    kernels().buildStageTable(twiddle, stages, n);
}

void fftForwardStaged(float* re, float* im, const float* stages, const float* twiddle,
                      const int16_t* permutation, int16_t n) {
    kernels().fftForwardStaged(re, im, stages, twiddle, permutation, n);
}

void fftInverseStaged(float* re, float* im, const float* stages, const float* twiddle,
                      const int16_t* permutation, int16_t n) {
    kernels().fftInverseStaged(re, im, stages, twiddle, permutation, n);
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
        const float weight = static_cast<float>(static_cast<double>(window[i]) + (u * 0.5) * u);
        destination[i] = weight * source[i];
    }
}

void applySynthesisWeights(const float* source, float* destination, const float* weights,
                           int16_t n) {
    kernels().applySynthesisWeights(source, destination, weights, n);
}

void overlapAddBlock(const float* frame, float* tail, float* output, int16_t n) {
    kernels().overlapAddBlock(frame, tail, output, n);
}

float clampToInt16Range(float x) {
    const float hi = 32767.0f;
    const float lo = -32768.0f;
    // Two selects rather than early returns; the kernels' clamp is the same.
    const float upper = x > hi ? hi : x;
    return x < lo ? lo : upper;
}

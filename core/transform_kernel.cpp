#include "core/transform_kernel.h"

#include <cmath>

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

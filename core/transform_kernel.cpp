#include "core/transform_kernel.h"

#include <cmath>
#include <cstring>

// The loops below are written so that the compiler turns them into vector
// code without changing a single result: every output element is computed by
// exactly the operations, in exactly the order, of the straightforward form
// (one butterfly, one product, one sum at a time). Only independent elements
// run side by side; no sum is reassociated and no product is fused.

namespace {

// 2 pi rounded to single precision and widened: the window and synthesis
// weights are defined with it, the twiddle step with the double 2 pi.
constexpr double kTwoPiSingle = 6.2831854820251465;
constexpr double kTwoPiDouble = 6.283185307179586;
constexpr float kOverlapScale = 0.00048828125f;  // 1/2048

// Largest length with the vector butterflies; their per-stage twiddles live
// on the stack (2 x 4 KiB at n = 2048). Other lengths take the plain loops.
constexpr int kMaxFastLength = 2048;
constexpr int kLanes = 4;

bool isPowerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

// (dr + i di) times e^(-i theta) forward, e^(+i theta) inverse, with
// c = cos(theta) and w = -sin(theta) as the table holds them.
template <bool Inverse>
inline void rotate(float dr, float di, float c, float w, float& outRe, float& outIm) {
    if (Inverse) {
        outRe = c * dr + di * w;
        outIm = c * di - dr * w;
    } else {
        outRe = c * dr - di * w;
        outIm = c * di + dr * w;
    }
}

// The textbook pass structure, for the lengths the vector form does not take.
template <bool Inverse>
void plainButterflies(float* re, float* im, const float* twiddle, int n) {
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
                rotate<Inverse>(ar - br, ai - bi, twiddle[k], twiddle[k + quarter], re[j], im[j]);
            }
        }
    }
}

// One run of butterflies between the upper half a and the lower half b of a
// block, count a multiple of four, twiddles contiguous. The halves never
// overlap, which the restrict qualifiers tell the compiler.
template <bool Inverse>
void butterflyRun(float* __restrict aRe, float* __restrict aIm, float* __restrict bRe,
                  float* __restrict bIm, const float* __restrict c, const float* __restrict w,
                  int count) {
    for (int p = 0; p < count; p += kLanes) {
        for (int l = 0; l < kLanes; ++l) {
            const int k = p + l;
            const float ar = aRe[k];
            const float ai = aIm[k];
            const float br = bRe[k];
            const float bi = bIm[k];
            aRe[k] = ar + br;
            aIm[k] = ai + bi;
            const float dr = ar - br;
            const float di = ai - bi;
            float outRe;
            float outIm;
            rotate<Inverse>(dr, di, c[k], w[k], outRe, outIm);
            bRe[k] = outRe;
            bIm[k] = outIm;
        }
    }
}

// One butterfly on elements i and j with the given twiddle.
template <bool Inverse>
inline void butterfly(float* re, float* im, int i, int j, float c, float w) {
    const float ar = re[i];
    const float ai = im[i];
    const float br = re[j];
    const float bi = im[j];
    re[i] = ar + br;
    im[i] = ai + bi;
    rotate<Inverse>(ar - br, ai - bi, c, w, re[j], im[j]);
}

// Every stage down to a half of 4 as runs over contiguous twiddles (gathered
// from the table once per stage), then the last two stages (halves 2 and 1)
// fused: each group of four elements is finished before the next is read.
template <bool Inverse>
void fastTransform(float* re, float* im, const float* twiddle, const int16_t* permutation,
                   int n) {
    const int quarter = n / 4;
    float cosines[kMaxFastLength / 2];
    float sines[kMaxFastLength / 2];
    for (int half = n / 2, stride = 1; half >= kLanes; half /= 2, stride *= 2) {
        const float* c = twiddle;
        const float* w = twiddle + quarter;
        if (stride > 1) {
            for (int p = 0; p < half; ++p) {
                cosines[p] = twiddle[p * stride];
                sines[p] = twiddle[p * stride + quarter];
            }
            c = cosines;
            w = sines;
        }
        for (int b = 0; b < n; b += 2 * half) {
            butterflyRun<Inverse>(re + b, im + b, re + b + half, im + b + half, c, w, half);
        }
    }
    // Half 2 uses k = 0 and k = n/4; half 1 uses k = 0 only. The values are
    // the table's (cos(pi/2) is not 0 in it), so every product stays. Each
    // finished element goes straight to its bit-reversed place in a scratch
    // copy: the same values the reordering would move there, in one pass.
    const float c0 = twiddle[0];
    const float w0 = twiddle[quarter];
    const float c1 = twiddle[n / 4];
    const float w1 = twiddle[n / 4 + quarter];
    float outRe[kMaxFastLength];
    float outIm[kMaxFastLength];
    for (int b = 0; b < n; b += 4) {
        float gr[4] = {re[b], re[b + 1], re[b + 2], re[b + 3]};
        float gi[4] = {im[b], im[b + 1], im[b + 2], im[b + 3]};
        butterfly<Inverse>(gr, gi, 0, 2, c0, w0);
        butterfly<Inverse>(gr, gi, 1, 3, c1, w1);
        butterfly<Inverse>(gr, gi, 0, 1, c0, w0);
        butterfly<Inverse>(gr, gi, 2, 3, c0, w0);
        for (int l = 0; l < 4; ++l) {
            outRe[permutation[b + l]] = gr[l];
            outIm[permutation[b + l]] = gi[l];
        }
    }
    std::memcpy(re, outRe, static_cast<size_t>(n) * sizeof(float));
    std::memcpy(im, outIm, static_cast<size_t>(n) * sizeof(float));
}

// Every index pair is exchanged once, at its lower index. The exchange is
// written as two selects, so an irregular pattern of pairs costs no
// mispredicted branches; at a fixed point or at the higher index of a pair
// the values are written back unchanged.
void bitReverseReorder(float* re, float* im, const int16_t* permutation, int n) {
    for (int i = 0; i < n; ++i) {
        const int r = permutation[i];
        const bool lower = i < r;
        const float ar = re[i];
        const float br = re[r];
        const float ai = im[i];
        const float bi = im[r];
        re[i] = lower ? br : ar;
        re[r] = lower ? ar : br;
        im[i] = lower ? bi : ai;
        im[r] = lower ? ai : bi;
    }
}

template <bool Inverse>
void transform(float* re, float* im, const float* twiddle, const int16_t* permutation, int n) {
    if (n <= 0) {
        return;
    }
    if (n >= 2 * kLanes && n <= kMaxFastLength) {
        fastTransform<Inverse>(re, im, twiddle, permutation, n);
    } else {
        plainButterflies<Inverse>(re, im, twiddle, n);
        bitReverseReorder(re, im, permutation, n);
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

void initSynthesisWeights(const float* window, float* weights, int16_t n) {
    const double t = kTwoPiSingle / n;
    for (int i = 0; i < n; ++i) {
        const double u = std::sin(i * t);
        weights[i] = static_cast<float>(window[i] + (u * 0.5) * u);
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
    }
    for (int i = 0; i < n; ++i) {
        im[i] = 0.0f;
    }
}

void fftForward(float* re, float* im, const float* twiddle, const int16_t* permutation, int16_t n) {
    transform<false>(re, im, twiddle, permutation, n);
}

void fftInverse(float* re, float* im, const float* twiddle, const int16_t* permutation, int16_t n) {
    transform<true>(re, im, twiddle, permutation, n);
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

void applySynthesisWeights(const float* source, float* destination, const float* weights,
                           int16_t n) {
    for (int i = 0; i < n; ++i) {
        destination[i] = weights[i] * source[i];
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
    // Two selects rather than early returns, so that a loop of clamps becomes
    // vector compares and blends; the outcome is the same for every x.
    const float upper = x > hi ? hi : x;
    return x < lo ? lo : upper;
}

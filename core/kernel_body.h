// The body of the core's vector kernels, compiled once per kernel form
// (core/kernel_forms.h) by core/kernels_*.cpp, each of which defines
//   BW_KERNEL_TABLE   the name of the form's KernelTable,
//   BW_KERNEL_VECTOR  1 to use the compiler's vector types where the loops
//                     are not left to the vectoriser, 0 for scalar code;
// and may define
//   BW_KERNEL_SINGLE_STAGES  one transform stage per pass instead of two (the
//                     32-bit SSE2 build, short of registers).
// The translation unit's compile options choose the instruction set; with
// AVX2 the last three transform stages run in eight lanes of intrinsics, and
// in the 32-bit build the pair passes too (their order written for eight
// vector registers).
//
// Everything here has internal linkage and calls no inline function of a
// library header (builtins, and the compiler's intrinsics, which are never
// emitted on their own), so that one form's code compiled for AVX2 is never
// picked by the linker for another form.
//
// Every output element is computed by exactly the operations, in exactly the
// order, of the straightforward form (one butterfly, one product, one sum at
// a time). Only independent elements run side by side; no sum is
// reassociated and no product is fused. So the forms differ in speed only.
//
// No include guard: included once by each form's file.

#include <cstddef>
#include <cstdint>

#include "core/gain_stage.h"
#include "core/kernel_forms.h"

namespace {

constexpr float kOverlapScale = 0.00048828125f;  // 1/2048
constexpr float kFullScale = 32767.0f;

// Largest length with the vector butterflies: their scratch copy for the
// reordering (2 x 8 KiB at n = 2048) and, for callers without a stage table,
// the stage table (16 KiB) live on the stack. Other lengths take the plain
// loops.
constexpr int kMaxFastLength = 2048;
// The grouping of the butterfly passes (four elements of a block side by
// side); the vector width is the compiler's, which may take eight.
constexpr int kLanes = 4;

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
// block, twiddles contiguous. The halves never overlap, which the restrict
// qualifiers tell the compiler.
template <bool Inverse>
void butterflyRun(float* __restrict aRe, float* __restrict aIm, float* __restrict bRe,
                  float* __restrict bIm, const float* __restrict c, const float* __restrict w,
                  int count) {
    for (int k = 0; k < count; ++k) {
        const float ar = aRe[k];
        const float ai = aIm[k];
        const float br = bRe[k];
        const float bi = bIm[k];
        aRe[k] = ar + br;
        aIm[k] = ai + bi;
        float outRe;
        float outIm;
        rotate<Inverse>(ar - br, ai - bi, c[k], w[k], outRe, outIm);
        bRe[k] = outRe;
        bIm[k] = outIm;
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

// The last two stages (halves 2 and 1) on one group of four, written to the
// group's bit-reversed places.
template <bool Inverse>
inline void lastStagesOfGroup(const float* re, const float* im, float* outRe, float* outIm,
                              const int16_t* permutation, int b, float c0, float w0, float c1,
                              float w1) {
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

#if BW_KERNEL_VECTOR && defined(__GNUC__) && !defined(__clang__)
// Four floats as one value: +, - and * act on each lane as the scalar
// operation would (the same IEEE single-precision result, lane by lane).
typedef float Lanes __attribute__((vector_size(16)));
typedef int LaneIndex __attribute__((vector_size(16)));

inline Lanes loadLanes(const float* p) {
    Lanes v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

inline void storeLanes(float* p, Lanes v) { __builtin_memcpy(p, &v, sizeof v); }

// Rows r[g] (element l of group g in lane l) become columns (group g in lane g).
inline void transpose(Lanes (&r)[4]) {
    const Lanes t0 = __builtin_shuffle(r[0], r[1], LaneIndex{0, 4, 1, 5});
    const Lanes t1 = __builtin_shuffle(r[0], r[1], LaneIndex{2, 6, 3, 7});
    const Lanes t2 = __builtin_shuffle(r[2], r[3], LaneIndex{0, 4, 1, 5});
    const Lanes t3 = __builtin_shuffle(r[2], r[3], LaneIndex{2, 6, 3, 7});
    r[0] = __builtin_shuffle(t0, t2, LaneIndex{0, 1, 4, 5});
    r[1] = __builtin_shuffle(t0, t2, LaneIndex{2, 3, 6, 7});
    r[2] = __builtin_shuffle(t1, t3, LaneIndex{0, 1, 4, 5});
    r[3] = __builtin_shuffle(t1, t3, LaneIndex{2, 3, 6, 7});
}

template <bool Inverse>
inline void lanesButterfly(Lanes (&xr)[4], Lanes (&xi)[4], int i, int j, float c, float w) {
    const Lanes cv = {c, c, c, c};
    const Lanes wv = {w, w, w, w};
    const Lanes ar = xr[i];
    const Lanes ai = xi[i];
    const Lanes br = xr[j];
    const Lanes bi = xi[j];
    xr[i] = ar + br;
    xi[i] = ai + bi;
    const Lanes dr = ar - br;
    const Lanes di = ai - bi;
    if (Inverse) {
        xr[j] = cv * dr + di * wv;
        xi[j] = cv * di - dr * wv;
    } else {
        xr[j] = cv * dr - di * wv;
        xi[j] = cv * di + dr * wv;
    }
}

// The last two stages for n >= 16, four groups of four side by side, one per
// lane: the groups at B, B + n/2, B + n/4 and B + 3n/4, whose element l
// lands, in this lane order, on the four consecutive places from
// permutation[B + l], so each result is one contiguous store.
template <bool Inverse>
void lastStagesInLanes(const float* re, const float* im, float* outRe, float* outIm,
                       const int16_t* permutation, int n, float c0, float w0, float c1, float w1) {
    const int laneBase[4] = {0, n / 2, n / 4, 3 * n / 4};
    for (int b = 0; b < n / 4; b += 4) {
        Lanes xr[4];
        Lanes xi[4];
        for (int g = 0; g < 4; ++g) {
            xr[g] = loadLanes(re + b + laneBase[g]);
            xi[g] = loadLanes(im + b + laneBase[g]);
        }
        transpose(xr);
        transpose(xi);
        lanesButterfly<Inverse>(xr, xi, 0, 2, c0, w0);
        lanesButterfly<Inverse>(xr, xi, 1, 3, c1, w1);
        lanesButterfly<Inverse>(xr, xi, 0, 1, c0, w0);
        lanesButterfly<Inverse>(xr, xi, 2, 3, c0, w0);
        for (int l = 0; l < 4; ++l) {
            storeLanes(outRe + permutation[b + l], xr[l]);
            storeLanes(outIm + permutation[b + l], xi[l]);
        }
    }
}
#if defined(__AVX2__)
}  // namespace
#include <immintrin.h>
namespace {

// Eight groups side by side, one per lane of a 256-bit register: the groups
// at B + {0, n/2, n/4, 3n/4, n/8, 5n/8, 3n/8, 7n/8}, whose element l lands,
// in this lane order, on the eight consecutive places from permutation[B + l]
// (the eight offsets are the bit reversals of 0..7). Each lane does exactly
// what lastStagesOfGroup does to its group. Needs n >= 32.
inline void transposeRows(const float* base, const int (&rowOffset)[8], __m256 (&x)[4]) {
    __m128 lo[4];
    __m128 hi[4];
    for (int g = 0; g < 4; ++g) {
        lo[g] = _mm_loadu_ps(base + rowOffset[g]);
        hi[g] = _mm_loadu_ps(base + rowOffset[g + 4]);
    }
    _MM_TRANSPOSE4_PS(lo[0], lo[1], lo[2], lo[3]);
    _MM_TRANSPOSE4_PS(hi[0], hi[1], hi[2], hi[3]);
    for (int l = 0; l < 4; ++l) {
        x[l] = _mm256_insertf128_ps(_mm256_castps128_ps256(lo[l]), hi[l], 1);
    }
}

// One butterfly on rows i and j of a set of 256-bit rows, as butterflyRun
// does it on each lane.
template <bool Inverse, size_t Rows>
inline void wideButterfly(__m256 (&xr)[Rows], __m256 (&xi)[Rows], int i, int j, __m256 c,
                          __m256 w) {
    const __m256 ar = xr[i];
    const __m256 ai = xi[i];
    const __m256 br = xr[j];
    const __m256 bi = xi[j];
    xr[i] = _mm256_add_ps(ar, br);
    xi[i] = _mm256_add_ps(ai, bi);
    const __m256 dr = _mm256_sub_ps(ar, br);
    const __m256 di = _mm256_sub_ps(ai, bi);
    if (Inverse) {
        xr[j] = _mm256_add_ps(_mm256_mul_ps(c, dr), _mm256_mul_ps(di, w));
        xi[j] = _mm256_sub_ps(_mm256_mul_ps(c, di), _mm256_mul_ps(dr, w));
    } else {
        xr[j] = _mm256_sub_ps(_mm256_mul_ps(c, dr), _mm256_mul_ps(di, w));
        xi[j] = _mm256_add_ps(_mm256_mul_ps(c, di), _mm256_mul_ps(dr, w));
    }
}

template <bool Inverse>
void lastStagesInWideLanes(const float* re, const float* im, float* outRe, float* outIm,
                           const int16_t* permutation, int n, float c0, float w0, float c1,
                           float w1) {
    const int e = n / 8;
    const int rowOffset[8] = {0, 4 * e, 2 * e, 6 * e, e, 5 * e, 3 * e, 7 * e};
    const __m256 vc0 = _mm256_set1_ps(c0);
    const __m256 vw0 = _mm256_set1_ps(w0);
    const __m256 vc1 = _mm256_set1_ps(c1);
    const __m256 vw1 = _mm256_set1_ps(w1);
    for (int b = 0; b < e; b += 4) {
        __m256 xr[4];
        __m256 xi[4];
        transposeRows(re + b, rowOffset, xr);
        transposeRows(im + b, rowOffset, xi);
        wideButterfly<Inverse>(xr, xi, 0, 2, vc0, vw0);
        wideButterfly<Inverse>(xr, xi, 1, 3, vc1, vw1);
        wideButterfly<Inverse>(xr, xi, 0, 1, vc0, vw0);
        wideButterfly<Inverse>(xr, xi, 2, 3, vc0, vw0);
        for (int l = 0; l < 4; ++l) {
            _mm256_storeu_ps(outRe + permutation[b + l], xr[l]);
            _mm256_storeu_ps(outIm + permutation[b + l], xi[l]);
        }
    }
}

// Rows r[g] of eight become columns: r[l] lane g holds what was r[g] lane l.
inline void transpose8(__m256 (&r)[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
    const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
    const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
    const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
    const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The last three stages (halves 4, 2 and 1) for n >= 64 in one pass, eight
// groups of eight side by side: the stage of half 4 as butterflyRun does it
// on each group (twiddles c4, w4 from the stage table), then on each half of
// the group what lastStagesOfGroup does. The groups sit at B + {0, n/2, n/4,
// 3n/4, n/8, 5n/8, 3n/8, 7n/8}, so element l of the eight lands on the eight
// consecutive places from permutation[B + l].
template <bool Inverse>
void lastThreeStagesInWideLanes(const float* re, const float* im, float* outRe, float* outIm,
                                const int16_t* permutation, int n, const float* c4, const float* w4,
                                float c0, float w0, float c1, float w1) {
    const int e = n / 8;
    const int rowOffset[8] = {0, 4 * e, 2 * e, 6 * e, e, 5 * e, 3 * e, 7 * e};
    const __m256 vc0 = _mm256_set1_ps(c0);
    const __m256 vw0 = _mm256_set1_ps(w0);
    const __m256 vc1 = _mm256_set1_ps(c1);
    const __m256 vw1 = _mm256_set1_ps(w1);
    for (int b = 0; b < e; b += 8) {
        __m256 xr[8];
        __m256 xi[8];
        for (int g = 0; g < 8; ++g) {
            xr[g] = _mm256_loadu_ps(re + b + rowOffset[g]);
            xi[g] = _mm256_loadu_ps(im + b + rowOffset[g]);
        }
        transpose8(xr);
        transpose8(xi);
        for (int k = 0; k < 4; ++k) {
            wideButterfly<Inverse>(xr, xi, k, k + 4, _mm256_set1_ps(c4[k]), _mm256_set1_ps(w4[k]));
        }
        for (int h = 0; h < 8; h += 4) {
            wideButterfly<Inverse>(xr, xi, h, h + 2, vc0, vw0);
            wideButterfly<Inverse>(xr, xi, h + 1, h + 3, vc1, vw1);
            wideButterfly<Inverse>(xr, xi, h, h + 1, vc0, vw0);
            wideButterfly<Inverse>(xr, xi, h + 2, h + 3, vc0, vw0);
        }
        for (int l = 0; l < 8; ++l) {
            _mm256_storeu_ps(outRe + permutation[b + l], xr[l]);
            _mm256_storeu_ps(outIm + permutation[b + l], xi[l]);
        }
    }
}
#define BW_KERNEL_WIDE_LAST_STAGES 1

#if defined(__i386__)
// The rows k and k + 4 of a transposed block of eight (transpose8), from the
// rows at base + rowOffset[g]: lo selects the rows 0, 1, 4, 5 (from the
// unpacked low halves of each pair of input rows), hi the rows 2, 3, 6, 7.
template <bool Hi>
inline void transposedRowPairs(const float* base, const int (&rowOffset)[8], __m256& r0, __m256& r4,
                               __m256& r1, __m256& r5) {
    const __m256 a0 = _mm256_loadu_ps(base + rowOffset[0]);
    const __m256 a1 = _mm256_loadu_ps(base + rowOffset[1]);
    const __m256 t0 = Hi ? _mm256_unpackhi_ps(a0, a1) : _mm256_unpacklo_ps(a0, a1);
    const __m256 a2 = _mm256_loadu_ps(base + rowOffset[2]);
    const __m256 a3 = _mm256_loadu_ps(base + rowOffset[3]);
    const __m256 t2 = Hi ? _mm256_unpackhi_ps(a2, a3) : _mm256_unpacklo_ps(a2, a3);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 a4 = _mm256_loadu_ps(base + rowOffset[4]);
    const __m256 a5 = _mm256_loadu_ps(base + rowOffset[5]);
    const __m256 t4 = Hi ? _mm256_unpackhi_ps(a4, a5) : _mm256_unpacklo_ps(a4, a5);
    const __m256 a6 = _mm256_loadu_ps(base + rowOffset[6]);
    const __m256 a7 = _mm256_loadu_ps(base + rowOffset[7]);
    const __m256 t6 = Hi ? _mm256_unpackhi_ps(a6, a7) : _mm256_unpacklo_ps(a6, a7);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    r0 = _mm256_permute2f128_ps(u0, u4, 0x20);
    r4 = _mm256_permute2f128_ps(u0, u4, 0x31);
    r1 = _mm256_permute2f128_ps(u1, u5, 0x20);
    r5 = _mm256_permute2f128_ps(u1, u5, 0x31);
}

// lastThreeStagesInWideLanes in an order for the eight vector registers of
// the 32-bit build: the stage of half 4 pairs rows k and k + 4, which come
// from the same unpacked halves, so the rows are transposed and paired in
// two rounds of four (rows 0, 1, 4, 5, then 2, 3, 6, 7) rather than all
// sixteen at once. The same butterflies on the same values.
template <bool Inverse>
void lastThreeStagesInNarrowRegisters(const float* re, const float* im, float* outRe, float* outIm,
                                      const int16_t* permutation, int n, const float* c4,
                                      const float* w4, float c0, float w0, float c1, float w1) {
    const int e = n / 8;
    const int rowOffset[8] = {0, 4 * e, 2 * e, 6 * e, e, 5 * e, 3 * e, 7 * e};
    const __m256 vc0 = _mm256_set1_ps(c0);
    const __m256 vw0 = _mm256_set1_ps(w0);
    const __m256 vc1 = _mm256_set1_ps(c1);
    const __m256 vw1 = _mm256_set1_ps(w1);
    for (int b = 0; b < e; b += 8) {
        __m256 xr[8];
        __m256 xi[8];
        transposedRowPairs<false>(re + b, rowOffset, xr[0], xr[4], xr[1], xr[5]);
        transposedRowPairs<false>(im + b, rowOffset, xi[0], xi[4], xi[1], xi[5]);
        wideButterfly<Inverse>(xr, xi, 0, 4, _mm256_set1_ps(c4[0]), _mm256_set1_ps(w4[0]));
        wideButterfly<Inverse>(xr, xi, 1, 5, _mm256_set1_ps(c4[1]), _mm256_set1_ps(w4[1]));
        transposedRowPairs<true>(re + b, rowOffset, xr[2], xr[6], xr[3], xr[7]);
        transposedRowPairs<true>(im + b, rowOffset, xi[2], xi[6], xi[3], xi[7]);
        wideButterfly<Inverse>(xr, xi, 2, 6, _mm256_set1_ps(c4[2]), _mm256_set1_ps(w4[2]));
        wideButterfly<Inverse>(xr, xi, 3, 7, _mm256_set1_ps(c4[3]), _mm256_set1_ps(w4[3]));
        // Each finished row is stored at once.
        for (int h = 0; h < 8; h += 4) {
            wideButterfly<Inverse>(xr, xi, h, h + 2, vc0, vw0);
            wideButterfly<Inverse>(xr, xi, h + 1, h + 3, vc1, vw1);
            wideButterfly<Inverse>(xr, xi, h, h + 1, vc0, vw0);
            for (int l = h; l < h + 2; ++l) {
                _mm256_storeu_ps(outRe + permutation[b + l], xr[l]);
                _mm256_storeu_ps(outIm + permutation[b + l], xi[l]);
            }
            wideButterfly<Inverse>(xr, xi, h + 2, h + 3, vc0, vw0);
            for (int l = h + 2; l < h + 4; ++l) {
                _mm256_storeu_ps(outRe + permutation[b + l], xr[l]);
                _mm256_storeu_ps(outIm + permutation[b + l], xi[l]);
            }
        }
    }
}
#define BW_KERNEL_NARROW_LAST_STAGES 1

// Ends the computation of two values here and holds them in registers: what
// follows is not moved before it, the values' computation not after it, and
// the compiler does not fold them back into memory operands (no instruction
// is emitted).
inline void holdInRegisters(__m256& a, __m256& b) { __asm__ volatile("" : "+x"(a), "+x"(b)); }

// (dr + i di) rotated as rotate<Inverse> does it, in eight lanes.
template <bool Inverse>
inline void wideRotate(__m256 dr, __m256 di, __m256 c, __m256 w, __m256& outRe, __m256& outIm) {
    const __m256 cr = _mm256_mul_ps(c, dr);
    const __m256 iw = _mm256_mul_ps(di, w);
    outRe = Inverse ? _mm256_add_ps(cr, iw) : _mm256_sub_ps(cr, iw);
    const __m256 ci = _mm256_mul_ps(c, di);
    const __m256 rw = _mm256_mul_ps(dr, w);
    outIm = Inverse ? _mm256_sub_ps(ci, rw) : _mm256_add_ps(ci, rw);
}

// butterflyPairPass (Q >= 8) for the eight vector registers of the 32-bit
// build. The compiler's own order of the pair pass needs about twelve
// registers and spills; one stage per pass reads and writes every element
// twice. Here nothing is spilled and memory is touched about as often as the
// 64-bit build's pair pass does: x1 and x3 are read once into registers for
// a1 and a3, x0 - x2 gives a2, the lower butterfly of the second stage (a2,
// a3) stores its rotated difference over x3 and holds its sum, then x0 and x2
// are read again for a0 (the compiler barrier keeps the compiler from holding
// them instead), and the upper butterfly (a0, a1) finishes. Two of the four
// rotations hold their twiddles in registers, the other two read them as
// operands from memory where no register is free. Each element's operations
// are those of butterflyPairPass.
template <bool Inverse, int Q, bool RealInput>
void narrowPairPass(float* __restrict re, float* __restrict im, const float* __restrict cA, int n) {
    const float* __restrict wA = cA + 2 * Q;
    const float* __restrict cB = cA + 4 * Q;
    const float* __restrict wB = cB + Q;
    const __m256 zero = _mm256_setzero_ps();
    for (int b = 0; b < n; b += 4 * Q) {
        float* __restrict r = re + b;
        float* __restrict i = im + b;
        for (int k = 0; k < Q; k += 8) {
            // a1 = x1 + x3 and a3, the rotated x1 - x3.
            __m256 x1r = _mm256_loadu_ps(r + k + Q);
            __m256 x3r = _mm256_loadu_ps(r + k + 3 * Q);
            holdInRegisters(x1r, x3r);
            __m256 a1r = _mm256_add_ps(x1r, x3r);
            const __m256 d1r = _mm256_sub_ps(x1r, x3r);
            __m256 x1i = RealInput ? zero : _mm256_loadu_ps(i + k + Q);
            __m256 x3i = RealInput ? zero : _mm256_loadu_ps(i + k + 3 * Q);
            holdInRegisters(x1i, x3i);
            __m256 a1i = _mm256_add_ps(x1i, x3i);
            const __m256 d1i = _mm256_sub_ps(x1i, x3i);
            __m256 c = _mm256_loadu_ps(cA + k + Q);
            __m256 w = _mm256_loadu_ps(wA + k + Q);
            holdInRegisters(c, w);
            __m256 a3r;
            __m256 a3i;
            wideRotate<Inverse>(d1r, d1i, c, w, a3r, a3i);
            holdInRegisters(a1r, a1i);
            holdInRegisters(a3r, a3i);
            // a2, the rotated x0 - x2.
            const __m256 d0r =
                _mm256_sub_ps(_mm256_loadu_ps(r + k), _mm256_loadu_ps(r + k + 2 * Q));
            const __m256 d0i =
                RealInput ? _mm256_sub_ps(zero, zero)
                          : _mm256_sub_ps(_mm256_loadu_ps(i + k), _mm256_loadu_ps(i + k + 2 * Q));
            __m256 a2r;
            __m256 a2i;
            wideRotate<Inverse>(d0r, d0i, _mm256_loadu_ps(cA + k), _mm256_loadu_ps(wA + k), a2r,
                                a2i);
            holdInRegisters(a2r, a2i);
            // The lower butterfly of the second stage: its rotated difference
            // over x3, its sum held.
            __m256 s2r = _mm256_add_ps(a2r, a3r);
            __m256 s2i = _mm256_add_ps(a2i, a3i);
            __m256 e2r = _mm256_sub_ps(a2r, a3r);
            __m256 e2i = _mm256_sub_ps(a2i, a3i);
            holdInRegisters(s2r, s2i);
            holdInRegisters(e2r, e2i);
            __m256 outRe;
            __m256 outIm;
            wideRotate<Inverse>(e2r, e2i, _mm256_loadu_ps(cB + k), _mm256_loadu_ps(wB + k), outRe,
                                outIm);
            _mm256_storeu_ps(r + k + 3 * Q, outRe);
            _mm256_storeu_ps(i + k + 3 * Q, outIm);
            __asm__("" : : : "memory");
            // a0 = x0 + x2, the lower sum over x2, the upper butterfly over
            // x0 and x1.
            const __m256 a0r =
                _mm256_add_ps(_mm256_loadu_ps(r + k), _mm256_loadu_ps(r + k + 2 * Q));
            const __m256 a0i =
                RealInput ? _mm256_add_ps(zero, zero)
                          : _mm256_add_ps(_mm256_loadu_ps(i + k), _mm256_loadu_ps(i + k + 2 * Q));
            _mm256_storeu_ps(r + k + 2 * Q, s2r);
            _mm256_storeu_ps(i + k + 2 * Q, s2i);
            _mm256_storeu_ps(r + k, _mm256_add_ps(a0r, a1r));
            _mm256_storeu_ps(i + k, _mm256_add_ps(a0i, a1i));
            __m256 e0r = _mm256_sub_ps(a0r, a1r);
            __m256 e0i = _mm256_sub_ps(a0i, a1i);
            holdInRegisters(e0r, e0i);
            __m256 cb = _mm256_loadu_ps(cB + k);
            __m256 wb = _mm256_loadu_ps(wB + k);
            holdInRegisters(cb, wb);
            wideRotate<Inverse>(e0r, e0i, cb, wb, outRe, outIm);
            _mm256_storeu_ps(r + k + Q, outRe);
            _mm256_storeu_ps(i + k + Q, outIm);
        }
    }
}
#define BW_KERNEL_NARROW_PAIR_PASSES 1

// The per-bin part of the level estimate (levelTerms) of eight bins.
inline __m256 levelTermsOf(const float* re, const float* im) {
    const __m256 fullScale = _mm256_set1_ps(kFullScale);
    const __m256 a = _mm256_div_ps(_mm256_loadu_ps(im), fullScale);
    const __m256 b = _mm256_div_ps(_mm256_loadu_ps(re), fullScale);
    return _mm256_add_ps(_mm256_mul_ps(a, a), _mm256_mul_ps(b, b));
}

// The six level sums of levelSumsPair over bins 0 .. 8 * (bins / 8) - 1 as
// the lanes 0 to 5 of one register (lanes 6 and 7 sum zeros): the level
// terms of the first channel, its |re| and |im|, then the same for the
// second. Eight bins of the six rows are transposed into eight columns, one
// per bin, which are added in bin order. The terms are formed here, where
// their divisions run beside the chain of additions instead of before it.
inline __m256 sumsInLanesOf(const float* re0, const float* im0, const float* re1, const float* im1,
                            int bins) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 sums = _mm256_setzero_ps();
    for (int k = 0; k + 8 <= bins; k += 8) {
        __m256 rows[8] = {levelTermsOf(re0 + k, im0 + k),
                          _mm256_and_ps(_mm256_loadu_ps(re0 + k), magnitude),
                          _mm256_and_ps(_mm256_loadu_ps(im0 + k), magnitude),
                          levelTermsOf(re1 + k, im1 + k),
                          _mm256_and_ps(_mm256_loadu_ps(re1 + k), magnitude),
                          _mm256_and_ps(_mm256_loadu_ps(im1 + k), magnitude),
                          _mm256_setzero_ps(),
                          _mm256_setzero_ps()};
        transpose8(rows);
        for (int j = 0; j < 8; ++j) {
            sums = _mm256_add_ps(sums, rows[j]);
        }
    }
    return sums;
}
#define BW_KERNEL_SUMS_IN_LANES 1
#endif
#endif
#else
// The same without vector types: one group at a time.
template <bool Inverse>
void lastStagesInLanes(const float* re, const float* im, float* outRe, float* outIm,
                       const int16_t* permutation, int n, float c0, float w0, float c1, float w1) {
    for (int b = 0; b < n; b += 4) {
        lastStagesOfGroup<Inverse>(re, im, outRe, outIm, permutation, b, c0, w0, c1, w1);
    }
}
#endif

// Two consecutive stages (halves h = 2Q and Q) in one pass over every block
// of 2h: the four elements p, p + Q, p + 2Q, p + 3Q are read once, go
// through the two butterflies of the first stage and the two of the second,
// exactly as the stages would do them one after the other, and are written
// once. The loop runs over p, the vectoriser's lanes. Q is fixed at compile
// time, so all four quarters and all four twiddle runs are constant offsets
// from three pointers, which leaves the 32-bit build (seven general
// registers) enough of them. In the stage table the second stage's run
// starts 2h = 4Q floats after the first stage's.
// With RealInput the imaginary parts are taken as +0 without being read (a
// spectrum's first pass over a real frame): the same operations on the same
// values, and im is only written.
template <bool Inverse, int Q, bool RealInput>
void butterflyPairPass(float* __restrict re, float* __restrict im, const float* __restrict cA,
                       int n) {
    const float* __restrict wA = cA + 2 * Q;
    const float* __restrict cB = cA + 4 * Q;
    const float* __restrict wB = cB + Q;
    for (int b = 0; b < n; b += 4 * Q) {
        float* __restrict r = re + b;
        float* __restrict i = im + b;
        for (int k = 0; k < Q; ++k) {
            const float x0r = r[k];
            const float x0i = RealInput ? 0.0f : i[k];
            const float x2r = r[k + 2 * Q];
            const float x2i = RealInput ? 0.0f : i[k + 2 * Q];
            const float a0r = x0r + x2r;
            const float a0i = x0i + x2i;
            float a2r;
            float a2i;
            rotate<Inverse>(x0r - x2r, x0i - x2i, cA[k], wA[k], a2r, a2i);
            const float x1r = r[k + Q];
            const float x1i = RealInput ? 0.0f : i[k + Q];
            const float x3r = r[k + 3 * Q];
            const float x3i = RealInput ? 0.0f : i[k + 3 * Q];
            const float a1r = x1r + x3r;
            const float a1i = x1i + x3i;
            float a3r;
            float a3i;
            rotate<Inverse>(x1r - x3r, x1i - x3i, cA[k + Q], wA[k + Q], a3r, a3i);
            r[k] = a0r + a1r;
            i[k] = a0i + a1i;
            float outRe;
            float outIm;
            rotate<Inverse>(a0r - a1r, a0i - a1i, cB[k], wB[k], outRe, outIm);
            r[k + Q] = outRe;
            i[k + Q] = outIm;
            r[k + 2 * Q] = a2r + a3r;
            i[k + 2 * Q] = a2i + a3i;
            rotate<Inverse>(a2r - a3r, a2i - a3i, cB[k], wB[k], outRe, outIm);
            r[k + 3 * Q] = outRe;
            i[k + 3 * Q] = outIm;
        }
    }
}

// The pass for quarter length q: every power of two from 4 to 512, which is
// every q of the lengths 16 to 2048 that take the fast form.
// The pair pass of quarter length Q: in the 32-bit AVX2 form the one for
// eight vector registers wherever a run holds whole groups of eight.
template <bool Inverse, int Q, bool RealInput>
void pairPassOf(float* re, float* im, const float* cA, int n) {
#if defined(BW_KERNEL_NARROW_PAIR_PASSES)
    if (Q >= 8) {
        narrowPairPass<Inverse, Q, RealInput>(re, im, cA, n);
        return;
    }
#endif
    butterflyPairPass<Inverse, Q, RealInput>(re, im, cA, n);
}

template <bool Inverse, bool RealInput>
void pairPass(float* re, float* im, const float* cA, int n, int q) {
    switch (q) {
    case 4:
        pairPassOf<Inverse, 4, RealInput>(re, im, cA, n);
        break;
    case 8:
        pairPassOf<Inverse, 8, RealInput>(re, im, cA, n);
        break;
    case 16:
        pairPassOf<Inverse, 16, RealInput>(re, im, cA, n);
        break;
    case 32:
        pairPassOf<Inverse, 32, RealInput>(re, im, cA, n);
        break;
    case 64:
        pairPassOf<Inverse, 64, RealInput>(re, im, cA, n);
        break;
    case 128:
        pairPassOf<Inverse, 128, RealInput>(re, im, cA, n);
        break;
    case 256:
        pairPassOf<Inverse, 256, RealInput>(re, im, cA, n);
        break;
    default:
        pairPassOf<Inverse, 512, RealInput>(re, im, cA, n);
        break;
    }
}

#if defined(BW_KERNEL_SINGLE_STAGES)
// One stage of half H over every block of 2H, H fixed at compile time: the
// halves and the sines are constant offsets from three pointers, which the
// seven general registers of the 32-bit build hold with the index.
template <bool Inverse, int H, bool RealInput>
void butterflyStagePass(float* __restrict re, float* __restrict im, const float* __restrict c,
                        int n) {
    for (int b = 0; b < n; b += 2 * H) {
        float* __restrict r = re + b;
        float* __restrict i = im + b;
        for (int k = 0; k < H; ++k) {
            const float ar = r[k];
            const float ai = RealInput ? 0.0f : i[k];
            const float br = r[k + H];
            const float bi = RealInput ? 0.0f : i[k + H];
            r[k] = ar + br;
            i[k] = ai + bi;
            float outRe;
            float outIm;
            rotate<Inverse>(ar - br, ai - bi, c[k], c[k + H], outRe, outIm);
            r[k + H] = outRe;
            i[k + H] = outIm;
        }
    }
}

template <bool Inverse, bool RealInput>
void stagePass(float* re, float* im, const float* c, int n, int half) {
    switch (half) {
    case 8:
        butterflyStagePass<Inverse, 8, RealInput>(re, im, c, n);
        break;
    case 16:
        butterflyStagePass<Inverse, 16, RealInput>(re, im, c, n);
        break;
    case 32:
        butterflyStagePass<Inverse, 32, RealInput>(re, im, c, n);
        break;
    case 64:
        butterflyStagePass<Inverse, 64, RealInput>(re, im, c, n);
        break;
    case 128:
        butterflyStagePass<Inverse, 128, RealInput>(re, im, c, n);
        break;
    case 256:
        butterflyStagePass<Inverse, 256, RealInput>(re, im, c, n);
        break;
    case 512:
        butterflyStagePass<Inverse, 512, RealInput>(re, im, c, n);
        break;
    default:
        butterflyStagePass<Inverse, 1024, RealInput>(re, im, c, n);
        break;
    }
}
#endif

// Where the contiguous twiddles of the stage with half h start in a stage
// table for length n: the halves n/2, n/4, ... down to 4, each as h cosines
// followed by h sines (2n floats suffice).
int stageOffset(int n, int half) { return 2 * (n - 2 * half); }

bool takesFastForm(int n) { return n >= 2 * kLanes && n <= kMaxFastLength; }

void buildStageTable(const float* twiddle, float* stages, int n) {
    if (!takesFastForm(n)) {
        return;
    }
    const int quarter = n / 4;
    for (int half = n / 2, stride = 1; half >= kLanes; half /= 2, stride *= 2) {
        float* c = stages + stageOffset(n, half);
        float* w = c + half;
        for (int p = 0; p < half; ++p) {
            c[p] = twiddle[p * stride];
            w[p] = twiddle[p * stride + quarter];
        }
    }
}

// The stages two at a time down to a half of 8, a single stage of half 4
// where one is left over, then the last two stages (halves 2 and 1) fused
// with the bit-reversal reordering, which writes the result to outRe and
// outIm (re and im are left holding intermediate values).
// With RealInput, im is not read: the input's imaginary part is +0 (the
// first pass takes it as such, or it is written out where no pass runs).
template <bool Inverse, bool RealInput = false>
void fastTransformTo(float* re, float* im, float* outRe, float* outIm, const float* stages,
                     const float* twiddle, const int16_t* permutation, int n) {
    int half = n / 2;
    bool zeroImaginary = RealInput;
#if defined(BW_KERNEL_SINGLE_STAGES)
    // One stage per pass: each butterfly's values fit the eight vector
    // registers of the 32-bit SSE2 build, where the compiler's order of a
    // pair pass would not.
    for (; half > kLanes; half /= 2) {
        if (zeroImaginary) {
            stagePass<Inverse, true>(re, im, stages + stageOffset(n, half), n, half);
            zeroImaginary = false;
        } else {
            stagePass<Inverse, false>(re, im, stages + stageOffset(n, half), n, half);
        }
    }
#else
    for (; half >= 2 * kLanes; half /= 4) {
        if (zeroImaginary) {
            pairPass<Inverse, true>(re, im, stages + stageOffset(n, half), n, half / 2);
            zeroImaginary = false;
        } else {
            pairPass<Inverse, false>(re, im, stages + stageOffset(n, half), n, half / 2);
        }
    }
#endif
    if (zeroImaginary) {
        for (int i = 0; i < n; ++i) {
            im[i] = 0.0f;
        }
    }
    // Half 2 uses k = 0 and k = n/4; half 1 uses k = 0 only. The values are
    // the table's (cos(pi/2) is not 0 in it), so every product stays. Each
    // finished element goes straight to its bit-reversed place in the output:
    // the same values the reordering would move there, in one pass.
    const int quarter = n / 4;
    const float c0 = twiddle[0];
    const float w0 = twiddle[quarter];
    const float c1 = twiddle[n / 4];
    const float w1 = twiddle[n / 4 + quarter];
    if (half == kLanes) {
        const float* c = stages + stageOffset(n, half);
        const float* w = c + half;
#if defined(BW_KERNEL_WIDE_LAST_STAGES)
        if (n >= 64) {
#if defined(BW_KERNEL_NARROW_LAST_STAGES)
            lastThreeStagesInNarrowRegisters<Inverse>(re, im, outRe, outIm, permutation, n, c, w,
                                                      c0, w0, c1, w1);
#else
            lastThreeStagesInWideLanes<Inverse>(re, im, outRe, outIm, permutation, n, c, w, c0, w0,
                                                c1, w1);
#endif
            return;
        }
#endif
        for (int b = 0; b < n; b += 2 * half) {
            butterflyRun<Inverse>(re + b, im + b, re + b + half, im + b + half, c, w, half);
        }
    }
#if defined(BW_KERNEL_WIDE_LAST_STAGES)
    if (n >= 32) {
        lastStagesInWideLanes<Inverse>(re, im, outRe, outIm, permutation, n, c0, w0, c1, w1);
    } else
#endif
        if (n >= 16) {
        lastStagesInLanes<Inverse>(re, im, outRe, outIm, permutation, n, c0, w0, c1, w1);
    } else {
        for (int b = 0; b < n; b += 4) {
            lastStagesOfGroup<Inverse>(re, im, outRe, outIm, permutation, b, c0, w0, c1, w1);
        }
    }
}

// In place: through a scratch copy on the stack (2 x 8 KiB at n = 2048).
template <bool Inverse>
void fastTransform(float* re, float* im, const float* stages, const float* twiddle,
                   const int16_t* permutation, int n) {
    float outRe[kMaxFastLength];
    float outIm[kMaxFastLength];
    fastTransformTo<Inverse>(re, im, outRe, outIm, stages, twiddle, permutation, n);
    __builtin_memcpy(re, outRe, static_cast<std::size_t>(n) * sizeof(float));
    __builtin_memcpy(im, outIm, static_cast<std::size_t>(n) * sizeof(float));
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

// The transform with the stage table built on the stack from the plain
// twiddle table, for callers that keep none of their own.
template <bool Inverse>
void transform(float* re, float* im, const float* twiddle, const int16_t* permutation, int n) {
    if (n <= 0) {
        return;
    }
    if (takesFastForm(n)) {
        float stages[2 * kMaxFastLength];
        buildStageTable(twiddle, stages, n);
        fastTransform<Inverse>(re, im, stages, twiddle, permutation, n);
    } else {
        plainButterflies<Inverse>(re, im, twiddle, n);
        bitReverseReorder(re, im, permutation, n);
    }
}

template <bool Inverse>
void stagedTransform(float* re, float* im, const float* stages, const float* twiddle,
                     const int16_t* permutation, int n) {
    if (n <= 0) {
        return;
    }
    if (takesFastForm(n)) {
        fastTransform<Inverse>(re, im, stages, twiddle, permutation, n);
    } else {
        plainButterflies<Inverse>(re, im, twiddle, n);
        bitReverseReorder(re, im, permutation, n);
    }
}

// The staged transform of re, im into outRe, outIm (re and im are
// overwritten with intermediate values), without the copy back.
template <bool Inverse>
void stagedTransformTo(float* re, float* im, float* outRe, float* outIm, const float* stages,
                       const float* twiddle, const int16_t* permutation, int n) {
    if (n <= 0) {
        return;
    }
    if (takesFastForm(n)) {
        fastTransformTo<Inverse>(re, im, outRe, outIm, stages, twiddle, permutation, n);
        return;
    }
    plainButterflies<Inverse>(re, im, twiddle, n);
    bitReverseReorder(re, im, permutation, n);
    __builtin_memcpy(outRe, re, static_cast<std::size_t>(n) * sizeof(float));
    __builtin_memcpy(outIm, im, static_cast<std::size_t>(n) * sizeof(float));
}

// The forward transform of a real frame re (imaginary part +0, im only
// written), into outRe, outIm.
void forwardRealTo(float* re, float* im, float* outRe, float* outIm, const float* stages,
                   const float* twiddle, const int16_t* permutation, int n) {
    if (n > 0 && takesFastForm(n)) {
        fastTransformTo<false, true>(re, im, outRe, outIm, stages, twiddle, permutation, n);
        return;
    }
    for (int i = 0; i < n; ++i) {
        im[i] = 0.0f;
    }
    stagedTransformTo<false>(re, im, outRe, outIm, stages, twiddle, permutation, n);
}

void forwardStagedTo(float* re, float* im, float* outRe, float* outIm, const float* stages,
                     const float* twiddle, const int16_t* permutation, int n) {
    stagedTransformTo<false>(re, im, outRe, outIm, stages, twiddle, permutation, n);
}

void inverseStagedTo(float* re, float* im, float* outRe, float* outIm, const float* stages,
                     const float* twiddle, const int16_t* permutation, int n) {
    stagedTransformTo<true>(re, im, outRe, outIm, stages, twiddle, permutation, n);
}

void forwardTransform(float* re, float* im, const float* twiddle, const int16_t* permutation,
                      int n) {
    transform<false>(re, im, twiddle, permutation, n);
}

void inverseTransform(float* re, float* im, const float* twiddle, const int16_t* permutation,
                      int n) {
    transform<true>(re, im, twiddle, permutation, n);
}

void forwardStaged(float* re, float* im, const float* stages, const float* twiddle,
                   const int16_t* permutation, int n) {
    stagedTransform<false>(re, im, stages, twiddle, permutation, n);
}

void inverseStaged(float* re, float* im, const float* stages, const float* twiddle,
                   const int16_t* permutation, int n) {
    stagedTransform<true>(re, im, stages, twiddle, permutation, n);
}

void shiftFrame(const float* input, float* frame, int n) {
    for (int i = 0; i < n; ++i) {
        frame[i] = frame[n + i];
    }
    for (int i = 0; i < n; ++i) {
        frame[n + i] = input[i];
    }
}

void analysisWindow(const float* frame, float* re, float* im, const float* window, int n) {
    for (int i = 0; i < n; ++i) {
        re[i] = frame[i] * window[i];
    }
    for (int i = 0; i < n; ++i) {
        im[i] = 0.0f;
    }
}

void synthesisWeights(const float* source, float* destination, const float* weights, int n) {
    for (int i = 0; i < n; ++i) {
        destination[i] = weights[i] * source[i];
    }
}

// x limited to [-32768, 32767] with two selects rather than early returns,
// so that a loop of clamps becomes vector compares and blends.
inline float clampSample(float x) {
    const float hi = 32767.0f;
    const float lo = -32768.0f;
    const float upper = x > hi ? hi : x;
    return x < lo ? lo : upper;
}

void overlapAdd(const float* frame, float* tail, float* output, int n) {
    for (int i = 0; i < n; ++i) {
        const float v = (frame[i] + tail[i]) * kOverlapScale;
        output[i] = clampSample(v);
    }
    for (int i = 0; i < n; ++i) {
        tail[i] = frame[n + i];
    }
}

// shiftFrame and analysisWindow in one pass: the same values.
void frameAndWindow(const float* input, float* frame, float* re, float* im, const float* window,
                    int n) {
    for (int i = 0; i < n; ++i) {
        const float older = frame[n + i];
        frame[i] = older;
        re[i] = older * window[i];
    }
    for (int i = 0; i < n; ++i) {
        const float newer = input[i];
        frame[n + i] = newer;
        re[n + i] = newer * window[n + i];
    }
    for (int i = 0; i < 2 * n; ++i) {
        im[i] = 0.0f;
    }
}

// frameAndWindow without the imaginary part (for forwardRealTo).
void frameAndWindowReal(const float* input, float* frame, float* re, const float* window, int n) {
    for (int i = 0; i < n; ++i) {
        const float older = frame[n + i];
        frame[i] = older;
        re[i] = older * window[i];
    }
    for (int i = 0; i < n; ++i) {
        const float newer = input[i];
        frame[n + i] = newer;
        re[n + i] = newer * window[n + i];
    }
}

// synthesisWeights and overlapAdd in one pass: the same values.
void weightAndOverlap(const float* frame, const float* weights, float* tail, float* output, int n) {
    for (int i = 0; i < n; ++i) {
        const float weighted = weights[i] * frame[i];
        const float v = (weighted + tail[i]) * kOverlapScale;
        output[i] = clampSample(v);
    }
    for (int i = 0; i < n; ++i) {
        tail[i] = weights[n + i] * frame[n + i];
    }
}

void levelTerms(const float* re, const float* im, float* terms, int n) {
    for (int k = 0; k < n; ++k) {
        const float a = im[k] / kFullScale;
        const float b = re[k] / kFullScale;
        terms[k] = a * a + b * b;
    }
}

// Two channels' level sums in one loop: the six sums are independent chains,
// each strictly in bin order, so the processor runs them side by side where
// one channel's three would wait on the latency of each addition. Only the
// per-bin terms, which do not depend on each other, are formed ahead.
void levelSumsPair(const float* re0, const float* im0, const float* re1, const float* im1, int n,
                   float* sums) {
    float terms0[1024];
    float terms1[1024];
    const int bins = n < 1024 ? n : 1024;
    float power0 = 0.0f;
    float power1 = 0.0f;
    float sumRe0 = 0.0f;
    float sumRe1 = 0.0f;
    float sumIm0 = 0.0f;
    float sumIm1 = 0.0f;
    int k = 0;
#if defined(BW_KERNEL_SUMS_IN_LANES)
    // Six chains in six scalar registers and the terms leave the eight vector
    // registers of the 32-bit build short, so the compiler keeps some chains
    // on the stack, which lengthens every addition of theirs by a store and a
    // load. Here the six chains are the lanes of one register instead, each
    // lane taking its own sum's terms in bin order: the same additions. Only
    // the bins after the last whole group of eight take the loop below.
    const __m256 sumsInLanes = sumsInLanesOf(re0, im0, re1, im1, bins);
    float lane[8];
    _mm256_storeu_ps(lane, sumsInLanes);
    power0 = lane[0];
    sumRe0 = lane[1];
    sumIm0 = lane[2];
    power1 = lane[3];
    sumRe1 = lane[4];
    sumIm1 = lane[5];
    k = bins - bins % 8;
#endif
    levelTerms(re0 + k, im0 + k, terms0 + k, bins - k);
    levelTerms(re1 + k, im1 + k, terms1 + k, bins - k);
    for (; k < bins; ++k) {
        power0 = power0 + terms0[k];
        power1 = power1 + terms1[k];
        sumRe0 = sumRe0 + __builtin_fabsf(re0[k]);
        sumRe1 = sumRe1 + __builtin_fabsf(re1[k]);
        sumIm0 = sumIm0 + __builtin_fabsf(im0[k]);
        sumIm1 = sumIm1 + __builtin_fabsf(im1[k]);
    }
    sums[0] = power0;
    sums[1] = sumRe0;
    sums[2] = sumIm0;
    sums[3] = power1;
    sums[4] = sumRe1;
    sums[5] = sumIm1;
}

// The boost of a bin from its scaled magnitude e: 0.1461 e^2 - 0.0088 e^3 -
// 0.811 e + 2.5, limited below by 1, for e of at most 7 (1 otherwise). The
// cubic is formed for every bin and then selected, which gives the same value
// as branching around it.
inline float boostCubic(float e) {
    return ((e * 0.1461f) * e - ((e * 0.0088f) * e) * e) - e * 0.811f + 2.5f;
}

inline float boostSelect(float e, float d) {
    const float limited = d <= 1.0f ? 1.0f : d;
    return e <= 7.0f ? limited : 1.0f;
}

void binGains(const float* reIn, const float* imIn, const float* gains, float* reOut, float* imOut,
              int n) {
    if (n <= 0) {
        // No bins to gain; bin n is still the cleared middle bin.
        if (n == 0) {
            reOut[0] = 0.0f;
            imOut[0] = 0.0f;
        }
        return;
    }
    // Bin 0 and the bins above the boost range keep their gained value
    // (a factor of exactly 1 changes nothing).
    const int boostEnd = n - 1 < kBoostLast ? n - 1 : kBoostLast;
    reOut[0] = reIn[0] * gains[0];
    imOut[0] = imIn[0] * gains[0];
    // The boosted bins in two passes: the arithmetic, then the selection, so
    // that both become vector code. The magnitude is a single-precision square
    // root of a float: a square root rounded to double and then to float is
    // the same value, so the vector instruction gives exactly what the double
    // one would.
    float scaled[1024];
    float cubic[1024];
    const int boosted = boostEnd < 1024 ? boostEnd : 1023;
    for (int k = 1; k <= boosted; ++k) {
        const float rePrime = reIn[k] * gains[k];
        const float imPrime = imIn[k] * gains[k];
        reOut[k] = rePrime;
        imOut[k] = imPrime;
        const float e = __builtin_sqrtf(imPrime * imPrime + rePrime * rePrime) / 100000.0f;
        scaled[k] = e;
        cubic[k] = boostCubic(e);
    }
    for (int k = 1; k <= boosted; ++k) {
        const float d = boostSelect(scaled[k], cubic[k]);
        reOut[k] = reOut[k] * d;
        imOut[k] = d * imOut[k];
    }
    for (int k = boostEnd + 1; k < n; ++k) {
        reOut[k] = reIn[k] * gains[k];
        imOut[k] = imIn[k] * gains[k];
    }
    reOut[n] = 0.0f;
    imOut[n] = 0.0f;
    for (int i = 1; i < n; ++i) {
        reOut[n + i] = reOut[n - i];
        imOut[n + i] = -imOut[n - i];
    }
}

// Bins from..to (inclusive) take the band's gain limited by their ceiling:
// every ceiling converted and compared first, then selected, in loops of
// vector code rather than a branch per bin; the same values.
inline void limitByCeilings(const double* ceilings, float bandGain, float* gains, int from,
                            int to) {
    float limited[1024];
    int32_t below[1024];
    const double gain = static_cast<double>(bandGain);
    for (int k = from; k <= to; ++k) {
        limited[k] = static_cast<float>(ceilings[k]);
        below[k] = ceilings[k] < gain ? -1 : 0;
    }
    for (int k = from; k <= to; ++k) {
        gains[k] = below[k] != 0 ? limited[k] : bandGain;
    }
}

// Bin 0 and the bins above the high band keep 1; the bands take their gain,
// limited by each bin's ceiling.
void bandGains(const double* ceilings, float lowGain, float highGain, float* gains, int n) {
    gains[0] = 1.0f;
    limitByCeilings(ceilings, lowGain, gains, 1, kLowBandLast);
    limitByCeilings(ceilings, highGain, gains, kLowBandLast + 1, kHighBandLast);
    for (int k = kHighBandLast + 1; k < n; ++k) {
        gains[k] = 1.0f;
    }
}

// The block's samples as floats, one row per channel (exact conversions).
void samplesToRows(const int16_t* input, float* row0, float* row1, int channels, int frames) {
    if (channels == 2) {
        for (int j = 0; j < frames; ++j) {
            row0[j] = static_cast<float>(input[2 * j]);
            row1[j] = static_cast<float>(input[2 * j + 1]);
        }
        return;
    }
    for (int j = 0; j < frames; ++j) {
        row0[j] = static_cast<float>(input[j]);
    }
}

// Interleaved samples from the rows, truncated toward zero.
void rowsToSamples(const float* row0, const float* row1, int16_t* output, int channels,
                   int frames) {
    if (channels == 2) {
        for (int j = 0; j < frames; ++j) {
            output[2 * j] = static_cast<int16_t>(static_cast<int32_t>(row0[j]));
            output[2 * j + 1] = static_cast<int16_t>(static_cast<int32_t>(row1[j]));
        }
        return;
    }
    for (int j = 0; j < frames; ++j) {
        output[j] = static_cast<int16_t>(static_cast<int32_t>(row0[j]));
    }
}

#if defined(__AVX2__) && defined(__i386__)
// The 32-bit code of the AVX2 form leaves the upper halves of the 256-bit
// registers zero (the compiler ends every function that used them with
// VZEROUPPER), yet processors exist that in 32-bit mode then still treat
// that upper state as in use: every later SSE instruction of the baseline
// code (the bridge's conversions, the level sums, the sample loops) then
// waits to merge with it, which makes that code up to twice as slow, until
// the next thread switch restores the registers. Restoring the AVX part of
// the register state from an image that marks it unused puts it into its
// initial state, all upper halves zero: the values they already hold. Only
// that part is restored; MXCSR, which is restored with it, is written into
// the image first, so the control and status flags stay as they are. The
// processor has XSAVE enabled by the operating system whenever the AVX2 form
// is in force (the dispatcher checks it).
struct alignas(64) SavedStateImage {
    unsigned char bytes[1024];
};

void settleVectorState() {
    // The stack keeps 16-byte alignment only: the image is placed by hand.
    unsigned char room[sizeof(SavedStateImage) + 64];
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(room);
    SavedStateImage* image = reinterpret_cast<SavedStateImage*>(room + ((64 - at % 64) % 64));
    __builtin_memset(image->bytes, 0, sizeof image->bytes);
    // MXCSR sits at byte 24 of the legacy area; the header at byte 512 (all
    // zero: no part in use, standard format).
    unsigned int mxcsr = 0;
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
    __builtin_memcpy(image->bytes + 24, &mxcsr, sizeof mxcsr);
    // Requested parts in EDX:EAX: bit 2, the AVX state only.
    __asm__ volatile("xrstor %0" : : "m"(*image), "a"(4u), "d"(0u) : "memory");
}
#else
void settleVectorState() {}
#endif

}  // namespace

extern const KernelTable BW_KERNEL_TABLE;
const KernelTable BW_KERNEL_TABLE = {
    forwardTransform, inverseTransform,  forwardStaged,    inverseStaged,      buildStageTable,
    shiftFrame,       analysisWindow,    synthesisWeights, overlapAdd,         levelTerms,
    binGains,         samplesToRows,     rowsToSamples,    bandGains,          frameAndWindow,
    weightAndOverlap, forwardStagedTo,   inverseStagedTo,  frameAndWindowReal, forwardRealTo,
    levelSumsPair,    settleVectorState,
};

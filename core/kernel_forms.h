// The forms of the core's vector kernels, one of which is chosen once per
// process: the same operations in the same order, compiled for different
// instruction sets, so every form gives the same bits.
//
//   plain  scalar code, no vector instructions (any processor);
//   sse2   four lanes (the x86 baseline: every 64-bit processor and the
//          32-bit build, which requires SSE2);
//   avx2   eight lanes where the data allow, compiled without FMA (a fused
//          multiply-add would round differently); taken only when the
//          processor and the operating system support it.
//
// The choice is the best form the processor runs, unless the environment
// variable BRIGHTWAVE_KERNEL names another one (plain, sse2 or avx2) that it
// runs; an unknown or unsupported name leaves the automatic choice. It is
// made on the first coreConfigure (or the first kernel call before any) and
// kept; tests may force a form.
#pragma once

#include <cstdint>

enum class KernelForm : int32_t { Plain = 0, Sse2 = 1, Avx2 = 2 };
constexpr int kKernelFormCount = 3;

// The entry points that differ between forms. Every one has the meaning of
// the public function of the same name (core/transform_kernel.h,
// core/gain_stage.h); levelTerms is the per-bin part of the level estimate:
// terms[k] = (im[k] / 32767)^2 + (re[k] / 32767)^2; samplesToRows and
// rowsToSamples are the frame driver's conversions of a block.
struct KernelTable {
    void (*fftForward)(float* re, float* im, const float* twiddle, const int16_t* permutation,
                       int n);
    void (*fftInverse)(float* re, float* im, const float* twiddle, const int16_t* permutation,
                       int n);
    void (*fftForwardStaged)(float* re, float* im, const float* stages, const float* twiddle,
                             const int16_t* permutation, int n);
    void (*fftInverseStaged)(float* re, float* im, const float* stages, const float* twiddle,
                             const int16_t* permutation, int n);
    void (*buildStageTable)(const float* twiddle, float* stages, int n);
    void (*shiftAnalysisFrame)(const float* input, float* frame, int n);
    void (*applyAnalysisWindow)(const float* frame, float* re, float* im, const float* window,
                                int n);
    void (*applySynthesisWeights)(const float* source, float* destination, const float* weights,
                                  int n);
    void (*overlapAddBlock)(const float* frame, float* tail, float* output, int n);
    void (*levelTerms)(const float* re, const float* im, float* terms, int n);
    void (*applyBinGains)(const float* reIn, const float* imIn, const float* gains, float* reOut,
                          float* imOut, int n);
    // A block's interleaved samples to one float row per channel and back
    // (truncation toward zero); row1 is not touched for one channel.
    void (*samplesToRows)(const int16_t* input, float* row0, float* row1, int channels, int frames);
    void (*rowsToSamples)(const float* row0, const float* row1, int16_t* output, int channels,
                          int frames);
    // The gain of bins 0..n-1 (n = 1024): 1 for bin 0 and above the high
    // band, the band's gain limited by the bin's ceiling inside the bands.
    void (*bandGains)(const double* ceilings, float lowGain, float highGain, float* gains, int n);
    // shiftAnalysisFrame then applyAnalysisWindow over the 2n-point frame,
    // and applySynthesisWeights then overlapAddBlock, each in one pass (n is
    // the block length).
    void (*frameAndWindow)(const float* input, float* frame, float* re, float* im,
                           const float* window, int n);
    void (*weightAndOverlap)(const float* frame, const float* weights, float* tail, float* output,
                             int n);
    // fftForwardStaged and fftInverseStaged with the result written to
    // outRe, outIm instead of back in place (re and im are overwritten with
    // intermediate values): the same values without the copy.
    void (*fftForwardStagedTo)(float* re, float* im, float* outRe, float* outIm,
                               const float* stages, const float* twiddle,
                               const int16_t* permutation, int n);
    void (*fftInverseStagedTo)(float* re, float* im, float* outRe, float* outIm,
                               const float* stages, const float* twiddle,
                               const int16_t* permutation, int n);
    // frameAndWindow without writing the imaginary part, and the forward
    // transform of such a real frame: fftForwardStagedTo with im taken as +0
    // and not read (only written, as scratch).
    void (*frameAndWindowReal)(const float* input, float* frame, float* re, const float* window,
                               int n);
    void (*fftForwardRealTo)(float* re, float* im, float* outRe, float* outIm, const float* stages,
                             const float* twiddle, const int16_t* permutation, int n);
    // The level sums of two channels' bins 0..n-1 (n at most 1024), each
    // strictly in bin order: sums[0..2] = the sum of levelTerms, of |re| and
    // of |im| for the first channel, sums[3..5] for the second.
    void (*levelSumsPair)(const float* re0, const float* im0, const float* re1, const float* im1,
                          int n, float* sums);
    // Called after a run of kernels, before code built for the baseline
    // instruction set runs on: puts the vector unit back in the state in
    // which that code runs at full speed. Changes no value; nothing to do in
    // most forms (see core/kernel_body.h).
    void (*settleVectorState)();
};

// The table of the form in force (choosing it first if nothing has).
const KernelTable& kernels();

// Makes the process's choice if it has not been made; cheap afterwards.
void selectKernelForm();

// The form in force, and whether this processor runs a form.
KernelForm kernelForm();
bool kernelFormSupported(KernelForm form);
const char* kernelFormName(KernelForm form);

// For tests and benchmarks: puts a form in force; false (nothing changed) if
// the processor does not run it. Never while a core is processing.
bool forceKernelForm(KernelForm form);

// The fast kernels against their plain form (tests/core/plain_kernels.cpp),
// bit for bit, on long signals: every intermediate array of the transform
// path is compared after every step, so a vectorised loop that reorders one
// operation, contracts a product into a fused multiply-add or flushes a
// subnormal shows at the step that did it. Runs natively and under Wine in
// both widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>
#if defined(__i386__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "core/core_state.h"
#include "core/gain_stage.h"
#include "core/kernel_forms.h"
#include "core/shared_tables.h"
#include "core/transform_kernel.h"
#include "tests/core/core_test_support.h"
#include "tests/core/plain_kernels.h"

namespace {

// N is the length of a whole analysis frame and its spectrum, H the number of new samples per
// block. Framing, overlap-add and the per-bin gain functions are called with H, the windows and
// transforms with N, so mixing the two up changes what a kernel reads and writes.
constexpr int N = kFrameLength;
constexpr int H = kBlockFrames;

// Linear congruential step, taken modulo 2^32 by unsigned wraparound. The state goes in and out
// through the reference, so a seed fixes the whole sequence on each platform and a failing block
// can be reproduced. The odd increment and a multiplier that is 1 modulo 4 give the full period,
// so a seed of 0 works too.
uint32_t nextRandom(uint32_t& x) {
    x = x * 1664525u + 1013904223u;
    return x;
}

// Uniform in [-1, 1).
float unitNoise(uint32_t& x) {
    // The signed cast maps the upper half of the range to negative values: 0x40000000 gives 0.5
    // and 0x80000000 gives -1. Scaling by 2^-31 is exact, so the conversion from int32_t to float
    // is the only step that rounds.
    return static_cast<float>(static_cast<int32_t>(nextRandom(x))) * (1.0f / 2147483648.0f);
}

// Integer-valued samples as the driver hands them over.
std::vector<float> randomSignal(size_t frames, uint32_t seed, float amplitude) {
    std::vector<float> out(frames);
    for (float& v : out) {
        // The seed is a by-value parameter, so advancing it here leaves the caller's copy alone.
        // At amplitude 1 the result can only be -1, 0 or 1, which gives a nearly silent signal
        // with many exact zeros.
        v = std::nearbyint(unitNoise(seed) * amplitude);
    }
    return out;
}

// Chords with note changes, a decaying envelope, quiet passages, silence and
// passages driven into the clamp: the level estimate, both band gains and
// the boost all move through their ranges.
std::vector<float> musicLikeSignal(size_t frames, uint32_t seed) {
    std::vector<float> out(frames);
    const double twoPi = 6.283185307179586;
    double f[3] = {110.0, 138.6, 164.8};
    for (size_t i = 0; i < frames; ++i) {
        // A note lasts 12000 samples, a quarter of a second at the 48000 Hz assumed below.
        const size_t note = i / 12000;
        if (i % 12000 == 0) {
            for (double& hz : f) {
                // The top 24 random bits divided by 2^24 give a factor from 1 up to just under
                // 1.25. The factors compound from note to note, so the three frequencies never
                // fall. The first note is already scaled, because i = 0 enters this branch too.
                hz *= 1.0 + 0.25 * (static_cast<double>(nextRandom(seed) >> 8) / 16777216.0);
            }
        }
        const double t = static_cast<double>(i) / 48000.0;
        // The envelope restarts at 1 with each note and falls to about exp(-2) = 0.135 by its end,
        // so every note change is also a jump in level.
        const double env = std::exp(-static_cast<double>(i % 12000) / 6000.0);
        double level = (note % 4 == 1) ? 300.0 : (note % 4 == 3 ? 60000.0 : 9000.0);
        // Silence overrides the level chosen above: note 5 would be quiet (5 % 4 = 1) and note 19
        // loud (19 % 4 = 3), yet both drop to 0. The noise added below remains, so these passages
        // still carry values up to about 40 in magnitude.
        if (note % 7 == 5) {
            level = 0.0;
        }
        double v = 0.0;
        for (double hz : f) {
            v += std::sin(twoPi * hz * t) + 0.3 * std::sin(twoPi * 3.0 * hz * t);
        }
        v = v * level * env / 3.0 + 40.0 * unitNoise(seed);
        // At level 60000 the chord can pass the 16-bit range, so it is limited here before
        // rounding. The kernels then see flat-topped but valid sample values.
        out[i] = static_cast<float>(std::nearbyint(std::fmax(-32768.0, std::fmin(32767.0, v))));
    }
    return out;
}

// One set of tables feeds both forms in expectSamePath, so a difference found there comes from a
// kernel and not from its tables. The tables themselves are compared with the plain ones in
// TablesAndSynthesisWeights.
struct Tables {
    float twiddle[kTwiddleCount];
    float window[N];
    int16_t permutation[N];
    float weights[N];
    float stages[2 * N];
    Tables() {
        // This call has to come first: the synthesis weights are derived from the window and the
        // stage twiddles from the twiddle table, both of which it fills.
        initTransformTables(twiddle, window, permutation, N);
        initSynthesisWeights(window, weights, N);
        initStageTwiddles(twiddle, stages, N);
    }
};

const Tables& tables() {
    // Built on the first call and then shared by all tests. Static storage also keeps these large
    // arrays off the stack.
    static const Tables t;
    return t;
}

// One channel's buffers of the transform path.
struct Channel {
    // The frame and the tail carry history from one block to the next and start as silence, so a
    // Channel must live for the whole signal. The other buffers hold results of the current block.
    std::vector<float> frame = std::vector<float>(N, 0.0f);
    std::vector<float> re = std::vector<float>(N, 0.0f);
    std::vector<float> im = std::vector<float>(N, 0.0f);
    std::vector<float> tail = std::vector<float>(H, 0.0f);
    std::vector<float> out = std::vector<float>(H, 0.0f);
};

// Comparing bytes is stricter than == on floats: 0.0 and -0.0 differ, while a NaN matches a NaN
// with the same bits. The size test must come first, because memcmp reads a.size() elements from
// both vectors.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// First index whose bits differ, for the failure message.
std::string firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
            return "index " + std::to_string(i) + ": plain " + std::to_string(a[i]) + ", fast " +
                   std::to_string(b[i]);
        }
    }
    return "none";
}

#define EXPECT_SAME_BITS(step, a, b)                                           \
    do {                                                                       \
        if (!sameBits(a, b)) {                                                 \
            ADD_FAILURE() << (step) << " differs in block " << block << " at " \
                          << firstDifference(a, b);                            \
            return;                                                            \
        }                                                                      \
    } while (0)

// Runs the signal through both forms, block by block, comparing every step.
void expectSamePath(const std::vector<float>& signal) {
    const Tables& t = tables();
    Channel p;
    Channel f;
    Channel joined;  // the driver's fused passes (framing with window, weights with overlap)
    Channel real;    // its real-frame forward path
    const KernelTable& k = kernels();
    const size_t blocks = signal.size() / H;
    for (size_t block = 0; block < blocks; ++block) {
        const float* in = signal.data() + block * H;
        plain::shiftAnalysisFrame(in, p.frame.data(), H);
        shiftAnalysisFrame(in, f.frame.data(), H);
        EXPECT_SAME_BITS("framing", p.frame, f.frame);

        plain::applyAnalysisWindow(p.frame.data(), p.re.data(), p.im.data(), t.window, N);
        applyAnalysisWindow(f.frame.data(), f.re.data(), f.im.data(), t.window, N);
        EXPECT_SAME_BITS("analysis window", p.re, f.re);
        std::fill(joined.im.begin(), joined.im.end(), 1.0f);
        k.frameAndWindow(in, joined.frame.data(), joined.re.data(), joined.im.data(), t.window, H);
        EXPECT_SAME_BITS("framing with window (frame)", p.frame, joined.frame);
        EXPECT_SAME_BITS("framing with window (re)", p.re, joined.re);
        EXPECT_SAME_BITS("framing with window (im)", p.im, joined.im);

        // The driver's real-frame path: window without the imaginary part,
        // then the forward transform that never reads it (scratch full of NaN).
        k.frameAndWindowReal(in, real.frame.data(), real.re.data(), t.window, H);
        EXPECT_SAME_BITS("real framing with window (frame)", p.frame, real.frame);
        EXPECT_SAME_BITS("real framing with window (re)", p.re, real.re);
        std::vector<float> scratchIm(N, std::numeric_limits<float>::quiet_NaN());
        std::vector<float> realOutRe(N), realOutIm(N);
        k.fftForwardRealTo(real.re.data(), scratchIm.data(), realOutRe.data(), realOutIm.data(),
                           t.stages, t.twiddle, t.permutation, N);

        plain::fftForward(p.re.data(), p.im.data(), t.twiddle, t.permutation, N);
        fftForwardStaged(f.re.data(), f.im.data(), t.stages, t.twiddle, t.permutation, N);
        EXPECT_SAME_BITS("forward transform (re)", p.re, f.re);
        EXPECT_SAME_BITS("forward transform (im)", p.im, f.im);
        EXPECT_SAME_BITS("forward transform of a real frame (re)", p.re, realOutRe);
        EXPECT_SAME_BITS("forward transform of a real frame (im)", p.im, realOutIm);

        EXPECT_EQ(plain::spectralGainStage(p.re.data(), p.im.data(), N),
                  spectralGainStage(f.re.data(), f.im.data(), N));
        EXPECT_SAME_BITS("gain stage (re)", p.re, f.re);
        EXPECT_SAME_BITS("gain stage (im)", p.im, f.im);

        plain::fftInverse(p.re.data(), p.im.data(), t.twiddle, t.permutation, N);
        fftInverseStaged(f.re.data(), f.im.data(), t.stages, t.twiddle, t.permutation, N);
        EXPECT_SAME_BITS("inverse transform (re)", p.re, f.re);
        EXPECT_SAME_BITS("inverse transform (im)", p.im, f.im);

        const std::vector<float> unweighted = f.re;
        plain::applySynthesisWindow(p.re.data(), p.re.data(), t.window, N);
        applySynthesisWeights(f.re.data(), f.re.data(), t.weights, N);
        EXPECT_SAME_BITS("synthesis window", p.re, f.re);

        plain::overlapAddBlock(p.re.data(), p.tail.data(), p.out.data(), H);
        overlapAddBlock(f.re.data(), f.tail.data(), f.out.data(), H);
        EXPECT_SAME_BITS("overlap-add output", p.out, f.out);
        EXPECT_SAME_BITS("overlap-add tail", p.tail, f.tail);
        k.weightAndOverlap(unweighted.data(), t.weights, joined.tail.data(), joined.out.data(), H);
        EXPECT_SAME_BITS("weights with overlap-add (output)", p.out, joined.out);
        EXPECT_SAME_BITS("weights with overlap-add (tail)", p.tail, joined.tail);
    }
}

// A ceiling table with zero, negative, tiny and large entries, as a decoded
// parameter block may hold.
void scrambleCeilings(uint32_t seed) {
    for (double& v : binCeilingTable) {
        // The generator's low three bits run through all eight values in every eight draws. Eight
        // neighbouring entries therefore hold each special kind once and four ordinary ceilings,
        // whatever the seed. The global table stays changed, which is why the callers hold a
        // CeilingTableGuard.
        const uint32_t r = nextRandom(seed);
        switch (r % 8) {
        case 0:
            v = 0.0;
            break;
        case 1:
            // Here r % 8 is 1, and 1000 is a multiple of 8, so r % 1000 is never 0. The values run
            // from -0.004 to -3.972.
            v = -static_cast<double>(r % 1000) / 250.0;
            break;
        case 2:
            v = 1e-30;
            break;
        case 3:
            v = 1000.0;
            break;
        default:
            // The remainders 4 to 7 land here and give ceilings from 0.0004 to 9.9999, on both
            // sides of 1.
            v = static_cast<double>(r % 100000) / 10000.0;
            break;
        }
    }
}

}  // namespace

TEST(PlainEquality, TablesAndSynthesisWeights) {
    float twiddle[kTwiddleCount];
    float window[N];
    int16_t permutation[N];
    plain::initTransformTables(twiddle, window, permutation, N);
    const Tables& t = tables();
    EXPECT_EQ(std::memcmp(twiddle, t.twiddle, sizeof twiddle), 0);
    EXPECT_EQ(std::memcmp(window, t.window, sizeof window), 0);
    EXPECT_EQ(std::memcmp(permutation, t.permutation, sizeof permutation), 0);

    // The tabled weights are the ones the plain form computes per sample:
    // applied to ones they come out unchanged.
    std::vector<float> ones(N, 1.0f);
    std::vector<float> plainWeights(N);
    plain::applySynthesisWindow(ones.data(), plainWeights.data(), t.window, N);
    EXPECT_EQ(std::memcmp(plainWeights.data(), t.weights, sizeof t.weights), 0);

    // The tables every core shares are the same ones.
    ASSERT_EQ(configureFresh(1, 1), CORE_OK);
    const SharedTables& shared = sharedTables();
    EXPECT_EQ(std::memcmp(shared.twiddleTable, t.twiddle, sizeof t.twiddle), 0);
    EXPECT_EQ(std::memcmp(shared.hannWindow, t.window, sizeof t.window), 0);
    EXPECT_EQ(std::memcmp(shared.bitReverseTable, t.permutation, sizeof t.permutation), 0);
    EXPECT_EQ(std::memcmp(shared.synthesisWeights, t.weights, sizeof t.weights), 0);
    EXPECT_EQ(std::memcmp(shared.stageTwiddles, t.stages, sizeof t.stages), 0);
}

// Without BRIGHTWAVE_KERNEL the process runs the best form its processor
// runs; a form it does not run cannot be forced, and the one in force stays.
TEST(KernelForms, TheBestFormTheProcessorRunsIsChosen) {
    if (std::getenv("BRIGHTWAVE_KERNEL") == nullptr) {
        const KernelForm best =
            kernelFormSupported(KernelForm::Avx2) ? KernelForm::Avx2 : KernelForm::Sse2;
        EXPECT_EQ(kernelForm(), best) << kernelFormName(kernelForm());
    }
    EXPECT_TRUE(kernelFormSupported(KernelForm::Plain));
    EXPECT_TRUE(kernelFormSupported(KernelForm::Sse2));
    const KernelForm before = kernelForm();
    EXPECT_FALSE(forceKernelForm(static_cast<KernelForm>(kKernelFormCount)));
    EXPECT_EQ(kernelForm(), before);
    if (!kernelFormSupported(KernelForm::Avx2)) {
        EXPECT_FALSE(forceKernelForm(KernelForm::Avx2));
        EXPECT_EQ(kernelForm(), before);
    }
}

// Every kernel form the processor runs against the plain kernels; the form
// in force is restored after each test.
class EveryForm : public ::testing::TestWithParam<KernelForm> {
protected:
    void SetUp() override {
        m_before = kernelForm();
        if (!forceKernelForm(GetParam())) {
            GTEST_SKIP() << "this processor does not run the " << kernelFormName(GetParam())
                         << " form";
        }
    }
    void TearDown() override { (void)forceKernelForm(m_before); }

private:
    KernelForm m_before = KernelForm::Sse2;
};

INSTANTIATE_TEST_SUITE_P(Forms, EveryForm,
                         ::testing::Values(KernelForm::Plain, KernelForm::Sse2, KernelForm::Avx2),
                         [](const ::testing::TestParamInfo<KernelForm>& form) {
                             return std::string(kernelFormName(form.param));
                         });

TEST_P(EveryForm, WholePathOnRandomSignals) {
    CeilingTableGuard guard;
    const struct {
        uint32_t seed;
        float amplitude;
    } cases[] = {{11, 32768.0f}, {12, 3000.0f}, {13, 40.0f}, {14, 1.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE("amplitude " + std::to_string(c.amplitude));
        expectSamePath(randomSignal(H * 200, c.seed, c.amplitude));
    }
    scrambleCeilings(5);
    SCOPED_TRACE("scrambled ceilings");
    expectSamePath(randomSignal(H * 200, 15, 3000.0f));
}

TEST_P(EveryForm, WholePathOnMusicLikeSignals) {
    CeilingTableGuard guard;
    expectSamePath(musicLikeSignal(48000 * 20, 21));
    scrambleCeilings(6);
    SCOPED_TRACE("scrambled ceilings");
    expectSamePath(musicLikeSignal(48000 * 5, 22));
}

// Spectra no frame produces: every magnitude from subnormal to overflow,
// exact zeros, signed zeros, infinities and NaN, with gains of every sign.
TEST_P(EveryForm, GainsAndBoostOnArbitrarySpectra) {
    uint32_t seed = 31;
    const float specials[] = {0.0f,
                              -0.0f,
                              std::numeric_limits<float>::denorm_min(),
                              -1e-40f,
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              3.0e38f,
                              700000.0f,
                              480813.0f,
                              100000.0f};
    for (int round = 0; round < 200; ++round) {
        std::vector<float> re(N);
        std::vector<float> im(N);
        std::vector<float> gains(H);
        const float scale = std::ldexp(1.0f, static_cast<int>(nextRandom(seed) % 160) - 80);
        for (int k = 0; k < N; ++k) {
            re[k] = unitNoise(seed) * scale;
            im[k] = unitNoise(seed) * scale;
            if (nextRandom(seed) % 16 == 0) {
                re[k] = specials[nextRandom(seed) % (sizeof specials / sizeof specials[0])];
            }
        }
        for (float& g : gains) {
            g = unitNoise(seed) * 8.0f;
        }
        std::vector<float> pr = re, pi = im, fr = re, fi = im;
        plain::applyBinGains(pr.data(), pi.data(), gains.data(), pr.data(), pi.data(), H);
        applyBinGains(fr.data(), fi.data(), gains.data(), fr.data(), fi.data(), H);
        const int block = round;
        EXPECT_SAME_BITS("applyBinGains (re)", pr, fr);
        EXPECT_SAME_BITS("applyBinGains (im)", pi, fi);

        pr = re;
        pi = im;
        fr = re;
        fi = im;
        EXPECT_EQ(plain::computeBinGains(pr.data(), pi.data(), H),
                  computeBinGains(fr.data(), fi.data(), H));
        EXPECT_SAME_BITS("computeBinGains (re)", pr, fr);
        EXPECT_SAME_BITS("computeBinGains (im)", pi, fi);

        // Two channels at once: this spectrum and its reverse.
        std::vector<float> pr0 = re, pi0 = im;
        std::vector<float> pr1(re.rbegin(), re.rend()), pi1(im.rbegin(), im.rend());
        std::vector<float> fr0 = pr0, fi0 = pi0, fr1 = pr1, fi1 = pi1;
        EXPECT_EQ(plain::spectralGainStage(pr0.data(), pi0.data(), N), 0);
        EXPECT_EQ(plain::spectralGainStage(pr1.data(), pi1.data(), N), 0);
        EXPECT_EQ(spectralGainStagePair(fr0.data(), fi0.data(), fr1.data(), fi1.data(), N,
                                        binCeilingTable),
                  0);
        EXPECT_SAME_BITS("gain stage pair, first (re)", pr0, fr0);
        EXPECT_SAME_BITS("gain stage pair, first (im)", pi0, fi0);
        EXPECT_SAME_BITS("gain stage pair, second (re)", pr1, fr1);
        EXPECT_SAME_BITS("gain stage pair, second (im)", pi1, fi1);
    }
}

// Every power-of-two length, on values of wide dynamic range including
// subnormals, in both directions and out of range of the vector form.
TEST_P(EveryForm, TransformsAtEveryLength) {
    uint32_t seed = 41;
    for (int n = 1; n <= 4096; n *= 2) {
        std::vector<float> twiddle(static_cast<size_t>(3 * n / 4 + 1));
        std::vector<float> window(static_cast<size_t>(n));
        std::vector<int16_t> permutation(static_cast<size_t>(n));
        initTransformTables(twiddle.data(), window.data(), permutation.data(),
                            static_cast<int16_t>(n));
        std::vector<float> stages(static_cast<size_t>(2 * n));
        initStageTwiddles(twiddle.data(), stages.data(), static_cast<int16_t>(n));
        for (int round = 0; round < 20; ++round) {
            std::vector<float> re(static_cast<size_t>(n));
            std::vector<float> im(static_cast<size_t>(n));
            const float scale = std::ldexp(1.0f, static_cast<int>(nextRandom(seed) % 200) - 140);
            for (int i = 0; i < n; ++i) {
                re[static_cast<size_t>(i)] = unitNoise(seed) * scale;
                im[static_cast<size_t>(i)] = unitNoise(seed) * scale;
            }
            std::vector<float> pr = re, pi = im, fr = re, fi = im;
            const int16_t len = static_cast<int16_t>(n);
            plain::fftForward(pr.data(), pi.data(), twiddle.data(), permutation.data(), len);
            fftForward(fr.data(), fi.data(), twiddle.data(), permutation.data(), len);
            const std::string block = "n " + std::to_string(n) + " round " + std::to_string(round);
            EXPECT_SAME_BITS("forward (re)", pr, fr);
            EXPECT_SAME_BITS("forward (im)", pi, fi);
            // The staged forms, in place and out of place, from the same input.
            std::vector<float> sr = pr, si = pi, tr = pr, ti = pi;
            std::vector<float> or_(static_cast<size_t>(n)), oi(static_cast<size_t>(n));
            fftInverseStaged(sr.data(), si.data(), stages.data(), twiddle.data(),
                             permutation.data(), len);
            kernels().fftInverseStagedTo(tr.data(), ti.data(), or_.data(), oi.data(), stages.data(),
                                         twiddle.data(), permutation.data(), len);
            plain::fftInverse(pr.data(), pi.data(), twiddle.data(), permutation.data(), len);
            fftInverse(fr.data(), fi.data(), twiddle.data(), permutation.data(), len);
            EXPECT_SAME_BITS("inverse (re)", pr, fr);
            EXPECT_SAME_BITS("inverse (im)", pi, fi);
            EXPECT_SAME_BITS("staged inverse (re)", pr, sr);
            EXPECT_SAME_BITS("staged inverse (im)", pi, si);
            EXPECT_SAME_BITS("staged inverse out of place (re)", pr, or_);
            EXPECT_SAME_BITS("staged inverse out of place (im)", pi, oi);
            std::vector<float> ur = re, ui = im, vr(static_cast<size_t>(n)),
                               vi(static_cast<size_t>(n));
            kernels().fftForwardStagedTo(ur.data(), ui.data(), vr.data(), vi.data(), stages.data(),
                                         twiddle.data(), permutation.data(), len);
            std::vector<float> wr = re, wi = im;
            plain::fftForward(wr.data(), wi.data(), twiddle.data(), permutation.data(), len);
            EXPECT_SAME_BITS("staged forward out of place (re)", wr, vr);
            EXPECT_SAME_BITS("staged forward out of place (im)", wi, vi);
            // A real input: the imaginary part +0, never read by the real form.
            std::vector<float> xr = re, zi(static_cast<size_t>(n), 0.0f);
            std::vector<float> yr = re,
                               yi(static_cast<size_t>(n), std::numeric_limits<float>::quiet_NaN());
            std::vector<float> zr(static_cast<size_t>(n)), zo(static_cast<size_t>(n));
            plain::fftForward(xr.data(), zi.data(), twiddle.data(), permutation.data(), len);
            kernels().fftForwardRealTo(yr.data(), yi.data(), zr.data(), zo.data(), stages.data(),
                                       twiddle.data(), permutation.data(), len);
            EXPECT_SAME_BITS("forward of a real input (re)", xr, zr);
            EXPECT_SAME_BITS("forward of a real input (im)", zi, zo);
        }
    }
}

// The two channels' level sums at lengths around the vector widths (the
// driver passes 1024; a form may sum whole groups of bins in lanes and the
// rest one by one), on values with zeros of both signs, subnormals,
// infinities and NaN: each sum is its terms added in bin order.
TEST_P(EveryForm, LevelSumsOfTwoChannelsAtLengthsAroundTheVectorWidths) {
    uint32_t seed = 61;
    const float specials[] = {-0.0f,
                              std::numeric_limits<float>::denorm_min(),
                              -1e-40f,
                              std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::quiet_NaN(),
                              3.0e38f};
    for (int n : {1, 7, 8, 9, 15, 16, 17, 1015, 1023, 1024}) {
        std::vector<float> channels[4];
        for (std::vector<float>& c : channels) {
            c.resize(H);
            const float scale = std::ldexp(1.0f, static_cast<int>(nextRandom(seed) % 120) - 60);
            for (float& v : c) {
                v = unitNoise(seed) * scale;
                if (nextRandom(seed) % 64 == 0) {
                    v = specials[nextRandom(seed) % (sizeof specials / sizeof specials[0])];
                }
            }
        }
        std::vector<float> expected(6, 0.0f);
        for (int pair = 0; pair < 2; ++pair) {
            const std::vector<float>& re = channels[2 * pair];
            const std::vector<float>& im = channels[2 * pair + 1];
            float* s = expected.data() + 3 * pair;
            for (int k = 0; k < n; ++k) {
                const float a = im[static_cast<size_t>(k)] / 32767.0f;
                const float b = re[static_cast<size_t>(k)] / 32767.0f;
                s[0] = s[0] + (a * a + b * b);
                s[1] = s[1] + std::fabs(re[static_cast<size_t>(k)]);
                s[2] = s[2] + std::fabs(im[static_cast<size_t>(k)]);
            }
        }
        std::vector<float> sums(6, -1.0f);
        kernels().levelSumsPair(channels[0].data(), channels[1].data(), channels[2].data(),
                                channels[3].data(), n, sums.data());
        const int block = n;
        EXPECT_SAME_BITS("level sums", expected, sums);
    }
}

// The overlap-add clamp at and beyond its limits, including infinities and NaN.
TEST_P(EveryForm, OverlapAddClampsAsThePlainForm) {
    uint32_t seed = 51;
    std::vector<float> frame(N);
    for (int i = 0; i < N; ++i) {
        frame[static_cast<size_t>(i)] = unitNoise(seed) * 2048.0f * 40000.0f;
    }
    frame[3] = 32767.0f * 2048.0f;
    frame[4] = -32768.0f * 2048.0f;
    frame[5] = std::numeric_limits<float>::infinity();
    frame[6] = -std::numeric_limits<float>::infinity();
    frame[7] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> pt(H, 0.5f), ft(H, 0.5f), po(H), fo(H);
    plain::overlapAddBlock(frame.data(), pt.data(), po.data(), H);
    overlapAddBlock(frame.data(), ft.data(), fo.data(), H);
    const int block = 0;
    EXPECT_SAME_BITS("output", po, fo);
    EXPECT_SAME_BITS("tail", pt, ft);
}

#if defined(__i386__) || defined(__x86_64__)
// Settling the vector state after a run of kernels keeps the floating-point
// controls the host chose: the 32-bit AVX2 form restores part of the
// register state from an image, whose control word must be the one in force,
// not the default one (a rounding mode and flush-to-zero here).
TEST_P(EveryForm, SettlingTheVectorStateKeepsTheFloatingPointControls) {
    const unsigned int before = _mm_getcsr();
    const unsigned int towardZero = 0x6000u;
    const unsigned int flushToZero = 0x8000u;
    const unsigned int chosen = before | towardZero | flushToZero;
    _mm_setcsr(chosen);
    kernels().settleVectorState();
    const unsigned int after = _mm_getcsr();
    _mm_setcsr(before);
    EXPECT_EQ(after, chosen);
}
#endif

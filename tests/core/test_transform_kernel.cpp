// Tables, transforms, windows and overlap-add of the transform kernel.
#include <gtest/gtest.h>

#include <bitset>
#include <cmath>
#include <vector>

#include "core/core_state.h"
#include "core/transform_kernel.h"

namespace {

constexpr int N = kFrameLength;

struct Tables {
    float twiddle[kTwiddleCount];
    float window[N];
    int16_t permutation[N];
    Tables() { initTransformTables(twiddle, window, permutation, N); }
};

// A function-local static is built at first use and then shared by the tests; being const, it
// cannot be altered by one test under another.
const Tables& tables() {
    static const Tables t;
    return t;
}

void forward(std::vector<float>& re, std::vector<float>& im) {
    fftForward(re.data(), im.data(), tables().twiddle, tables().permutation, N);
}

void inverse(std::vector<float>& re, std::vector<float>& im) {
    fftInverse(re.data(), im.data(), tables().twiddle, tables().permutation, N);
}

double pi() { return std::acos(-1.0); }

}  // namespace

TEST(TransformTables, CarryTheSinglePrecisionAngles) {
    const Tables& t = tables();
    // Exact values: the angles are formed in single precision, so cos(pi/2)
    // is not 0 and the window is not symmetric to the last bit.
    EXPECT_EQ(t.twiddle[0], 1.0f);
    // Entry k is the cosine of 2*pi*k/2048, so 512 is a quarter turn and 1024 a half turn, which
    // gives -1.
    EXPECT_EQ(t.twiddle[1], 0.9999952912330627f);
    EXPECT_EQ(t.twiddle[512], -4.371138828673793e-08f);
    EXPECT_EQ(t.twiddle[1024], -1.0f);
    EXPECT_EQ(t.window[0], 0.0f);
    EXPECT_EQ(t.window[1], 2.3530953967565438e-06f);
    EXPECT_EQ(t.window[1024], 1.0f);
    // The window follows 0.5 - 0.5*cos(2*pi*i/2048), with its peak at index 1024. At three
    // quarters of the frame that would be 0.5, but rounding leaves it just below.
    EXPECT_EQ(t.window[1536], 0.4999999403953552f);
    EXPECT_EQ(t.window[2047], 2.3528270958195208e-06f);
    EXPECT_NE(t.window[1], t.window[2047]);
}

TEST(TransformTables, BitReversalIsAnInvolutivePermutation) {
    const Tables& t = tables();
    EXPECT_EQ(t.permutation[0], 0);
    // Indices have 11 bits here. Reversing 1 sets the top bit, 1024; reversing 3 gives 1024 + 512
    // = 1536; 2047 is all ones and maps to itself.
    EXPECT_EQ(t.permutation[1], 1024);
    EXPECT_EQ(t.permutation[2], 512);
    EXPECT_EQ(t.permutation[3], 1536);
    EXPECT_EQ(t.permutation[2047], 2047);
    std::vector<bool> seen(N, false);
    for (int i = 0; i < N; ++i) {
        const int r = t.permutation[i];
        // The range checks are ASSERTs because r indexes seen and permutation below; a bad entry
        // must end the test before it is used.
        ASSERT_GE(r, 0);
        ASSERT_LT(r, N);
        EXPECT_FALSE(seen[r]) << "entry " << r << " appears twice";
        seen[r] = true;
        EXPECT_EQ(t.permutation[r], i) << "not its own inverse at " << i;
    }
}

TEST(TransformTables, OtherLengthsAreBuiltTooAndNonPowersOfTwoAreLeftAlone) {
    float twiddle[12];
    float window[16];
    int16_t permutation[16];
    initTransformTables(twiddle, window, permutation, 16);
    const int16_t expected[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(permutation[i], expected[i]);
    }
    EXPECT_EQ(window[8], 1.0f);

    // The marker 77 shows whether the call with length 12, which is no power of two, writes to the
    // permutation.
    int16_t untouched[12];
    for (int16_t& v : untouched) {
        v = 77;
    }
    initTransformTables(twiddle, window, untouched, 12);
    for (int16_t v : untouched) {
        EXPECT_EQ(v, 77);
    }
}

TEST(Fft, ImpulseGivesFlatSpectrumWithTheTwiddleResidueInImaginaryParts) {
    std::vector<float> re(N, 0.0f), im(N, 0.0f);
    re[0] = 1.0f;
    forward(re, im);
    // Each butterfly that sees the impulse multiplies by twiddle[512]
    // (-4.37e-8, not 0), so bin k's imaginary part carries popcount(k) of it.
    const float residue = tables().twiddle[512];
    for (int k = 0; k < N; ++k) {
        EXPECT_EQ(re[k], 1.0f) << "bin " << k;
        // Bin 5 is 101 in binary, so two residues are expected: 2 * -4.37e-8 = -8.74e-8. The
        // tolerance is relative and shrinks to zero for bin 0, whose imaginary part must be
        // exactly 0.
        const int bits = static_cast<int>(std::bitset<16>(static_cast<unsigned>(k)).count());
        const double expected = bits * static_cast<double>(residue);
        EXPECT_NEAR(im[k], expected, 1e-6 * std::fabs(expected)) << "bin " << k;
    }
}

TEST(Fft, ConstantCosineAndSineLandInTheirBins) {
    const float a = 3.5f;
    std::vector<float> re(N, a), im(N, 0.0f);
    forward(re, im);
    EXPECT_NEAR(re[0], N * a, 1e-2);
    for (int k = 1; k < N; ++k) {
        ASSERT_NEAR(std::hypot(re[k], im[k]), 0.0, 1e-2) << "bin " << k;
    }

    const int bin = 37;
    std::vector<float> cr(N), ci(N, 0.0f), sr(N), si(N, 0.0f);
    for (int n = 0; n < N; ++n) {
        // Bin 37 means 37 whole cycles in the frame, so nothing leaks into neighbouring bins. The
        // real cosine splits evenly: N/2 = 1024 at bin 37 and again at 2048 - 37 = 2011.
        cr[n] = static_cast<float>(std::cos(2 * pi() * bin * n / N));
        sr[n] = static_cast<float>(std::sin(2 * pi() * bin * n / N));
    }
    forward(cr, ci);
    forward(sr, si);
    for (int k = 0; k < N; ++k) {
        const bool hit = k == bin || k == N - bin;
        EXPECT_NEAR(cr[k], hit ? N / 2.0 : 0.0, 2e-3) << "cosine bin " << k;
        EXPECT_NEAR(ci[k], 0.0, 2e-3) << "cosine bin " << k;
        EXPECT_NEAR(sr[k], 0.0, 2e-3) << "sine bin " << k;
        // The forward kernel is e^-i: a sine puts -N/2 at bin k, +N/2 at N-k.
        EXPECT_NEAR(si[k], k == bin ? -N / 2.0 : (k == N - bin ? N / 2.0 : 0.0), 2e-3)
            << "sine bin " << k;
    }
}

TEST(Fft, ForwardThenInverseGivesNTimesTheInput) {
    std::vector<float> re(N), im(N), original(N);
    for (int n = 0; n < N; ++n) {
        original[n] = re[n] = static_cast<float>((n * 7919 % 2001) - 1000);
        im[n] = 0.0f;
    }
    forward(re, im);
    inverse(re, im);
    for (int n = 0; n < N; ++n) {
        // Neither direction divides by N, so a sample of 1000 returns as about 2048000. The
        // tolerance of 2 applies to that scaled value, roughly 0.001 of an input unit.
        ASSERT_NEAR(re[n], N * original[n], 2.0) << "sample " << n;
        ASSERT_NEAR(im[n], 0.0, 2.0) << "sample " << n;
    }
}

TEST(Windows, SynthesisWeightsAndTheirSumWithTheAnalysisWindow) {
    std::vector<float> ones(N, 1.0f), weights(N);
    applySynthesisWindow(ones.data(), weights.data(), tables().window, N);
    EXPECT_EQ(weights[0], 0.0f);
    EXPECT_NEAR(weights[512], 1.0f, 1e-7);
    EXPECT_NEAR(weights[1024], 1.0f, 1e-7);
    EXPECT_NEAR(weights[1536], 1.0f, 1e-7);
    float largest = 0.0f;
    for (int i = 0; i < N / 2; ++i) {
        largest = std::max(largest, weights[i]);
        // Frames overlap by half, so an output sample gets window times weight from two places N/2
        // apart, and the two products must add to 1. At index 512 both are 0.5 * 1.
        const double sum = static_cast<double>(tables().window[i]) * weights[i] +
                           static_cast<double>(tables().window[i + N / 2]) * weights[i + N / 2];
        ASSERT_NEAR(sum, 1.0, 4e-7) << "index " << i;
    }
    EXPECT_NEAR(largest, 1.125f, 1e-6);
}

TEST(OverlapAdd, ScalesAddsClampsAndKeepsTheUnscaledSecondHalf) {
    const int n = 4;
    // (frame + tail) / 2048 for values just inside, at and beyond the limits.
    float frame[2 * n] = {
        32767.0f * 2048, 70000.0f * 2048, -32768.0f * 2048, -1e9f, 1.0f, 2.0f, 3.0f, 4.0f};
    float tail[n] = {0.0f, 0.0f, 0.0f, 0.0f};
    float out[n];
    overlapAddBlock(frame, tail, out, n);
    // The divisor is 2048 even though n is 4 here. So 70000 * 2048 scales to 70000 and is cut to
    // 32767, and -1e9 scales to about -488281 and is cut to -32768.
    EXPECT_EQ(out[0], 32767.0f);
    EXPECT_EQ(out[1], 32767.0f);
    EXPECT_EQ(out[2], -32768.0f);
    EXPECT_EQ(out[3], -32768.0f);
    // The second half goes into tail undivided; scaling comes when the next block adds it to its
    // frame.
    EXPECT_EQ(tail[0], 1.0f);
    EXPECT_EQ(tail[3], 4.0f);

    EXPECT_EQ(clampToInt16Range(32767.5f), 32767.0f);
    EXPECT_EQ(clampToInt16Range(-32768.5f), -32768.0f);
    EXPECT_EQ(clampToInt16Range(-1.5f), -1.5f);
}

TEST(Kernels, NonPositiveLengthsDoNothing) {
    float a[4] = {1, 2, 3, 4};
    float b[4] = {5, 6, 7, 8};
    float frame[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    shiftAnalysisFrame(a, frame, 0);
    applyAnalysisWindow(frame, a, b, frame, -3);
    overlapAddBlock(frame, a, b, 0);
    // Null tables are acceptable here only because a length of zero or less must return before
    // they are read.
    fftForward(a, b, nullptr, nullptr, 0);
    fftInverse(a, b, nullptr, nullptr, -1);
    EXPECT_EQ(frame[0], 1.0f);
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_EQ(b[3], 8.0f);
}

// The whole analysis/resynthesis chain with the spectrum left alone: a pure
// delay of one block, and silence for the first block after a reset.
TEST(KernelChain, UnityGainReconstructsTheInputOneBlockLater) {
    constexpr int H = kBlockFrames;
    // frame and tail carry history between blocks, so they live outside the loop and start at
    // zero. H has to be half of N, since the window products add to 1 only at that spacing.
    std::vector<float> frame(N, 0.0f), tail(H, 0.0f), re(N), im(N), out(H);
    std::vector<std::vector<float>> inputs;
    for (int b = 0; b < 6; ++b) {
        std::vector<float> block(H);
        for (int j = 0; j < H; ++j) {
            // The product wraps as a 32-bit unsigned number and the shift keeps its top 15 bits,
            // so samples run from -30000 to 2767 and stay clear of the clamp.
            block[j] = static_cast<float>(((b * H + j) * 2654435761u >> 17) % 60001) - 30000.0f;
        }
        inputs.push_back(block);
        shiftAnalysisFrame(block.data(), frame.data(), H);
        applyAnalysisWindow(frame.data(), re.data(), im.data(), tables().window, N);
        forward(re, im);
        // The round trip leaves a factor of N, which overlapAddBlock removes with its division by
        // 2048.
        inverse(re, im);
        applySynthesisWindow(re.data(), re.data(), tables().window, N);
        overlapAddBlock(re.data(), tail.data(), out.data(), H);
        for (int j = 0; j < H; ++j) {
            // Output b joins the stored second half of the previous frame with the first half of
            // this one; both cover input block b - 1.
            const float want = b == 0 ? 0.0f : inputs[b - 1][j];
            ASSERT_NEAR(out[j], want, 0.05) << "block " << b << " sample " << j;
        }
    }
}

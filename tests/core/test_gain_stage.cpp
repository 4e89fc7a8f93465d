// The spectral gain stage: its worked examples, bounds and mirror.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/gain_stage.h"
#include "tests/core/core_test_support.h"

namespace {

struct Spectrum {
    std::vector<float> re = std::vector<float>(2048, 0.0f);
    std::vector<float> im = std::vector<float>(2048, 0.0f);
    int run() { return spectralGainStage(re.data(), im.data(), 2048); }
};

// The default curve values that the worked examples rely on.
void setDefaultEntries() {
    binCeilingTable[10] = 7.25103;
    binCeilingTable[500] = 1.843803;
}

}  // namespace

TEST(GainStage, WorkedExampleOfALoudLowBin) {
    CeilingTableGuard guard;
    setDefaultEntries();
    Spectrum s;
    s.re[10] = 1048544.0f;  // 32 * 32767: P = 1024, R = 1
    ASSERT_EQ(s.run(), 0);
    // Bin 10 takes its ceiling 7.25103 (below lowBandGain ~7.515) and no
    // boost (e ~ 76 > 7); its mirror is the conjugate; all else stays 0.
    EXPECT_EQ(s.re[10], 7603024.0f);
    EXPECT_EQ(s.im[10], 0.0f);
    EXPECT_EQ(s.re[2038], 7603024.0f);
    for (int k = 0; k < 2048; ++k) {
        if (k != 10 && k != 2038) {
            ASSERT_EQ(s.re[k], 0.0f) << "bin " << k;
            ASSERT_EQ(s.im[k], 0.0f) << "bin " << k;
        }
    }
}

TEST(GainStage, WorkedExampleOfAQuietHighBinAndANegativeCeiling) {
    CeilingTableGuard guard;
    setDefaultEntries();
    // Ceiling 1.843803 (below highBandGain ~176): Re' ~ 30207.9, boost ~2.268.
    // Ceiling -1: gain -1, e ~ 0.1638, boost ~2.371.
    const struct {
        double ceiling;
        double expected;
    } cases[] = {{1.843803, 68514.7}, {-1.0, -38845.49}};
    for (const auto& c : cases) {
        binCeilingTable[500] = c.ceiling;
        Spectrum s;
        s.re[500] = 16383.5f;
        ASSERT_EQ(s.run(), 0);
        EXPECT_NEAR(s.re[500], c.expected, 0.05) << "ceiling " << c.ceiling;
        EXPECT_EQ(s.im[500], 0.0f);
        EXPECT_EQ(s.re[1548], s.re[500]);
    }
}

TEST(GainStage, BinsOutsideTheBandsPassAndTheTopBinIsCleared) {
    CeilingTableGuard guard;
    for (double& t : binCeilingTable) {
        t = 100.0;  // ceilings never limit here
    }
    Spectrum s;
    s.re[0] = 5.0f;
    s.re[900] = 7.0f;
    s.im[900] = -3.0f;
    s.re[1023] = 2.0f;
    s.re[1024] = 123.0f;
    s.im[1024] = 45.0f;
    ASSERT_EQ(s.run(), 0);
    EXPECT_EQ(s.re[0], 5.0f);  // DC: gain 1 whatever the level
    EXPECT_EQ(s.re[900], 7.0f);
    EXPECT_EQ(s.im[900], -3.0f);
    EXPECT_EQ(s.re[1023], 2.0f);
    EXPECT_EQ(s.re[1024], 0.0f);
    EXPECT_EQ(s.im[1024], 0.0f);
}

TEST(GainStage, MirrorIsTheExactConjugateWhateverTheUpperHalfHeld) {
    CeilingTableGuard guard;
    Spectrum s;
    for (int k = 0; k < 2048; ++k) {
        s.re[k] = static_cast<float>((k * 37) % 1000) + 0.25f;
        s.im[k] = static_cast<float>((k * 91) % 700) - 350.0f;
    }
    ASSERT_EQ(s.run(), 0);
    for (int i = 1; i < 1024; ++i) {
        ASSERT_EQ(s.re[1024 + i], s.re[1024 - i]) << i;
        ASSERT_EQ(s.im[1024 + i], -s.im[1024 - i]) << i;
        ASSERT_EQ(std::signbit(s.im[1024 + i]), !std::signbit(s.im[1024 - i])) << i;
    }
}

TEST(GainStage, SilenceStaysSilentAndLoudBlocksGetNoHighBandLift) {
    CeilingTableGuard guard;
    Spectrum silent;
    ASSERT_EQ(silent.run(), 0);
    for (int k = 0; k < 2048; ++k) {
        ASSERT_EQ(silent.re[k], 0.0f);
        ASSERT_EQ(silent.im[k], 0.0f);
    }

    // A loud block (R >= 2.75): highBandGain is exactly 1, so a high bin with
    // a large ceiling and a large magnitude (no boost) keeps its value.
    for (double& t : binCeilingTable) {
        t = 50.0;
    }
    Spectrum loud;
    loud.re[300] = 32767.0f * 100;  // P = 10000, R = 3.125
    ASSERT_EQ(loud.run(), 0);
    EXPECT_EQ(loud.re[300], 32767.0f * 100);
}

TEST(GainStage, BoostFollowsTheCubicAndStopsAboveItsRange) {
    CeilingTableGuard guard;
    for (double& t : binCeilingTable) {
        t = 1.0;  // level-driven gain 1 for every bin, so only the boost acts
    }
    // Magnitude -> expected factor: 2.5 towards 0, 1.8263 at e = 1, none
    // between ~480813 and 700000 (cubic below 1) or above 700000 (e > 7).
    const struct {
        float magnitude;
        double factor;
        double tolerance;
    } cases[] = {{1.0f, 2.5, 1e-4},
                 {100000.0f, 1.8263, 1e-4},
                 {300000.0f, 1.1443, 1e-4},
                 {600000.0f, 1.0, 0.0},
                 {800000.0f, 1.0, 0.0}};
    for (const auto& c : cases) {
        Spectrum s;
        s.re[600] = c.magnitude;
        s.re[853] = c.magnitude;  // band edge: level gain, but never a boost
        ASSERT_EQ(s.run(), 0);
        EXPECT_NEAR(s.re[600] / c.magnitude, c.factor, c.tolerance) << c.magnitude;
        EXPECT_EQ(s.re[853], c.magnitude) << c.magnitude;
    }
}

TEST(GainStage, ZeroCeilingSilencesItsBinAndCeilingsBelowOneAlwaysApply) {
    CeilingTableGuard guard;
    for (double& t : binCeilingTable) {
        t = 1000.0;
    }
    binCeilingTable[20] = 0.0;
    binCeilingTable[104] = 0.979716;
    Spectrum s;
    s.re[20] = 30000.0f;
    s.re[104] = 1000000.0f;  // loud: no boost, and its ceiling is below 1
    ASSERT_EQ(s.run(), 0);
    EXPECT_EQ(s.re[20], 0.0f);
    EXPECT_EQ(s.re[104], 1000000.0f * static_cast<float>(0.979716));
}

TEST(GainStage, LowBandGainRaisesSmallLoudnessFigures) {
    CeilingTableGuard guard;
    for (double& t : binCeilingTable) {
        t = 1e6;  // the band gains themselves come through
    }
    // Bin 1 alone at Re = 16383.5: P = 0.25, R = 0.015625; the same level as
    // the second worked example, whose lowBandGain is ~288.0927.
    Spectrum s;
    s.re[1] = 16383.5f;
    ASSERT_EQ(s.run(), 0);
    const double gain = s.re[1] / 16383.5;
    // The boost of the gained bin (e ~ 47 > 7) is 1, so this is B itself.
    EXPECT_NEAR(gain, 288.0927, 1e-3);
}

TEST(GainStage, WrongLengthsLeaveTheSpectrumUntouched) {
    for (int16_t n : {int16_t{2047}, int16_t{4096}, int16_t{1024}}) {
        Spectrum s;
        s.re[5] = 9.0f;
        s.re[1024] = 3.0f;
        EXPECT_EQ(spectralGainStage(s.re.data(), s.im.data(), n), 1) << n;
        EXPECT_EQ(s.re[5], 9.0f);
        EXPECT_EQ(s.re[1024], 3.0f);
    }
    Spectrum s;
    EXPECT_EQ(computeBinGains(s.re.data(), s.im.data(), 2048), 1);
}

// The signal path is defined by the rounding of every single-precision step.
// These guard the build itself: a compiler that contracts a*b+c into a fused
// multiply-add, or a 32-bit build that computes in x87 extended precision,
// changes the result of this expression (and the recorded scenarios).
#include <gtest/gtest.h>

TEST(FloatingPointBuild, EveryProductIsRoundedToSinglePrecisionBeforeTheSum) {
    // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24: rounded to float the 2^-24 is lost,
    // so the sum below is exactly 0. Fused or extended, it is 2^-24.
    volatile float a = 1.0f + 1.0f / 4096.0f;
    volatile float c = -(1.0f + 1.0f / 2048.0f);
    const float a2 = a;
    const float c2 = c;
    const float r = a2 * a2 + c2;
    EXPECT_EQ(r, 0.0f) << "the build contracts or keeps extended precision";
}

TEST(FloatingPointBuild, DoubleStepsRoundOnceToDouble) {
    // (1 + 2^-27)^2 = 1 + 2^-26 + 2^-54: the 2^-54 is lost in double.
    volatile double x = 1.0 + 1.0 / 134217728.0;
    const double x2 = x;
    const double r = x2 * x2 - (1.0 + 1.0 / 67108864.0);
    EXPECT_EQ(r, 0.0);
}

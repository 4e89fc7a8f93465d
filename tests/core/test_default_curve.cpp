// The built-in ceiling curve as the process sees it at load, before any
// parameter block has been decoded over it. This program must not decode a
// block (nothing restores the default afterwards), so it reads the table only.
//
// Each property is a check over a const double* so that the same check can
// be shown to reject a deliberately broken copy of the table.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/default_curve.h"

namespace {

constexpr int kTableSize = 1024;

struct BinValue {
    int bin;
    double value;
};

// Bins 0..42, bin 104, the sample rows and bin 853, as stored.
constexpr BinValue kListed[] = {
    {0, 10.705684},  {1, 23.728809},  {2, 120.095734}, {3, 68.511253},  {4, 41.49588},
    {5, 26.427265},  {6, 18.893595},  {7, 13.613051},  {8, 10.588438},  {9, 8.902257},
    {10, 7.25103},   {11, 5.806145},  {12, 4.981083},  {13, 4.322883},  {14, 3.743697},
    {15, 3.352237},  {16, 3.01672},   {17, 2.626661},  {18, 2.385539},  {19, 2.1594},
    {20, 1.990834},  {21, 1.936956},  {22, 1.827172},  {23, 1.653579},  {24, 1.570816},
    {25, 1.549603},  {26, 1.435091},  {27, 1.35718},   {28, 1.32102},   {29, 1.299138},
    {30, 1.332046},  {31, 1.248068},  {32, 1.204792},  {33, 1.190701},  {34, 1.160387},
    {35, 1.155652},  {36, 1.130346},  {37, 1.12523},   {38, 1.114053},  {39, 1.085984},
    {40, 1.113856},  {41, 1.089037},  {42, 1.080882},  {104, 0.979716}, {50, 1.028978},
    {100, 1.010806}, {150, 1.034336}, {200, 1.087549}, {250, 1.23789},  {300, 1.444249},
    {350, 1.666239}, {400, 2.133883}, {450, 2.13264},  {500, 1.843803}, {550, 1.458446},
    {600, 1.289941}, {650, 1.18751},  {700, 1.130494}, {750, 1.094818}, {800, 1.068431},
    {850, 0.991737}, {853, 0.979885},
};

struct Stretch {
    int first;
    int last;
    double lo;
    double hi;
};

// Inclusive bounds of each 100-bin stretch, and of the near-1 part up to bin 200.
constexpr Stretch kStretches[] = {
    {43, 142, 0.979716, 1.104907},  {143, 242, 1.024665, 1.232178}, {243, 342, 1.196121, 1.686708},
    {343, 442, 1.666239, 2.298388}, {443, 542, 1.503274, 2.243787}, {543, 642, 1.173261, 1.563634},
    {643, 742, 1.054265, 1.249961}, {743, 842, 0.984102, 1.109227}, {43, 200, 0.979716, 1.139317},
};

std::string six(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", value);
    return text;
}

std::string describe(int bin, double value) {
    char text[64];
    std::snprintf(text, sizeof text, "bin %d = %.9f", bin, value);
    return text;
}

::testing::AssertionResult HoldsListedValues(const double* table) {
    for (const BinValue& listed : kListed) {
        if (table[listed.bin] != listed.value) {
            return ::testing::AssertionFailure()
                   << describe(listed.bin, table[listed.bin]) << ", expected "
                   << describe(listed.bin, listed.value);
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult StaysInStretchRanges(const double* table) {
    for (const Stretch& s : kStretches) {
        for (int k = s.first; k <= s.last; ++k) {
            if (!(table[k] >= s.lo && table[k] <= s.hi)) {
                return ::testing::AssertionFailure()
                       << describe(k, table[k]) << " outside " << six(s.lo) << ".." << six(s.hi)
                       << " of bins " << s.first << ".." << s.last;
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Bins 853..1023: 0.979885 + (k - 853) * 0.020115 / 170, rounded to six
// decimals, ending on exactly 1.0.
::testing::AssertionResult FormsTopRamp(const double* table) {
    if (table[853] != 0.979885 || table[1023] != 1.0) {
        return ::testing::AssertionFailure()
               << "ramp ends " << describe(853, table[853]) << ", " << describe(1023, table[1023]);
    }
    for (int k = 853; k <= 1023; ++k) {
        const double line = 0.979885 + (k - 853) * (1.0 - 0.979885) / 170.0;
        if (!(std::fabs(table[k] - line) <= 0.5e-6 + 1e-12)) {
            return ::testing::AssertionFailure()
                   << describe(k, table[k]) << " is off the ramp value " << line;
        }
        if (k < 1023) {
            const double step = table[k + 1] - table[k];
            if (!(step >= 0.000118 - 1e-9 && step <= 0.000119 + 1e-9)) {
                return ::testing::AssertionFailure()
                       << "ramp step " << step << " after " << describe(k, table[k]);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Second differences over bins 43..852. The curve is allowed to bend harder
// where the stated values force it: at the join with the low band (bin 42
// sits above 1.08 and bin 50 already at 1.029) and in the dip from bin 100 to
// bin 104 (0.031 in four bins). Everywhere else, the crest and the shoulder
// before bin 350 included, a smooth curve stays well under the tighter bound
// while a kink or a stray value of a few thousandths does not.
::testing::AssertionResult IsSmoothInMiddleBand(const double* table) {
    constexpr double kBound = 0.002;
    constexpr double kForcedBound = 0.008;
    for (int k = 44; k <= 851; ++k) {
        const bool forced = (k <= 51) || (k >= 99 && k <= 105);
        const double bound = forced ? kForcedBound : kBound;
        const double second = table[k - 1] - 2.0 * table[k] + table[k + 1];
        if (!(std::fabs(second) <= bound)) {
            return ::testing::AssertionFailure() << "second difference " << second << " at "
                                                 << describe(k, table[k]) << " exceeds " << bound;
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult HasAtMostSixDecimals(const double* table) {
    for (int k = 0; k < kTableSize; ++k) {
        const double micro = table[k] * 1e6;
        if (!(std::fabs(micro - std::nearbyint(micro)) <= 1e-6)) {
            return ::testing::AssertionFailure()
                   << describe(k, table[k]) << " has a seventh decimal";
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(DefaultCurve, HoldsEveryListedValueExactly) {
    EXPECT_TRUE(HoldsListedValues(binCeilingTable));
}

TEST(DefaultCurve, EachStretchStaysInsideItsRange) {
    EXPECT_TRUE(StaysInStretchRanges(binCeilingTable));
}

TEST(DefaultCurve, TopBinsFormTheRampToOne) { EXPECT_TRUE(FormsTopRamp(binCeilingTable)); }

TEST(DefaultCurve, MiddleBandIsSmooth) { EXPECT_TRUE(IsSmoothInMiddleBand(binCeilingTable)); }

TEST(DefaultCurve, EntriesAreStoredWithAtMostSixDecimals) {
    EXPECT_TRUE(HasAtMostSixDecimals(binCeilingTable));
}

// Each check must catch the fault it exists for: a copy of the table with one
// entry changed fails the named check.
TEST(DefaultCurveChecks, RejectBrokenCopies) {
    using Check = ::testing::AssertionResult (*)(const double*);
    struct Breakage {
        const char* what;
        int bin;
        double delta;  // added to the entry, when set is false
        bool set;
        double value;  // replaces the entry, when set is true
        Check check;
    };
    const Breakage cases[] = {
        {"crest above 2.298388", 380, 0.0, true, 2.3, StaysInStretchRanges},
        {"dip below bin 350 before it", 346, 0.0, true, 1.666238, StaysInStretchRanges},
        {"first stretch topped", 43, 0.0, true, 1.104908, StaysInStretchRanges},
        {"sample row one step off", 600, 1e-6, false, 0.0, HoldsListedValues},
        {"low-band peak one step off", 2, -1e-6, false, 0.0, HoldsListedValues},
        {"bin 104 not the listed dip", 104, 1e-6, false, 0.0, HoldsListedValues},
        {"kink in range", 720, 0.003, false, 0.0, IsSmoothInMiddleBand},
        {"kink in the forced dip", 102, 0.01, false, 0.0, IsSmoothInMiddleBand},
        {"ramp entry off the line", 900, 2e-6, false, 0.0, FormsTopRamp},
        {"ramp not ending on 1", 1023, -1e-6, false, 0.0, FormsTopRamp},
        {"seventh decimal", 620, 4e-7, false, 0.0, HasAtMostSixDecimals},
    };
    for (const Breakage& c : cases) {
        SCOPED_TRACE(c.what);
        std::array<double, kTableSize> copy{};
        for (int k = 0; k < kTableSize; ++k)
            copy[k] = binCeilingTable[k];
        ASSERT_TRUE(c.check(copy.data())) << "the intact copy must pass first";
        copy[c.bin] = c.set ? c.value : copy[c.bin] + c.delta;
        EXPECT_FALSE(c.check(copy.data()));
    }
}

}  // namespace

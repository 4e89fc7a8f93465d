// Reading ceilings from CSV: per bin and per frequency, linear and in dB,
// and the refusals, each naming the file and the line.
#include <gtest/gtest.h>

#include <cmath>
#include <string_view>

#include "tools/params/ceiling_csv.h"

using namespace bwparams;
using namespace std::string_view_literals;

namespace {

// Goes through the parser overload without a base curve. A refusal is a non-fatal failure that
// prints the parser's message and the input, and result is returned either way, so a refused table
// can also make the caller's later expectations fail.
CsvCeilings parseOk(const std::string& text, int rate = 48000) {
    CsvCeilings result;
    std::string error;
    EXPECT_TRUE(parseCeilingCsv(text, "t.csv", rate, result, error)) << error << "\n" << text;
    return result;
}

// Expected word for a value, taken from toFixedPoint. Comparing with it checks that a bin's word
// and value belong together, while the literal words in these tests pin the rounding itself. An
// unrepresentable value fails here and yields 0.
int32_t q20(double v) {
    int32_t w = 0;
    EXPECT_EQ(toFixedPoint(v, w), FixedPointResult::Ok) << v;
    return w;
}

}  // namespace

TEST(CeilingCsv, PerBinSetsNamedBinsAndKeepsTheBuiltInCurveElsewhere) {
    // The adjacent literals join into one text that mixes LF and CRLF endings, a blank line,
    // spaces and capitals in the header, bins out of order, and signed, exponent and hexadecimal
    // numbers.
    const CsvCeilings r = parseOk(
        "# tuned for the small speakers\n"
        "Bin , Gain\r\n"
        "\n"
        "3, 1.5\r\n"
        "1023,0\n"
        "0,-2.25\n"
        "500,+7e-1\n"
        "12,0x1p-3\n");
    EXPECT_FALSE(r.perFrequency);
    EXPECT_FALSE(r.decibels);
    // Only the data lines count: the comment, the header and the blank line add nothing.
    EXPECT_EQ(r.rows, 5);
    // A word is the value times 2^20: 1.5 * 1048576 = 1572864, which is 0x00180000.
    EXPECT_EQ(r.words[3], 0x00180000);
    EXPECT_EQ(r.words[1023], 0);
    EXPECT_EQ(r.words[0], -0x00240000);
    EXPECT_EQ(r.words[500], 734003);  // 0.7 * 2^20 = 734003.2
    EXPECT_EQ(r.words[12], 0x00020000);
    // The value stays the parsed double and is not read back from the word, since 734003 / 2^20 is
    // about 0.6999998 and would fail this exact comparison.
    EXPECT_EQ(r.values[500], 0.7);
    const CeilingTable& d = builtInCeilings();
    // None of these bins is named in the table. Bins 1, 2, 4, 499, 501 and 1022 sit beside named
    // ones, so a row stored one bin off would show.
    for (int k : {1, 2, 4, 104, 499, 501, 853, 1022}) {
        EXPECT_EQ(r.values[k], d[k]) << k;
        EXPECT_EQ(r.words[k], q20(d[k])) << k;
    }
    EXPECT_EQ(r.words[2], 125929504);  // 120.095734 * 2^20 = 125929504.37
}

TEST(CeilingCsv, HeaderOnlyPerBinTableIsTheBuiltInCurve) {
    const CsvCeilings r = parseOk("bin,gain\n");
    // A bin table may have no rows at all, while an hz table without points is refused; see the
    // refusals below.
    EXPECT_EQ(r.rows, 0);
    EXPECT_EQ(r.values, builtInCeilings());
    // Editors' byte-order marks are not part of the first column's name.
    EXPECT_EQ(parseOk("\xEF\xBB\xBF"
                      "bin,gain\n1,2\n")
                  .values[1],
              2.0);
}

TEST(CeilingCsv, DecibelsConvertToLinearFactors) {
    // The factor is 10^(dB/20), so 20 dB is 10 and -20 dB is 0.1, whose word is 104857.6 rounded
    // up. At -200 dB the factor is 1e-10, far below half a step, and the word becomes 0.
    const struct {
        const char* db;
        int32_t word;
    } cases[] = {
        {"0", 0x00100000},
        {"20", 10 * 1048576},
        {"40", 100 * 1048576},
        {"-20", 104858},
        {"6.020599913279624", 0x00200000},
        {"-6.020599913279624", 0x00080000},
        {"-200", 0},
        {"66.2", 2140917407},  // 2041.74: just below the limit
    };
    std::string text = "bin,gain_db\n";
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Case i goes to bin i + 1, so bin 0 is never named and the expectations below must use
        // the same shift.
        text += std::to_string(i + 1) + "," + cases[i].db + "\n";
    }
    const CsvCeilings r = parseOk(text);
    EXPECT_TRUE(r.decibels);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(r.words[i + 1], cases[i].word) << cases[i].db << " dB";
    }
    // Bin 4 holds the fourth case, -20 dB. The tolerance allows for rounding in the conversion,
    // which the coarser words hide.
    EXPECT_NEAR(r.values[4], 0.1, 1e-15);
}

TEST(CeilingCsv, PerFrequencyInterpolatesLinearlyAndKeepsTheBaseOutside) {
    // At 48000 Hz bin k lies at 23.4375 k Hz: bin 40 at 937.5, bin 80 at 1875.
    const CsvCeilings r = parseOk(
        "hz,gain\n"
        "937.5,2\n"
        "1875,4\n"
        "3750,1\n");
    EXPECT_TRUE(r.perFrequency);
    EXPECT_EQ(r.rows, 3);
    for (int k = 0; k < 40; ++k) {
        EXPECT_EQ(r.values[k], builtInCeilings()[k]) << k;  // below the first point
    }
    // Exact comparison works here because these bin frequencies and fractions have exact binary
    // forms. Bin 50 is at 1171.875 Hz, a quarter of the way from 937.5 to 1875, so it gets 2 +
    // 0.25 * 2 = 2.5.
    EXPECT_EQ(r.values[40], 2.0);  // on the first point
    EXPECT_EQ(r.values[60], 3.0);  // half way from 2 to 4
    EXPECT_EQ(r.values[50], 2.5);
    EXPECT_EQ(r.values[80], 4.0);   // exactly on a point
    EXPECT_EQ(r.values[120], 2.5);  // half way from 4 down to 1
    // Bin 140 is at 3281.25 Hz, three quarters of the way from 1875 to 3750: 4 - 0.75 * 3 = 1.75.
    EXPECT_EQ(r.values[140], 1.75);
    EXPECT_EQ(r.values[160], 1.0);  // on the last point
    // The last point's gain is not held beyond it: bin 160 is exactly 3750 Hz, and from bin 161
    // the base curve returns.
    for (int k = 161; k < kBinCount; ++k) {
        EXPECT_EQ(r.values[k], builtInCeilings()[k]) << k;  // above it
    }
    // Words must be filled for the whole table, including the bins that kept the base value.
    for (int k = 0; k < kBinCount; ++k) {
        ASSERT_EQ(r.words[k], q20(r.values[k])) << k;
    }
}

// The base another file gives: an edit above 8 kHz keeps the bass of the
// file it started from, whatever it held.
TEST(CeilingCsv, BaseCurveFillsWhatTheTableDoesNotReach) {
    CeilingTable base{};
    for (int k = 0; k < kBinCount; ++k) {
        // Each bin gets a different value, from 0.25 up to just under 1.25, so a bin filled from
        // the wrong index cannot pass.
        base[k] = 0.25 + k / 1024.0;
    }
    CsvCeilings r;
    std::string error;
    ASSERT_TRUE(parseCeilingCsv("hz,gain_db\n8000,0\n16000,-6\n", "t.csv", 48000, base, r, error))
        << error;
    // The points fall between bins: 8000 / 23.4375 is 341.33 and 16000 / 23.4375 is 682.67.
    // Rounding up at the start and down at the end gives 342 and 682 as the outermost bins within
    // the points.
    const int first = static_cast<int>(std::ceil(8000 / 23.4375));
    const int last = static_cast<int>(16000 / 23.4375);
    for (int k = 0; k < kBinCount; ++k) {
        if (k < first || k > last) {
            ASSERT_EQ(r.values[k], base[k]) << k;
        }
    }
    // Bin 342 is at 8015.625 Hz, slightly past the 0 dB point, and bin 682 is slightly short of
    // the -6 dB point. Their factors are about 0.9987 and 0.502, hence the loose tolerance.
    EXPECT_NEAR(r.values[first], 1.0, 0.01);
    EXPECT_NEAR(r.values[last], 0.5, 0.01);
    // The given base also serves tables keyed by bin: bin 3 is replaced, and bin 4 must hold 0.25
    // + 4 / 1024 from base.
    ASSERT_TRUE(parseCeilingCsv("bin,gain\n3,7\n", "t.csv", 48000, base, r, error));
    EXPECT_EQ(r.values[3], 7.0);
    EXPECT_EQ(r.values[4], base[4]);
}

TEST(CeilingCsv, PerFrequencyPlacesBinsAtTheChosenRate) {
    // At 44100 Hz bin k lies at 21.533203125 k Hz; bin 100 at 2153.3203125.
    const std::string text = "hz,gain\n0,0\n4306.640625,2\n";
    // The second point is bin 200's frequency at this rate, so bin 200 gets its gain exactly and
    // bin 100 half of it.
    const CsvCeilings at44 = parseOk(text, 44100);
    EXPECT_EQ(at44.values[100], 1.0);
    EXPECT_EQ(at44.values[200], 2.0);
    const CsvCeilings at48 = parseOk(text, 48000);
    // At 48000 Hz bin 100 moves up to 2343.75 Hz, about 0.544 of the way to the second point,
    // giving about 1.088. That ratio is not exact in binary, so a few units in the last place are
    // allowed.
    EXPECT_DOUBLE_EQ(at48.values[100], 2.0 * 2343.75 / 4306.640625);
    EXPECT_EQ(at48.values[0], 0.0);
}

TEST(CeilingCsv, PerFrequencyInDecibelsInterpolatesInDecibels) {
    // 1000 Hz at 0 dB, 2000 Hz at 20 dB: bin 64 (1500 Hz) sits at 10 dB.
    const CsvCeilings r = parseOk("hz,gain_db\n1000,0\n2000,20\n");
    // 10 dB is a factor of 10^0.5. Interpolating the linear factors 1 and 10 instead would give
    // 5.5 here.
    EXPECT_NEAR(r.values[64], 3.1622776601683795, 1e-15);
    EXPECT_EQ(r.words[64], 3315888);
    EXPECT_EQ(r.values[10], builtInCeilings()[10]);
    // 1992.1875 Hz, just below the last point.
    EXPECT_NEAR(r.values[85], std::pow(10.0, 20.0 * (85 * 23.4375 - 1000) / 1000 / 20), 1e-12);
    // Bin 1000 is at 23437.5 Hz, well above the last point, so it keeps the base value, as bin 10
    // does at 234.375 Hz below the first.
    EXPECT_EQ(r.values[1000], builtInCeilings()[1000]);
}

TEST(CeilingCsv, DumpHeaderKeysOnBinAndTakesWhicheverValueIsGiven) {
    // What dump prints reads back; an edit of one value column with the
    // other emptied is taken, and hz may be left empty.
    const CsvCeilings r = parseOk(
        "bin,hz,gain,gain_db\n"
        "5,117.1875,2,6.0205999132796242\n"
        "6,,0.5,\n"
        "7,164.0625,,20\n");
    // With both key columns present bin is the key, and hz is only checked against it: bin 5 at
    // 48000 Hz is 5 * 23.4375 = 117.1875.
    EXPECT_FALSE(r.perFrequency);
    // The flag stays false when both value columns exist, even though bin 7 takes its value from
    // gain_db.
    EXPECT_FALSE(r.decibels);
    // Both columns are filled in this row, which is accepted because they agree: a factor of 2 is
    // about 6.0206 dB.
    EXPECT_EQ(r.values[5], 2.0);
    EXPECT_EQ(r.values[6], 0.5);
    EXPECT_NEAR(r.values[7], 10.0, 1e-12);
    EXPECT_EQ(r.values[8], builtInCeilings()[8]);
    // Column order does not matter; a point on bin 0 alone changes only bin 0.
    const CsvCeilings single = parseOk("gain_db,hz\n0,0\n");
    // 0 dB is a factor of 1, and a point at 0 Hz lies exactly on bin 0.
    EXPECT_EQ(single.values[0], 1.0);
    EXPECT_EQ(single.values[1], builtInCeilings()[1]);
}

TEST(CeilingCsv, RefusesWhatTheFileCannotHoldNamingTheLine) {
    const struct {
        std::string_view text;  // a literal of its own length, NULs included
        const char* message;    // the whole message after "t.csv:"
    } cases[] = {
        {""sv,
         "1: no header row; the first row must name the columns, e.g. 'bin,gain' or "
         "'hz,gain_db'"},
        {"# only a comment\n\n"sv,
         "2: no header row; the first row must name the columns, e.g. "
         "'bin,gain' or 'hz,gain_db'"},
        {"3,1.5\n"sv,
         "1: the first row must be a header naming the columns, e.g. 'bin,gain' or "
         "'hz,gain_db'; found \"3,1.5\""},
        {"freq,gain\n"sv,
         "1: unknown column \"freq\" in the header (columns are bin or hz, and "
         "gain or gain_db)"},
        {"bin,gain,Gain\n"sv, "1: column \"gain\" appears twice in the header"},
        {"hz\n"sv, "1: the header names no value column (gain or gain_db)"},
        {"gain_db\n"sv, "1: the header names no key column (bin or hz)"},
        {"\n# c\nbin,gain\n1,2\n\n# c\n2,3,4\n"sv,
         "7: expected 2 fields as in the header, found 3"},
        {"bin,gain\n1\n"sv, "2: expected 2 fields as in the header, found 1"},
        {"bin,gain\n,1\n"sv, "2: bin is empty"},
        {"bin,gain\n1,\n"sv, "2: gain is empty"},
        {"bin,gain\n1024,1\n"sv, "2: bin 1024 is outside 0..1023"},
        {"bin,gain\n-1,1\n"sv, "2: bin -1 is outside 0..1023"},
        {"bin,gain\n99999999999999999999,1\n"sv, "2: bin 99999999999999999999 is outside 0..1023"},
        {"bin,gain\n2.5,1\n"sv, "2: bin \"2.5\" is not a whole number"},
        {"bin,gain\n0x10,1\n"sv, "2: bin \"0x10\" is not a whole number"},
        {"bin,gain\n1,abc\n"sv, "2: gain \"abc\" is not a number"},
        {"bin,gain\n1,1.5x\n"sv, "2: gain \"1.5x\" is not a number"},
        {"bin,gain\n1,\"2\"\n"sv, "2: gain \"\\\"2\\\"\" is not a number"},
        {"bin,gain\n1,nan\n"sv, "2: gain \"nan\" is not a finite number"},
        {"bin,gain\n1,inf\n"sv, "2: gain \"inf\" is not a finite number"},
        {"bin,gain\n1,-Infinity\n"sv, "2: gain \"-Infinity\" is not a finite number"},
        {"bin,gain\n1,1e999\n"sv, "2: gain \"1e999\" is not a finite number"},
        {"bin,gain\n1,2048.001\n"sv,
         "2: gain \"2048.001\" is out of range (magnitude must be at most 2048)"},
        {"bin,gain\n1,-2049\n"sv,
         "2: gain \"-2049\" is out of range (magnitude must be at most 2048)"},
        {"bin,gain\n1,1e300\n"sv,
         "2: gain \"1e300\" is out of range (magnitude must be at most 2048)"},
        {"bin,hz,gain,gain_db\n5,117.1875,2,99\n"sv,
         "2: gain \"2\" and gain_db \"99\" disagree (gain \"2\" is 6.02059991 dB); edit one "
         "column and empty or delete the other"},
        {"bin,hz,gain,gain_db\n5,100,2,\n"sv,
         "2: hz \"100\" is not bin 5's frequency at 48000 Hz (117.1875); the key is bin, so "
         "leave hz as the dump wrote it, delete the column, or give --rate"},
        {"bin,gain,gain_db\n5,,\n"sv, "2: gain and gain_db are both empty"},
        {"bin,gain\n1,\x1b[2J\n"sv, "2: gain \"\\x1b[2J\" is not a number"},
        {"bin,gain_db\n1,70\n"sv,
         "2: gain_db \"70\" is out of range (a factor of 3162.27766; magnitude must be at most "
         "2048)"},
        {"bin,gain_db\n1,66.23\n"sv,
         "2: gain_db \"66.23\" is out of range (a factor of 2048.80205; magnitude must be at most "
         "2048)"},
        {"bin,gain_db\n1,1e308\n"sv,
         "2: gain_db \"1e308\" is out of range (a factor of inf; magnitude must be at most 2048)"},
        {"bin,gain_db\n1,-inf\n"sv, "2: gain_db \"-inf\" is not a finite number"},
        {"bin,gain\n5,1\n6,1\n# again\n5,2\n"sv, "5: bin 5 appears twice (first on line 2)"},
        {"bin,gain\n5,1\n+5,2\n"sv, "3: bin 5 appears twice (first on line 2)"},
        {"hz,gain\n-1,1\n"sv, "2: frequency -1 Hz is negative"},
        {"hz,gain\nten,1\n"sv, "2: frequency \"ten\" is not a number"},
        {"hz,gain\ninf,1\n"sv, "2: frequency inf is not a finite number"},
        {"hz,gain\n100,1\n200,1\n200,2\n"sv,
         "4: frequency 200 Hz is not above the previous point's 200 Hz (line 3); points must be "
         "in increasing order"},
        {"hz,gain\n300,1\n\n100,1\n"sv,
         "4: frequency 100 Hz is not above the previous point's 300 Hz (line 2); points must be "
         "in increasing order"},
        {"hz,gain\n100,1\n200,3000\n"sv,
         "3: gain \"3000\" is out of range (magnitude must be at most 2048)"},
        {"hz,gain_db\n# nothing yet\n"sv, "1: the header names hz but no points follow"},
        {"bin,gain\n1,2\0\n"sv, "2: contains a NUL byte (not a text file?)"},
    };
    for (const auto& c : cases) {
        // Copying from the string_view keeps its full length; going through a C string would cut
        // the last case at its NUL and lose what it tests.
        const std::string text(c.text);
        // Fresh objects for each case, so a message left by an earlier refusal cannot satisfy a
        // later comparison.
        CsvCeilings result;
        std::string error;
        EXPECT_FALSE(parseCeilingCsv(text, "t.csv", 48000, result, error)) << c.text;
        // The whole message is compared, so any change to the parser's wording must be made in
        // this table too.
        EXPECT_EQ(error, std::string("t.csv:") + c.message) << c.text;
    }
}

TEST(CeilingCsv, MessagesCarryTheSourceName) {
    CsvCeilings result;
    std::string error;
    const std::string text = "bin,gain\n1,1\n2,1\n3,1\n4,1\n5,1\n6,4096\n";
    EXPECT_FALSE(parseCeilingCsv(text, "ceilings.csv", 48000, result, error));
    EXPECT_EQ(error,
              "ceilings.csv:7: gain \"4096\" is out of range (magnitude must be at most 2048)");
}

// Whatever a line holds, a message repeats little of it and nothing that
// drives a terminal.
TEST(CeilingCsv, MessagesQuoteInputBrieflyAndSafely) {
    // An escape sequence that sets a terminal's title, then a mebibyte of filler, in the header
    // row. The next text puts a mebibyte of escape characters in a gain field instead.
    const std::string longHeader = "\x1b]0;title\x07" + std::string(1 << 20, 'x') + "\n";
    const std::string longField = "bin,gain\n1," + std::string(1 << 20, '\x1b') + "\n";
    for (const std::string& text : {longHeader, longField}) {
        CsvCeilings result;
        std::string error;
        EXPECT_FALSE(parseCeilingCsv(text, "t.csv", 48000, result, error));
        // The limit applies to the finished message, where a control byte written out as \x1b
        // takes four characters, so escaping must not multiply the length.
        EXPECT_LT(error.size(), 400u) << error.substr(0, 400);
        EXPECT_EQ(error.find('\x1b'), std::string::npos);
        EXPECT_EQ(error.find('\x07'), std::string::npos);
        // Both messages must also contain "bytes)", so the shortened quote comes with a size note.
        EXPECT_NE(error.find("bytes)"), std::string::npos) << error;
    }
}

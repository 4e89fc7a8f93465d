// The parameter file itself: fixed-point words, the file image, and reading
// it back by the product's loading rules through the core's decode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/default_curve.h"
#include "core/parameter_block.h"
#include "tests/tools/params_test_support.h"
#include "tools/params/param_file.h"

using namespace bwparams;

TEST(FixedPoint, RoundsToNearestAndRefusesWhatAWordCannotHold) {
    // One step of a word, 2^-20. It is a power of two, so the multiples below that sit on a
    // rounding boundary are exact doubles.
    const double lsb = 1.0 / 1048576.0;
    // Rounding and range meet at the ends. 2048 - lsb / 4 scales to 2^31 - 0.25 and rounds to
    // 2^31, one more than a word holds, so 0x7FFFFFFF is expected. The negative counterpart rounds
    // to -2^31, which is INT32_MIN and fits. One whole step beyond 2048 is refused.
    const struct {
        double value;
        FixedPointResult result;
        int32_t word;
    } cases[] = {
        {1.0, FixedPointResult::Ok, 0x00100000},
        {0.5, FixedPointResult::Ok, 0x00080000},
        {-1.0, FixedPointResult::Ok, -0x00100000},
        {0.0, FixedPointResult::Ok, 0},
        {1.6, FixedPointResult::Ok, 0x0019999A},  // 1677721.6 rounds up
        {0.1, FixedPointResult::Ok, 104858},      // 104857.6
        {lsb * 0.49, FixedPointResult::Ok, 0},
        {lsb * 0.5, FixedPointResult::Ok, 1},  // halves away from zero
        {-lsb * 0.5, FixedPointResult::Ok, -1},
        {lsb * 1.51, FixedPointResult::Ok, 2},
        {2047.0, FixedPointResult::Ok, 2047 * 1048576},
        {2048.0 - lsb, FixedPointResult::Ok, 0x7FFFFFFF},
        {-(2048.0 - lsb), FixedPointResult::Ok, -0x7FFFFFFF},
        // 2048 has no word; the largest reads back as 2048 (see the round
        // trip test), and -2048 is the smallest word exactly.
        {2048.0 - lsb / 4, FixedPointResult::Ok, 0x7FFFFFFF},
        {-(2048.0 - lsb / 4), FixedPointResult::Ok, INT32_MIN},
        {2048.0, FixedPointResult::Ok, 0x7FFFFFFF},
        {-2048.0, FixedPointResult::Ok, INT32_MIN},
        {2048.0 + lsb, FixedPointResult::OutOfRange, 0},
        {-2048.0 - lsb, FixedPointResult::OutOfRange, 0},
        {1e300, FixedPointResult::OutOfRange, 0},
        {INFINITY, FixedPointResult::NotFinite, 0},
        {-INFINITY, FixedPointResult::NotFinite, 0},
        {NAN, FixedPointResult::NotFinite, 0},
    };
    for (const auto& c : cases) {
        // A starting value that no case expects, so a conversion that reports Ok without writing
        // the word fails. After a refusal the word is not checked.
        int32_t word = 12345;
        EXPECT_EQ(toFixedPoint(c.value, word), c.result) << c.value;
        if (c.result == FixedPointResult::Ok) {
            EXPECT_EQ(word, c.word) << c.value;
        }
    }
}

TEST(ParameterFileImage, IsTheWordsLittleEndianThenZeros) {
    CeilingWords words{};
    for (int k = 0; k < kBinCount; ++k) {
        // The product exceeds 32 bits for larger k. Unsigned arithmetic wraps by definition, where
        // signed overflow would be undefined.
        words[k] = static_cast<int32_t>(0x01020304u * static_cast<uint32_t>(k + 1));
    }
    // Sets the top bit and the lowest bit, so the sign bit must come out in the fourth byte and
    // the 1 in the first.
    words[0] = static_cast<int32_t>(0x80000001u);
    const std::vector<uint8_t> file = buildParameterFile(words);
    // The image is 8192 words of four bytes. The 1024 ceilings take the first 4096 bytes and the
    // rest stays zero.
    ASSERT_EQ(file.size(), 32768u);
    EXPECT_EQ(file[0], 0x01);
    EXPECT_EQ(file[3], 0x80);
    // Word 1 is 0x02040608: the least significant byte comes first.
    EXPECT_EQ(file[4], 0x08);
    EXPECT_EQ(file[5], 0x06);
    EXPECT_EQ(file[6], 0x04);
    EXPECT_EQ(file[7], 0x02);
    EXPECT_EQ(wordsOf(file), words);
    for (std::size_t i = 4096; i < file.size(); ++i) {
        ASSERT_EQ(file[i], 0) << "byte " << i;
    }
}

TEST(ParameterFileImage, CoreDecodesWhatWasEncodedWithinRounding) {
    // Values across the whole range, from a fixed sequence.
    CeilingTable values{};
    CeilingWords words{};
    uint32_t state = 12345;
    for (int k = 0; k < kBinCount; ++k) {
        // Each step depends only on the previous state and wraps at 32 bits, so every run tests
        // the same values and a failing bin can be reproduced.
        state = state * 1664525u + 1013904223u;
        const double unit = (state >> 8) / 16777216.0;  // [0, 1)
        // Every third bin is spread evenly over 0 to 4. The others are spread by exponent from
        // 2^-11 up to 2^11, so small and large magnitudes are both covered.
        const double magnitude = k % 3 == 0 ? unit * 4.0 : std::pow(2.0, unit * 22.0 - 11.0);
        // Every fifth value is negative, and the cap keeps the magnitude below 2048 so that each
        // conversion must succeed.
        values[k] = (k % 5 == 0 ? -1.0 : 1.0) * std::min(magnitude, 2047.99);
        ASSERT_EQ(toFixedPoint(values[k], words[k]), FixedPointResult::Ok) << values[k];
    }
    const std::vector<uint8_t> file = buildParameterFile(words);
    const CeilingTable decoded = decodeWithCore(blockFromBytes(file.data(), file.size()));
    // Two routes to the core's decode, through a block and from the file bytes, must give
    // identical tables.
    EXPECT_EQ(decoded, coreDecodeOfFile(file));
    for (int k = 0; k < kBinCount; ++k) {
        // Half a step of 2^-20, then up to two single-precision roundings.
        const double bound = std::ldexp(1.0, -21) + std::fabs(values[k]) * std::ldexp(1.0, -23);
        EXPECT_NEAR(decoded[k], values[k], bound) << "bin " << k;
    }
}

TEST(ParameterFileLoading, FollowsTheProductsFillAndLengthRules) {
    // Longer than the 32768 bytes that are read, so the tail can show that it is ignored.
    std::vector<uint8_t> full(40000);
    for (std::size_t i = 0; i < full.size(); ++i) {
        full[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // The fill word is 67372036. Single precision has steps of 8 at that size, so it becomes
    // 67372032, and that over 2^20 is exactly this constant; the exact comparisons below rely on
    // it.
    const double fill = 64.2509765625;  // 0x04040404 / 2^20
    {
        // 100 bytes: words 0..24 from the file, the rest 0x04040404.
        const ParameterBlock block = blockFromBytes(full.data(), 100);
        // The fill covers the first 8192 bytes, which is 2048 words, so word 2047 is the last to
        // hold it.
        for (int w = 25; w < 2048; ++w) {
            ASSERT_EQ(block[w], 0x04040404) << w;
        }
        EXPECT_EQ(block[2048], 0);  // past the filled bytes
        const CeilingTable t = decodeWithCore(block);
        EXPECT_EQ(t[25], fill);
        EXPECT_EQ(t[1023], fill);
        EXPECT_NE(t[24], fill);
    }
    {
        // A partial word keeps 4s in the bytes the file lacks.
        const uint8_t bytes[6] = {0, 0, 0x10, 0, 0xAA, 0xBB};
        const ParameterBlock block = blockFromBytes(bytes, 6);
        EXPECT_EQ(block[0], 0x00100000);
        EXPECT_EQ(static_cast<uint32_t>(block[1]), 0x0404BBAAu);
        EXPECT_EQ(block[2], 0x04040404);
    }
    {
        // Beyond 32768 bytes nothing is read; beyond 4096 nothing is decoded.
        const ParameterBlock a = blockFromBytes(full.data(), full.size());
        std::vector<uint8_t> changed = full;
        for (std::size_t i = 32768; i < changed.size(); ++i) {
            // Flipping all bits changes every byte in the range, so a single one that was read
            // would alter the block.
            changed[i] ^= 0xFF;
        }
        EXPECT_EQ(blockFromBytes(changed.data(), changed.size()), a);
        // These bytes do reach the block, so only the decoded tables are compared after this
        // change.
        for (std::size_t i = 4096; i < 32768; ++i) {
            changed[i] ^= 0xFF;
        }
        EXPECT_EQ(decodeWithCore(blockFromBytes(changed.data(), changed.size())),
                  decodeWithCore(a));
    }
}

class ParameterFileOnDisk : public ScratchDir {};

TEST_F(ParameterFileOnDisk, LoadsAShortFileAndReportsItsSize) {
    CeilingWords words{};
    for (int k = 0; k < kBinCount; ++k) {
        // k * 2^20 is the word for exactly k, and the largest, 1023 * 2^20, still fits in 31 bits.
        words[k] = k * 1048576;
    }
    std::vector<uint8_t> file = buildParameterFile(words);
    // Cuts off only the zero padding; all 1024 ceiling words remain.
    file.resize(4096);
    writeBytes(path("ceil.dat"), file);
    LoadedFile loaded;
    std::string error;
    ASSERT_TRUE(loadParameterFile(path("ceil.dat"), loaded, error)) << error;
    EXPECT_EQ(loaded.fileBytes, 4096u);
    EXPECT_EQ(loaded.bytesRead, 4096u);
    const CeilingTable t = decodeWithCore(loaded.block);
    for (int k = 0; k < kBinCount; ++k) {
        ASSERT_EQ(t[k], static_cast<double>(k));
    }

    // Grows the 4096 bytes to 50000 with 0x77. The load must report the true file size but stop
    // reading at 32768.
    file.resize(50000, 0x77);
    writeBytes(path("long.dat"), file);
    ASSERT_TRUE(loadParameterFile(path("long.dat"), loaded, error)) << error;
    EXPECT_EQ(loaded.fileBytes, 50000u);
    EXPECT_EQ(loaded.bytesRead, 32768u);

    EXPECT_FALSE(loadParameterFile(path("missing.dat"), loaded, error));
    EXPECT_NE(error.find("missing.dat: cannot open"), std::string::npos) << error;
}

TEST(BuiltInCeilings, AreTheCurveFromBeforeAnyDecode) {
    // Even a decode straight into the core's table, with nothing restoring
    // it, leaves the tool's copy of the default alone.
    double saved[1024];
    // The core's table is shared by all tests in the process, so it is saved here and put back at
    // the end. The checks between are EXPECT and not ASSERT, because a fatal failure would return
    // before the restore.
    std::memcpy(saved, binCeilingTable, sizeof saved);
    // 8192 words make up a whole parameter block of 32768 bytes.
    std::vector<int32_t> zeros(8192, 0);
    decodeParameterBlock(zeros.data());
    const CeilingTable& d = builtInCeilings();
    EXPECT_EQ(d[0], 10.705684);
    EXPECT_EQ(d[2], 120.095734);
    EXPECT_EQ(d[104], 0.979716);
    EXPECT_EQ(d[853], 0.979885);
    EXPECT_EQ(d[1023], 1.0);
    std::memcpy(binCeilingTable, saved, sizeof saved);
}

TEST(BuiltInCeilings, DecodeWithCoreLeavesTheCoreTableAsItWas) {
    double before[1024];
    std::memcpy(before, binCeilingTable, sizeof before);
    ParameterBlock block{};
    // 0x00300000 is 3 * 2^20, so every ceiling decodes to exactly 3.
    block.fill(0x00300000);
    const CeilingTable t = decodeWithCore(block);
    EXPECT_EQ(t[500], 3.0);
    // Compares the table byte for byte, so the decode must have put back the same bits and not
    // merely equal numbers.
    EXPECT_EQ(std::memcmp(before, binCeilingTable, sizeof before), 0);
}

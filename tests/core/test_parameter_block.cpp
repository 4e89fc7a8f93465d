// Decoding of the parameter block into the ceiling table.
#include <gtest/gtest.h>

#include <vector>

#include "core/parameter_block.h"
#include "tests/core/core_test_support.h"

TEST(ParameterBlock, DecodesFixedPointWordsThroughSinglePrecision) {
    CeilingTableGuard guard;
    const struct {
        uint32_t word;
        double value;
    } cases[] = {
        {0x00100000u, 1.0},           {0x00080000u, 0.5},
        {0xFFF00000u, -1.0},          {0x0019999Au, 1.6000003814697266},
        {0x01000001u, 16.0},          {0x7FFFFFFFu, 2048.0},
        {0x80000000u, -2048.0},       {1u, 9.5367431640625e-07},
        {0x04040404u, 64.2509765625},
    };
    std::vector<int32_t> block(8192, 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        block[i] = static_cast<int32_t>(cases[i].word);
    }
    EXPECT_EQ(decodeParameterBlock(block.data()), 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(binCeilingTable[i], cases[i].value) << std::hex << cases[i].word;
    }
    EXPECT_EQ(binCeilingTable[1023], 0.0);
}

TEST(ParameterBlock, EveryBinTakesItsWordAndNullChangesNothing) {
    CeilingTableGuard guard;
    std::vector<int32_t> block(8192);
    for (int k = 0; k < 8192; ++k) {
        // Word k decodes to k; the words past 1023 are never read.
        block[k] = k < 1024 ? k * 1048576 : -1;
    }
    decodeParameterBlock(block.data());
    for (int k = 0; k < 1024; ++k) {
        ASSERT_EQ(binCeilingTable[k], static_cast<double>(k));
    }
    EXPECT_EQ(decodeParameterBlock(nullptr), 0);
    EXPECT_EQ(binCeilingTable[700], 700.0);
}

TEST(ParameterBlock, CoreConfigureDecodesOnlyWhenTheBlockIsAdopted) {
    CeilingTableGuard guard;
    std::vector<int32_t> block(8192, 0x00200000);  // 2.0 everywhere
    CoreConfig config = makeConfig(1, 2, 48000, block.data());
    ASSERT_EQ(coreConfigure(&config), CORE_OK);
    EXPECT_EQ(binCeilingTable[5], 2.0);

    // A later configuration with a null block keeps the decoded table.
    config.paramBlock = nullptr;
    ASSERT_EQ(coreConfigure(&config), CORE_OK);
    EXPECT_EQ(binCeilingTable[5], 2.0);

    // A configuration that fails before the block is looked at decodes nothing.
    std::vector<int32_t> other(8192, 0x00300000);
    config.paramBlock = other.data();
    config.paramWordCount = 1024;
    EXPECT_EQ(coreConfigure(&config), CORE_ERR_CONFIG);
    EXPECT_EQ(binCeilingTable[5], 2.0);
}

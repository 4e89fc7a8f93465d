// loadParameterFile: the default configuration, the parameter storage and
// the configuration it hands the core.
#include <algorithm>

#include "core/core_state.h"
#include "core/default_curve.h"
#include "tests/apo/bridge/bridge_fixture.h"

namespace bridgetest {
namespace {

// Checks what loadParameterFile leaves behind: the words in paramStorage, the record given to the
// core, the reported result and the ceilings the core decodes. Most tests write a file of known
// bytes, load it and compare the storage or the decoded table with values worked out from those
// same bytes. The paramBlock pointer shows whether the file counts: it is the bridge's own storage
// from 4096 bytes up, and null when the built-in curve applies. Removing the file between loads
// shows what a bridge keeps and what a new load replaces.
constexpr int32_t kFill = 0x04040404;

// Neighbouring bytes differ by 13 modulo 256, so shifted or swapped bytes show up. The first four
// are 1, 14, 27 and 40, which wordOf joins to 0x281B0E01.
std::vector<uint8_t> fileBytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 13 + 1);  // never a run of 4s
    }
    return bytes;
}

// Joins four bytes with the lowest first, whatever the host's byte order. The casts to unsigned
// keep a top byte of 0x80 or more from being shifted into the sign of an int. The caller must make
// sure that all four bytes exist.
int32_t wordOf(const std::vector<uint8_t>& bytes, size_t word) {
    const size_t at = word * 4;
    return static_cast<int32_t>(
        static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
        static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24);
}

TEST_F(BridgeTest, LoadReadsTheFileOverAFillOfFours) {
    struct Case {
        const char* name;
        bool exists;
        size_t bytes;
    };
    const Case cases[] = {
        {"no file", false, 0},
        {"empty file", true, 0},
        {"100 bytes", true, 100},
        // One, two and three bytes into word 25: a loader that takes whole
        // words (dropping the partial one, or padding it with zeros) leaves a
        // different word there than one that reads bytes over the fill.
        {"101 bytes: a partial last word", true, 101},
        {"102 bytes: a partial last word", true, 102},
        {"103 bytes: a partial last word", true, 103},
        {"8192 bytes", true, 8192},
        {"longer than the storage", true, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::reset();
        const std::vector<uint8_t> bytes = fileBytes(c.bytes);
        if (c.exists) {
            testenv::writeParameterFile(bytes);
        }
        auto bridge = std::make_unique<EngineBridge>();
        const ParameterFileLoad load = bridge->loadParameterFile();

        const size_t fileWords = c.bytes / 4;
        for (size_t i = 0; i < 8192; ++i) {
            int32_t expected = 0;  // never touched: only the first 8192 bytes are filled
            if (i < fileWords) {
                expected = wordOf(bytes, i);
            } else if (i == fileWords && c.bytes % 4 != 0) {
                // The bytes the file lacks keep the fill value 4.
                std::vector<uint8_t> word(4, 0x04);
                std::copy(bytes.begin() + static_cast<long>(i * 4), bytes.end(), word.begin());
                expected = wordOf(word, 0);
                // The file's bytes in this word are neither the fill nor 0, so
                // the word differs from both a dropped and a zero-padded one.
                for (size_t b = i * 4; b < c.bytes; ++b) {
                    ASSERT_NE(bytes[b], 0x04) << "byte " << b;
                    ASSERT_NE(bytes[b], 0x00) << "byte " << b;
                }
                ASSERT_NE(expected, kFill);
            } else if (i < 2048) {
                expected = kFill;
            }
            ASSERT_EQ(bridge->paramStorage()[i], expected) << "word " << i;
        }
        // A file too short for the 1024 ceilings is read but not used: its
        // missing ceilings would all read 64 (+36 dB).
        const bool used = c.exists && c.bytes >= 4096;
        const int32_t* block = used ? bridge->paramStorage() : nullptr;
        EXPECT_EQ(bridge->getConfig().paramBlock, block);
        EXPECT_EQ(bridge->core().activeConfig.paramBlock, block);  // what the core was given
        EXPECT_EQ(load.result, !c.exists ? ParameterFileLoad::Result::Missing
                               : used    ? ParameterFileLoad::Result::Used
                                         : ParameterFileLoad::Result::TooShort);
        EXPECT_EQ(load.bytes, std::min<size_t>(c.bytes, 32768));
    }
}

TEST_F(BridgeTest, FileShorterThanTheCeilingsKeepsTheBuiltInCurve) {
    struct Case {
        size_t bytes;
        bool used;
    };
    // 4095 bytes miss the last byte of ceiling 1023; 4096 hold them all.
    const Case cases[] = {{0, false}, {100, false}, {4095, false}, {4096, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.bytes << " bytes");
        testenv::reset();
        // Every ceiling 2.0, so that a used file shows in every entry.
        std::vector<uint8_t> bytes(c.bytes);
        for (size_t i = 0; i < c.bytes; ++i) {
            bytes[i] = i % 4 == 2 ? 0x20 : 0x00;
        }
        testenv::writeParameterFile(bytes);
        auto bridge = std::make_unique<EngineBridge>();
        bridge->loadParameterFile();
        for (int k = 0; k < 1024; ++k) {
            ASSERT_EQ(bridge->core().binCeilingTable[k], c.used ? 2.0 : defaultCeilingCurve[k])
                << "bin " << k;
        }
    }
}

TEST_F(BridgeTest, EachBridgeDecodesItsOwnFileIntoItsOwnTable) {
    std::vector<uint8_t> bytes(4096, 0);
    for (size_t i = 2; i < bytes.size(); i += 4) {
        bytes[i] = 0x30;  // 3.0
    }
    testenv::writeParameterFile(bytes);
    auto withFile = std::make_unique<EngineBridge>();
    withFile->loadParameterFile();
    testenv::reset();
    auto without = std::make_unique<EngineBridge>();
    without->loadParameterFile();
    // The last file loaded no longer serves every stream.
    EXPECT_EQ(withFile->core().binCeilingTable[100], 3.0);
    EXPECT_EQ(without->core().binCeilingTable[100], defaultCeilingCurve[100]);
    // And reconfiguring one decodes only its own block again.
    ASSERT_TRUE(without->applyConfig());
    EXPECT_EQ(withFile->core().binCeilingTable[100], 3.0);
}

TEST_F(BridgeTest, LoadSetsTheDefaultConfigurationAndKeepsTheRest) {
    testenv::writeParameterFile(fileBytes(4100));
    EngineBridge bridge;
    CoreConfig before = passThroughConfig();
    before.sampleRate = 44100;
    before.channelCount = 1;
    before.framesPerCall = 480;
    for (int i = 0; i < 16; ++i) {
        before.controlWords[i] = 100 + i;
    }
    before.controlWords[15] = -1;
    before.paramWordCount = 1024;
    bridge.setConfig(before);
    { bridge.clearCore(); }

    bridge.loadParameterFile();

    const CoreConfig after = bridge.getConfig();
    EXPECT_EQ(after.sampleRate, 48000);
    EXPECT_EQ(after.channelCount, 2);
    EXPECT_EQ(after.framesPerCall, 480);
    EXPECT_EQ(after.mode, 1);
    EXPECT_EQ(after.controlWords[0], 1);
    for (int i = 1; i < 16; ++i) {
        EXPECT_EQ(after.controlWords[i], before.controlWords[i]) << "control word " << i;
    }
    EXPECT_EQ(after.paramWordCount, 8192);
    EXPECT_EQ(after.paramBlock, bridge.paramStorage());

    // The core took the same record and is ready again.
    EXPECT_EQ(bridge.core().state.lifecycle, CORE_READY);
    EXPECT_EQ(bridge.core().state.lastError, CORE_OK);
    EXPECT_EQ(bridge.core().activeConfig.sampleRate, 48000);
    EXPECT_EQ(bridge.core().activeConfig.channelCount, 2);
    EXPECT_EQ(bridge.core().activeConfig.mode, 1);
    EXPECT_EQ(bridge.core().activeConfig.controlWords[3], 103);
}

TEST_F(BridgeTest, EveryLoadStartsFromTheFillAgain) {
    testenv::writeParameterFile(fileBytes(4400));
    EngineBridge bridge;
    bridge.loadParameterFile();
    ASSERT_EQ(bridge.paramStorage()[1099], wordOf(fileBytes(4400), 1099));
    testenv::reset();  // the file is gone
    bridge.loadParameterFile();
    EXPECT_EQ(bridge.paramStorage()[0], kFill);
    EXPECT_EQ(bridge.paramStorage()[1099], kFill);
    EXPECT_EQ(bridge.getConfig().paramBlock, nullptr);
}

}  // namespace
}  // namespace bridgetest

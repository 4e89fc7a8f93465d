// The "Log" switch and the two raw capture files.
#ifdef _WIN32
#include <windows.h>
#endif

#include <cmath>

#include "tests/apo/bridge/bridge_fixture.h"

namespace bridgetest {
namespace {

// Checks when a bridge writes the core's 16-bit input and output to raw files, and what ends up in
// them. A capturing test puts the files in place and turns "Log" on before makeBridge, because the
// switch and the files count when the bridge is created. It then plays chunks through process and
// compares file sizes while the bridge lives. The bridge is released before the contents are read
// back, and concat joins the played blocks, in playing order, into the samples such a file should
// hold.
std::vector<int16_t> concat(std::initializer_list<std::vector<int16_t>> parts) {
    std::vector<int16_t> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The bridge opens existing files but creates none, so both must be here before makeBridge. The
// folder comes first because writing a file does not create it. Each file gets 100 samples, 200
// bytes, so that a cut to zero length shows, and the two seeds differ so that swapped files would
// show too.
void prepareCaptureFiles() {
    testenv::createCaptureFolder();
    testenv::writeCaptureFile(CaptureFile::Input, pattern(100, 1));
    testenv::writeCaptureFile(CaptureFile::Output, pattern(100, 2));
}

TEST_F(BridgeTest, LogSwitchIsOnOnlyForTheNumberOne) {
    struct Case {
        const char* name;
        bool present;
        uint32_t value;
        bool expected;
    };
    // The values near 1 catch looser tests: 2 would pass a check for non-zero, and 0x101 a check
    // of the low byte alone.
    const Case cases[] = {
        {"absent", false, 0, false},   {"0", true, 0, false},
        {"1", true, 1, true},          {"2", true, 2, false},
        {"0x101", true, 0x101, false}, {"all bits", true, 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.present) {
            testenv::setLogDword(c.value);
        } else {
            testenv::removeLog();
        }
        EXPECT_EQ(EngineBridge::isDumpEnabled(), c.expected);
    }
}

#ifdef _WIN32
// Each entry holds a one in its own type, so a refusal can only come from the type and not from
// the value. The binary entry even has the same four bytes as the REG_DWORD that turns the switch
// on.
TEST_F(BridgeTest, LogSwitchMustBeARegDword) {
    const DWORD one = 1;
    // Stored little-endian, this is the byte sequence 00 00 00 01, which is 1 when read as
    // big-endian.
    const DWORD bigEndianOne = 0x01000000;
    const uint64_t wideOne = 1;
    const wchar_t text[] = L"1";
    struct Case {
        const char* name;
        DWORD type;
        const void* data;
        DWORD bytes;
    };
    const Case cases[] = {
        {"string", REG_SZ, text, sizeof text},
        {"64-bit number", REG_QWORD, &wideOne, sizeof wideOne},
        {"binary", REG_BINARY, &one, sizeof one},
        {"big-endian number", REG_DWORD_BIG_ENDIAN, &bigEndianOne, sizeof bigEndianOne},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::setLogRaw(c.type, c.data, c.bytes);
        EXPECT_FALSE(EngineBridge::isDumpEnabled());
    }
    // The switch is shown to be on first; otherwise the false after the key is removed could be
    // left over from the refused types above.
    testenv::setLogDword(1);
    ASSERT_TRUE(EngineBridge::isDumpEnabled());
    testenv::removeSettingsKey();
    EXPECT_FALSE(EngineBridge::isDumpEnabled());
}
#endif

TEST_F(BridgeTest, CaptureFilesReceiveTheCoresInputAndOutput) {
    prepareCaptureFiles();
    testenv::setLogDword(1);
    auto bridge = makeBridge();
    ASSERT_TRUE(bridge->capturesInput());
    ASSERT_TRUE(bridge->capturesOutput());
    // Opening cut the prepared content away.
    EXPECT_EQ(testenv::captureFileSize(CaptureFile::Input), 0);
    EXPECT_EQ(testenv::captureFileSize(CaptureFile::Output), 0);

    const std::vector<int16_t> block = pattern(2048, 3);  // 1024 frames: straight through
    const std::vector<int16_t> silence(960, 0);
    const std::vector<int16_t> queued = pattern(960, 4);  // 480 frames: into the FIFOs
    const std::vector<int16_t> refused = pattern(2048, 5);
    std::vector<float> dst;
    ASSERT_TRUE(process(*bridge, floatsFor(block), dst));
    EXPECT_EQ(testenv::captureFileSize(CaptureFile::Input), 4096);
    EXPECT_EQ(testenv::captureFileSize(CaptureFile::Output), 4096);
    ASSERT_TRUE(process(*bridge, floatsFor(silence), dst));
    ASSERT_TRUE(process(*bridge, floatsFor(queued), dst));
    EXPECT_EQ(testenv::captureFileSize(CaptureFile::Input), 4096 + 1920 + 1920);
    EXPECT_EQ(testenv::captureFileSize(CaptureFile::Output), 4096 + 1920 + 1920);

    { bridge->clearCore(); }
    EXPECT_FALSE(process(*bridge, floatsFor(refused), dst));
    // Only the input side grows for a refused core call.
    EXPECT_EQ(testenv::captureFileSize(CaptureFile::Input), 4096 + 1920 + 1920 + 4096);
    EXPECT_EQ(testenv::captureFileSize(CaptureFile::Output), 4096 + 1920 + 1920);

    bridge.reset();
    EXPECT_EQ(testenv::readCaptureFile(CaptureFile::Input),
              concat({block, silence, queued, refused}));
    // The queued chunk met the FIFOs' block of silence.
    EXPECT_EQ(testenv::readCaptureFile(CaptureFile::Output),
              concat({block, silence, std::vector<int16_t>(960, 0)}));
}

// Pins that the input file holds what the core is handed, after scaling by the peak, rounding and
// clamping, and not a separate conversion of the floats.
TEST_F(BridgeTest, CaptureHoldsTheSixteenBitValuesOfTheConversion) {
    prepareCaptureFiles();
    testenv::setLogDword(1);
    auto bridge = makeBridge();
    std::vector<float> src(2048, 0.0f);
    // With the peak at 3.0, 0.5 becomes 0.5 / 3 * 32768 = 5461.33, plus 0.5 and truncated 5461.
    // 3/65536 becomes exactly 0.5 and rounds up to 1, while 3.0 would reach 32768 and is clamped
    // to 32767.
    const float in[] = {0.5f, -1.0f, 3.0f / 65536.0f, 3.0f, -3.0f, 1.5f};
    std::copy(std::begin(in), std::end(in), src.begin());
    std::vector<float> dst;
    ASSERT_TRUE(process(*bridge, src, dst));
    bridge.reset();
    const std::vector<int16_t> captured = testenv::readCaptureFile(CaptureFile::Input);
    ASSERT_EQ(captured.size(), 2048u);
    // The chunk raised the peak to 3.0 before it was converted.
    const std::vector<int16_t> expected = {5461, -10923, 1, 32767, -32768, 16384};
    EXPECT_EQ(std::vector<int16_t>(captured.begin(), captured.begin() + 6), expected);
}

TEST_F(BridgeTest, CaptureNeedsTheFilesAndNeverCreatesThem) {
    struct Case {
        const char* name;
        bool folder;
        bool inputFile;
        bool outputFile;
    };
    const Case cases[] = {
        {"no folder", false, false, false},
        {"empty folder", true, false, false},
        {"only the input file", true, true, false},
        {"only the output file", true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testenv::reset();
        testenv::setLogDword(1);
        if (c.folder) {
            testenv::createCaptureFolder();
        }
        if (c.inputFile) {
            testenv::writeCaptureFile(CaptureFile::Input, pattern(10, 1));
        }
        if (c.outputFile) {
            testenv::writeCaptureFile(CaptureFile::Output, pattern(10, 2));
        }
        auto bridge = makeBridge();
        EXPECT_EQ(bridge->capturesInput(), c.inputFile);
        EXPECT_EQ(bridge->capturesOutput(), c.outputFile);

        // Processing is the same with or without capture.
        const std::vector<int16_t> samples = pattern(2048, 6);
        std::vector<float> dst;
        ASSERT_TRUE(process(*bridge, floatsFor(samples), dst));
        EXPECT_EQ(dst, fromPcm(samples, 2.0f));
        bridge.reset();

        EXPECT_EQ(testenv::captureFolderExists(), c.folder);
        EXPECT_EQ(testenv::captureFileExists(CaptureFile::Input), c.inputFile);
        EXPECT_EQ(testenv::captureFileExists(CaptureFile::Output), c.outputFile);
        EXPECT_EQ(testenv::captureFileSize(CaptureFile::Input), c.inputFile ? 4096 : -1);
        EXPECT_EQ(testenv::captureFileSize(CaptureFile::Output), c.outputFile ? 4096 : -1);
    }
}

TEST_F(BridgeTest, FilesAreLeftAloneWhileLogIsOff) {
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "Log 0" : "no Log");
        prepareCaptureFiles();
        if (present) {
            testenv::setLogDword(0);
        } else {
            testenv::removeLog();
        }
        auto bridge = makeBridge();
        EXPECT_EQ(bridge->capturesInput(), false);
        EXPECT_EQ(bridge->capturesOutput(), false);
        std::vector<float> dst;
        ASSERT_TRUE(process(*bridge, floatsFor(pattern(2048, 7)), dst));
        EXPECT_FALSE(testenv::captureFileHeldOpen(CaptureFile::Input));
        bridge.reset();
        EXPECT_EQ(testenv::readCaptureFile(CaptureFile::Input), pattern(100, 1));
        EXPECT_EQ(testenv::readCaptureFile(CaptureFile::Output), pattern(100, 2));
    }
}

TEST_F(BridgeTest, SwitchIsReadOnlyWhenABridgeIsCreated) {
    prepareCaptureFiles();
    testenv::setLogDword(1);
    auto capturing = makeBridge();
    testenv::setLogDword(0);
    auto quiet = makeBridge();
    EXPECT_TRUE(capturing->capturesInput());
    EXPECT_EQ(quiet->capturesInput(), false);
    std::vector<float> dst;
    ASSERT_TRUE(process(*capturing, floatsFor(pattern(2048, 8)), dst));
    EXPECT_EQ(testenv::captureFileSize(CaptureFile::Input), 4096);
}

TEST_F(BridgeTest, CaptureFilesAreReleasedWithTheBridge) {
    prepareCaptureFiles();
    testenv::setLogDword(1);
    auto bridge = makeBridge();
    EXPECT_TRUE(testenv::captureFileHeldOpen(CaptureFile::Input));
    EXPECT_TRUE(testenv::captureFileHeldOpen(CaptureFile::Output));
    bridge.reset();
    EXPECT_FALSE(testenv::captureFileHeldOpen(CaptureFile::Input));
    EXPECT_FALSE(testenv::captureFileHeldOpen(CaptureFile::Output));
}

#ifdef _WIN32
TEST_F(BridgeTest, CaptureFilesAreOpenedForWritingOnlyAndShareWriting) {
    prepareCaptureFiles();
    testenv::setLogDword(1);
    auto bridge = makeBridge();
    ASSERT_TRUE(bridge->capturesInput());
    for (const wchar_t* name : {L"C:\\pcm\\kordex_i.raw", L"C:\\pcm\\kordex_o.raw"}) {
        // A second writer that shares only writing gets in: the bridge holds
        // no read access and lets writers share.
        HANDLE writer = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD writerError = GetLastError();
        EXPECT_NE(writer, INVALID_HANDLE_VALUE) << "error " << writerError;
        if (writer != INVALID_HANDLE_VALUE) {
            CloseHandle(writer);
        }
        // A reader is turned away: reading is not shared.
        HANDLE reader = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD error = GetLastError();
        EXPECT_EQ(reader, INVALID_HANDLE_VALUE);
        EXPECT_EQ(error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        if (reader != INVALID_HANDLE_VALUE) {
            CloseHandle(reader);
        }
    }
}
#endif

#ifndef _WIN32
// Capture files that open but refuse every write (the full device): the
// audio is what it is without capture, and nothing is reported to the
// stream.
TEST_F(BridgeTest, FailingCaptureWritesLeaveTheAudioAlone) {
    std::vector<float> input(2 * 5000);
    for (size_t i = 0; i < input.size(); ++i)
        input[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i))) * 0.5f;
    const auto playAll = [&](EngineBridge& bridge) {
        std::vector<float> out(input.size());
        for (size_t at = 0; at < 5000; at += 500)
            EXPECT_TRUE(
                BridgeTest::processPeriod(bridge, input.data() + at * 2, out.data() + at * 2, 500));
        return out;
    };
    const std::vector<float> plain = playAll(*makeBridge());

    testenv::setCapturePaths("/dev/full", "/dev/full");
    testenv::setLogDword(1);
    auto bridge = makeBridge();
    ASSERT_TRUE(bridge->capturesInput()) << "the full device did not open";
    ASSERT_TRUE(bridge->capturesOutput());
    EXPECT_EQ(playAll(*bridge), plain);
}
#endif

}  // namespace
}  // namespace bridgetest

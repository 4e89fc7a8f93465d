// brightwave-render's file reader and writer on their own: the reader takes
// the library's frames in blocks of its own and the writer collects frames
// before it hands them on, so whatever sizes a caller reads or writes in,
// every frame arrives once, in order, and a file is the same byte for byte.
// A finished file is synced before it is renamed over a file that holds
// something, and only then.
#include <sndfile.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/tools/render_test_support.h"
#include "tools/common/output_file.h"
#include "tools/render/audio_io.h"

// This process's syncs, counted on their way to the kernel: the test
// binary's fsync stands in front of the C library's for every caller,
// the file library included.
namespace {
std::atomic<int> g_syncs{0};
}
extern "C" int fsync(int fd) {
    g_syncs.fetch_add(1);
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace rendertest {
namespace {

// Every sample different (up to a long period).
Samples ramp(size_t frames, int channels) {
    Samples s(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = static_cast<float>(static_cast<int>(i % 65521) - 32760) / 32768.0f;
    }
    return s;
}

// Reads the whole file in pieces of the sizes given in turn (the last size
// repeats), then checks that the end stays the end.
Samples readInPieces(bwrender::AudioReader& reader, const std::vector<int64_t>& sizes) {
    const auto channels = static_cast<size_t>(reader.channels());
    Samples all;
    std::string error;
    size_t turn = 0;
    for (;;) {
        const int64_t want = sizes[std::min(turn++, sizes.size() - 1)];
        std::vector<float> piece(static_cast<size_t>(want) * channels, -9.0f);
        const int64_t got = reader.read(piece.data(), want, &error);
        EXPECT_GE(got, 0) << error;
        if (got <= 0) {
            break;
        }
        EXPECT_LE(got, want);
        all.insert(all.end(), piece.begin(), piece.begin() + got * static_cast<int64_t>(channels));
        // Fewer frames than asked for only at the end.
        if (got < want) {
            break;
        }
    }
    float spare[6] = {};
    EXPECT_EQ(reader.read(spare, 2, &error), 0);
    EXPECT_EQ(reader.read(spare, 2, &error), 0);
    return all;
}

TEST_F(RenderDir, ReaderGivesEveryFrameOnceWhateverThePieceSize) {
    // Just over two of the reader's blocks, in three channels: pieces that
    // end on, before and after a block's end all see the same frames.
    const size_t frames = 8192 * 2 + 37;
    const Samples source = ramp(frames, 3);
    const std::string wav = path("three.wav");
    writeAudio(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 3, source);
    // What the library decodes in one go.
    const Samples decoded = readAudio(wav);
    ASSERT_EQ(decoded.size(), source.size());
    const std::vector<std::vector<int64_t>> patterns = {
        {1}, {480}, {8191}, {8192}, {8193}, {100000}, {3, 8189, 1, 8192, 40000}, {7, 16384, 5},
    };
    for (const auto& sizes : patterns) {
        bwrender::AudioReader reader;
        std::string error;
        ASSERT_TRUE(reader.open(wav, 0, &error)) << error;
        EXPECT_EQ(readInPieces(reader, sizes), decoded) << "first piece " << sizes[0];
    }
}

TEST_F(RenderDir, ReaderOpenedAgainStartsOnTheNewFile) {
    const Samples first = ramp(9000, 2);
    Samples second = first;
    for (float& v : second) {
        v = -v;
    }
    writeAudio(path("a.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, first);
    writeAudio(path("b.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, second);
    bwrender::AudioReader reader;
    std::string error;
    ASSERT_TRUE(reader.open(path("a.wav"), 0, &error)) << error;
    std::vector<float> piece(100 * 2);
    ASSERT_EQ(reader.read(piece.data(), 100, &error), 100);
    // Frames of a.wav read ahead must not come out of b.wav.
    ASSERT_TRUE(reader.open(path("b.wav"), 0, &error)) << error;
    EXPECT_EQ(readInPieces(reader, {4096}), second);
}

// Writes samples through the writer in pieces of the sizes given in turn
// (the last repeats) and returns the clipped count.
int64_t writeInPieces(const std::string& out, const bwrender::OutputFormat& format,
                      const Samples& samples, const std::vector<int64_t>& sizes) {
    bwrender::AudioWriter writer;
    std::string error;
    EXPECT_TRUE(writer.open(out, format, &error)) << error;
    const auto channels = static_cast<int64_t>(format.channels);
    const auto frames = static_cast<int64_t>(samples.size()) / channels;
    int64_t done = 0;
    size_t turn = 0;
    while (done < frames) {
        const int64_t n = std::min(sizes[std::min(turn++, sizes.size() - 1)], frames - done);
        EXPECT_TRUE(writer.write(samples.data() + done * channels, n, &error)) << error;
        done += n;
    }
    EXPECT_TRUE(writer.commit(&error)) << error;
    return writer.clippedSamples();
}

TEST_F(RenderDir, WriterGivesTheSameFileWhateverThePieceSize) {
    const size_t frames = 8192 * 2 + 301;
    Samples samples = ramp(frames, 2);
    // Some beyond full scale, which an integer file clips and counts.
    for (size_t i = 5; i < samples.size(); i += 997) {
        samples[i] = i % 2 == 0 ? 1.5f : -1.25f;
    }
    int64_t beyond = 0;
    for (float v : samples) {
        beyond += v > 1.0f || v < -1.0f ? 1 : 0;
    }
    struct Case {
        const char* name;
        int sfFormat;
        bool keepsFullRange;
    };
    const Case cases[] = {
        {"f.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true},
        {"s.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, false},
        {"s.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, false},
        {"s.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false},
    };
    const std::vector<std::vector<int64_t>> patterns = {
        {1}, {480}, {8192}, {8191, 2, 100000}, {5, 16384, 3}};
    for (const Case& c : cases) {
        bwrender::OutputFormat format;
        format.sfFormat = c.sfFormat;
        format.channels = 2;
        format.sampleRate = 48000;
        format.keepsFullRange = c.keepsFullRange;
        const std::string whole = path(std::string("whole-") + c.name);
        const int64_t clipped = writeInPieces(whole, format, samples, {1 << 20});
        EXPECT_EQ(clipped, c.keepsFullRange ? 0 : beyond) << c.name;
        Samples expected = samples;
        if (!c.keepsFullRange) {
            for (float& v : expected) {
                v = std::clamp(v, -1.0f, 1.0f);
            }
        }
        const Samples back = readAudio(whole);
        ASSERT_EQ(back.size(), expected.size()) << c.name;
        if (c.keepsFullRange) {
            EXPECT_EQ(back, expected) << c.name;
        }
        for (const auto& sizes : patterns) {
            const std::string pieces = path(std::string("pieces-") + c.name);
            EXPECT_EQ(writeInPieces(pieces, format, samples, sizes), clipped) << c.name;
            EXPECT_EQ(readBytes(pieces), readBytes(whole)) << c.name << " first " << sizes[0];
        }
    }
}

// A crash right after a run must not leave an empty file where a full one
// was, so the bytes reach the disk before a rename over a file that holds
// something; a new name has nothing to lose and is not synced (a batch of
// new files would spend a fifth of its time there).
TEST_F(RenderDir, OnlyAFileThatReplacesOneIsSyncedFirst) {
    bwrender::OutputFormat format;
    format.sfFormat = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    format.channels = 2;
    const Samples samples = ramp(1000, 2);
    std::ofstream(path("old.wav")) << "the old file";
    std::filesystem::create_symlink(path("old.wav"), path("link.wav"));
    std::filesystem::create_symlink(path("none.wav"), path("dangling.wav"));
    struct Case {
        const char* name;
        bool synced;
    };
    const Case cases[] = {
        {"new.wav", false}, {"old.wav", true}, {"link.wav", true}, {"dangling.wav", false}};
    for (const Case& c : cases) {
        const int before = g_syncs.load();
        writeInPieces(path(c.name), format, samples, {4096});
        EXPECT_EQ(g_syncs.load() > before, c.synced) << c.name;
        EXPECT_EQ(readAudio(path(c.name)).size(), samples.size()) << c.name;
    }

    // A batch's worker writes a new staged file; the batch syncs it when it
    // places it over a file that holds something.
    for (const Case& c : {Case{"placed-new.wav", false}, Case{"new.wav", true}}) {
        writeInPieces(path("staged.wav"), format, samples, {4096});
        const int before = g_syncs.load();
        std::string error;
        ASSERT_TRUE(bwtools::placeFinishedFile(path("staged.wav"), path(c.name), &error)) << error;
        EXPECT_EQ(g_syncs.load() > before, c.synced) << c.name;
        EXPECT_EQ(readAudio(path(c.name)).size(), samples.size()) << c.name;
        EXPECT_FALSE(std::filesystem::exists(path("staged.wav")));
    }
}

}  // namespace
}  // namespace rendertest

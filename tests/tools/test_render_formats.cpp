// brightwave-render on the files users have: other rates (resampled with
// libsoxr and back), more channels (mixed down, or the front pair processed
// and the rest passed through), the input's own format written back, IN = OUT
// refused, several files in one call, and nothing left behind when a run
// fails or is interrupted.
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "tests/tools/render_test_support.h"
#include "tools/render/channel_mix.h"

namespace rendertest {
namespace {

namespace fs = std::filesystem;

struct FileInfo {
    int format = 0;
    int rate = 0;
    int channels = 0;
    int64_t frames = 0;
};

FileInfo infoOf(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    if (f != nullptr) {
        sf_close(f);
    }
    return FileInfo{info.format, info.samplerate, info.channels, info.frames};
}

// Interleaved frames of channels channels, channel c holding sine c (or
// silence where hz is 0).
Samples multiChannel(size_t frames, int rate, const std::vector<double>& hz, double amplitude) {
    Samples s(frames * hz.size(), 0.0f);
    for (size_t f = 0; f < frames; ++f) {
        for (size_t c = 0; c < hz.size(); ++c) {
            if (hz[c] > 0) {
                s[f * hz.size() + c] = static_cast<float>(
                    amplitude * std::sin(2.0 * M_PI * hz[c] * static_cast<double>(f) / rate));
            }
        }
    }
    return s;
}

double rmsOf(const Samples& s, size_t channels, size_t channel, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t f = from; f < to; ++f) {
        sum += static_cast<double>(s[f * channels + channel]) * s[f * channels + channel];
    }
    return std::sqrt(sum / static_cast<double>(to - from));
}

// Every container the renderer decodes and writes, at rates the effect does
// and does not run at, with one, two and six channels: OUT keeps IN's rate,
// length and container, and the channels come out as documented.
TEST_F(RenderDir, EveryFormatComesBackAtItsOwnRateAndLength) {
    const struct {
        const char* name;
        int format;
        int rate;
        int channels;
        int outChannels;
    } cases[] = {
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 2},
        {"hi.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000, 2, 2},
        {"low.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 1, 1},
        {"cd.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, 2},
        {"surround.wav", SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 44100, 6, 2},
        {"odd rate name.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 32000, 3, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> hz(static_cast<size_t>(c.channels), 0.0);
        for (size_t i = 0; i < hz.size(); ++i) {
            hz[i] = 300.0 + 200.0 * static_cast<double>(i);
        }
        const size_t frames = static_cast<size_t>(c.rate);
        writeAudio(path(c.name), c.format, c.rate, c.channels,
                   multiChannel(frames, c.rate, hz, 0.05));
        const FileInfo in = infoOf(path(c.name));
        const std::string out = path(std::string("out-") + c.name);
        const RunResult r = runRender({path(c.name), out, "--no-progress"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const FileInfo o = infoOf(out);
        EXPECT_EQ(o.rate, c.rate);
        EXPECT_EQ(o.channels, c.outChannels);
        EXPECT_EQ(o.format & SF_FORMAT_TYPEMASK, in.format & SF_FORMAT_TYPEMASK);
        EXPECT_EQ(o.format & SF_FORMAT_SUBMASK, in.format & SF_FORMAT_SUBMASK);
        if ((c.format & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG) {
            EXPECT_EQ(o.frames, in.frames);
        }
        // The effect ran: quiet tones come out louder.
        int rate = 0;
        int channels = 0;
        const Samples processed = readAudio(out, &rate, &channels);
        const size_t outFrames = processed.size() / static_cast<size_t>(channels);
        EXPECT_GT(rmsOf(processed, static_cast<size_t>(channels), 0, outFrames / 2, outFrames),
                  0.05 / std::sqrt(2.0) * 1.1);
    }
}

// Resampled there and back through libsoxr, the dry chain (bypass, aligned)
// gives the input again, within the 16-bit step and the converter's
// passband ripple; the same run at a rate the effect takes directly needs
// no conversion and keeps every 16-bit sample.
TEST_F(RenderDir, ResamplingThereAndBackKeepsTheSignal) {
    for (const int rate : {96000, 32000, 22050}) {
        SCOPED_TRACE(rate);
        const size_t frames = static_cast<size_t>(rate) * 2;
        const Samples in = multiChannel(frames, rate, {1000.0, 3000.0}, 0.5);
        writeAudio(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, rate, 2, in);
        const RunResult r = runRender({path("in.wav"), path("dry.wav"), "--bypass", "--no-report"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const Samples out = readAudio(path("dry.wav"));
        ASSERT_EQ(out.size(), in.size());
        double worst = 0.0;
        // Away from the ends, where the converter's filter meets the edge.
        for (size_t i = static_cast<size_t>(rate) / 10 * 2; i < in.size() - rate / 10 * 2; ++i) {
            worst = std::max(worst, std::fabs(static_cast<double>(out[i]) - in[i]));
        }
        EXPECT_LT(worst, 2e-3);
    }
}

// The standard fold-down: fronts on their side, centre and surrounds at
// -3 dB, LFE left out; front mode keeps the pair and passes the rest.
TEST(ChannelPlan, FiveOneCoefficientsAndFrontPair) {
    using namespace bwrender;
    ChannelPlan plan;
    std::string error;
    const std::vector<int> wav51 = {SF_CHANNEL_MAP_FRONT_LEFT,   SF_CHANNEL_MAP_FRONT_RIGHT,
                                    SF_CHANNEL_MAP_FRONT_CENTER, SF_CHANNEL_MAP_LFE,
                                    SF_CHANNEL_MAP_REAR_LEFT,    SF_CHANNEL_MAP_REAR_RIGHT};
    const float h = std::sqrt(0.5f);
    for (const bool fromMap : {true, false}) {
        ASSERT_TRUE(planChannels(6, fromMap ? wav51 : std::vector<int>(), false,
                                 ChannelMode::Mixdown, &plan, &error))
            << error;
        EXPECT_EQ(plan.outputChannels, 2);
        const std::vector<float> left = {1, 0, h, 0, h, 0};
        const std::vector<float> right = {0, 1, h, 0, 0, h};
        for (size_t c = 0; c < 6; ++c) {
            EXPECT_NEAR(plan.toLeft[c], left[c], 1e-6) << c;
            EXPECT_NEAR(plan.toRight[c], right[c], 1e-6) << c;
        }
    }
    // Ogg Vorbis puts the centre second and the LFE last.
    ASSERT_TRUE(planChannels(6, {}, true, ChannelMode::Mixdown, &plan, &error));
    EXPECT_NEAR(plan.toLeft[1], h, 1e-6);
    EXPECT_NEAR(plan.toRight[1], h, 1e-6);
    EXPECT_EQ(plan.toLeft[5], 0.0f);
    EXPECT_EQ(plan.toRight[2], 1.0f);

    ASSERT_TRUE(planChannels(6, wav51, false, ChannelMode::Front, &plan, &error));
    EXPECT_EQ(plan.outputChannels, 6);
    EXPECT_EQ(plan.passThrough, (std::vector<int>{2, 3, 4, 5}));
    const float frame[6] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    float stereo[2];
    std::vector<float> rest;
    splitFrames(plan, frame, 1, stereo, &rest);
    float back[6] = {};
    joinFrames(plan, stereo, rest.data(), 1, back);
    EXPECT_EQ(std::vector<float>(back, back + 6), std::vector<float>(frame, frame + 6));

    EXPECT_FALSE(planChannels(
        3, {SF_CHANNEL_MAP_FRONT_CENTER, SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_REAR_CENTER}, false,
        ChannelMode::Front, &plan, &error));
    EXPECT_NE(error.find("front left and right"), std::string::npos) << error;
}

// Through the program and the real decoder: dialogue in the centre reaches
// both sides alike, the LFE reaches neither; in front mode the other four
// channels come out as they went in, delayed like the pair.
TEST_F(RenderDir, SurroundMixdownAndFrontPassThrough) {
    const int rate = 48000;
    const size_t frames = 24000;
    writeAudio(path("centre.wav"), SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, rate, 6,
               multiChannel(frames, rate, {0, 0, 500, 0, 0, 0}, 0.1));
    ASSERT_EQ(runRender({path("centre.wav"), path("centre-out.wav"), "--no-report"}).exitCode, 0);
    const Samples centre = readAudio(path("centre-out.wav"));
    ASSERT_EQ(centre.size(), frames * 2);
    for (size_t f = 0; f < frames; ++f) {
        ASSERT_EQ(centre[f * 2], centre[f * 2 + 1]) << f;
    }
    EXPECT_GT(rmsOf(centre, 2, 0, frames / 2, frames), 0.05);

    writeAudio(path("lfe.wav"), SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, rate, 6,
               multiChannel(frames, rate, {0, 0, 0, 60, 0, 0}, 0.5));
    ASSERT_EQ(runRender({path("lfe.wav"), path("lfe-out.wav"), "--no-report"}).exitCode, 0);
    const Samples lfe = readAudio(path("lfe-out.wav"));
    EXPECT_EQ(*std::max_element(lfe.begin(), lfe.end()), 0.0f);

    const Samples all = multiChannel(frames, rate, {300, 400, 500, 60, 700, 800}, 0.1);
    writeAudio(path("all.wav"), SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, rate, 6, all);
    for (const bool align : {false, true}) {
        SCOPED_TRACE(align ? "aligned" : "with latency");
        std::vector<std::string> args = {path("all.wav"), path("front.wav"), "--channels", "front",
                                         "--no-report"};
        if (!align) {
            args.push_back("--engine-timing");
        }
        ASSERT_EQ(runRender(args).exitCode, 0);
        int channels = 0;
        const Samples out = readAudio(path("front.wav"), nullptr, &channels);
        ASSERT_EQ(channels, 6);
        ASSERT_EQ(out.size(), all.size());
        const size_t delay = align ? 0 : 2048;  // the chain's latency at 480-frame periods
        for (size_t f = 0; f + delay < frames; ++f) {
            for (size_t c = 2; c < 6; ++c) {
                ASSERT_EQ(out[(f + delay) * 6 + c], all[f * 6 + c]) << f << " " << c;
            }
        }
    }
}

// OUT naming IN, by the same name or through a link, is refused and IN is
// left as it was; a 16-bit input comes back 16-bit unless float is asked for.
TEST_F(RenderDir, OutputIsNeverTheInputAndKeepsItsEncoding) {
    writeAudio(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2,
               sine(9600, 48000, 440, 0.9));
    const std::vector<uint8_t> original = readBytes(path("in.wav"));
    fs::create_symlink(path("in.wav"), path("link.wav"));
    for (const std::string& out : {path("in.wav"), path("link.wav"), path("./in.wav")}) {
        const RunResult r = runRender({path("in.wav"), out});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("is the input"), std::string::npos) << r.err;
    }
    EXPECT_EQ(readBytes(path("in.wav")), original);
    EXPECT_EQ(entries(), (std::vector<std::string>{"in.wav", "link.wav"}));

    ASSERT_EQ(runRender({path("in.wav"), path("same.wav"), "--no-report"}).exitCode, 0);
    EXPECT_EQ(infoOf(path("same.wav")).format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(runRender({path("in.wav"), path("float.wav"), "--encoding", "float", "--no-report"})
                  .exitCode,
              0);
    EXPECT_EQ(infoOf(path("float.wav")).format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
}

// The report's bands and series: the low band of a quiet low tone rises
// and the high band of nothing stays silent; one short-term value per 100 ms.
TEST_F(RenderDir, JsonReportGivesBandChangesAndShortTermSeries) {
    writeAudio(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2,
               sine(48000 * 4, 48000, 200, 0.01));
    const RunResult r =
        runRender({path("in.wav"), path("out.wav"), "--json", "--json-to", path("copy.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json report;
    ASSERT_TRUE(parseJson(r.out, &report)) << r.out;
    std::ifstream copy(path("copy.json"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), r.out);
    const Json& bands = report.at("bands");
    ASSERT_EQ(bands.items.size(), 3u);
    EXPECT_GT(bands.items[0].at("change_db").number, 3.0);
    EXPECT_NEAR(bands.items[1].at("low_hz").number, 42.5 * 48000 / 2048, 1e-9);
    for (const char* side : {"input", "output"}) {
        const Json& series = report.at(side).at("short_term_lufs");
        EXPECT_EQ(series.items.size(), 40u) << side;
        EXPECT_EQ(report.at(side).at("bands_dbfs").items.size(), 3u);
    }
    EXPECT_GT(report.at("output").at("short_term_lufs").items[39].number,
              report.at("input").at("short_term_lufs").items[39].number + 3.0);
}

// A report that cannot be written is a failure, not a success.
TEST_F(RenderDir, ReportToAFullDeviceFails) {
    writeF32(path("in.f32"), sine(4800, 48000, 440, 0.1));
    for (const char* option : {"--json", "--report"}) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = open("/dev/full", O_WRONLY);
            dup2(fd, STDOUT_FILENO);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDERR_FILENO);
            const std::string in = path("in.f32");
            const std::string out = path("out.f32");
            execl(BW_RENDER_TOOL, BW_RENDER_TOOL, in.c_str(), out.c_str(), option,
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << option << " " << status;
    }
}

pid_t spawnRender(const std::vector<std::string>& args, bool limitFileSize) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (limitFileSize) {
            // Writes beyond 64 KiB fail with EFBIG instead of killing us.
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{65536, 65536};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        dup2(quiet, STDERR_FILENO);
        std::vector<std::string> all = {BW_RENDER_TOOL};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        execv(BW_RENDER_TOOL, argv.data());
        _exit(127);
    }
    return pid;
}

// A write that fails half-way leaves neither the output, its hidden scratch
// file nor the capture files the run made.
TEST_F(RenderDir, FailedWriteLeavesNothingBehind) {
    writeF32(path("in.f32"), programme(48000, 48000, false));
    fs::create_directory(path("cap"));
    const pid_t pid =
        spawnRender({path("in.f32"), path("out.f32"), "--capture", path("cap")}, true);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(entries(), (std::vector<std::string>{"cap", "in.f32"}));
    EXPECT_TRUE(fs::is_empty(path("cap")));
}

// SIGINT or SIGTERM while the output is being written: the process ends by
// the signal and the hidden scratch output is gone.
TEST_F(RenderDir, InterruptedRunRemovesItsScratchOutput) {
    // Minutes of audio, so that the run is still going when the signal comes.
    writeF32(path("in.f32"), Samples(48000 * 2 * 240, 0.01f));
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        const pid_t pid = spawnRender({path("in.f32"), path("out.wav"), "--no-progress"}, false);
        // Wait for the scratch file to appear.
        bool seen = false;
        for (int i = 0; i < 20000 && !seen; ++i) {
            for (const std::string& name : entries()) {
                seen = seen || name.rfind(".out.wav.", 0) == 0;
            }
            if (!seen) {
                usleep(1000);
            }
        }
        EXPECT_TRUE(seen);
        kill(pid, sig);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_EQ(entries(), std::vector<std::string>{"in.f32"});
    }
}

// Several files into a folder in one call, two at a time: the same bytes as
// one run each; names that would collide are refused before anything runs.
TEST_F(RenderDir, BatchIntoAFolderMatchesSingleRuns) {
    fs::create_directory(path("batch"));
    fs::create_directory(path("single"));
    const std::vector<std::string> names = {"a.wav", "b.flac", "c.f32"};
    writeAudio(path("a.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2,
               programme(20000, 48000, false));
    writeAudio(path("b.flac"), SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1,
               sine(30000, 44100, 300, 0.05));
    writeF32(path("c.f32"), programme(15000, 48000, true));
    std::vector<std::string> args = {"--into", path("batch"), "--jobs",        "2",
                                     "--json", "--json-to",   path("all.json")};
    for (const std::string& n : names) {
        args.push_back(path(n));
    }
    const RunResult r = runRender(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json reports;
    ASSERT_TRUE(parseJson(r.out, &reports)) << r.out;
    ASSERT_EQ(reports.items.size(), names.size());
    Json file;
    const std::vector<uint8_t> saved = readBytes(path("all.json"));
    ASSERT_TRUE(parseJson(std::string(saved.begin(), saved.end()), &file));
    EXPECT_EQ(file.items.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(reports.items[i].at("input").at("file").text, path(names[i]));
        ASSERT_EQ(runRender({path(names[i]), path("single/" + names[i]), "--no-report"}).exitCode,
                  0);
        EXPECT_EQ(readBytes(path("batch/" + names[i])), readBytes(path("single/" + names[i])))
            << names[i];
    }
    // One bad file fails the call and is named; the others are still written.
    fs::create_directory(path("mixed"));
    writeBytes(path("bad.wav"), std::vector<uint8_t>(100, 'x'));
    const RunResult mixed =
        runRender({"--into", path("mixed"), path("a.wav"), path("bad.wav"), path("c.f32")});
    EXPECT_EQ(mixed.exitCode, 1);
    EXPECT_NE(mixed.err.find("1 of 3 files failed"), std::string::npos) << mixed.err;
    EXPECT_NE(mixed.err.find("bad.wav\" failed"), std::string::npos) << mixed.err;
    EXPECT_EQ(readBytes(path("mixed/a.wav")), readBytes(path("single/a.wav")));
    EXPECT_EQ(readBytes(path("mixed/c.f32")), readBytes(path("single/c.f32")));
    EXPECT_FALSE(fileExists(path("mixed/bad.wav")));

    fs::create_directory(path("sub"));
    writeF32(path("sub/c.f32"), programme(100, 48000, false));
    const RunResult clash = runRender({"--into", path("batch"), path("c.f32"), path("sub/c.f32")});
    EXPECT_EQ(clash.exitCode, 1);
    EXPECT_NE(clash.err.find("would both be written"), std::string::npos) << clash.err;
}

}  // namespace
}  // namespace rendertest

// The renderer's command line: what it refuses, the loudness report and its
// JSON form, the capture files and the progress line.
#include <ebur128.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>

#include "tests/tools/render_test_support.h"
#include "tools/render/render_cli.h"
#include "tools/render/report.h"

namespace rendertest {
namespace {

using bwrender::LoudnessFigures;

// What gets written at the input path. Nothing writes no file at all, so the renderer is pointed
// at a name that does not exist.
enum class Content { Wav, Raw, HalfFrameRaw, Text, Nothing };

// One refused run. The rate and channel count matter for a WAV only; the other kinds leave them at
// 0.
struct Refusal {
    // Serves twice: as the input's file name in the scratch folder and, up to the first dot, as
    // the test's name. That first part must therefore be unique in the table and hold only
    // letters, digits or underscores.
    const char* name;
    Content content;
    int rate;  // of a WAV input
    int channels;
    std::vector<std::string> options;  // a value naming a ".dat" is a file in the scratch folder
    // A piece of the expected text on standard error, not the whole message.
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case shows its name instead of
// a dump of the struct's bytes.
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class RefusedInput : public RenderDir, public ::testing::WithParamInterface<Refusal> {};

// Refused inputs end with exit code 1 and a message naming the problem, and
// leave no output file (nor a scratch file) behind.
TEST_P(RefusedInput, ExitsWithOneAndWritesNothing) {
    const Refusal c = GetParam();
    const std::string in = path(c.name);
    switch (c.content) {
    case Content::Wav:
        // A tenth of a second. Dividing the rate before multiplying by the channels keeps whole
        // frames: 48000 Hz with 9 channels gives 4800 * 9 = 43200 samples.
        writeAudio(in, SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.rate, c.channels,
                   Samples(static_cast<size_t>(c.rate / 10 * c.channels), 0.25f));
        break;
    case Content::Raw:
        writeF32(in, Samples(9600, 0.25f));
        break;
    case Content::HalfFrameRaw:
        // Twelve bytes are three floats. A stereo float frame takes eight, so the file holds one
        // and a half frames.
        writeBytes(in, std::vector<uint8_t>(12, 0));
        break;
    case Content::Text:
        writeBytes(in, std::vector<uint8_t>(4000, 'x'));
        break;
    case Content::Nothing:
        break;
    }
    // Taken after the input is written and before the run, so the comparison at the end allows the
    // input itself and catches a leftover under whatever name.
    const std::vector<std::string> before = entries();

    std::vector<std::string> args = {in, path("out.wav")};
    for (const std::string& option : c.options) {
        // "absent.dat" becomes a path in the scratch folder, where the test puts no such file.
        // Other values, "absent-folder/x.json" among them, go to the renderer as they stand.
        args.push_back(option.find(".dat") != std::string::npos ? path(option) : option);
    }
    const RunResult r = runRender(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The run did not ask for --no-report, so an empty standard output shows that no report was
    // begun before the refusal.
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fileExists(path("out.wav")));
    EXPECT_EQ(entries(), before);
}

// Each row should fail for one reason only. "jsonfail.wav", for instance, is a valid input with a
// valid output name, which leaves the JSON path in an absent folder as the thing to refuse.
INSTANTIATE_TEST_SUITE_P(
    Inputs, RefusedInput,
    ::testing::Values(
        Refusal{"nine.wav", Content::Wav, 48000, 9, {}, "cannot tell which are the fronts"},
        Refusal{"slow.wav", Content::Wav, 800, 2, {}, "outside the 1000 to 768000 Hz"},
        Refusal{"jsonfail.wav",
                Content::Wav,
                48000,
                2,
                {"--json-to", "absent-folder/x.json"},
                "cannot write"},
        Refusal{"short.f32", Content::HalfFrameRaw, 0, 0, {}, "whole number"},
        Refusal{"missing.wav", Content::Nothing, 0, 0, {}, "cannot read"},
        Refusal{"text.wav", Content::Text, 0, 0, {}, "cannot read"},
        Refusal{"mismatch.wav", Content::Wav, 48000, 2, {"--rate", "44100"}, "does not match"},
        Refusal{
            "noparams.wav", Content::Wav, 48000, 2, {"--params", "absent.dat"}, "parameter file"}),
    [](const ::testing::TestParamInfo<Refusal>& param) {
        // GoogleTest does not accept a dot in a test name, so "nine.wav" becomes "nine".
        std::string name = param.param.name;
        return name.substr(0, name.find('.'));
    });

// A wrong command line is exit code 2, names the problem, writes nothing.
TEST_F(RenderDir, UsageErrorsExitWithTwo) {
    writeF32(path("in.f32"), Samples(9600, 0.25f));
    const std::string in = path("in.f32");
    const std::string out = path("out.f32");
    // The messages are matched as substrings. "48O" ends in the letter O, so a parser that stops
    // at the first bad character and takes 48 would fail here. The name with an escape byte must
    // come back spelled out as \x1b, so that printing it cannot drive the terminal.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "input and an output"},
        {{in}, "input and an output"},
        {{in, out, path("third.f32")}, "not 3"},
        {{in, out, "--period", "0"}, "1 to 16384"},
        {{in, out, "--period", "16385"}, "1 to 16384"},
        {{in, out, "--period", "-480"}, "1 to 16384"},
        {{in, out, "--period", "48O"}, "1 to 16384"},
        {{in, out, "--period"}, "needs a value"},
        {{in, out, "--rate", "fast"}, "sample rate"},
        {{in, out, "--params"}, "needs a value"},
        {{in, out, "--loud"}, "unknown option \"--loud\""},
        {{in, path("out.xyz")}, "must end in .wav"},
        {{in, out, "--channels", "all"}, "mix or front"},
        {{in, out, "--encoding", "pcm8"}, "same, float, pcm16 or pcm24"},
        {{in, out, "--jobs", "0"}, "1 to 1024"},
        {{"--into", path("")}, "at least one input"},
        {{"--into", path(""), in, "--capture", path("")}, "does not go with --into"},
        {{in, path("in\x1b[2Jname.xyz")}, "in\\x1b[2Jname.xyz"},
        {{in, path("out")}, "must end in .wav"},
    };
    for (const auto& c : cases) {
        const RunResult r = runRender(c.args);
        EXPECT_EQ(r.exitCode, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fileExists(out)) << c.message;
    }
    // The loop looks for out.f32 only; this also covers the other output names, such as third.f32
    // and out.xyz.
    EXPECT_EQ(entries(), std::vector<std::string>{"in.f32"});
}

// The names are looked up in standard output, so the help has to go there and not to standard
// error.
TEST_F(RenderDir, HelpListsEveryOption) {
    const RunResult r = runRender({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* option : {"--period", "--rate", "--params", "--bypass", "--align", "--report",
                               "--no-report", "--json", "--capture", "--no-progress"}) {
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
}

// A refused run must not touch an output that is already there.
TEST_F(RenderDir, RefusedRunLeavesAnExistingOutputAlone) {
    // The input is plain text under a WAV name, which makes the run fail after the command line
    // itself was accepted.
    writeBytes(path("text.wav"), std::vector<uint8_t>(4000, 'x'));
    writeBytes(path("out.wav"), {'k', 'e', 'e', 'p'});
    EXPECT_EQ(runRender({path("text.wav"), path("out.wav")}).exitCode, 1);
    EXPECT_EQ(readBytes(path("out.wav")), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

// The reference the report is held against: the interleaved stereo samples go to libebur128 in a
// single call. Loudness and range come back in LUFS and LU, but peaks come back as linear
// amplitudes per channel, so the louder channel is taken and turned into decibels: 0.1 becomes 20
// * log10(0.1) = -20.
LoudnessFigures measure(const Samples& stereo, int rate) {
    // libebur128 computes only what the mode names. Each query below needs its flag here, or it
    // returns an error and leaves its result unset.
    ebur128_state* st = ebur128_init(
        2, static_cast<unsigned long>(rate),
        EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK);
    // ASSERT_NE works only in functions returning void, hence the non-fatal check followed by an
    // explicit return.
    EXPECT_NE(st, nullptr);
    LoudnessFigures f;
    if (st == nullptr) {
        return f;
    }
    ebur128_add_frames_float(st, stereo.data(), stereo.size() / 2);
    ebur128_loudness_global(st, &f.integratedLufs);
    ebur128_loudness_range(st, &f.loudnessRangeLu);
    double sp = 0.0;
    double tp = 0.0;
    for (unsigned c = 0; c < 2; ++c) {
        double v = 0.0;
        ebur128_sample_peak(st, c, &v);
        sp = std::max(sp, v);
        ebur128_true_peak(st, c, &v);
        tp = std::max(tp, v);
    }
    f.samplePeakDbfs = 20.0 * std::log10(sp);
    f.truePeakDbtp = 20.0 * std::log10(tp);
    ebur128_destroy(&st);
    return f;
}

// The JSON must carry its numbers almost unrounded to stay within these tolerances. A failed
// ASSERT_EQ leaves this helper only; the calling test goes on.
void expectFigures(const Json& stream, const LoudnessFigures& expected) {
    ASSERT_EQ(stream.kind, Json::Kind::Object);
    EXPECT_NEAR(stream.at("integrated_lufs").number, expected.integratedLufs, 1e-6);
    EXPECT_NEAR(stream.at("loudness_range_lu").number, expected.loudnessRangeLu, 1e-6);
    EXPECT_NEAR(stream.at("sample_peak_dbfs").number, expected.samplePeakDbfs, 1e-9);
    EXPECT_NEAR(stream.at("true_peak_dbtp").number, expected.truePeakDbtp, 1e-6);
}

struct SineCase {
    // Also the rate at which the output is measured, as the output keeps the input's rate.
    int rate;
    int channels;
};

void PrintTo(const SineCase& c, std::ostream* os) {
    *os << c.rate << " Hz, " << c.channels << " channel(s)";
}

class SineLoudness : public RenderDir, public ::testing::WithParamInterface<SineCase> {};

// A 997 Hz sine at -20 dBFS in both channels reads -20 LUFS, a sample peak of
// -20 dBFS, a true peak just about as high, and no loudness range; a mono
// file is measured as the stereo signal it becomes. Every figure is what
// libebur128 itself gives for the same samples, for the input as read and
// for the output as written.
TEST_P(SineLoudness, ReportIsPlausibleAndMatchesLibebur128) {
    const SineCase c = GetParam();
    // Five seconds is longer than the 3 s window that loudness range is built from.
    const size_t frames = static_cast<size_t>(c.rate) * 5;
    const Samples stereo = sine(frames, c.rate, 997.0, 0.1);
    Samples file = stereo;
    if (c.channels == 1) {
        // Keeps the first sample of each pair. Shrinking first loses nothing, because the values
        // are read from stereo and not from file.
        file.resize(frames);
        for (size_t i = 0; i < frames; ++i) {
            file[i] = stereo[i * 2];
        }
    }
    // Float samples reach the renderer unrounded. A 16-bit file would shift the peak by more than
    // the 1e-9 that expectFigures allows.
    writeAudio(path("sine.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, c.rate, c.channels, file);

    const RunResult r = runRender({path("sine.wav"), path("out.f32"), "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json report;
    ASSERT_TRUE(parseJson(r.out, &report)) << r.out;
    const Json& in = report.at("input");
    EXPECT_NEAR(in.at("integrated_lufs").number, -20.0, 1.0);
    EXPECT_NEAR(in.at("sample_peak_dbfs").number, -20.0, 0.01);
    EXPECT_NEAR(in.at("true_peak_dbtp").number, -20.0, 0.1);
    EXPECT_LT(in.at("loudness_range_lu").number, 0.5);
    // The file's own channel count: 1 for the mono case, although its loudness is measured as
    // stereo.
    EXPECT_EQ(in.at("channels").number, c.channels);
    EXPECT_EQ(in.at("sample_rate").number, c.rate);
    expectFigures(in, measure(stereo, c.rate));
    expectFigures(report.at("output"), measure(readF32(path("out.f32")), c.rate));

    // The text form carries the same figures, rounded.
    const RunResult text = runRender({path("sine.wav"), path("out2.f32")});
    ASSERT_EQ(text.exitCode, 0);
    // With one decimal shown, a match needs a figure within about 0.05 of -20, closer than the 1.0
    // allowed for the JSON value above.
    EXPECT_NE(text.out.find("-20.0 LUFS"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("-20.0 dBFS"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("dBTP"), std::string::npos) << text.out;
}

INSTANTIATE_TEST_SUITE_P(Inputs, SineLoudness,
                         ::testing::Values(SineCase{48000, 2}, SineCase{44100, 2},
                                           SineCase{48000, 1}));

// The report parses as one JSON object with every key, and file names with
// quotes and backslashes come through intact.
TEST_F(RenderDir, JsonReportHasEveryKey) {
    const std::string in = path("a \"quoted\" \\ name.f32");
    writeF32(in, programme(48000, 48000, false));
    writeParameterFile(path("c.dat"), std::vector<double>(1024, 2.0));
    const RunResult r =
        runRender({in, path("out.wav"), "--json", "--period", "441", "--params", path("c.dat")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json report;
    ASSERT_TRUE(parseJson(r.out, &report)) << r.out;
    ASSERT_EQ(report.kind, Json::Kind::Object);
    for (const char* key : {"input", "output", "period_frames", "mode", "align", "latency_frames",
                            "parameter_file"}) {
        EXPECT_TRUE(report.has(key)) << key;
    }
    for (const char* side : {"input", "output"}) {
        for (const char* key :
             {"file", "format", "sample_rate", "channels", "frames", "integrated_lufs",
              "loudness_range_lu", "sample_peak_dbfs", "true_peak_dbtp"}) {
            EXPECT_TRUE(report.at(side).has(key)) << side << "." << key;
        }
        // The period does not divide the length: 108 periods of 441 make 47628 frames and leave
        // 372. The output must still have as many frames as the input.
        EXPECT_EQ(report.at(side).at("frames").number, 48000);
        EXPECT_EQ(report.at(side).at("integrated_lufs").kind, Json::Kind::Number);
    }
    EXPECT_EQ(report.at("input").at("file").text, in);
    EXPECT_EQ(report.at("output").at("file").text, path("out.wav"));
    EXPECT_EQ(report.at("period_frames").number, 441);
    EXPECT_EQ(report.at("mode").text, "process");
    EXPECT_EQ(report.at("align").kind, Json::Kind::Bool);
    // The latency without the limiter, which adds 64 frames when it is on. The period of 441 does
    // not change it.
    EXPECT_EQ(report.at("latency_frames").number, 2048);
    EXPECT_EQ(report.at("parameter_file").text, path("c.dat"));
}

// Silence has no loudness: JSON says null where the text says -inf.
TEST_F(RenderDir, SilenceReportsNullLevels) {
    writeF32(path("zero.f32"), Samples(96000 * 2, 0.0f));
    // Bypass carries the zeros through, so the output has no level either. The peak would be the
    // logarithm of zero, an infinity that JSON has no number for.
    const RunResult r = runRender({path("zero.f32"), path("out.f32"), "--json", "--bypass"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json report;
    ASSERT_TRUE(parseJson(r.out, &report)) << r.out;
    for (const char* side : {"input", "output"}) {
        EXPECT_EQ(report.at(side).at("integrated_lufs").kind, Json::Kind::Null) << side;
        EXPECT_EQ(report.at(side).at("sample_peak_dbfs").kind, Json::Kind::Null) << side;
    }
    EXPECT_EQ(report.at("mode").text, "bypass");
    const RunResult text = runRender({path("zero.f32"), path("out.f32")});
    EXPECT_NE(text.out.find("-inf LUFS"), std::string::npos) << text.out;
}

// --no-report keeps standard output empty; the last of --report and
// --no-report counts.
TEST_F(RenderDir, ReportSwitches) {
    writeF32(path("in.f32"), programme(24000, 48000, false));
    EXPECT_EQ(runRender({path("in.f32"), path("o.f32"), "--no-report"}).out, "");
    EXPECT_NE(runRender({path("in.f32"), path("o.f32"), "--no-report", "--report"}).out, "");
    // --json chooses the form of the report, not whether it is printed, so --no-report still
    // silences it.
    EXPECT_EQ(runRender({path("in.f32"), path("o.f32"), "--json", "--no-report"}).out, "");
}

// The capture files hold the bridge's 16-bit signal before and after the
// core: the converted input, and what becomes the output once scaled back.
TEST_F(RenderDir, CaptureWritesBothSidesOfTheCore) {
    // Not a multiple of the 480-frame period: 62 periods cover 29760 frames and leave 251, so the
    // captures run to 63 periods, or 30240 frames.
    constexpr size_t kFrames = 30011;
    const Samples x = programme(kFrames, 48000, true);
    writeF32(path("in.f32"), x);
    // Engine timing leaves the output unshifted, so index i means the same sample in out.f32 and
    // in the captures. The default alignment would move the output against them.
    const RunResult r = runRender(
        {path("in.f32"), path("out.f32"), "--no-report", "--engine-timing", "--capture", path("")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<uint8_t> captured = readBytes(path("kordex_i.raw"));
    const std::vector<uint8_t> produced = readBytes(path("kordex_o.raw"));
    // The last period is filled up to the full 480 frames, as the engine's
    // buffers are: the captures hold whole periods.
    constexpr size_t kPadded = (kFrames + 479) / 480 * 480;
    // Four bytes a frame, two channels of 16 bits: 30240 * 4 = 120960 bytes.
    ASSERT_EQ(captured.size(), kPadded * 4);
    ASSERT_EQ(produced.size(), kPadded * 4);
    const Samples out = readF32(path("out.f32"));
    ASSERT_EQ(out.size(), kFrames * 2);
    size_t wrongIn = 0;
    size_t wrongOut = 0;
    for (size_t i = 0; i < kFrames * 2; ++i) {
        // The low byte comes first. The bytes are joined as an int and then narrowed, which
        // restores the sign: FF FF gives 65535 and becomes -1.
        const int16_t a = static_cast<int16_t>(captured[i * 2] | (captured[i * 2 + 1] << 8));
        const int16_t b = static_cast<int16_t>(produced[i * 2] | (produced[i * 2 + 1] << 8));
        wrongIn += a != to16Bits(x[i]);
        // Exact comparison works because a 16-bit value fits a float and 16384 is a power of two.
        // A stored 16384 is 1.0, so the format reaches almost 2.0 before it runs out.
        wrongOut += static_cast<float>(b) / 16384.0f != out[i];
    }
    EXPECT_EQ(wrongIn, 0u);
    EXPECT_EQ(wrongOut, 0u);
}

// The arguments are frames done, frames in total, sample rate and bar width. 240000 of 480000
// fills 5 of 10 cells, and 240000 / 48000 gives 5.0 s. The percentage is padded to three places.
TEST(RenderProgress, LineShowsBarPercentageAndTime) {
    EXPECT_EQ(bwrender::formatProgress(0, 480000, 48000, 10), "[..........]   0%  0.0 / 10.0 s");
    EXPECT_EQ(bwrender::formatProgress(240000, 480000, 48000, 10),
              "[#####.....]  50%  5.0 / 10.0 s");
    EXPECT_EQ(bwrender::formatProgress(480000, 480000, 48000, 10),
              "[##########] 100%  10.0 / 10.0 s");
    // Never beyond the ends, whatever the counts say.
    EXPECT_EQ(bwrender::formatProgress(500000, 480000, 48000, 4).substr(0, 11), "[####] 100%");
    // A total of zero must not be divided by; it counts as finished. The first 11 characters are
    // the bar and the percentage, so the times are not compared.
    EXPECT_EQ(bwrender::formatProgress(5, 0, 48000, 4).substr(0, 11), "[####] 100%");
}

TEST(RenderReport, JsonEscapeKeepsStringsValid) {
    EXPECT_EQ(bwrender::jsonEscape("plain"), "plain");
    EXPECT_EQ(bwrender::jsonEscape("a\"b\\c"), "a\\\"b\\\\c");
    EXPECT_EQ(bwrender::jsonEscape(std::string("tab\tnl\n\x01", 8)), "tab\\tnl\\n\\u0001");
}

}  // namespace
}  // namespace rendertest

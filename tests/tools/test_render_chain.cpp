// The renderer runs the effect's own chain: its output equals the bridge
// driven directly the way the APO object drives it, for every period, and the
// file formats only carry samples in and out.
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/tools/render_test_support.h"

namespace rendertest {
namespace {

constexpr int kRate = 48000;

Samples readHostFloats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    Samples s(bytes.size() / sizeof(float));
    std::memcpy(s.data(), bytes.data(), s.size() * sizeof(float));
    return s;
}

// The first frame at which two renders differ, or -1.
long firstDifference(const Samples& a, const Samples& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
            return static_cast<long>(i / 2);
        }
    }
    return a.size() == b.size() ? -1 : static_cast<long>(n / 2);
}

std::vector<double> risingCeilings() {
    std::vector<double> c(1024);
    for (size_t k = 0; k < c.size(); ++k) {
        c[k] = 1.0 + static_cast<double>(k) / 512.0;
    }
    return c;
}

struct ChainCase {
    int rate;
    uint32_t period;
    size_t frames;
    bool withParams;
};

void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.rate << " Hz, period " << c.period << ", " << c.frames << " frames"
        << (c.withParams ? ", parameter file" : "");
}

std::string caseName(const ::testing::TestParamInfo<ChainCase>& info) {
    return std::to_string(info.param.rate) + "Hz_period" + std::to_string(info.param.period) +
           (info.param.withParams ? "_params" : "_builtin");
}

class ChainEquivalence : public RenderDir, public ::testing::WithParamInterface<ChainCase> {};

// In engine timing the renderer plays what the bridge driven directly plays.
// The input has quiet and loud passages, a stretch of digital silence (the
// bridge resets the core around it) and one sample of 2.5 that raises the
// running peak for the rest of the stream; its length leaves a last, shorter
// period for most cases.
TEST_P(ChainEquivalence, OutputEqualsTheBridgeDrivenDirectly) {
    const ChainCase c = GetParam();
    Samples x = programme(c.frames, c.rate, true);
    x[(c.frames * 3 / 4) * 2 + 1] = 2.5f;
    writeF32(path("in.f32"), x);

    std::vector<std::string> refArgs = {path("in.f32"), path("ref.f32"), std::to_string(c.rate),
                                        std::to_string(c.period)};
    std::vector<std::string> toolArgs = {
        path("in.f32"), path("out.f32"),          "--rate",      std::to_string(c.rate),
        "--period",     std::to_string(c.period), "--no-report", "--engine-timing"};
    if (c.withParams) {
        writeParameterFile(path("ceilings.dat"), risingCeilings());
        refArgs.push_back(path("ceilings.dat"));
        toolArgs.push_back("--params");
        toolArgs.push_back(path("ceilings.dat"));
    }
    const RunResult ref = runReference(refArgs);
    ASSERT_EQ(ref.exitCode, 0) << ref.err;
    const RunResult tool = runRender(toolArgs);
    ASSERT_EQ(tool.exitCode, 0) << tool.err;
    EXPECT_EQ(tool.out, "");

    const Samples expected = readHostFloats(path("ref.f32"));
    const Samples actual = readF32(path("out.f32"));
    ASSERT_EQ(actual.size(), x.size());
    EXPECT_EQ(firstDifference(actual, expected), -1);
    // And the chain really changed the signal.
    EXPECT_NE(firstDifference(actual, x), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Periods, ChainEquivalence,
    ::testing::Values(ChainCase{kRate, 480, 144123, false}, ChainCase{kRate, 441, 144123, false},
                      ChainCase{kRate, 1024, 144123, false}, ChainCase{kRate, 2500, 144123, false},
                      ChainCase{kRate, 480, 144123, true}, ChainCase{kRate, 441, 144123, true},
                      ChainCase{kRate, 1024, 144123, true}, ChainCase{kRate, 2500, 144123, true},
                      ChainCase{44100, 441, 132300, false}, ChainCase{44100, 1000, 132399, true},
                      ChainCase{kRate, 1, 60001, false}, ChainCase{kRate, 16384, 144123, false}),
    caseName);

TEST_F(RenderDir, ParameterFileChangesTheOutput) {
    writeF32(path("in.f32"), programme(96000, kRate, false));
    writeParameterFile(path("flat.dat"), std::vector<double>(1024, 1.0));
    ASSERT_EQ(runRender({path("in.f32"), path("builtin.f32"), "--no-report"}).exitCode, 0);
    ASSERT_EQ(
        runRender({path("in.f32"), path("flat.f32"), "--no-report", "--params", path("flat.dat")})
            .exitCode,
        0);
    EXPECT_NE(readBytes(path("builtin.f32")), readBytes(path("flat.f32")));
}

struct InputFormat {
    const char* name;
    int format;
};

void PrintTo(const InputFormat& f, std::ostream* os) {
    *os << f.name << " 0x" << std::hex << f.format << std::dec;
}

class InputFormats : public RenderDir, public ::testing::WithParamInterface<InputFormat> {};

// Whatever the container and encoding, the chain gets the samples libsndfile
// decodes: the render equals the render of those samples as raw floats.
TEST_P(InputFormats, RenderTheSamplesLibsndfileDecodes) {
    const InputFormat f = GetParam();
    SF_INFO probe{};
    probe.samplerate = kRate;
    probe.channels = 2;
    probe.format = f.format;
    if (!sf_format_check(&probe)) {
        GTEST_SKIP() << "this libsndfile cannot write " << f.name;
    }
    const std::string in = path(std::string("in.") + f.name);
    writeAudio(in, f.format, kRate, 2, programme(72000, kRate, true));
    writeF32(path("decoded.f32"), readAudio(in));

    const RunResult a = runRender({in, path("a.f32"), "--no-report"});
    ASSERT_EQ(a.exitCode, 0) << a.err;
    ASSERT_EQ(runRender({path("decoded.f32"), path("b.f32"), "--no-report"}).exitCode, 0);
    EXPECT_EQ(readBytes(path("a.f32")).size(), 72000u * 8);
    EXPECT_EQ(readBytes(path("a.f32")), readBytes(path("b.f32")));
}

INSTANTIATE_TEST_SUITE_P(Formats, InputFormats,
                         ::testing::Values(InputFormat{"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
                                           InputFormat{"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                                           InputFormat{"wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
                                           InputFormat{"wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},
                                           InputFormat{"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
                                           InputFormat{"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
                                           InputFormat{"aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
                                           InputFormat{"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS}));

TEST_F(RenderDir, OutputFormatsFollowTheExtension) {
    writeF32(path("in.f32"), programme(72000, kRate, false));
    for (const char* name : {"out.f32", "out.wav", "out.flac", "OUT.WAV"}) {
        const RunResult r = runRender({path("in.f32"), path(name), "--no-report"});
        ASSERT_EQ(r.exitCode, 0) << name << ": " << r.err;
    }
    const Samples raw = readF32(path("out.f32"));
    ASSERT_EQ(raw.size(), 72000u * 2);

    int rate = 0;
    int channels = 0;
    EXPECT_EQ(readAudio(path("out.wav"), &rate, &channels), raw) << "float WAV must be exact";
    EXPECT_EQ(rate, kRate);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(readAudio(path("OUT.WAV")), raw);

    const Samples flac = readAudio(path("out.flac"), &rate, &channels);
    ASSERT_EQ(flac.size(), raw.size());
    EXPECT_EQ(rate, kRate);
    // The processed loud passages go beyond full scale, where 24 bits clip.
    double worst = 0.0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const double kept = std::min(1.0, std::max(-1.0, static_cast<double>(raw[i])));
        worst = std::max(worst, std::fabs(static_cast<double>(flac[i]) - kept));
    }
    EXPECT_LE(worst, 1.5 / 8388608.0) << "24-bit FLAC keeps the samples to its step";

    for (const auto& [name, subtype] : {std::pair<const char*, int>{"out.wav", SF_FORMAT_FLOAT},
                                        {"out.flac", SF_FORMAT_PCM_24}}) {
        SF_INFO info{};
        SNDFILE* file = sf_open(path(name).c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, subtype) << name;
        sf_close(file);
    }
}

// Bypassed, a full-scale 1.5 passes as 1.5; a 24-bit FLAC can only clip it,
// and says so.
TEST_F(RenderDir, FlacOutputClipsBeyondFullScaleWithAWarning) {
    writeF32(path("in.f32"), sine(48000, kRate, 440.0, 1.5));
    const RunResult raw = runRender({path("in.f32"), path("out.f32"), "--bypass", "--no-report"});
    ASSERT_EQ(raw.exitCode, 0);
    EXPECT_EQ(raw.err.find("clipped"), std::string::npos);
    const RunResult flac = runRender({path("in.f32"), path("out.flac"), "--bypass", "--no-report"});
    ASSERT_EQ(flac.exitCode, 0) << flac.err;
    EXPECT_NE(flac.err.find("clipped"), std::string::npos) << flac.err;

    const Samples exact = readF32(path("out.f32"));
    const Samples clipped = readAudio(path("out.flac"));
    ASSERT_EQ(clipped.size(), exact.size());
    size_t beyond = 0;
    for (size_t i = 0; i < exact.size(); ++i) {
        EXPECT_LE(std::fabs(clipped[i]), 1.0f);
        if (std::fabs(exact[i]) > 1.0f) {
            ++beyond;
            EXPECT_GE(std::fabs(clipped[i]), 0.9999f) << "sample " << i << " must clip, not wrap";
        }
    }
    EXPECT_GT(beyond, 1000u);
}

// A mono file is the stereo file whose two channels carry it.
TEST_F(RenderDir, MonoInputRendersAsBothChannelsTheSame) {
    const Samples stereo = programme(60000, kRate, true);
    Samples mono(60000);
    Samples doubled(120000);
    for (size_t i = 0; i < mono.size(); ++i) {
        mono[i] = stereo[i * 2];
        doubled[i * 2] = mono[i];
        doubled[i * 2 + 1] = mono[i];
    }
    writeAudio(path("mono.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 1, mono);
    writeAudio(path("doubled.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, kRate, 2, doubled);

    const RunResult r = runRender({path("mono.wav"), path("mono.f32"), "--no-report"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_EQ(runRender({path("doubled.wav"), path("doubled.f32"), "--no-report"}).exitCode, 0);

    const Samples out = readF32(path("mono.f32"));
    ASSERT_EQ(out.size(), 120000u);
    size_t differing = 0;
    bool anySound = false;
    for (size_t i = 0; i < 60000; ++i) {
        differing += out[i * 2] != out[i * 2 + 1];
        anySound = anySound || out[i * 2] != 0.0f;
    }
    EXPECT_EQ(differing, 0u);
    EXPECT_TRUE(anySound);
    EXPECT_EQ(readBytes(path("mono.f32")), readBytes(path("doubled.f32")));
}

}  // namespace
}  // namespace rendertest

namespace rendertest {
namespace {

// Loud material leaves the effect well above full scale; with --limiter no
// sample exceeds -1 dBFS, the rest of the chain is untouched (quiet passages
// come out as without it, 64 frames later), and the report says so.
TEST_F(RenderDir, LimiterKeepsEverySampleBelowTheCeiling) {
    Samples x = programme(96000, kRate, false);
    for (size_t i = 48000; i < 96000 * 2; ++i) {
        x[i] *= 4.0f;  // the loud second half
    }
    writeF32(path("in.f32"), x);
    ASSERT_EQ(
        runRender({path("in.f32"), path("plain.f32"), "--no-report", "--engine-timing"}).exitCode,
        0);
    const RunResult r =
        runRender({path("in.f32"), path("limited.f32"), "--json", "--limiter", "--engine-timing"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const Samples plain = readF32(path("plain.f32"));
    const Samples limited = readF32(path("limited.f32"));
    ASSERT_EQ(limited.size(), plain.size());

    float plainPeak = 0.0f;
    float limitedPeak = 0.0f;
    for (size_t i = 0; i < plain.size(); ++i) {
        plainPeak = std::max(plainPeak, std::fabs(plain[i]));
        limitedPeak = std::max(limitedPeak, std::fabs(limited[i]));
    }
    EXPECT_GT(plainPeak, 1.0f);  // the case is one the limiter is for
    EXPECT_LE(limitedPeak, 0.891251f);
    EXPECT_GT(limitedPeak, 0.8f);  // limited, not turned down
    // Where nothing comes near the ceiling, the limiter only delays.
    size_t same = 0;
    for (size_t i = 64 * 2; i < 20000 * 2; ++i) {
        same += limited[i] == plain[i - 64 * 2];
    }
    EXPECT_EQ(same, 20000 * 2 - 64 * 2);
    EXPECT_NE(r.out.find("\"limiter\":true"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"latency_frames\":2112"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace rendertest

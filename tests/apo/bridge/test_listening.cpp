// What a listener hears, through the stream object as the APO, the renderer
// and the plugin drive it: the noise guard's thresholds on real speech (made
// by espeak-ng when the tests are built) in seeded steady noise, by the
// phase-inversion method, and the strength on speech. Levels are of the
// engine's floats (1.0 full scale).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "apo/bridge/audio_stream.h"
#include "tests/apo/bridge/test_env.h"
#include "tests/core/listening_signals.h"

namespace {

using listening::Noise;
using listening::Signal;

constexpr uint32_t kRate = 48000;
constexpr size_t kFrames = 48000 * 12;
constexpr size_t kSettled = 96000;  // measured once 2 s have passed

// Mono periods of 1024 frames through a freshly prepared stream.
listening::Effect streamEffect(bool guard, uint32_t strength) {
    auto run = [guard, strength](const Signal& x) {
        testenv::reset();
        auto stream = std::make_unique<AudioStream>();
        stream->loadParameters();
        StreamSettings settings;
        settings.noiseGuard = guard;
        settings.strength = strength;
        EXPECT_TRUE(stream->prepare(kRate, 1, 1024, settings));
        Signal y(x.size() / 1024 * 1024);
        std::vector<float> in(1024);
        std::vector<float> out(1024);
        for (size_t b = 0; b < y.size(); b += 1024) {
            for (size_t i = 0; i < 1024; ++i) {
                in[i] = static_cast<float>(x[b + i]);
            }
            EXPECT_EQ(stream->process(in.data(), out.data(), 1024), StreamResult::Processed);
            for (size_t i = 0; i < 1024; ++i) {
                y[b + i] = out[i];
            }
        }
        return y;
    };
    return {run, 1024};
}

const Signal& speech() {
    static const Signal s = listening::looped(listening::readSpeech(BW_SPEECH_FILE), kFrames);
    return s;
}

class Listening : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(listening::rms(speech()), 0.0)
            << "no speech at " << BW_SPEECH_FILE
            << ": the build makes it with espeak-ng and sox (make deps installs them)";
    }
    double lift(const listening::Effect& e, const Signal& x) {
        return listening::liftDb(x, e.run(x), e.latency, kSettled);
    }
};

}  // namespace

// Speech at -50 dBFS in steady noise at SNR 10, 20 and 30 dB, guard on. The
// plain effect lifts the speech by about 19 dB and the noise by 16 (white) to
// 36 dB (brown). With the guard the speech still rises by 15 dB and the SNR
// is not made worse (change >= 0), at least 2.5 dB better than the plain
// effect's change. Fan-like noise is the narrowest case: it fills bins 3..42
// evenly, the bins the effect lifts most, under and around the voice's
// fundamental, so at SNR 30 the lifted noise gathers where the speech has
// least of its own. Every cell runs on four noises of each kind (seeds 11 to
// 14): at SNR 30 a gain that differs by a fifth of a dB between speech+noise
// and speech-noise doubles the measured noise in a bin, so a guard that
// passes on one noise by the luck of its minima fails on the next.
TEST_F(Listening, GuardInSteadyNoise) {
    const listening::Effect plain = streamEffect(false, 100);
    const listening::Effect guarded = streamEffect(true, 100);
    const Signal s = listening::scaledTo(speech(), -50.0);
    for (uint32_t seed : {11u, 12u, 13u, 14u}) {
        for (Noise kind : {Noise::White, Noise::Pink, Noise::Brown, Noise::Fan}) {
            for (int snr : {10, 20, 30}) {
                const Signal n =
                    listening::scaledTo(listening::makeNoise(kind, kFrames, seed), -50.0 - snr);
                const listening::Separation p = listening::separate(plain, s, n, kSettled);
                const listening::Separation g = listening::separate(guarded, s, n, kSettled);
                const std::string what = std::string(listening::noiseName(kind)) + " at SNR " +
                                         std::to_string(snr) + ", seed " + std::to_string(seed);
                std::printf(
                    "%-24s plain speech %+6.2f noise %+6.2f | guard speech %+6.2f noise"
                    " %+6.2f SNR change %+6.2f\n",
                    what.c_str(), p.speechLift, p.noiseLift, g.speechLift, g.noiseLift,
                    g.snrChange());
                EXPECT_GE(g.snrChange(), p.snrChange() + 2.5) << what;
                EXPECT_GE(g.snrChange(), 0.0) << what;
                EXPECT_GE(g.speechLift, 15.0) << what;
            }
        }
    }
}

// Steady noise alone at -70 dBFS rises by at most 3 dB once 2 s have passed
// (the plain effect: 15 dB and more).
TEST_F(Listening, GuardOnNoiseAlone) {
    const listening::Effect plain = streamEffect(false, 100);
    const listening::Effect guarded = streamEffect(true, 100);
    for (Noise kind : {Noise::White, Noise::Pink, Noise::Brown, Noise::Fan}) {
        const Signal n = listening::scaledTo(listening::makeNoise(kind, kFrames, 17), -70.0);
        const double p = lift(plain, n);
        const double g = lift(guarded, n);
        std::printf("%-6s alone: plain %+6.2f guard %+6.2f\n", listening::noiseName(kind), p, g);
        EXPECT_GT(p, 15.0) << listening::noiseName(kind);
        EXPECT_LE(g, 3.0) << listening::noiseName(kind);
    }
}

// Clean speech keeps its lift within 1 dB and quiet music (plucked notes at
// -45 dBFS) within 2 dB of the plain effect.
TEST_F(Listening, GuardKeepsCleanSpeechAndQuietMusic) {
    const listening::Effect plain = streamEffect(false, 100);
    const listening::Effect guarded = streamEffect(true, 100);
    for (double level : {-50.0, -35.0}) {
        const Signal s = listening::scaledTo(speech(), level);
        const double p = lift(plain, s);
        const double g = lift(guarded, s);
        std::printf("speech %.0f dBFS: plain %+6.2f guard %+6.2f\n", level, p, g);
        EXPECT_GT(p, 5.0) << level;
        EXPECT_NEAR(g, p, 1.0) << level;
    }
    const Signal notes = listening::scaledTo(listening::makePlucks(kFrames, 7), -45.0);
    const double p = lift(plain, notes);
    const double g = lift(guarded, notes);
    std::printf("plucks -45 dBFS: plain %+6.2f guard %+6.2f\n", p, g);
    EXPECT_GT(p, 5.0);
    EXPECT_NEAR(g, p, 2.0);
}

// Strength on speech at -50 dBFS: 50 gives between a third and a half of the
// lift in dB (each bin gets exactly half of its own), 0 none.
TEST_F(Listening, StrengthScalesTheLiftOfSpeech) {
    const Signal s = listening::scaledTo(speech(), -50.0);
    const double full = lift(streamEffect(false, 100), s);
    const double half = lift(streamEffect(false, 50), s);
    const double none = lift(streamEffect(false, 0), s);
    std::printf("speech -50 dBFS: strength 100 %+6.2f, 50 %+6.2f, 0 %+6.2f\n", full, half, none);
    EXPECT_GT(full, 10.0);
    EXPECT_GT(half, full / 3.0);
    EXPECT_LT(half, full / 2.0 + 0.5);
    EXPECT_NEAR(none, 0.0, 0.2);
}

// A mono stream plays every frame: at strength 0 it gives the input back at
// its latency, within the transform's round trip (two 16-bit steps; a step is
// 2^-14 at the bridge's scale).
TEST(ListeningStream, MonoStreamPlaysEveryFrame) {
    testenv::reset();
    auto stream = std::make_unique<AudioStream>();
    stream->loadParameters();
    StreamSettings settings;
    settings.strength = 0;
    ASSERT_TRUE(stream->prepare(kRate, 1, 1024, settings));
    const uint32_t latency = stream->latencyFrames();
    std::vector<float> in(8 * 1024);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = 0.25f * std::sin(static_cast<float>(i) * 0.01f);
    }
    std::vector<float> out(in.size());
    for (size_t b = 0; b < in.size(); b += 1024) {
        ASSERT_TRUE(streamResultWrote(stream->process(in.data() + b, out.data() + b, 1024)));
    }
    ASSERT_EQ(latency, 1024u);
    for (size_t i = latency; i < out.size(); ++i) {
        ASSERT_NEAR(out[i], in[i - latency], 2.5f / 16384.0f) << "frame " << i;
    }
}

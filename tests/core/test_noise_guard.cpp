// The noise guard and the strength: neutral by default, what each does to
// steady noise and to plucked notes, that each channel is guarded on its own,
// how a change of strength glides, and the plain-arithmetic logarithm and
// power behind them.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "core/core_state.h"
#include "core/noise_guard.h"
#include "core/signal_core.h"
#include "tests/core/core_test_support.h"
#include "tests/core/listening_signals.h"

namespace {

using listening::Noise;
using listening::Signal;

constexpr size_t kFrames = 48000 * 8;
constexpr size_t kSettled = 96000;  // the floor is learnt after 2 s

struct Listening {
    bool guard;
    int32_t strength;
};

std::vector<int16_t> toPcm(const Signal& x) {
    std::vector<int16_t> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const double v = std::round(x[i] * 32767.0);
        out[i] = static_cast<int16_t>(v > 32767.0 ? 32767.0 : (v < -32768.0 ? -32768.0 : v));
    }
    return out;
}

// A mono 48 kHz core in processing mode, past its start-up course.
std::unique_ptr<SignalCore> makeCore(const Listening& l) {
    auto core = std::make_unique<SignalCore>();
    const CoreConfig config = makeConfig(1, 1);
    core->latchedMode = 1;
    EXPECT_EQ(coreConfigure(*core, &config), CORE_OK);
    EXPECT_EQ(coreSetListening(*core, l.guard, l.strength), CORE_OK);
    return core;
}

// Whole blocks of pcm through core; change(block) may alter the settings
// before a block.
template <typename Change>
std::vector<int16_t> runBlocks(SignalCore& core, const std::vector<int16_t>& pcm, Change change) {
    std::vector<int16_t> out(pcm.size() / kBlockFrames * kBlockFrames);
    for (size_t b = 0; b < out.size(); b += kBlockFrames) {
        change(b / kBlockFrames);
        EXPECT_EQ(coreProcess(core, pcm.data() + b, out.data() + b, kBlockFrames), CORE_OK);
    }
    return out;
}

std::vector<int16_t> runPcm(const Listening& l, const std::vector<int16_t>& pcm) {
    auto core = makeCore(l);
    return runBlocks(*core, pcm, [](size_t) {});
}

Signal toSignal(const std::vector<int16_t>& pcm) {
    Signal out(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) {
        out[i] = pcm[i] / 32767.0;
    }
    return out;
}

double liftOf(const Listening& l, const Signal& x) {
    const std::vector<int16_t> pcm = toPcm(x);
    return listening::liftDb(toSignal(pcm), toSignal(runPcm(l, pcm)), kBlockFrames, kSettled);
}

}  // namespace

// Guard off and strength 100 is the plain path: a core that ran with the
// guard and a lower strength, set back, gives the plain core's output bit for
// bit once the overlapping frame has passed.
TEST(NoiseGuard, OffAndFullStrengthIsThePlainPathBitForBit) {
    const std::vector<int16_t> pcm =
        toPcm(listening::scaledTo(listening::makeNoise(Noise::Pink, 48000 * 2, 3), -40.0));
    const std::vector<int16_t> plain = runPcm({false, 100}, pcm);

    auto core = makeCore({true, 60});
    const std::vector<int16_t> back = runBlocks(*core, pcm, [&](size_t block) {
        if (block == 40) {
            coreSetListening(*core, false, 100);
        }
    });
    const size_t from = 42 * kBlockFrames;
    ASSERT_NE(std::vector<int16_t>(plain.begin(), plain.begin() + from),
              std::vector<int16_t>(back.begin(), back.begin() + from))
        << "the guard and the strength changed nothing";
    EXPECT_EQ(std::vector<int16_t>(plain.begin() + from, plain.end()),
              std::vector<int16_t>(back.begin() + from, back.end()));
}

// Steady noise alone at -70 dBFS: the plain effect lifts it by 15 dB or more,
// the guard keeps it within 3 dB once 2 s have passed.
TEST(NoiseGuard, SteadyNoiseAloneStaysWithinThreeDecibels) {
    for (Noise kind : {Noise::White, Noise::Pink, Noise::Brown, Noise::Fan}) {
        const Signal noise = listening::scaledTo(listening::makeNoise(kind, kFrames, 21), -70.0);
        const double plain = liftOf({false, 100}, noise);
        const double guarded = liftOf({true, 100}, noise);
        EXPECT_GT(plain, 15.0) << listening::noiseName(kind);
        EXPECT_LE(guarded, 3.0) << listening::noiseName(kind);
        EXPECT_GE(guarded, -1.0) << listening::noiseName(kind);
    }
}

// Quiet music keeps its lift: plucked notes at -45 dBFS within 2 dB of the
// plain effect, which lifts them by more than 8 dB.
TEST(NoiseGuard, PluckedNotesKeepTheirLift) {
    const Signal notes = listening::scaledTo(listening::makePlucks(kFrames, 7), -45.0);
    const double plain = liftOf({false, 100}, notes);
    const double guarded = liftOf({true, 100}, notes);
    EXPECT_GT(plain, 8.0);
    EXPECT_NEAR(guarded, plain, 2.0);
}

// coreReset and coreConfigure empty the guard: afterwards the core gives what
// a fresh core gives, bit for bit, and keeps the settings.
TEST(NoiseGuard, ResetAndConfigureStartTheFloorAfresh) {
    const std::vector<int16_t> noise =
        toPcm(listening::scaledTo(listening::makeNoise(Noise::White, 48000 * 3, 5), -60.0));
    const std::vector<int16_t> fresh = runPcm({true, 80}, noise);
    const std::vector<int16_t> other =
        toPcm(listening::scaledTo(listening::makeNoise(Noise::Brown, 48000 * 3, 9), -30.0));

    const CoreConfig config = makeConfig(1, 1);
    struct Case {
        const char* what;
        int32_t (*restart)(SignalCore&, const CoreConfig&);
    };
    const Case cases[] = {
        {"coreReset", [](SignalCore& c, const CoreConfig&) { return coreReset(c); }},
        {"coreConfigure",
         [](SignalCore& c, const CoreConfig& cfg) { return coreConfigure(c, &cfg); }},
    };
    for (const Case& c : cases) {
        auto core = makeCore({true, 80});
        (void)runBlocks(*core, other, [](size_t) {});
        ASSERT_EQ(c.restart(*core, config), CORE_OK) << c.what;
        EXPECT_EQ(runBlocks(*core, noise, [](size_t) {}), fresh) << c.what;
    }
}

// The guard keeps its floors, headrooms, speech estimates and smoothed
// powers per channel: a stereo core with a steady noise on the left and a
// tone coming and going over another noise on the right gives on each side,
// bit for bit, what a mono core gives for that side alone.
TEST(NoiseGuard, EachChannelIsGuardedOnItsOwn) {
    const size_t frames = 48000 * 4;
    const Signal left = listening::scaledTo(listening::makeNoise(Noise::Brown, frames, 31), -55.0);
    Signal right = listening::scaledTo(listening::makeNoise(Noise::Fan, frames, 32), -65.0);
    for (size_t i = 0; i < frames; ++i) {
        const bool on = (i / 24000) % 2 == 1;
        const double t = static_cast<double>(i) / 48000.0;
        right[i] += on ? 0.003 * std::sin(2.0 * listening::kPi * 110.0 * t) : 0.0;
    }
    const std::vector<int16_t> pcmLeft = toPcm(left);
    const std::vector<int16_t> pcmRight = toPcm(right);
    std::vector<int16_t> stereo(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        stereo[2 * i] = pcmLeft[i];
        stereo[2 * i + 1] = pcmRight[i];
    }

    auto core = std::make_unique<SignalCore>();
    const CoreConfig config = makeConfig(1, 2);
    core->latchedMode = 1;
    ASSERT_EQ(coreConfigure(*core, &config), CORE_OK);
    ASSERT_EQ(coreSetListening(*core, true, 100), CORE_OK);
    std::vector<int16_t> out(stereo.size() / (2 * kBlockFrames) * (2 * kBlockFrames));
    for (size_t b = 0; b < out.size(); b += 2 * kBlockFrames) {
        ASSERT_EQ(coreProcess(*core, stereo.data() + b, out.data() + b, kBlockFrames), CORE_OK);
    }
    const std::vector<int16_t> monoLeft = runPcm({true, 100}, pcmLeft);
    const std::vector<int16_t> monoRight = runPcm({true, 100}, pcmRight);
    ASSERT_EQ(monoLeft.size() * 2, out.size());
    std::vector<int16_t> outLeft(monoLeft.size());
    std::vector<int16_t> outRight(monoRight.size());
    for (size_t i = 0; i < outLeft.size(); ++i) {
        outLeft[i] = out[2 * i];
        outRight[i] = out[2 * i + 1];
    }
    ASSERT_NE(monoLeft, runPcm({false, 100}, pcmLeft)) << "the guard changed nothing";
    EXPECT_EQ(outLeft, monoLeft);
    EXPECT_EQ(outRight, monoRight);
}

// The strength scales the lift in decibels: in each bin exactly, so a quiet
// sine (one bin's gain) gets half of its lift at 50 and a quarter at 25;
// broadband noise, whose bins are lifted unevenly, somewhat less than that
// on the whole. 0 gives no lift (the transform's round trip: within two steps
// of the 16-bit input), and a value outside 0..100 counts as the nearest end.
TEST(Strength, ScalesTheLiftInDecibels) {
    Signal sine(kFrames);
    for (size_t i = 0; i < sine.size(); ++i) {
        sine[i] = std::sin(2.0 * listening::kPi * 300.0 * static_cast<double>(i) / 48000.0);
    }
    sine = listening::scaledTo(sine, -50.0);
    const double full = liftOf({false, 100}, sine);
    ASSERT_GT(full, 10.0);
    EXPECT_NEAR(liftOf({false, 50}, sine), full / 2.0, 0.3);
    EXPECT_NEAR(liftOf({false, 25}, sine), full / 4.0, 0.3);

    const Signal noise = listening::scaledTo(listening::makeNoise(Noise::Pink, kFrames, 13), -55.0);
    const double noiseFull = liftOf({false, 100}, noise);
    const double noiseHalf = liftOf({false, 50}, noise);
    EXPECT_GT(noiseHalf, 0.35 * noiseFull);
    EXPECT_LT(noiseHalf, 0.55 * noiseFull);

    const std::vector<int16_t> pcm = toPcm(noise);
    const std::vector<int16_t> none = runPcm({false, 0}, pcm);
    double errorPower = 0.0;
    for (size_t i = kBlockFrames; i < none.size(); ++i) {
        const int error = none[i] - pcm[i - kBlockFrames];
        ASSERT_LE(std::abs(error), 2) << "frame " << i;
        errorPower += error * error;
    }
    // Truncation toward zero alone gives about 1/3 of a step squared.
    EXPECT_LT(errorPower / static_cast<double>(none.size() - kBlockFrames), 0.75);
    EXPECT_EQ(runPcm({false, -20}, pcm), none);
    EXPECT_EQ(runPcm({false, 250}, pcm), runPcm({false, 100}, pcm));
}

// A change of strength glides over a block: a lifted sine, switched from 100
// to 0 and back, never steps further from one sample to the next than the
// lifted sine itself does.
TEST(Strength, AChangeGlidesAndNeverSteps) {
    Signal sine(48000 * 2);
    for (size_t i = 0; i < sine.size(); ++i) {
        sine[i] = 0.003 * std::sin(2.0 * listening::kPi * 440.0 * static_cast<double>(i) / 48000.0);
    }
    const std::vector<int16_t> pcm = toPcm(sine);
    auto core = makeCore({false, 100});
    const std::vector<int16_t> out = runBlocks(*core, pcm, [&](size_t block) {
        if (block == 30) {
            coreSetListening(*core, false, 0);
        } else if (block == 60) {
            coreSetListening(*core, false, 100);
        }
    });
    auto largestStep = [&](size_t from, size_t to) {
        int step = 0;
        for (size_t i = from + 1; i < to; ++i) {
            step = std::max(step, std::abs(out[i] - out[i - 1]));
        }
        return step;
    };
    const int lifted = largestStep(10 * kBlockFrames, 29 * kBlockFrames);
    const int plain = largestStep(40 * kBlockFrames, 59 * kBlockFrames);
    ASSERT_GT(lifted, 2 * plain) << "the sine was not lifted";
    EXPECT_LE(largestStep(29 * kBlockFrames, 34 * kBlockFrames), lifted + 1);
    EXPECT_LE(largestStep(59 * kBlockFrames, 64 * kBlockFrames), lifted + 1);
    // The block that the change reaches first is the glide: at its middle the
    // level lies between the two, rather than jumping at one sample.
    const int middle = largestStep(30 * kBlockFrames + 400, 30 * kBlockFrames + 624);
    EXPECT_LT(middle, lifted);
    EXPECT_GT(middle, plain);
}

// The lift is shaped with a logarithm and a power of two made of plain float
// arithmetic: close to the library's, the same on every platform, and the
// plain gain when nothing limits it.
TEST(ShapeLift, FollowsHeadroomAndShareAndLeavesTheRestPlain) {
    float shaped = 0.0f;
    EXPECT_FALSE(shapeLift(7.5f, kNoLimit, 1.0f, shaped));
    EXPECT_FALSE(shapeLift(7.5f, 3.0f, 1.0f, shaped)) << "log2 7.5 is below the headroom";
    EXPECT_FALSE(shapeLift(0.0f, 0.0f, 0.5f, shaped));
    const struct {
        float g, headroom, share, expected;
    } cases[] = {
        {16.0f, kNoLimit, 0.5f, 4.0f},
        {16.0f, 2.0f, 1.0f, 4.0f},
        {16.0f, 2.0f, 0.5f, 2.0f},
        {-16.0f, kNoLimit, 0.25f, -2.0f},
        {0.25f, 0.0f, 0.5f, 0.5f},
        {3.0f, kNoLimit, 0.0f, 1.0f},
        {1234.5f, kNoLimit, 0.37f, static_cast<float>(std::pow(1234.5, 0.37))},
        {1.0001f, kNoLimit, 0.9f, static_cast<float>(std::pow(1.0001, 0.9))},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(shapeLift(c.g, c.headroom, c.share, shaped)) << c.g;
        EXPECT_NEAR(shaped, c.expected, std::fabs(c.expected) * 2e-6f)
            << "g " << c.g << " headroom " << c.headroom << " share " << c.share;
    }
}

// The stream object: where an impulse comes out (the latency it reports),
// that periods of any lengths on one route give the same output, that every
// input frame is heard once, the switch's fades and its delayed dry path, a
// new stream never playing the last one's sound, and the refusals.
#include <algorithm>
#include <cmath>
#include <random>

#include "tests/apo/bridge/bridge_fixture.h"

namespace bridgetest {
namespace {

constexpr uint32_t kRate = 48000;

// A stream as Initialize and a 48000 Hz lock leave it.
std::unique_ptr<AudioStream> preparedStream(uint32_t maxFrames, StreamSettings settings = {}) {
    auto stream = std::make_unique<AudioStream>();
    stream->loadParameters();
    EXPECT_TRUE(stream->prepare(kRate, 2, maxFrames, settings));
    return stream;
}

// Feeds in through the stream in periods of the given lengths, repeated
// until the input is used up; the last period is filled up with zeros to its
// full length, as the engine delivers it. `each` runs before every period
// with the frame the period starts at.
template <typename Each>
std::vector<float> drive(AudioStream& stream, const std::vector<float>& in,
                         const std::vector<uint32_t>& lengths, Each each) {
    std::vector<float> out(in.size(), 9.0f);
    size_t at = 0;
    for (size_t n = 0; at < in.size(); ++n) {
        each(at / 2);
        const uint32_t period = lengths[n % lengths.size()];
        std::vector<float> chunk(static_cast<size_t>(period) * 2, 0.0f);
        const size_t take = std::min(chunk.size(), in.size() - at);
        std::copy(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + take),
                  chunk.begin());
        std::vector<float> result(chunk.size());
        EXPECT_TRUE(streamResultWrote(stream.process(chunk.data(), result.data(), period)));
        std::copy(result.begin(), result.begin() + static_cast<long>(take),
                  out.begin() + static_cast<long>(at));
        at += take;
    }
    return out;
}

std::vector<float> drive(AudioStream& stream, const std::vector<float>& in,
                         const std::vector<uint32_t>& lengths) {
    return drive(stream, in, lengths, [](size_t) {});
}

std::vector<float> quietNoise(size_t frames, unsigned seed, float level = 0.001f) {
    std::vector<float> x(frames * 2);
    std::mt19937 noise(seed);
    std::uniform_real_distribution<float> spread(-level, level);
    for (float& v : x) {
        v = spread(noise);
    }
    return x;
}

std::vector<float> sine(size_t frames, float amplitude, float hz) {
    std::vector<float> x(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const float v = amplitude * static_cast<float>(std::sin(6.283185307179586 * hz * t));
        x[2 * i] = v;
        x[2 * i + 1] = v;
    }
    return x;
}

size_t frameOfLargest(const std::vector<float>& x, int channel) {
    size_t best = 0;
    for (size_t i = static_cast<size_t>(channel); i < x.size(); i += 2) {
        if (std::fabs(x[i]) > std::fabs(x[best * 2 + static_cast<size_t>(channel)])) {
            best = i / 2;
        }
    }
    return best;
}

// Largest step between neighbouring frames of channel 0 in [from, to).
float largestStep(const std::vector<float>& x, size_t from, size_t to) {
    float most = 0.0f;
    for (size_t f = std::max<size_t>(from, 1); f < to; ++f) {
        most = std::max(most, std::fabs(x[2 * f] - x[2 * (f - 1)]));
    }
    return most;
}

TEST(StreamLatency, FollowsTheRouteAndTheLimiter) {
    StreamSettings plain;
    StreamSettings limited;
    limited.limiter = true;
    StreamSettings variable;
    variable.variablePeriods = true;
    EXPECT_EQ(streamLatencyFrames(480, plain), 2048u);
    EXPECT_EQ(streamLatencyFrames(1023, plain), 2048u);
    EXPECT_EQ(streamLatencyFrames(1024, plain), 1024u);
    EXPECT_EQ(streamLatencyFrames(3072, plain), 1024u);
    EXPECT_EQ(streamLatencyFrames(2048, limited), 1024u + kLimiterLookAheadFrames);
    EXPECT_EQ(streamLatencyFrames(4096, variable), 2048u);
}

// An impulse on quiet noise comes out where the reported latency says, for
// every period, with and without the limiter's look-ahead, and only there:
// the stream's first block is not played twice (dry, then processed).
TEST_F(BridgeTest, ImpulseComesOutOnceAfterTheReportedLatency) {
    for (size_t impulse : {size_t{900}, size_t{20011}}) {
        std::vector<float> in = quietNoise(48000, 7);
        in[impulse * 2] = 0.9f;
        in[impulse * 2 + 1] = -0.9f;
        for (bool limiter : {false, true}) {
            for (uint32_t period : {480u, 1024u, 1500u, 2048u, 3072u}) {
                SCOPED_TRACE(::testing::Message()
                             << "impulse at " << impulse << ", " << period << "-frame periods"
                             << (limiter ? ", limiter" : ""));
                StreamSettings settings;
                settings.limiter = limiter;
                auto stream = preparedStream(period, settings);
                EXPECT_EQ(stream->latencyFrames(), streamLatencyFrames(period, settings));
                const std::vector<float> out = drive(*stream, in, {period});
                const size_t expected = impulse + stream->latencyFrames();
                EXPECT_EQ(frameOfLargest(out, 0), expected);
                EXPECT_EQ(frameOfLargest(out, 1), expected);
                // Nothing near the impulse's size anywhere else.
                const float peak = std::fabs(out[expected * 2]);
                for (size_t f = 0; f < out.size() / 2; ++f) {
                    if (f + 64 < expected || f > expected + 1100) {
                        ASSERT_LT(std::fabs(out[2 * f]), 0.25f * peak) << "frame " << f;
                    }
                }
            }
        }
    }
}

// The FIFO route is a pure delay whatever the call lengths: periods of
// varying length give exactly what constant 480-frame periods give, and so
// do multiples of a block among themselves; a stream prepared for variable
// periods keeps to the FIFO route even for whole blocks.
TEST_F(BridgeTest, PeriodLengthsOnOneRouteGiveTheSameOutput) {
    constexpr size_t kFrames = 40000;
    std::vector<float> in(kFrames * 2);
    for (size_t i = 0; i < kFrames; ++i) {
        const float t = static_cast<float>(i) / 48000.0f;
        in[2 * i] = 0.3f * std::sin(6.2831853f * 440.0f * t);
        in[2 * i + 1] = 0.2f * std::sin(6.2831853f * 1250.0f * t) + 0.05f;
    }
    std::vector<uint32_t> random;
    std::mt19937 pick(11);
    std::uniform_int_distribution<uint32_t> length(1, 4000);
    while (random.size() < 200) {
        random.push_back(length(pick));
    }
    const std::vector<float> expected = drive(*preparedStream(480), in, {480});
    StreamSettings variable;
    variable.variablePeriods = true;
    struct Case {
        const char* name;
        std::vector<uint32_t> lengths;
    };
    const Case cases[] = {{"480/481", {480, 481}},
                          {"441/442", {441, 442}},
                          {"1500", {1500}},
                          {"3000", {3000}},
                          {"random, blocks too", random}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stream = preparedStream(4000, variable);
        EXPECT_EQ(drive(*stream, in, c.lengths), expected);
    }
    const std::vector<float> blocks = drive(*preparedStream(1024), in, {1024});
    EXPECT_EQ(drive(*preparedStream(3072), in, {2048, 1024, 3072}), blocks);
}

// One buffer for in and out gives what two give, the end of the sound played
// out into the silence after it included.
TEST_F(BridgeTest, InPlaceBuffersGiveTheSameOutput) {
    std::vector<float> in = sine(20000, 0.1f, 300.0f);
    std::fill(in.begin() + 2 * 12000, in.end(), 0.0f);
    auto separate = preparedStream(480);
    const std::vector<float> expected = drive(*separate, in, {480});
    auto inPlace = preparedStream(480);
    std::vector<float> buffer = in;
    for (size_t at = 0; at < buffer.size(); at += 960) {
        const uint32_t frames =
            static_cast<uint32_t>(std::min<size_t>(960, buffer.size() - at) / 2);
        ASSERT_EQ(inPlace->process(buffer.data() + at, buffer.data() + at, frames),
                  StreamResult::Processed);
    }
    EXPECT_EQ(buffer, expected);
}

// Switching off on a sine: the output fades from the effect into the input
// delayed by the latency, no step larger than the signals' own, no frame
// lost; once the input has been silent for the latency the exact input
// follows, undelayed.
TEST_F(BridgeTest, SwitchingOffFadesIntoTheDelayedInputAndLosesNothing) {
    for (uint32_t period : {480u, 1024u}) {
        SCOPED_TRACE(::testing::Message() << period << "-frame periods");
        constexpr size_t kOffAt = 24000;
        constexpr size_t kSilenceAt = 40000;
        constexpr size_t kFrames = 60000;
        std::vector<float> in = sine(kFrames, 0.25f, 1000.0f);
        std::fill(in.begin() + kSilenceAt * 2, in.begin() + (kSilenceAt + 6000) * 2, 0.0f);
        auto stream = preparedStream(period);
        const uint32_t latency = stream->latencyFrames();
        const std::vector<float> out = drive(*stream, in, {period}, [&](size_t frame) {
            if (frame >= kOffAt) {
                stream->setEnabled(false);
            }
        });
        const float ownStep = largestStep(in, 0, kSilenceAt);
        // The fade starts at the first period at or after kOffAt.
        const size_t fadeStart = (kOffAt + period - 1) / period * period;
        EXPECT_LE(largestStep(out, fadeStart - 2048, fadeStart + 4096), 2.5f * ownStep);
        // After the fade: exactly the input, latency frames late.
        for (size_t f = fadeStart + 1024; f < kSilenceAt; ++f) {
            ASSERT_EQ(out[2 * f], in[2 * (f - latency)]) << "frame " << f;
        }
        // The sine's end plays out in full, then the exact input comes back
        // undelayed: every frame after the silence is the input's own.
        for (size_t f = kSilenceAt; f < kSilenceAt + latency; ++f) {
            ASSERT_EQ(out[2 * f], in[2 * (f - latency)]) << "frame " << f;
        }
        const size_t exactFrom = kSilenceAt + 6000;
        for (size_t f = exactFrom; f < kFrames; ++f) {
            ASSERT_EQ(out[2 * f], in[2 * f]) << "frame " << f;
        }
    }
}

// Switching on while the exact input plays: it fades out while the effect
// comes in behind it, no step; and a switch back on before the delayed input
// fell silent returns to the effect without a step either.
TEST_F(BridgeTest, SwitchingOnNeverSteps) {
    constexpr size_t kFrames = 48000;
    const std::vector<float> in = sine(kFrames, 0.25f, 700.0f);
    const float ownStep = largestStep(in, 0, kFrames);
    struct Case {
        const char* name;
        size_t offAt;
        size_t onAt;
        bool startOn;
    };
    const Case cases[] = {
        {"from the exact input", 0, 12000, false},
        {"during the fade out", 12000, 12500, true},
        {"from the delayed input", 12000, 20000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamSettings settings;
        settings.enabled = c.startOn;
        auto stream = preparedStream(480, settings);
        const std::vector<float> out = drive(*stream, in, {480}, [&](size_t frame) {
            if (c.startOn && frame >= c.offAt && frame < c.onAt) {
                stream->setEnabled(false);
            }
            if (frame >= c.onAt) {
                stream->setEnabled(true);
            }
        });
        EXPECT_LE(largestStep(out, 2, kFrames), 2.5f * ownStep);
    }
}

// A stream prepared switched off plays the exact input and reports no delay.
TEST_F(BridgeTest, AStreamNeverSwitchedOnPlaysTheExactInput) {
    StreamSettings off;
    off.enabled = false;
    auto stream = preparedStream(480, off);
    EXPECT_EQ(stream->latencyFrames(), 0u);
    const std::vector<float> in = sine(5000, 0.5f, 440.0f);
    EXPECT_EQ(drive(*stream, in, {480}), in);
    EXPECT_FALSE(stream->silentPeriodDue());
}

// A stream prepared anew never plays the sound of the stream before it, with
// the limiter on or off: its core, its delayed dry path and its limiter all
// start empty.
TEST_F(BridgeTest, ANewStreamNeverPlaysTheLastStreamsSound) {
    for (bool limiter : {false, true}) {
        for (bool switchedOff : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (limiter ? "limiter" : "no limiter")
                                              << (switchedOff ? ", switched off at the end" : ""));
            StreamSettings settings;
            settings.limiter = limiter;
            auto stream = preparedStream(480, settings);
            const std::vector<float> loud = sine(9600, 0.9f, 200.0f);
            drive(*stream, loud, {480}, [&](size_t frame) {
                if (switchedOff && frame > 7000) {
                    stream->setEnabled(false);
                }
            });
            stream->unprepare();
            settings.enabled = true;
            ASSERT_TRUE(stream->prepare(kRate, 2, 480, settings));
            std::vector<float> silence(4800 * 2, 0.0f);
            silence[0] = 1e-6f;  // not digitally silent: the core runs
            const std::vector<float> out = drive(*stream, silence, {480});
            for (size_t i = 0; i < out.size(); ++i) {
                ASSERT_LT(std::fabs(out[i]), 1e-3f) << "sample " << i;
            }
        }
    }
}

// The refusals leave out as it was, except the ones that say they play the
// input; a rate the effect does not process passes everything through.
TEST_F(BridgeTest, RefusalsSayWhyAndTouchNothingTheyShouldNot) {
    const std::vector<float> in = sine(4096, 0.3f, 440.0f);
    std::vector<float> out(in.size(), 7.0f);
    AudioStream unprepared;
    EXPECT_EQ(unprepared.process(in.data(), out.data(), 480), StreamResult::RefusedNotPrepared);
    auto stream = preparedStream(480);
    EXPECT_EQ(stream->process(nullptr, out.data(), 480), StreamResult::RefusedNullBuffer);
    EXPECT_EQ(stream->process(in.data(), nullptr, 480), StreamResult::RefusedNullBuffer);
    EXPECT_EQ(stream->process(in.data(), out.data(), 0), StreamResult::RefusedZeroFrames);
    EXPECT_EQ(stream->process(in.data(), out.data(), 481), StreamResult::RefusedTooManyFrames);
    EXPECT_EQ(stream->processSilent(out.data(), 481), StreamResult::RefusedTooManyFrames);
    EXPECT_EQ(out, std::vector<float>(in.size(), 7.0f));
    stream->unprepare();
    EXPECT_EQ(stream->process(in.data(), out.data(), 480), StreamResult::RefusedNotPrepared);

    auto threeChannels = std::make_unique<AudioStream>();
    ASSERT_TRUE(threeChannels->prepare(kRate, 3, 480, {}));
    EXPECT_EQ(threeChannels->process(in.data(), out.data(), 100),
              StreamResult::RefusedTooManyChannels);
    EXPECT_EQ(out, std::vector<float>(in.size(), 7.0f));

    auto fast = std::make_unique<AudioStream>();
    ASSERT_TRUE(fast->prepare(96000, 2, 480, {}));
    EXPECT_FALSE(fast->processesRate());
    EXPECT_EQ(fast->latencyFrames(), 0u);
    std::fill(out.begin(), out.end(), 7.0f);
    EXPECT_EQ(fast->process(in.data(), out.data(), 480), StreamResult::PassedThrough);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 960, out.begin()));

    EXPECT_FALSE(AudioStream().prepare(kRate, 2, 0, {}));
}

// A stream prepared for whole blocks that is then given part of one takes
// the FIFO route from that period on, once: it processes every later period,
// its reported latency grows by a block, and an impulse comes out there.
TEST_F(BridgeTest, APartBlockOnTheDirectRouteMovesTheStreamToTheFifoRoute) {
    std::vector<float> in = quietNoise(30000, 5);
    constexpr size_t kImpulse = 12000;
    in[kImpulse * 2] = 0.9f;
    in[kImpulse * 2 + 1] = -0.9f;
    auto stream = preparedStream(2048);
    EXPECT_EQ(stream->latencyFrames(), 1024u);
    std::vector<float> out(in.size());
    // Two whole blocks, then 480-frame periods.
    ASSERT_EQ(stream->process(in.data(), out.data(), 2048), StreamResult::Processed);
    size_t at = 2048;
    while (at + 480 <= in.size() / 2) {
        ASSERT_EQ(stream->process(in.data() + 2 * at, out.data() + 2 * at, 480),
                  StreamResult::Processed);
        at += 480;
    }
    EXPECT_EQ(stream->latencyFrames(), 2048u);
    EXPECT_EQ(frameOfLargest(std::vector<float>(out.begin(), out.begin() + 2 * at), 0),
              kImpulse + 2048);
}

// The activity a status display reads: processed periods counted, and the
// power in and out showing the lift of quiet material; nothing counted while
// the exact input plays.
TEST_F(BridgeTest, ActivityCountsProcessedPeriodsAndShowsTheLift) {
    auto stream = preparedStream(480);
    const std::vector<float> quiet = quietNoise(48000, 3, 0.003f);
    drive(*stream, quiet, {480});
    const StreamActivity on = stream->activity();
    EXPECT_EQ(on.periodsProcessed, 100u);
    EXPECT_GT(on.inputPower, 0.0f);
    EXPECT_GT(on.outputPower, 2.0f * on.inputPower) << "quiet noise is lifted";

    StreamSettings off;
    off.enabled = false;
    auto idle = preparedStream(480, off);
    drive(*idle, quiet, {480});
    EXPECT_EQ(idle->activity().periodsProcessed, 0u);
}

}  // namespace
}  // namespace bridgetest

// Periods through the stream object on the exact probe: the chunks of each
// route, one route for the stream's life, and the bridge's refusals.
#include <deque>

#include "tests/apo/bridge/bridge_fixture.h"

namespace bridgetest {
namespace {

// The pass-through core as the bridge drives it: a 1024-frame call comes back
// at once; any other call comes back through FIFOs that delay it by exactly
// 1024 frames and that a reset refills with silence.
class PassThroughCore {
public:
    PassThroughCore() { reset(); }
    void reset() { m_pending.assign(2048, 0); }
    std::vector<int16_t> call(const std::vector<int16_t>& in) {
        if (in.size() == 2048) {
            return in;
        }
        m_pending.insert(m_pending.end(), in.begin(), in.end());
        std::vector<int16_t> out(m_pending.begin(),
                                 m_pending.begin() + static_cast<std::ptrdiff_t>(in.size()));
        m_pending.erase(m_pending.begin(),
                        m_pending.begin() + static_cast<std::ptrdiff_t>(in.size()));
        return out;
    }

private:
    std::deque<int16_t> m_pending;
};

// What the model delivers for a buffer cut into the given chunk lengths.
std::vector<float> expectedFor(PassThroughCore& core, const std::vector<int16_t>& buffer,
                               const std::vector<size_t>& chunkFrames) {
    std::vector<int16_t> out;
    size_t at = 0;
    for (size_t frames : chunkFrames) {
        const std::vector<int16_t> chunk(
            buffer.begin() + static_cast<std::ptrdiff_t>(at),
            buffer.begin() + static_cast<std::ptrdiff_t>(at + 2 * frames));
        const std::vector<int16_t> got = core.call(chunk);
        out.insert(out.end(), got.begin(), got.end());
        at += 2 * frames;
    }
    EXPECT_EQ(at, buffer.size()) << "chunk lengths do not cover the buffer";
    return fromPcm(out, 2.0f);
}

// A stream whose core runs in its bypass mode from the start: the exact
// probe of the fixture, driven as a host drives the stream.
std::unique_ptr<AudioStream> probeStream(uint32_t maxFrames, bool variablePeriods = false) {
    auto stream = std::make_unique<AudioStream>();
    StreamSettings settings;
    settings.coreBypass = true;
    settings.variablePeriods = variablePeriods;
    stream->loadParameters();
    EXPECT_TRUE(stream->prepare(48000, 2, maxFrames, settings));
    return stream;
}

std::vector<size_t> chunksOf(size_t frames, bool direct) {
    std::vector<size_t> chunks;
    for (size_t left = frames; left > 0;) {
        const size_t most = direct ? 1024 : 1023;
        chunks.push_back(left < most ? left : most);
        left -= chunks.back();
    }
    return chunks;
}

TEST_F(BridgeTest, EachPeriodTakesOneRoute) {
    struct Case {
        uint32_t period;
        std::vector<size_t> chunks;
    };
    // Multiples of a block: whole blocks, straight through. Anything else:
    // calls of at most 1023 frames, every one through the FIFOs.
    const Case cases[] = {
        {480, {480}},
        {1023, {1023}},
        {1024, {1024}},
        {1500, {1023, 477}},
        {2048, {1024, 1024}},
        {2500, {1023, 1023, 454}},
        {3000, {1023, 1023, 954}},
        {3072, {1024, 1024, 1024}},
    };
    for (const Case& c : cases) {
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << c.period << " frames, " << (inPlace ? "in place" : "separate buffers"));
            auto stream = probeStream(c.period);
            PassThroughCore model;
            for (int call = 0; call < 4; ++call) {
                const std::vector<int16_t> samples = pattern(2 * c.period, call);
                std::vector<float> buffer = floatsFor(samples);
                std::vector<float> out(buffer.size(), 9.0f);
                float* target = inPlace ? buffer.data() : out.data();
                ASSERT_EQ(stream->process(buffer.data(), target, c.period),
                          StreamResult::Processed);
                if (inPlace) {
                    out = buffer;
                }
                ASSERT_EQ(out, expectedFor(model, samples, c.chunks)) << "call " << call;
            }
        }
    }
}

// A stream keeps the route it was prepared for: periods of changing length
// keep the core (and what it holds), and a stream prepared for variable
// periods takes the FIFO route for whole blocks too.
TEST_F(BridgeTest, PeriodsOfChangingLengthKeepTheRoute) {
    const size_t periods[] = {480, 480, 441, 481, 1500, 1024, 2048, 1024, 480, 1023, 3072};
    auto stream = probeStream(4096, true);
    PassThroughCore model;
    int seed = 20;
    for (size_t frames : periods) {
        SCOPED_TRACE(::testing::Message() << "period " << seed - 20 << " of " << frames);
        const std::vector<int16_t> samples = pattern(2 * frames, seed++);
        const std::vector<float> in = floatsFor(samples);
        std::vector<float> out(in.size());
        ASSERT_EQ(stream->process(in.data(), out.data(), static_cast<uint32_t>(frames)),
                  StreamResult::Processed);
        EXPECT_EQ(out, expectedFor(model, samples, chunksOf(frames, false)));
    }
    EXPECT_EQ(stream->latencyFrames(), 2048u);
}

TEST_F(BridgeTest, ProcessSamplesRefusesBadArgumentsWithoutEffect) {
    auto bridge = makeBridge();
    std::vector<float> in(2050, 3.0f);
    std::vector<float> out(2050, 9.0f);
    struct Case {
        const char* name;
        const float* src;
        float* dst;
        int32_t count;
    };
    const Case cases[] = {
        {"null source", nullptr, out.data(), 2048},
        {"null destination", in.data(), nullptr, 2048},
        {"no samples", in.data(), out.data(), 0},
        {"negative count", in.data(), out.data(), -2},
        {"more than one chunk", in.data(), out.data(), 2050},
    };
    bridge->setLastProcessTime(55);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(bridge->processSamples(c.src, c.dst, c.count));
        EXPECT_EQ(out, std::vector<float>(2050, 9.0f));
        EXPECT_EQ(bridge->runningPeak(), 2.0f);
        EXPECT_TRUE(bridge->wasActive());
        EXPECT_EQ(bridge->lastProcessTime(), 55);
    }
}

}  // namespace
}  // namespace bridgetest

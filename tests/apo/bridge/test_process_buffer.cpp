// processUlmAPO through the stream driver: one route per period length,
// reconfiguration only when the route changes, and its failures.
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

bool run(EngineBridge& bridge, const std::vector<float>& in, std::vector<float>& out) {
    out.resize(in.size());
    return processUlmAPO(bridge, in.data(), out.data(), static_cast<uint32_t>(in.size() / 2), 2);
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
            auto bridge = makeBridge();
            PassThroughCore model;
            for (int call = 0; call < 4; ++call) {
                const std::vector<int16_t> samples = pattern(2 * c.period, call);
                std::vector<float> buffer = floatsFor(samples);
                std::vector<float> out(buffer.size(), 9.0f);
                float* target = inPlace ? buffer.data() : out.data();
                ASSERT_TRUE(processUlmAPO(*bridge, buffer.data(), target, c.period, 2));
                if (inPlace) {
                    out = buffer;
                }
                ASSERT_EQ(out, expectedFor(model, samples, c.chunks)) << "call " << call;
            }
            EXPECT_EQ(bridge->getConfig().framesPerCall, static_cast<int32_t>(c.period));
        }
    }
}

TEST_F(BridgeTest, OnlyAChangeOfRouteReconfiguresTheCore) {
    auto bridge = makeBridge();  // after a lock: framesPerCall still 0
    PassThroughCore model;
    struct Period {
        size_t frames;
        bool reconfigures;
    };
    // The FIFO route is a pure delay whatever the call lengths, so periods of
    // changing length keep the core (and what it holds) as long as the route
    // stays.
    const Period periods[] = {{480, true},   {480, false},  {441, false},  {481, false},
                              {1500, false}, {1024, true},  {2048, false}, {1024, false},
                              {480, true},   {1023, false}, {3072, true}};
    int seed = 20;
    for (const Period& period : periods) {
        SCOPED_TRACE(::testing::Message() << "period " << seed - 20 << " of " << period.frames);
        const std::vector<int16_t> samples = pattern(2 * period.frames, seed++);
        if (period.reconfigures) {
            model.reset();
        }
        std::vector<size_t> chunks;
        for (size_t left = period.frames; left > 0;) {
            const size_t most = period.frames % 1024 == 0 ? 1024 : 1023;
            chunks.push_back(left < most ? left : most);
            left -= chunks.back();
        }
        std::vector<float> out;
        ASSERT_TRUE(run(*bridge, floatsFor(samples), out));
        EXPECT_EQ(out, expectedFor(model, samples, chunks));
        const CoreConfig config = bridge->getConfig();
        EXPECT_EQ(config.framesPerCall, static_cast<int32_t>(period.frames));
        // Nothing but the frame count changes.
        EXPECT_EQ(config.sampleRate, 48000);
        EXPECT_EQ(config.channelCount, 2);
        EXPECT_EQ(config.mode, 0);
        EXPECT_EQ(config.controlWords[0], 1);
        EXPECT_EQ(config.paramWordCount, 8192);
    }
}

TEST_F(BridgeTest, FailedConfigurationIsNotRetriedOnTheSameRoute) {
    auto bridge = makeBridge();
    CoreConfig bad = bridge->getConfig();
    bad.sampleRate = 32000;
    bridge->setConfig(bad);
    bridge->lastProcessTime = 777;

    const std::vector<float> in = floatsFor(pattern(2048, 5));
    std::vector<float> out(2048, 9.0f);
    EXPECT_FALSE(processUlmAPO(*bridge, in.data(), out.data(), 480, 2));
    EXPECT_EQ(out, std::vector<float>(2048, 9.0f));
    EXPECT_EQ(bridge->getConfig().framesPerCall, 480);  // stored before configuring

    // A good rate now, but the route is the stored one: no new configuration,
    // and the core keeps refusing.
    CoreConfig good = bridge->getConfig();
    good.sampleRate = 48000;
    bridge->setConfig(good);
    EXPECT_FALSE(processUlmAPO(*bridge, in.data(), out.data(), 441, 2));
    EXPECT_EQ(out, std::vector<float>(2048, 9.0f));
    EXPECT_EQ(bridge->lastProcessTime, 777);

    // The other route configures again and recovers.
    EXPECT_TRUE(processUlmAPO(*bridge, in.data(), out.data(), 1024, 2));
    EXPECT_EQ(out, in);
}

TEST_F(BridgeTest, FailingChunkStopsTheBufferAfterTheChunksBeforeIt) {
    auto bridge = makeBridge(2500);
    bridge->clearCore();
    // The first call (1023 frames) is silent and needs no core; the second is
    // refused.
    std::vector<int16_t> samples = pattern(5000, 8);
    std::fill(samples.begin(), samples.begin() + 2046, 0);
    const std::vector<float> in = floatsFor(samples);
    std::vector<float> out(5000, 9.0f);
    uint32_t written = 99;
    EXPECT_FALSE(processUlmAPO(*bridge, in.data(), out.data(), 2500, 2, &written));
    EXPECT_EQ(written, 1023u);
    EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 2046), std::vector<float>(2046, 0.0f));
    EXPECT_EQ(std::vector<float>(out.begin() + 2046, out.end()), std::vector<float>(2954, 9.0f));
}

TEST_F(BridgeTest, BadArgumentsAreRefusedWithoutEffect) {
    auto bridge = makeBridge();
    const std::vector<float> in(2048, 3.0f);  // would raise the peak
    std::vector<float> out(2048, 9.0f);
    struct Case {
        const char* name;
        const float* in;
        float* out;
        uint32_t frames;
        uint32_t channels;
    };
    const Case cases[] = {
        {"null input", nullptr, out.data(), 1024, 2},
        {"null output", in.data(), nullptr, 1024, 2},
        {"no frames", in.data(), out.data(), 0, 2},
        {"no channels", in.data(), out.data(), 1024, 0},
        {"three channels", in.data(), out.data(), 512, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bridge->wasActive = false;
        EXPECT_FALSE(processUlmAPO(*bridge, c.in, c.out, c.frames, c.channels));
        EXPECT_EQ(out, std::vector<float>(2048, 9.0f));
        EXPECT_EQ(bridge->getConfig().framesPerCall, 0);
        EXPECT_EQ(bridge->runningPeak, 2.0f);
        EXPECT_FALSE(bridge->wasActive);
        EXPECT_EQ(bridge->lastProcessTime, fakeNow);
    }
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
    bridge->lastProcessTime = 55;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bridge->wasActive = false;
        EXPECT_FALSE(bridge->processSamples(c.src, c.dst, c.count));
        EXPECT_EQ(out, std::vector<float>(2050, 9.0f));
        EXPECT_EQ(bridge->runningPeak, 2.0f);
        EXPECT_FALSE(bridge->wasActive);
        EXPECT_EQ(bridge->lastProcessTime, 55);
    }
}

}  // namespace
}  // namespace bridgetest

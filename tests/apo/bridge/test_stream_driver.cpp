// The stream driver: where an impulse comes out for each period length (the
// latency the object reports), that periods of any lengths on one route give
// the same output, and the limiter on the driver's output.
#include <algorithm>
#include <cmath>
#include <random>

#include "tests/apo/bridge/bridge_fixture.h"

namespace bridgetest {
namespace {

// A processing bridge (mode 1, built-in ceilings) as Initialize and a 48000 Hz
// lock leave it.
std::unique_ptr<EngineBridge> processingBridge(bool limiter = false) {
    auto bridge = std::make_unique<EngineBridge>();
    bridge->loadParameterFile();
    CoreConfig record = bridge->getConfig();
    record.framesPerCall = 0;
    bridge->setConfig(record);
    EXPECT_TRUE(bridge->applyConfig());
    bridge->requestLimiter(limiter);
    return bridge;
}

// Feeds in through the driver in periods of the given lengths, repeated
// until the input is used up; the last period is filled up with zeros to its
// full length, as the engine delivers it.
std::vector<float> drive(EngineBridge& bridge, const std::vector<float>& in,
                         const std::vector<uint32_t>& lengths) {
    std::vector<float> out(in.size(), 9.0f);
    size_t at = 0;
    for (size_t n = 0; at < in.size(); ++n) {
        const uint32_t period = lengths[n % lengths.size()];
        std::vector<float> chunk(static_cast<size_t>(period) * 2, 0.0f);
        const size_t take = std::min(chunk.size(), in.size() - at);
        std::copy(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + take),
                  chunk.begin());
        std::vector<float> result(chunk.size());
        EXPECT_TRUE(processUlmAPO(bridge, chunk.data(), result.data(), period, 2));
        std::copy(result.begin(), result.begin() + static_cast<long>(take),
                  out.begin() + static_cast<long>(at));
        at += take;
    }
    return out;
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

TEST(StreamDriver, RouteChunksAndLatencyFollowThePeriod) {
    EXPECT_EQ(streamRouteFor(480), StreamRoute::Fifo);
    EXPECT_EQ(streamRouteFor(1023), StreamRoute::Fifo);
    EXPECT_EQ(streamRouteFor(1024), StreamRoute::Direct);
    EXPECT_EQ(streamRouteFor(1500), StreamRoute::Fifo);
    EXPECT_EQ(streamRouteFor(3072), StreamRoute::Direct);
    EXPECT_EQ(streamChunkFrames(StreamRoute::Fifo, 5000), 1023u);
    EXPECT_EQ(streamChunkFrames(StreamRoute::Fifo, 477), 477u);
    EXPECT_EQ(streamChunkFrames(StreamRoute::Direct, 3072), 1024u);
    EXPECT_EQ(streamLatencyFrames(480, false), 2048u);
    EXPECT_EQ(streamLatencyFrames(2048, false), 1024u);
    EXPECT_EQ(streamLatencyFrames(2048, true), 1024u + kLimiterLookAheadFrames);
}

// An impulse on quiet noise comes out where the reported latency says, for
// every period, with and without the limiter's look-ahead.
TEST_F(BridgeTest, ImpulseComesOutAfterTheReportedLatency) {
    constexpr size_t kFrames = 48000;
    constexpr size_t kImpulse = 20011;
    std::vector<float> in(kFrames * 2);
    std::mt19937 noise(7);
    std::uniform_real_distribution<float> level(-0.001f, 0.001f);
    for (float& v : in) {
        v = level(noise);
    }
    in[kImpulse * 2] = 0.9f;
    in[kImpulse * 2 + 1] = -0.9f;
    for (bool limiter : {false, true}) {
        for (uint32_t period : {480u, 1024u, 1500u, 2048u, 3072u}) {
            SCOPED_TRACE(::testing::Message()
                         << period << "-frame periods" << (limiter ? ", limiter" : ""));
            auto bridge = processingBridge(limiter);
            const std::vector<float> out = drive(*bridge, in, {period});
            const size_t expected = kImpulse + streamLatencyFrames(period, limiter);
            EXPECT_EQ(frameOfLargest(out, 0), expected);
            EXPECT_EQ(frameOfLargest(out, 1), expected);
        }
    }
}

// The FIFO route is a pure delay whatever the call lengths: periods of
// varying length give exactly what constant 480-frame periods give, and so
// do multiples of a block among themselves.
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
        const uint32_t n = length(pick);
        if (n % 1024 != 0) {
            random.push_back(n);
        }
    }
    auto reference = processingBridge();
    const std::vector<float> expected = drive(*reference, in, {480});
    struct Case {
        const char* name;
        std::vector<uint32_t> lengths;
    };
    const Case fifo[] = {{"480/481", {480, 481}}, {"441/442", {441, 442}}, {"1500", {1500}},
                         {"2500", {2500}},        {"3000", {3000}},        {"random", random}};
    for (const Case& c : fifo) {
        SCOPED_TRACE(c.name);
        auto bridge = processingBridge();
        EXPECT_EQ(drive(*bridge, in, c.lengths), expected);
    }
    auto direct = processingBridge();
    const std::vector<float> blocks = drive(*direct, in, {1024});
    auto mixed = processingBridge();
    EXPECT_EQ(drive(*mixed, in, {2048, 1024, 3072}), blocks);
}

}  // namespace
}  // namespace bridgetest

// The stream object as the APO object drives it: periods of any length
// (silent ones flagged too, and some longer than prepared for) of float
// samples that include NaN, both infinities, denormals, huge values, zeros
// and runs of silence, at either rate, one or two channels (or a refused
// count), with or without the limiter, the switch, the guard and the
// strength changed at random, and a clock that the fuzzer moves (still,
// forward by a little or by seconds, backwards, across the wrap).
//
// Two streams take the same periods, one in place and one with separate
// buffers. Checked at every period: the call writes exactly when it should;
// a refused call writes nothing; a written one is, while the switch stays
// on, finite and within what the conversion allows (the running peak never
// exceeds 8.0; with the limiter on, the ceiling); both streams give the same
// bits and agree on whether a silent period is due; in bypass inputs the
// output is the input's round trip through 16 bits, delayed by exactly one
// block on the FIFO route and not at all on the direct one. At the end the
// silence tail ends within its bound, and a fresh prepare processes again.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "apo/bridge/audio_stream.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

int64_t g_now = 0;

// The counter moves as the hardware's does: wrapping, never overflowing.
void advance(int64_t ticks) {
    g_now = static_cast<int64_t>(static_cast<uint64_t>(g_now) + static_cast<uint64_t>(ticks));
}
int64_t g_frequency = 10000000;
int64_t clockNow() { return g_now; }
int64_t clockFrequency() { return g_frequency; }

constexpr uint32_t kMaxPeriod = 6000;
constexpr float kLargestOutput = 8.0f;

// Unwritten output: a NaN whose bits no conversion produces.
float unwritten() {
    const uint32_t bits = 0x7FA5A5A5u;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

float sampleOf(fuzz::Input& in, uint8_t kind) {
    static const float specials[] = {
        std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::infinity(),
        -std::numeric_limits<float>::infinity(),
        1e-40f,
        -1e-45f,
        std::numeric_limits<float>::min(),
        3.0e38f,
        -3.4e38f,
        0.0f,
        -0.0f,
        1.0f,
        -1.0f,
        8.0f,
        1e6f,
        0.999f,
        -2.5f,
    };
    switch (kind % 4) {
    case 0:
        return specials[in.byte() % 16];
    case 1:
        return in.f32();  // any bits
    case 2:
        return static_cast<float>(static_cast<int8_t>(in.byte())) / 64.0f;
    default:
        return 0.0f;
    }
}

// Locks as the object does: parameters first (no file here), then the
// negotiated rate and channel count.
bool lock(AudioStream& stream, uint32_t rate, uint32_t channels, uint32_t maxFrames,
          const StreamSettings& settings) {
    (void)stream.loadParameters();
    return stream.prepare(rate, channels, maxFrames, settings);
}

// The conversion to 16 bits against the running peak p and back, as the
// bridge makes it for a sample within the peak.
float roundTrip(float x, float p) {
    int16_t q;
    if (x < 0.0f) {
        const float v = x / p * 32768.0f - 0.5f;
        q = v <= -32768.0f ? int16_t{-32768} : static_cast<int16_t>(static_cast<int32_t>(v));
    } else {
        const float v = x / p * 32768.0f + 0.5f;
        q = v != v          ? int16_t{0}
            : v >= 32768.0f ? int16_t{32767}
                            : static_cast<int16_t>(static_cast<int32_t>(v));
    }
    float y = static_cast<float>(q) * p;
    return y * 0.000030517578125f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    bridgeOsSetClock(clockNow, clockFrequency);
    g_now = static_cast<int64_t>(static_cast<uint64_t>(in.u32()) << (in.byte() % 32));
    g_frequency = (in.byte() % 2) ? 10000000 : 3579545;

    const uint8_t setup = in.byte();
    const int32_t rate = (setup & 1) ? 44100 : 48000;
    uint32_t channels = (setup & 2) ? 1 : 2;
    if ((setup & 0x0C) == 0x0C)
        channels = (setup & 0x10) ? 0 : 3;  // refused by the driver
    const bool channelsOk = channels == 1 || channels == 2;
    // Bypass inputs: mode 0, one period length, a still clock, no limiter
    // and samples within the starting peak. Then the stream is the
    // conversion's round trip, delayed by one block on the FIFO route and not
    // at all on the direct one.
    // Stereo only: the bridge counts a chunk's frames as its samples / 2, the
    // engine's stereo, so a mono stream's calls are half as long as the
    // driver's chunks and take the other route.
    const bool bypass = channels == 2 && (setup & 0x20) != 0;
    static const uint32_t kBypassPeriods[] = {480, 441, 1024, 2048, 1000, 1023, 1025, 3072};
    const uint32_t bypassPeriod = kBypassPeriods[in.byte() % 8];
    // Settings changed while the stream runs; in bypass inputs none.
    const bool changes = !bypass && (setup & 0x40) != 0;
    StreamSettings settings;
    settings.coreBypass = bypass;
    settings.limiter = !bypass && (setup & 0x80) != 0;
    const uint32_t maxFrames = bypass ? bypassPeriod : kMaxPeriod;

    auto separate = std::make_unique<AudioStream>();
    auto inPlace = std::make_unique<AudioStream>();
    const uint32_t rateHz = static_cast<uint32_t>(rate);
    FUZZ_CHECK(lock(*separate, rateHz, channels, maxFrames, settings));
    FUZZ_CHECK(lock(*inPlace, rateHz, channels, maxFrames, settings));
    std::deque<float> pending;
    if (bypass && bypassPeriod % kBridgeChunkFrames != 0)
        pending.assign(static_cast<size_t>(kBridgeChunkFrames) * channels, 0.0f);

    std::vector<float> input((kMaxPeriod + 8) * 2);
    std::vector<float> outSeparate(input.size());
    const float marker = unwritten();
    bool everOff = false;

    for (int period = 0; period < 48 && !in.spent(); ++period) {
        uint8_t control = in.byte();
        if (bypass)
            control &= 0x07;  // the clock below is kept still
        // The clock moves between periods.
        switch (bypass ? 0 : control % 8) {
        case 0:
            break;
        case 1:
            advance(g_frequency * 2);  // an idle pause
            break;
        case 2:
            advance(-static_cast<int64_t>(in.u16()));
            break;
        case 3:
            g_now = std::numeric_limits<int64_t>::max() - in.u16();  // the wrap ahead
            break;
        default:
            advance(static_cast<int64_t>(in.u16()) * 16);
            break;
        }
        if (changes && (control & 0x08)) {
            const uint8_t what = in.byte();
            const bool on = (what & 1) != 0;
            everOff = everOff || !on;
            for (AudioStream* stream : {separate.get(), inPlace.get()}) {
                stream->setEnabled(on);
                stream->setNoiseGuard((what & 2) != 0);
                stream->setStrength(what >> 1);
            }
        }
        uint32_t frames = 0;
        switch (bypass ? 8 : (control >> 5) % 8) {
        case 8:
            frames = bypassPeriod;
            break;
        case 0:
            frames = 480;
            break;
        case 1:
            frames = 1024 * (1 + in.byte() % 3);
            break;
        case 2:
            frames = in.byte() % 2 ? 0 : kMaxPeriod + 1 + in.byte() % 8;  // refused
            break;
        case 3:
            frames = 1 + in.byte() % 8;
            break;
        default:
            frames = 1 + in.u16() % kMaxPeriod;
            break;
        }
        const uint32_t n = frames * (channelsOk ? channels : 2);
        const uint8_t shape = in.byte();
        const bool silentFlag = (shape & 0xE0) == 0xE0;
        for (uint32_t i = 0; i < n; ++i) {
            // Runs of one kind of sample, switching now and then.
            const uint8_t kind = static_cast<uint8_t>(shape + (i / (1 + (shape & 0x1F) * 37)));
            input[i] = (shape & 0x80) && kind % 3 == 0 ? 0.0f : sampleOf(in, kind);
            if (bypass && !(std::fabs(input[i]) <= 2.0f) && input[i] == input[i])
                input[i] = std::copysign(2.0f, input[i]);
        }
        std::fill(outSeparate.begin(), outSeparate.begin() + n, marker);
        std::vector<float> work;
        work.reserve(n + 1);  // a buffer even for a period of 0 frames
        work.assign(input.begin(), input.begin() + n);
        FUZZ_CHECK(separate->silentPeriodDue() == inPlace->silentPeriodDue());
        StreamResult resultSeparate;
        StreamResult resultInPlace;
        bool usedSilent = false;
        if (silentFlag && separate->silentPeriodDue()) {
            usedSilent = true;  // the period is zeros, whatever input holds
            resultSeparate = separate->processSilent(outSeparate.data(), frames);
            std::fill(work.begin(), work.end(), marker);
            resultInPlace = inPlace->processSilent(work.data(), frames);
        } else {
            resultSeparate = separate->process(input.data(), outSeparate.data(), frames);
            resultInPlace = inPlace->process(work.data(), work.data(), frames);
        }
        FUZZ_CHECK(resultSeparate == resultInPlace);
        const bool expectWritten = channelsOk && frames > 0 && frames <= maxFrames;
        FUZZ_CHECK(streamResultWrote(resultSeparate) == expectWritten);
        if (!expectWritten) {
            for (uint32_t i = 0; i < n; ++i)
                FUZZ_CHECK(std::memcmp(&outSeparate[i], &marker, sizeof marker) == 0);
            continue;
        }
        if (bypass) {
            for (uint32_t i = 0; i < n; ++i)
                pending.push_back(roundTrip(usedSilent ? 0.0f : input[i], 2.0f));
            for (uint32_t i = 0; i < n; ++i) {
                const float expected = pending.front();
                pending.pop_front();
                FUZZ_CHECK(std::memcmp(&outSeparate[i], &expected, sizeof expected) == 0);
            }
        }
        const float bound = settings.limiter ? kLimiterCeiling : kLargestOutput;
        for (uint32_t i = 0; i < n; ++i) {
            const float v = outSeparate[i];
            // Switched off, the stream plays the input itself, whatever it holds.
            if (!everOff) {
                FUZZ_CHECK(std::isfinite(v));
                FUZZ_CHECK(std::fabs(v) <= bound);
            }
            FUZZ_CHECK(std::memcmp(&v, &work[i], sizeof v) == 0);
        }
    }

    if (channelsOk) {
        // Silence after whatever came: the tail (the path's delay, the
        // transform's spread, a fade) ends within its bound.
        for (AudioStream* stream : {separate.get(), inPlace.get()}) {
            stream->setEnabled(true);
            const uint32_t drain = bypass ? bypassPeriod : 480;
            uint32_t silentFrames = 0;
            while (stream->silentPeriodDue() && silentFrames <= 3 * 4096) {
                FUZZ_CHECK(streamResultWrote(stream->processSilent(outSeparate.data(), drain)));
                silentFrames += drain;
            }
            FUZZ_CHECK(!stream->silentPeriodDue());
        }
        // A new lock brings any state back to processing.
        FUZZ_CHECK(lock(*separate, 48000, 2, 480, {}));
        std::fill(input.begin(), input.begin() + 960, 0.25f);
        FUZZ_CHECK(separate->process(input.data(), outSeparate.data(), 480) ==
                   StreamResult::Processed);
        for (uint32_t i = 0; i < 960; ++i)
            FUZZ_CHECK(std::isfinite(outSeparate[i]) &&
                       std::fabs(outSeparate[i]) <= kLargestOutput);
    }
    bridgeOsSetClock(nullptr, nullptr);
    return 0;
}

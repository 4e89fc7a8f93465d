// Sequences of the core's four operations with configurations, frame counts
// and samples chosen by the fuzzer, on the process-wide core.
//
// Checked after every step:
//   - coreConfigure succeeds exactly for a valid record;
//   - a refused coreProcess leaves the core as it was (only the error word
//     moves) and does not touch the output buffer;
//   - a core instance taking the same steps (its process calls in place)
//     answers the same, gives the same output and ends in the same state:
//     instances equal the process-wide core, in place equals separate;
//   - in bypass (mode 0, with the previous mode also 0) the FIFO route is a
//     pure delay of 1024 frames and the 1024-frame route the identity;
//   - whatever came before, a valid configuration brings processing back.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "core/core_state.h"
#include "core/signal_core.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

constexpr int kMaxSamples = kFifoCapacity + 64;
constexpr int16_t kUntouched = 0x5A5A;

int32_t paramBlock[kParamWordCount];

struct Snapshot {
    CoreState state;
    CoreConfig config;
    int32_t latched;
};
Snapshot before;
Snapshot after;

void take(Snapshot& s) {
    std::memcpy(&s.state, &coreState, sizeof s.state);
    std::memcpy(&s.config, &activeConfig, sizeof s.config);
    s.latched = latchedMode;
}

bool sameCore(const Snapshot& a, const Snapshot& b, bool ignoreError) {
    CoreState left;
    std::memcpy(&left, &a.state, sizeof left);
    if (ignoreError)
        left.lastError = b.state.lastError;
    return std::memcmp(&left, &b.state, sizeof left) == 0 &&
           std::memcmp(&a.config, &b.config, sizeof a.config) == 0 && a.latched == b.latched;
}

uint32_t next(uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

void fillSamples(fuzz::Input& in, int16_t* samples, int count) {
    const uint8_t shape = in.byte();
    uint32_t seed = in.u32() | 1u;
    const int shift = (shape >> 2) % 16;
    for (int i = 0; i < count; ++i) {
        switch (shape % 4) {
        case 0:
            samples[i] = static_cast<int16_t>(next(seed));
            break;
        case 1:
            samples[i] = static_cast<int16_t>(static_cast<int16_t>(next(seed)) >> shift);
            break;
        case 2:
            samples[i] = static_cast<int16_t>(seed);
            break;
        default:
            samples[i] = 0;
            break;
        }
    }
}

void fillBlock(fuzz::Input& in) {
    const uint8_t kind = in.byte();
    uint32_t seed = in.u32() | 1u;
    for (int32_t& w : paramBlock) {
        switch (kind % 3) {
        case 0:
            w = 0x00100000;  // 1.0 in every bin
            break;
        case 1:
            w = static_cast<int32_t>(next(seed));  // any word, extremes included
            break;
        default:
            w = static_cast<int32_t>(next(seed) % 0x00400000);  // 0 .. 4.0
            break;
        }
    }
}

// The bypass model: what a core in mode 0 (latched 0) must give.
struct DelayModel {
    bool valid = false;
    int channels = 0;
    std::deque<int16_t> fifo;  // the 1024 frames of delay and what followed

    void start(int ch) {
        valid = true;
        channels = ch;
        fifo.assign(static_cast<size_t>(kBlockFrames * ch), 0);
    }
};

int16_t input[kMaxSamples];
int16_t output[kMaxSamples];
int16_t inPlace[kMaxSamples];

// A core instance that takes every step beside the process-wide core, its
// process calls in place: it must answer and end up exactly as that core.
SignalCore twin;

bool twinMatches() {
    const bool state = std::memcmp(&twin.state, &coreState, sizeof twin.state) == 0;
    const bool config =
        std::memcmp(&twin.activeConfig, &activeConfig, sizeof twin.activeConfig) == 0;
    const bool latched = twin.latchedMode == latchedMode;
    const bool table = std::memcmp(twin.binCeilingTable, processCore.binCeilingTable,
                                   sizeof twin.binCeilingTable) == 0;
    if (!(state && config && latched && table))
        std::fprintf(stderr, "twin differs in:%s%s%s%s\n", state ? "" : " state",
                     config ? "" : " config", latched ? "" : " latched mode",
                     table ? "" : " ceilings");
    return state && config && latched && table;
}

CoreConfig validRecord(int32_t rate, int32_t channels, int32_t mode) {
    CoreConfig c{};
    c.sampleRate = rate;
    c.channelCount = channels;
    c.framesPerCall = 480;
    c.mode = mode;
    c.controlWords[0] = 1;
    c.paramWordCount = kParamWordCount;
    c.paramBlock = paramBlock;
    return c;
}

int16_t chooseFrames(fuzz::Input& in, int channels) {
    const int32_t most = kFifoCapacity / (channels > 0 ? channels : 1) - kBlockFrames;
    const uint8_t kind = in.byte();
    const uint16_t raw = in.u16();
    switch (kind % 8) {
    case 0:
        return kBlockFrames;
    case 1:
        return 0;
    case 2:
        return static_cast<int16_t>(-1 - raw % 2048);
    case 3:
        return static_cast<int16_t>(most + 1 + raw % 64);
    case 4:
        return static_cast<int16_t>(most);
    case 5:
        return static_cast<int16_t>(raw);  // mostly refused: negative or too many
    default:
        return static_cast<int16_t>(1 + raw % 1100);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    coreClear();
    latchedMode = 0;
    coreClear(twin);
    twin.latchedMode = 0;
    fillBlock(in);
    DelayModel model;

    for (int step = 0; step < 32 && !in.spent(); ++step) {
        const uint8_t op = in.byte();
        switch (op % 8) {
        case 0:
        case 1: {  // coreConfigure with a record near or far from valid
            const uint8_t pick = in.byte();
            CoreConfig c =
                validRecord((pick & 1) ? 44100 : 48000, (pick & 2) ? 1 : 2, (pick & 4) ? 0 : 1);
            if (pick & 8)
                c.sampleRate = in.i32();
            if (pick & 16)
                c.channelCount = in.i32() % 4;
            if (pick & 32)
                c.mode = in.i32() % 3;
            if (pick & 64)
                c.controlWords[0] = in.byte() % 3;
            if (pick & 128)
                c.paramWordCount = in.byte() % 2 ? 1024 : in.i32();
            for (int w = 1; w < 16; ++w)
                c.controlWords[w] = static_cast<int32_t>(w * 0x01010101);
            if (in.byte() % 4 == 0)
                c.paramBlock = nullptr;
            const bool valid = (c.sampleRate == 44100 || c.sampleRate == 48000) &&
                               (c.channelCount == 1 || c.channelCount == 2) &&
                               (c.mode == 0 || c.mode == 1) && c.controlWords[0] == 1 &&
                               c.paramWordCount == kParamWordCount;
            const int32_t latchedBefore = latchedMode;
            const int32_t rc = coreConfigure(&c);
            FUZZ_CHECK((rc == CORE_OK) == valid);
            FUZZ_CHECK(coreConfigure(twin, &c) == rc);
            if (valid && c.mode == 0 && latchedBefore == 0)
                model.start(c.channelCount);
            else
                model.valid = false;
            break;
        }
        case 2: {  // coreProcess, in place or not, with any frame count
            const int channels = activeConfig.channelCount;
            const int16_t frames = chooseFrames(in, channels);
            const bool nullIn = in.byte() % 16 == 0;
            const bool nullOut = in.byte() % 16 == 0;
            const int most =
                kFifoCapacity / (channels == 1 || channels == 2 ? channels : 1) - kBlockFrames;
            const bool usable = coreState.lastError == 0 && coreState.lifecycle != CORE_CLEARED &&
                                (channels == 1 || channels == 2);
            const bool inRange = frames >= 0 && frames <= most;
            const int samples = inRange && usable ? frames * channels : 0;
            fillSamples(in, input, samples);
            for (int16_t& s : output)
                s = kUntouched;
            take(before);
            const int32_t rc =
                coreProcess(nullIn ? nullptr : input, nullOut ? nullptr : output, frames);
            take(after);
            const bool expectOk = !nullIn && !nullOut && usable && inRange;
            FUZZ_CHECK((rc == CORE_OK) == expectOk);
            if (rc != CORE_OK) {
                FUZZ_CHECK(coreProcess(twin, nullIn ? nullptr : input, nullOut ? nullptr : inPlace,
                                       frames) == rc);
                FUZZ_CHECK(twinMatches());
                FUZZ_CHECK(sameCore(before, after, true));
                for (int16_t s : output)
                    FUZZ_CHECK(s == kUntouched);
                model.valid = false;
                break;
            }
            // The same call in place on the twin instance.
            std::memcpy(inPlace, input, sizeof(int16_t) * static_cast<size_t>(samples));
            FUZZ_CHECK(coreProcess(twin, inPlace, inPlace, frames) == CORE_OK);
            FUZZ_CHECK(twinMatches());
            FUZZ_CHECK(
                std::memcmp(inPlace, output, sizeof(int16_t) * static_cast<size_t>(samples)) == 0);
            if (model.valid) {
                if (frames == kBlockFrames) {
                    FUZZ_CHECK(std::memcmp(output, input,
                                           sizeof(int16_t) * static_cast<size_t>(samples)) == 0);
                } else {
                    for (int i = 0; i < samples; ++i)
                        model.fifo.push_back(input[i]);
                    for (int i = 0; i < samples; ++i) {
                        FUZZ_CHECK(output[i] == model.fifo.front());
                        model.fifo.pop_front();
                    }
                }
            }
            break;
        }
        case 3: {  // coreReset
            const int32_t rc = coreReset();
            FUZZ_CHECK(coreReset(twin) == rc);
            FUZZ_CHECK(twinMatches());
            if (rc == CORE_OK && model.valid)
                model.start(activeConfig.channelCount);
            break;
        }
        case 4:  // coreClear
            FUZZ_CHECK(coreClear() == CORE_OK);
            FUZZ_CHECK(coreClear(twin) == CORE_OK);
            model.valid = false;
            for (int16_t& s : output)
                s = kUntouched;
            FUZZ_CHECK(coreProcess(input, output, 480) == CORE_ERR_STATE);
            FUZZ_CHECK(coreProcess(twin, input, inPlace, 480) == CORE_ERR_STATE);
            FUZZ_CHECK(output[0] == kUntouched);
            break;
        case 5:  // coreConfigure(nullptr)
            FUZZ_CHECK(coreConfigure(nullptr) == CORE_ERR_NULL_POINTER);
            FUZZ_CHECK(coreConfigure(twin, nullptr) == CORE_ERR_NULL_POINTER);
            model.valid = false;
            FUZZ_CHECK(coreProcess(input, output, 480) == CORE_ERR_STATE);
            FUZZ_CHECK(coreProcess(twin, input, inPlace, 480) == CORE_ERR_STATE);
            FUZZ_CHECK(twinMatches());
            break;
        default:  // a new parameter block, used from the next configuration on
            fillBlock(in);
            break;
        }
    }

    // Whatever happened: a valid configuration processes again.
    CoreConfig c = validRecord(48000, 2, 1);
    FUZZ_CHECK(coreConfigure(&c) == CORE_OK);
    FUZZ_CHECK(coreConfigure(twin, &c) == CORE_OK);
    fillSamples(in, input, 2 * kBlockFrames);
    for (int16_t frames : {int16_t{480}, int16_t{kBlockFrames}}) {
        FUZZ_CHECK(coreProcess(input, output, frames) == CORE_OK);
        FUZZ_CHECK(coreProcess(twin, input, inPlace, frames) == CORE_OK);
        FUZZ_CHECK(
            std::memcmp(inPlace, output, sizeof(int16_t) * 2 * static_cast<size_t>(frames)) == 0);
    }
    FUZZ_CHECK(twinMatches());
    return 0;
}

// The real-time path allocates nothing and calls into the system only to
// write the capture files. Natively this program replaces the allocator
// (malloc and its relatives, and operator new/delete) with counting wrappers
// that count the calls of the thread under test, and runs coreProcess and
// prepared stream objects through every route they have: FIFO calls of many
// lengths, whole blocks, in-place calls, silence and its reset, silent
// periods, the idle reset, the switch's fades and its delayed dry path, the
// limiter, the guard and strength changing, and the capture files.
// A second test runs the same streams in a child process under the kernel's
// strict secure-computing mode, where any system call but read, write and
// exit kills the child.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "apo/bridge/audio_stream.h"
#include "core/signal_core.h"
#include "tests/apo/bridge/test_env.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/sealed_child.h"

namespace {

using testalloc::AllocationCount;

// A clock that only moves when told to: the idle reset is reached without
// sleeping, and no clock call reaches the system.
int64_t fakeNow = 0;
int64_t fakeCounter() { return fakeNow; }
int64_t fakeFrequency() { return 1000; }

CoreConfig processingConfig(int32_t framesPerCall) {
    CoreConfig config{};
    config.sampleRate = 48000;
    config.channelCount = 2;
    config.framesPerCall = framesPerCall;
    config.mode = 1;
    config.controlWords[0] = 1;
    config.paramWordCount = 8192;
    return config;
}

std::vector<int16_t> noise(size_t count, uint32_t seed) {
    std::vector<int16_t> out(count);
    for (int16_t& v : out) {
        seed = seed * 1664525u + 1013904223u;
        v = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) % 6001 - 3000);
    }
    return out;
}

// The core's own calls, configured beforehand (configuration is not on the
// real-time path, except through the bridge below). Returns the calls that
// did not answer CORE_OK.
int coreStreams(const std::vector<int16_t>& in, std::vector<int16_t>& out) {
    int failures = 0;
    const int16_t lengths[] = {480, 1024, 441, 1, 1023, 2048, 480};
    for (int16_t frames : lengths) {
        for (int call = 0; call < 12; ++call) {
            failures += coreProcess(in.data(), out.data(), frames) != CORE_OK;
        }
        // In place: one buffer for input and output.
        std::vector<int16_t>& buffer = out;
        failures += coreProcess(buffer.data(), buffer.data(), frames) != CORE_OK;
        failures += coreReset() != CORE_OK;
    }
    return failures;
}

// The stream object as APOProcess drives it: periods of sound, silence and
// silent periods, a pause past the idle limit, the switch off and on again
// (its fades and the delayed dry path), the guard and the strength changing.
int streamPeriods(AudioStream& stream, const std::vector<float>& sound,
                  const std::vector<float>& silence, std::vector<float>& out,
                  std::initializer_list<uint32_t> periods) {
    int failures = 0;
    for (uint32_t frames : periods) {
        for (int call = 0; call < 40; ++call) {
            const std::vector<float>& in = (call % 10 == 7) ? silence : sound;
            stream.setEnabled(call < 15 || call > 22);
            stream.setNoiseGuard(call % 3 == 0);
            stream.setStrength(static_cast<uint32_t>(call * 5 % 101));
            const StreamResult result = call % 13 == 12
                                            ? stream.processSilent(out.data(), frames)
                                            : stream.process(in.data(), out.data(), frames);
            failures += !streamResultWrote(result);
            fakeNow += 10;
        }
        fakeNow += 5000;  // an idle pause: the next call resets the core
        failures += !streamResultWrote(stream.process(sound.data(), out.data(), frames));
    }
    return failures;
}

// Every kind of stream a host prepares: the FIFO route with periods of any
// length, the direct route, and the limiter.
struct PreparedStreams {
    AudioStream fifo;
    AudioStream direct;
    AudioStream limited;
    bool prepare() {
        StreamSettings variable;
        variable.variablePeriods = true;
        StreamSettings limiter;
        limiter.limiter = true;
        fifo.loadParameters();
        direct.loadParameters();
        limited.loadParameters();
        return fifo.prepare(48000, 2, 2100, variable) && direct.prepare(44100, 2, 2048, {}) &&
               limited.prepare(48000, 2, 480, limiter);
    }
    int run(const std::vector<float>& sound, const std::vector<float>& silence,
            std::vector<float>& out) {
        return streamPeriods(fifo, sound, silence, out, {480, 441, 1024, 2100, 1}) +
               streamPeriods(direct, sound, silence, out, {1024, 2048}) +
               streamPeriods(limited, sound, silence, out, {480});
    }
};

std::vector<float> floats(const std::vector<int16_t>& v) {
    std::vector<float> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        out[i] = static_cast<float>(v[i]) / 16384.0f;
    }
    return out;
}

class RealtimePath : public ::testing::Test {
protected:
    void SetUp() override {
        testenv::reset();
        bridgeOsSetClock(fakeCounter, fakeFrequency);
    }
    void TearDown() override {
        bridgeOsSetClock(nullptr, nullptr);
        testenv::reset();
    }
};

TEST_F(RealtimePath, TheCountingAllocatorSeesEveryKindOfAllocation) {
    AllocationCount count;
    // Through volatile pointers, so that the compiler cannot drop the pairs.
    void* volatile p = std::malloc(16);
    std::free(p);
    int* volatile q = new int(3);
    delete q;
    std::vector<int> v(100);
    v.clear();
    v.shrink_to_fit();
    EXPECT_EQ(count.calls(), 6);
}

TEST_F(RealtimePath, CoreProcessAllocatesNothing) {
    const std::vector<int16_t> in = noise(2048 * 2, 1);
    std::vector<int16_t> out(in.size());
    const CoreConfig config = processingConfig(480);
    ASSERT_EQ(coreConfigure(&config), CORE_OK);
    AllocationCount count;
    const int failures = coreStreams(in, out);
    EXPECT_EQ(count.calls(), 0);
    EXPECT_EQ(failures, 0);
}

TEST_F(RealtimePath, StreamPeriodsAllocateNothingWithTheCaptureFilesOpen) {
    testenv::setLogDword(1);
    testenv::createCaptureFolder();
    testenv::writeCaptureFile(CaptureFile::Input, {});
    testenv::writeCaptureFile(CaptureFile::Output, {});
    auto streams = std::make_unique<PreparedStreams>();
    ASSERT_TRUE(streams->prepare());
    const std::vector<float> sound = floats(noise(2100 * 2, 2));
    const std::vector<float> silence(sound.size(), 0.0f);
    std::vector<float> out(sound.size());
    AllocationCount count;
    const int failures = streams->run(sound, silence, out);
    EXPECT_EQ(count.calls(), 0);
    EXPECT_EQ(failures, 0);
    EXPECT_GT(testenv::captureFileSize(CaptureFile::Input), 0);
}

// The same streams with only read, write and exit allowed: a system call the
// real-time path must not make (a clock read that reaches the kernel, a
// lock that has to sleep, a memory map, a file open) kills the child with
// SIGKILL. The capture files are open, so their writes happen. Everything
// from the first period on runs inside: prepare left nothing to do.
TEST_F(RealtimePath, NoSystemCallButTheCaptureWrites) {
    testenv::setLogDword(1);
    testenv::createCaptureFolder();
    testenv::writeCaptureFile(CaptureFile::Input, {});
    testenv::writeCaptureFile(CaptureFile::Output, {});
    auto streams = std::make_unique<PreparedStreams>();
    ASSERT_TRUE(streams->prepare());
    const std::vector<float> sound = floats(noise(2100 * 2, 3));
    const std::vector<float> silence(sound.size(), 0.0f);
    std::vector<float> out(sound.size());
    struct Run {
        PreparedStreams* streams;
        const std::vector<float>* sound;
        const std::vector<float>* silence;
        std::vector<float>* out;
    } run{streams.get(), &sound, &silence, &out};
    const sealedchild::Outcome outcome = sealedchild::run(
        sealedchild::sealStrict, nullptr,
        [](void* context) {
            Run& r = *static_cast<Run*>(context);
            return r.streams->run(*r.sound, *r.silence, *r.out) == 0;
        },
        &run);
    EXPECT_TRUE(outcome.passed) << outcome.failure;
}

}  // namespace

// coreLock: processUlmAPO and loadParameterFile take it themselves, so they
// wait while another thread holds it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/core_state.h"
#include "tests/apo/bridge/bridge_fixture.h"

namespace bridgetest {
namespace {

// A probe inside processUlmAPO's locked stretch: processSamples reads the
// clock for every chunk, and the clock is ours. At each read another thread
// tries to take coreLock without waiting; it must find it held. This needs no
// pause: a call that runs its chunks without the lock is caught at its first
// chunk, however the threads are scheduled.
std::atomic<int> probes{0};
std::atomic<int> foundFree{0};

int64_t probingCounter() {
    ++probes;
    std::thread other([] {
        if (testenv::tryTakeCoreLock()) {
            ++foundFree;
            bridgeOsUnlock(coreLock);
        }
    });
    other.join();
    return fakeCounter();
}

TEST_F(BridgeTest, ProcessUlmAPOHoldsCoreLockForItsWholeCall) {
    auto bridge = makeBridge();
    const std::vector<int16_t> samples = pattern(2048, 9);
    const std::vector<float> in = floatsFor(samples);
    std::vector<float> out(2048, 9.0f);
    probes = 0;
    foundFree = 0;
    bridgeOsSetClock(probingCounter, fakeCounterFrequency);
    const bool result = processUlmAPO(*bridge, in.data(), out.data(), 1024, 2);
    bridgeOsSetClock(fakeCounter, fakeCounterFrequency);
    EXPECT_TRUE(result);
    EXPECT_EQ(out, fromPcm(samples, 2.0f));
    ASSERT_GT(probes.load(), 0) << "the probe never ran: the clock is no longer read per chunk";
    EXPECT_EQ(foundFree.load(), 0) << "coreLock was free while a chunk went through the core";
}

// loadParameterFile holds coreLock only around coreConfigure, where nothing
// of ours runs, so no probe reaches inside: here the test holds the lock and
// the call must still be waiting once its thread is known to be running. The
// bound is generous and only a missing lock can end the wait early.
TEST_F(BridgeTest, LoadParameterFileTakesCoreLockForTheCore) {
    EngineBridge bridge;
    {
        CoreLockGuard hold;
        bridge.clearCore();
    }
    std::mutex m;
    std::condition_variable changed;
    bool started = false;
    bool done = false;
    std::thread other;
    {
        CoreLockGuard hold;
        other = std::thread([&] {
            {
                std::lock_guard<std::mutex> lock(m);
                started = true;
            }
            changed.notify_all();
            bridge.loadParameterFile();
            {
                std::lock_guard<std::mutex> lock(m);
                done = true;
            }
            changed.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        changed.wait(lock, [&] { return started; });
        EXPECT_FALSE(changed.wait_for(lock, std::chrono::seconds(1), [&] { return done; }))
            << "finished while coreLock was held elsewhere";
    }
    other.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(coreState.lifecycle, CORE_READY);
}

}  // namespace
}  // namespace bridgetest

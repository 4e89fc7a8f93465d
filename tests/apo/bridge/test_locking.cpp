// coreLock: processUlmAPO and loadParameterFile take it themselves, so they
// wait while another thread holds it.
#include <atomic>
#include <chrono>
#include <thread>

#include "core/core_state.h"
#include "tests/apo/bridge/bridge_fixture.h"

namespace bridgetest {
namespace {

// Runs work on a second thread while this thread holds coreLock, and checks
// that it only gets past the lock once the lock is released. A missing lock
// shows as work finishing during the grace period.
template <typename Work>
void expectWaitsForCoreLock(Work work) {
    std::atomic<bool> done{false};
    std::thread other;
    {
        CoreLockGuard hold;
        other = std::thread([&] {
            work();
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done.load()) << "finished while coreLock was held elsewhere";
    }
    other.join();
    EXPECT_TRUE(done.load());
}

TEST_F(BridgeTest, ProcessUlmAPOHoldsCoreLockForItsWholeCall) {
    auto bridge = makeBridge();
    const std::vector<int16_t> samples = pattern(2048, 9);
    const std::vector<float> in = floatsFor(samples);
    std::vector<float> out(2048, 9.0f);
    bool result = false;
    expectWaitsForCoreLock(
        [&] { result = processUlmAPO(*bridge, in.data(), out.data(), 1024, 2); });
    EXPECT_TRUE(result);
    EXPECT_EQ(out, fromPcm(samples, 2.0f));
}

TEST_F(BridgeTest, LoadParameterFileTakesCoreLockForTheCore) {
    EngineBridge bridge;
    {
        CoreLockGuard hold;
        bridge.clearCore();
    }
    expectWaitsForCoreLock([&] { bridge.loadParameterFile(); });
    EXPECT_EQ(coreState.lifecycle, CORE_READY);
}

}  // namespace
}  // namespace bridgetest

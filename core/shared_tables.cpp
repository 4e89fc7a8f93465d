#include "core/shared_tables.h"

#include <atomic>
#include <cmath>

#include "core/kernel_forms.h"
#include "core/transform_kernel.h"

namespace {

std::atomic<int32_t> buildCount{0};

SharedTables buildTables() {
    SharedTables t{};
    initTransformTables(t.twiddleTable, t.hannWindow, t.bitReverseTable, kFrameLength);
    initSynthesisWeights(t.hannWindow, t.synthesisWeights, kFrameLength);
    initStageTwiddles(t.twiddleTable, t.stageTwiddles, kFrameLength);
    for (int i = 0; i < kBlockFrames; ++i) {
        crossfadeWeights(i, kBlockFrames, t.crossfadeFalling[i], t.crossfadeRising[i]);
    }
    buildCount.fetch_add(1, std::memory_order_relaxed);
    return t;
}

// Built on first use, without the language's guarded statics: those take a
// lock of the run-time's that on Windows makes a kernel object per loaded
// copy of the DLL and never frees it, and a DLL that is loaded and unloaded
// again and again would leak one each time. A first caller builds while any
// other first caller waits for it; every later call is one atomic load.
SharedTables g_tables{};
enum : int32_t { kUnbuilt = 0, kBuilding = 1, kBuilt = 2 };
std::atomic<int32_t> g_state{kUnbuilt};

const SharedTables& builtTables() {
    if (g_state.load(std::memory_order_acquire) == kBuilt) {
        return g_tables;
    }
    int32_t expected = kUnbuilt;
    if (g_state.compare_exchange_strong(expected, kBuilding, std::memory_order_acq_rel)) {
        selectKernelForm();
        g_tables = buildTables();
        g_state.store(kBuilt, std::memory_order_release);
        return g_tables;
    }
    while (g_state.load(std::memory_order_acquire) != kBuilt) {
        // Another control thread is building them (a few hundred
        // microseconds, once per process).
    }
    return g_tables;
}

}  // namespace

void coreInitSharedTables() { (void)builtTables(); }

const SharedTables& sharedTables() { return builtTables(); }

int32_t sharedTableBuilds() { return buildCount.load(std::memory_order_relaxed); }

void crossfadeWeights(int i, int16_t n, float& falling, float& rising) {
    const float p = 3.1415927f;
    const float step = p / static_cast<float>(n - 1);
    const float theta = static_cast<float>(i) * step;
    falling = static_cast<float>(0.5 - std::cos(static_cast<double>(theta + p)) * 0.5);
    rising = static_cast<float>(0.5 - std::cos(static_cast<double>(theta)) * 0.5);
}

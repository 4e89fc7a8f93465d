/*
 * Fills the constant tables inside one function-local static, which both public accessors reach,
 * so whichever runs first triggers the build. The kernel form is selected just before the tables
 * are computed.
 */
#include "core/shared_tables.h"

#include <atomic>
#include <cmath>

#include "core/kernel_forms.h"
#include "core/transform_kernel.h"

namespace {

std::atomic<int32_t> buildCount{0};

SharedTables buildTables() {
    SharedTables t{};
    // Window and twiddles come first because the synthesis weights and stage twiddles are computed
    // from them.
    initTransformTables(t.twiddleTable, t.hannWindow, t.bitReverseTable, kFrameLength);
    initSynthesisWeights(t.hannWindow, t.synthesisWeights, kFrameLength);
    initStageTwiddles(t.twiddleTable, t.stageTwiddles, kFrameLength);
    for (int i = 0; i < kBlockFrames; ++i) {
        crossfadeWeights(i, kBlockFrames, t.crossfadeFalling[i], t.crossfadeRising[i]);
    }
    buildCount.fetch_add(1, std::memory_order_relaxed);
    return t;
}

// Built on first use; the language makes concurrent first calls wait for one
// build, and later calls cost one check.
const SharedTables& builtTables() {
    static const SharedTables tables = [] {
        selectKernelForm();
        return buildTables();
    }();
    return tables;
}

}  // namespace

void coreInitSharedTables() { (void)builtTables(); }

const SharedTables& sharedTables() { return builtTables(); }

int32_t sharedTableBuilds() { return buildCount.load(std::memory_order_relaxed); }

void crossfadeWeights(int i, int16_t n, float& falling, float& rising) {
    const float p = 3.1415927f;
    // Needs n of at least 2, since n - 1 divides. Position 0 gives falling 1 and rising 0;
    // position n - 1 gives about the reverse.
    const float step = p / static_cast<float>(n - 1);
    const float theta = static_cast<float>(i) * step;
    falling = static_cast<float>(0.5 - std::cos(static_cast<double>(theta + p)) * 0.5);
    rising = static_cast<float>(0.5 - std::cos(static_cast<double>(theta)) * 0.5);
}

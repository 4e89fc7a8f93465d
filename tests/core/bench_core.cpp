// Cost of the core on the real-time path: one engine period of 480 stereo
// frames through the FIFOs (about 15 blocks every 32 periods), a whole
// 1024-frame block, and the configuration the bridge runs when the period
// length changes. At 48000 Hz a 480-frame period lasts 10 ms.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/signal_core.h"
#include "tests/core/core_test_support.h"

namespace {

void configureProcessing() {
    latchedMode = 1;
    const CoreConfig config = makeConfig(1);
    coreConfigure(&config);
}

void BM_Period480(benchmark::State& state) {
    configureProcessing();
    const std::vector<int16_t> in = noiseSamples(480 * 2, 1, 3000);
    std::vector<int16_t> out(in.size());
    for (auto _ : state) {
        coreProcess(in.data(), out.data(), 480);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_Period480);

void BM_Block1024(benchmark::State& state) {
    configureProcessing();
    const std::vector<int16_t> in = noiseSamples(1024 * 2, 2, 3000);
    std::vector<int16_t> out(in.size());
    for (auto _ : state) {
        coreProcess(in.data(), out.data(), 1024);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_Block1024);

void BM_Configure(benchmark::State& state) {
    std::vector<int32_t> block(8192, 0x00100000);
    const CoreConfig config = makeConfig(1, 2, 48000, block.data());
    CeilingTableGuard guard;
    for (auto _ : state) {
        benchmark::DoNotOptimize(coreConfigure(&config));
    }
}
BENCHMARK(BM_Configure);

}  // namespace

BENCHMARK_MAIN();

// The constant tables every core shares: built once per process, by the
// first configuration (from any number of threads at once), and never by a
// period. Natively the program also counts every cosine and sine the core
// computes (it provides cos and sin itself, forwarding to the library's), so
// a period that computed a table or a weight inline would show.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/core_state.h"
#include "core/frame_driver.h"
#include "core/shared_tables.h"
#include "core/signal_core.h"
#include "tests/core/core_test_support.h"

#if defined(__linux__)
#include <dlfcn.h>

namespace {
std::atomic<long> trigCalls{0};

using MathFunction = double (*)(double);
MathFunction libraryFunction(const char* name) {
    return reinterpret_cast<MathFunction>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" double cos(double x) noexcept {
    static const MathFunction real = libraryFunction("cos");
    trigCalls.fetch_add(1);
    return real(x);
}

extern "C" double sin(double x) noexcept {
    static const MathFunction real = libraryFunction("sin");
    trigCalls.fetch_add(1);
    return real(x);
}

constexpr bool kCountsTrig = true;
#else
namespace {
std::atomic<long> trigCalls{0};
}
constexpr bool kCountsTrig = false;
#endif

namespace {

// Read during static initialisation, before any test has configured a core.
const int32_t buildsAtLoad = sharedTableBuilds();

// The cost in table building of one stretch of work: builds and, natively,
// cosines and sines.
struct Cost {
    int32_t builds;
    long trig;
};

template <typename Work>
Cost costOf(Work&& work) {
    const int32_t builds = sharedTableBuilds();
    const long trig = trigCalls.load();
    work();
    return {sharedTableBuilds() - builds, trigCalls.load() - trig};
}

void runPeriods(SignalCore& core, int count, uint32_t seed) {
    const std::vector<int16_t> in = noiseSamples(480 * 2, seed, 3000);
    std::vector<int16_t> out(in.size());
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(coreProcess(core, in.data(), out.data(), 480), CORE_OK);
    }
}

}  // namespace

TEST(SharedTables, TheFirstConfigurationsBuildThemOnceWhateverTheThreads) {
    EXPECT_EQ(buildsAtLoad, 0);
    constexpr int kThreads = 8;
    std::vector<std::unique_ptr<SignalCore>> cores;
    for (int i = 0; i < kThreads; ++i) {
        cores.push_back(std::make_unique<SignalCore>());
    }
    std::atomic<int> waiting{kThreads};
    std::vector<int32_t> results(kThreads, 1);
    std::vector<std::thread> threads;
    const Cost first = costOf([&] {
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                waiting.fetch_sub(1);
                while (waiting.load() > 0) {
                }
                const CoreConfig config = makeConfig(1);
                results[static_cast<size_t>(i)] =
                    coreConfigure(*cores[static_cast<size_t>(i)], &config);
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
    });
    for (int32_t r : results) {
        EXPECT_EQ(r, CORE_OK);
    }
    EXPECT_EQ(first.builds, 1);
    EXPECT_EQ(sharedTableBuilds(), 1);
    if (kCountsTrig) {
        // The counting sees the core's calls: the build's thousands of them
        // (twiddles, window, synthesis and crossfade weights), once.
        EXPECT_GT(first.trig, 4000);
    }
}

// A core configured after the tables exist, then its first periods (the
// switch-on hold and crossfade among them), a steady stretch, a switch off
// with its crossfade, and another core's configuration: no build and no
// cosine anywhere.
TEST(SharedTables, NoPeriodAndNoLaterConfigurationBuildsATable) {
    coreInitSharedTables();
    auto core = std::make_unique<SignalCore>();
    CoreConfig on = makeConfig(1);
    const Cost configure = costOf([&] { ASSERT_EQ(coreConfigure(*core, &on), CORE_OK); });
    const Cost firstPeriods = costOf([&] { runPeriods(*core, 8, 1); });
    const Cost steadyPeriods = costOf([&] { runPeriods(*core, 8, 2); });
    CoreConfig off = makeConfig(0);
    const Cost switchOff = costOf([&] {
        ASSERT_EQ(coreConfigure(*core, &off), CORE_OK);
        runPeriods(*core, 8, 3);
    });
    auto other = std::make_unique<SignalCore>();
    const Cost otherCore = costOf([&] { ASSERT_EQ(coreConfigure(*other, &on), CORE_OK); });

    const Cost none{0, 0};
    for (const Cost& c : {configure, firstPeriods, steadyPeriods, switchOff, otherCore}) {
        EXPECT_EQ(c.builds, none.builds);
        EXPECT_EQ(c.trig, none.trig);
    }
    EXPECT_EQ(firstPeriods.trig, steadyPeriods.trig);
}

// The tabled crossfade gives the bits of the raised-cosine formula it
// replaced, computed per sample here.
TEST(SharedTables, CrossfadeWeightsAreTheFormulasBits) {
    coreInitSharedTables();
    std::vector<float> a(kBlockFrames), b(kBlockFrames), out(kBlockFrames), want(kBlockFrames);
    const std::vector<int16_t> noise = noiseSamples(2 * kBlockFrames, 7, 32000);
    for (int i = 0; i < kBlockFrames; ++i) {
        a[static_cast<size_t>(i)] = static_cast<float>(noise[2 * static_cast<size_t>(i)]);
        b[static_cast<size_t>(i)] = static_cast<float>(noise[2 * static_cast<size_t>(i) + 1]);
    }
    const float p = 3.1415927f;
    const float step = p / static_cast<float>(kBlockFrames - 1);
    for (int i = 0; i < kBlockFrames; ++i) {
        const float theta = static_cast<float>(i) * step;
        const float wOut = static_cast<float>(0.5 - std::cos(static_cast<double>(theta + p)) * 0.5);
        const float wIn = static_cast<float>(0.5 - std::cos(static_cast<double>(theta)) * 0.5);
        want[static_cast<size_t>(i)] =
            wOut * b[static_cast<size_t>(i)] + wIn * a[static_cast<size_t>(i)];
    }
    const long trig = trigCalls.load();
    crossfadeBlocks(a.data(), b.data(), out.data(), kBlockFrames);
    EXPECT_EQ(trigCalls.load(), trig);
    EXPECT_EQ(std::memcmp(out.data(), want.data(), sizeof(float) * out.size()), 0);
}

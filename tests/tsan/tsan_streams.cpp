// Several objects' audio paths at once, as the engine runs them: each
// stream object on a thread of its own, period after period, while other
// threads make, load, prepare, run and destroy further streams, change the
// live settings of a running stream (switch, guard, strength: the calls
// allowed from any thread) and drive the process-wide core.
//
// Built with ThreadSanitizer: any data race between these paths is a report
// and fails the run. Checked besides: every stream gives, bit for bit, what
// it gives when it runs alone, so no stream hears another.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "apo/bridge/audio_stream.h"
#include "core/signal_core.h"

namespace {

constexpr int kStreams = 4;
constexpr int kPeriods = 120;

struct StreamPlan {
    int32_t rate;
    uint32_t channels;
    uint32_t period;
    double hz;
};

const StreamPlan kPlans[kStreams] = {
    {48000, 2, 480, 440.0},
    {44100, 2, 441, 1000.0},
    {48000, 1, 1024, 220.0},
    {48000, 2, 2048, 3000.0},
};

void lock(AudioStream& stream, int32_t rate, uint32_t channels, uint32_t maxFrames) {
    (void)stream.loadParameters();
    if (!stream.prepare(static_cast<uint32_t>(rate), channels, maxFrames, {})) {
        std::fprintf(stderr, "lock failed\n");
        std::exit(1);
    }
}

// One stream's whole output.
std::vector<float> play(const StreamPlan& plan) {
    auto stream = std::make_unique<AudioStream>();
    lock(*stream, plan.rate, plan.channels, plan.period);
    const size_t n = plan.period * plan.channels;
    std::vector<float> in(n);
    std::vector<float> out(n);
    std::vector<float> all;
    all.reserve(n * kPeriods);
    size_t t = 0;
    for (int p = 0; p < kPeriods; ++p) {
        for (size_t i = 0; i < n; i += plan.channels, ++t) {
            const float v = static_cast<float>(0.6 * std::sin(2.0 * 3.14159265358979 * plan.hz *
                                                              static_cast<double>(t) / plan.rate));
            for (uint32_t c = 0; c < plan.channels; ++c)
                in[i + c] = v;
        }
        if (stream->process(in.data(), out.data(), plan.period) != StreamResult::Processed) {
            std::fprintf(stderr, "a period was not processed\n");
            std::exit(1);
        }
        all.insert(all.end(), out.begin(), out.end());
    }
    return all;
}

}  // namespace

int main() {
    std::vector<std::vector<float>> alone;
    for (const StreamPlan& plan : kPlans)
        alone.push_back(play(plan));

    std::atomic<bool> stop{false};
    std::atomic<int> controlRounds{0};
    std::atomic<int> settingChanges{0};
    std::vector<std::vector<float>> together(kStreams);
    std::vector<std::thread> threads;

    // A stream whose settings another thread changes: checked for sanity only.
    auto switched = std::make_unique<AudioStream>();
    lock(*switched, 48000, 2, 480);
    threads.emplace_back([&] {
        std::vector<float> buffer(960, 0.9f);
        while (!stop.load()) {
            for (float& v : buffer)
                v = -v;
            (void)switched->process(buffer.data(), buffer.data(), 480);
            for (float v : buffer) {
                if (!std::isfinite(v)) {
                    std::fprintf(stderr, "non-finite output\n");
                    std::exit(1);
                }
            }
        }
    });
    threads.emplace_back([&] {
        bool on = false;
        while (!stop.load()) {
            on = !on;
            switched->setEnabled(on);
            switched->setNoiseGuard(!on);
            switched->setStrength(on ? 100u : 40u);
            settingChanges.fetch_add(1);
            std::this_thread::yield();
        }
    });
    // Control calls on objects of their own: create, load, lock, reset,
    // clear, destroy.
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&, c] {
            while (!stop.load()) {
                auto stream = std::make_unique<AudioStream>();
                lock(*stream, c == 0 ? 48000 : 44100, 2, 700);
                std::vector<float> buffer(2 * 700, 0.1f);
                (void)stream->process(buffer.data(), buffer.data(), 700);
                stream->unprepare();
                lock(*stream, 48000, 2, 1024);
                controlRounds.fetch_add(1);
            }
        });
    }
    // The process-wide core, which the recorded scenarios and the tools use.
    threads.emplace_back([&] {
        std::vector<int16_t> in(2048, 1000), out(2048);
        CoreConfig config{};
        config.sampleRate = 48000;
        config.channelCount = 2;
        config.mode = 1;
        config.controlWords[0] = 1;
        config.paramWordCount = 8192;
        while (!stop.load()) {
            coreConfigure(&config);
            coreProcess(in.data(), out.data(), 480);
            coreProcess(in.data(), out.data(), 1024);
            coreReset();
        }
    });
    std::vector<std::thread> streams;
    for (int s = 0; s < kStreams; ++s)
        streams.emplace_back([&, s] { together[static_cast<size_t>(s)] = play(kPlans[s]); });
    for (std::thread& t : streams)
        t.join();
    stop.store(true);
    for (std::thread& t : threads)
        t.join();

    int failures = 0;
    for (int s = 0; s < kStreams; ++s) {
        const std::vector<float>& a = alone[static_cast<size_t>(s)];
        const std::vector<float>& b = together[static_cast<size_t>(s)];
        if (a.size() != b.size() ||
            std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) != 0) {
            std::fprintf(stderr, "stream %d differs from its run alone\n", s);
            ++failures;
        }
    }
    std::printf(
        "tsan streams: %d streams x %d periods, %d control rounds, %d setting changes, "
        "%s\n",
        kStreams, kPeriods, controlRounds.load(), settingChanges.load(),
        failures == 0 ? "every stream as alone" : "MISMATCH");
    return failures == 0 ? 0 : 1;
}

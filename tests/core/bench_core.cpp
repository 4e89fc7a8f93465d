// Cost of the real-time path, and beside it the practical limit: a short-time
// transform of the same framing (2048-point frames, hop 1024, Hann analysis,
// synthesis window, overlap-add and clamp) on FFTW's single-precision
// real-to-complex and complex-to-real plans, once with the project's own gain
// stage on its bins and once with one multiply per bin. FFTW is only ever
// linked into this program; the product never uses it.
//
// One engine period of 480 stereo frames goes through the FIFOs (about 15
// blocks every 32 periods); a 1024-frame call is one whole block. At 48000 Hz
// a 480-frame period lasts 10 ms.
//
// Three ways to run it:
//   core_bench [Google Benchmark options]   every figure on its own;
//   core_bench --pairs N                    the paired comparisons: N pairs
//       of (A, B) measured in turn, printed as JSON (the ratio A/B of each
//       pair and each side's time per block);
//   core_bench --stream FILE.f32 [PERIOD]   FILE (interleaved float stereo)
//       through a bridge in periods of PERIOD frames (480), printing the mean
//       time of one period in microseconds: the native side of the Wine
//       comparison.
// The kernel form is the process's choice (BRIGHTWAVE_KERNEL forces one).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apo/bridge/audio_stream.h"
#include "core/core_state.h"
#include "core/gain_stage.h"
#include "core/kernel_forms.h"
#include "core/shared_tables.h"
#include "core/signal_core.h"
#include "core/transform_kernel.h"
#include "tests/core/core_test_support.h"
#include "tests/core/plain_kernels.h"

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

// A spectrum as the forward transform leaves it for a noise frame.
void noiseSpectrum(float* re, float* im) {
    const std::vector<int16_t> noise = noiseSamples(kFrameLength, 3, 3000);
    for (int i = 0; i < kFrameLength; ++i) {
        re[i] = static_cast<float>(noise[i]) * sharedTables().hannWindow[i];
        im[i] = 0.0f;
    }
    fftForward(re, im, sharedTables().twiddleTable, sharedTables().bitReverseTable, kFrameLength);
}

// A ring of copies of one input, refilled outside the timed region once per
// round: each timed iteration works on a fresh copy, so the figure is the
// kernel alone (no copy and no rescaling in it), and the pause to refill costs
// one in kRing iterations.
class FrameRing {
public:
    static constexpr int kRing = 256;
    FrameRing(const std::vector<float>& re, const std::vector<float>& im) : m_re0(re), m_im0(im) {
        m_re.resize(kRing * re.size());
        m_im.resize(kRing * im.size());
        refill();
    }
    void refill() {
        for (int i = 0; i < kRing; ++i) {
            std::copy(m_re0.begin(), m_re0.end(),
                      m_re.begin() + i * static_cast<long>(m_re0.size()));
            std::copy(m_im0.begin(), m_im0.end(),
                      m_im.begin() + i * static_cast<long>(m_im0.size()));
        }
        m_next = 0;
    }
    // The next fresh copy; refills (timing paused) when the ring is used up.
    template <typename State>
    void next(State& state, float*& re, float*& im) {
        if (m_next == kRing) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
        re = m_re.data() + m_next * static_cast<long>(m_re0.size());
        im = m_im.data() + m_next * static_cast<long>(m_im0.size());
        ++m_next;
    }

private:
    std::vector<float> m_re0;
    std::vector<float> m_im0;
    std::vector<float> m_re;
    std::vector<float> m_im;
    int m_next = 0;
};

FrameRing noiseSpectra() {
    std::vector<float> re(kFrameLength);
    std::vector<float> im(kFrameLength);
    noiseSpectrum(re.data(), im.data());
    return FrameRing(re, im);
}

void BM_FftForward(benchmark::State& state) {
    configureProcessing();
    FrameRing ring = noiseSpectra();
    const SharedTables& t = sharedTables();
    for (auto _ : state) {
        float* re;
        float* im;
        ring.next(state, re, im);
        fftForwardStaged(re, im, t.stageTwiddles, t.twiddleTable, t.bitReverseTable, kFrameLength);
        benchmark::DoNotOptimize(re);
    }
}
BENCHMARK(BM_FftForward);

void BM_FftInverse(benchmark::State& state) {
    configureProcessing();
    FrameRing ring = noiseSpectra();
    const SharedTables& t = sharedTables();
    for (auto _ : state) {
        float* re;
        float* im;
        ring.next(state, re, im);
        fftInverseStaged(re, im, t.stageTwiddles, t.twiddleTable, t.bitReverseTable, kFrameLength);
        benchmark::DoNotOptimize(re);
    }
}
BENCHMARK(BM_FftInverse);

void BM_GainStage(benchmark::State& state) {
    configureProcessing();
    FrameRing ring = noiseSpectra();
    for (auto _ : state) {
        float* re;
        float* im;
        ring.next(state, re, im);
        benchmark::DoNotOptimize(spectralGainStage(re, im, kFrameLength));
    }
}
BENCHMARK(BM_GainStage);

// The bridge's float/int16 conversions and peak scan: a silent-looking but
// non-silent period (one sample set) keeps the core on its cheap dry path.
void BM_BridgeConversions480(benchmark::State& state) {
    auto stream = std::make_unique<AudioStream>();
    StreamSettings bypass;
    bypass.coreBypass = true;
    stream->loadParameters();
    (void)stream->prepare(48000, 2, 480, bypass);
    std::vector<float> in(480 * 2, 0.25f);
    std::vector<float> out(in.size());
    for (auto _ : state) {
        (void)stream->process(in.data(), out.data(), 480);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_BridgeConversions480);

// Whole periods through the bridge and the core, as APOProcess makes them, on
// ten seconds of changing signal (a tone sweep over noise, with level
// changes), period after period: the native counterpart of apohost's run.
void BM_BridgePeriod480(benchmark::State& state) {
    auto stream = std::make_unique<AudioStream>();
    stream->loadParameters();
    (void)stream->prepare(48000, 2, 480, {});
    constexpr size_t kFrames = 480 * 1000;
    const std::vector<int16_t> noise = noiseSamples(kFrames * 2, 4, 2000);
    std::vector<float> in(noise.size());
    for (size_t i = 0; i < kFrames; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double tone = std::sin(6.283185307179586 * (100.0 + 200.0 * t) * t);
        const double level = (i / 48000) % 3 == 0 ? 0.05 : 0.4;
        for (size_t c = 0; c < 2; ++c) {
            in[i * 2 + c] = static_cast<float>(level * tone + noise[i * 2 + c] / 32768.0);
        }
    }
    std::vector<float> out(480 * 2);
    size_t at = 0;
    for (auto _ : state) {
        (void)stream->process(in.data() + at * 2, out.data(), 480);
        benchmark::DoNotOptimize(out.data());
        at = at + 480 < kFrames ? at + 480 : 0;
    }
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_BridgePeriod480);

// The reference path: the same framing and the same int16 boundary, with
// FFTW's real plans, and on the bins either the project's gain stage (its
// spectrum copied into the split layout the stage reads and back: the glue
// FFTW's layout needs) or one multiply per bin.
class FftwReference {
public:
    enum class Bins { OwnGainStage, OneMultiply };
    explicit FftwReference(Bins bins) : m_bins_mode(bins) {
        m_frame = fftwf_alloc_real(kFrameLength);
        m_time = fftwf_alloc_real(kFrameLength);
        m_bins = fftwf_alloc_complex(kFrameLength / 2 + 1);
        m_forward = fftwf_plan_dft_r2c_1d(kFrameLength, m_time, m_bins, FFTW_MEASURE);
        m_inverse = fftwf_plan_dft_c2r_1d(kFrameLength, m_bins, m_time, FFTW_MEASURE);
        for (int i = 0; i < kFrameLength; ++i) {
            const double u = std::sin(i * 6.2831854820251465 / kFrameLength);
            m_window[i] =
                static_cast<float>(0.5 - std::cos(i * 6.2831854820251465 / kFrameLength) * 0.5);
            m_synthesis[i] = static_cast<float>(m_window[i] + (u * 0.5) * u);
        }
        for (int k = 0; k <= kFrameLength / 2; ++k) {
            m_gain[k] = 1.0f + 0.5f * static_cast<float>(k % 7) / 7.0f;
        }
        for (auto& channel : m_history) {
            std::memset(channel, 0, sizeof channel);
        }
        for (auto& channel : m_tail) {
            std::memset(channel, 0, sizeof channel);
        }
    }
    ~FftwReference() {
        fftwf_destroy_plan(m_forward);
        fftwf_destroy_plan(m_inverse);
        fftwf_free(m_frame);
        fftwf_free(m_time);
        fftwf_free(m_bins);
    }
    FftwReference(const FftwReference&) = delete;
    FftwReference& operator=(const FftwReference&) = delete;

    void block(const int16_t* input, int16_t* output) {
        for (int c = 0; c < 2; ++c) {
            float* history = m_history[c];
            std::memmove(history, history + kBlockFrames, kBlockFrames * sizeof(float));
            for (int j = 0; j < kBlockFrames; ++j) {
                history[kBlockFrames + j] = static_cast<float>(input[j * 2 + c]);
            }
            for (int i = 0; i < kFrameLength; ++i) {
                m_time[i] = history[i] * m_window[i];
            }
            fftwf_execute(m_forward);
            if (m_bins_mode == Bins::OwnGainStage) {
                for (int k = 0; k <= kFrameLength / 2; ++k) {
                    m_re[k] = m_bins[k][0];
                    m_im[k] = m_bins[k][1];
                }
                (void)spectralGainStage(m_re, m_im, kFrameLength);
                for (int k = 0; k <= kFrameLength / 2; ++k) {
                    m_bins[k][0] = m_re[k];
                    m_bins[k][1] = m_im[k];
                }
            } else {
                for (int k = 0; k <= kFrameLength / 2; ++k) {
                    m_bins[k][0] *= m_gain[k];
                    m_bins[k][1] *= m_gain[k];
                }
            }
            fftwf_execute(m_inverse);
            float* tail = m_tail[c];
            for (int i = 0; i < kBlockFrames; ++i) {
                float v = (m_time[i] * m_synthesis[i] + tail[i]) * (1.0f / 2048.0f);
                v = v > 32767.0f ? 32767.0f : v;
                v = v < -32768.0f ? -32768.0f : v;
                output[i * 2 + c] = static_cast<int16_t>(static_cast<int32_t>(v));
                tail[i] = m_time[kBlockFrames + i] * m_synthesis[kBlockFrames + i];
            }
        }
    }

private:
    Bins m_bins_mode;
    float m_re[kFrameLength] = {};
    float m_im[kFrameLength] = {};
    float* m_frame;
    float* m_time;
    fftwf_complex* m_bins;
    fftwf_plan m_forward;
    fftwf_plan m_inverse;
    float m_window[kFrameLength];
    float m_synthesis[kFrameLength];
    float m_gain[kFrameLength / 2 + 1];
    float m_history[2][kFrameLength];
    float m_tail[2][kBlockFrames];
};

// One 1024-frame block through the FFTW path, with the project's gain stage
// or with one multiply per bin.
void fftwBlock1024(benchmark::State& state, FftwReference::Bins bins) {
    FftwReference reference(bins);
    const std::vector<int16_t> in = noiseSamples(1024 * 2, 2, 3000);
    std::vector<int16_t> out(in.size());
    for (auto _ : state) {
        reference.block(in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_FftwGainBlock1024(benchmark::State& state) {
    fftwBlock1024(state, FftwReference::Bins::OwnGainStage);
}
BENCHMARK(BM_FftwGainBlock1024);

void BM_FftwBlock1024(benchmark::State& state) {
    fftwBlock1024(state, FftwReference::Bins::OneMultiply);
}
BENCHMARK(BM_FftwBlock1024);

// The straightforward form of the same block (tests/core/plain_kernels.cpp):
// what the fast kernels are measured against, on the same int16 boundary.
class PlainBlock {
public:
    PlainBlock() : m_in(noiseSamples(1024 * 2, 2, 3000)), m_out(m_in.size()) {}
    void block() {
        const SharedTables& s = sharedTables();
        for (int c = 0; c < 2; ++c) {
            for (int j = 0; j < kBlockFrames; ++j) {
                m_dry[j] = static_cast<float>(m_in[j * 2 + c]);
            }
            float* f = m_frame + c * kFrameLength;
            plain::shiftAnalysisFrame(m_dry, f, kBlockFrames);
            plain::applyAnalysisWindow(f, m_re, m_im, s.hannWindow, kFrameLength);
            plain::fftForward(m_re, m_im, s.twiddleTable, s.bitReverseTable, kFrameLength);
            (void)plain::spectralGainStage(m_re, m_im, kFrameLength);
            plain::fftInverse(m_re, m_im, s.twiddleTable, s.bitReverseTable, kFrameLength);
            plain::applySynthesisWindow(m_re, m_re, s.hannWindow, kFrameLength);
            plain::overlapAddBlock(m_re, m_tail + c * kBlockFrames, m_wet, kBlockFrames);
            for (int j = 0; j < kBlockFrames; ++j) {
                m_out[j * 2 + c] = static_cast<int16_t>(static_cast<int32_t>(m_wet[j]));
            }
        }
        benchmark::DoNotOptimize(m_out.data());
    }

private:
    std::vector<int16_t> m_in;
    std::vector<int16_t> m_out;
    float m_frame[2 * kFrameLength] = {};
    float m_tail[2 * kBlockFrames] = {};
    float m_re[kFrameLength] = {};
    float m_im[kFrameLength] = {};
    float m_dry[kBlockFrames] = {};
    float m_wet[kBlockFrames] = {};
};

void BM_PlainBlock1024(benchmark::State& state) {
    configureProcessing();
    auto plain = std::make_unique<PlainBlock>();
    for (auto _ : state) {
        plain->block();
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_PlainBlock1024);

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

namespace {

// One side of a pair: a block of work and what it processes.
using Work = std::function<void()>;

// Microseconds per call of work over calls calls.
double timePerCall(const Work& work, int calls) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        work();
    }
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(end - start).count() / calls;
}

// Enough calls for about 20 ms of the slower side.
int callsFor(const Work& a, const Work& b) {
    const double slowest = std::max(timePerCall(a, 20), timePerCall(b, 20));
    return std::max(20, static_cast<int>(20000.0 / std::max(slowest, 0.01)));
}

struct PairSeries {
    std::vector<double> ratios;
    std::vector<double> a;
    std::vector<double> b;
};

// count pairs of A and B measured in turn (A first in even pairs, B first in
// odd ones, so a drift of the machine's speed within a pair cancels out).
PairSeries measurePairs(const Work& a, const Work& b, int count) {
    const int calls = callsFor(a, b);
    PairSeries series;
    for (int i = 0; i < count; ++i) {
        double ta;
        double tb;
        if (i % 2 == 0) {
            ta = timePerCall(a, calls);
            tb = timePerCall(b, calls);
        } else {
            tb = timePerCall(b, calls);
            ta = timePerCall(a, calls);
        }
        series.ratios.push_back(ta / tb);
        series.a.push_back(ta);
        series.b.push_back(tb);
    }
    return series;
}

void printSeries(const char* name, const PairSeries& s, bool last) {
    auto list = [](const std::vector<double>& v) {
        std::string text = "[";
        for (size_t i = 0; i < v.size(); ++i) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "%s%.5g", i ? ", " : "", v[i]);
            text += buffer;
        }
        return text + "]";
    };
    std::printf("  \"%s\": {\"ratios\": %s, \"a_us\": %s, \"b_us\": %s}%s\n", name,
                list(s.ratios).c_str(), list(s.a).c_str(), list(s.b).c_str(), last ? "" : ",");
}

// A core of its own processing 1024-frame blocks of noise.
class CoreBlock {
public:
    CoreBlock() : m_in(noiseSamples(1024 * 2, 2, 3000)), m_out(m_in.size()) {
        m_core.latchedMode = 1;
        const CoreConfig config = makeConfig(1);
        (void)coreConfigure(m_core, &config);
    }
    void block() {
        (void)coreProcess(m_core, m_in.data(), m_out.data(), 1024);
        benchmark::DoNotOptimize(m_out.data());
    }

private:
    SignalCore m_core;
    std::vector<int16_t> m_in;
    std::vector<int16_t> m_out;
};

// The core's block in a given kernel form.
Work inForm(KernelForm form, CoreBlock& core) {
    return [form, &core] {
        (void)forceKernelForm(form);
        core.block();
    };
}

int runPairs(int count) {
    if (count < 1) {
        std::fprintf(stderr, "core_bench: --pairs takes a count above 0\n");
        return 2;
    }
    auto core = std::make_unique<CoreBlock>();
    auto fftwGain = std::make_unique<FftwReference>(FftwReference::Bins::OwnGainStage);
    auto fftwMultiply = std::make_unique<FftwReference>(FftwReference::Bins::OneMultiply);
    const std::vector<int16_t> in = noiseSamples(1024 * 2, 2, 3000);
    std::vector<int16_t> out(in.size());
    const Work coreWork = [&] { core->block(); };
    const Work gainWork = [&] { fftwGain->block(in.data(), out.data()); };
    const Work multiplyWork = [&] { fftwMultiply->block(in.data(), out.data()); };
    auto plain = std::make_unique<PlainBlock>();
    const Work plainWork = [&] { plain->block(); };

    const KernelForm chosen = kernelForm();
    std::printf("{\"pairs\": %d, \"form\": \"%s\", \"avx2\": %s, \"results\": {\n", count,
                kernelFormName(chosen), kernelFormSupported(KernelForm::Avx2) ? "true" : "false");
    printSeries("core_vs_fftw_gain", measurePairs(coreWork, gainWork, count), false);
    printSeries("core_vs_fftw_multiply", measurePairs(coreWork, multiplyWork, count), false);
    printSeries("plain_vs_core", measurePairs(plainWork, coreWork, count), false);
    if (kernelFormSupported(KernelForm::Avx2)) {
        printSeries(
            "avx2_vs_sse2",
            measurePairs(inForm(KernelForm::Avx2, *core), inForm(KernelForm::Sse2, *core), count),
            false);
    }
    printSeries(
        "sse2_vs_plain",
        measurePairs(inForm(KernelForm::Sse2, *core), inForm(KernelForm::Plain, *core), count),
        true);
    (void)forceKernelForm(chosen);
    std::printf("}}\n");
    return 0;
}

int runStream(const char* path, int period) {
    std::ifstream file(path, std::ios::binary);
    if (!file || period < 1 || period > 16384) {
        std::fprintf(stderr, "core_bench: cannot read %s (or a bad period)\n", path);
        return 2;
    }
    std::vector<float> samples;
    float buffer[4096];
    while (file.read(reinterpret_cast<char*>(buffer), sizeof buffer) || file.gcount() > 0) {
        samples.insert(samples.end(), buffer,
                       buffer + file.gcount() / static_cast<std::streamsize>(sizeof(float)));
    }
    const size_t periodSamples = static_cast<size_t>(period) * 2;
    // The last, short period filled up with silence, as apohost does.
    samples.resize((samples.size() + periodSamples - 1) / periodSamples * periodSamples, 0.0f);
    auto stream = std::make_unique<AudioStream>();
    stream->loadParameters();
    (void)stream->prepare(48000, 2, static_cast<uint32_t>(period), {});
    std::vector<float> out(periodSamples);
    double total = 0.0;
    size_t periods = 0;
    for (size_t at = 0; at < samples.size(); at += periodSamples) {
        const auto start = std::chrono::steady_clock::now();
        (void)stream->process(samples.data() + at, out.data(), static_cast<uint32_t>(period));
        const auto end = std::chrono::steady_clock::now();
        total += std::chrono::duration<double, std::micro>(end - start).count();
        ++periods;
    }
    std::printf("{\"periods\": %zu, \"mean_us\": %.4f, \"form\": \"%s\"}\n", periods,
                total / static_cast<double>(periods), kernelFormName(kernelForm()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "--pairs") == 0) {
        return runPairs(std::atoi(argv[2]));
    }
    if (argc >= 3 && std::strcmp(argv[1], "--stream") == 0) {
        return runStream(argv[2], argc >= 4 ? std::atoi(argv[3]) : 480);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Cost of the real-time path, and beside it the practical limit: a short-time
// transform of the same framing (2048-point frames, hop 1024, Hann analysis,
// synthesis window, overlap-add and clamp) on FFTW's single-precision
// real-to-complex and complex-to-real plans with one multiply per bin. FFTW is
// only ever linked into this program; the product never uses it.
//
// One engine period of 480 stereo frames goes through the FIFOs (about 15
// blocks every 32 periods); a 1024-frame call is one whole block. At 48000 Hz
// a 480-frame period lasts 10 ms.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "apo/bridge/audio_stream.h"
#include "apo/bridge/engine_bridge.h"
#include "core/core_state.h"
#include "core/gain_stage.h"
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
        re[i] = static_cast<float>(noise[i]) * coreState.hannWindow[i];
        im[i] = 0.0f;
    }
    fftForward(re, im, coreState.twiddleTable, coreState.bitReverseTable, kFrameLength);
}

void BM_FftForward(benchmark::State& state) {
    configureProcessing();
    std::vector<float> re(kFrameLength);
    std::vector<float> im(kFrameLength);
    noiseSpectrum(re.data(), im.data());
    for (auto _ : state) {
        fftForwardStaged(re.data(), im.data(), coreState.stageTwiddles, coreState.twiddleTable,
                         coreState.bitReverseTable, kFrameLength);
        // Back to a bounded scale, so the values neither grow nor turn subnormal.
        for (int i = 0; i < kFrameLength; ++i) {
            re[i] *= 1.0f / 2048.0f;
            im[i] *= 1.0f / 2048.0f;
        }
        benchmark::DoNotOptimize(re.data());
    }
}
BENCHMARK(BM_FftForward);

void BM_FftInverse(benchmark::State& state) {
    configureProcessing();
    std::vector<float> re(kFrameLength);
    std::vector<float> im(kFrameLength);
    noiseSpectrum(re.data(), im.data());
    for (auto _ : state) {
        fftInverseStaged(re.data(), im.data(), coreState.stageTwiddles, coreState.twiddleTable,
                         coreState.bitReverseTable, kFrameLength);
        for (int i = 0; i < kFrameLength; ++i) {
            re[i] *= 1.0f / 2048.0f;
            im[i] *= 1.0f / 2048.0f;
        }
        benchmark::DoNotOptimize(re.data());
    }
}
BENCHMARK(BM_FftInverse);

void BM_GainStage(benchmark::State& state) {
    configureProcessing();
    std::vector<float> re0(kFrameLength);
    std::vector<float> im0(kFrameLength);
    noiseSpectrum(re0.data(), im0.data());
    std::vector<float> re(kFrameLength);
    std::vector<float> im(kFrameLength);
    for (auto _ : state) {
        state.PauseTiming();
        re = re0;
        im = im0;
        state.ResumeTiming();
        benchmark::DoNotOptimize(spectralGainStage(re.data(), im.data(), kFrameLength));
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
// FFTW's real plans and one multiply per bin in place of the gain stage.
class FftwReference {
public:
    FftwReference() {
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
            for (int k = 0; k <= kFrameLength / 2; ++k) {
                m_bins[k][0] *= m_gain[k];
                m_bins[k][1] *= m_gain[k];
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

void BM_FftwBlock1024(benchmark::State& state) {
    FftwReference reference;
    const std::vector<int16_t> in = noiseSamples(1024 * 2, 2, 3000);
    std::vector<int16_t> out(in.size());
    for (auto _ : state) {
        reference.block(in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_FftwBlock1024);

// The straightforward form of the same block (tests/core/plain_kernels.cpp):
// what the fast kernels are measured against, on the same int16 boundary.
void BM_PlainBlock1024(benchmark::State& state) {
    configureProcessing();
    const std::vector<int16_t> in = noiseSamples(1024 * 2, 2, 3000);
    std::vector<int16_t> out(in.size());
    std::vector<float> frame(2 * kFrameLength, 0.0f);
    std::vector<float> tail(2 * kBlockFrames, 0.0f);
    std::vector<float> re(kFrameLength);
    std::vector<float> im(kFrameLength);
    std::vector<float> dry(kBlockFrames);
    std::vector<float> wet(kBlockFrames);
    const CoreState& s = coreState;
    for (auto _ : state) {
        for (int c = 0; c < 2; ++c) {
            for (int j = 0; j < kBlockFrames; ++j) {
                dry[j] = static_cast<float>(in[j * 2 + c]);
            }
            float* f = frame.data() + c * kFrameLength;
            plain::shiftAnalysisFrame(dry.data(), f, kBlockFrames);
            plain::applyAnalysisWindow(f, re.data(), im.data(), s.hannWindow, kFrameLength);
            plain::fftForward(re.data(), im.data(), s.twiddleTable, s.bitReverseTable,
                              kFrameLength);
            (void)plain::spectralGainStage(re.data(), im.data(), kFrameLength);
            plain::fftInverse(re.data(), im.data(), s.twiddleTable, s.bitReverseTable,
                              kFrameLength);
            plain::applySynthesisWindow(re.data(), re.data(), s.hannWindow, kFrameLength);
            plain::overlapAddBlock(re.data(), tail.data() + c * kBlockFrames, wet.data(),
                                   kBlockFrames);
            for (int j = 0; j < kBlockFrames; ++j) {
                out[j * 2 + c] = static_cast<int16_t>(static_cast<int32_t>(wet[j]));
            }
        }
        benchmark::DoNotOptimize(out.data());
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

BENCHMARK_MAIN();

#include "tools/render/loudness.h"

#include "core/kernel_forms.h"
#include <atomic>
#include <cstdio>

#include <ebur128.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace bwrender {

// Loops written for the vectoriser, which -O2 of this compiler mostly leaves
// out; they give the same values either way.
#if defined(__GNUC__) && !defined(__clang__)
#define BW_VECTORISE __attribute__((optimize("tree-vectorize")))
#else
#define BW_VECTORISE
#endif

namespace {

constexpr size_t kFftSize = 2048;
constexpr size_t kFftHop = 1024;
// The band meter's buffer: several windows long, so that its frames move
// back only now and then.
constexpr size_t kBandHistoryFrames = kFftSize * 4;

// Bounds the scratch buffer of TruePeakMeter::add: 10000 frames go in as 4096, 4096 and 1808.
constexpr size_t kMonoChunkFrames = 4096;

}  // namespace

// Takes an amplitude, hence the factor 20: 0.5 gives about -6.02. Zero, negative values and NaN
// all fail the comparison and give -infinity.
double toDecibels(double linear) { return linear > 0.0 ? 20.0 * std::log10(linear) : -HUGE_VAL; }

LoudnessMeter::~LoudnessMeter() {
    if (m_state != nullptr) {
        ebur128_destroy(&m_state);
    }
}

// An open meter can be opened again: its old state is destroyed and the series starts over. m_step
// is 4800 frames at 48000 Hz and 4410 at 44100 Hz.
bool LoudnessMeter::open(int sampleRate, bool withSeries, std::string* error, bool withTruePeak) {
    if (m_state != nullptr) {
        ebur128_destroy(&m_state);
    }
    m_withSeries = withSeries;
    m_withTruePeak = withTruePeak;
    m_step = static_cast<size_t>(std::lround(sampleRate * kShortTermStepSeconds));
    m_sinceStep = 0;
    m_series.clear();
    // The mode fixes what the state can answer later; a query for a measure left out here fails.
    const int mode = EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_S | EBUR128_MODE_SAMPLE_PEAK |
                     (withTruePeak ? EBUR128_MODE_TRUE_PEAK : 0);
    m_state = ebur128_init(2, static_cast<unsigned long>(sampleRate), mode);
    // A rate below 5 Hz rounds to a step of 0 frames, with which the loop in add would never
    // advance.
    if (m_state == nullptr || m_step == 0) {
        *error = "cannot set up the loudness meter";
        return false;
    }
    return true;
}

bool LoudnessMeter::add(const float* stereo, size_t frames) {
    if (m_state == nullptr) {
        return false;
    }
    if (!m_withSeries) {
        return frames == 0 || ebur128_add_frames_float(m_state, stereo, frames) == EBUR128_SUCCESS;
    }
    // The series needs the meter's state exactly at each 100 ms boundary, so
    // the frames go in up to the next boundary at a time.
    while (frames > 0) {
        // take is at least 1, because m_sinceStep goes back to 0 on reaching m_step. With 4000 of
        // 4800 frames counted, 2000 new ones split into 800, which complete a value, and 1200
        // towards the next.
        const size_t take = std::min(frames, m_step - m_sinceStep);
        if (ebur128_add_frames_float(m_state, stereo, take) != EBUR128_SUCCESS) {
            return false;
        }
        stereo += take * 2;
        frames -= take;
        m_sinceStep += take;
        if (m_sinceStep == m_step) {
            m_sinceStep = 0;
            double value = -HUGE_VAL;
            // A failed query still stores a value, so that entry i keeps standing for the time (i
            // + 1) x 100 ms.
            if (ebur128_loudness_shortterm(m_state, &value) != EBUR128_SUCCESS) {
                value = -HUGE_VAL;
            }
            m_series.push_back(value);
        }
    }
    return true;
}

LoudnessFigures LoudnessMeter::figures() const {
    LoudnessFigures result;
    if (m_state == nullptr) {
        return result;
    }
    double value = -HUGE_VAL;
    if (ebur128_loudness_global(m_state, &value) != EBUR128_SUCCESS) {
        value = -HUGE_VAL;
    }
    result.integratedLufs = value;
    value = 0.0;
    if (ebur128_loudness_range(m_state, &value) != EBUR128_SUCCESS) {
        value = 0.0;
    }
    result.loudnessRangeLu = value;

    // Both peaks stay linear until the louder channel is known. A measure that is off or fails
    // leaves 0.0, which becomes -infinity below.
    double samplePeak = 0.0;
    double truePeak = 0.0;
    for (unsigned int channel = 0; channel < 2; ++channel) {
        double peak = 0.0;
        if (ebur128_sample_peak(m_state, channel, &peak) == EBUR128_SUCCESS) {
            samplePeak = std::max(samplePeak, peak);
        }
        peak = 0.0;
        if (m_withTruePeak && ebur128_true_peak(m_state, channel, &peak) == EBUR128_SUCCESS) {
            truePeak = std::max(truePeak, peak);
        }
    }
    result.samplePeakDbfs = toDecibels(samplePeak);
    result.truePeakDbtp = toDecibels(truePeak);
    return result;
}

namespace {

constexpr size_t kPeakLanes = 8;
// Outputs whose samples are looked at together first.
constexpr size_t kPeakSpan = 256;

// |v| > peak ? |v| : peak for one output: a NaN never becomes the peak, and
// the largest of the values is the same whichever order they come in, so
// the lanes below may keep partial peaks and groups may be skipped.
inline float largerMagnitude(double sum, float peak) {
    const float a = std::fabs(static_cast<float>(sum));
    return a > peak ? a : peak;
}

inline float largerOf(float a, float peak) { return a > peak ? a : peak; }

// The largest of the eight lanes' peaks, pairwise rather than one after
// another: the lanes are never NaN, so any order gives the same value, and
// a tree waits on three comparisons instead of eight.
static_assert(kPeakLanes == 8, "largestLane takes eight lanes");
inline float largestLane(const float* lanes) {
    const float a = largerOf(largerOf(lanes[0], lanes[1]), largerOf(lanes[2], lanes[3]));
    const float b = largerOf(largerOf(lanes[4], lanes[5]), largerOf(lanes[6], lanes[7]));
    return largerOf(a, b);
}

// The same, but a NaN on either side never hides the other: the window
// maxima below stand for every sample they cover but the NaNs.
inline float largerNumber(float a, float b) { return (b != b || a > b) ? a : b; }

inline float smallerNumber(float a, float b) { return (b != b || a < b) ? a : b; }

inline float smallerOf(float a, float b) { return a < b ? a : b; }

struct PlainOrder {
    static float larger(float a, float b) { return largerOf(a, b); }
    static float smaller(float a, float b) { return smallerOf(a, b); }
};
struct NaNsAside {
    static float larger(float a, float b) { return largerNumber(a, b); }
    static float smaller(float a, float b) { return smallerNumber(a, b); }
};

// high[j] and low[j] = the largest and the smallest x of x[j..j+7] (NaN
// only where all eight are), for every j with x[j+7] below count (the rest
// is left undefined); scratch as long as they. A NaN output is never the
// peak, and an output that meets no NaN is bounded by the other samples, so
// skipping by these bounds stays exact. Without NaNs the plain comparisons
// give the same and turn into vector code.
template <typename Order>
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize")))
#endif
void windowExtremesIn(const float* __restrict x, size_t count, float* __restrict scratch,
                      float* __restrict high, float* __restrict low) {
    for (size_t j = 0; j + 1 < count; ++j) {
        high[j] = Order::larger(x[j + 1], x[j]);
        low[j] = Order::smaller(x[j + 1], x[j]);
    }
    for (size_t j = 0; j + 3 < count; ++j) {
        scratch[j] = Order::larger(high[j + 2], high[j]);
    }
    for (size_t j = 0; j + 7 < count; ++j) {
        high[j] = Order::larger(scratch[j + 4], scratch[j]);
    }
    for (size_t j = 0; j + 3 < count; ++j) {
        scratch[j] = Order::smaller(low[j + 2], low[j]);
    }
    for (size_t j = 0; j + 7 < count; ++j) {
        low[j] = Order::smaller(scratch[j + 4], scratch[j]);
    }
}

#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize")))
#endif
bool anyNaN(const float* x, size_t count) {
    int found = 0;
    for (size_t j = 0; j < count; ++j) {
        found |= x[j] != x[j] ? 1 : 0;
    }
    return found != 0;
}

void windowExtremes(const float* x, size_t count, float* scratch, float* high, float* low) {
    if (count < 8) {
        return;
    }
    if (anyNaN(x, count)) {
        windowExtremesIn<NaNsAside>(x, count, scratch, high, low);
    } else {
        windowExtremesIn<PlainOrder>(x, count, scratch, high, low);
    }
}

// Interleaved stereo frames into a buffer per channel.
BW_VECTORISE void splitChannels(const float* __restrict stereo, size_t frames,
                                float* __restrict left, float* __restrict right) {
    for (size_t i = 0; i < frames; ++i) {
        left[i] = stereo[i * 2];
        right[i] = stereo[i * 2 + 1];
    }
}

// The largest magnitude of a window from its extremes.
inline float windowMagnitude(float high, float low) { return largerNumber(high, -low); }

// The largest |x| of x[0..count), NaNs aside: running maxima in lanes.
float largestMagnitude(const float* x, size_t count) {
    float largest = 0.0f;
    size_t j = 0;
#if defined(__SSE2__)
    // max(v, m) is v > m ? v : m lane by lane, so a NaN never wins.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 a = _mm_setzero_ps();
    __m128 b = _mm_setzero_ps();
    for (; j + 8 <= count; j += 8) {
        a = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + j), magnitude), a);
        b = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(x + j + 4), magnitude), b);
    }
    float lanes[8];
    _mm_storeu_ps(lanes, a);
    _mm_storeu_ps(lanes + 4, b);
    for (const float lane : lanes) {
        largest = largerOf(lane, largest);
    }
#endif
    for (; j < count; ++j) {
        largest = largerOf(std::fabs(x[j]), largest);
    }
    return largest;
}

using V4d = double __attribute__((vector_size(32)));
using V4f = float __attribute__((vector_size(16)));

// Outputs at..at+7 of one phase: eight sums kept in registers over the taps,
// each running over the taps in the library's order, a product and an add
// per tap and lane (never fused).
__attribute__((always_inline)) inline void phaseSumsBody(const float* at, const size_t* delays,
                                                         const double* weights, size_t taps,
                                                         double* sums) {
    V4d low = {0.0, 0.0, 0.0, 0.0};
    V4d high = low;
    for (size_t t = 0; t < taps; ++t) {
        const float* x = at - delays[t];
        V4f a;
        V4f b;
        std::memcpy(&a, x, sizeof a);
        std::memcpy(&b, x + 4, sizeof b);
        const double w = weights[t];
        low += __builtin_convertvector(a, V4d) * w;
        high += __builtin_convertvector(b, V4d) * w;
    }
    std::memcpy(sums, &low, sizeof low);
    std::memcpy(sums + 4, &high, sizeof high);
}

// The finer bounds of one phase over outputs i..i+7: the weights laid out
// densely by position (high and low point at the window extremes where the
// longest delay reaches), four at a time; the bounds' own rounding is
// covered by the slack the caller adds.
__attribute__((always_inline)) inline void phaseBoundsBody(const float* high, const float* low,
                                                           const double* positive,
                                                           const double* negative, size_t span,
                                                           double* above, double* below) {
    V4d up = {0.0, 0.0, 0.0, 0.0};
    V4d down = up;
    for (size_t k = 0; k < span; k += 4) {
        V4f h;
        V4f l;
        V4d p;
        V4d n;
        std::memcpy(&h, high + k, sizeof h);
        std::memcpy(&l, low + k, sizeof l);
        std::memcpy(&p, positive + k, sizeof p);
        std::memcpy(&n, negative + k, sizeof n);
        const V4d hd = __builtin_convertvector(h, V4d);
        const V4d ld = __builtin_convertvector(l, V4d);
        up += p * hd + n * ld;
        down += p * ld + n * hd;
    }
    *above = (up[0] + up[1]) + (up[2] + up[3]);
    *below = (down[0] + down[1]) + (down[2] + down[3]);
}

// Which phases' outputs i..i+7 may beat the peak, one bit per phase: each
// phase's finer bounds (high and low point at the window extremes of
// output i's own position; each phase reaches back its longest delay) with
// the slack for their rounding, every phase in one call, so the caller
// waits once on the answers rather than once per phase.
__attribute__((always_inline)) inline unsigned phasesToSumBody(const float* high, const float* low,
                                                               const PeakPhaseLayout* phases,
                                                               size_t count, double peak,
                                                               double slack) {
    unsigned need = 0;
    for (size_t p = 0; p < count; ++p) {
        double above = 0.0;
        double below = 0.0;
        phaseBoundsBody(high - phases[p].longest, low - phases[p].longest, phases[p].positive,
                        phases[p].negative, phases[p].span, &above, &below);
        const bool beaten = above + slack <= peak && slack - below <= peak;
        need |= beaten ? 0u : 1u << p;
    }
    return need;
}

unsigned phasesToSumPlain(const float* high, const float* low, const PeakPhaseLayout* phases,
                          size_t count, double peak, double slack) {
    return phasesToSumBody(high, low, phases, count, peak, slack);
}

__attribute__((target("avx2"))) unsigned phasesToSumAvx2(const float* high, const float* low,
                                                         const PeakPhaseLayout* phases,
                                                         size_t count, double peak, double slack) {
    return phasesToSumBody(high, low, phases, count, peak, slack);
}

void phaseSumsPlain(const float* at, const size_t* delays, const double* weights, size_t taps,
                    double* sums) {
    phaseSumsBody(at, delays, weights, taps, sums);
}

// The same operations in 256-bit registers, where the machine has them.
__attribute__((target("avx2"))) void phaseSumsAvx2(const float* at, const size_t* delays,
                                                   const double* weights, size_t taps,
                                                   double* sums) {
    phaseSumsBody(at, delays, weights, taps, sums);
}

// The bound's margin: the double sum of 12 products and its rounding to
// float stay far within a millionth of the bound.
constexpr double kBoundMargin = 1.0 + 1e-6;

}  // namespace

bool TruePeakMeter::open(int sampleRate, std::string* error) {
    if (sampleRate <= 0) {
        *error = "cannot set up the loudness meter";
        return false;
    }
    m_phases.clear();
    m_samplePeak = 0.0f;
    m_truePeak = 0.0f;
    // The library's interpolator: 49 taps of a sinc windowed by a Hann
    // window, every weight above 1e-6 kept, tap j in phase j % factor at a
    // delay of j / factor samples, computed exactly as it computes them.
    const unsigned int factor = sampleRate < 96000 ? 4u : (sampleRate < 192000 ? 2u : 1u);
    size_t longestDelay = 0;
    if (factor > 1) {
        constexpr unsigned int kTaps = 49;
        m_phases.resize(factor);
        for (unsigned int j = 0; j < kTaps; ++j) {
            const double m = static_cast<double>(j) - static_cast<double>(kTaps - 1) / 2.0;
            double c = 1.0;
            if (std::fabs(m) > 0.000001) {
                c = std::sin(m * M_PI / factor) / (m * M_PI / factor);
            }
            c *= 0.5 * (1 - std::cos(2 * M_PI * j / (kTaps - 1)));
            if (std::fabs(c) > 0.000001) {
                m_phases[j % factor].delays.push_back(j / factor);
                m_phases[j % factor].weights.push_back(c);
                longestDelay = std::max(longestDelay, static_cast<size_t>(j / factor));
            }
        }
    }
    // Each phase's weights by position for its bounds: position k holds the
    // tap of delay longest - k (0 where there is none), padded to fours.
    for (Phase& phase : m_phases) {
        phase.longest = *std::max_element(phase.delays.begin(), phase.delays.end());
        const size_t shortest = *std::min_element(phase.delays.begin(), phase.delays.end());
        const size_t span = (phase.longest - shortest + 1 + 3) / 4 * 4;
        phase.positive.assign(span, 0.0);
        phase.negative.assign(span, 0.0);
        for (size_t t = 0; t < phase.delays.size(); ++t) {
            const double w = phase.weights[t];
            (w > 0.0 ? phase.positive : phase.negative)[phase.longest - phase.delays[t]] = w;
        }
    }
    double largest = 0.0;
    for (const Phase& phase : m_phases) {
        double sum = 0.0;
        for (const double w : phase.weights) {
            sum += std::fabs(w);
        }
        largest = std::max(largest, sum);
    }
    m_boundFactor = largest * kBoundMargin;
    // A phase of one tap of weight 1 gives the samples themselves (x * 1.0
    // is x, in double and back in float): never more than the sample peak,
    // which the result holds anyway.
    m_phases.erase(std::remove_if(m_phases.begin(), m_phases.end(),
                                  [](const Phase& phase) {
                                      return phase.weights.size() == 1 && phase.weights[0] == 1.0;
                                  }),
                   m_phases.end());
    const bool avx2 = kernelFormSupported(KernelForm::Avx2);
    m_phaseSums = avx2 ? phaseSumsAvx2 : phaseSumsPlain;
    m_phasesToSum = avx2 ? phasesToSumAvx2 : phasesToSumPlain;
    m_layouts.clear();
    for (const Phase& phase : m_phases) {
        m_layouts.push_back(
            {phase.longest, phase.positive.data(), phase.negative.data(), phase.positive.size()});
    }
    // Whole groups of past samples, so that the buffer's groups of 8 line
    // up with the outputs' groups.
    m_longestDelay = longestDelay;
    m_history = (longestDelay + kPeakLanes - 1) / kPeakLanes * kPeakLanes;
    for (std::vector<float>& samples : m_samples) {
        samples.assign(m_history + kMonoChunkFrames, 0.0f);
    }
    m_windowHigh.assign(m_history + kMonoChunkFrames, 0.0f);
    m_windowLow.assign(m_history + kMonoChunkFrames, 0.0f);
    m_scratch.assign(m_history + kMonoChunkFrames, 0.0f);
    m_open = true;
    return true;
}

bool TruePeakMeter::add(const float* stereo, size_t frames) {
    if (!m_open) {
        return false;
    }
    while (frames > 0) {
        const size_t take = std::min(frames, kMonoChunkFrames);
        splitChannels(stereo, take, m_samples[0].data() + m_history,
                      m_samples[1].data() + m_history);
        for (std::vector<float>& samples : m_samples) {
            process(samples, take);
        }
        stereo += take * 2;
        frames -= take;
    }
    return true;
}

void TruePeakMeter::process(std::vector<float>& samples, size_t frames) {
    const float* chunk = samples.data() + m_history;
    // The chunk's sample peak first: it is part of the result already, so
    // it may end the search for larger outputs from the start.
    const float chunkLargest = largestMagnitude(chunk, frames);
    m_samplePeak = largerOf(chunkLargest, m_samplePeak);
    const float peakSoFar = largerOf(m_truePeak, m_samplePeak);
    const float largest = largerOf(largestMagnitude(samples.data(), m_history), chunkLargest);
    if (m_phases.empty() ||
        static_cast<double>(largest) * m_boundFactor <= static_cast<double>(peakSoFar)) {
        // Not one output of the chunk can beat it.
        std::memmove(samples.data(), samples.data() + frames, m_history * sizeof(float));
        return;
    }
    const size_t whole = frames / kPeakLanes * kPeakLanes;
    {
        float peak = peakSoFar;
        float lanes[kPeakLanes];
        for (float& lane : lanes) {
            lane = m_truePeak;
        }
        for (size_t i = 0; i < whole; i += kPeakLanes) {
            if (i % kPeakSpan == 0) {
                // A span of outputs whose samples are all too small is
                // skipped whole; otherwise the extremes of the 8 samples
                // from each position its outputs reach.
                const size_t end = std::min(whole, i + kPeakSpan);
                const size_t first = m_history + i - m_longestDelay;
                const float spanLargest =
                    largestMagnitude(samples.data() + first, m_history + end - first);
                if (static_cast<double>(spanLargest) * m_boundFactor <= static_cast<double>(peak)) {
                    i = end - kPeakLanes;
                    continue;
                }
                const size_t base = first / kPeakLanes * kPeakLanes;
                windowExtremes(samples.data() + base, m_history + end - base,
                               m_scratch.data() + base, m_windowHigh.data() + base,
                               m_windowLow.data() + base);
            }
            // The samples under the taps of outputs i..i+7 lie in these
            // groups: a first, coarse bound.
            float under = 0.0f;
            const size_t last = (m_history + i) / kPeakLanes;
            for (size_t g = (m_history + i - m_longestDelay) / kPeakLanes; g <= last; ++g) {
                const size_t at = g * kPeakLanes;
                under = largerOf(windowMagnitude(m_windowHigh[at], m_windowLow[at]), under);
            }
            const double coarse = static_cast<double>(under) * m_boundFactor;
            if (coarse <= static_cast<double>(peak)) {
                continue;
            }
            // What the double sums and their rounding to float may add to
            // a finer bound: far under a millionth of the coarse one. Each
            // positive weight times the largest sample it meets in these 8
            // outputs and each negative one times the smallest bounds the
            // outputs from above; the other way round, from below.
            const double slack = coarse * 1e-6;
            const unsigned need = m_phasesToSum(
                m_windowHigh.data() + m_history + i, m_windowLow.data() + m_history + i,
                m_layouts.data(), m_layouts.size(), static_cast<double>(peak), slack);
            if (need == 0) {
                // No lane changed, so the peak already holds them all.
                continue;
            }
            for (size_t p = 0; p < m_phases.size(); ++p) {
                if ((need & (1u << p)) == 0) {
                    continue;
                }
                const Phase& phase = m_phases[p];
                double sums[kPeakLanes];
                m_phaseSums(chunk + i, phase.delays.data(), phase.weights.data(),
                            phase.delays.size(), sums);
                for (size_t l = 0; l < kPeakLanes; ++l) {
                    lanes[l] = largerMagnitude(sums[l], lanes[l]);
                }
            }
            peak = largerOf(largestLane(lanes), peak);
        }
        for (const Phase& phase : m_phases) {
            const size_t taps = phase.delays.size();
            for (size_t i = whole; i < frames; ++i) {
                double sum = 0.0;
                for (size_t t = 0; t < taps; ++t) {
                    sum += static_cast<double>(chunk[i - phase.delays[t]]) * phase.weights[t];
                }
                lanes[0] = largerMagnitude(sum, lanes[0]);
            }
        }
        float truePeak = m_truePeak;
        for (const float lane : lanes) {
            truePeak = largerOf(lane, truePeak);
        }
        m_truePeak = truePeak;
    }
    // The past the next chunk's first outputs reach back to.
    std::memmove(samples.data(), samples.data() + frames, m_history * sizeof(float));
}

double TruePeakMeter::peak() const {
    if (!m_open) {
        return 0.0;
    }
    return std::max(static_cast<double>(m_truePeak), static_cast<double>(m_samplePeak));
}

std::array<double, kBandCount + 1> bandEdgesHz(int effectRate, int streamRate) {
    // Bin k of the effect's spectrum covers k +- 0.5 bins; the low band is
    // bins 1..42, the high band 43..853, and the rest runs to half the
    // rate the chain ran at (a resampled stream has nothing above it).
    const double binHz = effectRate / 2048.0;
    const double top = std::min(streamRate, effectRate) / 2.0;
    return {0.5 * binHz, std::min(42.5 * binHz, top), std::min(853.5 * binHz, top), top};
}

// Spectra whose bins' powers wait to be summed into the bands: the sums
// of a band are each one chain of dependent adds, so the two channels of
// kPendingSpectra spectra are summed side by side, each its own chain.
constexpr size_t kPendingSpectra = 4;
// Both channels' powers of one bin of one spectrum.
using PowerPair = double __attribute__((vector_size(2 * sizeof(double))));

namespace {

// The two steps of a spectrum around the transforms, each written once and
// compiled twice: for the baseline vector unit and for 256-bit lanes. Each
// element goes through the same operations either way (a product, or two
// products and a sum in double), so both give the same bits.

// Both channels of the window's frames, apart, times the window.
inline __attribute__((always_inline)) void windowBothBody(const float* __restrict history,
                                                          const float* __restrict window,
                                                          float* __restrict left,
                                                          float* __restrict right) {
    for (size_t i = 0; i < kFftSize; ++i) {
        left[i] = history[i * 2] * window[i];
        right[i] = history[i * 2 + 1] * window[i];
    }
}

// Both channels' power of every bin, side by side.
inline __attribute__((always_inline)) void binPowersBody(const fftwf_complex* __restrict left,
                                                         const fftwf_complex* __restrict right,
                                                         PowerPair* __restrict power) {
    for (size_t k = 0; k <= kFftSize / 2; ++k) {
        const PowerPair re = {left[k][0], right[k][0]};
        const PowerPair im = {left[k][1], right[k][1]};
        power[k] = re * re + im * im;
    }
}

BW_VECTORISE void windowBothPlain(const float* history, const float* window, float* left,
                                  float* right) {
    windowBothBody(history, window, left, right);
}

BW_VECTORISE void binPowersPlain(const fftwf_complex* left, const fftwf_complex* right,
                                 PowerPair* power) {
    binPowersBody(left, right, power);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) BW_VECTORISE void windowBothAvx2(const float* history,
                                                                 const float* window, float* left,
                                                                 float* right) {
    windowBothBody(history, window, left, right);
}

// Two bins at a time: each channel's (re, im, re, im) widened to double and
// squared, then each pair of squares added, re's first, in one horizontal
// add, which leaves (left, right) of one bin, then of the next.
__attribute__((target("avx2"))) void binPowersAvx2(const fftwf_complex* left,
                                                   const fftwf_complex* right, PowerPair* power) {
    constexpr size_t kPairs = (kFftSize / 2 + 1) / 2;
    for (size_t p = 0; p < kPairs; ++p) {
        const __m256d l = _mm256_cvtps_pd(_mm_loadu_ps(&left[2 * p][0]));
        const __m256d r = _mm256_cvtps_pd(_mm_loadu_ps(&right[2 * p][0]));
        const __m256d both = _mm256_hadd_pd(_mm256_mul_pd(l, l), _mm256_mul_pd(r, r));
        _mm256_storeu_pd(reinterpret_cast<double*>(&power[2 * p]), both);
    }
    for (size_t k = 2 * kPairs; k <= kFftSize / 2; ++k) {
        const PowerPair re = {left[k][0], right[k][0]};
        const PowerPair im = {left[k][1], right[k][1]};
        power[k] = re * re + im * im;
    }
}
#endif

std::atomic<bool> g_bandWideLanes{true};

}  // namespace

struct BandMeter::Plan {
    float* input[2] = {nullptr, nullptr};
    fftwf_complex* output[2] = {nullptr, nullptr};
    // Bin k's power of channel c of pending spectrum s at [s][k][c].
    PowerPair power[kPendingSpectra][kFftSize / 2 + 1] = {};
    size_t pending = 0;
    fftwf_plan plan = nullptr;
    void (*windowBoth)(const float* history, const float* window, float* left,
                       float* right) = nullptr;
    void (*binPowers)(const fftwf_complex* left, const fftwf_complex* right,
                      PowerPair* power) = nullptr;
};

void BandMeter::allowWideLanes(bool allowed) {
    g_bandWideLanes.store(allowed, std::memory_order_relaxed);
}

BandMeter::~BandMeter() {
    if (m_plan != nullptr) {
        if (m_plan->plan != nullptr) {
            fftwf_destroy_plan(m_plan->plan);
        }
        for (size_t c = 0; c < 2; ++c) {
            fftwf_free(m_plan->input[c]);
            fftwf_free(m_plan->output[c]);
        }
        delete m_plan;
    }
}

bool BandMeter::open(int streamRate, int effectRate, std::string* error) {
    m_plan = new Plan;
    m_plan->windowBoth = windowBothPlain;
    m_plan->binPowers = binPowersPlain;
#if defined(__x86_64__) || defined(__i386__)
    if (kernelFormSupported(KernelForm::Avx2) && g_bandWideLanes.load(std::memory_order_relaxed)) {
        m_plan->windowBoth = windowBothAvx2;
        m_plan->binPowers = binPowersAvx2;
    }
#endif
    for (size_t c = 0; c < 2; ++c) {
        m_plan->input[c] = fftwf_alloc_real(kFftSize);
        m_plan->output[c] = fftwf_alloc_complex(kFftSize / 2 + 1);
        if (m_plan->input[c] == nullptr || m_plan->output[c] == nullptr) {
            *error = "cannot set up the band meter";
            return false;
        }
    }
    m_plan->plan = fftwf_plan_dft_r2c_1d(static_cast<int>(kFftSize), m_plan->input[0],
                                         m_plan->output[0], FFTW_ESTIMATE);
    if (m_plan->plan == nullptr) {
        *error = "cannot set up the band meter";
        return false;
    }
    m_window.resize(kFftSize);
    for (size_t i = 0; i < kFftSize; ++i) {
        m_window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / kFftSize));
    }
    const auto edges = bandEdgesHz(effectRate, streamRate);
    const double binHz = static_cast<double>(streamRate) / kFftSize;
    for (int b = 0; b <= kBandCount; ++b) {
        m_edgeBins[static_cast<size_t>(b)] =
            std::min(static_cast<int>(kFftSize / 2) + 1,
                     static_cast<int>(std::ceil(edges[static_cast<size_t>(b)] / binHz - 1e-9)));
    }
    m_history.assign(kBandHistoryFrames * 2, 0.0f);
    m_start = 0;
    m_filled = 0;
    return true;
}

void BandMeter::add(const float* stereo, size_t frames) {
    while (frames > 0) {
        if (m_start + kFftSize > kBandHistoryFrames) {
            // The window's frames back to the buffer's start; until then
            // each window starts a hop further on, nothing moved.
            std::memmove(m_history.data(), m_history.data() + m_start * 2,
                         m_filled * 2 * sizeof(float));
            m_start = 0;
        }
        const size_t take = std::min(frames, kFftSize - m_filled);
        std::memcpy(m_history.data() + (m_start + m_filled) * 2, stereo, take * 2 * sizeof(float));
        m_filled += take;
        stereo += take * 2;
        frames -= take;
        if (m_filled == kFftSize) {
            analyse();
            // Half the window overlaps the next one.
            m_start += kFftHop;
            m_filled = kFftSize - kFftHop;
        }
    }
}

void BandMeter::analyse() {
    // Both channels' spectra (one plan, two pairs of arrays of the same
    // alignment: the same transform), each bin's power kept until
    // kPendingSpectra spectra wait; their band sums then run side by side.
    const size_t spectrum = m_plan->pending;
    m_plan->windowBoth(m_history.data() + m_start * 2, m_window.data(), m_plan->input[0],
                       m_plan->input[1]);
    for (size_t channel = 0; channel < 2; ++channel) {
        fftwf_execute_dft_r2c(m_plan->plan, m_plan->input[channel], m_plan->output[channel]);
    }
    m_plan->binPowers(m_plan->output[0], m_plan->output[1], m_plan->power[spectrum]);
    ++m_spectra;
    if (++m_plan->pending == kPendingSpectra) {
        addPending(m_power);
        m_plan->pending = 0;
    }
}

void BandMeter::addPending(std::array<double, kBandCount>& power) const {
    // Each band's sum over its bins in order, per channel and spectrum from
    // 0.0, added to the band spectrum by spectrum, left then right: the
    // order of a spectrum summed as soon as it is taken.
    const size_t pending = m_plan->pending;
    static_assert(kPendingSpectra == 4, "four sums of pairs below");
    for (int b = 0; b < kBandCount; ++b) {
        PowerPair sums[kPendingSpectra] = {};
        for (int k = m_edgeBins[static_cast<size_t>(b)]; k < m_edgeBins[static_cast<size_t>(b) + 1];
             ++k) {
            sums[0] += m_plan->power[0][k];
            sums[1] += m_plan->power[1][k];
            sums[2] += m_plan->power[2][k];
            sums[3] += m_plan->power[3][k];
        }
        for (size_t spectrum = 0; spectrum < pending; ++spectrum) {
            power[static_cast<size_t>(b)] += sums[spectrum][0];
            power[static_cast<size_t>(b)] += sums[spectrum][1];
        }
    }
}

BandLevels BandMeter::levels() const {
    BandLevels result;
    std::array<double, kBandCount> power = m_power;
    if (m_plan != nullptr) {
        addPending(power);
    }
    double windowEnergy = 0.0;
    for (const float w : m_window) {
        windowEnergy += static_cast<double>(w) * w;
    }
    for (int b = 0; b < kBandCount; ++b) {
        const double perSpectrum =
            m_spectra > 0 ? power[static_cast<size_t>(b)] / (2.0 * m_spectra) : 0.0;
        // Parseval over one side of the spectrum: the band's mean square is
        // 2 x sum / (N x window energy); a full-scale sine's is 1/2, so it
        // reads 0 dB.
        const double meanSquare = 2.0 * perSpectrum / (kFftSize * windowEnergy);
        result[static_cast<size_t>(b)] =
            meanSquare > 0.0 ? 10.0 * std::log10(meanSquare * 2.0) : -HUGE_VAL;
    }
    return result;
}

}  // namespace bwrender

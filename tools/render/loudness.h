// Loudness of a stereo stream as libebur128 measures it: integrated loudness,
// loudness range, sample peak, true peak and the short-term loudness every
// 100 ms; and the level of the bands the effect lifts, from the spectrum.
#pragma once

#include <ebur128.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bwrender {

// The short-term series: one value (LUFS over the last 3 s) per 100 ms.
constexpr double kShortTermStepSeconds = 0.1;

// Silence and empty streams measure -infinity (HUGE_VAL negated) in every
// level; the loudness range is then 0.
struct LoudnessFigures {
    double integratedLufs = 0.0;
    double loudnessRangeLu = 0.0;
    double samplePeakDbfs = 0.0;
    double truePeakDbtp = 0.0;
};

// libebur128 itself: the inline path of StreamMeter, and the reference
// that our own meters (GatedLoudness, TruePeakMeter) are held to.
class LoudnessMeter {
public:
    LoudnessMeter() = default;
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // withSeries: also record the short-term loudness every 100 ms of audio.
    // Without withTruePeak the figures carry no true peak (it reads as
    // -infinity).
    bool open(int sampleRate, bool withSeries, std::string* error, bool withTruePeak = true);
    // Interleaved stereo frames, in stream order.
    bool add(const float* stereo, size_t frames);
    LoudnessFigures figures() const;
    // -infinity where the last 3 s were silent.
    const std::vector<double>& shortTermSeries() const { return m_series; }

private:
    ebur128_state* m_state = nullptr;
    bool m_withSeries = false;
    bool m_withTruePeak = true;
    size_t m_step = 0;       // frames per 100 ms
    size_t m_sinceStep = 0;  // frames added since the last series value
    std::vector<double> m_series;
};

// One phase of the true-peak interpolator as its bound check reads it: the
// longest delay, and the weights above and below 0 by position from there.
struct PeakPhaseLayout {
    size_t longest;
    const double* positive;
    const double* negative;
    size_t span;
};

// The true peak of a stereo stream, exactly as LoudnessMeter (libebur128)
// gives it, computed by a polyphase interpolator of our own: the same 49-tap
// Hann-windowed sinc, four times oversampled below 96000 Hz and twice below
// 192000 Hz (none above: the true peak is the sample peak), each output the
// same double-precision sum in the same order, rounded to float, so the peak
// is the library's bit for bit. Most outputs are never computed: an output
// is a weighted sum of the samples under its taps, so it cannot exceed
// sum|w| x max|x| over them, nor, finer, the sum of each weight times the
// largest or smallest sample it meets, whichever its sign asks; a group of
// 8 outputs of a phase whose bound cannot beat the peak so far (or the
// sample peak, which the result includes anyway) leaves the result as it
// is and is skipped, and so, first, is a chunk or a span of 256 outputs
// whose samples are all too small.
class TruePeakMeter {
public:
    bool open(int sampleRate, std::string* error);
    // Interleaved stereo frames, in stream order.
    bool add(const float* stereo, size_t frames);
    // Linear, the larger of the two channels' true peaks; at least the
    // sample peak; 0 for silence.
    double peak() const;

private:
    // The taps of one phase of the interpolator: sample delays and weights.
    struct Phase {
        std::vector<size_t> delays;
        std::vector<double> weights;
        size_t longest = 0;  // delay
        // By position from the longest delay on: the weights above 0 and
        // those below, 0 elsewhere.
        std::vector<double> positive;
        std::vector<double> negative;
    };
    void process(std::vector<float>& samples, size_t frames);

    bool m_open = false;
    // Eight outputs of one phase (plain or AVX2 code: the same bits).
    void (*m_phaseSums)(const float* at, const size_t* delays, const double* weights, size_t taps,
                        double* sums) = nullptr;
    // Which phases of eight outputs may beat the peak, a bit per phase.
    unsigned (*m_phasesToSum)(const float* high, const float* low, const PeakPhaseLayout* phases,
                              size_t count, double peak, double slack) = nullptr;
    std::vector<Phase> m_phases;             // none when the rate needs no oversampling
    std::vector<PeakPhaseLayout> m_layouts;  // of m_phases, in their order
    double m_boundFactor = 0.0;              // the largest sum|w| of a phase, with a margin
    size_t m_longestDelay = 0;               // in samples
    size_t m_history = 0;  // past samples kept: the longest delay in whole groups of 8
    // Per channel: m_history past samples, then the chunk.
    std::vector<float> m_samples[2];
    // The largest and smallest of the 8 samples from each position.
    std::vector<float> m_windowHigh;
    std::vector<float> m_windowLow;
    std::vector<float> m_scratch;
    float m_samplePeak = 0.0f;
    float m_truePeak = 0.0f;  // of the outputs computed: only peak() is exact
};

double toDecibels(double linear);

// The bands of the report: the two the effect lifts (bins 1..42 and 43..853
// of its 2048-point spectrum at the effect's rate) and everything above.
constexpr int kBandCount = 3;
using BandLevels = std::array<double, kBandCount>;  // dBFS (a full-scale sine reads 0)

// Band edges in Hz for the effect's rate: [low, high) per band.
std::array<double, kBandCount + 1> bandEdgesHz(int effectRate, int streamRate);

// Mean power per band over the whole stream, from Hann-windowed 2048-point
// spectra (libfftw3) every 1024 frames, both channels.
class BandMeter {
public:
    BandMeter() = default;
    ~BandMeter();
    BandMeter(const BandMeter&) = delete;
    BandMeter& operator=(const BandMeter&) = delete;

    // streamRate is the rate of the frames added; the bands are placed where
    // the effect puts them at effectRate.
    bool open(int streamRate, int effectRate, std::string* error);
    void add(const float* stereo, size_t frames);
    BandLevels levels() const;
    // Whether meters opened from now on may use 256-bit lanes where the
    // machine has them (they do unless told otherwise); the tests hold the
    // baseline form, which gives the same bits, to the reference too.
    static void allowWideLanes(bool allowed);

private:
    void analyse();
    // Adds the band sums of the spectra waiting in m_plan to power.
    void addPending(std::array<double, kBandCount>& power) const;

    struct Plan;
    Plan* m_plan = nullptr;
    std::vector<float> m_window;
    std::vector<float> m_history;  // interleaved stereo, the window from m_start on
    size_t m_start = 0;            // frame of m_history where the window starts
    size_t m_filled = 0;           // frames of the window in m_history
    std::array<int, kBandCount + 1> m_edgeBins{};
    std::array<double, kBandCount> m_power{};
    int64_t m_spectra = 0;
};

}  // namespace bwrender

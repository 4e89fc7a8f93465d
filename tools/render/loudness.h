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

class LoudnessMeter {
public:
    LoudnessMeter() = default;
    ~LoudnessMeter();
    LoudnessMeter(const LoudnessMeter&) = delete;
    LoudnessMeter& operator=(const LoudnessMeter&) = delete;

    // withSeries: also record the short-term loudness every 100 ms of audio.
    // Without withTruePeak the figures carry no true peak (it reads as
    // -infinity): TruePeakMeter measures it apart, one channel each.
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

// The true peak of one channel of a stereo stream, as LoudnessMeter gives it
// (libebur128 oversamples each channel on its own, so the one-channel state
// sees exactly the samples the stereo one does), with no other measure: the
// oversampling is most of the meter's work, and it can run beside the rest.
class TruePeakMeter {
public:
    TruePeakMeter() = default;
    ~TruePeakMeter();
    TruePeakMeter(const TruePeakMeter&) = delete;
    TruePeakMeter& operator=(const TruePeakMeter&) = delete;

    bool open(int sampleRate, unsigned int channel, std::string* error);
    // Interleaved stereo frames, in stream order.
    bool add(const float* stereo, size_t frames);
    // Linear, at least the channel's sample peak; 0 for silence.
    double peak() const;

private:
    ebur128_state* m_state = nullptr;
    unsigned int m_channel = 0;
    std::vector<float> m_mono;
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

private:
    void analyse();

    struct Plan;
    Plan* m_plan = nullptr;
    std::vector<float> m_window;
    std::vector<float> m_history;  // the last 2048 frames, interleaved stereo
    size_t m_filled = 0;           // frames in m_history
    std::array<int, kBandCount + 1> m_edgeBins{};
    std::array<double, kBandCount> m_power{};
    int64_t m_spectra = 0;
};

}  // namespace bwrender

#include "tools/render/loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>

namespace bwrender {

namespace {

double toDecibels(double linear) { return linear > 0.0 ? 20.0 * std::log10(linear) : -HUGE_VAL; }

}  // namespace

LoudnessMeter::~LoudnessMeter() {
    if (m_state != nullptr) {
        ebur128_destroy(&m_state);
    }
}

bool LoudnessMeter::open(int sampleRate, std::string* error) {
    if (m_state != nullptr) {
        ebur128_destroy(&m_state);
    }
    m_state = ebur128_init(
        2, static_cast<unsigned long>(sampleRate),
        EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK | EBUR128_MODE_TRUE_PEAK);
    if (m_state == nullptr) {
        *error = "cannot set up the loudness meter";
        return false;
    }
    return true;
}

bool LoudnessMeter::add(const float* stereo, size_t frames) {
    if (m_state == nullptr) {
        return false;
    }
    return frames == 0 || ebur128_add_frames_float(m_state, stereo, frames) == EBUR128_SUCCESS;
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

    double samplePeak = 0.0;
    double truePeak = 0.0;
    for (unsigned int channel = 0; channel < 2; ++channel) {
        double peak = 0.0;
        if (ebur128_sample_peak(m_state, channel, &peak) == EBUR128_SUCCESS) {
            samplePeak = std::max(samplePeak, peak);
        }
        peak = 0.0;
        if (ebur128_true_peak(m_state, channel, &peak) == EBUR128_SUCCESS) {
            truePeak = std::max(truePeak, peak);
        }
    }
    result.samplePeakDbfs = toDecibels(samplePeak);
    result.truePeakDbtp = toDecibels(truePeak);
    return result;
}

}  // namespace bwrender

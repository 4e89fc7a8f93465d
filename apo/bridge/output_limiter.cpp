/*
 * Holds interleaved float audio under a fixed ceiling by scaling a delayed copy of it. For each
 * frame, process turns the channel peak into a gain, smooths it through two rings of kWindow
 * entries and applies it to the frame leaving the delay line. Rings, positions and released gain
 * carry over between calls, so a stream may be cut into calls of any length. A new rate or channel
 * count needs reset first, because the delay line is laid out by channel count.
 */
#include "apo/bridge/output_limiter.h"

#include <cmath>

namespace {

constexpr double kReleaseSeconds = 0.1;

}  // namespace

OutputLimiter::OutputLimiter()
    : m_delay{},
      m_held{},
      m_minimum{},
      m_pos(0),
      m_delayPos(0),
      m_released(1.0),
      m_releaseStep(0.0),
      m_channels(2) {
    reset(48000, 2);
}

void OutputLimiter::reset(int32_t sampleRate, uint32_t channels) {
    m_channels = channels == 1 ? 1u : 2u;
    for (float& v : m_delay) {
        v = 0.0f;
    }
    // Unity, not zero: a zero in either ring would pull the average down and fade the stream in.
    for (uint32_t i = 0; i < kWindow; ++i) {
        m_held[i] = 1.0;
        m_minimum[i] = 1.0;
    }
    m_pos = 0;
    m_delayPos = 0;
    m_released = 1.0;
    const double rate = sampleRate > 0 ? static_cast<double>(sampleRate) : 48000.0;
    // At 48000 Hz the step is about 0.000208, so 4800 frames shrink the distance to 1 to about 37
    // %.
    m_releaseStep = 1.0 - std::exp(-1.0 / (kReleaseSeconds * rate));
}

void OutputLimiter::process(float* samples, uint32_t frames) {
    const double ceiling = static_cast<double>(kLimiterCeiling);
    for (uint32_t f = 0; f < frames; ++f) {
        float* frame = samples + static_cast<size_t>(f) * m_channels;

        // The gain this frame needs, never above what the release allows.
        double peak = 0.0;
        for (uint32_t c = 0; c < m_channels; ++c) {
            const double a = std::fabs(static_cast<double>(frame[c]));
            // A non-finite sample counts as the loudest possible.
            peak = std::isfinite(a) ? (a > peak ? a : peak) : HUGE_VAL;
        }
        // A peak of 1.7825 gives 0.5; an infinite peak gives 0, which mutes the frame. Silence
        // takes the other branch and never divides by zero.
        const double needed = peak > ceiling ? ceiling / peak : 1.0;
        m_released = m_released + (1.0 - m_released) * m_releaseStep;
        if (needed < m_released) {
            m_released = needed;
        }

        // The oldest ring entry gives way to the newest frame.
        const uint32_t slot = m_pos;
        m_pos = m_pos + 1 == kWindow ? 0 : m_pos + 1;
        m_held[slot] = m_released;
        double lowest = m_held[0];
        for (uint32_t i = 1; i < kWindow; ++i) {
            lowest = m_held[i] < lowest ? m_held[i] : lowest;
        }
        m_minimum[slot] = lowest;
        double sum = 0.0;
        for (uint32_t i = 0; i < kWindow; ++i) {
            sum += m_minimum[i];
        }
        const double gain = sum / static_cast<double>(kWindow);

        // Out goes the frame that entered kLimiterLookAheadFrames ago.
        float* delayed = m_delay + static_cast<size_t>(m_delayPos) * m_channels;
        m_delayPos = m_delayPos + 1 == kLimiterLookAheadFrames ? 0 : m_delayPos + 1;
        for (uint32_t c = 0; c < m_channels; ++c) {
            // Saved first, because the output overwrites the same sample in place.
            const float in = frame[c];
            double v = static_cast<double>(delayed[c]) * gain;
            if (v > ceiling) {
                v = ceiling;
            } else if (v < -ceiling) {
                v = -ceiling;
            } else if (v != v) {
                // NaN fails both comparisons above. It comes from a NaN sample, or from an
                // infinite one times its gain of 0.
                v = 0.0;
            }
            frame[c] = static_cast<float>(v);
            delayed[c] = in;
        }
    }
}

// A sample-peak limiter for the object's float output, switched on by the
// user ("Limiter" = 1): the 16-bit stage keeps 6 dB of headroom over full
// scale, so loud material can leave the effect above 0 dBFS, and a limiter is
// the only way to keep it below without changing what the effect does to
// quiet material.
//
// Every frame is delayed by kLimiterLookAheadFrames. The gain that frame n
// needs (ceiling over its largest channel magnitude, never above 1) first
// passes a release that lets the gain recover towards 1 with a time constant
// of about 100 ms; the minimum of that over the look-ahead window, averaged
// over the same window, is the gain applied. Every window that the average
// takes contains the frame that leaves the delay line, so the applied gain
// never exceeds what that frame needs: no sample ends above the ceiling, and
// the gain falls smoothly over the look-ahead before a peak. A last clamp to
// the ceiling only catches what rounding could leave over.
//
// Fixed storage, no allocation, no lock: one limiter per stream.
#pragma once

#include <cstdint>

// 64 frames: 1.33 ms at 48000 Hz, 1.45 ms at 44100 Hz.
constexpr uint32_t kLimiterLookAheadFrames = 64;
// -1 dBFS.
constexpr float kLimiterCeiling = 0.891250938f;

class OutputLimiter {
public:
    OutputLimiter();

    // Forgets everything: an empty (silent) delay line and unity gain. The
    // sample rate sets the release; channels is 1 or 2.
    void reset(int32_t sampleRate, uint32_t channels);

    // Limits frames interleaved frames in place; each output frame is the
    // input frame kLimiterLookAheadFrames earlier, scaled.
    void process(float* samples, uint32_t frames);

private:
    static constexpr uint32_t kWindow = kLimiterLookAheadFrames + 1;
    static constexpr uint32_t kMaxChannels = 2;

    float m_delay[kLimiterLookAheadFrames * kMaxChannels];
    double m_held[kWindow];     // released gains of the last kWindow frames
    double m_minimum[kWindow];  // window minima of the last kWindow frames
    uint32_t m_pos;             // ring position of the oldest gain entry
    uint32_t m_delayPos;        // ring position of the oldest delayed frame
    double m_released;          // released gain of the newest frame
    double m_releaseStep;       // per-frame share of the way back to 1
    uint32_t m_channels;
};

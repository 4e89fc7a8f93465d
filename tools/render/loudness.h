// Loudness of a stereo stream as libebur128 measures it: integrated loudness,
// loudness range, sample peak and true peak.
#pragma once

#include <ebur128.h>

#include <cstddef>
#include <string>

namespace bwrender {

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

    bool open(int sampleRate, std::string* error);
    // Interleaved stereo frames, in stream order.
    bool add(const float* stereo, size_t frames);
    LoudnessFigures figures() const;

private:
    ebur128_state* m_state = nullptr;
};

}  // namespace bwrender

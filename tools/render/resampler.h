// Sample-rate conversion of interleaved float audio with libsoxr at its high
// quality. The converter compensates its own filter delay, so output frame n
// lines up with input frame n x out/in; flush() gives the tail that the
// filter still holds at the end.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct soxr;

namespace bwrender {

class Resampler {
public:
    Resampler() = default;
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    bool open(double inRate, double outRate, unsigned channels, std::string* error);

    // Converts frames input frames and appends what comes out to out.
    bool process(const float* in, size_t frames, std::vector<float>* out, std::string* error);
    // Appends the rest after the last input.
    bool flush(std::vector<float>* out, std::string* error);

private:
    bool run(const float* in, size_t frames, std::vector<float>* out, std::string* error);

    soxr* m_soxr = nullptr;
    double m_ratio = 1.0;
    unsigned m_channels = 2;
};

}  // namespace bwrender

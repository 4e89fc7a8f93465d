/*
 * Feeds blocks of interleaved floats through one soxr stream and appends the result to the
 * caller's vector. open() must succeed first; process() then takes the input in order, and flush()
 * ends the stream, after which a new one starts with open(). Both go through run(), which tells
 * them apart by a null input pointer.
 */
#include "tools/render/resampler.h"

#include <soxr.h>

#include <cmath>

namespace bwrender {

Resampler::~Resampler() {
    if (m_soxr != nullptr) {
        soxr_delete(m_soxr);
    }
}

bool Resampler::open(double inRate, double outRate, unsigned channels, std::string* error) {
    if (m_soxr != nullptr) {
        soxr_delete(m_soxr);
        m_soxr = nullptr;
    }
    m_ratio = outRate / inRate;
    m_channels = channels;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t failure = nullptr;
    m_soxr = soxr_create(inRate, outRate, channels, &failure, &io, &quality, nullptr);
    if (m_soxr == nullptr || failure != nullptr) {
        *error = std::string("cannot set up the resampler from ") + std::to_string(inRate) +
                 " to " + std::to_string(outRate) + " Hz: " + (failure ? failure : "unknown");
        return false;
    }
    return true;
}

bool Resampler::run(const float* in, size_t frames, std::vector<float>* out, std::string* error) {
    // Room for what these frames make, plus what the filter had held back.
    const size_t room = static_cast<size_t>(std::ceil(static_cast<double>(frames) * m_ratio)) + 256;
    size_t inDone = 0;
    for (;;) {
        const size_t base = out->size();
        // Grown to the most this pass may write, then cut back to what soxr made, even on failure.
        // From 44100 to 48000 Hz, 1024 frames make about 1114.6, so room is 1115 + 256 = 1371.
        out->resize(base + room * m_channels);
        size_t used = 0;
        size_t made = 0;
        const soxr_error_t failure =
            soxr_process(m_soxr, in == nullptr ? nullptr : in + inDone * m_channels,
                         frames - inDone, &used, out->data() + base, room, &made);
        out->resize(base + made * m_channels);
        if (failure != nullptr) {
            *error = std::string("resampling failed: ") + failure;
            return false;
        }
        inDone += used;
        // Input left over, or a full buffer that may have more behind it.
        if (in != nullptr ? inDone >= frames && made < room : made == 0) {
            return true;
        }
    }
}

bool Resampler::process(const float* in, size_t frames, std::vector<float>* out,
                        std::string* error) {
    // A null pointer means end of input in run(), and an empty buffer may well have one, so an
    // empty block must not get that far.
    if (frames == 0) {
        return true;
    }
    return run(in, frames, out, error);
}

bool Resampler::flush(std::vector<float>* out, std::string* error) {
    return run(nullptr, 0, out, error);
}

}  // namespace bwrender

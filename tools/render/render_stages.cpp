/*
 * Carries audio through a render in small blocks, with two floats per frame wherever a pair is
 * held, while counters and limits are in frames. ChainStage drives the second half itself: run()
 * hands whole periods to the chain, and pass() trims the result and sends it through the back
 * resampler into WriteStage::take(). At the end ChainStage::finish() comes first, since it flushes
 * the back resampler; WriteStage::finish() then fills whatever is still short of the limit.
 */
#include "tools/render/render_stages.h"

#include <algorithm>

namespace bwrender {

ReadStage::ReadStage(AudioReader& reader, const ChannelPlan& plan, uint32_t period)
    : m_reader(reader),
      m_plan(plan),
      m_period(period),
      m_source(static_cast<size_t>(period) * static_cast<size_t>(reader.channels())) {}

// The vector is grown to a full period before a direct read and cut to what arrived: with a period
// of 480, a last read of 100 frames takes it from 960 floats to 200. The end and an error both
// leave it empty, so the return value tells them apart.
int64_t ReadStage::next(std::vector<float>* stereo, std::string* error) {
    if (m_plan.identity) {
        // The pair as it is: read straight into place.
        stereo->resize(static_cast<size_t>(m_period) * 2);
        const int64_t got = m_reader.read(stereo->data(), m_period, error);
        stereo->resize(got > 0 ? static_cast<size_t>(got) * 2 : 0);
        if (got > 0) {
            m_read += got;
        }
        return got;
    }
    const int64_t got = m_reader.read(m_source.data(), m_period, error);
    if (got <= 0) {
        stereo->clear();
        return got;
    }
    m_read += got;
    stereo->resize(static_cast<size_t>(got) * 2);
    splitFrames(m_plan, m_source.data(), got, stereo->data(), &m_rest);
    return got;
}

bool ResampleStage::open(int inRate, int outRate, std::string* error) {
    // Equal rates leave the resampler unopened, so push() and flush() test this flag before they
    // touch it.
    m_active = inRate != outRate;
    return !m_active || m_resampler.open(inRate, outRate, 2, error);
}

bool ResampleStage::push(const float* stereo, size_t frames, std::vector<float>* out,
                         std::string* error) {
    if (!m_active) {
        out->insert(out->end(), stereo, stereo + frames * 2);
        return true;
    }
    return m_resampler.process(stereo, frames, out, error);
}

bool ResampleStage::flush(std::vector<float>* out, std::string* error) {
    return !m_active || m_resampler.flush(out, error);
}

WriteStage::WriteStage(AudioWriter& writer, const ChannelPlan& plan, const OutputFormat& format,
                       StreamMeter* meter)
    : m_writer(writer),
      m_plan(plan),
      m_meter(meter),
      m_restChannels(plan.passThrough.size()),
      m_stereoOut(format.kind == OutputKind::Raw),
      m_clips(!format.keepsFullRange),
      m_limit(INT64_MAX) {}

// The zeros go to the back of the queue, so this belongs before the first passed-through samples
// are added. 256 frames with four such channels make 1024 zeros.
void WriteStage::delayRest(int64_t frames) {
    m_rest.insert(m_rest.end(), static_cast<size_t>(frames) * m_restChannels, 0.0f);
}

bool WriteStage::take(const float* stereo, int64_t frames, std::string* error) {
    frames = std::min(frames, m_limit - m_written);
    if (frames <= 0) {
        return true;
    }
    const float* samples = stereo;
    if (m_plan.outputChannels == 1 || m_restChannels > 0) {
        m_joined.resize(static_cast<size_t>(frames) * static_cast<size_t>(m_plan.outputChannels));
        // m_restHead counts frames already used at the front of the queue: 6000 samples in four
        // channels with a head of 1000 leave 1500 - 1000 = 500.
        const size_t available =
            m_restChannels == 0 ? 0 : m_rest.size() / m_restChannels - m_restHead;
        if (m_restChannels > 0 && available < static_cast<size_t>(frames)) {
            // Only a rounding frame of the resampler gets here.
            m_rest.insert(m_rest.end(), (static_cast<size_t>(frames) - available) * m_restChannels,
                          0.0f);
        }
        joinFrames(m_plan, stereo, m_rest.data() + m_restHead * m_restChannels, frames,
                   m_joined.data());
        if (m_restChannels > 0) {
            m_restHead += static_cast<size_t>(frames);
            // Used frames stay until 65536 have gathered, because an erase moves everything behind
            // it and would be costly at every call.
            if (m_restHead >= kCompactFrames) {
                m_rest.erase(m_rest.begin(), m_rest.begin() + static_cast<std::ptrdiff_t>(
                                                                  m_restHead * m_restChannels));
                m_restHead = 0;
            }
        }
        samples = m_joined.data();
    }
    // A raw output of a mono source carries the pair as it is.
    if (m_plan.outputChannels == 1 && m_stereoOut) {
        samples = stereo;
    }
    if (!m_writer.write(samples, frames, error)) {
        return false;
    }
    if (m_meter != nullptr) {
        const float* metered = stereo;
        const float* end = stereo + frames * 2;
        if (m_clips && std::any_of(stereo, end, [](float v) { return v > 1.0f || v < -1.0f; })) {
            // The report describes the file as written: an integer or lossy
            // file holds nothing beyond full scale.
            m_metered.assign(stereo, end);
            for (float& v : m_metered) {
                v = std::clamp(v, -1.0f, 1.0f);
            }
            metered = m_metered.data();
        }
        m_meter->add(metered, static_cast<size_t>(frames));
    }
    m_written += frames;
    return true;
}

// An unset limit means there is no known length to pad to. With a limit of 48000 and 47999
// written, one silent frame goes through take(), which joins and meters it like the others.
bool WriteStage::finish(std::string* error) {
    if (m_limit == INT64_MAX || m_written >= m_limit) {
        return true;
    }
    const std::vector<float> silence(static_cast<size_t>(m_limit - m_written) * 2, 0.0f);
    return take(silence.data(), m_limit - m_written, error);
}

ChainStage::ChainStage(EngineChain& chain, uint32_t period, int64_t drop, ResampleStage& back,
                       WriteStage& next)
    : m_chain(chain),
      m_period(period),
      m_drop(drop),
      m_dropTotal(drop),
      m_back(back),
      m_next(next),
      m_processed(static_cast<size_t>(period) * 2) {
    m_pending.reserve(static_cast<size_t>(period) * 4 + 512);
}

// Drops the chain's latency before applying the limit, so m_passed counts kept frames alone. With
// a drop of 700 and periods of 480, the first is skipped whole and the second loses 220 and keeps
// 260.
bool ChainStage::pass(const float* stereo, int64_t frames, std::string* error) {
    if (m_drop > 0) {
        const int64_t skip = std::min(frames, m_drop);
        stereo += skip * 2;
        frames -= skip;
        m_drop -= skip;
    }
    frames = std::min(frames, m_limit - m_passed);
    if (frames <= 0) {
        return true;
    }
    m_passed += frames;
    if (!m_back.active()) {
        return m_next.take(stereo, frames, error);
    }
    // push() appends, so without this clear the previous block would be written again.
    m_converted.clear();
    return m_back.push(stereo, static_cast<size_t>(frames), &m_converted, error) &&
           m_next.take(m_converted.data(), static_cast<int64_t>(m_converted.size() / 2), error);
}

// On a failure the periods already fed remain in m_pending, as the erase comes after the loop; a
// repeat would feed them twice.
bool ChainStage::run(std::string* error) {
    const size_t whole = m_pending.size() / 2 / m_period;
    for (size_t p = 0; p < whole; ++p) {
        m_chain.processPeriod(m_pending.data() + p * m_period * 2, m_processed.data(), m_period);
        m_fed += m_period;
        if (!pass(m_processed.data(), m_period, error)) {
            return false;
        }
    }
    // What is left moves to the front; it is less than a period.
    m_pending.erase(m_pending.begin(),
                    m_pending.begin() + static_cast<std::ptrdiff_t>(whole * m_period * 2));
    return true;
}

bool ChainStage::finish(int64_t inputFrames, std::string* error) {
    m_limit = inputFrames;
    if (m_dropTotal > 0) {
        // Aligned: silence after the input until its last frame is out, in
        // whole periods, so that the chain never sees a shorter one.
        const int64_t have = m_fed + static_cast<int64_t>(m_pending.size() / 2);
        // Example: 47800 frames so far, 48000 of input, a drop of 700 and a period of 480. 48700
        // rounds up to 102 periods, 48960, so 1160 silent frames are added. The max keeps the
        // difference from going negative when more frames came than expected.
        int64_t total = std::max(have, inputFrames + m_dropTotal);
        total = (total + m_period - 1) / m_period * m_period;
        m_pending.resize(m_pending.size() + static_cast<size_t>(total - have) * 2, 0.0f);
    }
    if (!run(error)) {
        return false;
    }
    // Frames are left here only when there was no latency to drop: the padding above ends on a
    // period boundary, so run() has then emptied m_pending.
    if (!m_pending.empty()) {
        // As the engine plays it: the last, shorter period (the chain pads
        // it with silence, as an engine delivers it).
        const uint32_t frames = static_cast<uint32_t>(m_pending.size() / 2);
        m_chain.processPeriod(m_pending.data(), m_processed.data(), frames);
        // The chain fills a shorter period up to the full length.
        m_fed += m_period;
        m_pending.clear();
        if (!pass(m_processed.data(), frames, error)) {
            return false;
        }
    }
    m_converted.clear();
    return m_back.flush(&m_converted, error) &&
           m_next.take(m_converted.data(), static_cast<int64_t>(m_converted.size() / 2), error);
}

}  // namespace bwrender

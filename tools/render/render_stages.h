// The stages one render runs through, shared by the single run and every
// batch worker: read (and mix to the pair the effect takes), resample to the
// effect's rate, the chain in engine periods, resample back, write (join,
// meter, encode) and report. Each stage takes the previous one's frames and
// knows nothing of the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/render/audio_io.h"
#include "tools/render/channel_mix.h"
#include "tools/render/engine_chain.h"
#include "tools/render/report.h"
#include "tools/render/resampler.h"
#include "tools/render/stream_meter.h"

namespace bwrender {

// Read and mix: a period of source frames at a time, as interleaved stereo
// at the stream's rate; in front mode the channels passed through go to
// rest().
class ReadStage {
public:
    ReadStage(AudioReader& reader, const ChannelPlan& plan, uint32_t period);
    // Frames read into stereo (cleared first); 0 at the end, -1 with a
    // message on a read error.
    int64_t next(std::vector<float>* stereo, std::string* error);
    std::vector<float>& rest() { return m_rest; }
    int64_t framesRead() const { return m_read; }

private:
    AudioReader& m_reader;
    const ChannelPlan& m_plan;
    uint32_t m_period;
    std::vector<float> m_source;
    std::vector<float> m_rest;
    int64_t m_read = 0;
};

// Sample-rate conversion of the pair, or nothing when the rates agree.
class ResampleStage {
public:
    bool open(int inRate, int outRate, std::string* error);
    // Appends the converted frames to out.
    bool push(const float* stereo, size_t frames, std::vector<float>* out, std::string* error);
    bool flush(std::vector<float>* out, std::string* error);
    // False when the rates agree and frames pass as they are.
    bool active() const { return m_active; }

private:
    Resampler m_resampler;
    bool m_active = false;
};

// Write: processed stereo at the stream's rate joined with the channels
// passed through (front mode) or made mono again, metered as it is written
// (clipped like the file when the file clips) and never beyond the limit.
class WriteStage {
public:
    WriteStage(AudioWriter& writer, const ChannelPlan& plan, const OutputFormat& format,
               StreamMeter* meter);
    // Frames of silence the passed-through channels start with, so that they
    // keep in step with the processed pair's delay (engine timing).
    void delayRest(int64_t frames);
    // The passed-through channels, appended by the read stage.
    std::vector<float>* rest() { return &m_rest; }
    bool take(const float* stereo, int64_t frames, std::string* error);
    // Pads with silence up to the limit: the resampler's last frame may
    // round away.
    bool finish(std::string* error);
    void setLimit(int64_t frames) { m_limit = frames; }
    int64_t written() const { return m_written; }

private:
    static constexpr size_t kCompactFrames = 1 << 16;

    AudioWriter& m_writer;
    const ChannelPlan& m_plan;
    StreamMeter* m_meter;
    size_t m_restChannels;
    bool m_stereoOut;
    bool m_clips;
    std::vector<float> m_rest;
    size_t m_restHead = 0;
    std::vector<float> m_joined;
    std::vector<float> m_metered;
    int64_t m_limit;
    int64_t m_written = 0;
};

// The chain: effect-rate stereo collected and fed in whole engine periods;
// what comes out, less the first drop frames, goes back to the stream's rate
// (when it was resampled) and on to the write stage, never beyond the limit
// (the effect-rate length of the input, once known).
class ChainStage {
public:
    ChainStage(EngineChain& chain, uint32_t period, int64_t drop, ResampleStage& back,
               WriteStage& next);
    // Frames the chain still needs (whole periods) and what it is fed.
    std::vector<float>& pending() { return m_pending; }
    // Runs every whole period collected.
    bool run(std::string* error);
    // The input is over after inputFrames effect-rate frames. Aligned (a
    // drop above 0: the chain's latency), silence follows until the last
    // input frame has come out through the chain, in whole periods; as the
    // engine plays it, the last shorter period goes as it is (the chain pads
    // it).
    bool finish(int64_t inputFrames, std::string* error);
    // Frames the chain processed, every padding included.
    int64_t framesFed() const { return m_fed; }

private:
    bool pass(const float* stereo, int64_t frames, std::string* error);

    EngineChain& m_chain;
    uint32_t m_period;
    int64_t m_drop;
    int64_t m_dropTotal;
    ResampleStage& m_back;
    WriteStage& m_next;
    std::vector<float> m_pending;
    std::vector<float> m_processed;
    std::vector<float> m_converted;
    int64_t m_limit = INT64_MAX;
    int64_t m_passed = 0;
    int64_t m_fed = 0;
};

}  // namespace bwrender

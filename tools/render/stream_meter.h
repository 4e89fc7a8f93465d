// Everything the report measures of one stream (loudness, true peak, bands,
// the short-term series), fed in stream order. Threaded, the measuring runs
// on a worker thread beside the chain: the stream goes to them in blocks
// through a bounded ring of reused buffers, so memory stays bounded however
// long the stream is and the figures are the ones measured inline.
#pragma once

#include "tools/render/gated_loudness.h"
#include "tools/render/loudness.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bwrender {

// One producer hands interleaved stereo to several consumers, each of which
// sees every block in order. A buffer is written again only once every
// consumer has let it go; the producer waits for that when the ring is full.
class BlockRing {
public:
    BlockRing(size_t blocks, size_t framesPerBlock, size_t consumers);

    // Producer: copies the frames in, publishing each block that fills.
    void push(const float* stereo, size_t frames);
    // Producer: publishes the partial block and ends the stream.
    void close();

    // Consumer c: the next block (false at the end of the stream); it stays
    // the consumer's until release(c).
    bool next(size_t consumer, const float** stereo, size_t* frames);
    void release(size_t consumer);
    // Consumer c: the next block if one is there now, without waiting.
    enum class Take { Block, None, Ended };
    Take tryNext(size_t consumer, const float** stereo, size_t* frames);
    // Consumer c: waits (at most `wait`) until a block is there or the
    // stream has ended.
    void waitFor(size_t consumer, std::chrono::milliseconds wait);

private:
    void publish();
    size_t inUse() const;  // blocks published and not yet released by all

    size_t m_framesPerBlock;
    std::vector<std::unique_ptr<float[]>> m_blocks;
    std::vector<size_t> m_blockFrames;
    size_t m_filling = 0;  // frames in the block being filled
    std::mutex m_mutex;
    std::condition_variable m_space;
    std::condition_variable m_data;
    uint64_t m_published = 0;
    std::vector<uint64_t> m_done;  // blocks each consumer has released
    bool m_closed = false;
    bool m_producerWaiting = false;
    size_t m_consumersWaiting = 0;
};

class StreamMeter {
public:
    StreamMeter() = default;
    ~StreamMeter();
    StreamMeter(const StreamMeter&) = delete;
    StreamMeter& operator=(const StreamMeter&) = delete;

    // threaded: one worker measures (our loudness meter, the bands and the
    // true peak); otherwise everything is measured in add, by one stereo
    // libebur128 state (the reference the worker's meters equal).
    bool open(int streamRate, int effectRate, bool withSeries, bool threaded, std::string* error);
    // Threaded, both streams of a render (the same rate) measured by one
    // worker, which this meter owns: the two loudness meters filter side by
    // side where they stand at the same frame. Finishing either meter ends
    // both streams, so it comes once everything is added to both.
    bool openPair(StreamMeter& partner, int streamRate, int effectRate, bool withSeries,
                  std::string* error);
    void add(const float* stereo, size_t frames);
    // Waits for the workers; the figures below are complete once it returns
    // true.
    bool finish(std::string* error);

    LoudnessFigures figures() const;
    BandLevels bandLevels() const { return m_bands.levels(); }
    const std::vector<double>& shortTermSeries() const;

private:
    void stop();
    bool openMeters(int streamRate, bool withSeries, std::string* error);
    // The worker's share of one block; false when a meter failed.
    bool measure(const float* stereo, size_t frames);
    void workPair(StreamMeter* partner);

    bool m_threaded = false;
    bool m_failed = false;     // an add of the inline path failed
    LoudnessMeter m_loudness;  // inline
    GatedLoudness m_gated;     // threaded
    BandMeter m_bands;
    TruePeakMeter m_truePeak;
    std::unique_ptr<BlockRing> m_ring;
    std::thread m_worker;
    bool m_workerFailed = false;
    StreamMeter* m_partner = nullptr;  // measured by this meter's worker
    StreamMeter* m_owner = nullptr;    // whose worker measures this meter
};

}  // namespace bwrender

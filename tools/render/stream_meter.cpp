#include "tools/render/stream_meter.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace bwrender {

namespace {

// 8 blocks of 16384 frames: 1 MiB per stream, and a waiting worker is woken
// about every 340 ms of 48 kHz audio.
constexpr size_t kRingBlocks = 8;
constexpr size_t kBlockFrames = 16384;

}  // namespace

BlockRing::BlockRing(size_t blocks, size_t framesPerBlock, size_t consumers)
    : m_framesPerBlock(framesPerBlock), m_blockFrames(blocks, 0), m_done(consumers, 0) {
    // Uninitialised: a block is read only up to what was copied in, and a
    // short stream touches only the blocks it fills.
    m_blocks.reserve(blocks);
    for (size_t b = 0; b < blocks; ++b) {
        m_blocks.emplace_back(new float[framesPerBlock * 2]);
    }
}

void BlockRing::push(const float* stereo, size_t frames) {
    while (frames > 0) {
        if (m_filling == 0) {
            // The block about to be filled is free once the slowest
            // consumer has released what it last held. When the ring is
            // full the producer waits until half of it is free again, so
            // that it and a slower consumer do not wake each other for
            // every block.
            std::unique_lock<std::mutex> lock(m_mutex);
            if (inUse() == m_blocks.size()) {
                m_producerWaiting = true;
                m_space.wait(lock, [this] { return inUse() <= m_blocks.size() / 2; });
                m_producerWaiting = false;
            }
        }
        const size_t index = static_cast<size_t>(m_published % m_blocks.size());
        const size_t take = std::min(frames, m_framesPerBlock - m_filling);
        std::memcpy(m_blocks[index].get() + m_filling * 2, stereo, take * 2 * sizeof(float));
        m_filling += take;
        stereo += take * 2;
        frames -= take;
        if (m_filling == m_framesPerBlock) {
            publish();
        }
    }
}

// The caller must hold m_mutex, since consumers change m_done. The slowest one decides: 10
// published with 10, 7 and 9 released leaves 3 in use.
size_t BlockRing::inUse() const {
    return static_cast<size_t>(m_published - *std::min_element(m_done.begin(), m_done.end()));
}

void BlockRing::publish() {
    const size_t index = static_cast<size_t>(m_published % m_blocks.size());
    m_blockFrames[index] = m_filling;
    m_filling = 0;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_published;
        // A waiting consumer is woken once half the ring holds blocks for
        // it (or the ring is full), not for every block: fewer wake-ups,
        // and the producer, which waits only on a full ring, never waits
        // on a consumer that sleeps.
        wake = m_consumersWaiting > 0 && inUse() >= std::max<size_t>(1, m_blocks.size() / 2);
    }
    if (wake) {
        m_data.notify_all();
    }
}

void BlockRing::close() {
    if (m_filling > 0) {
        publish();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_data.notify_all();
}

bool BlockRing::next(size_t consumer, const float** stereo, size_t* frames) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_done[consumer] == m_published && !m_closed) {
        ++m_consumersWaiting;
        m_data.wait(lock, [&] { return m_done[consumer] < m_published || m_closed; });
        --m_consumersWaiting;
    }
    if (m_done[consumer] == m_published) {
        return false;
    }
    const size_t index = static_cast<size_t>(m_done[consumer] % m_blocks.size());
    *stereo = m_blocks[index].get();
    *frames = m_blockFrames[index];
    return true;
}

BlockRing::Take BlockRing::tryNext(size_t consumer, const float** stereo, size_t* frames) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_done[consumer] == m_published) {
        return m_closed ? Take::Ended : Take::None;
    }
    const size_t index = static_cast<size_t>(m_done[consumer] % m_blocks.size());
    *stereo = m_blocks[index].get();
    *frames = m_blockFrames[index];
    return Take::Block;
}

void BlockRing::waitFor(size_t consumer, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_done[consumer] == m_published && !m_closed) {
        ++m_consumersWaiting;
        m_data.wait_for(lock, wait, [&] { return m_done[consumer] < m_published || m_closed; });
        --m_consumersWaiting;
    }
}

void BlockRing::release(size_t consumer) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_done[consumer];
        // Decided under the lock that also guards the producer's flag, so no wake-up is missed.
        // With 8 blocks in use, the slowest consumer's fourth release leaves 4 and wakes the
        // producer.
        wake = m_producerWaiting && inUse() <= m_blocks.size() / 2;
    }
    if (wake) {
        m_space.notify_one();
    }
}

StreamMeter::~StreamMeter() { stop(); }

void StreamMeter::stop() {
    if (m_owner != nullptr) {
        // The owner's worker measures this meter: it stops first.
        StreamMeter* owner = m_owner;
        m_owner = nullptr;
        owner->stop();
        return;
    }
    StreamMeter* partner = m_partner;
    if (partner != nullptr && partner->m_ring != nullptr) {
        partner->m_ring->close();
    }
    if (m_ring != nullptr) {
        m_ring->close();
    }
    if (m_worker.joinable()) {
        m_worker.join();
    }
    m_ring.reset();
    m_partner = nullptr;
    if (partner != nullptr) {
        partner->m_owner = nullptr;
        partner->m_ring.reset();
    }
}

bool StreamMeter::openMeters(int streamRate, bool withSeries, std::string* error) {
    m_threaded = true;
    m_failed = false;
    m_workerFailed = false;
    return m_gated.open(streamRate, withSeries, error) && m_truePeak.open(streamRate, error);
}

bool StreamMeter::measure(const float* stereo, size_t frames) {
    m_bands.add(stereo, frames);
    return m_truePeak.add(stereo, frames);
}

bool StreamMeter::open(int streamRate, int effectRate, bool withSeries, bool threaded,
                       std::string* error) {
    stop();
    m_threaded = threaded;
    m_failed = false;
    m_workerFailed = false;
    if (!m_bands.open(streamRate, effectRate, error)) {
        return false;
    }
    if (!threaded) {
        return m_loudness.open(streamRate, withSeries, error, true);
    }
    if (!openMeters(streamRate, withSeries, error)) {
        return false;
    }
    m_ring = std::make_unique<BlockRing>(kRingBlocks, kBlockFrames, 1);
    // One worker measures everything: fewer hand-offs, and no thread
    // woken for a small share of the work. A meter that fails keeps taking
    // blocks, so that the stream never stalls on it; finish reports it.
    auto work = [this] {
        const float* stereo = nullptr;
        size_t frames = 0;
        while (m_ring->next(0, &stereo, &frames)) {
            if (!m_workerFailed) {
                m_gated.add(stereo, frames);
                m_workerFailed = !measure(stereo, frames);
            }
            m_ring->release(0);
        }
        m_gated.finish();
    };
    try {
        m_worker = std::thread(work);
    } catch (const std::system_error&) {
        stop();
        *error = "cannot start the meters' thread";
        return false;
    }
    return true;
}

bool StreamMeter::openPair(StreamMeter& partner, int streamRate, int effectRate, bool withSeries,
                           std::string* error) {
    stop();
    partner.stop();
    if (!m_bands.open(streamRate, effectRate, error) ||
        !partner.m_bands.open(streamRate, effectRate, error) ||
        !openMeters(streamRate, withSeries, error) ||
        !partner.openMeters(streamRate, withSeries, error)) {
        return false;
    }
    m_ring = std::make_unique<BlockRing>(kRingBlocks, kBlockFrames, 1);
    partner.m_ring = std::make_unique<BlockRing>(kRingBlocks, kBlockFrames, 1);
    m_partner = &partner;
    partner.m_owner = this;
    try {
        // The worker is given its partner now: it may first run once the
        // streams are done and stop() is under way.
        StreamMeter* const other = &partner;
        m_worker = std::thread([this, other] { workPair(other); });
    } catch (const std::system_error&) {
        stop();
        *error = "cannot start the meters' thread";
        return false;
    }
    return true;
}

void StreamMeter::workPair(StreamMeter* partner) {
    // Block k of both streams covers the same frames (every block but the
    // last is full), so the loudness meters stand at the same frame when
    // both have taken the same count of blocks: then block k of each goes
    // through them side by side. The stream behind waits for its block (the
    // output lags the input by the chain's delay); should it not come, as
    // where it lags by more than the rings hold, the other goes on alone
    // rather than wait for it.
    StreamMeter* meters[2] = {this, partner};
    uint64_t taken[2] = {0, 0};
    bool ended[2] = {false, false};
    const float* stereo[2] = {nullptr, nullptr};
    size_t frames[2] = {0, 0};
    auto alone = [&](size_t m) {
        StreamMeter& meter = *meters[m];
        if (!meter.m_workerFailed) {
            meter.m_gated.add(stereo[m], frames[m]);
            meter.m_workerFailed = !meter.measure(stereo[m], frames[m]);
        }
        meter.m_ring->release(0);
        ++taken[m];
    };
    while (!ended[0] || !ended[1]) {
        BlockRing::Take take[2];
        for (size_t m = 0; m < 2; ++m) {
            take[m] = ended[m] ? BlockRing::Take::Ended
                               : meters[m]->m_ring->tryNext(0, &stereo[m], &frames[m]);
            ended[m] = take[m] == BlockRing::Take::Ended;
        }
        const bool ready[2] = {take[0] == BlockRing::Take::Block,
                               take[1] == BlockRing::Take::Block};
        if (ready[0] && ready[1] && taken[0] == taken[1]) {
            const bool failed = meters[0]->m_workerFailed || meters[1]->m_workerFailed;
            if (!failed && frames[0] == frames[1]) {
                GatedLoudness::addBoth(meters[0]->m_gated, stereo[0], meters[1]->m_gated, stereo[1],
                                       frames[0]);
                for (size_t m = 0; m < 2; ++m) {
                    meters[m]->m_workerFailed = !meters[m]->measure(stereo[m], frames[m]);
                    meters[m]->m_ring->release(0);
                    ++taken[m];
                }
            } else {
                alone(0);
                alone(1);
            }
            continue;
        }
        // The stream behind (or the one still going) first.
        const size_t behind = ended[0] ? 1 : (ended[1] ? 0 : (taken[1] < taken[0] ? 1 : 0));
        if (ready[behind] && (ended[1 - behind] || taken[behind] < taken[1 - behind])) {
            alone(behind);
            continue;
        }
        const size_t waitOn = ready[behind] ? 1 - behind : behind;
        if (ended[waitOn]) {
            continue;
        }
        meters[waitOn]->m_ring->waitFor(0, std::chrono::milliseconds(50));
        if (meters[waitOn]->m_ring->tryNext(0, &stereo[waitOn], &frames[waitOn]) ==
                BlockRing::Take::None &&
            ready[1 - waitOn]) {
            // Waited in vain: the other stream's block alone.
            alone(1 - waitOn);
        }
    }
    for (StreamMeter* meter : meters) {
        meter->m_gated.finish();
    }
}

void StreamMeter::add(const float* stereo, size_t frames) {
    if (frames == 0) {
        return;
    }
    if (m_ring != nullptr) {
        m_ring->push(stereo, frames);
        return;
    }
    // A threaded meter has no ring after finish(), and frames given to it then are not measured.
    if (!m_threaded) {
        // The add stands first so that it runs even after an earlier failure, while the flag stays
        // set.
        m_failed = !m_loudness.add(stereo, frames) || m_failed;
        m_bands.add(stereo, frames);
    }
}

bool StreamMeter::finish(std::string* error) {
    stop();
    if (m_failed || m_workerFailed) {
        *error = "the loudness meter failed";
        return false;
    }
    return true;
}

LoudnessFigures StreamMeter::figures() const {
    if (!m_threaded) {
        return m_loudness.figures();
    }
    LoudnessFigures result = m_gated.figures();
    result.truePeakDbtp = toDecibels(m_truePeak.peak());
    return result;
}

const std::vector<double>& StreamMeter::shortTermSeries() const {
    return m_threaded ? m_gated.shortTermSeries() : m_loudness.shortTermSeries();
}

}  // namespace bwrender

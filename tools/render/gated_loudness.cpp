#include "tools/render/gated_loudness.h"

#include "core/kernel_forms.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace bwrender {

namespace {

using Pair = GatedLoudness::Pair;

// The older frames of turned blocks are summed side by side, this many
// blocks at a time, once this many are due.
constexpr size_t kSlots = 8;
constexpr size_t kDueBatch = 16;
// The longest stretch the side-by-side sums run before they look at their
// runs again; an idle slot adds zeros meanwhile.
constexpr size_t kMaxStretch = 1024;
const Pair kZeros[kMaxStretch] = {};

// The library's absolute gate (-70 LUFS) as an energy, its relative gate
// (-10 LU) and the range's gate (-20 LU) as factors, each computed as the
// library computes them.
double absoluteGate() { return std::pow(10.0, (-70.0 + 0.691) / 10.0); }
double relativeGateFactor() {
    volatile double gate = -10.0;  // the library raises 10 to a variable's power
    return std::pow(10.0, gate / 10.0);
}
double rangeGateFactor() { return std::pow(10.0, -20.0 / 10.0); }

double energyToLoudness(double energy) { return 10 * (std::log(energy) / std::log(10.0)) - 0.691; }

// Flush-to-zero for the filter, as the library filters; the caller's mode
// comes back afterwards.
class FlushToZero {
public:
#if defined(__SSE2__)
    FlushToZero() : m_saved(_mm_getcsr()) { _mm_setcsr(m_saved | _MM_FLUSH_ZERO_ON); }
    ~FlushToZero() { _mm_setcsr(m_saved); }

private:
    unsigned int m_saved;
#endif
};

#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("tree-vectorize")))
#endif
bool allZero(const float* x, size_t count) {
    // In vector runs of 64, stopping at the first run with a sample that is
    // not zero: a piece that is not silent usually ends the scan at once.
    constexpr size_t kRun = 64;
    for (size_t start = 0; start < count; start += kRun) {
        const size_t end = std::min(count, start + kRun);
        int nonzero = 0;
        for (size_t i = start; i < end; ++i) {
            nonzero |= x[i] != 0.0f ? 1 : 0;
        }
        if (nonzero != 0) {
            return false;
        }
    }
    return true;
}

// Whether some x is under limit (NaNs aside): running minima in lanes.
bool anyBelow(const Pair* x, size_t count, double limit) {
#if defined(__SSE2__)
    __m128d a = _mm_set1_pd(limit);
    __m128d b = a;
    size_t i = 0;
    for (; i + 2 <= count; i += 2) {
        a = _mm_min_pd(x[i], a);
        b = _mm_min_pd(x[i + 1], b);
    }
    if (i < count) {
        a = _mm_min_pd(x[i], a);
    }
    return _mm_movemask_pd(_mm_cmplt_pd(_mm_min_pd(a, b), _mm_set1_pd(limit))) != 0;
#else
    for (size_t i = 0; i < count; ++i) {
        if (x[i][0] < limit || x[i][1] < limit) {
            return true;
        }
    }
    return false;
#endif
}

}  // namespace

bool GatedLoudness::open(int sampleRate, bool withSeries, std::string* error) {
    // The library's limits on the rate.
    if (sampleRate < 16 || sampleRate > 2822400) {
        *error = "cannot set up the loudness meter";
        return false;
    }
    const auto rate = static_cast<size_t>(sampleRate);
    m_rate = sampleRate;
    m_frames100ms = (rate + 5) / 10;
    m_libraryRing = rate * 3;
    if (m_libraryRing % m_frames100ms != 0) {
        m_libraryRing = m_libraryRing + m_frames100ms - m_libraryRing % m_frames100ms;
    }
    m_seriesStep = static_cast<size_t>(std::lround(sampleRate * kShortTermStepSeconds));
    m_sinceSeries = 0;
    m_withSeries = withSeries;
    m_frames = 0;
    m_samplePeak = 0.0f;

    // The pre-filter (a high shelf) and the RLB high-pass, multiplied out
    // into one fourth-order section.
    double f0 = 1681.974450955533;
    const double G = 3.999843853973347;
    double Q = 0.7071752369554196;
    double K = std::tan(M_PI * f0 / static_cast<double>(rate));
    const double Vh = std::pow(10.0, G / 20.0);
    const double Vb = std::pow(Vh, 0.4996667741545416);
    double pb[3] = {0.0, 0.0, 0.0};
    double pa[3] = {1.0, 0.0, 0.0};
    const double rb[3] = {1.0, -2.0, 1.0};
    double ra[3] = {1.0, 0.0, 0.0};
    const double a0 = 1.0 + K / Q + K * K;
    pb[0] = (Vh + Vb * K / Q + K * K) / a0;
    pb[1] = 2.0 * (K * K - Vh) / a0;
    pb[2] = (Vh - Vb * K / Q + K * K) / a0;
    pa[1] = 2.0 * (K * K - 1.0) / a0;
    pa[2] = (1.0 - K / Q + K * K) / a0;
    f0 = 38.13547087602444;
    Q = 0.5003270373238773;
    K = std::tan(M_PI * f0 / static_cast<double>(rate));
    ra[1] = 2.0 * (K * K - 1.0) / (1.0 + K / Q + K * K);
    ra[2] = (1.0 - K / Q + K * K) / (1.0 + K / Q + K * K);
    m_b[0] = pb[0] * rb[0];
    m_b[1] = pb[0] * rb[1] + pb[1] * rb[0];
    m_b[2] = pb[0] * rb[2] + pb[1] * rb[1] + pb[2] * rb[0];
    m_b[3] = pb[1] * rb[2] + pb[2] * rb[1];
    m_b[4] = pb[2] * rb[2];
    m_a[0] = pa[0] * ra[0];
    m_a[1] = pa[0] * ra[1] + pa[1] * ra[0];
    m_a[2] = pa[0] * ra[2] + pa[1] * ra[1] + pa[2] * ra[0];
    m_a[3] = pa[1] * ra[2] + pa[2] * ra[1];
    m_a[4] = pa[2] * ra[2];
    for (Pair& v : m_state) {
        v = Pair{0.0, 0.0};
    }

    // The last 3 s, and room for the blocks a batch waits for.
    // Not zeroed: every square is written before it is read.
    m_squares.clear();
    m_squares.resize(m_libraryRing + (kDueBatch + 2) * m_frames100ms);
    m_filtered.assign(m_frames100ms, Pair{0.0, 0.0});
    m_open.clear();
    m_nextEnd[static_cast<int>(Kind::Gating)] = static_cast<int64_t>(4 * m_frames100ms);
    m_nextEnd[static_cast<int>(Kind::ShortTerm)] = static_cast<int64_t>(30 * m_frames100ms);
    m_nextEnd[static_cast<int>(Kind::Series)] = static_cast<int64_t>(m_seriesStep);
    m_due.clear();
    m_due.reserve(kDueBatch + 3);
    m_blockEnergy.clear();
    m_shortTermEnergy.clear();
    m_seriesEnergy.clear();
    m_series.clear();
    if (m_seriesStep == 0) {
        *error = "cannot set up the loudness meter";
        return false;
    }
    return true;
}

size_t GatedLoudness::takeNext(size_t frames) {
    // Up to the next 100 ms of the library's blocks, or of the series.
    const size_t block = m_frames100ms;
    size_t take = std::min(frames, block - static_cast<size_t>(m_frames) % block);
    if (m_withSeries) {
        take = std::min(take, m_seriesStep - m_sinceSeries);
        m_sinceSeries = (m_sinceSeries + take) % m_seriesStep;
    }
    openBlocks(m_frames + static_cast<int64_t>(take));
    return take;
}

void GatedLoudness::add(const float* stereo, size_t frames) {
    while (frames > 0) {
        const size_t take = takeNext(frames);
        filter(stereo, take);
        stereo += take * 2;
        frames -= take;
        m_frames += take;
        closeBlocks();
        if (m_due.size() >= kDueBatch) {
            sumDue();
        }
    }
}

void GatedLoudness::addBoth(GatedLoudness& first, const float* a, GatedLoudness& second,
                            const float* b, size_t frames) {
    // Twins take the same pieces: the pieces depend on the position, the
    // rate and the series alone.
    const bool twins = first.m_rate == second.m_rate && first.m_rate != 0 &&
                       first.m_withSeries == second.m_withSeries &&
                       first.m_frames == second.m_frames &&
                       first.m_sinceSeries == second.m_sinceSeries;
    if (!twins) {
        first.add(a, frames);
        second.add(b, frames);
        return;
    }
    while (frames > 0) {
        const size_t take = first.takeNext(frames);
        second.takeNext(frames);
        PieceSetup firstSetup;
        PieceSetup secondSetup;
        const bool firstFilters = first.setUpPiece(a, take, &firstSetup);
        const bool secondFilters = second.setUpPiece(b, take, &secondSetup);
        if (firstFilters && secondFilters) {
            filterPieces(first, a, firstSetup, second, b, secondSetup, take);
        } else if (firstFilters) {
            first.filterPiece(a, take, firstSetup.squares, firstSetup.fused, firstSetup.fusedCount);
        } else if (secondFilters) {
            second.filterPiece(b, take, secondSetup.squares, secondSetup.fused,
                               secondSetup.fusedCount);
        }
        if (firstFilters) {
            first.endPiece(a, take, firstSetup);
        }
        if (secondFilters) {
            second.endPiece(b, take, secondSetup);
        }
        for (GatedLoudness* meter : {&first, &second}) {
            meter->m_frames += take;
            meter->closeBlocks();
            if (meter->m_due.size() >= kDueBatch) {
                meter->sumDue();
            }
        }
        a += take * 2;
        b += take * 2;
        frames -= take;
    }
}

std::vector<double>& GatedLoudness::listOf(Kind kind) {
    return kind == Kind::Gating ? m_blockEnergy
                                : (kind == Kind::ShortTerm ? m_shortTermEnergy : m_seriesEnergy);
}

int64_t GatedLoudness::firstNewFrame(int64_t end, size_t length) const {
    // The library's ring holds the block turned when the ring's write
    // position (the block's end) lies less than a block past its start:
    // then the frames from that start on are summed first. At the start
    // itself the block lies whole at the ring's end, in time order.
    const int64_t index = end % static_cast<int64_t>(m_libraryRing);
    return index >= static_cast<int64_t>(length) || index == 0 ? end - static_cast<int64_t>(length)
                                                               : end - index;
}

void GatedLoudness::openBlocks(int64_t until) {
    // A 400 ms gating block every 100 ms once 400 ms are in; a 3 s block of
    // the range every second once 3 s are in; a 3 s block per series step.
    const size_t block = m_frames100ms;
    const struct {
        Kind kind;
        size_t length;
        size_t step;
        bool wanted;
    } kinds[] = {{Kind::Gating, 4 * block, block, true},
                 {Kind::ShortTerm, 30 * block, 10 * block, true},
                 {Kind::Series, 30 * block, m_seriesStep, m_withSeries}};
    for (const auto& k : kinds) {
        int64_t& next = m_nextEnd[static_cast<int>(k.kind)];
        while (k.wanted && next - static_cast<int64_t>(k.length) < until) {
            m_open.push_back(
                Open{k.kind, next, k.length, firstNewFrame(next, k.length), Pair{0.0, 0.0}});
            next += static_cast<int64_t>(k.step);
        }
    }
}

void GatedLoudness::closeBlocks() {
    size_t kept = 0;
    for (const Open& open : m_open) {
        if (open.end != m_frames) {
            m_open[kept++] = open;
            continue;
        }
        std::vector<double>& list = listOf(open.kind);
        const Due due{open.end, open.length, open.kind, list.size(), open.sum};
        list.push_back(0.0);
        Run runs[4];
        if (runsOf(due, runs) == 0) {
            // Nothing older to add: the block is complete.
            double energy = 0.0;
            energy += open.sum[0];
            energy += open.sum[1];
            energy /= static_cast<double>(open.length);
            list[due.slot] = energy;
        } else {
            m_due.push_back(due);
        }
    }
    m_open.resize(kept);
}

void GatedLoudness::filter(const float* stereo, size_t frames) {
    PieceSetup setup;
    if (setUpPiece(stereo, frames, &setup)) {
        filterPiece(stereo, frames, setup.squares, setup.fused, setup.fusedCount);
        endPiece(stereo, frames, setup);
    }
}

bool GatedLoudness::setUpPiece(const float* stereo, size_t frames, PieceSetup* setup) {
    const size_t size = m_squares.size();
    // The frames about to be overwritten must no longer be waited for.
    for (const Due& due : m_due) {
        if (m_frames + static_cast<int64_t>(frames) >
            due.end - static_cast<int64_t>(due.length) + static_cast<int64_t>(size)) {
            sumDue();
            break;
        }
    }
    // A piece never crosses a multiple of 100 ms, nor therefore the end of
    // the ring.
    Pair* squares = m_squares.data() + static_cast<size_t>(m_frames) % size;
    bool resting = allZero(stereo, frames * 2);
    for (size_t k = 1; k < 5; ++k) {
        resting = resting && m_state[k][0] == 0.0 && m_state[k][1] == 0.0;
    }
    if (resting) {
        // Digital silence into a filter at rest: every output is zero (the
        // state's zeros may only change sign, which no later nonzero value
        // notices).
        std::fill(squares, squares + frames, Pair{0.0, 0.0});
        sweep(squares, frames, nullptr, 0);
        return false;
    }
    // Up to eight of the blocks that take the whole piece take its squares
    // in the filter's own loop, in the shadow of its chain of dependent
    // steps.
    static_assert(kFused == kSlots, "one fused sum per slot");
    setup->squares = squares;
    setup->fusedCount = 0;
    for (Open& open : m_open) {
        if (setup->fusedCount < kSlots && open.from <= m_frames &&
            open.end >= m_frames + static_cast<int64_t>(frames)) {
            setup->saved[setup->fusedCount] = open.sum;
            setup->fused[setup->fusedCount++] = &open.sum;
        }
    }
    std::copy(std::begin(m_state), std::end(m_state), std::begin(setup->state));
    return true;
}

void GatedLoudness::endPiece(const float* stereo, size_t frames, PieceSetup& setup) {
    Pair* squares = setup.squares;
    if (!anyBelow(squares, frames, DBL_MIN)) {
        // Every square, and so every sum it went into, lies at or above
        // the smallest normal double: the flush to zero changed none.
        sweep(squares, frames, setup.fused, setup.fusedCount);
        return;
    }
    // A square under the smallest normal double: the flush to zero may have
    // lost what the library, which squares and sums outside it, keeps. The
    // piece again, squared and summed outside it.
    std::copy(std::begin(setup.state), std::end(setup.state), std::begin(m_state));
    for (size_t j = 0; j < setup.fusedCount; ++j) {
        *setup.fused[j] = setup.saved[j];
    }
    filterPiece(stereo, frames, nullptr, nullptr, 0);
    for (size_t i = 0; i < frames; ++i) {
        squares[i] = m_filtered[i] * m_filtered[i];
    }
    sweep(squares, frames, nullptr, 0);
}

namespace {

// One meter's piece in filterLanes: its frames, where its squares go, the
// sums that take them, its filter's state and its sample peak.
struct FilterLane {
    const float* stereo;
    Pair* squares;
    Pair* const* sums;
    Pair* state;  // v[0..4]
    float* peak;
};

// The filter over M meters' pieces side by side (the same coefficients),
// each square added to K sums: with K and M fixed the sums stay in
// registers, and the M meters' chains of dependent steps overlap. Every
// meter's steps are those of one meter alone, in the same order.
template <size_t M, size_t K>
void filterLanes(const double* a, const double* b, FilterLane* lanes, size_t frames) {
    constexpr size_t kTaken = K > 0 ? K : 1;
    Pair taken[M][kTaken];
    Pair v1[M];
    Pair v2[M];
    Pair v3[M];
    Pair v4[M];
    float peakLeft[M];
    float peakRight[M];
#pragma GCC unroll 2
    for (size_t m = 0; m < M; ++m) {
#pragma GCC unroll 8
        for (size_t j = 0; j < K; ++j) {
            taken[m][j] = *lanes[m].sums[j];
        }
        v1[m] = lanes[m].state[1];
        v2[m] = lanes[m].state[2];
        v3[m] = lanes[m].state[3];
        v4[m] = lanes[m].state[4];
        peakLeft[m] = *lanes[m].peak;
        peakRight[m] = *lanes[m].peak;
    }
    const Pair a1 = {a[1], a[1]};
    const Pair a2 = {a[2], a[2]};
    const Pair a3 = {a[3], a[3]};
    const Pair a4 = {a[4], a[4]};
    const Pair b0 = {b[0], b[0]};
    const Pair b1 = {b[1], b[1]};
    const Pair b2 = {b[2], b[2]};
    const Pair b3 = {b[3], b[3]};
    const Pair b4 = {b[4], b[4]};
    for (size_t i = 0; i < frames; ++i) {
#pragma GCC unroll 2
        for (size_t m = 0; m < M; ++m) {
            const float left = lanes[m].stereo[i * 2];
            const float right = lanes[m].stereo[i * 2 + 1];
            const Pair x = {static_cast<double>(left), static_cast<double>(right)};
            const Pair v0 = x - a1 * v1[m] - a2 * v2[m] - a3 * v3[m] - a4 * v4[m];
            const Pair y = b0 * v0 + b1 * v1[m] + b2 * v2[m] + b3 * v3[m] + b4 * v4[m];
            // Squared and summed here: the same as outside the flush to
            // zero unless a square comes out under DBL_MIN.
            const Pair square = y * y;
            lanes[m].squares[i] = square;
#pragma GCC unroll 8
            for (size_t j = 0; j < K; ++j) {
                taken[m][j] += square;
            }
            v4[m] = v3[m];
            v3[m] = v2[m];
            v2[m] = v1[m];
            v1[m] = v0;
            // |x| > peak ? |x| : peak, so that a NaN never becomes the peak.
            const float l = std::fabs(left);
            const float r = std::fabs(right);
            peakLeft[m] = l > peakLeft[m] ? l : peakLeft[m];
            peakRight[m] = r > peakRight[m] ? r : peakRight[m];
        }
    }
#pragma GCC unroll 2
    for (size_t m = 0; m < M; ++m) {
        lanes[m].state[1] = v1[m];
        lanes[m].state[2] = v2[m];
        lanes[m].state[3] = v3[m];
        lanes[m].state[4] = v4[m];
        *lanes[m].peak = std::max(peakLeft[m], peakRight[m]);
#pragma GCC unroll 8
        for (size_t j = 0; j < K; ++j) {
            *lanes[m].sums[j] = taken[m][j];
        }
    }
}

// Two meters' pieces as the four lanes of one 256-bit vector, where the
// machine has them: the same operations per lane (no fused multiply-add),
// so the same bits as filterLanes<2, K>, with the sums in registers.
using Quad = double __attribute__((vector_size(32)));

template <size_t K>
__attribute__((target("avx2"))) void filterTwinsAvx2(const double* a, const double* b,
                                                     FilterLane* lanes, size_t frames) {
    constexpr size_t kTaken = K > 0 ? K : 1;
    Quad taken[kTaken];
#pragma GCC unroll 8
    for (size_t j = 0; j < K; ++j) {
        const Pair first = *lanes[0].sums[j];
        const Pair second = *lanes[1].sums[j];
        taken[j] = Quad{first[0], first[1], second[0], second[1]};
    }
    Quad v[5];
    for (size_t k = 1; k < 5; ++k) {
        v[k] = Quad{lanes[0].state[k][0], lanes[0].state[k][1], lanes[1].state[k][0],
                    lanes[1].state[k][1]};
    }
    Quad v1 = v[1];
    Quad v2 = v[2];
    Quad v3 = v[3];
    Quad v4 = v[4];
    float peakLeft[2] = {*lanes[0].peak, *lanes[1].peak};
    float peakRight[2] = {*lanes[0].peak, *lanes[1].peak};
    const Quad a1 = {a[1], a[1], a[1], a[1]};
    const Quad a2 = {a[2], a[2], a[2], a[2]};
    const Quad a3 = {a[3], a[3], a[3], a[3]};
    const Quad a4 = {a[4], a[4], a[4], a[4]};
    const Quad b0 = {b[0], b[0], b[0], b[0]};
    const Quad b1 = {b[1], b[1], b[1], b[1]};
    const Quad b2 = {b[2], b[2], b[2], b[2]};
    const Quad b3 = {b[3], b[3], b[3], b[3]};
    const Quad b4 = {b[4], b[4], b[4], b[4]};
    const float* first = lanes[0].stereo;
    const float* second = lanes[1].stereo;
    Pair* firstSquares = lanes[0].squares;
    Pair* secondSquares = lanes[1].squares;
    for (size_t i = 0; i < frames; ++i) {
        const float l0 = first[i * 2];
        const float r0 = first[i * 2 + 1];
        const float l1 = second[i * 2];
        const float r1 = second[i * 2 + 1];
        const Quad x = {static_cast<double>(l0), static_cast<double>(r0), static_cast<double>(l1),
                        static_cast<double>(r1)};
        const Quad v0 = x - a1 * v1 - a2 * v2 - a3 * v3 - a4 * v4;
        const Quad y = b0 * v0 + b1 * v1 + b2 * v2 + b3 * v3 + b4 * v4;
        const Quad square = y * y;
        firstSquares[i] = Pair{square[0], square[1]};
        secondSquares[i] = Pair{square[2], square[3]};
#pragma GCC unroll 8
        for (size_t j = 0; j < K; ++j) {
            taken[j] += square;
        }
        v4 = v3;
        v3 = v2;
        v2 = v1;
        v1 = v0;
        const float fl0 = std::fabs(l0);
        const float fr0 = std::fabs(r0);
        const float fl1 = std::fabs(l1);
        const float fr1 = std::fabs(r1);
        peakLeft[0] = fl0 > peakLeft[0] ? fl0 : peakLeft[0];
        peakRight[0] = fr0 > peakRight[0] ? fr0 : peakRight[0];
        peakLeft[1] = fl1 > peakLeft[1] ? fl1 : peakLeft[1];
        peakRight[1] = fr1 > peakRight[1] ? fr1 : peakRight[1];
    }
    v[1] = v1;
    v[2] = v2;
    v[3] = v3;
    v[4] = v4;
    for (size_t m = 0; m < 2; ++m) {
        for (size_t k = 1; k < 5; ++k) {
            lanes[m].state[k] = Pair{v[k][m * 2], v[k][m * 2 + 1]};
        }
        *lanes[m].peak = std::max(peakLeft[m], peakRight[m]);
#pragma GCC unroll 8
        for (size_t j = 0; j < K; ++j) {
            *lanes[m].sums[j] = Pair{taken[j][m * 2], taken[j][m * 2 + 1]};
        }
    }
}

__attribute__((target("avx2"))) void filterTwinsAvx2(const double* a, const double* b,
                                                     FilterLane* lanes, size_t sumCount,
                                                     size_t frames) {
    switch (sumCount) {
    case 0:
        return filterTwinsAvx2<0>(a, b, lanes, frames);
    case 1:
        return filterTwinsAvx2<1>(a, b, lanes, frames);
    case 2:
        return filterTwinsAvx2<2>(a, b, lanes, frames);
    case 3:
        return filterTwinsAvx2<3>(a, b, lanes, frames);
    case 4:
        return filterTwinsAvx2<4>(a, b, lanes, frames);
    case 5:
        return filterTwinsAvx2<5>(a, b, lanes, frames);
    case 6:
        return filterTwinsAvx2<6>(a, b, lanes, frames);
    case 7:
        return filterTwinsAvx2<7>(a, b, lanes, frames);
    default:
        return filterTwinsAvx2<8>(a, b, lanes, frames);
    }
}

std::atomic<bool> g_wideLanesAllowed{true};

template <size_t M>
void filterLanes(const double* a, const double* b, FilterLane* lanes, size_t sumCount,
                 size_t frames) {
    static_assert(kSlots == 8, "a case per count of sums");
    switch (sumCount) {
    case 0:
        return filterLanes<M, 0>(a, b, lanes, frames);
    case 1:
        return filterLanes<M, 1>(a, b, lanes, frames);
    case 2:
        return filterLanes<M, 2>(a, b, lanes, frames);
    case 3:
        return filterLanes<M, 3>(a, b, lanes, frames);
    case 4:
        return filterLanes<M, 4>(a, b, lanes, frames);
    case 5:
        return filterLanes<M, 5>(a, b, lanes, frames);
    case 6:
        return filterLanes<M, 6>(a, b, lanes, frames);
    case 7:
        return filterLanes<M, 7>(a, b, lanes, frames);
    default:
        return filterLanes<M, 8>(a, b, lanes, frames);
    }
}

}  // namespace

void GatedLoudness::allowWideLanes(bool allowed) {
    g_wideLanesAllowed.store(allowed, std::memory_order_relaxed);
}

void GatedLoudness::filterPieces(GatedLoudness& first, const float* a, PieceSetup& firstSetup,
                                 GatedLoudness& second, const float* b, PieceSetup& secondSetup,
                                 size_t frames) {
    if (firstSetup.fusedCount != secondSetup.fusedCount) {
        // Twins fuse the same blocks; should they not, each apart.
        first.filterPiece(a, frames, firstSetup.squares, firstSetup.fused, firstSetup.fusedCount);
        second.filterPiece(b, frames, secondSetup.squares, secondSetup.fused,
                           secondSetup.fusedCount);
        return;
    }
    const FlushToZero flush;
    FilterLane lanes[2] = {
        {a, firstSetup.squares, firstSetup.fused, first.m_state, &first.m_samplePeak},
        {b, secondSetup.squares, secondSetup.fused, second.m_state, &second.m_samplePeak}};
    if (kernelFormSupported(KernelForm::Avx2) &&
        g_wideLanesAllowed.load(std::memory_order_relaxed)) {
        filterTwinsAvx2(first.m_a, first.m_b, lanes, firstSetup.fusedCount, frames);
    } else {
        filterLanes<2>(first.m_a, first.m_b, lanes, firstSetup.fusedCount, frames);
    }
}

void GatedLoudness::filterPiece(const float* stereo, size_t frames, Pair* squares,
                                Pair* const* sums, size_t sumCount) {
    if (squares != nullptr) {
        const FlushToZero flush;
        FilterLane lane{stereo, squares, sums, m_state, &m_samplePeak};
        filterLanes<1>(m_a, m_b, &lane, sumCount, frames);
        return;
    }
    Pair taken[kSlots];
    for (size_t j = 0; j < sumCount; ++j) {
        taken[j] = *sums[j];
    }
    const FlushToZero flush;
    const Pair a1 = {m_a[1], m_a[1]};
    const Pair a2 = {m_a[2], m_a[2]};
    const Pair a3 = {m_a[3], m_a[3]};
    const Pair a4 = {m_a[4], m_a[4]};
    const Pair b0 = {m_b[0], m_b[0]};
    const Pair b1 = {m_b[1], m_b[1]};
    const Pair b2 = {m_b[2], m_b[2]};
    const Pair b3 = {m_b[3], m_b[3]};
    const Pair b4 = {m_b[4], m_b[4]};
    Pair v1 = m_state[1];
    Pair v2 = m_state[2];
    Pair v3 = m_state[3];
    Pair v4 = m_state[4];
    float peakLeft = m_samplePeak;
    float peakRight = m_samplePeak;
    for (size_t i = 0; i < frames; ++i) {
        const float left = stereo[i * 2];
        const float right = stereo[i * 2 + 1];
        const Pair x = {static_cast<double>(left), static_cast<double>(right)};
        const Pair v0 = x - a1 * v1 - a2 * v2 - a3 * v3 - a4 * v4;
        const Pair y = b0 * v0 + b1 * v1 + b2 * v2 + b3 * v3 + b4 * v4;
        if (squares != nullptr) {
            // Squared and summed here: the same as outside the flush to
            // zero unless a square comes out under DBL_MIN.
            const Pair square = y * y;
            squares[i] = square;
            for (size_t j = 0; j < sumCount; ++j) {
                taken[j] += square;
            }
        } else {
            m_filtered[i] = y;
        }
        v4 = v3;
        v3 = v2;
        v2 = v1;
        v1 = v0;
        // |x| > peak ? |x| : peak, so that a NaN never becomes the peak.
        const float l = std::fabs(left);
        const float r = std::fabs(right);
        peakLeft = l > peakLeft ? l : peakLeft;
        peakRight = r > peakRight ? r : peakRight;
    }
    m_state[1] = v1;
    m_state[2] = v2;
    m_state[3] = v3;
    m_state[4] = v4;
    m_samplePeak = std::max(peakLeft, peakRight);
    for (size_t j = 0; j < sumCount; ++j) {
        *sums[j] = taken[j];
    }
}

namespace {

// sums[k] += x[e] for every e in order, k sums side by side.
template <size_t K>
void addToEach(const Pair* x, size_t count, Pair* const* sums) {
    // Unrolled, so that the sums stay in registers.
    Pair s[K];
#pragma GCC unroll 8
    for (size_t k = 0; k < K; ++k) {
        s[k] = *sums[k];
    }
    for (size_t e = 0; e < count; ++e) {
        const Pair v = x[e];
#pragma GCC unroll 8
        for (size_t k = 0; k < K; ++k) {
            s[k] += v;
        }
    }
#pragma GCC unroll 8
    for (size_t k = 0; k < K; ++k) {
        *sums[k] = s[k];
    }
}

void addToEach(const Pair* x, size_t count, Pair* const* sums, size_t k) {
    switch (k) {
    case 1:
        return addToEach<1>(x, count, sums);
    case 2:
        return addToEach<2>(x, count, sums);
    case 3:
        return addToEach<3>(x, count, sums);
    case 4:
        return addToEach<4>(x, count, sums);
    case 5:
        return addToEach<5>(x, count, sums);
    case 6:
        return addToEach<6>(x, count, sums);
    case 7:
        return addToEach<7>(x, count, sums);
    default:
        return addToEach<8>(x, count, sums);
    }
}

}  // namespace

void GatedLoudness::sweep(const Pair* squares, size_t frames, Pair* const* done, size_t doneCount) {
    // Every open block that takes the whole piece (but those done already)
    // takes it side by side with up to seven others; one that starts or
    // ends inside it (only when the series step is not the library's
    // 100 ms) takes its part.
    const int64_t first = m_frames;
    const int64_t last = m_frames + static_cast<int64_t>(frames);
    Pair* whole[kSlots];
    size_t count = 0;
    for (Open& open : m_open) {
        const int64_t from = std::max(open.from, first);
        const int64_t to = std::min(open.end, last);
        if (from >= to) {
            continue;
        }
        if (std::find(done, done + doneCount, &open.sum) != done + doneCount) {
            continue;
        }
        if (from == first && to == last) {
            whole[count++] = &open.sum;
            if (count == kSlots) {
                addToEach(squares, frames, whole, count);
                count = 0;
            }
        } else {
            Pair* one[1] = {&open.sum};
            addToEach(squares + (from - first), static_cast<size_t>(to - from), one, 1);
        }
    }
    if (count > 0) {
        addToEach(squares, frames, whole, count);
    }
}

size_t GatedLoudness::runsOf(const Due& due, Run* runs) const {
    // The part of a turned block that the library sums last: from where
    // the block begins up to the frames already summed as they came.
    const int64_t end = due.end;
    const auto length = static_cast<int64_t>(due.length);
    int64_t ranges[1][2];
    size_t count = 0;
    const int64_t newest = firstNewFrame(end, due.length);
    if (newest > end - length) {
        ranges[count][0] = end - length;
        ranges[count++][1] = newest;
    }
    // Frames before the stream's start are the ring's zeros, which leave a
    // sum as it is; the rest may lie across the end of our ring.
    const auto size = static_cast<int64_t>(m_squares.size());
    size_t runCount = 0;
    for (size_t r = 0; r < count; ++r) {
        int64_t from = std::max<int64_t>(ranges[r][0], 0);
        const int64_t to = ranges[r][1];
        while (from < to) {
            const int64_t at = from % size;
            const int64_t take = std::min(to - from, size - at);
            runs[runCount++] = Run{m_squares.data() + at, static_cast<size_t>(take)};
            from += take;
        }
    }
    return runCount;
}

void GatedLoudness::sumDue() {
    struct Slot {
        Run runs[4];
        size_t runCount = 0;
        size_t run = 0;
        const Pair* at = kZeros;
        size_t left = 0;
        Pair sum = {0.0, 0.0};
        const Due* due = nullptr;
    };
    Slot slots[kSlots];
    size_t next = 0;
    auto complete = [this](const Slot& slot) {
        // Left channel, then right, then the mean over the block.
        double energy = 0.0;
        energy += slot.sum[0];
        energy += slot.sum[1];
        energy /= static_cast<double>(slot.due->length);
        listOf(slot.due->kind)[slot.due->slot] = energy;
    };
    // Gives the slot its next block (false when none is left: it idles).
    auto load = [&](Slot& slot) {
        while (next < m_due.size()) {
            slot.due = &m_due[next++];
            slot.runCount = runsOf(*slot.due, slot.runs);
            slot.run = 0;
            slot.sum = slot.due->initial;
            if (slot.runCount > 0) {
                slot.at = slot.runs[0].at;
                slot.left = slot.runs[0].count;
                return true;
            }
            complete(slot);
        }
        slot.due = nullptr;
        return false;
    };
    size_t active = 0;
    for (Slot& slot : slots) {
        active += load(slot) ? 1 : 0;
    }
    while (active > 0) {
        size_t stretch = kMaxStretch;
        for (Slot& slot : slots) {
            if (slot.due == nullptr) {
                slot.at = kZeros;
            } else {
                stretch = std::min(stretch, slot.left);
            }
        }
        Pair s0 = slots[0].sum, s1 = slots[1].sum, s2 = slots[2].sum, s3 = slots[3].sum;
        Pair s4 = slots[4].sum, s5 = slots[5].sum, s6 = slots[6].sum, s7 = slots[7].sum;
        const Pair *p0 = slots[0].at, *p1 = slots[1].at, *p2 = slots[2].at, *p3 = slots[3].at;
        const Pair *p4 = slots[4].at, *p5 = slots[5].at, *p6 = slots[6].at, *p7 = slots[7].at;
        for (size_t e = 0; e < stretch; ++e) {
            s0 += p0[e];
            s1 += p1[e];
            s2 += p2[e];
            s3 += p3[e];
            s4 += p4[e];
            s5 += p5[e];
            s6 += p6[e];
            s7 += p7[e];
        }
        slots[0].sum = s0, slots[1].sum = s1, slots[2].sum = s2, slots[3].sum = s3;
        slots[4].sum = s4, slots[5].sum = s5, slots[6].sum = s6, slots[7].sum = s7;
        for (Slot& slot : slots) {
            if (slot.due == nullptr) {
                continue;
            }
            slot.at += stretch;
            slot.left -= stretch;
            if (slot.left > 0) {
                continue;
            }
            if (++slot.run < slot.runCount) {
                slot.at = slot.runs[slot.run].at;
                slot.left = slot.runs[slot.run].count;
                continue;
            }
            complete(slot);
            if (!load(slot)) {
                --active;
            }
        }
    }
    m_due.clear();
}

void GatedLoudness::finish() {
    sumDue();
    m_series.resize(m_seriesEnergy.size());
    for (size_t i = 0; i < m_seriesEnergy.size(); ++i) {
        const double energy = m_seriesEnergy[i];
        m_series[i] = energy <= 0.0 ? -HUGE_VAL : energyToLoudness(energy);
    }
}

LoudnessFigures GatedLoudness::figures() const {
    LoudnessFigures result;
    const double gate = absoluteGate();

    // Integrated: the mean energy of the blocks above the absolute gate
    // sets the relative gate; the mean of those above both is the loudness.
    double total = 0.0;
    size_t above = 0;
    for (const double z : m_blockEnergy) {
        if (z >= gate) {
            total += z;
            ++above;
        }
    }
    result.integratedLufs = -HUGE_VAL;
    if (above > 0) {
        double relative = total / static_cast<double>(above);
        relative *= relativeGateFactor();
        double gated = 0.0;
        size_t count = 0;
        for (const double z : m_blockEnergy) {
            if (z >= gate && z >= relative) {
                ++count;
                gated += z;
            }
        }
        if (count > 0) {
            gated /= static_cast<double>(count);
            result.integratedLufs = energyToLoudness(gated);
        }
    }

    // The range: the 3 s blocks above the absolute gate, sorted, gated 20 LU
    // under their mean, from the 10th to the 95th percentile.
    std::vector<double> blocks;
    for (const double z : m_shortTermEnergy) {
        if (z >= gate) {
            blocks.push_back(z);
        }
    }
    result.loudnessRangeLu = 0.0;
    if (!blocks.empty()) {
        std::sort(blocks.begin(), blocks.end());
        double power = 0.0;
        for (const double z : blocks) {
            power += z;
        }
        power /= static_cast<double>(blocks.size());
        const double integrated = rangeGateFactor() * power;
        size_t first = 0;
        while (first < blocks.size() && blocks[first] < integrated) {
            ++first;
        }
        const size_t count = blocks.size() - first;
        if (count > 0) {
            // The library's own rounding of the percentiles' places, kept
            // as it is so that the same blocks are picked.
            // NOLINTBEGIN(bugprone-incorrect-roundings)
            const double high = blocks[first + static_cast<size_t>((count - 1) * 0.95 + 0.5)];
            const double low = blocks[first + static_cast<size_t>((count - 1) * 0.1 + 0.5)];
            // NOLINTEND(bugprone-incorrect-roundings)
            result.loudnessRangeLu = energyToLoudness(high) - energyToLoudness(low);
        }
    }

    result.samplePeakDbfs = toDecibels(m_samplePeak);
    result.truePeakDbtp = -HUGE_VAL;
    return result;
}

}  // namespace bwrender

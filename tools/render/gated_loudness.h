// Integrated loudness, loudness range, sample peak and the short-term series
// of a stereo stream, by a meter of our own that gives libebur128's figures
// bit for bit (LoudnessMeter, the library itself, is the reference the tests
// hold it to), at a fraction of the library's work.
//
// The arithmetic is the library's, step for step: its K-weighting filter
// (the pre-filter and the RLB high-pass combined into one fourth-order
// section, the same coefficient formulas, the same direct form with
// flush-to-zero on while it filters), its 400 ms gating blocks every 100 ms
// and 3 s short-term blocks every second, each block's energy summed over
// the squares in the order the library's 3 s ring buffer holds them, its
// absolute and relative gates, its loudness-range percentiles.
//
// What differs is only the scheduling: the two channels are filtered as the
// two lanes of one vector, and the blocks' sums, which the library runs one
// after another over its ring as soon as each block is complete, run while
// the frames go by, every open block taking each new square in turn, each
// still one sum in its own order. A block that the library's ring holds
// turned (its newest frames at the ring's start, summed first) takes the
// newest frames as they come and its older ones afterwards, from our own
// ring, a few such blocks side by side.
#pragma once

#include "tools/render/loudness.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace bwrender {

class GatedLoudness {
public:
    // withSeries: also the short-term loudness every 100 ms of audio.
    bool open(int sampleRate, bool withSeries, std::string* error);
    // Interleaved stereo frames, in stream order.
    void add(const float* stereo, size_t frames);
    // first.add(a, frames) and second.add(b, frames), the same figures;
    // two meters of the same rate and settings at the same frame filter
    // side by side, their two chains of dependent steps in one loop.
    static void addBoth(GatedLoudness& first, const float* a, GatedLoudness& second, const float* b,
                        size_t frames);
    // Whether addBoth may use 256-bit lanes where the machine has them (it
    // does unless told otherwise); the tests hold the plain form, which
    // gives the same bits, to the library too.
    static void allowWideLanes(bool allowed);
    // Sums the blocks still waiting; figures() and the series are complete
    // once it has run (and stay so until more frames are added).
    void finish();
    // No true peak here: it reads -infinity (TruePeakMeter measures it).
    LoudnessFigures figures() const;
    // -infinity where the last 3 s were silent.
    const std::vector<double>& shortTermSeries() const { return m_series; }

    // Both channels of one frame: a vector of two doubles.
    using Pair = double __attribute__((vector_size(16)));

private:
    enum class Kind { Gating, ShortTerm, Series };
    // A block being summed as the frames go by: `length` frames ending at
    // frame `end` of the stream, taking the frames from `from` on.
    struct Open {
        Kind kind;
        int64_t end;
        size_t length;
        int64_t from;
        Pair sum;
    };
    // A block whose older frames are still to be summed, onto `initial`.
    struct Due {
        int64_t end;
        size_t length;
        Kind kind;
        size_t slot;  // its place in the list of its kind
        Pair initial;
    };
    // A part of a block's frames, in the history ring.
    struct Run {
        const Pair* at;
        size_t count;
    };

    // What one piece's filtering needs kept: where its squares go, the
    // open blocks that take them in the filter's loop, and the sums and
    // the state before it (for the piece filtered again).
    static constexpr size_t kFused = 8;
    struct PieceSetup {
        Pair* squares;
        Pair* fused[kFused];
        Pair saved[kFused];
        size_t fusedCount;
        Pair state[5];
    };

    void openBlocks(int64_t until);
    size_t takeNext(size_t frames);
    void filter(const float* stereo, size_t frames);
    // The steps of filter around filterPiece: false when the piece needed
    // no filtering (digital silence into a filter at rest, done).
    bool setUpPiece(const float* stereo, size_t frames, PieceSetup* setup);
    void endPiece(const float* stereo, size_t frames, PieceSetup& setup);
    // filterPiece of two meters' pieces side by side (squares and sums
    // both given), each meter's the same steps in the same order.
    static void filterPieces(GatedLoudness& first, const float* a, PieceSetup& firstSetup,
                             GatedLoudness& second, const float* b, PieceSetup& secondSetup,
                             size_t frames);
    // Filters one piece with flush-to-zero on, squaring into squares and
    // adding each square to every one of sums or, without squares, keeping
    // the output in m_filtered.
    void filterPiece(const float* stereo, size_t frames, Pair* squares, Pair* const* sums,
                     size_t sumCount);
    // Adds the piece's squares to the open blocks, all but those done.
    void sweep(const Pair* squares, size_t frames, Pair* const* done, size_t doneCount);
    void closeBlocks();
    void sumDue();
    size_t runsOf(const Due& due, Run* runs) const;
    int64_t firstNewFrame(int64_t end, size_t length) const;
    std::vector<double>& listOf(Kind kind);

    int m_rate = 0;
    size_t m_frames100ms = 0;  // the library's 100 ms (rounded as it rounds)
    size_t m_libraryRing = 0;  // the frames of the library's ring buffer
    size_t m_seriesStep = 0;   // frames per series value
    size_t m_sinceSeries = 0;
    bool m_withSeries = false;
    int64_t m_frames = 0;  // filtered so far

    double m_b[5] = {};
    double m_a[5] = {};
    Pair m_state[5] = {};  // the filter's state, v[0..4] of both channels
    float m_samplePeak = 0.0f;

    // The squares of the filtered frames, frame t at t % size: the last 3 s
    // and what the blocks waiting still need.
    // Nothing is read before it is written (a block's frames before the
    // stream's start are skipped), so the elements are left uninitialised,
    // and never cleared when the meter goes: a short stream touches only the
    // pages it needs, and a long one writes the ring once, not twice. (Huge
    // pages were tried: zeroing them whole cost a one-minute file more than
    // their fewer faults saved, and a ten-minute one gained under 2 %.)
    template <typename T>
    struct Uninitialised {
        using value_type = T;
        Uninitialised() = default;
        template <typename U>
        Uninitialised(const Uninitialised<U>&) {}
        T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
        void deallocate(T* p, size_t n) { std::allocator<T>().deallocate(p, n); }
        template <typename U>
        void construct(U* p) {
            ::new (static_cast<void*>(p)) U;
        }
        template <typename U, typename... Args>
        void construct(U* p, Args&&... args) {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
        // Nothing to end: without this the compiler clears the whole ring
        // element by element when the meter goes.
        template <typename U>
        void destroy(U*) {}
        bool operator==(const Uninitialised&) const { return true; }
        bool operator!=(const Uninitialised&) const { return false; }
    };
    std::vector<Pair, Uninitialised<Pair>> m_squares;
    std::vector<Pair> m_filtered;  // one piece's filter output, where it is squared apart
    std::vector<Open> m_open;
    int64_t m_nextEnd[3] = {};  // of the next block of each kind to open
    std::vector<Due> m_due;

    std::vector<double> m_blockEnergy;      // every 400 ms block, in order
    std::vector<double> m_shortTermEnergy;  // every 3 s block of the range
    std::vector<double> m_seriesEnergy;
    std::vector<double> m_series;
};

}  // namespace bwrender

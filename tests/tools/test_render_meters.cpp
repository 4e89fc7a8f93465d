// The report's meters on worker threads: every figure is bit for bit the one
// a single stereo libebur128 state (true peak included) and the band meter
// give inline, whatever the sizes the stream arrives in, at every rate class
// of the true peak's oversampling (four times, twice, none) -- the threaded
// loudness and true peak being meters of our own, this compares them with
// the library's; our loudness meter on its own against the library where
// the gates, the ring's turn and the filter's flush to zero matter; the band
// meter against its sums taken a spectrum at a time; and the ring that
// carries the stream hands every consumer every frame, in order.
#include "tools/render/gated_loudness.h"
#include "tools/render/loudness.h"
#include "tools/render/stream_meter.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

namespace {

using bwrender::BlockRing;
using bwrender::StreamMeter;

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Signal {
    const char* name;
    int rate;
    double seconds;
    // 0 noise with clipping peaks, 1 music-like, 2 silence, 3 near-fs/4 tone,
    // 4 a spike, then a quieter fs/4 tone whose true peak beats it, 5 the
    // noise with a NaN in the left channel beside a crest.
    int kind;
};

std::vector<float> makeSignal(const Signal& s) {
    const size_t frames = static_cast<size_t>(s.seconds * s.rate);
    std::vector<float> out(frames * 2, 0.0f);
    std::mt19937 rng(1234);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    for (size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / s.rate;
        float l = 0.0f;
        float r = 0.0f;
        switch (s.kind) {
        case 5:
        case 0:
            // The right channel holds the larger peaks here, the left one
            // in the music-like signal.
            l = noise(rng) * 0.5f;
            r = noise(rng);
            break;
        case 1: {
            const double env = 0.5 + 0.45 * std::sin(2.0 * M_PI * 0.3 * t);
            const double f = 60.0 + 3000.0 * (t / s.seconds);
            l = static_cast<float>(env * std::sin(2.0 * M_PI * f * t));
            r = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 220.0 * t) + 0.05 * noise(rng));
            break;
        }
        case 2:
            break;
        case 4:
            // Every sample of the tone (+-0.707) stays under the spike;
            // only the crests between them (1.0) pass it, and they come last.
            if (i == 100) {
                l = 0.8f;
                r = -0.8f;
            } else if (t > 0.1) {
                l = static_cast<float>(std::sin(2.0 * M_PI * t * s.rate / 4.0 + M_PI / 4.0));
                r = 0.5f * l;
            }
            break;
        default:
            // Samples at 45 degrees off the crests: the true peak lies 3 dB
            // above the sample peak.
            l = static_cast<float>(0.9 * std::sin(2.0 * M_PI * t * s.rate / 4.0 + M_PI / 4.0));
            r = -l;
            break;
        }
        out[i * 2] = l;
        out[i * 2 + 1] = r;
    }
    if (s.kind == 5 && frames > 1000) {
        out[1000 * 2] = std::numeric_limits<float>::quiet_NaN();
        out[1001 * 2] = 1.5f;
    }
    return out;
}

void feed(StreamMeter& meter, const std::vector<float>& stereo, const std::vector<size_t>& sizes) {
    size_t at = 0;
    size_t next = 0;
    const size_t frames = stereo.size() / 2;
    while (at < frames) {
        const size_t take = std::min(sizes[next++ % sizes.size()], frames - at);
        meter.add(stereo.data() + at * 2, take);
        at += take;
    }
}

class ThreadedMeters : public ::testing::TestWithParam<Signal> {};

TEST_P(ThreadedMeters, FiguresAreTheInlineOnesBitForBit) {
    const Signal& s = GetParam();
    const std::vector<float> stereo = makeSignal(s);
    std::string error;
    StreamMeter reference;
    ASSERT_TRUE(reference.open(s.rate, 48000, true, false, &error)) << error;
    feed(reference, stereo, {480});
    ASSERT_TRUE(reference.finish(&error)) << error;
    const auto expected = reference.figures();

    // Sizes below, at and across the ring's blocks and the 100 ms steps.
    const std::vector<std::vector<size_t>> chunkings = {
        {480}, {1, 4799, 16384, 33000, 7}, {1 << 20}};
    for (const auto& sizes : chunkings) {
        StreamMeter threaded;
        ASSERT_TRUE(threaded.open(s.rate, 48000, true, true, &error)) << error;
        feed(threaded, stereo, sizes);
        ASSERT_TRUE(threaded.finish(&error)) << error;
        const auto got = threaded.figures();
        EXPECT_TRUE(sameBits(got.integratedLufs, expected.integratedLufs))
            << got.integratedLufs << " vs " << expected.integratedLufs;
        EXPECT_TRUE(sameBits(got.loudnessRangeLu, expected.loudnessRangeLu))
            << got.loudnessRangeLu << " vs " << expected.loudnessRangeLu;
        EXPECT_TRUE(sameBits(got.samplePeakDbfs, expected.samplePeakDbfs))
            << got.samplePeakDbfs << " vs " << expected.samplePeakDbfs;
        EXPECT_TRUE(sameBits(got.truePeakDbtp, expected.truePeakDbtp))
            << got.truePeakDbtp << " vs " << expected.truePeakDbtp;
        const auto gotBands = threaded.bandLevels();
        const auto wantBands = reference.bandLevels();
        for (size_t b = 0; b < wantBands.size(); ++b) {
            EXPECT_TRUE(sameBits(gotBands[b], wantBands[b])) << "band " << b;
        }
        ASSERT_EQ(threaded.shortTermSeries().size(), reference.shortTermSeries().size());
        for (size_t i = 0; i < reference.shortTermSeries().size(); ++i) {
            ASSERT_TRUE(sameBits(threaded.shortTermSeries()[i], reference.shortTermSeries()[i]))
                << "short-term value " << i;
        }
    }
    if ((s.kind == 3 || s.kind == 4) && s.rate < 192000) {
        // The true peak is really measured, not the sample peak again (at
        // 192000 Hz and above there is no oversampling: they are the same).
        // (the spike's tone: 1.0 over 0.8, 1.9 dB).
        EXPECT_GT(expected.truePeakDbtp, expected.samplePeakDbfs + (s.kind == 3 ? 2.5 : 1.5));
    }
}

void expectSameFigures(const StreamMeter& got, const StreamMeter& want, const std::string& where) {
    const auto g = got.figures();
    const auto w = want.figures();
    EXPECT_TRUE(sameBits(g.integratedLufs, w.integratedLufs)) << where;
    EXPECT_TRUE(sameBits(g.loudnessRangeLu, w.loudnessRangeLu)) << where;
    EXPECT_TRUE(sameBits(g.samplePeakDbfs, w.samplePeakDbfs)) << where;
    EXPECT_TRUE(sameBits(g.truePeakDbtp, w.truePeakDbtp)) << where;
    const auto gotBands = got.bandLevels();
    const auto wantBands = want.bandLevels();
    for (size_t b = 0; b < wantBands.size(); ++b) {
        EXPECT_TRUE(sameBits(gotBands[b], wantBands[b])) << where << ", band " << b;
    }
    ASSERT_EQ(got.shortTermSeries().size(), want.shortTermSeries().size()) << where;
    for (size_t i = 0; i < want.shortTermSeries().size(); ++i) {
        ASSERT_TRUE(sameBits(got.shortTermSeries()[i], want.shortTermSeries()[i]))
            << where << ", short-term value " << i;
    }
}

// Both streams of a render on one worker, as the renderer feeds them: the
// output (here the input at another level, a little shorter) a delay behind
// the input; or all of the input first, more than the rings hold, so that
// the worker must go on with the input alone. Each stream's figures are
// those of its own inline meter.
TEST_P(ThreadedMeters, APairOnOneWorkerGivesEachStreamItsFigures) {
    const Signal& s = GetParam();
    const std::vector<float> input = makeSignal(s);
    std::vector<float> output(input.size() - std::min(input.size(), size_t{2 * 333}));
    for (size_t i = 0; i < output.size(); ++i) {
        output[i] = input[i] * 1.7f;
    }
    std::string error;
    StreamMeter reference[2];
    const std::vector<float>* streams[2] = {&input, &output};
    for (size_t m = 0; m < 2; ++m) {
        ASSERT_TRUE(reference[m].open(s.rate, 48000, true, false, &error)) << error;
        feed(reference[m], *streams[m], {480});
        ASSERT_TRUE(reference[m].finish(&error)) << error;
    }
    for (const size_t delay : {size_t{2048}, size_t{0}, input.size()}) {
        StreamMeter pair[2];
        ASSERT_TRUE(pair[0].openPair(pair[1], s.rate, 48000, true, &error)) << error;
        const size_t frames[2] = {input.size() / 2, output.size() / 2};
        size_t at[2] = {0, 0};
        while (at[0] < frames[0] || at[1] < frames[1]) {
            const size_t take = std::min<size_t>(480, frames[0] - at[0]);
            pair[0].add(input.data() + at[0] * 2, take);
            at[0] += take;
            // The output as far as the delay lets it, or all of it at the
            // input's end.
            const size_t reach =
                at[0] == frames[0] ? frames[1] : (at[0] > delay ? at[0] - delay : 0);
            const size_t upTo = std::min(frames[1], reach);
            if (upTo > at[1]) {
                pair[1].add(output.data() + at[1] * 2, upTo - at[1]);
                at[1] = upTo;
            }
        }
        // Either meter ends both: here the input's, as the renderer does.
        ASSERT_TRUE(pair[0].finish(&error)) << error;
        ASSERT_TRUE(pair[1].finish(&error)) << error;
        for (size_t m = 0; m < 2; ++m) {
            expectSameFigures(
                pair[m], reference[m],
                std::string(m == 0 ? "input" : "output") + ", delay " + std::to_string(delay));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ThreadedMeters,
    ::testing::Values(Signal{"noise48k", 48000, 7.3, 0}, Signal{"music44k", 44100, 12.0, 1},
                      Signal{"music96k", 96000, 4.0, 1}, Signal{"silence", 48000, 3.5, 2},
                      Signal{"tone48k", 48000, 2.0, 3}, Signal{"tone44k", 44100, 1.0, 3},
                      Signal{"noise22k", 22050, 3.0, 0}, Signal{"tone96k", 96000, 1.0, 3},
                      Signal{"tone192k", 192000, 1.0, 3}, Signal{"spike48k", 48000, 0.6, 4},
                      Signal{"spike96k", 96000, 0.6, 4}, Signal{"nan48k", 48000, 1.0, 5},
                      Signal{"short", 48000, 0.05, 1}, Signal{"empty", 48000, 0.0, 1}),
    [](const ::testing::TestParamInfo<Signal>& p) { return std::string(p.param.name); });

// The band levels as the meter gave them when it summed each spectrum's
// bins into the bands as soon as it took it: Hann-windowed 2048-point
// spectra every 1024 frames, each band's sum over its bins from 0.0 per
// channel, added to the band left then right, spectrum by spectrum.
bwrender::BandLevels bandsOneSpectrumAtATime(const std::vector<float>& stereo, int rate,
                                             int effectRate) {
    constexpr size_t kSize = 2048;
    float* input = fftwf_alloc_real(kSize);
    fftwf_complex* output = fftwf_alloc_complex(kSize / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(kSize, input, output, FFTW_ESTIMATE);
    std::vector<float> window(kSize);
    double windowEnergy = 0.0;
    for (size_t i = 0; i < kSize; ++i) {
        window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / kSize));
        windowEnergy += static_cast<double>(window[i]) * window[i];
    }
    const auto edges = bwrender::bandEdgesHz(effectRate, rate);
    int bins[bwrender::kBandCount + 1];
    for (int b = 0; b <= bwrender::kBandCount; ++b) {
        bins[b] = std::min(
            static_cast<int>(kSize / 2) + 1,
            static_cast<int>(std::ceil(
                edges[static_cast<size_t>(b)] / (static_cast<double>(rate) / kSize) - 1e-9)));
    }
    double power[bwrender::kBandCount] = {};
    int64_t spectra = 0;
    for (size_t start = 0; start + kSize <= stereo.size() / 2; start += kSize / 2, ++spectra) {
        double sums[2][bwrender::kBandCount] = {};
        for (size_t c = 0; c < 2; ++c) {
            for (size_t i = 0; i < kSize; ++i) {
                input[i] = stereo[(start + i) * 2 + c] * window[i];
            }
            fftwf_execute(plan);
            for (int b = 0; b < bwrender::kBandCount; ++b) {
                for (int k = bins[b]; k < bins[b + 1]; ++k) {
                    const double re = output[k][0];
                    const double im = output[k][1];
                    sums[c][b] += re * re + im * im;
                }
            }
        }
        for (int b = 0; b < bwrender::kBandCount; ++b) {
            power[b] += sums[0][b];
            power[b] += sums[1][b];
        }
    }
    fftwf_destroy_plan(plan);
    fftwf_free(input);
    fftwf_free(output);
    bwrender::BandLevels levels;
    for (int b = 0; b < bwrender::kBandCount; ++b) {
        const double perSpectrum = spectra > 0 ? power[b] / (2.0 * spectra) : 0.0;
        const double meanSquare = 2.0 * perSpectrum / (kSize * windowEnergy);
        levels[static_cast<size_t>(b)] =
            meanSquare > 0.0 ? 10.0 * std::log10(meanSquare * 2.0) : -HUGE_VAL;
    }
    return levels;
}

// The meter sums the bands of four spectra side by side: every count of
// spectra around and past a batch of four (a partial batch read at the end,
// a full one, the first of the next), at an effect rate that differs from
// the stream's, and a stream too short for one spectrum.
TEST(BandMeter, LevelsAreThoseOfOneSpectrumAtATime) {
    const struct {
        int rate;
        int effectRate;
        size_t spectra;
    } cases[] = {{48000, 48000, 0}, {48000, 48000, 1}, {48000, 48000, 3},
                 {48000, 48000, 4}, {48000, 48000, 5}, {44100, 48000, 9}};
    for (const bool wide : {true, false})
        for (const auto& c : cases) {
            bwrender::BandMeter::allowWideLanes(wide);
            const size_t frames = c.spectra == 0 ? 2000 : 2048 + (c.spectra - 1) * 1024 + 700;
            Signal signal{"bands", c.rate, static_cast<double>(frames) / c.rate, 1};
            std::vector<float> stereo = makeSignal(signal);
            stereo.resize(frames * 2, 0.25f);
            bwrender::BandMeter meter;
            std::string error;
            ASSERT_TRUE(meter.open(c.rate, c.effectRate, &error)) << error;
            for (size_t at = 0; at < frames; at += 1500) {
                meter.add(stereo.data() + at * 2, std::min<size_t>(1500, frames - at));
            }
            const auto got = meter.levels();
            const auto want = bandsOneSpectrumAtATime(stereo, c.rate, c.effectRate);
            for (size_t b = 0; b < want.size(); ++b) {
                EXPECT_TRUE(sameBits(got[b], want[b]))
                    << (wide ? "wide lanes, " : "") << c.spectra << " spectra at " << c.rate
                    << ", band " << b << ": " << got[b] << " vs " << want[b];
            }
        }
    bwrender::BandMeter::allowWideLanes(true);
}

// Our loudness meter against libebur128 itself, stream by stream: pieces of
// tone, noise and digital silence at chosen levels, so that the absolute
// gate (a passage under -70 LUFS), the relative gate (one 25 dB down, and a
// fade that puts blocks at every level near it), the range's gate and
// percentiles, the turn of the library's 3 s ring (streams
// of many seconds) and the filter's flush to zero (in a long silence its
// output decays until the squares fall under the smallest normal double,
// which the library keeps: short-term values near -3000 LUFS) all take part; odd lengths, streams
// shorter than one 400 ms block, and the rates of both true-peak classes.
struct Piece {
    double seconds;
    int kind;  // 0 silence, 1 tone, 2 noise, 3 noise fading 30 dB over the piece
    double gainDb;
    double hz;  // the tone's
};

struct Stream {
    const char* name;
    int rate;
    std::vector<Piece> pieces;
};

std::vector<float> makeStream(const Stream& s) {
    std::vector<float> out;
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (const Piece& p : s.pieces) {
        const auto frames = static_cast<size_t>(p.seconds * s.rate);
        for (size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / s.rate;
            const double fade = p.kind == 3 ? 30.0 * t / p.seconds : 0.0;
            const double gain = std::pow(10.0, (p.gainDb - fade) / 20.0);
            float l = 0.0f;
            float r = 0.0f;
            if (p.kind == 1) {
                l = static_cast<float>(gain * std::sin(2.0 * M_PI * p.hz * t));
                r = static_cast<float>(0.5 * gain * std::sin(2.0 * M_PI * p.hz * 1.5 * t));
            } else if (p.kind >= 2) {
                l = static_cast<float>(gain) * noise(rng);
                r = static_cast<float>(gain) * noise(rng);
            }
            out.push_back(l);
            out.push_back(r);
        }
    }
    return out;
}

class OwnLoudness : public ::testing::TestWithParam<Stream> {};

TEST_P(OwnLoudness, EveryFigureIsTheLibrarysBitForBit) {
    const Stream& s = GetParam();
    const std::vector<float> stereo = makeStream(s);
    const size_t frames = stereo.size() / 2;
    std::string error;
    bwrender::LoudnessMeter library;
    ASSERT_TRUE(library.open(s.rate, true, &error, false)) << error;
    ASSERT_TRUE(library.add(stereo.data(), frames));
    const auto expected = library.figures();

    // Whole, and in sizes across the 100 ms steps and the batches of sums.
    for (const size_t piece : {frames, size_t{1}, size_t{4799}, size_t{70001}}) {
        bwrender::GatedLoudness own;
        ASSERT_TRUE(own.open(s.rate, true, &error)) << error;
        for (size_t at = 0; at < frames; at += piece) {
            own.add(stereo.data() + at * 2, std::min(piece, frames - at));
        }
        own.finish();
        const auto got = own.figures();
        EXPECT_TRUE(sameBits(got.integratedLufs, expected.integratedLufs))
            << piece << ": " << got.integratedLufs << " vs " << expected.integratedLufs;
        EXPECT_TRUE(sameBits(got.loudnessRangeLu, expected.loudnessRangeLu))
            << piece << ": " << got.loudnessRangeLu << " vs " << expected.loudnessRangeLu;
        EXPECT_TRUE(sameBits(got.samplePeakDbfs, expected.samplePeakDbfs))
            << piece << ": " << got.samplePeakDbfs << " vs " << expected.samplePeakDbfs;
        const auto& want = library.shortTermSeries();
        ASSERT_EQ(own.shortTermSeries().size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_TRUE(sameBits(own.shortTermSeries()[i], want[i]))
                << piece << ": short-term value " << i << ": " << own.shortTermSeries()[i] << " vs "
                << want[i];
        }
    }
}

// Two meters filtering side by side (the input's and the output's): each
// gives the library's figures for its own stream. The partner is noise
// throughout, so that where this stream is silent or its filter's squares
// underflow only one of the two takes those paths; a partner that started
// earlier is no twin and takes its frames alone.
TEST_P(OwnLoudness, TwoMetersSideBySideGiveEachItsOwnFigures) {
    const Stream& s = GetParam();
    const std::vector<float> stereo = makeStream(s);
    const size_t frames = stereo.size() / 2;
    std::vector<float> partner = makeStream(
        Stream{"partner", s.rate, {{static_cast<double>(frames) / s.rate + 1.0, 2, -20, 0}}});
    partner.resize(stereo.size());
    std::string error;
    const std::vector<float>* streams[2] = {&stereo, &partner};
    bwrender::LoudnessFigures expected[2];
    std::vector<double> expectedSeries[2];
    for (size_t m = 0; m < 2; ++m) {
        bwrender::LoudnessMeter library;
        ASSERT_TRUE(library.open(s.rate, true, &error, false)) << error;
        ASSERT_TRUE(library.add(streams[m]->data(), frames));
        expected[m] = library.figures();
        expectedSeries[m] = library.shortTermSeries();
    }
    for (const bool wide : {true, false}) {
        bwrender::GatedLoudness::allowWideLanes(wide);
        for (const size_t lead : {size_t{0}, size_t{1000}}) {
            for (const size_t piece : {frames, size_t{4799}, size_t{70001}}) {
                for (const bool swapped : {false, true}) {
                    bwrender::GatedLoudness own[2];
                    for (bwrender::GatedLoudness& meter : own) {
                        ASSERT_TRUE(meter.open(s.rate, true, &error)) << error;
                    }
                    const size_t first = swapped ? 1 : 0;
                    const size_t second = 1 - first;
                    const size_t ahead = std::min(lead, frames);
                    own[second].add(streams[second]->data(), ahead);
                    for (size_t at = 0; at < frames; at += piece) {
                        const size_t take = std::min(piece, frames - at);
                        const size_t secondTake =
                            std::min(take, frames - std::min(frames, at + ahead));
                        if (secondTake == take) {
                            bwrender::GatedLoudness::addBoth(
                                own[first], streams[first]->data() + at * 2, own[second],
                                streams[second]->data() + (at + ahead) * 2, take);
                        } else {
                            own[first].add(streams[first]->data() + at * 2, take);
                            own[second].add(streams[second]->data() + (at + ahead) * 2, secondTake);
                        }
                    }
                    for (size_t m = 0; m < 2; ++m) {
                        own[m].finish();
                        const auto got = own[m].figures();
                        const std::string where =
                            std::string(m == 0 ? "stream" : "partner") + ", lead " +
                            std::to_string(lead) + ", piece " + std::to_string(piece) +
                            (swapped ? ", second" : "") + (wide ? "" : ", plain lanes");
                        EXPECT_TRUE(sameBits(got.integratedLufs, expected[m].integratedLufs))
                            << where;
                        EXPECT_TRUE(sameBits(got.loudnessRangeLu, expected[m].loudnessRangeLu))
                            << where;
                        EXPECT_TRUE(sameBits(got.samplePeakDbfs, expected[m].samplePeakDbfs))
                            << where;
                        ASSERT_EQ(own[m].shortTermSeries().size(), expectedSeries[m].size())
                            << where;
                        for (size_t i = 0; i < expectedSeries[m].size(); ++i) {
                            ASSERT_TRUE(sameBits(own[m].shortTermSeries()[i], expectedSeries[m][i]))
                                << where << ": short-term value " << i;
                        }
                    }
                }
            }
        }
    }
    bwrender::GatedLoudness::allowWideLanes(true);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, OwnLoudness,
    ::testing::Values(
        // Loud, a silence long enough for the filter to flush, a passage
        // under the relative gate, one under the absolute gate, loud again.
        Stream{"gates48k",
               48000,
               {{4.0, 2, -12, 0},
                {6.0, 0, 0, 0},
                {5.03, 1, -37, 440},
                {3.3, 2, -80, 0},
                {4.2, 1, -9, 1000},
                {2.0, 2, -20, 0}}},
        Stream{"gates44k", 44100, {{3.1, 1, -20, 100}, {5.0, 0, 0, 0}, {9.77, 2, -30, 0}}},
        Stream{"fade48k", 48000, {{30.3, 3, -10, 0}, {2.0, 2, -45, 0}}},
        Stream{"steps96k",
               96000,
               {{3.3, 2, -30, 0}, {3.3, 2, -20, 0}, {3.3, 2, -10, 0}, {2.9, 1, -3, 5000}}},
        Stream{"tone22k", 22050, {{7.31, 1, -6, 997}}},
        Stream{"silence48k", 48000, {{3.7, 0, 0, 0}}}, Stream{"under70", 48000, {{4.5, 2, -85, 0}}},
        Stream{"fadeTo70", 48000, {{9.0, 3, -55, 0}}},
        Stream{"short48k", 48000, {{0.2999, 2, -10, 0}}},
        Stream{"block44k", 44100, {{0.4, 1, -10, 60}}}, Stream{"empty", 48000, {}}),
    [](const ::testing::TestParamInfo<Stream>& p) { return std::string(p.param.name); });

// The gates are really at work in the first stream: its silence and its
// quiet passage leave the integrated loudness within 1 LU of the loud part
// alone, where the plain mean over the whole stream lies some 6 LU lower.
TEST(OwnLoudness, TheGatesLeaveOutTheQuietPassages) {
    const Stream gated{"gates", 48000, {{4.0, 2, -12, 0}, {6.0, 0, 0, 0}, {5.0, 1, -37, 440}}};
    const Stream loud{"loud", 48000, {{4.0, 2, -12, 0}}};
    std::string error;
    double lufs[2] = {0.0, 0.0};
    int n = 0;
    for (const Stream* s : {&gated, &loud}) {
        const std::vector<float> stereo = makeStream(*s);
        bwrender::GatedLoudness meter;
        ASSERT_TRUE(meter.open(s->rate, false, &error)) << error;
        meter.add(stereo.data(), stereo.size() / 2);
        meter.finish();
        lufs[n++] = meter.figures().integratedLufs;
    }
    EXPECT_NEAR(lufs[0], lufs[1], 1.0);
}

// A small ring and one slow consumer: the producer has to wait for it again
// and again, and no consumer may miss, repeat or reorder a frame.
TEST(BlockRing, EveryConsumerSeesEveryFrameInOrder) {
    constexpr size_t kConsumers = 3;
    constexpr size_t kFrames = 200003;
    BlockRing ring(2, 97, kConsumers);
    std::vector<float> stream(kFrames * 2);
    for (size_t i = 0; i < stream.size(); ++i) {
        stream[i] = static_cast<float>(i % 1000003);
    }
    std::vector<size_t> seen(kConsumers, 0);
    std::vector<bool> inOrder(kConsumers, true);
    std::vector<std::thread> consumers;
    for (size_t c = 0; c < kConsumers; ++c) {
        consumers.emplace_back([&, c] {
            const float* data = nullptr;
            size_t frames = 0;
            while (ring.next(c, &data, &frames)) {
                for (size_t i = 0; i < frames * 2; ++i) {
                    if (data[i] != stream[seen[c] * 2 + i]) {
                        inOrder[c] = false;
                    }
                }
                seen[c] += frames;
                if (c == 0) {
                    std::this_thread::yield();
                }
                ring.release(c);
            }
        });
    }
    size_t at = 0;
    size_t step = 1;
    while (at < kFrames) {
        const size_t take = std::min(step, kFrames - at);
        ring.push(stream.data() + at * 2, take);
        at += take;
        step = step * 7 % 301 + 1;
    }
    ring.close();
    for (std::thread& t : consumers) {
        t.join();
    }
    for (size_t c = 0; c < kConsumers; ++c) {
        EXPECT_EQ(seen[c], kFrames) << "consumer " << c;
        EXPECT_TRUE(inOrder[c]) << "consumer " << c;
    }
}

}  // namespace

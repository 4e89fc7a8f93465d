// The audio path through the object: processing, pass-through for every
// reason the object has, silent and other buffers, and the latency it
// reports against an impulse sent through it.
//
// Every object has its own signal core, which starts with the switch-on
// course (two dry blocks, one crossfade), so two fresh objects given one
// signal give the same output sample for sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "tests/apo/apo_test_support.h"

using namespace apotest;

namespace {

// At 48000 Hz this is a 10 ms buffer. Samples are interleaved stereo, so one period holds 960
// floats, and vector offsets in the tests are frame counts times two.
constexpr UINT32 kPeriod = 480;

// Fixture for tests that share one persistent switch setting but build their own objects, so what
// carries over between tests is the setting and the growing trace, not signal state.
class ProcessingTest : public testing::Test {
protected:
    // Runs once before the first test: the settings are removed first and the switch written
    // afterwards, so the value 1 is in place when the first object is initialised and sent eight
    // blocks of 1024 frames.
    static void SetUpTestSuite() {
        deleteSettingsKey();
        setSwitch(1);
        Apo object;
        ASSERT_EQ(object.initialize(), S_OK);
        ASSERT_EQ(object.lock(48000, 1024), S_OK);
        object.run(sine(8 * 1024, 440, 48000, 0.25f), 1024);
    }
    // Several tests leave the switch at 0 when they end. Turning it on again before each test
    // keeps the results independent of the order in which tests run.
    void SetUp() override { setSwitch(1); }

    // A processing object, locked at 48000 Hz.
    static void start(Apo& object, UINT32 maxFrames = kPeriod, DWORD rate = 48000) {
        // Initialising has to come before locking. A failed ASSERT here returns from this helper
        // only; the calling test carries on with an object that isn't ready, and the failure is
        // still recorded.
        ASSERT_EQ(object.initialize(), S_OK);
        ASSERT_EQ(object.lock(rate, maxFrames), S_OK);
    }
};

// How many samples of `a` and `b` differ, and the largest difference.
struct Difference {
    size_t count = 0;
    float largest = 0.0f;
};
// Compares from sample index `from` up to the end of the shorter vector, so a difference in length
// isn't counted. Values compare numerically: 0.0f and -0.0f count as equal, which is why the exact
// pass-through checks use sameBits instead.
Difference compare(const std::vector<float>& a, const std::vector<float>& b, size_t from = 0) {
    Difference d;
    for (size_t i = from; i < a.size() && i < b.size(); ++i) {
        const float diff = std::fabs(a[i] - b[i]);
        // The negated test also counts NaN, because NaN == 0.0f is false. Written as diff != 0.0f
        // or diff > 0.0f, only the first would do the same.
        if (!(diff == 0.0f)) {
            ++d.count;
            if (!(diff <= d.largest))
                d.largest = diff;
        }
    }
    return d;
}

// Both bounds are sample indices, not frames, with `to` exclusive. The range must not be empty:
// with from equal to to, the division is 0/0 and the result is NaN. Summing in double keeps small
// squares from being lost over long ranges.
double rms(const std::vector<float>& s, size_t from, size_t to) {
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += static_cast<double>(s[i]) * s[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

// ---------------------------------------------------------------------------
// Processing

TEST_F(ProcessingTest, QuietSineIsReallyProcessedAndStaysFiniteAndInRange) {
    Apo object;
    start(object);
    // 40 periods of 480 are 19200 frames, enough to leave a long steady stretch after the start is
    // skipped.
    const size_t frames = 40 * kPeriod;
    const std::vector<float> in = sine(frames, 1000, 48000, 0.05f);
    // Trace lines pile up over the run, the suite's setup included, so the tests take a count
    // beforehand and check the growth rather than the total.
    const int linesBefore = traceLines(kProcessedLine);
    const std::vector<float> out = object.run(in, kPeriod);

    // The path delays by 2048 frames; after that and the first blocks, the
    // output is not merely the delayed input: the effect lifts it.
    const size_t delay = 2048;
    // 2048 + 3072 = 5120 frames are skipped, which covers the delay and the three blocks of the
    // switch-on course. That leaves 14080 frames, or 28160 samples, to judge.
    const size_t from = delay + 3 * 1024;
    std::vector<float> delayed(in.size(), 0.0f);
    // Shifts the input by 2048 frames, which is 4096 samples. The bound drops the last 4096 input
    // samples, since they'd land past the end of the vector.
    for (size_t i = 0; i + delay * 2 < in.size(); ++i)
        delayed[i + delay * 2] = in[i];
    // Comparing with the undelayed input would prove little, because a pure delay also changes
    // almost every sample of a sine. Against the shifted copy, what remains is the work of the
    // effect.
    const Difference d = compare(out, delayed, from * 2);
    EXPECT_GT(d.count, (frames - from) / 2) << "most samples are changed";
    EXPECT_GT(d.largest, 0.005f);
    // Input and output are measured over the same window although the output runs 2048 frames
    // late. That's fine for a steady sine, whose level doesn't depend on where the window starts.
    const double inLevel = rms(in, from * 2, frames * 2);
    const double outLevel = rms(out, from * 2, frames * 2);
    EXPECT_GT(outLevel, inLevel * 1.05) << "quiet material is lifted";
    EXPECT_LT(outLevel, inLevel * 4.0);
    // Needed in addition to the comparison above, which counts NaN as a difference and so would
    // accept a broken output as a changed one. The limit of 2.0 leaves room for samples above full
    // scale.
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(std::isfinite(out[i])) << "sample " << i;
        ASSERT_LE(std::fabs(out[i]), 2.0f) << "sample " << i;
    }
    // One trace line per processed buffer.
    EXPECT_EQ(traceLines(kProcessedLine) - linesBefore, 40);
}

TEST_F(ProcessingTest, InPlaceAndSeparateBuffersGiveTheSameOutput) {
    const std::vector<float> in = sine(20 * kPeriod, 700, 48000, 0.3f);
    std::vector<float> separate;
    {
        // The scope ends this object before the second one starts, so the two runs never overlap;
        // each starts from a fresh core.
        Apo object;
        start(object);
        separate = object.run(in, kPeriod);
    }
    Apo object;
    start(object);
    const std::vector<float> inPlace = object.run(in, kPeriod, true);
    EXPECT_EQ(compare(separate, inPlace).count, 0u);
    // Guards against an empty success: if both objects merely copied their input, the outputs
    // would be equal too. A difference from the input shows that processing took place.
    EXPECT_GT(compare(separate, in).count, 0u);
}

// Which init record still processes.
TEST_F(ProcessingTest, OnlyTheRawModeOfARealInitializeTurnsProcessingOff) {
    // Each row gives the init calls made on one object, in order, and whether it should process
    // afterwards. The last two rows differ in where RAW stands: named in a discovery-only call it
    // has no effect on the later initialise, while in the real call it counts even after a default
    // discovery.
    struct Row {
        const char* name;
        std::vector<InitRecord> records;
        bool processes;
    };
    const Row rows[] = {
        {"APOInitSystemEffects (no mode)", {InitRecord::Effects}, true},
        {"APOInitSystemEffects2, default mode", {InitRecord::Effects2}, true},
        {"APOInitSystemEffects2, RAW mode", {InitRecord::Effects2Raw}, false},
        {"RAW named only by a discovery-only call",
         {InitRecord::DiscoveryRaw, InitRecord::Effects2},
         true},
        {"RAW after a default discovery-only call",
         {InitRecord::Discovery, InitRecord::Effects2Raw},
         false},
    };
    const std::vector<float> in = sine(4 * kPeriod, 1000, 48000, 0.25f);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Apo object;
        // All records go to the same object before it is locked, so state left over by an earlier
        // call would show up in the result of the later one.
        for (InitRecord record : row.records)
            ASSERT_EQ(object.initialize(record), S_OK);
        ASSERT_EQ(object.lock(48000), S_OK);
        const int lines = traceLines(kProcessedLine);
        const std::vector<float> out = object.run(in, kPeriod);
        if (row.processes) {
            // Four periods are 1920 frames, less than the 2048-frame delay at this period. The
            // output therefore differs from the input through the delay alone, without waiting for
            // the effect to fade in.
            EXPECT_GT(compare(out, in).count, 0u);
            EXPECT_EQ(traceLines(kProcessedLine) - lines, 4);
        } else {
            // Both checks are needed here: the bits show that the output is a plain copy, and the
            // unchanged trace count shows that the processing path wasn't taken to get it.
            EXPECT_TRUE(sameBits(out.data(), in.data(), in.size()));
            EXPECT_EQ(traceLines(kProcessedLine), lines);
        }
    }
}

// ---------------------------------------------------------------------------
// Pass-through

TEST_F(ProcessingTest, EveryReasonToPassThroughCopiesTheInputExactly) {
    enum Reason { SwitchOff, Raw, Rate96000, Rate22050 };
    struct Row {
        const char* name;
        Reason reason;
    };
    const Row rows[] = {{"switch off", SwitchOff},
                        {"RAW mode", Raw},
                        {"96000 Hz", Rate96000},
                        {"22050 Hz", Rate22050}};
    // Values the 16-bit path could not carry unchanged.
    std::vector<float> in = sine(6 * kPeriod, 1000, 48000, 0.3f);
    // One 16-bit step is about 0.00003, so 1.0e-9f would round to zero; -0.0f would lose its sign;
    // and 1.75f would be clipped near 1.0. Any detour through 16 bits changes at least one of
    // them.
    in[1] = 1.0e-9f;
    in[3] = -0.0f;
    in[5] = 1.75f;
    for (const Row& row : rows) {
        // Separate buffers show that the input is really copied across; in place, the samples must
        // simply survive the call.
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (inPlace ? ", in place" : ", separate buffers"));
            // The switch is written before the object exists, so the object sees the intended
            // value from its first call. Each row departs from the processing setup in one respect
            // only, which ties the pass-through to that reason.
            setSwitch(row.reason == SwitchOff ? 0 : 1);
            Apo object;
            ASSERT_EQ(object.initialize(row.reason == Raw ? InitRecord::Effects2Raw
                                                          : InitRecord::Effects2),
                      S_OK);
            const DWORD rate = row.reason == Rate96000   ? 96000
                               : row.reason == Rate22050 ? 22050
                                                         : 48000;
            ASSERT_EQ(object.lock(rate), S_OK);
            const int lines = traceLines(kProcessedLine);
            const std::vector<float> out = object.run(in, kPeriod, inPlace);
            // The 48000 Hz sine serves the 96000 and 22050 Hz rows as well, because only the bits
            // are compared and the pitch doesn't matter.
            EXPECT_TRUE(sameBits(out.data(), in.data(), in.size()));
            EXPECT_EQ(traceLines(kProcessedLine), lines) << "nothing was processed";
        }
    }
}

TEST_F(ProcessingTest, PassThroughAt96000StaysAfterALaterLockAt48000) {
    Apo object;
    start(object, kPeriod, 96000);
    const std::vector<float> in = sine(4 * kPeriod, 1000, 48000, 0.25f);
    // The vector returned by run is a temporary that lives to the end of the full expression, so
    // its data pointer stays valid while sameBits reads it.
    EXPECT_TRUE(sameBits(object.run(in, kPeriod).data(), in.data(), in.size()));
    ASSERT_EQ(object.unlock(), S_OK);
    // 48000 Hz is a rate that a fresh object processes, so the copying and the zero latency below
    // can come only from what this object kept from its earlier lock.
    ASSERT_EQ(object.lock(48000), S_OK);
    const int lines = traceLines(kProcessedLine);
    EXPECT_TRUE(sameBits(object.run(in, kPeriod).data(), in.data(), in.size()));
    EXPECT_EQ(traceLines(kProcessedLine), lines);
    EXPECT_EQ(object.latency(), 0);

    // A fresh object at 48000 does process: the 96000 Hz lock was this
    // object's alone.
    Apo other;
    start(other);
    EXPECT_GT(compare(other.run(in, kPeriod), in).count, 0u);
}

// A pass-through object resets only its own core: a processing object whose
// stream is interleaved with the pass-through object's buffers plays exactly
// what it plays alone.
TEST_F(ProcessingTest, PassThroughObjectLeavesOtherStreamsAlone) {
    const size_t periods = 24;
    const std::vector<float> in = sine(periods * kPeriod, 500, 48000, 0.3f);
    // Output of the same stream with no other object alive, used as the yardstick for both
    // interleaved runs.
    std::vector<float> reference;
    {
        Apo object;
        start(object);
        reference = object.run(in, kPeriod);
    }
    for (bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "in place" : "separate buffers");
        Apo raw;
        ASSERT_EQ(raw.initialize(InitRecord::Effects2Raw), S_OK);
        ASSERT_EQ(raw.lock(48000), S_OK);
        Apo object;
        start(object);
        std::vector<float> out(in.size());
        std::vector<float> rawIn = sine(kPeriod, 300, 48000, 0.5f);
        // Filled with the stale marker so that the later match with rawIn proves the pass-through
        // object wrote its output.
        std::vector<float> rawOut(rawIn.size(), kStale);
        for (size_t p = 0; p < periods; ++p) {
            std::vector<float> buffer(in.begin() + p * kPeriod * 2,
                                      in.begin() + (p + 1) * kPeriod * 2);
            // The two objects take turns, one period each, so state shared between them would be
            // disturbed between two consecutive buffers of the processed stream. The period is
            // processed in place in a scratch copy, which leaves `in` intact for the next round.
            object.process(buffer.data(), buffer.data(), kPeriod);
            std::copy(buffer.begin(), buffer.end(), out.begin() + p * kPeriod * 2);
            raw.process(rawIn.data(), inPlace ? rawIn.data() : rawOut.data(), kPeriod);
        }
        if (!inPlace) {
            EXPECT_TRUE(sameBits(rawOut.data(), rawIn.data(), rawIn.size()));
        }
        EXPECT_EQ(compare(out, reference).count, 0u);
    }
}

// ---------------------------------------------------------------------------
// Buffers that are not plain valid audio

// A silent buffer while the end of the last sound is still inside the core is
// played out as zeros (its input is not read) and flagged valid: the stream
// goes on exactly as if the engine had sent those zeros as valid audio. Once
// the tail is out, or while the object passes audio through, a silent buffer
// touches neither buffer.
TEST_F(ProcessingTest, SilentBufferPlaysTheTailOutThenTouchesNothing) {
    const size_t periods = 20;
    const std::vector<float> in = sine(periods * kPeriod, 800, 48000, 0.3f);
    // Deliberately not a whole period: the 333 frames shift the block position of everything that
    // follows, so a silent buffer counted with the wrong length would throw the rest of the stream
    // out of step.
    const UINT32 silentFrames = 333;
    std::vector<float> reference;
    {
        // The same stream with the silent buffer sent as valid zeros.
        Apo object;
        start(object);
        // Seven periods, 3360 frames, go in before the gap. With a delay of 2048 frames, sound is
        // still inside the core when the silent buffer arrives.
        reference =
            object.run(std::vector<float>(in.begin(), in.begin() + 7 * kPeriod * 2), kPeriod);
        std::vector<float> zeros(silentFrames * 2, 0.0f);
        std::vector<float> zerosOut(zeros.size(), kStale);
        object.process(zeros.data(), zerosOut.data(), silentFrames);
        const std::vector<float> rest =
            object.run(std::vector<float>(in.begin() + 7 * kPeriod * 2, in.end()), kPeriod);
        reference.insert(reference.end(), zerosOut.begin(), zerosOut.end());
        reference.insert(reference.end(), rest.begin(), rest.end());
    }
    for (bool processing : {true, false}) {
        SCOPED_TRACE(processing ? "processing" : "pass-through");
        setSwitch(processing ? 1 : 0);
        Apo object;
        start(object);
        std::vector<float> out;
        for (size_t p = 0; p < periods; ++p) {
            std::vector<float> buffer(in.begin() + p * kPeriod * 2,
                                      in.begin() + (p + 1) * kPeriod * 2);
            std::vector<float> result(buffer.size(), kStale);
            // The silent buffer is an extra one, sent before period 7 and not in its place. While
            // processing, the collected output is thus 9600 + 333 = 9933 frames, as long as the
            // reference.
            if (p == 7) {
                // Silent, with input and output holding their own content.
                std::vector<float> silentIn = sine(kPeriod, 300, 48000, 0.5f);
                const std::vector<float> silentCopy = silentIn;
                std::vector<float> silentOut(silentIn.size(), kStale);
                const APO_CONNECTION_PROPERTY o =
                    object.process(silentIn.data(), silentOut.data(), silentFrames, BUFFER_SILENT);
                EXPECT_EQ(o.u32ValidFrameCount, silentFrames);
                EXPECT_TRUE(sameBits(silentIn.data(), silentCopy.data(), silentIn.size()));
                if (processing) {
                    EXPECT_EQ(o.u32BufferFlags, BUFFER_VALID);
                    out.insert(out.end(), silentOut.begin(), silentOut.begin() + silentFrames * 2);
                    // The buffers have room for 480 frames but only 333 are announced, so samples
                    // from index 666 on must keep the marker. A write past the announced length
                    // would show here.
                    for (size_t i = silentFrames * 2; i < silentOut.size(); ++i)
                        ASSERT_EQ(silentOut[i], kStale);
                } else {
                    // With nothing to play out, the silent flag is handed on. These frames aren't
                    // added to `out`, which is why the pass-through result is compared with `in`
                    // alone.
                    EXPECT_EQ(o.u32BufferFlags, BUFFER_SILENT);
                    for (float v : silentOut)
                        ASSERT_EQ(v, kStale);
                }
            }
            object.process(buffer.data(), result.data(), kPeriod);
            out.insert(out.end(), result.begin(), result.end());
        }
        if (processing) {
            EXPECT_EQ(compare(out, reference).count, 0u);
            // Silence long enough for the tail: then silent buffers are left
            // alone again.
            object.run(constant(5 * 1024, 0.0f), kPeriod);
            std::vector<float> silentIn(kPeriod * 2, 0.25f);
            std::vector<float> silentOut(silentIn.size(), kStale);
            const APO_CONNECTION_PROPERTY o =
                object.process(silentIn.data(), silentOut.data(), kPeriod, BUFFER_SILENT);
            EXPECT_EQ(o.u32BufferFlags, BUFFER_SILENT);
            for (float v : silentOut)
                ASSERT_EQ(v, kStale);
        } else {
            EXPECT_TRUE(sameBits(out.data(), in.data(), in.size()));
        }
    }
}

TEST_F(ProcessingTest, OtherBufferFlagsLeaveTheOutputConnectionAlone) {
    Apo object;
    start(object);
    // The buffer flags are separate values, not bits to combine: 0 is invalid, 1 valid and 2
    // silent. So 3 is not "valid and silent" but unknown, like 4 and 0x80000000.
    for (UINT32 flags : {0u, 3u, 4u, 0x80000000u}) {
        SCOPED_TRACE(flags);
        std::vector<float> in = sine(kPeriod, 1000, 48000, 0.25f);
        std::vector<float> out(in.size(), kStale);
        const APO_CONNECTION_PROPERTY o = object.process(in.data(), out.data(), kPeriod, flags);
        // The connection still holds the markers it had before the call, so neither the frame
        // count nor the flags were written.
        EXPECT_EQ(o.u32ValidFrameCount, kUntouchedFrames);
        EXPECT_EQ(o.u32BufferFlags, BUFFER_INVALID);
        for (float v : out)
            ASSERT_EQ(v, kStale);
    }
}

TEST_F(ProcessingTest, ZeroFrameBufferDoesNotDisturbTheStream) {
    const size_t periods = 20;
    const std::vector<float> in = sine(periods * kPeriod, 600, 48000, 0.3f);
    std::vector<float> reference;
    {
        Apo object;
        start(object);
        reference = object.run(in, kPeriod);
    }
    Apo object;
    start(object);
    std::vector<float> out(in.size());
    for (size_t p = 0; p < periods; ++p) {
        std::vector<float> buffer(in.begin() + p * kPeriod * 2, in.begin() + (p + 1) * kPeriod * 2);
        std::vector<float> result(buffer.size(), kStale);
        // The empty buffer is squeezed in between periods 8 and 9, in mid-stream. It is answered
        // as valid with zero frames, and the final comparison shows that it neither advanced nor
        // reset the core.
        if (p == 9) {
            float none[2] = {kStale, kStale};
            const APO_CONNECTION_PROPERTY o = object.process(buffer.data(), none, 0);
            EXPECT_EQ(o.u32ValidFrameCount, 0u);
            EXPECT_EQ(o.u32BufferFlags, BUFFER_VALID);
            EXPECT_EQ(none[0], kStale);
        }
        object.process(buffer.data(), result.data(), kPeriod);
        std::copy(result.begin(), result.end(), out.begin() + p * kPeriod * 2);
    }
    EXPECT_EQ(compare(out, reference).count, 0u);
}

TEST_F(ProcessingTest, MissingConnectionsOrLockLeaveEverythingAlone) {
    Apo object;
    ASSERT_EQ(object.initialize(), S_OK);
    std::vector<float> in = sine(kPeriod, 1000, 48000, 0.25f);
    std::vector<float> out(in.size(), kStale);
    // The connections are built by hand and passed to APOProcess directly, since the test needs
    // counts and arrays that are missing or null.
    APO_CONNECTION_PROPERTY input{reinterpret_cast<UINT_PTR>(in.data()), kPeriod, BUFFER_VALID, 0};
    APO_CONNECTION_PROPERTY output{reinterpret_cast<UINT_PTR>(out.data()), kUntouchedFrames,
                                   BUFFER_INVALID, 0};
    APO_CONNECTION_PROPERTY* ins[] = {&input};
    APO_CONNECTION_PROPERTY* outs[] = {&output};
    APO_CONNECTION_PROPERTY* none[] = {nullptr};
    // Captures by reference, so each call checks the current state of `output` and `out`. Its
    // ASSERT leaves only the lambda, not the test.
    auto untouched = [&] {
        EXPECT_EQ(output.u32ValidFrameCount, kUntouchedFrames);
        EXPECT_EQ(output.u32BufferFlags, BUFFER_INVALID);
        for (float v : out)
            ASSERT_EQ(v, kStale);
    };
    {
        SCOPED_TRACE("not locked");
        object.rt()->APOProcess(1, ins, 1, outs);
        untouched();
    }
    ASSERT_EQ(object.lock(48000), S_OK);
    struct Row {
        const char* name;
        UINT32 nIn;
        APO_CONNECTION_PROPERTY** pIn;
        UINT32 nOut;
        APO_CONNECTION_PROPERTY** pOut;
    };
    // Count and array are varied separately: a zero count with a usable array, a count of one with
    // a null array, and an array whose first entry is null. Each is tried on the input and the
    // output side while the object is locked.
    const Row rows[] = {
        {"no input connection", 0, ins, 1, outs},  {"no output connection", 1, ins, 0, outs},
        {"null input array", 1, nullptr, 1, outs}, {"null output array", 1, ins, 1, nullptr},
        {"null first input", 1, none, 1, outs},    {"null first output", 1, ins, 1, none},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        object.rt()->APOProcess(row.nIn, row.pIn, row.nOut, row.pOut);
        untouched();
    }
    // After an unlock the object stops touching buffers again.
    object.rt()->APOProcess(1, ins, 1, outs);
    // The same connections work once nothing is missing, so the refusals above were due to the
    // arguments and not to an object that never processes.
    EXPECT_EQ(output.u32ValidFrameCount, kPeriod);
    ASSERT_EQ(object.unlock(), S_OK);
    // The successful call has just overwritten the markers. They must be restored, or the last
    // check would fail on that call's results.
    output.u32ValidFrameCount = kUntouchedFrames;
    output.u32BufferFlags = BUFFER_INVALID;
    std::fill(out.begin(), out.end(), kStale);
    object.rt()->APOProcess(1, ins, 1, outs);
    untouched();
}

TEST_F(ProcessingTest, NullSampleBuffersNeverCrashTheHost) {
    for (bool processing : {true, false}) {
        SCOPED_TRACE(processing ? "processing" : "pass-through");
        setSwitch(processing ? 1 : 0);
        Apo object;
        start(object);
        std::vector<float> in = sine(kPeriod, 1000, 48000, 0.25f);
        std::vector<float> out(in.size(), kStale);
        // With no input to read, the output samples must stay as they were, in both modes.
        object.process(nullptr, out.data(), kPeriod);
        for (float v : out)
            ASSERT_EQ(v, kStale);
        object.process(in.data(), nullptr, kPeriod);
        object.process(nullptr, nullptr, kPeriod);
        // The stream goes on normally afterwards.
        const std::vector<float> next = object.run(in, kPeriod);
        if (!processing) {
            EXPECT_TRUE(sameBits(next.data(), in.data(), in.size()));
        }
        // Shows that every sample of the next buffer was written. While processing, the values
        // themselves aren't checked here, only that none still holds the marker.
        for (float v : next)
            ASSERT_NE(v, kStale);
    }
}

// ---------------------------------------------------------------------------
// Latency

TEST_F(ProcessingTest, LatencyIsReportedOnlyWhileLockedAndProcessing) {
    struct Row {
        const char* name;
        DWORD rate;
        UINT32 maxFrames;
        DWORD switchValue;
        InitRecord record;
        HNSTIME expected;
    };
    // Expected values are in units of 100 ns, rounded to nearest. The delay is 1024 frames when
    // the maximum period is a multiple of 1024 and 2048 otherwise: 2048 / 48000 s gives 426666.7,
    // so 426667, and 1024 / 44100 s gives 232199.5, so 232200.
    const Row rows[] = {
        {"48000 Hz, 480-frame periods", 48000, 480, 1, InitRecord::Effects2, 426667},
        {"48000 Hz, 1024-frame periods", 48000, 1024, 1, InitRecord::Effects2, 213333},
        {"48000 Hz, 1500-frame periods", 48000, 1500, 1, InitRecord::Effects2, 426667},
        {"48000 Hz, 2048-frame periods", 48000, 2048, 1, InitRecord::Effects2, 213333},
        {"48000 Hz, 3072-frame periods", 48000, 3072, 1, InitRecord::Effects2, 213333},
        {"44100 Hz, 441-frame periods", 44100, 441, 1, InitRecord::Effects2, 464399},
        {"44100 Hz, 1024-frame periods", 44100, 1024, 1, InitRecord::Effects, 232200},
        {"switch off", 48000, 480, 0, InitRecord::Effects2, 0},
        {"RAW mode", 48000, 480, 1, InitRecord::Effects2Raw, 0},
        {"96000 Hz", 96000, 480, 1, InitRecord::Effects2, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        setSwitch(row.switchValue);
        Apo object;
        // The null pointer is reported even before the object is initialised.
        EXPECT_EQ(object.apo()->GetLatency(nullptr), E_POINTER);
        EXPECT_EQ(object.latency(), 0) << "not initialised";
        ASSERT_EQ(object.initialize(row.record), S_OK);
        EXPECT_EQ(object.latency(), 0) << "not locked";
        ASSERT_EQ(object.lock(row.rate, row.maxFrames), S_OK);
        EXPECT_EQ(object.latency(), row.expected);
        ASSERT_EQ(object.unlock(), S_OK);
        EXPECT_EQ(object.latency(), 0) << "unlocked";
    }
}

// The reported latency, sent through the object: an impulse comes out
// delayed by exactly the reported number of frames.
TEST_F(ProcessingTest, ImpulseComesOutDelayedByTheReportedLatency) {
    struct Row {
        DWORD rate;
        UINT32 period;
    };
    const Row rows[] = {{48000, 480},  {48000, 1024}, {48000, 1500}, {48000, 2048},
                        {48000, 3072}, {44100, 441},  {44100, 1024}, {48000, 256}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.rate << " Hz, periods of " << row.period);
        Apo object;
        // The helper takes the frame count before the rate, the reverse of the order in Row.
        start(object, row.period, row.rate);
        const HNSTIME latency = object.latency();
        // Adding half the divisor rounds to the nearest frame. For 213333 at 48000 Hz the quotient
        // is 1023.998, which plain division would cut to 1023; with the addition it gives 1024.
        // The product, about 10^10, needs the 64-bit type.
        const long long frames = (latency * row.rate + 5000000) / 10000000;
        // A latency of zero would let a plain copy pass the test, as the impulse would then come
        // out undelayed, just as reported.
        ASSERT_GT(frames, 0);

        // Silence resets the core, so the probe starts from clean FIFOs and
        // tails. The probe itself is never silent to the object (a level far
        // below one 16-bit step), so nothing resets the core again while the
        // impulse travels.
        object.run(constant(4 * row.period, 0.0f), row.period);
        // Leaves room on both sides: with the longest delay the peak falls at 1500 + 2048 = 3548,
        // well inside the 8192 frames collected.
        const size_t at = 1500;
        std::vector<float> probe = constant(8192, 1.0e-7f);
        probe[2 * at] = 0.5f;
        probe[2 * at + 1] = 0.5f;
        const std::vector<float> out = left(object.run(probe, row.period));
        size_t peak = 0;
        for (size_t i = 1; i < out.size(); ++i) {
            // The strict comparison keeps the earliest of equal peaks. Magnitudes are used so that
            // an impulse with its sign turned would still be found.
            if (std::fabs(out[i]) > std::fabs(out[peak]))
                peak = i;
        }
        EXPECT_GT(std::fabs(out[peak]), 0.1f);
        // The casts come before the subtraction because a peak earlier than `at` would wrap around
        // in size_t instead of giving a negative delay.
        EXPECT_EQ(static_cast<long long>(peak) - static_cast<long long>(at), frames);
    }
}

}  // namespace

// Several objects in one process, as the engine runs every stream of the
// machine in one process: each object's output must be bit for bit what the
// same object plays alone in a fresh process, whatever the others do beside
// it (processing other signals at other period lengths, passing audio
// through in RAW mode or at 96000 Hz, being created and released). The
// "alone" runs are this very program started again with --bw-alone.
//
// Also here: huge and non-finite samples, the effects list at every kind of
// lock, the limiter's ceiling and latency, and a parameter file too short to
// use.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/apo/apo_test_support.h"

using namespace apotest;

namespace {

struct Stream {
    const char* signal;
    UINT32 period;
    size_t periods;
};

const Stream kToneA = {"tone440", 480, 60};
const Stream kToneB = {"tone3000peak", 1500, 24};
const Stream kNoise = {"noisegap", 1024, 40};

std::string scenario(const Stream& s) {
    return std::string(s.signal) + "," + std::to_string(s.period) + "," + std::to_string(s.periods);
}

// Starts this program again with the arguments; its exit code.
DWORD runChild(const std::wstring& arguments) {
    wchar_t exe[MAX_PATH];
    EXPECT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
    std::wstring command = L"\"" + std::wstring(exe) + L"\" " + arguments;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(L'\0');
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
        ADD_FAILURE() << "cannot start the child run";
        return 1;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

std::vector<float> aloneInAFreshProcess(const Stream& s) {
    CreateDirectoryW(L"C:\\bwtest", nullptr);
    const std::wstring out = L"C:\\bwtest\\alone_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                             std::wstring(s.signal, s.signal + std::strlen(s.signal)) + L".f32";
    const std::string sc = scenario(s);
    EXPECT_EQ(runChild(L"--bw-alone " + std::wstring(sc.begin(), sc.end()) + L" " + out), 0u)
        << "the alone run failed";
    std::vector<float> samples;
    if (FILE* f = _wfopen(out.c_str(), L"rb")) {
        float v[512];
        size_t got;
        while ((got = std::fread(v, sizeof(float), 512, f)) > 0)
            samples.insert(samples.end(), v, v + got);
        std::fclose(f);
    }
    DeleteFileW(out.c_str());
    return samples;
}

size_t differing(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size())
        return a.size() + b.size();
    size_t n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        n += !sameBits(&a[i], &b[i], 1);
    return n;
}

class StreamsTest : public testing::Test {
protected:
    void SetUp() override {
        setSwitch(1);
        setLimiter(0);
    }
};

// Period by period, one after the other, as the engine's threads would
// interleave them.
TEST_F(StreamsTest, ObjectsSideBySideEachPlayWhatTheyPlayAlone) {
    const Stream streams[] = {kToneA, kToneB, kNoise};
    std::vector<float> alone[3];
    for (int i = 0; i < 3; ++i)
        alone[i] = aloneInAFreshProcess(streams[i]);
    ASSERT_NE(differing(alone[0], alone[1]), 0u);

    Apo objects[3];
    std::vector<float> inputs[3];
    std::vector<float> outputs[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(objects[i].initialize(), S_OK);
        ASSERT_EQ(objects[i].lock(48000, streams[i].period), S_OK);
        inputs[i] = streamSignal(streams[i].signal, streams[i].period * streams[i].periods);
        outputs[i].assign(inputs[i].size(), kStale);
    }
    // Beside them: a RAW object and one at 96000 Hz, both passing audio
    // through between separate buffers (which resets their own cores).
    Apo raw;
    ASSERT_EQ(raw.initialize(InitRecord::Effects2Raw), S_OK);
    ASSERT_EQ(raw.lock(48000), S_OK);
    Apo fast;
    ASSERT_EQ(fast.initialize(), S_OK);
    ASSERT_EQ(fast.lock(96000), S_OK);
    std::vector<float> otherIn = sine(480, 300, 48000, 0.5f);
    std::vector<float> otherOut(otherIn.size());

    for (size_t tick = 0;; ++tick) {
        bool any = false;
        for (int i = 0; i < 3; ++i) {
            const size_t at = tick * streams[i].period * 2;
            if (at >= inputs[i].size())
                continue;
            any = true;
            objects[i].process(inputs[i].data() + at, outputs[i].data() + at, streams[i].period);
        }
        if (!any)
            break;
        raw.process(otherIn.data(), otherOut.data(), 480);
        fast.process(otherIn.data(), otherOut.data(), 480);
        if (tick % 8 == 3) {
            // Objects initialised and released meanwhile.
            Apo visitor;
            ASSERT_EQ(visitor.initialize(), S_OK);
            ASSERT_EQ(visitor.lock(44100, 441), S_OK);
            visitor.process(otherIn.data(), otherOut.data(), 441);
        }
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(differing(outputs[i], alone[i]), 0u) << streams[i].signal;
}

// Two objects processing at the same moment on two threads.
TEST_F(StreamsTest, ObjectsOnTwoThreadsEachPlayWhatTheyPlayAlone) {
    const std::vector<float> aloneA = aloneInAFreshProcess(kToneA);
    const std::vector<float> aloneB = aloneInAFreshProcess(kToneB);
    Apo a;
    Apo b;
    ASSERT_EQ(a.initialize(), S_OK);
    ASSERT_EQ(a.lock(48000, kToneA.period), S_OK);
    ASSERT_EQ(b.initialize(), S_OK);
    ASSERT_EQ(b.lock(48000, kToneB.period), S_OK);
    std::vector<float> outB;
    std::thread other([&] {
        outB = b.run(streamSignal(kToneB.signal, kToneB.period * kToneB.periods), kToneB.period);
    });
    const std::vector<float> outA =
        a.run(streamSignal(kToneA.signal, kToneA.period * kToneA.periods), kToneA.period);
    other.join();
    EXPECT_EQ(differing(outA, aloneA), 0u);
    EXPECT_EQ(differing(outB, aloneB), 0u);
}

// Periods whose length changes (alternating, or at random below the lock's
// maximum) give exactly what constant 480-frame periods give: the FIFO route
// is a pure delay, and only a change of route would configure the core anew.
TEST_F(StreamsTest, VaryingPeriodLengthsGiveWhatConstantPeriodsGive) {
    const size_t frames = 480 * 80;
    const std::vector<float> in = sine(frames, 523, 48000, 0.3f);
    std::vector<float> reference;
    {
        Apo object;
        ASSERT_EQ(object.initialize(), S_OK);
        ASSERT_EQ(object.lock(48000, 480), S_OK);
        reference = object.run(in, 480);
    }
    std::vector<UINT32> random;
    uint32_t x = 99;
    while (random.size() < 100) {
        x = x * 1664525u + 1013904223u;
        const UINT32 n = 1 + (x >> 8) % 3000;
        if (n % 1024 != 0)
            random.push_back(n);
    }
    const std::vector<UINT32> patterns[] = {{480, 481}, {441, 442}, {1500}, {3000}, random};
    for (const std::vector<UINT32>& lengths : patterns) {
        SCOPED_TRACE(testing::Message() << "first length " << lengths[0]);
        Apo object;
        ASSERT_EQ(object.initialize(), S_OK);
        ASSERT_EQ(object.lock(48000, 3000), S_OK);
        std::vector<float> out(in.size(), kStale);
        size_t at = 0;
        for (size_t n = 0; at < frames; ++n) {
            const UINT32 period =
                static_cast<UINT32>(std::min<size_t>(lengths[n % lengths.size()], frames - at));
            if (period % 1024 == 0) {
                // The input's last frames happen to make a whole block: that
                // would be the other route; an engine never sends it.
                break;
            }
            const APO_CONNECTION_PROPERTY o =
                object.process(in.data() + at * 2, out.data() + at * 2, period);
            ASSERT_EQ(o.u32BufferFlags, BUFFER_VALID);
            at += period;
        }
        out.resize(at * 2);
        EXPECT_EQ(differing(out, std::vector<float>(reference.begin(), reference.begin() + at * 2)),
                  0u);
    }
}

// The end of a sound is played out before silence rests the effect: a sound
// followed by zeros, or by periods the engine flags silent, comes out as the
// same sound followed by samples too small to reach one 16-bit step (which
// the object never takes for silence), up to the end of the silence.
TEST_F(StreamsTest, SoundBeforeSilenceIsPlayedOutWhateverTheSilenceLooksLike) {
    const UINT32 period = 480;
    const size_t soundPeriods = 7;    // 3360 frames: the sound ends inside a block
    const size_t silentPeriods = 14;  // 6720 frames of silence
    const std::vector<float> sound = sine(soundPeriods * period, 1200, 48000, 0.4f);
    enum class Silence { Zeros, Flagged, BelowOneStep };
    std::vector<float> outputs[3];
    for (Silence kind : {Silence::Zeros, Silence::Flagged, Silence::BelowOneStep}) {
        Apo object;
        ASSERT_EQ(object.initialize(), S_OK);
        ASSERT_EQ(object.lock(48000), S_OK);
        std::vector<float>& out = outputs[static_cast<int>(kind)];
        out = object.run(sound, period);
        int validSilent = 0;
        for (size_t p = 0; p < silentPeriods; ++p) {
            std::vector<float> in(period * 2, 0.0f);
            if (kind == Silence::BelowOneStep) {
                for (size_t i = 0; i < in.size(); ++i)
                    in[i] = (i % 2 ? 1.0f : -1.0f) / 65536.0f;  // a quarter step
            }
            std::vector<float> result(in.size(), kStale);
            const APO_CONNECTION_PROPERTY o =
                object.process(in.data(), result.data(), period,
                               kind == Silence::Flagged ? BUFFER_SILENT : BUFFER_VALID);
            if (o.u32BufferFlags == BUFFER_SILENT) {
                std::fill(result.begin(), result.end(), 0.0f);  // what the engine plays
            } else {
                ++validSilent;
            }
            out.insert(out.end(), result.begin(), result.end());
        }
        if (kind == Silence::Flagged) {
            // 4096 frames of the tail take nine 480-frame periods; the rest
            // stay silent.
            EXPECT_EQ(validSilent, 9);
        }
    }
    EXPECT_EQ(differing(outputs[0], outputs[2]), 0u);
    EXPECT_EQ(differing(outputs[1], outputs[2]), 0u);
    // The tail really held sound: something audible after the input ended.
    float tail = 0.0f;
    for (size_t i = soundPeriods * period * 2; i < outputs[0].size(); ++i)
        tail = std::max(tail, std::fabs(outputs[0][i]));
    EXPECT_GT(tail, 0.1f);
}

// The reported latency is fixed by the lock: the route its maximum period
// takes, and the limiter as it was when the lock came. Switching the limiter
// while locked changes nothing until the next lock.
TEST_F(StreamsTest, LatencyIsFixedByTheLock) {
    Apo object;
    ASSERT_EQ(object.initialize(), S_OK);
    auto frames = [&] { return (object.latency() * 48000 + 5000000) / 10000000; };
    ASSERT_EQ(object.lock(48000, 1024), S_OK);
    EXPECT_EQ(frames(), 1024) << "whole blocks go straight through";
    std::vector<float> in = sine(1024, 500, 48000, 0.2f);
    std::vector<float> out(in.size());
    object.process(in.data(), out.data(), 1024);
    EXPECT_EQ(frames(), 1024);
    letWorkerArm();
    setLimiter(1);
    Sleep(500);  // the worker has read the key
    object.process(in.data(), out.data(), 1024);
    EXPECT_EQ(frames(), 1024) << "the limiter waits for the next lock";
    ASSERT_EQ(object.unlock(), S_OK);
    ASSERT_EQ(object.lock(48000, 480), S_OK);
    EXPECT_EQ(frames(), 2048 + 64) << "480-frame periods go through the FIFOs, and the limiter";
    setLimiter(0);
}

// One huge or non-finite sample converts to full scale where it is and
// changes nothing of what follows once its blocks are through the core.
TEST_F(StreamsTest, HugeAndNonFiniteSamplesLeaveTheRestOfTheStreamAlone) {
    const size_t frames = 480 * 50;
    const std::vector<float> clean = sine(frames, 700, 48000, 0.2f);
    std::vector<float> reference;
    {
        Apo object;
        ASSERT_EQ(object.initialize(), S_OK);
        ASSERT_EQ(object.lock(48000), S_OK);
        reference = object.run(clean, 480);
    }
    const float spikes[] = {100.0f, 1e30f, -1e35f, INFINITY, -INFINITY, NAN};
    for (float spike : spikes) {
        SCOPED_TRACE(testing::Message() << "a sample of " << spike);
        std::vector<float> in = clean;
        const size_t at = 6000;
        in[at * 2] = spike;
        Apo object;
        ASSERT_EQ(object.initialize(), S_OK);
        ASSERT_EQ(object.lock(48000), S_OK);
        const std::vector<float> out = object.run(in, 480);
        for (float v : out) {
            ASSERT_TRUE(std::isfinite(v));
            ASSERT_LE(std::fabs(v), 2.0f);
        }
        // The sample's blocks: the transform and FIFO delay, one block each
        // side for the overlapping frames.
        const size_t settled = (at + 2048 + 2 * 1024 + 1024) * 2;
        const std::vector<float> tail(out.begin() + settled, out.end());
        const std::vector<float> refTail(reference.begin() + settled, reference.end());
        EXPECT_EQ(differing(tail, refTail), 0u);
    }
}

// The effects list names the two effects only while the object would
// process, and a change of that answer signals the engine's event once.
TEST_F(StreamsTest, EffectsListFollowsEveryReasonToPassThrough) {
    struct Row {
        const char* name;
        InitRecord record;
        DWORD rate;  // 0: not locked
        bool effects;
    };
    const Row rows[] = {
        {"initialised, not locked", InitRecord::Effects2, 0, true},
        {"locked at 48000 Hz", InitRecord::Effects2, 48000, true},
        {"locked at 44100 Hz", InitRecord::Effects, 44100, true},
        {"locked at 96000 Hz", InitRecord::Effects2, 96000, false},
        {"locked at 22050 Hz", InitRecord::Effects2, 22050, false},
        {"RAW, not locked", InitRecord::Effects2Raw, 0, false},
        {"RAW, locked at 48000 Hz", InitRecord::Effects2Raw, 48000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Apo object;
        ASSERT_EQ(object.initialize(row.record), S_OK);
        Event event;
        const bool before = !object.effectsList(event.get()).empty();
        EXPECT_EQ(before, row.record != InitRecord::Effects2Raw);
        if (row.rate != 0) {
            ASSERT_EQ(object.lock(row.rate), S_OK);
        }
        EXPECT_EQ(signalled(event.get(), 0), before != row.effects) << "signalled once on change";
        ResetEvent(event.get());
        EXPECT_EQ(object.effectsList(event.get()).size(), row.effects ? 2u : 0u);
        if (row.rate != 0) {
            // A second lock changes nothing more: no new signal.
            ASSERT_EQ(object.unlock(), S_OK);
            ASSERT_EQ(object.lock(row.rate), S_OK);
            EXPECT_FALSE(signalled(event.get(), 0));
        }
    }
}

// In RAW mode a change of the switch changes nothing the engine is told,
// while an ordinary object beside it is told.
TEST_F(StreamsTest, SwitchChangeInRawModeSignalsNothing) {
    Apo raw;
    ASSERT_EQ(raw.initialize(InitRecord::Effects2Raw), S_OK);
    Apo plain;
    ASSERT_EQ(plain.initialize(), S_OK);
    Event rawEvent;
    Event plainEvent;
    EXPECT_TRUE(raw.effectsList(rawEvent.get()).empty());
    EXPECT_EQ(plain.effectsList(plainEvent.get()).size(), 2u);
    letWorkerArm();
    setSwitch(0);
    ASSERT_TRUE(signalled(plainEvent.get(), kWorkerFollowMs));
    // Both workers were woken by the same change; give the RAW one as long
    // again to have followed it.
    letWorkerArm();
    EXPECT_FALSE(signalled(rawEvent.get(), 0));
    EXPECT_TRUE(raw.effectsList(rawEvent.get()).empty());
    setSwitch(1);
}

// "Limiter" = 1: no output sample above -1 dBFS, 64 frames more latency.
TEST_F(StreamsTest, LimiterKeepsTheCeilingAndAddsItsLookAheadToTheLatency) {
    const std::vector<float> loud = sine(480 * 40, 150, 48000, 1.0f);
    for (DWORD limiter : {0u, 1u}) {
        SCOPED_TRACE(limiter ? "limiter on" : "limiter off");
        setLimiter(limiter);
        Apo object;
        ASSERT_EQ(object.initialize(), S_OK);
        ASSERT_EQ(object.lock(48000), S_OK);
        const long long frames = (object.latency() * 48000 + 5000000) / 10000000;
        EXPECT_EQ(frames, limiter ? 2048 + 64 : 2048);
        const std::vector<float> out = object.run(loud, 480);
        float peak = 0.0f;
        for (float v : out)
            peak = std::max(peak, std::fabs(v));
        if (limiter) {
            EXPECT_LE(peak, 0.891251f);
            EXPECT_GT(peak, 0.85f);
        } else {
            EXPECT_GT(peak, 1.0f) << "the case is one the limiter is for";
        }
    }
    setLimiter(0);
}

// A parameter file too short for the 1024 ceilings is not used: the output
// is that of the built-in curve, and the debug log says why.
TEST_F(StreamsTest, ShortParameterFileKeepsTheBuiltInCeilings) {
    const std::vector<float> quiet = sine(480 * 30, 2000, 48000, 0.01f);
    std::vector<float> builtIn;
    {
        Apo object;
        ASSERT_EQ(object.initialize(), S_OK);
        ASSERT_EQ(object.lock(48000), S_OK);
        builtIn = object.run(quiet, 480);
    }
    CreateDirectoryW(L"C:\\ProgramData\\Ulmaren", nullptr);
    CreateDirectoryW(L"C:\\ProgramData\\Ulmaren\\APO", nullptr);
    const wchar_t* path = L"C:\\ProgramData\\Ulmaren\\APO\\UlmMaxParam.dat";
    for (size_t bytes : {size_t{0}, size_t{100}, size_t{4095}}) {
        SCOPED_TRACE(testing::Message() << bytes << "-byte parameter file");
        FILE* f = _wfopen(path, L"wb");
        ASSERT_NE(f, nullptr);
        const std::vector<unsigned char> content(bytes, 0x7F);
        if (bytes > 0) {
            ASSERT_EQ(std::fwrite(content.data(), 1, bytes, f), bytes);
        }
        std::fclose(f);
        const std::string line =
            "parameter file C://ProgramData//Ulmaren//APO//UlmMaxParam.dat "
            "holds " +
            std::to_string(bytes) + " bytes";
        const int before = traceLines(line.c_str());
        Apo object;
        ASSERT_EQ(object.initialize(), S_OK);
        ASSERT_EQ(object.lock(48000), S_OK);
        EXPECT_EQ(differing(object.run(quiet, 480), builtIn), 0u);
        EXPECT_EQ(traceLines(line.c_str()), before + 1);
    }
    DeleteFileW(path);
}

// The debug log reads its settings at the first Initialize of the process,
// so the audio thread never does: a settings file changed after that (and
// before any line was written) changes nothing for that process.
TEST_F(StreamsTest, DebugLogSettingsAreReadAtTheFirstInitialize) {
    ASSERT_EQ(runChild(L"--bw-log-at-init"), 0u);
    FILE* a = _wfopen(kLogAtInitFileA, L"rb");
    ASSERT_NE(a, nullptr) << "no line reached the file named at Initialize";
    std::string content;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, a)) > 0)
        content.append(buffer, got);
    std::fclose(a);
    EXPECT_NE(content.find("m_isEnableAPO = true"), std::string::npos) << content;
    EXPECT_NE(content.find("processUlmAPO !!!!!"), std::string::npos) << content;
    EXPECT_EQ(GetFileAttributesW(kLogAtInitFileB), INVALID_FILE_ATTRIBUTES);
}

}  // namespace

// apohost run for real under Wine against the DLL, each CTest test in a
// prefix of its own:
//   apohost_run_test APOHOST.exe SERVER.dll [gtest flags]
// The Unregistered suite needs a prefix where the DLL was never registered;
// the Registered suite registers it once and then sets the switch per test.
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_main.h"
#include "tests/tools/apohost/host_test_support.h"

namespace {

using namespace apohost_test;

std::wstring gApohost;
std::wstring gServer;

const wchar_t kClassText[] = L"{B4BBA540-84DE-4F96-9000-05D9ADB4D67A}";

// 1.1 s of signal: two whole 480-frame periods short of a multiple, so the
// last period is a short call of its own for every period tried here.
constexpr std::size_t kFrames = 52850;

bool contains(const std::string& text, const char* fragment) {
    return text.find(fragment) != std::string::npos;
}

std::size_t periodsFor(std::size_t frames, std::size_t period) {
    return (frames + period - 1) / period;
}

class ApohostRun : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = makeScratchDir(L"run");
        m_input = m_dir + L"\\input.f32";
        m_signal = floatsToBytes(testSignal(kFrames, 20240611u, false));
        ASSERT_TRUE(writeBytes(m_input, m_signal));
    }

    // apohost with these arguments; output to OUTPUT unless the arguments
    // name their own files.
    RunResult apohost(const std::vector<std::wstring>& args, const std::wstring& stdinPath = {}) {
        return runProgram(commandLine(gApohost, args), m_dir, stdinPath);
    }

    std::wstring path(const wchar_t* name) const { return m_dir + L"\\" + name; }

    std::string output(const wchar_t* name) const {
        return readBytes(path(name)).value_or("<missing>");
    }

    std::wstring m_dir;
    std::wstring m_input;
    std::string m_signal;
};

// ---------------------------------------------------------------------------
// A prefix where nothing was registered.

using Unregistered = ApohostRun;

TEST_F(Unregistered, ReportsTheClassAsNotRegistered) {
    struct Case {
        const char* name;
        std::vector<std::wstring> extra;
    };
    const Case cases[] = {
        {"by friendly name", {}},
        {"by class GUID", {L"--clsid", kClassText}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::wstring> args = c.extra;
        args.push_back(m_input);
        args.push_back(path(L"out.f32"));
        const RunResult r = apohost(args);
        EXPECT_EQ(r.exitCode, 1u) << r.err;
        EXPECT_TRUE(contains(r.err, "0x80040154 REGDB_E_CLASSNOTREG")) << r.err;
        EXPECT_TRUE(contains(r.err, "not registered")) << r.err;
        // A failed setup leaves no output file behind.
        EXPECT_FALSE(fileExists(path(L"out.f32")));
    }
}

TEST_F(Unregistered, UsageErrorsExitWithTwoAndShowTheUsage) {
    const std::vector<std::vector<std::wstring>> cases = {
        {},
        {m_input},
        {L"--period", L"0", m_input, path(L"out.f32")},
        {L"--loud", m_input, path(L"out.f32")},
    };
    for (const auto& args : cases) {
        const RunResult r = apohost(args);
        EXPECT_EQ(r.exitCode, 2u) << r.err;
        EXPECT_TRUE(contains(r.err, "apohost: error: ")) << r.err;
        EXPECT_TRUE(contains(r.err, "usage: apohost")) << r.err;
        EXPECT_FALSE(fileExists(path(L"out.f32")));
    }
}

TEST_F(Unregistered, HelpGoesToStandardOutput) {
    const RunResult r = apohost({L"--help"});
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(contains(r.out, "usage: apohost")) << r.out;
    EXPECT_TRUE(contains(r.out, "--period")) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
}

// ---------------------------------------------------------------------------
// The DLL registered once for the whole suite.

class Registered : public ApohostRun {
protected:
    static void SetUpTestSuite() {
        const std::wstring dir = makeScratchDir(L"regsvr32");
        s_registered = registerServer(gServer, dir);
    }

    void SetUp() override {
        ASSERT_TRUE(s_registered) << "regsvr32 /s of the DLL failed";
        ApohostRun::SetUp();
    }

    // Runs apohost on the test signal into name and returns what it wrote.
    std::string process(const wchar_t* name, std::vector<std::wstring> args, RunResult* result) {
        args.push_back(m_input);
        args.push_back(path(name));
        *result = apohost(args);
        return output(name);
    }

    static bool s_registered;
};

bool Registered::s_registered = false;

TEST_F(Registered, SwitchOffPassesTheInputThroughWithAWarning) {
    struct Case {
        const char* name;
        std::optional<DWORD> value;
        bool inplace;
    };
    const Case cases[] = {
        {"settings key missing", std::nullopt, false},
        {"switch 0", 0u, false},
        {"switch 2", 2u, false},
        {"switch 0, one buffer", 0u, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(setEnableSwitch(c.value));
        std::vector<std::wstring> args;
        if (c.inplace) {
            args.push_back(L"--inplace");
        }
        RunResult r;
        const std::string out = process(L"off.f32", args, &r);
        EXPECT_EQ(r.exitCode, 0u) << r.err;
        EXPECT_TRUE(out == m_signal)
            << "output differs from the input (" << out.size() << " bytes)";
        EXPECT_TRUE(contains(r.err, "apohost: warning: the effect is off")) << r.err;
        EXPECT_TRUE(contains(r.err, "BrightwaveEnabled")) << r.err;
    }
}

TEST_F(Registered, RawModePassesTheInputThroughWithTheSwitchOn) {
    ASSERT_TRUE(setEnableSwitch(1u));
    for (bool inplace : {false, true}) {
        SCOPED_TRACE(inplace ? "one buffer" : "separate buffers");
        std::vector<std::wstring> args = {L"--raw"};
        if (inplace) {
            args.push_back(L"--inplace");
        }
        RunResult r;
        const std::string out = process(L"raw.f32", args, &r);
        EXPECT_EQ(r.exitCode, 0u) << r.err;
        EXPECT_TRUE(out == m_signal) << "RAW output differs from the input";
        // Said once, and not taken for the switch being off.
        const std::string note = "warning: in RAW mode the effect passes audio through unchanged";
        EXPECT_TRUE(contains(r.err, note.c_str())) << r.err;
        EXPECT_EQ(r.err.find("warning"), r.err.rfind("warning")) << r.err;
        EXPECT_TRUE(contains(r.err, "RAW mode, ")) << r.err;
    }
}

TEST_F(Registered, SwitchOnChangesTheSignalAndKeepsItsLength) {
    ASSERT_TRUE(setEnableSwitch(1u));
    RunResult r;
    const std::string bytes = process(L"on.f32", {}, &r);
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    ASSERT_EQ(bytes.size(), m_signal.size());
    EXPECT_FALSE(bytes == m_signal);
    const std::vector<float> out = bytesToFloats(bytes);
    double energy = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(std::isfinite(out[i])) << "sample " << i;
        energy += static_cast<double>(out[i]) * out[i];
    }
    EXPECT_GT(energy, 0.0) << "processed output is silent";
    EXPECT_FALSE(contains(r.err, "warning")) << r.err;
    const std::string periods = std::to_string(periodsFor(kFrames, 480)) + " periods processed (" +
                                std::to_string(kFrames) + " frames, 480 per period at 48000 Hz";
    EXPECT_TRUE(contains(r.err, periods.c_str())) << r.err;
    EXPECT_TRUE(contains(r.err, "APOProcess mean ")) << r.err;
    EXPECT_TRUE(contains(r.err, " worst ")) << r.err;
}

TEST_F(Registered, OneSharedBufferGivesTheSameOutputAsTwo) {
    ASSERT_TRUE(setEnableSwitch(1u));
    for (const wchar_t* period : {L"480", L"441", L"1024", L"2500"}) {
        SCOPED_TRACE(std::string(period, period + wcslen(period)));
        RunResult a;
        RunResult b;
        const std::string separate = process(L"separate.f32", {L"--period", period}, &a);
        const std::string shared = process(L"shared.f32", {L"--period", period, L"--inplace"}, &b);
        ASSERT_EQ(a.exitCode, 0u) << a.err;
        ASSERT_EQ(b.exitCode, 0u) << b.err;
        EXPECT_EQ(separate.size(), m_signal.size());
        EXPECT_TRUE(separate == shared) << "in-place output differs from separate buffers";
        EXPECT_FALSE(separate == m_signal);
        const std::size_t n = static_cast<std::size_t>(std::stoul(std::wstring(period)));
        EXPECT_TRUE(contains(
            b.err, (std::to_string(periodsFor(kFrames, n)) + " periods processed").c_str()))
            << b.err;
        EXPECT_TRUE(contains(b.err, "one shared buffer")) << b.err;
    }
}

TEST_F(Registered, StandardStreamsCarryTheSameBytesAsFiles) {
    ASSERT_TRUE(setEnableSwitch(1u));
    RunResult viaFiles;
    const std::string expected = process(L"files.f32", {}, &viaFiles);
    ASSERT_EQ(viaFiles.exitCode, 0u) << viaFiles.err;
    // The input's first samples hold LF, CR and 0x1A bytes: text mode on
    // either stream would change the length or cut the input short.
    const RunResult piped = apohost({L"-", L"-"}, m_input);
    ASSERT_EQ(piped.exitCode, 0u) << piped.err;
    EXPECT_EQ(piped.out.size(), expected.size());
    EXPECT_TRUE(piped.out == expected) << "output through the standard streams differs";
    // Mixed: file in, standard output out, with the effects answer moved to
    // standard error so that it does not corrupt the audio.
    const RunResult mixed = apohost({L"--effects", m_input, L"-"});
    ASSERT_EQ(mixed.exitCode, 0u) << mixed.err;
    EXPECT_TRUE(mixed.out == expected);
    EXPECT_TRUE(contains(mixed.err, "effects: 2")) << mixed.err;
}

TEST_F(Registered, SwitchTurnedOffMidStreamIsReported) {
    ASSERT_TRUE(setEnableSwitch(1u));
    const std::wstring outPath = path(L"midstream.f32");
    PipedProgram host(commandLine(gApohost, {L"-", outPath}), m_dir);
    ASSERT_TRUE(host.started());
    // The first half goes through processed; then the switch goes off while
    // apohost waits for more input, and the object's worker, watching the
    // settings key, signals the event that apohost gave to GetEffectsList.
    const std::size_t half = (kFrames / 2 / 480) * 480 * 8;
    ASSERT_TRUE(host.write(m_signal.substr(0, half)));
    ASSERT_TRUE(setEnableSwitch(0u));
    // Generous time for the worker to see the change; nothing is measured.
    Sleep(2000);
    ASSERT_TRUE(host.write(m_signal.substr(half)));
    const RunResult r = host.finish();
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_TRUE(contains(r.err, "warning: the object's effects list changed during the run"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "the effect is off")) << "it was on at the start: " << r.err;
    const std::string out = output(L"midstream.f32");
    ASSERT_EQ(out.size(), m_signal.size());
    EXPECT_FALSE(out.substr(0, half) == m_signal.substr(0, half));
    // After the change the object passes every period through unchanged.
    const std::size_t tail = 480 * 8 * 4;
    EXPECT_TRUE(out.substr(out.size() - tail) == m_signal.substr(m_signal.size() - tail));
}

TEST_F(Registered, FriendlyNameAndClassGuidFindTheSameObject) {
    ASSERT_TRUE(setEnableSwitch(1u));
    RunResult byName;
    RunResult byGuid;
    const std::string a = process(L"name.f32", {}, &byName);
    const std::string b = process(L"guid.f32", {L"--clsid", kClassText}, &byGuid);
    ASSERT_EQ(byName.exitCode, 0u) << byName.err;
    ASSERT_EQ(byGuid.exitCode, 0u) << byGuid.err;
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(contains(byName.err, "class {B4BBA540-84DE-4F96-9000-05D9ADB4D67A}")) << byName.err;

    RunResult other;
    process(L"other.f32", {L"--clsid", L"{0BADC0DE-0000-4000-8000-000000000001}"}, &other);
    EXPECT_EQ(other.exitCode, 1u);
    EXPECT_TRUE(contains(other.err, "0x80040154 REGDB_E_CLASSNOTREG")) << other.err;
    EXPECT_TRUE(contains(other.err, "{0BADC0DE-0000-4000-8000-000000000001}")) << other.err;
}

TEST_F(Registered, QueriesWithoutAudioAnswerOnStandardOutput) {
    struct Case {
        std::optional<DWORD> value;
        std::vector<const char*> expected;
        bool warned;
    };
    const Case cases[] = {
        {1u,
         {"effects: 2\n  {6F64ADC4-8211-11E2-8C70-2C27D7F001FA} loudness equalizer\n"
          "  {6F64ADC0-8211-11E2-8C70-2C27D7F001FA} automatic gain control\n",
          "latency: "},
         false},
        {0u, {"effects: 0\n", "latency: 0 (100 ns units), 0.000 ms"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? *c.value : 99);
        ASSERT_TRUE(setEnableSwitch(c.value));
        const RunResult r = apohost({L"--effects", L"--latency"});
        EXPECT_EQ(r.exitCode, 0u) << r.err;
        for (const char* e : c.expected) {
            EXPECT_TRUE(contains(r.out, e)) << r.out;
        }
        EXPECT_EQ(contains(r.err, "the effect is off"), c.warned) << r.err;
        EXPECT_FALSE(contains(r.err, "periods processed")) << r.err;
    }
}

// One line per period, "index frames microseconds completes-block", the flag
// set exactly where the frames so far pass a multiple of 1024; the summary
// names the percentile and the block periods' mean.
TEST_F(Registered, TimingsFileHoldsEveryPeriod) {
    ASSERT_TRUE(setEnableSwitch(1u));
    RunResult r;
    const std::string out = process(L"timed.f32", {L"--timings", path(L"timings.txt")}, &r);
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(out.size(), m_signal.size());
    EXPECT_TRUE(contains(r.err, " p99.9 ")) << r.err;
    EXPECT_TRUE(contains(r.err, "periods that complete a 1024-frame block: ")) << r.err;
    std::istringstream lines(output(L"timings.txt"));
    std::size_t index = 0;
    std::size_t frames = 0;
    std::size_t blocks = 0;
    std::size_t n = 0;
    std::size_t count = 0;
    double us = 0.0;
    int flag = 0;
    while (lines >> n >> count >> us >> flag) {
        ++index;
        ASSERT_EQ(n, index);
        const std::size_t before = frames;
        frames += count;
        EXPECT_EQ(flag == 1, frames / 1024 > before / 1024) << "period " << n;
        blocks += static_cast<std::size_t>(flag);
        EXPECT_GE(us, 0.0);
    }
    EXPECT_EQ(index, periodsFor(kFrames, 480));
    // The last, shorter period is filled up to the full period, as the engine
    // delivers it: the object is handed whole periods only.
    EXPECT_EQ(frames, periodsFor(kFrames, 480) * 480);
    EXPECT_EQ(blocks, frames / 1024);
    const std::string summary = "complete a 1024-frame block: " + std::to_string(blocks) + ",";
    EXPECT_TRUE(contains(r.err, summary.c_str())) << r.err;
}

TEST_F(Registered, QuietLeavesStandardErrorEmpty) {
    ASSERT_TRUE(setEnableSwitch(1u));
    RunResult r;
    const std::string out = process(L"quiet.f32", {L"--quiet"}, &r);
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_EQ(out.size(), m_signal.size());
}

TEST_F(Registered, TheRateReachesTheObject) {
    ASSERT_TRUE(setEnableSwitch(1u));
    struct Case {
        const wchar_t* rate;
        bool processed;
    };
    // The object processes at 44100 and 48000 Hz only; other rates lock and
    // pass through, which is said once.
    const Case cases[] = {{L"48000", true}, {L"44100", true}, {L"96000", false}, {L"22050", false}};
    for (const Case& c : cases) {
        const std::wstring rate(c.rate);
        SCOPED_TRACE(std::string(rate.begin(), rate.end()));
        RunResult r;
        const std::string out = process(L"rate.f32", {L"--rate", c.rate}, &r);
        ASSERT_EQ(r.exitCode, 0u) << r.err;
        EXPECT_EQ(out.size(), m_signal.size());
        EXPECT_EQ(out == m_signal, !c.processed);
        const std::string where = "per period at " + std::string(rate.begin(), rate.end()) + " Hz";
        EXPECT_TRUE(contains(r.err, where.c_str())) << r.err;
        const std::string note = "at " + std::string(rate.begin(), rate.end()) +
                                 " Hz the effect passes audio through unchanged";
        const size_t first = r.err.find(note);
        EXPECT_EQ(first != std::string::npos, !c.processed) << r.err;
        if (first != std::string::npos) {
            EXPECT_EQ(r.err.find(note, first + 1), std::string::npos) << "said once: " << r.err;
        }
        // The list is read once the stream is locked: a rate the object
        // passes through lists no effect, and a run in which nothing changed
        // reports no change.
        EXPECT_FALSE(contains(r.err, "effects list changed")) << r.err;
        const RunResult listed = apohost({L"--effects", L"--rate", c.rate});
        EXPECT_EQ(listed.exitCode, 0u) << listed.err;
        EXPECT_EQ(contains(listed.out, "effects: 0\n"), !c.processed) << listed.out;
    }
    // RAW mode: said on standard error, and in the answer to --effects.
    const RunResult raw = apohost({L"--raw", L"--effects"});
    EXPECT_EQ(raw.exitCode, 0u) << raw.err;
    EXPECT_TRUE(contains(raw.err, "in RAW mode the effect passes audio through unchanged"))
        << raw.err;
    EXPECT_TRUE(contains(raw.out, "note: in RAW mode the effect passes audio through unchanged"))
        << raw.out;
    EXPECT_FALSE(contains(raw.err, "the effect is off")) << raw.err;
}

TEST_F(Registered, BadInputIsReportedNotProcessed) {
    ASSERT_TRUE(setEnableSwitch(1u));
    // No such file: nothing is created.
    RunResult missing = apohost({path(L"nowhere.f32"), path(L"out.f32")});
    EXPECT_EQ(missing.exitCode, 1u);
    EXPECT_TRUE(contains(missing.err, "cannot open the input")) << missing.err;
    EXPECT_TRUE(contains(missing.err, "nowhere.f32")) << missing.err;
    EXPECT_FALSE(fileExists(path(L"out.f32")));

    // A torn last frame: the whole frames are processed, then it fails and
    // leaves no output, neither a partial one nor its scratch file; an older
    // output stays as it was. One stray byte is "1 byte".
    const std::wstring torn = path(L"torn.f32");
    for (const size_t stray : {size_t{3}, size_t{1}}) {
        ASSERT_TRUE(writeBytes(torn, m_signal.substr(0, 8 * 1000 + stray)));
        ASSERT_TRUE(writeBytes(path(L"old.f32"), "older"));
        RunResult r = apohost({torn, path(L"out.f32")});
        EXPECT_EQ(r.exitCode, 1u);
        EXPECT_TRUE(contains(r.err, stray == 1
                                        ? "ends with 1 byte that does not make a whole frame"
                                        : "ends with 3 bytes that do not make a whole frame"))
            << r.err;
        EXPECT_FALSE(fileExists(path(L"out.f32")));
        RunResult o = apohost({torn, path(L"old.f32")});
        EXPECT_EQ(o.exitCode, 1u);
        EXPECT_EQ(output(L"old.f32"), "older");
    }

    // A WAV file given as raw floats gets a hint (and is still played, as
    // asked).
    std::string wav("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
    wav.resize(8 * 100, '\0');
    ASSERT_TRUE(writeBytes(path(L"song.wav"), wav));
    RunResult w = apohost({path(L"song.wav"), path(L"song.f32")});
    EXPECT_EQ(w.exitCode, 0u) << w.err;
    EXPECT_TRUE(contains(w.err, "looks like a WAV file")) << w.err;

    // An empty input is a stream of no periods.
    const std::wstring empty = path(L"empty.f32");
    ASSERT_TRUE(writeBytes(empty, std::string()));
    RunResult e = apohost({empty, path(L"empty-out.f32")});
    EXPECT_EQ(e.exitCode, 0u) << e.err;
    EXPECT_EQ(output(L"empty-out.f32"), std::string());
    EXPECT_TRUE(contains(e.err, "0 periods processed")) << e.err;
}

}  // namespace

int testProgramSetUp(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: apohost_run_test APOHOST.exe SERVER.dll [gtest flags]\n");
        return 2;
    }
    gApohost = windowsPath(argv[1]);
    gServer = windowsPath(argv[2]);
    return 0;
}

// The command line of apohost: what each option sets, and every refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/apohost/host_options.h"

namespace {

using apohost::HostOptions;
using apohost::parseHostOptions;

// The value that the `--clsid` text in the next-but-one test must parse to. The first three fields
// are numbers, the last eight bytes stand in the order in which the text shows them.
const GUID kClassGuid = {
    0xB4BBA540, 0x84DE, 0x4F96, {0x90, 0x00, 0x05, 0xD9, 0xAD, 0xB4, 0xD6, 0x7A}};

TEST(HostOptions, DefaultsAreTheEnginesPeriodAtFortyEightKilohertz) {
    const auto r = parseHostOptions({L"in.f32", L"out.f32"});
    // ASSERT ends the test here on a refusal, so no option is read from a failed parse. The wide
    // error text is narrowed character by character for the gtest message, which suits ASCII text
    // only.
    ASSERT_TRUE(r.ok) << std::string(r.error.begin(), r.error.end());
    const HostOptions& o = r.options;
    EXPECT_EQ(o.inputPath, L"in.f32");
    EXPECT_EQ(o.outputPath, L"out.f32");
    EXPECT_EQ(o.rate, 48000u);
    EXPECT_EQ(o.period, 480u);
    EXPECT_FALSE(o.haveClsid);
    EXPECT_FALSE(o.raw);
    EXPECT_FALSE(o.inplace);
    EXPECT_FALSE(o.quiet);
    EXPECT_FALSE(o.latency);
    EXPECT_FALSE(o.effects);
    EXPECT_TRUE(o.streams());
}

TEST(HostOptions, EveryOptionReachesItsField) {
    // Both ways of giving a value appear: as the next argument (`--period 2500`) and after an
    // equals sign (`--rate=44100`). File names may stand between options: the first lone `-`
    // becomes the input, and the last one the output, because `--timings` has already taken
    // `t.txt`.
    const auto r =
        parseHostOptions({L"--period", L"2500", L"--rate=44100", L"--raw", L"-", L"--inplace",
                          L"--quiet", L"--latency", L"--effects", L"--clsid",
                          L"{b4bba540-84de-4f96-9000-05d9adb4d67a}", L"--timings", L"t.txt", L"-"});
    ASSERT_TRUE(r.ok);
    const HostOptions& o = r.options;
    EXPECT_EQ(o.timingsPath, L"t.txt");
    EXPECT_EQ(o.period, 2500u);
    EXPECT_EQ(o.rate, 44100u);
    EXPECT_TRUE(o.raw);
    EXPECT_TRUE(o.inplace);
    EXPECT_TRUE(o.quiet);
    EXPECT_TRUE(o.latency);
    EXPECT_TRUE(o.effects);
    ASSERT_TRUE(o.haveClsid);
    // The argument spells the GUID in lower case, so equality here also shows that the case of the
    // hex digits does not matter.
    EXPECT_TRUE(IsEqualGUID(o.clsid, kClassGuid));
    EXPECT_EQ(o.inputPath, L"-");
    EXPECT_EQ(o.outputPath, L"-");
}

TEST(HostOptions, BoundsOfThePeriodAndRate) {
    struct Case {
        std::vector<std::wstring> args;
        bool ok;
        // A row that sets one number expects the default of the other, 480 or 48000. The zeros in
        // refused rows are never compared.
        std::uint32_t period;
        std::uint32_t rate;
    };
    const Case cases[] = {
        {{L"--period", L"1"}, true, 1, 48000},
        {{L"--period", L"1048576"}, true, 1048576, 48000},
        {{L"--period", L"1048577"}, false, 0, 0},
        {{L"--period", L"0"}, false, 0, 0},
        {{L"--period", L"4294967776"}, false, 0, 0},  // 480 after 32-bit wrap-around
        {{L"--period", L"99999999999"}, false, 0, 0},
        {{L"--period", L"-480"}, false, 0, 0},
        {{L"--period", L"+480"}, false, 0, 0},
        {{L"--period", L"480x"}, false, 0, 0},
        {{L"--period", L" 480"}, false, 0, 0},
        {{L"--period", L"0x1E0"}, false, 0, 0},
        {{L"--period="}, false, 0, 0},
        {{L"--rate", L"768000"}, true, 480, 768000},
        {{L"--rate", L"768001"}, false, 0, 0},
        {{L"--rate", L"0"}, false, 0, 0},
        {{L"--rate", L"48k"}, false, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> args = c.args;
        // Two file names complete every row; without them the accepted rows would be refused for
        // missing files, and the refused ones would prove nothing about the number.
        args.push_back(L"a");
        args.push_back(L"b");
        const auto r = parseHostOptions(args);
        // The trace shows the value where there is one. `--period=` is a single argument, so index
        // 1 would lie past the end of its vector.
        const std::wstring shown = c.args.size() > 1 ? c.args[1] : c.args[0];
        SCOPED_TRACE(std::string(shown.begin(), shown.end()));
        ASSERT_EQ(r.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(r.options.period, c.period);
            EXPECT_EQ(r.options.rate, c.rate);
        } else {
            EXPECT_FALSE(r.error.empty());
        }
    }
}

TEST(HostOptions, RefusalsNameWhatIsWrong) {
    struct Case {
        std::vector<std::wstring> args;
        const wchar_t* fragment;
    };
    // In the "needs a value" rows the option stands last, since an argument after it would be
    // taken as its value. `--timings` and `--timings=` are told apart: the first has no value, the
    // second an empty one.
    const Case cases[] = {
        {{}, L"INPUT and OUTPUT are missing"},
        {{L"--raw"}, L"INPUT and OUTPUT are missing"},
        {{L"in.f32"}, L"OUTPUT is missing"},
        {{L"a", L"b", L"c"}, L"too many file names"},
        {{L"--frobnicate", L"a", L"b"}, L"unknown option --frobnicate"},
        {{L"-x", L"a", L"b"}, L"unknown option -x"},
        {{L"a", L"b", L"--period"}, L"--period needs a value"},
        {{L"a", L"b", L"--clsid"}, L"--clsid needs a value"},
        {{L"a", L"b", L"--timings"}, L"--timings needs a value"},
        {{L"a", L"b", L"--timings="}, L"--timings wants a file name"},
        {{L"--raw=yes", L"a", L"b"}, L"--raw takes no value"},
        {{L"--clsid", L"CLSID_Foo", L"a", L"b"}, L"--clsid wants a GUID"},
        {{L"--rate", L"fast", L"a", L"b"}, L"--rate wants a sample rate"},
        {{L"--period", L"many", L"a", L"b"}, L"--period wants a frame count"},
    };
    for (const Case& c : cases) {
        const auto r = parseHostOptions(c.args);
        EXPECT_FALSE(r.ok) << std::string(c.fragment, c.fragment + wcslen(c.fragment));
        // Only a fragment is searched for, so the wording around it may change. EXPECT lets the
        // loop go on, so one run shows all rows that fail.
        EXPECT_NE(r.error.find(c.fragment), std::wstring::npos)
            << "got: " << std::string(r.error.begin(), r.error.end());
    }
}

TEST(HostOptions, QueriesNeedNoFilesButStreamsNeedBoth) {
    for (const wchar_t* query : {L"--latency", L"--effects"}) {
        const auto r = parseHostOptions({query});
        ASSERT_TRUE(r.ok);
        // A query alone parses without file names, and `streams()` is then false: there is no
        // audio to process.
        EXPECT_FALSE(r.options.streams());
    }
    // A query beside files still streams.
    const auto both = parseHostOptions({L"--effects", L"a", L"b"});
    ASSERT_TRUE(both.ok);
    EXPECT_TRUE(both.options.streams());
}

TEST(HostOptions, HelpWinsOverMissingFiles) {
    for (const wchar_t* h : {L"--help", L"-h", L"/?"}) {
        const auto r = parseHostOptions({h});
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(r.options.help);
    }
}

// --version needs no files either, and says nothing else.
TEST(HostOptions, VersionWinsOverMissingFiles) {
    const auto r = parseHostOptions({L"--version"});
    ASSERT_TRUE(r.ok) << std::string(r.error.begin(), r.error.end());
    EXPECT_TRUE(r.options.version);
    EXPECT_FALSE(r.options.help);
    // With no arguments at all the parse fails, so the success above is owed to `--version` and
    // not to file names being optional.
    EXPECT_FALSE(parseHostOptions({}).ok);
}

TEST(HostOptions, DoubleDashEndsOptions) {
    const auto r = parseHostOptions({L"--", L"--raw", L"-"});
    ASSERT_TRUE(r.ok);
    // After `--` the text `--raw` is a file name: it must leave the flag unset as well as arrive
    // as the input path.
    EXPECT_FALSE(r.options.raw);
    EXPECT_EQ(r.options.inputPath, L"--raw");
    EXPECT_EQ(r.options.outputPath, L"-");
}

}  // namespace

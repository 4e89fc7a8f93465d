// The command line end to end: write then dump, refusals that leave no file,
// short files, pictures, help and usage errors, and the program's exit codes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <tuple>

#include "identity/product.h"
#include "tests/tools/params_test_support.h"
#include "tools/params/param_file.h"
#include "tools/params/params_cli.h"

using namespace bwparams;

namespace {

std::string readText(const std::string& path) {
    const std::vector<uint8_t> bytes = readBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// Seventeen significant digits are enough to get any double back exactly, so the tool parses the
// very value the test keeps for comparison.
std::string shortestText(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// A per-bin CSV of every bin from a fixed sequence, magnitudes below limit.
std::string perBinCsv(double limit, CeilingTable& values) {
    std::string csv = "bin,gain\n";
    uint32_t state = 99;
    for (int k = 0; k < kBinCount; ++k) {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits of the state give a fraction in [0, 1), which the next line spreads
        // over -limit up to limit: 0.75 with a limit of 15.9 gives 7.95. The caller's table
        // receives the same values as the CSV, as the expected result.
        const double unit = (state >> 8) / 16777216.0;
        values[k] = (2.0 * unit - 1.0) * limit;
        csv += std::to_string(k) + "," + shortestText(values[k]) + "\n";
    }
    return csv;
}

}  // namespace

class ParamsCli : public ScratchDir {};

TEST_F(ParamsCli, WriteThenDumpGivesWhatTheCoreDecodes) {
    // The two limits lie on either side of 16. With 20 fractional bits a magnitude below 16 needs
    // at most 24 bits, which a float holds exactly; near 2048 it needs 31, so the low bits are
    // rounded away.
    for (const double limit : {15.9, 2047.9}) {
        CeilingTable values{};
        writeText(path("c.csv"), perBinCsv(limit, values));
        std::string out, err;
        ASSERT_EQ(runTool({"write", path("c.csv"), path("c.dat")}, &out, &err), kExitOk) << err;
        EXPECT_NE(out.find("wrote " + path("c.dat")), std::string::npos) << out;
        const std::vector<uint8_t> file = readBytes(path("c.dat"));
        ASSERT_EQ(file.size(), 32768u);
        // The 1024 words of 4 bytes end at 4096, and the rest of the file has to be zero.
        for (std::size_t i = 4096; i < file.size(); ++i) {
            ASSERT_EQ(file[i], 0) << i;
        }
        const CeilingWords words = wordsOf(file);
        for (int k = 0; k < kBinCount; ++k) {
            ASSERT_EQ(words[k], static_cast<int32_t>(std::round(values[k] * 1048576.0))) << k;
        }

        ASSERT_EQ(runTool({"dump", path("c.dat")}, &out, &err), kExitOk) << err;
        EXPECT_EQ(err, "");
        const CeilingTable dumped = gainsFromDump(out);
        EXPECT_EQ(dumped, coreDecodeOfFile(file)) << "limit " << limit;
        for (int k = 0; k < kBinCount; ++k) {
            // The first term is half a step of the fixed-point format, 2^-21. The second allows
            // for single precision, whose rounding error is at most 2^-24 of the value, with a
            // factor of two to spare.
            const double bound = std::ldexp(1.0, -21) + std::fabs(values[k]) * std::ldexp(1.0, -23);
            ASSERT_NEAR(dumped[k], values[k], bound) << k;
        }

        // The dump itself is a CSV that writes the same ceilings back; below
        // 16 every word passes the core's single precision unchanged, so the
        // file comes back byte for byte.
        ASSERT_EQ(runTool({"dump", path("c.dat"), "-o", path("d.csv")}, &out, &err), kExitOk);
        EXPECT_EQ(out, "");
        ASSERT_EQ(runTool({"write", path("d.csv"), path("again.dat")}, &out, &err), kExitOk) << err;
        const std::vector<uint8_t> again = readBytes(path("again.dat"));
        EXPECT_EQ(coreDecodeOfFile(again), coreDecodeOfFile(file));
        // Above the limit of 16 only the decoded ceilings are compared, since the dump shows
        // rounded values and the low bits of a word may differ.
        if (limit < 16.0) {
            EXPECT_EQ(again, file);
        }
    }
}

TEST_F(ParamsCli, PerFrequencyAndDecibelTablesReachTheFile) {
    // A bin is rate / 2048 wide, 23.4375 Hz at 48000, so bin 64 lies at 1500 Hz, halfway between
    // the points. Halfway in decibels is 10 dB, a gain of 3.16228, and times 1048576 that rounds
    // to 3315888.
    writeText(path("f.csv"), "hz,gain_db\n1000,0\n2000,20\n");
    ASSERT_EQ(runTool({"write", path("f.csv"), path("f48.dat")}), kExitOk);
    ASSERT_EQ(runTool({"write", path("f.csv"), path("f44.dat"), "--rate=44100"}), kExitOk);
    const CeilingWords w48 = wordsOf(readBytes(path("f48.dat")));
    const CeilingWords w44 = wordsOf(readBytes(path("f44.dat")));
    EXPECT_EQ(w48[64], 3315888);  // 1500 Hz: 10 dB
    EXPECT_NE(w44[64], w48[64]);  // 1378 Hz at 44100
    // Outside the points the built-in curve stays: bin 10, and bin 93 at
    // 44100 (2002.6 Hz, past the last point).
    CeilingWords builtIn{};
    for (int k = 0; k < kBinCount; ++k) {
        ASSERT_EQ(toFixedPoint(builtInCeilings()[k], builtIn[k]), FixedPointResult::Ok);
    }
    EXPECT_EQ(w48[10], builtIn[10]);
    EXPECT_EQ(w48[1000], builtIn[1000]);
    EXPECT_EQ(w44[93], builtIn[93]);
    // Bin 85 is still inside the table: 19.84 dB, a gain of about 9.82, so just short of the 10 at
    // the last point.
    EXPECT_LT(w48[85], 10 * 1048576);  // 1992.2 Hz at 48000, just before it
}

TEST_F(ParamsCli, RefusalWritesNothingAndKeepsAnOldFile) {
    writeText(path("old.dat"), "previous contents");
    writeText(path("bad.csv"), "bin,gain\n1,1.5\n# next one is too big\n7,4096\n");
    std::string out, err;
    EXPECT_EQ(runTool({"write", path("bad.csv"), path("old.dat")}, &out, &err), kExitRefused);
    EXPECT_EQ(err, path("bad.csv") +
                       ":4: gain \"4096\" is out of range (magnitude must be at most 2048)\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(runTool({"write", path("bad.csv"), path("new.dat")}, &out, &err), kExitRefused);
    EXPECT_EQ(readBytes(path("old.dat")),
              std::vector<uint8_t>({'p', 'r', 'e', 'v', 'i', 'o', 'u', 's', ' ', 'c', 'o', 'n', 't',
                                    'e', 'n', 't', 's'}));
    // Neither the new file nor any temporary one is left behind.
    EXPECT_EQ(entries(), (std::vector<std::string>{"bad.csv", "old.dat"}));

    EXPECT_EQ(runTool({"write", path("none.csv"), path("new.dat")}, &out, &err), kExitRefused);
    EXPECT_NE(err.find(path("none.csv") + ": cannot open"), std::string::npos) << err;
    EXPECT_FALSE(fileExists(path("new.dat")));

    // An output that cannot be created is reported, not half written.
    writeText(path("ok.csv"), "bin,gain\n1,2\n");
    EXPECT_EQ(runTool({"write", path("ok.csv"), path("no/such/dir/x.dat")}, &out, &err),
              kExitRefused);
    EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
    EXPECT_NE(err.find("x.dat"), std::string::npos) << err;
}

TEST_F(ParamsCli, WriteThatFailsHalfWayLeavesNoPartialFile) {
    writeText(path("old.dat"), "previous contents");
    writeText(path("ok.csv"), "bin,gain\n1,2\n");
    // A file size limit below the file's 32768 bytes makes write() fail
    // part of the way through (EFBIG once SIGXFSZ is ignored).
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered, and never above the hard one, so it can be raised again
    // afterwards without privileges.
    small.rlim_cur = std::min<rlim_t>(10000, saved.rlim_max);
    // By default SIGXFSZ ends the process, and the failed write would never be reported.
    void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string out, err;
    const int status = runTool({"write", path("ok.csv"), path("old.dat")}, &out, &err);
    // Limit and signal handler are put back before any result is checked, so the checks and later
    // tests can write files of normal size again.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(status, kExitRefused);
    EXPECT_NE(err.find("old.dat: write failed"), std::string::npos) << err;
    // The 17 bytes are the length of "previous contents": the old file is still there, neither cut
    // short nor partly overwritten.
    EXPECT_EQ(readBytes(path("old.dat")).size(), 17u);
    EXPECT_EQ(entries(), (std::vector<std::string>{"ok.csv", "old.dat"}));
}

TEST_F(ParamsCli, SuccessfulWriteReplacesAnOldFile) {
    writeText(path("old.dat"), "previous contents");
    writeText(path("ok.csv"), "bin,gain\n1,2\n");
    ASSERT_EQ(runTool({"write", path("ok.csv"), path("old.dat")}), kExitOk);
    EXPECT_EQ(readBytes(path("old.dat")).size(), 32768u);
    // The exact list of names also shows that no temporary file stays behind after success.
    EXPECT_EQ(entries(), (std::vector<std::string>{"ok.csv", "old.dat"}));
}

// What dump shows is what the effect uses: a file under the 4096 bytes of
// the 1024 ceilings is ignored by the effect, so dump shows the built-in
// curve with a note; from 4096 bytes on the file's words are decoded.
TEST_F(ParamsCli, DumpOfAShortFileShowsWhatTheEffectUses) {
    CeilingWords words{};
    for (int k = 0; k < kBinCount; ++k) {
        words[k] = (k + 1) * 65536;  // (k + 1) / 16
    }
    for (const size_t length : {size_t{0}, size_t{100}, size_t{4095}, size_t{4096}, size_t{4099}}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> file = buildParameterFile(words);
        file.resize(length);
        writeBytes(path("short.dat"), file);
        std::string out, err;
        ASSERT_EQ(runTool({"dump", path("short.dat")}, &out, &err), kExitOk);
        const CeilingTable t = gainsFromDump(out);
        if (length < 4096) {
            EXPECT_EQ(t, builtInCeilings());
            EXPECT_NE(err.find(std::to_string(length) + " bytes"), std::string::npos) << err;
            EXPECT_NE(err.find("the effect ignores this file"), std::string::npos) << err;
        } else {
            EXPECT_EQ(t[1023], 1024.0 / 16.0);
            EXPECT_EQ(err.find("ignores"), std::string::npos) << err;
        }
    }
    std::vector<uint8_t> file;
    std::string out, err;

    // A long file: only the first 32768 bytes count, and the dump says so.
    file = buildParameterFile(words);
    file.resize(40000, 0xEE);
    writeBytes(path("long.dat"), file);
    ASSERT_EQ(runTool({"dump", path("long.dat")}, &out, &err), kExitOk);
    EXPECT_EQ(gainsFromDump(out)[1023], 64.0);
    EXPECT_NE(err.find("only the first 32768"), std::string::npos) << err;

    EXPECT_EQ(runTool({"dump", path("missing.dat")}, &out, &err), kExitRefused);
    EXPECT_NE(err.find("missing.dat: cannot open"), std::string::npos) << err;
}

TEST_F(ParamsCli, DumpColumnsFollowTheRateAndLeaveDecibelsOfNonPositiveGainsEmpty) {
    CeilingWords words{};
    // In this format 0x00100000 is 1.0, so each bin not set below reads as gain 1 and 0 dB. Bins 5
    // and 6 get zero and -1, which have no logarithm.
    words.fill(0x00100000);
    words[5] = 0;
    words[6] = -0x00100000;
    words[7] = 0x00A00000;  // 10
    writeBytes(path("p.dat"), buildParameterFile(words));
    std::string out48, out44;
    ASSERT_EQ(runTool({"dump", path("p.dat")}, &out48), kExitOk);
    ASSERT_EQ(runTool({"dump", "--rate", "44100", path("p.dat")}, &out44), kExitOk);
    // The header is 19 characters long with its newline at index 19, so a search from 20 finds the
    // end of the second line and the comparison covers exactly two lines.
    EXPECT_EQ(out48.substr(0, out48.find('\n', 20) + 1), "bin,hz,gain,gain_db\n0,0,1,0\n");
    // The newlines on both sides tie each pattern to a whole row; without the first one, bin 5
    // would also match the end of a row such as 15.
    for (const char* line : {"\n1,23.4375,1,0\n", "\n5,117.1875,0,\n", "\n6,140.625,-1,\n",
                             "\n7,164.0625,10,20\n", "\n1023,23976.5625,1,0\n"}) {
        EXPECT_NE(out48.find(line), std::string::npos) << line;
    }
    for (const char* line : {"\n1,21.533203125,1,0\n", "\n1023,22028.466796875,1,0\n"}) {
        EXPECT_NE(out44.find(line), std::string::npos) << line;
    }
}

// The picture is in the format its name asks for; a name asking for one the
// module cannot write is refused and nothing is written.
TEST_F(ParamsCli, PlotWritesTheFormatItsNameAsksFor) {
    std::string out, err;
    ASSERT_EQ(runTool({"plot", "--default", path("c.svg")}, &out, &err), kExitOk) << err;
    EXPECT_NE(readText(path("c.svg")).find("<svg"), std::string::npos);
    ASSERT_EQ(runTool({"plot", "--default", path("c.PDF")}, &out, &err), kExitOk) << err;
    EXPECT_EQ(readText(path("c.PDF")).substr(0, 5), "%PDF-");
    for (const char* name : {"c.jpg", "c.jpeg", "picture"}) {
        EXPECT_EQ(runTool({"plot", "--default", path(name)}, &out, &err), kExitRefused) << name;
        EXPECT_NE(err.find(".png, .svg or .pdf"), std::string::npos) << err;
        EXPECT_FALSE(fileExists(path(name)));
    }
}

// -o and write's output keep what the name stands for: a link's target is
// written and the link stays, a FIFO gets the bytes and stays a FIFO.
TEST_F(ParamsCli, OutputsKeepLinksAndFifos) {
    writeText(path("ok.csv"), "bin,gain\n1,2\n");
    ASSERT_EQ(symlink("target.dat", path("link.dat").c_str()), 0);
    ASSERT_EQ(runTool({"write", path("ok.csv"), path("link.dat")}), kExitOk);
    struct stat st {};
    ASSERT_EQ(lstat(path("link.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readBytes(path("target.dat")).size(), 32768u);

    ASSERT_EQ(mkfifo(path("dump.csv").c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = readText(path("dump.csv")); });
    std::string out, err;
    EXPECT_EQ(runTool({"dump", "--default", "-o", path("dump.csv")}, &out, &err), kExitOk) << err;
    reader.join();
    EXPECT_EQ(received.substr(0, 20), "bin,hz,gain,gain_db\n");
    ASSERT_EQ(lstat(path("dump.csv").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(ParamsCli, VersionComesFromTheProductsIdentity) {
    std::string out;
    EXPECT_EQ(runTool({"--version"}, &out), kExitOk);
    EXPECT_EQ(out, std::string("brightwave-params ") + BW_VERSION_TEXT + "\n");
}

TEST_F(ParamsCli, PlotWritesAPngOfTheStatedSize) {
    std::string out, err;
    ASSERT_EQ(runTool({"plot", "--default", path("d.png"), "--size", "640x360"}, &out, &err),
              kExitOk)
        << err;
    CeilingWords words{};
    words.fill(0x00200000);
    writeBytes(path("p.dat"), buildParameterFile(words));
    ASSERT_EQ(runTool({"plot", path("p.dat"), path("p.png")}, &out, &err), kExitOk) << err;
    // The second picture is made without --size, so it also fixes the default of 1024 by 512.
    for (const auto& [name, w, h] : {std::tuple{"d.png", 640u, 360u}, {"p.png", 1024u, 512u}}) {
        const std::vector<uint8_t> png = readBytes(path(name));
        ASSERT_GT(png.size(), 24u) << name;
        // A PNG starts with an 8-byte signature that has these letters at offset 1. The first
        // chunk follows, its type at offset 12, then width and height as big-endian words at 16
        // and 20, which is why at least 24 bytes are needed.
        EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
        EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
        const auto be = [&](std::size_t i) {
            return uint32_t{png[i]} << 24 | uint32_t{png[i + 1]} << 16 | uint32_t{png[i + 2]} << 8 |
                   png[i + 3];
        };
        EXPECT_EQ(be(16), w) << name;
        EXPECT_EQ(be(20), h) << name;
    }
    // The built-in curve and a flat 6 dB one do not make the same picture.
    ASSERT_EQ(runTool({"plot", "--default", path("d2.png")}), kExitOk);
    // d2.png is drawn at the default size like p.png, so the difference comes from the curves;
    // d.png would differ by its size alone.
    EXPECT_NE(readBytes(path("d2.png")), readBytes(path("p.png")));

    EXPECT_EQ(runTool({"plot", path("missing.dat"), path("m.png")}, &out, &err), kExitRefused);
    EXPECT_FALSE(fileExists(path("m.png")));
}

TEST(ParamsCliUsage, EveryCommandHasHelp) {
    const struct {
        std::vector<std::string> args;
        const char* starts;
    } cases[] = {
        {{"--help"}, "usage: brightwave-params COMMAND"},
        {{"help"}, "usage: brightwave-params COMMAND"},
        {{"write", "--help"}, "usage: brightwave-params write CSV OUT.dat"},
        {{"help", "write"}, "usage: brightwave-params write CSV OUT.dat"},
        {{"dump", "-h"}, "usage: brightwave-params dump FILE.dat"},
        {{"dump", "x.dat", "--help"}, "usage: brightwave-params dump FILE.dat"},
        {{"plot", "--help"}, "usage: brightwave-params plot FILE.dat|FILE.csv|--default OUT.png"},
        {{"help", "plot"}, "usage: brightwave-params plot FILE.dat|FILE.csv|--default OUT.png"},
    };
    for (const auto& c : cases) {
        std::string out, err;
        EXPECT_EQ(runTool(c.args, &out, &err), kExitOk) << c.args[0];
        EXPECT_EQ(out.rfind(c.starts, 0), 0u) << out;
        EXPECT_EQ(err, "");
    }
    // The conventions a user needs are spelt out where they look for them.
    std::string write;
    runTool({"write", "--help"}, &write);
    for (const char* needle : {"bin,gain_db", "hz,gain", "built-in curve", "--base",
                               "keep the base", "must agree", "2048", "20 fractional bits"}) {
        EXPECT_NE(write.find(needle), std::string::npos) << needle;
    }
    std::string dump;
    runTool({"dump", "--help"}, &dump);
    EXPECT_NE(dump.find("ignores it"), std::string::npos);
    EXPECT_NE(dump.find("dump --default"), std::string::npos);
}

TEST(ParamsCliUsage, BadCommandLinesExitWithTwo) {
    // None of these files is created by the test. The usage code therefore also shows that the
    // command line is judged before a file is opened, since a missing input would give
    // kExitRefused.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frob"},
        {"help", "frob"},
        {"write", "a.csv"},
        {"write", "a.csv", "b.dat", "c"},
        {"write", "a.csv", "b.dat", "--rate", "32000"},
        {"write", "a.csv", "b.dat", "--rate"},
        {"write", "a.csv", "b.dat", "--rate=48k"},
        {"write", "a.csv", "b.dat", "--db"},
        {"write", "a.csv", "b.dat", "-o", "x"},
        {"dump"},
        {"dump", "a.dat", "-o"},
        {"dump", "a.dat", "--size", "300x200"},
        {"plot", "a.dat"},
        {"plot", "--default"},
        {"plot", "--default", "a.dat", "b.png"},
        {"plot", "--default", "b.png", "--size", "100x100"},
        {"plot", "--default", "b.png", "--size", "9000x400"},
        {"plot", "--default", "b.png", "--size", "800"},
        {"plot", "--default", "b.png", "--size", "800x-4"},
    };
    for (const auto& args : cases) {
        std::string out, err;
        std::string joined;
        for (const auto& a : args) {
            joined += a + " ";
        }
        EXPECT_EQ(runTool(args, &out, &err), kExitUsage) << joined;
        // A usage error has to explain itself on the error stream and leave standard output empty,
        // so a pipe receives nothing.
        EXPECT_FALSE(err.empty()) << joined;
        EXPECT_EQ(out, "") << joined;
    }
}

// The program itself: exit codes, standard input, and what reaches the disk.
class ParamsProgram : public ScratchDir {
protected:
    // The arguments go to the shell as they are, so a test can redirect input or use
    // substitutions, and has to quote its own paths. Each run overwrites both capture files, so
    // their text must be read before the next run. A program that did not exit normally gives -1.
    int run(const std::string& arguments) {
        const std::string command = std::string("'") + BW_PARAMS_TOOL + "' " + arguments + " >'" +
                                    path("stdout.txt") + "' 2>'" + path("stderr.txt") + "'";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string stdoutText() {
        const auto b = readBytes(path("stdout.txt"));
        return std::string(b.begin(), b.end());
    }
    std::string stderrText() {
        const auto b = readBytes(path("stderr.txt"));
        return std::string(b.begin(), b.end());
    }
};

TEST_F(ParamsProgram, ExitCodesAndStandardInput) {
    // The codes are written as plain numbers here, because scripts depend on the numbers and not
    // on the names of the constants.
    EXPECT_EQ(run("--help"), 0);
    EXPECT_EQ(stdoutText().rfind("usage: brightwave-params", 0), 0u);
    EXPECT_EQ(run(""), 2);
    EXPECT_EQ(run("write --rate 1"), 2);

    writeText(path("good.csv"), "hz,gain\n100,2\n20000,2\n");
    EXPECT_EQ(run("write - '" + path("in.dat") + "' <'" + path("good.csv") + "'"), 0)
        << stderrText();
    EXPECT_EQ(readBytes(path("in.dat")).size(), 32768u);
    // Bin 700 is 16406.25 Hz, between the two points, so it holds the gain of 2, which is
    // 0x00200000.
    EXPECT_EQ(wordsOf(readBytes(path("in.dat")))[700], 0x00200000);

    writeText(path("bad.csv"), "hz,gain\n100,2\n50,1\n");
    EXPECT_EQ(run("write - '" + path("out.dat") + "' <'" + path("bad.csv") + "'"), 1);
    EXPECT_EQ(stderrText().rfind("<stdin>:3: frequency 50 Hz is not above", 0), 0u) << stderrText();
    EXPECT_FALSE(fileExists(path("out.dat")));

    EXPECT_EQ(run("dump '" + path("in.dat") + "'"), 0);
    // Bin 1 at 23.4 Hz lies below the first point and keeps the built-in ceiling, apart from
    // rounding to the file's step of 2^-20, hence the tolerance. Bin 5 at 117.2 Hz is inside the
    // table, and 2 is exact.
    EXPECT_NEAR(gainsFromDump(stdoutText())[1], builtInCeilings()[1], 1e-6);
    EXPECT_EQ(gainsFromDump(stdoutText())[5], 2.0);
}

// The tuning loop as the README runs it: dump, edit one value column (the
// other emptied), write back, and the edit is what the file holds; an edit
// that leaves its twin disagreeing is refused, naming the line.
TEST_F(ParamsCli, EditedDumpRoundTripsOrIsRefused) {
    std::string out, err;
    ASSERT_EQ(runTool({"dump", "--default", "-o", path("d.csv")}, &out, &err), kExitOk) << err;
    std::string csv;
    {
        const std::vector<uint8_t> b = readBytes(path("d.csv"));
        csv.assign(b.begin(), b.end());
    }
    // Line 12 is bin 10: give it 6 dB in gain_db and empty its gain.
    std::vector<std::string> lines;
    for (size_t at = 0; at < csv.size();) {
        const size_t nl = csv.find('\n', at);
        lines.push_back(csv.substr(at, nl - at));
        at = nl + 1;
    }
    // Index 0 is the header and index 1 is bin 0, so bin 10 is at index 11. This stops the test if
    // the dump ever changes its layout.
    ASSERT_EQ(lines[11].rfind("10,", 0), 0u);
    // The frequency is copied as text from the dump, so the edited row differs from the original
    // in the value columns alone.
    const std::string hz = lines[11].substr(3, lines[11].find(',', 3) - 3);
    auto join = [&](const std::string& row) {
        std::string text;
        for (size_t i = 0; i < lines.size(); ++i) {
            text += (i == 11 ? row : lines[i]) + "\n";
        }
        return text;
    };
    writeText(path("edited.csv"), join("10," + hz + ",,6"));
    ASSERT_EQ(runTool({"write", path("edited.csv"), path("e.dat")}, &out, &err), kExitOk) << err;
    CeilingWords words = wordsOf(readBytes(path("e.dat")));
    // 6 dB is a gain of about 1.995, not exactly 2, so the expected word is computed from the
    // decibel value.
    EXPECT_EQ(words[10], static_cast<int32_t>(std::lround(std::pow(10.0, 6.0 / 20) * 1048576)));
    int32_t builtIn11 = 0;
    ASSERT_EQ(toFixedPoint(builtInCeilings()[11], builtIn11), FixedPointResult::Ok);
    // The neighbouring row was not edited and still has both its value columns, which agree and
    // must give the built-in word again.
    EXPECT_EQ(words[11], builtIn11);

    const std::string gain = lines[11].substr(lines[11].find(',', 3) + 1);
    writeText(path("both.csv"), join("10," + hz + "," + gain.substr(0, gain.find(',')) + ",6"));
    EXPECT_EQ(runTool({"write", path("both.csv"), path("b.dat")}, &out, &err), kExitRefused);
    EXPECT_NE(err.find("both.csv:12: gain"), std::string::npos) << err;
    EXPECT_NE(err.find("disagree"), std::string::npos) << err;
    EXPECT_FALSE(fileExists(path("b.dat")));
}

// Every ceiling a file can hold dumps and writes back to the same ceilings,
// the extremes -2048 and +2048 included.
TEST_F(ParamsCli, ExtremeCeilingsWriteBack) {
    CeilingWords words{};
    // The lowest word is exactly -2048. The highest is 2048 - 2^-20, which single precision rounds
    // up to 2048.
    words[1] = INT32_MIN;
    words[2] = INT32_MAX;
    // Floats of this size are 128 words apart, so this one decodes as 2^31 - 128, a value just
    // below 2048 that has to stay distinct from it.
    words[3] = INT32_MAX - 100;
    words[4] = -0x7FFFFFFF;
    const std::vector<uint8_t> file = buildParameterFile(words);
    writeBytes(path("x.dat"), file);
    std::string out, err;
    ASSERT_EQ(runTool({"dump", path("x.dat"), "-o", path("x.csv")}, &out, &err), kExitOk) << err;
    ASSERT_EQ(runTool({"write", path("x.csv"), path("y.dat")}, &out, &err), kExitOk) << err;
    // The decoded ceilings are compared and not the bytes. A dumped 2048 would be the word 2^31,
    // one more than an int32_t holds, so it has to be stored as a word that decodes to 2048 again.
    EXPECT_EQ(coreDecodeOfFile(readBytes(path("y.dat"))), coreDecodeOfFile(file));
    EXPECT_EQ(coreDecodeOfFile(file)[1], -2048.0);
    EXPECT_EQ(coreDecodeOfFile(file)[2], 2048.0);
}

// --base takes another file's ceilings where the table does not reach.
TEST_F(ParamsCli, BaseFileKeepsWhatTheTableDoesNotReach) {
    // The base's 0.5 is the word 524288 and the table's 0 dB is 1048576, so each bin checked below
    // shows which of the two it came from.
    std::vector<double> flat(kBinCount, 0.5);
    CeilingWords words{};
    for (int k = 0; k < kBinCount; ++k) {
        ASSERT_EQ(toFixedPoint(flat[k], words[k]), FixedPointResult::Ok);
    }
    writeBytes(path("base.dat"), buildParameterFile(words));
    writeText(path("treble.csv"), "hz,gain_db\n8000,0\n12000,0\n");
    std::string out, err;
    ASSERT_EQ(runTool({"write", path("treble.csv"), path("t.dat"), "--base", path("base.dat")},
                      &out, &err),
              kExitOk)
        << err;
    const CeilingWords t = wordsOf(readBytes(path("t.dat")));
    EXPECT_EQ(t[100], words[100]);  // 2344 Hz: the base's bass and mids
    EXPECT_EQ(t[400], 1048576);     // 9375 Hz: the table's 0 dB
    EXPECT_EQ(t[600], words[600]);  // 14 kHz: the base again
    EXPECT_NE(out.find("base.dat"), std::string::npos) << out;
    // A base that cannot be read refuses the whole write; it is not replaced by the built-in
    // curve.
    EXPECT_EQ(runTool({"write", path("treble.csv"), path("u.dat"), "--base", path("none.dat")},
                      &out, &err),
              kExitRefused);
    EXPECT_FALSE(fileExists(path("u.dat")));
}

// A plot of a CSV marks its points; a plotting module that cannot run is a
// failure that leaves no picture.
TEST_F(ParamsCli, PlotOfACsvMarksItsPointsAndFailsCleanly) {
    writeText(path("c.csv"), "hz,gain_db\n100,12\n1000,6\n5000,3\n");
    std::string out, err;
    // c.dat is made from c.csv, so both pictures show the same ceilings and differ by the marked
    // points.
    ASSERT_EQ(runTool({"write", path("c.csv"), path("c.dat")}, &out, &err), kExitOk) << err;
    ASSERT_EQ(runTool({"plot", path("c.csv"), path("marked.png")}, &out, &err), kExitOk) << err;
    ASSERT_EQ(runTool({"plot", path("c.dat"), path("plain.png")}, &out, &err), kExitOk) << err;
    EXPECT_GT(readBytes(path("marked.png")).size(), 1000u);
    EXPECT_NE(readBytes(path("marked.png")), readBytes(path("plain.png")));

    // The variable points at a file that does not exist in the scratch folder. It is removed again
    // before the checks, so a failure here does not carry over to later tests in the same process.
    setenv("BRIGHTWAVE_PLOTS", path("absent.py").c_str(), 1);
    const int code = runTool({"plot", "--default", path("none.png")}, &out, &err);
    unsetenv("BRIGHTWAVE_PLOTS");
    EXPECT_EQ(code, kExitRefused);
    EXPECT_NE(err.find("plotting module"), std::string::npos) << err;
    EXPECT_FALSE(fileExists(path("none.png")));
}

// Inputs without an end: a device as the parameter file, an endless
// standard input for write. Both end at once with exit 1 and a message.
TEST_F(ParamsProgram, EndlessInputsEndWithAClearError) {
    EXPECT_EQ(run("dump /dev/zero"), 1);
    EXPECT_NE(stderrText().find("not a regular file"), std::string::npos) << stderrText();
    EXPECT_EQ(run("write - '" + path("z.dat") + "' </dev/zero"), 1);
    EXPECT_NE(stderrText().find("longer than"), std::string::npos) << stderrText();
    EXPECT_FALSE(fileExists(path("z.dat")));
    // Each write to /dev/full fails for lack of space, so exit code 1 shows that a lost dump is
    // noticed. The command is built by hand because run adds its own redirection of standard
    // output.
    const int full = std::system(
        (std::string("'") + BW_PARAMS_TOOL + "' dump --default >/dev/full 2>/dev/null").c_str());
    EXPECT_TRUE(WIFEXITED(full) && WEXITSTATUS(full) == 1) << full;
    // A name full of terminal controls comes back escaped and short.
    EXPECT_EQ(run("dump \"$(printf 'a\\033[2J%0300d' 0)\""), 1);
    EXPECT_NE(stderrText().find("a\\x1b[2J000"), std::string::npos) << stderrText();
    EXPECT_EQ(stderrText().find('\033'), std::string::npos);
    EXPECT_LT(stderrText().size(), 300u);
}

// What the renderer does with the user's files: names that lead to a FIFO, a
// link or a device stay what they are; a report that cannot be given leaves
// nothing behind, in single and batch runs; --json-to is written whatever
// standard output shows; cut inputs and captures are said; an interrupted
// batch leaves no scratch file; - and -- on the command line.
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "identity/product.h"
#include "tests/tools/render_test_support.h"

namespace rendertest {
namespace {

struct Spawn {
    std::string stdinPath;   // empty: /dev/null
    std::string stdoutPath;  // empty: captured into RunResult::out
    std::string tmpDir;      // TMPDIR for the child; empty: inherited
    rlim_t fileSizeLimit = RLIM_INFINITY;
    int signalAfterMs = -1;        // SIGINT to the child after this long; -1: none
    std::string signalOnceFilled;  // ... counted from when this folder has an entry
    std::string cwd;               // the child's working folder; empty: inherited
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// brightwave-render with its standard streams, TMPDIR and file size limit
// set as asked.
RunResult spawnRender(const std::vector<std::string>& args, const Spawn& how,
                      const std::string& scratch) {
    RunResult result;
    const std::string outCapture = scratch + "/.stdout";
    const std::string errCapture = scratch + "/.stderr";
    std::vector<std::string> all = {BW_RENDER_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open(how.stdinPath.empty() ? "/dev/null" : how.stdinPath.c_str(), O_RDONLY);
        const int out = how.stdoutPath.empty()
                            ? open(outCapture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)
                            : open(how.stdoutPath.c_str(), O_WRONLY);
        const int err = open(errCapture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) {
            _exit(120);
        }
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0) {
            _exit(121);
        }
        if (!how.tmpDir.empty()) {
            setenv("TMPDIR", how.tmpDir.c_str(), 1);
        }
        if (how.fileSizeLimit != RLIM_INFINITY) {
            // A full disk, as far as the files go: writes past the limit
            // fail with EFBIG instead of raising SIGXFSZ.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{how.fileSizeLimit, how.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execv(BW_RENDER_TOOL, argv.data());
        _exit(127);
    }
    if (how.signalAfterMs >= 0) {
        for (int i = 0; !how.signalOnceFilled.empty() && i < 5000; ++i) {
            std::error_code ec;
            if (!std::filesystem::is_empty(how.signalOnceFilled, ec) && !ec) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(how.signalAfterMs));
        kill(pid, SIGINT);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = how.stdoutPath.empty() ? slurp(outCapture) : std::string();
    result.err = slurp(errCapture);
    std::remove(outCapture.c_str());
    std::remove(errCapture.c_str());
    return result;
}

std::string readText(const std::string& path) { return slurp(path); }

bool isRoot() { return geteuid() == 0; }

// A character device of our own in the scratch folder: the null device
// (1, 3) takes everything, the full device (1, 7) refuses every write.
bool makeDevice(const std::string& path, unsigned minor) {
    return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0;
}

mode_t kindOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

class RenderFiles : public RenderDir {
protected:
    void SetUp() override {
        RenderDir::SetUp();
        writeF32(path("in.f32"), programme(24000, 48000, false));
    }
    RunResult run(const std::vector<std::string>& args, const Spawn& how = {}) {
        return spawnRender(args, how, path(""));
    }
};

// A FIFO named as OUT or as the JSON file gets the bytes and stays a FIFO.
TEST_F(RenderFiles, FifoStaysAFifoAndGetsTheWholeFile) {
    ASSERT_EQ(runRender({path("in.f32"), path("plain.f32"), "--no-report"}).exitCode, 0);
    const std::vector<uint8_t> expected = readBytes(path("plain.f32"));
    for (const char* which : {"out", "json"}) {
        SCOPED_TRACE(which);
        const bool out = std::string(which) == "out";
        const std::string fifo = path(out ? "pipe.f32" : "pipe.json");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::string received;
        std::thread reader([&] { received = slurp(fifo); });
        const RunResult r =
            out ? runRender({path("in.f32"), fifo, "--no-report"})
                : runRender({path("in.f32"), path("o.f32"), "--no-report", "--json-to", fifo});
        reader.join();
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(kindOf(fifo), static_cast<mode_t>(S_IFIFO));
        if (out) {
            EXPECT_EQ(received, std::string(expected.begin(), expected.end()));
        } else {
            Json json;
            EXPECT_TRUE(parseJson(received, &json)) << received.substr(0, 200);
        }
        std::remove(fifo.c_str());
    }
}

// A link stays a link: its target is written (created when it is missing),
// the link itself never replaced.
TEST_F(RenderFiles, LinkStaysALinkAndItsTargetIsWritten) {
    for (const bool targetExists : {false, true}) {
        SCOPED_TRACE(targetExists ? "target exists" : "dangling link");
        std::remove(path("target.f32").c_str());
        std::remove(path("link.f32").c_str());
        if (targetExists) {
            writeBytes(path("target.f32"), {1, 2, 3});
        }
        ASSERT_EQ(symlink("target.f32", path("link.f32").c_str()), 0);
        const RunResult r = runRender({path("in.f32"), path("link.f32"), "--no-report"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(kindOf(path("link.f32")), static_cast<mode_t>(S_IFLNK));
        EXPECT_EQ(readBytes(path("target.f32")).size(), 24000u * 8);
    }
}

// A character device is written in place; one that refuses the bytes fails
// the run with a message, and nothing else is left behind.
TEST_F(RenderFiles, CharacterDeviceIsWrittenInPlaceOrFailsTheRun) {
    if (!isRoot()) {
        GTEST_SKIP() << "making a device node needs root";
    }
    ASSERT_TRUE(makeDevice(path("null.f32"), 3));
    ASSERT_TRUE(makeDevice(path("full.f32"), 7));
    RunResult r = runRender({path("in.f32"), path("null.f32"), "--no-report"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(kindOf(path("null.f32")), static_cast<mode_t>(S_IFCHR));

    const std::vector<std::string> before = entries();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{path("in.f32"), path("full.f32"), "--no-report"},
          std::vector<std::string>{path("in.f32"), path("o.f32"), "--json-to", path("full.f32")}}) {
        r = runRender(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("No space left"), std::string::npos) << r.err;
        EXPECT_EQ(kindOf(path("full.f32")), static_cast<mode_t>(S_IFCHR));
        EXPECT_EQ(entries(), before);
    }
}

// A folder or a socket cannot be written: refused before any work.
TEST_F(RenderFiles, FolderAsOutputIsRefused) {
    ASSERT_EQ(mkdir(path("dir.f32").c_str(), 0700), 0);
    const RunResult r = runRender({path("in.f32"), path("dir.f32"), "--no-report"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("is a folder"), std::string::npos) << r.err;
}

// When the report cannot be written, the run fails and neither OUT nor the
// JSON file is left, nor does an old OUT change: single and batch.
TEST_F(RenderFiles, UnwritableReportLeavesNothingBehind) {
    if (!isRoot()) {
        GTEST_SKIP() << "making a device node needs root";
    }
    ASSERT_TRUE(makeDevice(path("full"), 7));
    writeBytes(path("old.f32"), {9, 9, 9});
    Spawn toFull;
    toFull.stdoutPath = path("full");
    const std::vector<std::string> before = entries();
    RunResult r = run({path("in.f32"), path("new.f32"), "--json-to", path("new.json")}, toFull);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot write the report"), std::string::npos) << r.err;
    r = run({path("in.f32"), path("old.f32")}, toFull);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(readBytes(path("old.f32")), (std::vector<uint8_t>{9, 9, 9}));
    EXPECT_EQ(entries(), before);

    ASSERT_EQ(mkdir(path("batch").c_str(), 0700), 0);
    r = run({"--into", path("batch"), "--json-to", path("all.json"), path("in.f32")}, toFull);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("cannot write the reports"), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(path("all.json")));
    EXPECT_TRUE(std::filesystem::is_empty(path("batch")));
}

// --json-to writes its file whatever standard output shows.
TEST_F(RenderFiles, JsonFileIsWrittenWithoutAReport) {
    const RunResult r =
        runRender({path("in.f32"), path("o.f32"), "--no-report", "--json-to", path("r.json")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    Json json;
    ASSERT_TRUE(parseJson(readText(path("r.json")), &json));
    EXPECT_EQ(json.at("output").at("frames").number, 24000.0);
}

// The default output holds all of the input, time-aligned: a 20 ms tone at
// the very end comes out where it went in, whole; as the engine plays it
// (--engine-timing) it is lost beyond the input's end.
TEST_F(RenderFiles, ToneAtTheEndIsKeptByDefault) {
    constexpr size_t kFrames = 48000;
    constexpr size_t kTone = 960;  // 20 ms
    Samples x(kFrames * 2, 0.0f);
    for (size_t f = kFrames - kTone; f < kFrames; ++f) {
        const float v = static_cast<float>(0.3 * std::sin(2.0 * M_PI * 1000.0 * f / 48000.0));
        x[f * 2] = v;
        x[f * 2 + 1] = v;
    }
    writeF32(path("tone.f32"), x);
    auto energyOfLast = [&](const Samples& s) {
        double e = 0.0;
        for (size_t i = (kFrames - kTone) * 2; i < kFrames * 2; ++i) {
            e += static_cast<double>(s[i]) * s[i];
        }
        return e;
    };
    const double input = energyOfLast(x);
    ASSERT_EQ(runRender({path("tone.f32"), path("a.f32"), "--no-report", "--bypass"}).exitCode, 0);
    ASSERT_EQ(
        runRender({path("tone.f32"), path("e.f32"), "--no-report", "--bypass", "--engine-timing"})
            .exitCode,
        0);
    const Samples aligned = readF32(path("a.f32"));
    const Samples played = readF32(path("e.f32"));
    ASSERT_EQ(aligned.size(), x.size());
    ASSERT_EQ(played.size(), x.size());
    EXPECT_NEAR(energyOfLast(aligned), input, input * 1e-3);
    EXPECT_EQ(energyOfLast(played), 0.0);
}

// A WAV cut short is rendered as far as it goes, with both lengths said; a
// file without frames is refused with "no audio frames".
TEST_F(RenderFiles, CutAndEmptyInputsAreSaid) {
    writeAudio(path("whole.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2,
               programme(48000, 48000, false));
    std::vector<uint8_t> bytes = readBytes(path("whole.wav"));
    bytes.resize(bytes.size() / 10);
    writeBytes(path("cut.wav"), bytes);
    RunResult r = runRender({path("cut.wav"), path("o.wav"), "--no-report"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("cut short"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("48000 frames (1.00 s)"), std::string::npos) << r.err;

    writeAudio(path("empty.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, {});
    r = runRender({path("empty.wav"), path("e.wav"), "--no-report"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no audio frames"), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(path("e.wav")));
}

// Batch: a missing folder is created; an input whose kind the renderer does
// not write goes to FLAC (or --format), said on standard error.
TEST_F(RenderFiles, BatchCreatesItsFolderAndChoosesAContainer) {
    writeAudio(path("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2,
               programme(4800, 48000, false));
    writeAudio(path("b.caf"), SF_FORMAT_CAF | SF_FORMAT_PCM_16, 48000, 2,
               programme(4800, 48000, false));
    RunResult r =
        runRender({"--into", path("new/sub"), "--no-report", path("a.wav"), path("b.caf")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fileExists(path("new/sub/a.wav")));
    EXPECT_TRUE(fileExists(path("new/sub/b.flac")));
    EXPECT_NE(r.err.find("b.flac"), std::string::npos) << r.err;
    r = runRender({"--into", path("w"), "--format", "wav", "--no-report", path("b.caf")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fileExists(path("w/b.wav")));
    // --into the input's own folder: refused, the input untouched.
    const std::vector<uint8_t> before = readBytes(path("a.wav"));
    r = runRender({"--into", path(""), "--no-report", path("a.wav")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("is the input"), std::string::npos) << r.err;
    EXPECT_EQ(readBytes(path("a.wav")), before);
    writeBytes(path("file"), {1});
    r = runRender({"--into", path("file"), "--no-report", path("a.wav")});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("is not a folder"), std::string::npos) << r.err;
}

// A capture cut short (here by a file size limit, as by a full disk) fails
// the run, and no capture or output is left.
TEST_F(RenderFiles, CutCaptureFailsTheRun) {
    // Quiet noise compresses well: the FLAC output stays far below the
    // limit while each 16-bit capture needs 4 bytes a frame.
    writeF32(path("quiet.f32"), Samples(96000 * 2, 0.0f));
    Spawn limited;
    limited.fileSizeLimit = 96000 * 2;
    const RunResult r =
        run({path("quiet.f32"), path("o.flac"), "--no-report", "--capture", path("")}, limited);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("capture"), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(path("o.flac")));
    EXPECT_FALSE(fileExists(path("kordex_i.raw")));
    EXPECT_FALSE(fileExists(path("kordex_o.raw")));
}

// An interrupted batch leaves no scratch file: neither in its folder nor in
// the temporary folder.
TEST_F(RenderFiles, InterruptedBatchLeavesNoScratchFile) {
    writeF32(path("long.f32"), programme(48000 * 120, 48000, false));
    ASSERT_EQ(mkdir(path("tmp").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path("out").c_str(), 0700), 0);
    Spawn interrupted;
    interrupted.tmpDir = path("tmp");
    interrupted.signalAfterMs = 30;
    interrupted.signalOnceFilled = path("out");
    const RunResult r = run({"--into", path("out"), "--json-to", path("all.json"), "--jobs", "2",
                             path("long.f32"), path("in.f32")},
                            interrupted);
    EXPECT_EQ(r.exitCode, 128 + SIGINT) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(path("tmp")));
    EXPECT_TRUE(std::filesystem::is_empty(path("out")));
    EXPECT_FALSE(fileExists(path("all.json")));
}

// Interrupted at any moment, a run leaves OUT and its JSON file both or
// neither, and no scratch file.
TEST_F(RenderFiles, InterruptedRunCommitsBothOrNeither) {
    ASSERT_EQ(mkdir(path("tmp").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(path("out").c_str(), 0700), 0);
    // The moments spread over one run's length, as long as it takes here
    // (a sanitizer build is slower).
    const std::vector<std::string> args = {path("in.f32"), path("out/o.f32"), "--no-report",
                                           "--json-to", path("out/o.json")};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run(args).exitCode, 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
    std::remove(path("out/o.f32").c_str());
    std::remove(path("out/o.json").c_str());
    int both = 0;
    int neither = 0;
    // The moments run to well past the measured length, and on a machine that
    // slows down meanwhile a few later ones follow, until a run has ended
    // before its signal: both outcomes must be seen for the moments to have
    // covered the commit.
    for (int i = 0; i < 40 || (both == 0 && i < 46); ++i) {
        SCOPED_TRACE(i);
        Spawn interrupted;
        interrupted.tmpDir = path("tmp");
        interrupted.signalAfterMs =
            static_cast<int>(i < 40 ? took * 2.0 * i / 40 : took * 4.0 * (i - 39));
        const RunResult r =
            run({path("in.f32"), path("out/o.f32"), "--no-report", "--json-to", path("out/o.json")},
                interrupted);
        const bool out = fileExists(path("out/o.f32"));
        const bool json = fileExists(path("out/o.json"));
        EXPECT_EQ(out, json) << "exit " << r.exitCode;
        if (r.exitCode == 0) {
            EXPECT_TRUE(out);
        }
        both += out && json;
        neither += !out && !json;
        std::remove(path("out/o.f32").c_str());
        std::remove(path("out/o.json").c_str());
        for (const char* folder : {"out", "tmp"}) {
            for (const auto& left : std::filesystem::directory_iterator(path(folder))) {
                ADD_FAILURE() << "left behind: " << left.path() << " (exit " << r.exitCode
                              << ", signal after " << interrupted.signalAfterMs << " ms)";
                std::filesystem::remove_all(left.path());
            }
        }
    }
    // Both outcomes happened, so the moments covered the commit.
    EXPECT_GT(both, 0);
    EXPECT_GT(neither, 0);
}

// - reads standard input and writes standard output (a WAV, the report on
// standard error); -- ends the options.
TEST_F(RenderFiles, DashIsStandardInputAndOutput) {
    writeAudio(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2,
               programme(9600, 48000, false));
    ASSERT_EQ(runRender({path("in.wav"), path("file.wav"), "--no-report"}).exitCode, 0);
    Spawn piped;
    piped.stdinPath = path("in.wav");
    const RunResult r = run({"-", "-"}, piped);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, readText(path("file.wav")));
    EXPECT_NE(r.err.find("integrated loudness"), std::string::npos) << r.err;

    writeF32(path("-x.f32"), programme(4800, 48000, false));
    Spawn here;
    here.cwd = path("");
    const RunResult dashed = run({"--no-report", "--", "-x.f32", "-y.f32"}, here);
    EXPECT_EQ(dashed.exitCode, 0) << dashed.err;
    EXPECT_TRUE(fileExists(path("-y.f32")));
}

TEST_F(RenderFiles, VersionComesFromTheProductsIdentity) {
    const RunResult r = runRender({"--version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string("brightwave-render ") + BW_VERSION_TEXT + "\n");
}

}  // namespace
}  // namespace rendertest

namespace rendertest {
namespace {

class ReportContents : public RenderDir {};

// The report says what it measured: the file as written (clipped, with the
// count), the pair the effect was fed for mono input, what the trip through
// the effect's rate removed, no empty band rows, and a parameter file the
// effect ignores.
TEST_F(ReportContents, SaysWhatItMeasured) {
    // Beyond full scale into a 16-bit WAV: the output column is the file as
    // written, and the hint names --encoding float.
    Samples loud = programme(48000, 48000, false);
    for (float& v : loud) {
        v *= 4.0f;
    }
    writeAudio(path("loud.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 2, loud);
    RunResult r =
        runRender({path("loud.wav"), path("loud16.wav"), "--encoding", "pcm16", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json json;
    ASSERT_TRUE(parseJson(r.out, &json)) << r.out;
    EXPECT_GT(json.at("clipped_samples").number, 0.0);
    EXPECT_LE(json.at("output").at("sample_peak_dbfs").number, 0.0);
    EXPECT_EQ(json.at("output").at("measured").text, "the file as written");
    EXPECT_NE(r.err.find("--encoding float keeps them"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(".wav or"), std::string::npos) << "no .wav hint for a WAV: " << r.err;

    // Mono at 8 kHz: the input column is the pair the effect was fed, the
    // content above 4 kHz is gone, and the empty band above it is no row.
    writeAudio(path("phone.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1,
               sine(16000, 8000, 440.0, 0.25));
    r = runRender({path("phone.wav"), path("phone-out.wav")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("measures the stereo pair the effect was fed"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("4000-4000"), std::string::npos) << r.out;
    r = runRender({path("phone.wav"), path("phone-out.wav"), "--json"});
    ASSERT_TRUE(parseJson(r.out, &json)) << r.out;
    EXPECT_EQ(json.at("bands").items.size(), 2u);

    // 96 kHz: what lies above 24 kHz is removed, and the report says so.
    writeAudio(path("hi.wav"), SF_FORMAT_WAV | SF_FORMAT_FLOAT, 96000, 2,
               programme(96000, 96000, false));
    r = runRender({path("hi.wav"), path("hi-out.wav"), "--json"});
    ASSERT_TRUE(parseJson(r.out, &json)) << r.out;
    EXPECT_EQ(json.at("removed_above_hz").number, 24000.0);
    r = runRender({path("hi.wav"), path("hi-out.wav")});
    EXPECT_NE(r.out.find("content above 24000 Hz was removed"), std::string::npos) << r.out;

    // A parameter file under 4096 bytes: the effect ignores it, and so does
    // the render (its output equals the built-in curve's).
    writeParameterFile(path("p.dat"), std::vector<double>(1024, 2.0));
    std::vector<uint8_t> bytes = readBytes(path("p.dat"));
    bytes.resize(4095);
    writeBytes(path("short.dat"), bytes);
    writeF32(path("in.f32"), programme(24000, 48000, false));
    ASSERT_EQ(runRender({path("in.f32"), path("builtin.f32"), "--no-report"}).exitCode, 0);
    r = runRender({path("in.f32"), path("short.f32"), "--json", "--params", path("short.dat")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("the effect ignores it"), std::string::npos) << r.err;
    ASSERT_TRUE(parseJson(r.out, &json)) << r.out;
    EXPECT_TRUE(json.at("parameter_file_ignored").boolean);
    EXPECT_EQ(readBytes(path("short.f32")), readBytes(path("builtin.f32")));
}

// The new settings reach the report: noise guard and strength as given.
TEST_F(ReportContents, SettingsAreReported) {
    writeF32(path("in.f32"), programme(24000, 48000, false));
    const RunResult r =
        runRender({path("in.f32"), path("o.f32"), "--json", "--noise-guard", "--strength", "40"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    Json json;
    ASSERT_TRUE(parseJson(r.out, &json)) << r.out;
    EXPECT_TRUE(json.at("noise_guard").boolean);
    EXPECT_EQ(json.at("strength").number, 40.0);
    EXPECT_TRUE(json.at("align").boolean);
    EXPECT_EQ(runRender({path("in.f32"), path("o.f32"), "--strength", "101"}).exitCode, 2);
}

}  // namespace
}  // namespace rendertest

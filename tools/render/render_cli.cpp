#include "tools/render/render_cli.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include "apo/bridge/parameter_file.h"
#include "tools/common/quote_text.h"
#include "tools/render/render_stages.h"
#include "tools/render/signal_cleanup.h"

namespace bwrender {

namespace {

// Inputs shorter than this finish before a progress bar would help.
constexpr double kProgressMinSeconds = 30.0;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr int kProgressWidth = 40;

class ProgressBar {
public:
    ProgressBar(std::FILE* err, bool enabled, int64_t total, int sampleRate)
        : m_err(err), m_enabled(enabled), m_total(total), m_sampleRate(sampleRate) {}

    void update(int64_t done) {
        if (!m_enabled) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (m_shown && now - m_last < kProgressInterval) {
            return;
        }
        m_last = now;
        m_shown = true;
        std::fprintf(m_err, "\r%s",
                     formatProgress(done, m_total, m_sampleRate, kProgressWidth).c_str());
        std::fflush(m_err);
    }

    void finish(int64_t done) {
        if (!m_enabled || !m_shown) {
            return;
        }
        std::fprintf(m_err, "\r%s\n",
                     formatProgress(done, m_total, m_sampleRate, kProgressWidth).c_str());
        std::fflush(m_err);
    }

private:
    std::FILE* m_err;
    bool m_enabled;
    int64_t m_total;
    int m_sampleRate;
    bool m_shown = false;
    std::chrono::steady_clock::time_point m_last{};
};

// Capture files a run created; a run that fails takes them away again.
class CaptureFiles {
public:
    CaptureFiles() = default;
    CaptureFiles(const CaptureFiles&) = delete;
    CaptureFiles& operator=(const CaptureFiles&) = delete;
    ~CaptureFiles() {
        if (!m_keep) {
            for (const std::string& path : m_paths) {
                (void)std::remove(path.c_str());
            }
        }
        for (const int slot : m_slots) {
            releaseCleanupPath(slot);
        }
    }
    void add(const std::string& path) {
        m_paths.push_back(path);
        m_slots.push_back(registerCleanupPath(path));
    }
    // Every capture holds 4 bytes (two 16-bit samples) for each frame the
    // chain was fed; a shorter one was cut, most likely by a full disk.
    bool check(int64_t framesFed, std::string* error) const {
        for (const std::string& path : m_paths) {
            struct stat st {};
            const int64_t expected = framesFed * 4;
            if (stat(path.c_str(), &st) != 0 || st.st_size < expected) {
                *error = "the capture " + bwtools::quoteForMessage(path) + " holds " +
                         std::to_string(static_cast<long long>(st.st_size)) + " of " +
                         std::to_string(static_cast<long long>(expected)) +
                         " bytes: it could not be written whole (is the disk full?)";
                return false;
            }
        }
        return true;
    }
    void keep() { m_keep = true; }

private:
    std::vector<std::string> m_paths;
    std::vector<int> m_slots;
    bool m_keep = false;
};

// Standard input copied to a scratch file, which the reader can seek in and
// which is removed again at the end (or by the interrupt handler).
class SpooledInput {
public:
    SpooledInput() = default;
    SpooledInput(const SpooledInput&) = delete;
    SpooledInput& operator=(const SpooledInput&) = delete;
    ~SpooledInput() {
        if (!m_path.empty()) {
            (void)unlink(m_path.c_str());
        }
        releaseCleanupPath(m_slot);
    }
    bool spool(bool raw, std::string* error) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/brightwave-in-XXXXXX" + (raw ? ".f32" : "");
        const int fd = mkstemps(pattern.data(), raw ? 4 : 0);
        if (fd < 0) {
            *error = std::string("cannot make room for standard input: ") + std::strerror(errno);
            return false;
        }
        m_path = pattern;
        m_slot = registerCleanupPath(m_path);
        char buffer[1 << 16];
        bool ok = true;
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                ok = got == 0;
                break;
            }
            if (::write(fd, buffer, static_cast<size_t>(got)) != got) {
                ok = false;
                break;
            }
        }
        const int saved = errno;
        ok = ::close(fd) == 0 && ok;
        if (!ok) {
            *error = std::string("cannot read standard input: ") + std::strerror(saved);
        }
        return ok;
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    int m_slot = -1;
};

std::string seconds(int64_t frames, int rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", rate > 0 ? static_cast<double>(frames) / rate : 0.0);
    return text;
}

// The parameter file through the effect's own reader: a file the effect
// cannot use is said so, and a name that leads nowhere is a mistake on the
// command line (the effect would quietly keep its curve).
bool checkParameterFile(const std::string& path, std::FILE* err, bool* ignored,
                        std::string* error) {
    const std::string name = bwtools::quoteForMessage(path);
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *error = "cannot open the parameter file " + name + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "the parameter file " + name + " is not a file";
        return false;
    }
    static ParameterStorage storage;
    const ParameterFileLoad load = readParameterFile(path.c_str(), storage);
    if (load.result == ParameterFileLoad::Result::Missing) {
        *error = "cannot open the parameter file " + name + ": " + std::strerror(errno);
        return false;
    }
    *ignored = load.result == ParameterFileLoad::Result::TooShort;
    if (*ignored) {
        std::fprintf(err,
                     "brightwave-render: warning: %s holds %u bytes, fewer than the %u of 1024 "
                     "ceilings: the effect ignores it and keeps the built-in curve, and so does "
                     "this render\n",
                     name.c_str(), load.bytes, kParameterFileMinBytes);
    }
    return true;
}

std::string clipAdvice(const OutputFormat& format) {
    const int major = format.sfFormat & SF_FORMAT_TYPEMASK;
    if (format.kind == OutputKind::Sndfile &&
        (major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_AIFF)) {
        return "--encoding float keeps them";
    }
    return "a .wav or .f32 output with --encoding float keeps them";
}

// Everything one run settles before any audio moves.
struct RunSetup {
    std::string inName;  // for messages
    int rate = 0;
    int effectRate = 0;
    ChannelPlan plan;
    OutputFormat format;
    int64_t latency = 0;
    bool parameterFileIgnored = false;
};

bool setUp(const RenderOptions& options, AudioReader& reader, const std::string& inputPath,
           std::FILE* err, RunSetup* setup, std::string* error) {
    setup->inName = options.input == "-" ? std::string("standard input")
                                         : bwtools::quoteForMessage(options.input);
    if (!options.parameterFile.empty() &&
        !checkParameterFile(options.parameterFile, err, &setup->parameterFileIgnored, error)) {
        return false;
    }
    if (options.input != "-" && options.output != "-" && sameFile(options.input, options.output)) {
        *error = "the output " + bwtools::quoteForMessage(options.output) + " is the input " +
                 setup->inName + ": name another file (the input is never overwritten)";
        return false;
    }
    if (!reader.open(inputPath, options.rawRate, error)) {
        return false;
    }
    const int rate = reader.sampleRate();
    if (options.rateGiven && !isRawName(inputPath) && options.rawRate != rate) {
        *error = "--rate " + std::to_string(options.rawRate) + " does not match " + setup->inName +
                 ", which is at " + std::to_string(rate) + " Hz (--rate is for raw .f32 input)";
        return false;
    }
    if (rate < 1000 || rate > 768000) {
        *error = setup->inName + " is at " + std::to_string(rate) +
                 " Hz, outside the 1000 to 768000 Hz the renderer converts";
        return false;
    }
    if (reader.frames() == 0) {
        *error = setup->inName + " holds no audio frames";
        return false;
    }
    const bool vorbisOrder = (reader.format() & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG;
    std::string why;
    if (!planChannels(reader.channels(), reader.channelMap(), vorbisOrder, options.channelMode,
                      &setup->plan, &why)) {
        *error = setup->inName + ": " + why;
        return false;
    }
    setup->rate = rate;
    setup->effectRate = effectRateFor(rate);
    // Standard output takes a WAV (raw float when the input is raw).
    const std::string outName = options.output == "-"
                                    ? std::string(isRawName(inputPath) ? "-.f32" : "-.wav")
                                    : options.output;
    if (!chooseOutputFormat(
            outName, reader, options.encoding, setup->plan.outputChannels, rate,
            options.channelMode == ChannelMode::Front ? setup->plan.layout : std::vector<int>(),
            &setup->format, error)) {
        return false;
    }
    setup->latency = chainLatencyFrames(options.periodFrames, options.limiter);
    return true;
}

ChainSettings chainSettingsFor(const RenderOptions& options, int effectRate) {
    ChainSettings settings;
    settings.sampleRate = effectRate;
    settings.parameterFile = options.parameterFile;
    settings.bypass = options.bypass;
    settings.periodFrames = options.periodFrames;
    settings.limiter = options.limiter;
    settings.noiseGuard = options.noiseGuard;
    settings.strength = options.strength;
    if (!options.captureDir.empty()) {
        settings.captureInput = options.captureDir + "/kordex_i.raw";
        settings.captureOutput = options.captureDir + "/kordex_o.raw";
    }
    return settings;
}

StreamReport streamReport(const std::string& file, const std::string& format, int rate,
                          int channels, int64_t frames, const StreamMeter& meter) {
    StreamReport s;
    s.file = file;
    s.format = format;
    s.sampleRate = rate;
    s.channels = channels;
    s.frames = frames;
    s.loudness = meter.figures();
    s.bands = meter.bandLevels();
    s.shortTerm = meter.shortTermSeries();
    return s;
}

}  // namespace

int effectRateFor(int rate) {
    if (rate == 44100 || rate == 48000) {
        return rate;
    }
    // 22050, 88200, 176400, 11025 ...: the 44100 family converts by a simple
    // ratio.
    if (rate % 11025 == 0 || 44100 % rate == 0) {
        return 44100;
    }
    return 48000;
}

std::string formatProgress(int64_t doneFrames, int64_t totalFrames, int sampleRate, int width) {
    double fraction = totalFrames > 0 ? static_cast<double>(doneFrames) / totalFrames : 1.0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    const int filled = static_cast<int>(fraction * width);
    std::string bar = "[";
    bar.append(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '.');
    bar += "]";
    const double rate = sampleRate > 0 ? sampleRate : 1;
    char tail[96];
    std::snprintf(tail, sizeof tail, " %3d%%  %.1f / %.1f s", static_cast<int>(fraction * 100.0),
                  static_cast<double>(doneFrames) / rate, static_cast<double>(totalFrames) / rate);
    return bar + tail;
}

int runRender(const RenderOptions& options, std::FILE* out, std::FILE* err) {
    installSignalCleanup();
    auto fail = [&](const std::string& message) {
        std::fprintf(err, "brightwave-render: %s\n", message.c_str());
        return kExitFailure;
    };
    std::string error;
    std::FILE* reportTo = options.output == "-" ? err : out;

    SpooledInput spooled;
    std::string inputPath = options.input;
    if (options.input == "-") {
        if (!spooled.spool(options.rateGiven, &error)) {
            return fail(error);
        }
        inputPath = spooled.path();
    }
    AudioReader reader;
    RunSetup setup;
    if (!setUp(options, reader, inputPath, err, &setup, &error)) {
        return fail(error);
    }
    const int rate = setup.rate;
    const int effectRate = setup.effectRate;
    const ChannelPlan& plan = setup.plan;
    const bool aligned = !options.engineTiming;

    // The meters run on their own threads, beside the chain and the files.
    const bool wantMeters = options.report || !options.jsonFile.empty();
    const bool wantSeries = options.json || !options.jsonFile.empty();
    StreamMeter inputMeter;
    StreamMeter outputMeter;
    if (wantMeters && (!inputMeter.open(rate, effectRate, wantSeries, true, &error) ||
                       !outputMeter.open(rate, effectRate, wantSeries, true, &error))) {
        return fail(error);
    }

    // Every file this run writes, none in place until all are done.
    AudioWriter writer;
    if (!writer.open(options.output, setup.format, &error)) {
        return fail(error);
    }
    AudioWriter effectInput;
    if (!options.effectInput.empty()) {
        OutputFormat raw;
        raw.kind = OutputKind::Raw;
        raw.channels = 2;
        raw.sampleRate = effectRate;
        if (!effectInput.open(options.effectInput, raw, &error)) {
            return fail(error);
        }
    }
    bwtools::OutputFile jsonFile;
    if (!options.jsonFile.empty() && !jsonFile.open(options.jsonFile, &error)) {
        return fail(error);
    }

    const ChainSettings settings = chainSettingsFor(options, effectRate);
    CaptureFiles captures;
    if (!settings.captureInput.empty()) {
        captures.add(settings.captureInput);
        captures.add(settings.captureOutput);
    }
    EngineChain chain;
    if (!chain.open(settings, &error)) {
        return fail(error);
    }

    // The stages, last first.
    WriteStage write(writer, plan, setup.format, wantMeters ? &outputMeter : nullptr);
    if (!plan.passThrough.empty() && !aligned && setup.latency > 0) {
        write.delayRest(static_cast<int64_t>(
            std::llround(static_cast<double>(setup.latency) * rate / effectRate)));
    }
    ResampleStage down;
    ResampleStage up;
    if (!up.open(rate, effectRate, &error) || !down.open(effectRate, rate, &error)) {
        return fail(error);
    }
    ChainStage chainStage(chain, options.periodFrames, aligned ? setup.latency : 0, down, write);
    ReadStage read(reader, plan, options.periodFrames);
    ProgressBar progress(err,
                         options.progress && isatty(fileno(err)) &&
                             reader.frames() >= static_cast<int64_t>(kProgressMinSeconds * rate),
                         reader.frames(), rate);

    std::vector<float> stereo;
    int64_t fed = 0;  // effect-rate frames of the input
    for (bool last = false; !last;) {
        const int64_t got = read.next(&stereo, &error);
        if (got < 0) {
            return fail(error);
        }
        // The channels passed through wait in the write stage.
        std::vector<float>& rest = read.rest();
        if (!rest.empty()) {
            write.rest()->insert(write.rest()->end(), rest.begin(), rest.end());
            rest.clear();
        }
        if (got > 0 && wantMeters) {
            inputMeter.add(stereo.data(), static_cast<size_t>(got));
        }
        last = got < static_cast<int64_t>(options.periodFrames);
        std::vector<float>& pending = chainStage.pending();
        const size_t before = pending.size();
        if (!up.push(stereo.data(), static_cast<size_t>(got), &pending, &error) ||
            (last && !up.flush(&pending, &error))) {
            return fail(error);
        }
        const int64_t added = static_cast<int64_t>((pending.size() - before) / 2);
        fed += added;
        if (!options.effectInput.empty() &&
            !effectInput.write(pending.data() + before, added, &error)) {
            return fail(error);
        }
        if (!chainStage.run(&error)) {
            return fail(error);
        }
        progress.update(read.framesRead());
    }
    const int64_t consumed = read.framesRead();
    write.setLimit(consumed);
    if (!chainStage.finish(fed, &error) || !write.finish(&error)) {
        return fail(error);
    }
    progress.finish(consumed);
    if (reader.declaredFrames() > consumed) {
        std::fprintf(err,
                     "brightwave-render: warning: %s says it holds %lld frames (%s) but ends "
                     "after %lld (%s): it is cut short; the frames present were rendered\n",
                     setup.inName.c_str(), static_cast<long long>(reader.declaredFrames()),
                     seconds(reader.declaredFrames(), rate).c_str(),
                     static_cast<long long>(consumed), seconds(consumed, rate).c_str());
    }
    if (!captures.check(chainStage.framesFed(), &error)) {
        return fail(error);
    }
    if (wantMeters && (!inputMeter.finish(&error) || !outputMeter.finish(&error))) {
        return fail(error);
    }

    RunReport report;
    if (wantMeters) {
        report.input = streamReport(options.input, reader.description(), rate, reader.channels(),
                                    consumed, inputMeter);
        report.output = streamReport(options.output, setup.format.description, rate,
                                     setup.format.channels, write.written(), outputMeter);
        report.periodFrames = options.periodFrames;
        report.bypass = options.bypass;
        report.limiter = options.limiter;
        report.noiseGuard = options.noiseGuard;
        report.strength = options.strength;
        report.align = aligned;
        report.latencyFrames = setup.latency;
        report.parameterFile = options.parameterFile;
        report.parameterFileIgnored = setup.parameterFileIgnored;
        report.clippedSamples = writer.clippedSamples();
        report.removedAboveHz = effectRate < rate ? effectRate / 2.0 : 0.0;
        report.channels = plan.identity ? std::string() : plan.description;
        report.effectRate = effectRate;
        report.bandEdgesHz = bandEdgesHz(effectRate, rate);
    }
    if (!writer.finish(&error) || (!options.effectInput.empty() && !effectInput.finish(&error))) {
        return fail(error);
    }
    if (!options.jsonFile.empty()) {
        const std::string json = formatReportJson(report);
        if (::write(jsonFile.fd(), json.data(), json.size()) != static_cast<ssize_t>(json.size())) {
            return fail("cannot write " + bwtools::quoteForMessage(options.jsonFile) + ": " +
                        std::strerror(errno));
        }
    }
    // The report is given before anything is committed: when it cannot be,
    // the run fails and leaves nothing behind.
    if (options.report) {
        const std::string text = options.json ? formatReportJson(report) : formatReportText(report);
        if (!bwtools::writeAllText(reportTo, text)) {
            return fail(std::string("cannot write the report: ") + std::strerror(errno) +
                        "; nothing was written");
        }
    }
    if (!bwtools::commitGroup(
            {options.jsonFile.empty() ? nullptr : &jsonFile,
             options.effectInput.empty() ? nullptr : &effectInput.file(), &writer.file()},
            &error)) {
        return fail(error);
    }
    captures.keep();
    if (writer.clippedSamples() > 0) {
        std::fprintf(err,
                     "brightwave-render: warning: %lld samples beyond full scale were clipped in "
                     "%s (%s); %s\n",
                     static_cast<long long>(writer.clippedSamples()),
                     bwtools::quoteForMessage(options.output).c_str(),
                     setup.format.description.c_str(), clipAdvice(setup.format).c_str());
    }
    return kExitOk;
}

int renderMain(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    RenderOptions options;
    std::string error;
    switch (parseRenderArgs(args, &options, &error)) {
    case ParseOutcome::Help:
        return bwtools::writeAllText(stdout, renderUsage()) ? kExitOk : kExitFailure;
    case ParseOutcome::Version:
        return bwtools::writeAllText(stdout, renderVersion()) ? kExitOk : kExitFailure;
    case ParseOutcome::Error:
        std::fprintf(stderr,
                     "brightwave-render: %s\n(brightwave-render --help lists the options)\n",
                     error.c_str());
        return kExitUsage;
    case ParseOutcome::Run:
        break;
    }
    if (!options.intoDir.empty()) {
        return runBatch(options, stdout, stderr);
    }
    return runRender(options, stdout, stderr);
}

}  // namespace bwrender

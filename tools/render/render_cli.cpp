#include "tools/render/render_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "tools/render/loudness.h"
#include "tools/render/report.h"

namespace bwrender {

namespace {

// Inputs shorter than this finish before a progress bar would help.
constexpr double kProgressMinSeconds = 30.0;
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
constexpr int kProgressWidth = 40;

// What --align feeds after the input to push the chain's tail out. It is
// zero once converted to 16 bits, so the core processes true silence; an
// exact 0.0 would not do, because the bridge answers an all-zero chunk by
// resetting the core and never calls it, which would drop the tail instead.
constexpr float kFlushSample = 1.0e-10f;

bool parseCount(const std::string& text, uint64_t low, uint64_t high, uint64_t* value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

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

// Takes the chain's output in stream order and passes it on to the file and
// the meter, less the frames --align drops at the start and never beyond the
// limit (the input's length, once known).
class OutputSink {
public:
    OutputSink(AudioWriter& writer, LoudnessMeter* meter, int64_t dropFrames)
        : m_writer(writer), m_meter(meter), m_drop(dropFrames) {}

    bool take(const float* stereo, int64_t frames, std::string* error) {
        if (m_drop > 0) {
            const int64_t skip = frames < m_drop ? frames : m_drop;
            stereo += skip * 2;
            frames -= skip;
            m_drop -= skip;
        }
        if (frames > m_limit - m_written) {
            frames = m_limit - m_written;
        }
        if (frames <= 0) {
            return true;
        }
        if (!m_writer.write(stereo, frames, error)) {
            return false;
        }
        if (m_meter != nullptr) {
            m_meter->add(stereo, static_cast<size_t>(frames));
        }
        m_written += frames;
        return true;
    }

    void setLimit(int64_t frames) { m_limit = frames; }
    int64_t written() const { return m_written; }

private:
    AudioWriter& m_writer;
    LoudnessMeter* m_meter;
    int64_t m_drop;
    int64_t m_limit = std::numeric_limits<int64_t>::max();
    int64_t m_written = 0;
};

const char* outputFormatName(OutputKind kind) {
    switch (kind) {
    case OutputKind::Wav:
        return "WAV, 32-bit float";
    case OutputKind::Flac:
        return "FLAC, 24-bit";
    case OutputKind::Raw:
        return "raw 32-bit float stereo";
    }
    return "";
}

}  // namespace

std::string renderUsage() {
    return "usage: brightwave-render IN OUT [options]\n"
           "\n"
           "Runs IN through the effect's processing chain, offline, and writes OUT: the\n"
           "same float-to-16-bit conversion, core and chunking as the installed effect,\n"
           "called once per engine period, so that OUT holds what the audio engine\n"
           "would play (the chain's latency included, see --align).\n"
           "\n"
           "IN   WAV, FLAC or anything else libsndfile reads, any sample format, at\n"
           "     44100 or 48000 Hz, stereo or mono (mono is made stereo: both channels\n"
           "     get the same samples). A name ending in .f32 is raw interleaved 32-bit\n"
           "     float stereo, little-endian, as the engine host reads and writes it.\n"
           "OUT  by extension: .wav 32-bit float WAV (nothing lost), .flac 24-bit FLAC\n"
           "     (samples beyond full scale are clipped, with a warning), .f32 raw float.\n"
           "\n"
           "options:\n"
           "  --period FRAMES  engine period, 1 to 16384 frames (default 480). IN is\n"
           "                   fed in consecutive periods of this length; the last,\n"
           "                   shorter one is filled up with silence to the full period,\n"
           "                   as the engine delivers it, and OUT cut back to IN's length.\n"
           "  --rate R         sample rate of a raw .f32 IN: 44100 or 48000 (default\n"
           "                   48000). Other files carry their rate.\n"
           "  --params FILE    parameter file of per-bin ceilings (default: none, the\n"
           "                   built-in ceiling curve).\n"
           "  --bypass         the same chain with the core switched to bypass after the\n"
           "                   parameters are loaded: the dry signal through the 16-bit\n"
           "                   conversion and the block buffering, delayed by one more\n"
           "                   block for the transform it skips, so that its latency\n"
           "                   equals that of the processed output and A/B comparisons\n"
           "                   line up.\n"
           "  --limiter        the output limiter (as \"Limiter\" = 1 for the installed\n"
           "                   effect): no sample above -1 dBFS, 64 frames more latency.\n"
           "  --align          drop the chain's latency from the start of OUT and flush\n"
           "                   its tail, so that OUT lines up with IN, frame for frame,\n"
           "                   at IN's length. The tail is flushed with samples that\n"
           "                   are zero in 16 bits. Off by default: the default OUT is\n"
           "                   what the engine plays. Even aligned, the first two blocks\n"
           "                   of a stream are the effect's fade-in and pass dry.\n"
           "  --report         loudness report of IN and OUT on standard output\n"
           "                   (default): integrated loudness (LUFS), loudness range\n"
           "                   (LU), sample peak (dBFS) and true peak (dBTP).\n"
           "  --no-report      no report.\n"
           "  --json           the report as one JSON object (implies --report); the\n"
           "                   levels of silence are null.\n"
           "  --capture DIR    also write the 16-bit signal before and after the core to\n"
           "                   DIR/kordex_i.raw and DIR/kordex_o.raw (raw stereo int16).\n"
           "  --no-progress    no progress bar (shown on standard error for inputs\n"
           "                   longer than 30 s, when it is a terminal).\n"
           "  --help           this text.\n"
           "\n"
           "exit codes: 0 done, 1 input refused or a file error (no OUT is left behind),\n"
           "2 wrong command line.\n";
}

std::string formatProgress(int64_t doneFrames, int64_t totalFrames, int sampleRate, int width) {
    double fraction = totalFrames > 0 ? static_cast<double>(doneFrames) / totalFrames : 1.0;
    if (fraction < 0.0) {
        fraction = 0.0;
    }
    if (fraction > 1.0) {
        fraction = 1.0;
    }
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

ParseOutcome parseRenderArgs(const std::vector<std::string>& args, RenderOptions* options,
                             std::string* error) {
    RenderOptions parsed;
    std::vector<std::string> positional;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) {
                *error = arg + " needs a value";
                return false;
            }
            *out = args[++i];
            return true;
        };
        std::string text;
        uint64_t number = 0;
        if (arg == "--help" || arg == "-h") {
            return ParseOutcome::Help;
        } else if (arg == "--period") {
            if (!value(&text)) {
                return ParseOutcome::Error;
            }
            if (!parseCount(text, kMinPeriodFrames, kMaxPeriodFrames, &number)) {
                *error = "--period takes a number of frames from 1 to 16384, not \"" + text + "\"";
                return ParseOutcome::Error;
            }
            parsed.periodFrames = static_cast<uint32_t>(number);
        } else if (arg == "--rate") {
            if (!value(&text)) {
                return ParseOutcome::Error;
            }
            if (!parseCount(text, 1, 100000000, &number)) {
                *error = "--rate takes a sample rate in Hz, not \"" + text + "\"";
                return ParseOutcome::Error;
            }
            parsed.rawRate = static_cast<int>(number);
            parsed.rateGiven = true;
        } else if (arg == "--params") {
            if (!value(&parsed.parameterFile)) {
                return ParseOutcome::Error;
            }
            if (parsed.parameterFile.empty()) {
                *error = "--params needs a file name";
                return ParseOutcome::Error;
            }
        } else if (arg == "--capture") {
            if (!value(&parsed.captureDir)) {
                return ParseOutcome::Error;
            }
            if (parsed.captureDir.empty()) {
                *error = "--capture needs a folder";
                return ParseOutcome::Error;
            }
        } else if (arg == "--bypass") {
            parsed.bypass = true;
        } else if (arg == "--limiter") {
            parsed.limiter = true;
        } else if (arg == "--align") {
            parsed.align = true;
        } else if (arg == "--report") {
            parsed.report = true;
        } else if (arg == "--no-report") {
            parsed.report = false;
        } else if (arg == "--json") {
            parsed.report = true;
            parsed.json = true;
        } else if (arg == "--no-progress") {
            parsed.progress = false;
        } else if (arg.size() > 1 && arg[0] == '-') {
            *error = "unknown option " + arg;
            return ParseOutcome::Error;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        *error = positional.size() < 2 ? "needs an input and an output file"
                                       : "takes one input and one output file, not " +
                                             std::to_string(positional.size()) + " names";
        return ParseOutcome::Error;
    }
    parsed.input = positional[0];
    parsed.output = positional[1];
    if (!outputKindForName(parsed.output, &parsed.outputKind, error)) {
        return ParseOutcome::Error;
    }
    if (parsed.align && chainLatencyFrames(parsed.periodFrames) < 0) {
        *error = "--align needs a period below 1024 frames or a multiple of 1024: at " +
                 std::to_string(parsed.periodFrames) +
                 " frames its 1024-frame chunks skip the block buffering and the rest does "
                 "not, so the output is no delayed copy of the input";
        return ParseOutcome::Error;
    }
    *options = parsed;
    return ParseOutcome::Run;
}

int runRender(const RenderOptions& options, std::FILE* out, std::FILE* err) {
    auto fail = [&](const std::string& message) {
        std::fprintf(err, "brightwave-render: %s\n", message.c_str());
        return kExitFailure;
    };
    std::string error;

    if (!options.parameterFile.empty()) {
        // The chain itself takes a missing file for the built-in curve, as the
        // effect does; on the command line it is a mistake.
        struct stat st {};
        std::FILE* probe = std::fopen(options.parameterFile.c_str(), "rb");
        if (probe == nullptr) {
            return fail("cannot open the parameter file " + options.parameterFile + ": " +
                        std::strerror(errno));
        }
        const bool regular = fstat(fileno(probe), &st) == 0 && S_ISREG(st.st_mode);
        std::fclose(probe);
        if (!regular) {
            return fail("the parameter file " + options.parameterFile + " is not a file");
        }
        if (st.st_size < 4096) {
            std::fprintf(err,
                         "brightwave-render: warning: %s holds %lld bytes, less than the 4096 "
                         "of 1024 ceilings; the bins it does not reach read 64.25\n",
                         options.parameterFile.c_str(), static_cast<long long>(st.st_size));
        }
    }

    AudioReader reader;
    if (!reader.open(options.input, options.rawRate, &error)) {
        return fail(error);
    }
    const int rate = reader.sampleRate();
    if (options.rateGiven && !isRawName(options.input) && options.rawRate != rate) {
        return fail("--rate " + std::to_string(options.rawRate) + " does not match " +
                    options.input + ", which is at " + std::to_string(rate) +
                    " Hz (--rate is for raw .f32 input)");
    }
    if (rate != 44100 && rate != 48000) {
        return fail(options.input + " is at " + std::to_string(rate) +
                    " Hz: the effect runs at 44100 or 48000 Hz only (resample it first)");
    }
    if (reader.channels() != 1 && reader.channels() != 2) {
        return fail(options.input + " has " + std::to_string(reader.channels()) +
                    " channels: the effect takes stereo, or mono made stereo (mix it down first)");
    }

    LoudnessMeter inputMeter;
    LoudnessMeter outputMeter;
    if (options.report && (!inputMeter.open(rate, &error) || !outputMeter.open(rate, &error))) {
        return fail(error);
    }

    AudioWriter writer;
    if (!writer.open(options.output, options.outputKind, rate, &error)) {
        return fail(error);
    }

    ChainSettings settings;
    settings.sampleRate = rate;
    settings.parameterFile = options.parameterFile;
    settings.bypass = options.bypass;
    settings.limiter = options.limiter;
    if (!options.captureDir.empty()) {
        settings.captureInput = options.captureDir + "/kordex_i.raw";
        settings.captureOutput = options.captureDir + "/kordex_o.raw";
    }
    EngineChain chain;
    if (!chain.open(settings, &error)) {
        return fail(error);
    }

    const int64_t latency = chainLatencyFrames(options.periodFrames, options.limiter);
    const uint32_t period = options.periodFrames;
    std::vector<float> in(static_cast<size_t>(period) * 2);
    std::vector<float> processed(static_cast<size_t>(period) * 2);
    OutputSink sink(writer, options.report ? &outputMeter : nullptr, options.align ? latency : 0);
    ProgressBar progress(err,
                         options.progress && isatty(fileno(err)) &&
                             reader.frames() >= static_cast<int64_t>(kProgressMinSeconds * rate),
                         reader.frames(), rate);

    int64_t consumed = 0;
    for (;;) {
        const int64_t got = reader.readStereo(in.data(), period, &error);
        if (got < 0) {
            return fail(error);
        }
        const bool last = got < static_cast<int64_t>(period);
        if (got > 0) {
            if (options.report) {
                inputMeter.add(in.data(), static_cast<size_t>(got));
            }
            consumed += got;
            uint32_t frames = static_cast<uint32_t>(got);
            if (last && options.align) {
                // A shorter last call would make the chain configure itself
                // anew and lose what it holds; aligned, the period is filled
                // up with the flush instead.
                std::fill(in.begin() + got * 2, in.end(), kFlushSample);
                frames = period;
            }
            chain.processPeriod(in.data(), processed.data(), frames);
            if (last) {
                sink.setLimit(consumed);
            }
            if (!sink.take(processed.data(), frames, &error)) {
                return fail(error);
            }
            progress.update(consumed);
        }
        if (last) {
            break;
        }
    }
    sink.setLimit(consumed);
    if (options.align) {
        std::fill(in.begin(), in.end(), kFlushSample);
        while (sink.written() < consumed) {
            chain.processPeriod(in.data(), processed.data(), period);
            if (!sink.take(processed.data(), period, &error)) {
                return fail(error);
            }
        }
    }
    progress.finish(consumed);

    if (!writer.commit(&error)) {
        return fail(error);
    }
    if (writer.clippedSamples() > 0) {
        std::fprintf(err,
                     "brightwave-render: warning: %lld samples beyond full scale were clipped in "
                     "the 24-bit FLAC output; write .wav or .f32 to keep them\n",
                     static_cast<long long>(writer.clippedSamples()));
    }

    if (options.report) {
        RunReport report;
        report.input.file = options.input;
        report.input.format = reader.description();
        report.input.sampleRate = rate;
        report.input.channels = reader.channels();
        report.input.frames = consumed;
        report.input.loudness = inputMeter.figures();
        report.output.file = options.output;
        report.output.format = outputFormatName(options.outputKind);
        report.output.sampleRate = rate;
        report.output.channels = 2;
        report.output.frames = sink.written();
        report.output.loudness = outputMeter.figures();
        report.periodFrames = period;
        report.bypass = options.bypass;
        report.limiter = options.limiter;
        report.align = options.align;
        report.latencyFrames = latency;
        report.parameterFile = options.parameterFile;
        const std::string text = options.json ? formatReportJson(report) : formatReportText(report);
        std::fputs(text.c_str(), out);
        std::fflush(out);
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
        std::fputs(renderUsage().c_str(), stdout);
        return kExitOk;
    case ParseOutcome::Error:
        std::fprintf(stderr,
                     "brightwave-render: %s\n(brightwave-render --help lists the options)\n",
                     error.c_str());
        return kExitUsage;
    case ParseOutcome::Run:
        break;
    }
    return runRender(options, stdout, stderr);
}

}  // namespace bwrender

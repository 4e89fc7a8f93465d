#include "tools/render/render_cli.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include "tools/common/quote_text.h"
#include "tools/render/loudness.h"
#include "tools/render/report.h"
#include "tools/render/resampler.h"
#include "tools/render/signal_cleanup.h"
#include "tools/render/stream_meter.h"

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

}  // namespace

namespace {

// Processed stereo at the stream's rate on its way to the file: joined with
// the channels passed through (front mode) or made mono again, metered, and
// never beyond the limit (the input's length, once known).
class OutputStage {
public:
    OutputStage(AudioWriter& writer, const ChannelPlan& plan, StreamMeter* meter)
        : m_writer(writer), m_plan(plan), m_meter(meter), m_restChannels(plan.passThrough.size()) {}

    // Frames of silence the passed-through channels start with, so that they
    // keep in step with the processed pair's latency.
    void delayRest(int64_t frames) {
        m_rest.insert(m_rest.end(), static_cast<size_t>(frames) * m_restChannels, 0.0f);
    }
    std::vector<float>& rest() { return m_rest; }

    bool take(const float* stereo, int64_t frames, std::string* error) {
        if (frames > m_limit - m_written) {
            frames = m_limit - m_written;
        }
        if (frames <= 0) {
            return true;
        }
        const float* samples = stereo;
        if (m_plan.outputChannels == 1 || m_restChannels > 0) {
            m_joined.resize(static_cast<size_t>(frames) *
                            static_cast<size_t>(m_plan.outputChannels));
            const size_t available =
                (m_rest.size() / std::max<size_t>(m_restChannels, 1)) - m_restHead;
            if (m_restChannels > 0 && available < static_cast<size_t>(frames)) {
                // Only a rounding frame of the resampler gets here.
                m_rest.insert(m_rest.end(),
                              (static_cast<size_t>(frames) - available) * m_restChannels, 0.0f);
            }
            joinFrames(m_plan, stereo, m_rest.data() + m_restHead * m_restChannels, frames,
                       m_joined.data());
            if (m_restChannels > 0) {
                m_restHead += static_cast<size_t>(frames);
                if (m_restHead >= kCompactFrames) {
                    m_rest.erase(m_rest.begin(), m_rest.begin() + static_cast<std::ptrdiff_t>(
                                                                      m_restHead * m_restChannels));
                    m_restHead = 0;
                }
            }
            samples = m_joined.data();
        }
        // A raw output of a mono source carries the pair as it is.
        if (m_plan.outputChannels == 1 && m_stereoOut) {
            samples = stereo;
        }
        if (!m_writer.write(samples, frames, error)) {
            return false;
        }
        if (m_meter != nullptr) {
            m_meter->add(stereo, static_cast<size_t>(frames));
        }
        m_written += frames;
        return true;
    }

    // Pads with silence up to the limit: the resampler's last frame may round
    // away.
    bool finish(std::string* error) {
        if (m_limit == std::numeric_limits<int64_t>::max() || m_written >= m_limit) {
            return true;
        }
        const std::vector<float> silence(static_cast<size_t>(m_limit - m_written) * 2, 0.0f);
        return take(silence.data(), m_limit - m_written, error);
    }

    void setLimit(int64_t frames) { m_limit = frames; }
    void setStereoOut(bool stereo) { m_stereoOut = stereo; }
    int64_t written() const { return m_written; }

private:
    static constexpr size_t kCompactFrames = 1 << 16;

    AudioWriter& m_writer;
    const ChannelPlan& m_plan;
    StreamMeter* m_meter;
    size_t m_restChannels;
    std::vector<float> m_rest;
    size_t m_restHead = 0;
    std::vector<float> m_joined;
    bool m_stereoOut = false;
    int64_t m_limit = std::numeric_limits<int64_t>::max();
    int64_t m_written = 0;
};

// Takes the chain's output in stream order and passes it on, less the
// frames --align drops at the start and never beyond the limit (the
// effect-rate length of the input, once known), back to the stream's rate
// when it was resampled.
class ChainSink {
public:
    ChainSink(OutputStage& next, Resampler* back, int64_t dropFrames)
        : m_next(next), m_back(back), m_drop(dropFrames) {}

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
        m_written += frames;
        if (m_back == nullptr) {
            return m_next.take(stereo, frames, error);
        }
        m_converted.clear();
        return m_back->process(stereo, static_cast<size_t>(frames), &m_converted, error) &&
               m_next.take(m_converted.data(), static_cast<int64_t>(m_converted.size() / 2), error);
    }

    bool finish(std::string* error) {
        if (m_back == nullptr) {
            return true;
        }
        m_converted.clear();
        return m_back->flush(&m_converted, error) &&
               m_next.take(m_converted.data(), static_cast<int64_t>(m_converted.size() / 2), error);
    }

    void setLimit(int64_t frames) { m_limit = frames; }
    int64_t written() const { return m_written; }

private:
    OutputStage& m_next;
    Resampler* m_back;
    int64_t m_drop;
    int64_t m_limit = std::numeric_limits<int64_t>::max();
    int64_t m_written = 0;
    std::vector<float> m_converted;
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
    void keep() { m_keep = true; }

private:
    std::vector<std::string> m_paths;
    std::vector<int> m_slots;
    bool m_keep = false;
};

bool parseChoice(const std::string& text, std::initializer_list<const char*> names, int* index) {
    int i = 0;
    for (const char* name : names) {
        if (text == name) {
            *index = i;
            return true;
        }
        ++i;
    }
    return false;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes all of text to file; false on any failure, including a full disk
// or a closed pipe noticed only at the flush.
bool writeAll(std::FILE* file, const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
        return false;
    }
    return std::fflush(file) == 0 && std::ferror(file) == 0;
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

std::string renderUsage() {
    return "usage: brightwave-render IN OUT [options]\n"
           "       brightwave-render --into DIR IN... [options]\n"
           "\n"
           "Runs IN through the effect's processing chain, offline, and writes OUT: the\n"
           "same float-to-16-bit conversion, core and chunking as the installed effect,\n"
           "called once per engine period, so that OUT holds what the audio engine\n"
           "would play (the chain's latency included, see --align).\n"
           "\n"
           "IN   WAV, FLAC, Ogg, MP3 or anything else libsndfile reads, any sample\n"
           "     format, rate and channel count. The effect runs at 44100 or 48000 Hz:\n"
           "     other rates are resampled (libsoxr, high quality) to 44100 Hz (for\n"
           "     the 44100 family: 22050, 88200 ...) or 48000 Hz, and back. Mono is\n"
           "     processed as stereo with both channels alike; more channels are mixed\n"
           "     down to stereo (see --channels). A name ending in .f32 is raw\n"
           "     interleaved 32-bit float stereo, little-endian, as the engine host\n"
           "     reads and writes it.\n"
           "OUT  container by extension: .wav, .flac, .ogg, .mp3, .aiff or .f32 (raw\n"
           "     float stereo). It is written at IN's rate, with IN's encoding when the\n"
           "     container takes it (so a 16-bit WAV gives a 16-bit WAV), else 32-bit\n"
           "     float (WAV, AIFF), 24-bit (FLAC), Vorbis or MPEG layer III. Integer\n"
           "     and lossy outputs clip samples beyond full scale, with a warning;\n"
           "     --encoding float keeps them. OUT may not be IN (under any name).\n"
           "\n"
           "options:\n"
           "  --period FRAMES  engine period, 1 to 16384 frames (default 480). IN is\n"
           "                   fed in consecutive periods of this length; the last,\n"
           "                   shorter one is filled up with silence to the full period,\n"
           "                   as the engine delivers it, and OUT cut back to IN's length.\n"
           "  --rate R         sample rate of a raw .f32 IN (default 48000). Other\n"
           "                   files carry their rate.\n"
           "  --channels mix|front\n"
           "                   mix (default): more than two channels are mixed down to\n"
           "                   stereo, the fronts on their side, centre at -3 dB into\n"
           "                   both, surrounds at -3 dB into their side, LFE left out;\n"
           "                   OUT is stereo. front: only the front left and right are\n"
           "                   processed; the other channels pass through unchanged,\n"
           "                   delayed like the pair, and OUT keeps IN's channels.\n"
           "  --encoding same|float|pcm16|pcm24\n"
           "                   OUT's sample encoding (default same, as above).\n"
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
           "                   (LU), sample peak (dBFS), true peak (dBTP), and the level\n"
           "                   of the low band, the high band and what lies above.\n"
           "  --no-report      no report.\n"
           "  --json           the report as one JSON object (implies --report), with\n"
           "                   the short-term loudness (3 s) every 100 ms of IN and OUT;\n"
           "                   the levels of silence are null.\n"
           "  --json-to FILE   also write that JSON object to FILE.\n"
           "  --effect-input FILE.f32\n"
           "                   also write the stereo signal the chain is fed (after\n"
           "                   mixdown and resampling, at the effect's rate) as raw\n"
           "                   float: what the engine host would play through the DLL.\n"
           "  --capture DIR    also write the 16-bit signal before and after the core to\n"
           "                   DIR/kordex_i.raw and DIR/kordex_o.raw (raw stereo int16).\n"
           "  --into DIR       batch: each IN to DIR/ its own name, on all cores (one\n"
           "                   process per file); reports in the order of the inputs.\n"
           "  --jobs N         files at a time in batch mode (default: one per core).\n"
           "  --no-progress    no progress bar (shown on standard error for inputs\n"
           "                   longer than 30 s, when it is a terminal).\n"
           "  --help           this text.\n"
           "\n"
           "exit codes: 0 done, 1 input refused or a file error (no OUT is left behind,\n"
           "not even when interrupted), 2 wrong command line.\n";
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

namespace {

// The JSON report file, whole or not at all, as the audio output.
bool writeTextAtomically(const std::string& path, const std::string& text, std::string* error) {
    const std::string scratch = path + ".tmp-" + std::to_string(getpid());
    const int slot = registerCleanupPath(scratch);
    const std::string name = bwtools::quoteForMessage(path);
    std::FILE* file = std::fopen(scratch.c_str(), "wb");
    bool ok = file != nullptr;
    if (ok) {
        ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        ok = std::fclose(file) == 0 && ok;
    }
    if (ok && std::rename(scratch.c_str(), path.c_str()) != 0) {
        ok = false;
    }
    if (!ok) {
        *error = "cannot write " + name + ": " + std::strerror(errno);
        (void)std::remove(scratch.c_str());
    }
    releaseCleanupPath(slot);
    return ok;
}

}  // namespace

ParseOutcome parseRenderArgs(const std::vector<std::string>& args, RenderOptions* options,
                             std::string* error) {
    RenderOptions parsed;
    std::vector<std::string> positional;
    bool onlyNames = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (onlyNames) {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyNames = true;
            continue;
        }
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) {
                *error = arg + " needs a value";
                return false;
            }
            *out = args[++i];
            return true;
        };
        // What a batch worker is told: every option but --into, --jobs and
        // --json-to (the batch writes the reports itself).
        const size_t optionStart = i;
        bool passOn = true;
        std::string text;
        uint64_t number = 0;
        int choice = 0;
        if (arg == "--help" || arg == "-h") {
            return ParseOutcome::Help;
        } else if (arg == "--period") {
            if (!value(&text)) {
                return ParseOutcome::Error;
            }
            if (!parseCount(text, kMinPeriodFrames, kMaxPeriodFrames, &number)) {
                *error = "--period takes a number of frames from 1 to 16384, not " +
                         bwtools::quoteForMessage(text);
                return ParseOutcome::Error;
            }
            parsed.periodFrames = static_cast<uint32_t>(number);
        } else if (arg == "--rate") {
            if (!value(&text)) {
                return ParseOutcome::Error;
            }
            if (!parseCount(text, 1000, 768000, &number)) {
                *error = "--rate takes a sample rate from 1000 to 768000 Hz, not " +
                         bwtools::quoteForMessage(text);
                return ParseOutcome::Error;
            }
            parsed.rawRate = static_cast<int>(number);
            parsed.rateGiven = true;
        } else if (arg == "--channels") {
            if (!value(&text)) {
                return ParseOutcome::Error;
            }
            if (!parseChoice(text, {"mix", "front"}, &choice)) {
                *error = "--channels takes mix or front, not " + bwtools::quoteForMessage(text);
                return ParseOutcome::Error;
            }
            parsed.channelMode = choice == 0 ? ChannelMode::Mixdown : ChannelMode::Front;
        } else if (arg == "--encoding") {
            if (!value(&text)) {
                return ParseOutcome::Error;
            }
            if (!parseChoice(text, {"same", "float", "pcm16", "pcm24"}, &choice)) {
                *error = "--encoding takes same, float, pcm16 or pcm24, not " +
                         bwtools::quoteForMessage(text);
                return ParseOutcome::Error;
            }
            parsed.encoding = static_cast<Encoding>(choice);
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
        } else if (arg == "--json-to") {
            passOn = false;
            if (!value(&parsed.jsonFile)) {
                return ParseOutcome::Error;
            }
            if (parsed.jsonFile.empty()) {
                *error = "--json-to needs a file name";
                return ParseOutcome::Error;
            }
        } else if (arg == "--effect-input") {
            passOn = false;
            if (!value(&parsed.effectInput)) {
                return ParseOutcome::Error;
            }
            if (!isRawName(parsed.effectInput)) {
                *error = "--effect-input writes raw float stereo: its name must end in .f32";
                return ParseOutcome::Error;
            }
        } else if (arg == "--into") {
            passOn = false;
            if (!value(&parsed.intoDir)) {
                return ParseOutcome::Error;
            }
            if (parsed.intoDir.empty()) {
                *error = "--into needs a folder";
                return ParseOutcome::Error;
            }
        } else if (arg == "--jobs") {
            passOn = false;
            if (!value(&text)) {
                return ParseOutcome::Error;
            }
            if (!parseCount(text, 1, 1024, &number)) {
                *error =
                    "--jobs takes a number from 1 to 1024, not " + bwtools::quoteForMessage(text);
                return ParseOutcome::Error;
            }
            parsed.jobs = static_cast<unsigned>(number);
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
            *error = "unknown option " + bwtools::quoteForMessage(arg);
            return ParseOutcome::Error;
        } else {
            passOn = false;
            positional.push_back(arg);
        }
        if (passOn) {
            parsed.passOn.insert(parsed.passOn.end(),
                                 args.begin() + static_cast<std::ptrdiff_t>(optionStart),
                                 args.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        }
    }
    if (!parsed.intoDir.empty()) {
        if (positional.empty()) {
            *error = "--into needs at least one input file";
            return ParseOutcome::Error;
        }
        if (!parsed.captureDir.empty() || !parsed.effectInput.empty()) {
            *error = std::string(parsed.captureDir.empty() ? "--effect-input" : "--capture") +
                     " names one file for one stream; it does not go with --into";
            return ParseOutcome::Error;
        }
        parsed.inputs = positional;
        for (const std::string& input : positional) {
            if (!checkOutputName(input, error)) {
                *error = "in batch mode each output is named like its input: " + *error;
                return ParseOutcome::Error;
            }
        }
    } else {
        if (positional.size() != 2) {
            *error = positional.size() < 2 ? "needs an input and an output file (or --into DIR)"
                                           : "takes one input and one output file, not " +
                                                 std::to_string(positional.size()) +
                                                 " names (--into DIR takes several inputs)";
            return ParseOutcome::Error;
        }
        parsed.input = positional[0];
        parsed.output = positional[1];
        if (!checkOutputName(parsed.output, error)) {
            return ParseOutcome::Error;
        }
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
    installSignalCleanup();
    auto fail = [&](const std::string& message) {
        std::fprintf(err, "brightwave-render: %s\n", message.c_str());
        return kExitFailure;
    };
    std::string error;
    const std::string inName = bwtools::quoteForMessage(options.input);

    if (!options.parameterFile.empty()) {
        // The chain itself takes a missing file for the built-in curve, as the
        // effect does; on the command line it is a mistake.
        const std::string paramName = bwtools::quoteForMessage(options.parameterFile);
        struct stat st {};
        std::FILE* probe = std::fopen(options.parameterFile.c_str(), "rb");
        if (probe == nullptr) {
            return fail("cannot open the parameter file " + paramName + ": " +
                        std::strerror(errno));
        }
        const bool regular = fstat(fileno(probe), &st) == 0 && S_ISREG(st.st_mode);
        std::fclose(probe);
        if (!regular) {
            return fail("the parameter file " + paramName + " is not a file");
        }
        if (st.st_size < 4096) {
            std::fprintf(err,
                         "brightwave-render: warning: %s holds %lld bytes, less than the 4096 "
                         "of 1024 ceilings; the bins it does not reach read 64.25\n",
                         paramName.c_str(), static_cast<long long>(st.st_size));
        }
    }

    if (sameFile(options.input, options.output)) {
        return fail("the output " + bwtools::quoteForMessage(options.output) + " is the input " +
                    inName + ": name another file (the input is never overwritten)");
    }

    AudioReader reader;
    if (!reader.open(options.input, options.rawRate, &error)) {
        return fail(error);
    }
    const int rate = reader.sampleRate();
    if (options.rateGiven && !isRawName(options.input) && options.rawRate != rate) {
        return fail("--rate " + std::to_string(options.rawRate) + " does not match " + inName +
                    ", which is at " + std::to_string(rate) + " Hz (--rate is for raw .f32 input)");
    }
    if (rate < 1000 || rate > 768000) {
        return fail(inName + " is at " + std::to_string(rate) +
                    " Hz, outside the 1000 to 768000 Hz the renderer converts");
    }
    ChannelPlan plan;
    const bool vorbisOrder = (reader.format() & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG;
    if (!planChannels(reader.channels(), reader.channelMap(), vorbisOrder, options.channelMode,
                      &plan, &error)) {
        return fail(inName + ": " + error);
    }
    const int effectRate = effectRateFor(rate);
    const bool resample = effectRate != rate;

    OutputFormat format;
    if (!chooseOutputFormat(
            options.output, reader, options.encoding, plan.outputChannels, rate,
            options.channelMode == ChannelMode::Front ? plan.layout : std::vector<int>(), &format,
            &error)) {
        return fail(error);
    }

    const bool wantJson = options.json || !options.jsonFile.empty();
    // The meters run on their own threads, beside the chain and the files.
    StreamMeter inputMeter;
    StreamMeter outputMeter;
    if (options.report && (!inputMeter.open(rate, effectRate, wantJson, true, &error) ||
                           !outputMeter.open(rate, effectRate, wantJson, true, &error))) {
        return fail(error);
    }

    AudioWriter writer;
    if (!writer.open(options.output, format, &error)) {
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

    ChainSettings settings;
    settings.sampleRate = effectRate;
    settings.parameterFile = options.parameterFile;
    settings.bypass = options.bypass;
    settings.limiter = options.limiter;
    settings.periodFrames = options.periodFrames;
    CaptureFiles captures;
    if (!options.captureDir.empty()) {
        settings.captureInput = options.captureDir + "/kordex_i.raw";
        settings.captureOutput = options.captureDir + "/kordex_o.raw";
        captures.add(settings.captureInput);
        captures.add(settings.captureOutput);
    }
    EngineChain chain;
    if (!chain.open(settings, &error)) {
        return fail(error);
    }

    Resampler up;
    Resampler down;
    if (resample &&
        (!up.open(rate, effectRate, 2, &error) || !down.open(effectRate, rate, 2, &error))) {
        return fail(error);
    }

    const int64_t latency = chainLatencyFrames(options.periodFrames, options.limiter);
    const uint32_t period = options.periodFrames;
    OutputStage output(writer, plan, options.report ? &outputMeter : nullptr);
    output.setStereoOut(format.kind == OutputKind::Raw);
    if (!plan.passThrough.empty() && !options.align && latency > 0) {
        output.delayRest(
            static_cast<int64_t>(std::llround(static_cast<double>(latency) * rate / effectRate)));
    }
    ChainSink sink(output, resample ? &down : nullptr, options.align ? latency : 0);
    ProgressBar progress(err,
                         options.progress && isatty(fileno(err)) &&
                             reader.frames() >= static_cast<int64_t>(kProgressMinSeconds * rate),
                         reader.frames(), rate);

    // Source frames are read a period at a time (at the stream's rate), made
    // stereo, brought to the effect's rate and collected in pending, which
    // the chain takes whole periods from.
    const size_t sourceChannels = static_cast<size_t>(reader.channels());
    std::vector<float> source(
        plan.identity && !resample ? 0 : static_cast<size_t>(period) * sourceChannels);
    std::vector<float> stereo(resample ? static_cast<size_t>(period) * 2 : 0);
    std::vector<float> pending;
    pending.reserve(static_cast<size_t>(period) * 4 + 512);
    std::vector<float> processed(static_cast<size_t>(period) * 2);
    size_t pendingHead = 0;  // frames of pending already processed
    int64_t consumed = 0;    // source frames
    int64_t fed = 0;         // effect-rate frames

    auto feedPeriods = [&](bool all) {
        for (;;) {
            const size_t have = pending.size() / 2 - pendingHead;
            if (have == 0 || (have < period && !all)) {
                break;
            }
            uint32_t frames = have < period ? static_cast<uint32_t>(have) : period;
            const float* in = pending.data() + pendingHead * 2;
            pendingHead += frames;
            if (frames < period && options.align) {
                // A shorter last call would make the chain configure itself
                // anew and lose what it holds; aligned, the period is filled
                // up with the flush instead.
                pending.resize(pendingHead * 2);
                pending.resize(pendingHead * 2 + (period - frames) * 2, kFlushSample);
                in = pending.data() + (pendingHead - frames) * 2;
                pendingHead += period - frames;
                frames = period;
            }
            chain.processPeriod(in, processed.data(), frames);
            if (!sink.take(processed.data(), frames, &error)) {
                return false;
            }
        }
        // What is left moves to the front; it is less than a period.
        pending.erase(pending.begin(),
                      pending.begin() + static_cast<std::ptrdiff_t>(pendingHead * 2));
        pendingHead = 0;
        return true;
    };

    for (;;) {
        const size_t sizeBefore = pending.size();
        int64_t got = 0;
        if (plan.identity && !resample) {
            pending.resize(sizeBefore + static_cast<size_t>(period) * 2);
            got = reader.read(pending.data() + sizeBefore, period, &error);
            pending.resize(sizeBefore + static_cast<size_t>(std::max<int64_t>(got, 0)) * 2);
        } else {
            got = reader.read(source.data(), period, &error);
        }
        if (got < 0) {
            return fail(error);
        }
        if (got > 0) {
            float* frames = pending.data() + sizeBefore;
            if (resample) {
                frames = stereo.data();
                splitFrames(plan, source.data(), got, frames, &output.rest());
            } else if (!plan.identity) {
                pending.resize(sizeBefore + static_cast<size_t>(got) * 2);
                frames = pending.data() + sizeBefore;
                splitFrames(plan, source.data(), got, frames, &output.rest());
            }
            if (options.report) {
                inputMeter.add(frames, static_cast<size_t>(got));
            }
            if (resample && !up.process(frames, static_cast<size_t>(got), &pending, &error)) {
                return fail(error);
            }
            consumed += got;
        }
        const bool last = got < static_cast<int64_t>(period);
        if (last && resample && !up.flush(&pending, &error)) {
            return fail(error);
        }
        fed += static_cast<int64_t>((pending.size() - sizeBefore) / 2);
        if (!options.effectInput.empty() &&
            !effectInput.write(pending.data() + sizeBefore,
                               static_cast<int64_t>((pending.size() - sizeBefore) / 2), &error)) {
            return fail(error);
        }
        if (last) {
            sink.setLimit(fed);
            output.setLimit(consumed);
        }
        if (!feedPeriods(last)) {
            return fail(error);
        }
        progress.update(consumed);
        if (last) {
            break;
        }
    }
    if (options.align) {
        std::vector<float> flush(static_cast<size_t>(period) * 2, kFlushSample);
        while (sink.written() < fed) {
            chain.processPeriod(flush.data(), processed.data(), period);
            if (!sink.take(processed.data(), period, &error)) {
                return fail(error);
            }
        }
    }
    if (!sink.finish(&error) || !output.finish(&error)) {
        return fail(error);
    }
    progress.finish(consumed);

    if (options.report && (!inputMeter.finish(&error) || !outputMeter.finish(&error))) {
        return fail(error);
    }
    RunReport report;
    if (options.report) {
        report.input.file = options.input;
        report.input.format = reader.description();
        report.input.sampleRate = rate;
        report.input.channels = reader.channels();
        report.input.frames = consumed;
        report.input.loudness = inputMeter.figures();
        report.input.bands = inputMeter.bandLevels();
        report.input.shortTerm = inputMeter.shortTermSeries();
        report.output.file = options.output;
        report.output.format = format.description;
        report.output.sampleRate = rate;
        report.output.channels = format.channels;
        report.output.frames = output.written();
        report.output.loudness = outputMeter.figures();
        report.output.bands = outputMeter.bandLevels();
        report.output.shortTerm = outputMeter.shortTermSeries();
        report.periodFrames = period;
        report.bypass = options.bypass;
        report.limiter = options.limiter;
        report.align = options.align;
        report.latencyFrames = latency;
        report.parameterFile = options.parameterFile;
        report.channels = plan.identity ? std::string() : plan.description;
        report.effectRate = effectRate;
        report.bandEdgesHz = bandEdgesHz(effectRate, rate);
    }
    // The JSON file is written whole before the output is committed, so that
    // a failure of either leaves neither.
    if (options.report && !options.jsonFile.empty()) {
        if (!writeTextAtomically(options.jsonFile, formatReportJson(report), &error)) {
            return fail(error);
        }
    }
    if (!options.effectInput.empty() && !effectInput.commit(&error)) {
        return fail(error);
    }
    if (!writer.commit(&error)) {
        return fail(error);
    }
    captures.keep();
    if (writer.clippedSamples() > 0) {
        std::fprintf(err,
                     "brightwave-render: warning: %lld samples beyond full scale were clipped in "
                     "%s (%s); --encoding float or a .wav/.f32 output keeps them\n",
                     static_cast<long long>(writer.clippedSamples()),
                     bwtools::quoteForMessage(options.output).c_str(), format.description.c_str());
    }

    if (options.report) {
        const std::string text = options.json ? formatReportJson(report) : formatReportText(report);
        if (!writeAll(out, text)) {
            // The output file is whole; only the report could not be given.
            return fail(std::string("cannot write the report to standard output: ") +
                        std::strerror(errno));
        }
    }
    return kExitOk;
}

int runBatch(const RenderOptions& options, std::FILE* out, std::FILE* err) {
    installSignalCleanup();
    auto fail = [&](const std::string& message) {
        std::fprintf(err, "brightwave-render: %s\n", message.c_str());
        return kExitFailure;
    };
    struct stat st {};
    if (stat(options.intoDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail("--into " + bwtools::quoteForMessage(options.intoDir) + " is not a folder");
    }
    std::vector<std::string> outputs;
    for (size_t i = 0; i < options.inputs.size(); ++i) {
        const std::string name = baseName(options.inputs[i]);
        for (size_t j = 0; j < i; ++j) {
            if (baseName(options.inputs[j]) == name) {
                return fail(bwtools::quoteForMessage(options.inputs[j]) + " and " +
                            bwtools::quoteForMessage(options.inputs[i]) +
                            " would both be written to " + bwtools::quoteForMessage(name));
            }
        }
        outputs.push_back(options.intoDir + "/" + name);
    }
    char self[4096];
    const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
    if (selfLength <= 0) {
        return fail(std::string("cannot find the program itself: ") + std::strerror(errno));
    }
    self[selfLength] = '\0';

    unsigned jobs = options.jobs != 0 ? options.jobs : std::thread::hardware_concurrency();
    jobs = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(options.inputs.size())));

    struct Job {
        std::FILE* report = nullptr;  // the worker's standard output
        std::string jsonPath;         // its --json-to file, for the batch's own
        int pid = -1;
        int status = -1;
    };
    std::vector<Job> work(options.inputs.size());
    size_t next = 0;
    size_t running = 0;
    size_t failed = 0;
    auto reap = [&]() {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid <= 0) {
            return false;
        }
        releaseChildProcess(pid);
        for (Job& job : work) {
            if (job.pid == pid) {
                job.status = status;
            }
        }
        --running;
        return true;
    };
    while (next < work.size() || running > 0) {
        if (next < work.size() && running < jobs) {
            Job& job = work[next];
            job.report = std::tmpfile();
            if (job.report == nullptr) {
                return fail(std::string("cannot make room for a report: ") + std::strerror(errno));
            }
            std::vector<std::string> args = {self};
            args.insert(args.end(), options.passOn.begin(), options.passOn.end());
            args.push_back("--no-progress");
            if (!options.jsonFile.empty()) {
                std::string pattern = "/tmp/brightwave-render-json-XXXXXX";
                const int fd = mkstemp(pattern.data());
                if (fd < 0) {
                    return fail(std::string("cannot make room for a report: ") +
                                std::strerror(errno));
                }
                close(fd);
                job.jsonPath = pattern;
                args.push_back("--json-to");
                args.push_back(job.jsonPath);
            }
            args.push_back("--");
            args.push_back(options.inputs[next]);
            args.push_back(outputs[next]);
            std::vector<char*> argv;
            for (std::string& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                dup2(fileno(job.report), STDOUT_FILENO);
                execv(self, argv.data());
                _exit(127);
            }
            if (pid < 0) {
                return fail(std::string("cannot start a worker: ") + std::strerror(errno));
            }
            job.pid = pid;
            registerChildProcess(pid);
            ++running;
            ++next;
            continue;
        }
        if (!reap()) {
            break;
        }
    }
    std::string reports;
    std::string json = "[";
    std::string jsonToFile = "[";
    bool first = true;
    bool firstInFile = true;
    for (size_t i = 0; i < work.size(); ++i) {
        Job& job = work[i];
        const bool ok = WIFEXITED(job.status) && WEXITSTATUS(job.status) == 0;
        if (!ok) {
            ++failed;
            std::fprintf(err, "brightwave-render: %s failed\n",
                         bwtools::quoteForMessage(options.inputs[i]).c_str());
        }
        if (!job.jsonPath.empty()) {
            std::ifstream in(job.jsonPath, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            while (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            if (ok && !text.empty()) {
                jsonToFile += (firstInFile ? "" : ",\n") + text;
                firstInFile = false;
            }
            (void)std::remove(job.jsonPath.c_str());
        }
        std::string text;
        if (job.report != nullptr) {
            std::rewind(job.report);
            char buffer[65536];
            size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, job.report)) > 0) {
                text.append(buffer, n);
            }
            std::fclose(job.report);
        }
        if (ok && options.json) {
            while (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            json += (first ? "" : ",\n") + text;
            first = false;
        } else if (ok) {
            reports += text + (text.empty() || i + 1 == work.size() ? "" : "\n");
        }
    }
    json += "]\n";
    if (options.report && !options.jsonFile.empty()) {
        std::string error;
        if (!writeTextAtomically(options.jsonFile, jsonToFile + "]\n", &error)) {
            return fail(error);
        }
    }
    if (options.report) {
        if (!writeAll(out, options.json ? json : reports)) {
            return fail(std::string("cannot write the reports to standard output: ") +
                        std::strerror(errno));
        }
    }
    if (failed > 0) {
        return fail(std::to_string(failed) + " of " + std::to_string(work.size()) +
                    " files failed; the others are in " +
                    bwtools::quoteForMessage(options.intoDir));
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
        return writeAll(stdout, renderUsage()) ? kExitOk : kExitFailure;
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

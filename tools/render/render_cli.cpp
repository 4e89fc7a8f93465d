/*
 * Renders one input from the command line to finished files, or hands the options to the batch
 * when a target folder is named. A run first settles what can be refused (names, rate, channels,
 * output format), then opens its outputs and moves the audio a source period at a time: read,
 * resample to the effect's rate, chain, resample back, write, with meters on the source and on the
 * result. Steps report failure by returning false with a message in one shared string, and the
 * first failure ends the run. The report is given before anything is committed, so a failed run
 * leaves its outputs unplaced and its captures removed.
 */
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
#include <memory>

#include "apo/bridge/parameter_file.h"
#include "tools/common/quote_text.h"
#include "tools/render/render_stages.h"
#include "tools/render/signal_cleanup.h"

namespace bwrender {

namespace {

// Inputs shorter than this finish before a progress bar would help.
constexpr double kProgressMinSeconds = 30.0;
// At most ten redraws a second, so that drawing does not hold up a fast render.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// Cells between the brackets.
constexpr int kProgressWidth = 40;

// Redraws one terminal line over itself: a carriage return goes back to its start, and only
// finish() ends it with a newline. When disabled, neither method prints.
class ProgressBar {
public:
    ProgressBar(std::FILE* err, bool enabled, int64_t total, int sampleRate)
        : m_err(err), m_enabled(enabled), m_total(total), m_sampleRate(sampleRate) {}

    void update(int64_t done) {
        if (!m_enabled) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        // The first call draws at once, since m_last holds no real time until something has been
        // shown.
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
        // A bar that was never drawn needs no last state and no line end. Otherwise this draws
        // whatever the interval says, so that the line does not stop at an older count.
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
    // Meaningful only once m_shown is set.
    std::chrono::steady_clock::time_point m_last{};
};

// Capture files a run created; a run that fails takes them away again.
class CaptureFiles {
public:
    CaptureFiles() = default;
    CaptureFiles(const CaptureFiles&) = delete;
    CaptureFiles& operator=(const CaptureFiles&) = delete;
    // The files go first and the handler's entries after them, so an interrupt in between still
    // finds the names. After keep() just the entries are given up.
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
    // Called before the chain is opened, so that both this object and the interrupt handler know
    // the name by the time the file can exist.
    void add(const std::string& path) {
        m_paths.push_back(path);
        m_slots.push_back(registerCleanupPath(path));
    }
    // Every capture holds 4 bytes (two 16-bit samples) for each frame the
    // chain was fed; a shorter one was cut, most likely by a full disk.
    bool check(int64_t framesFed, std::string* error) const {
        for (const std::string& path : m_paths) {
            struct stat st {};
            // One second at 48000 Hz makes 192000 bytes. Only a shorter file is an error; st
            // starts zeroed, so a missing one is reported as holding 0 bytes.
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
    // Call once the run's outputs are in place; until then the destructor removes the captures.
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
        // The path is set only when the scratch file was made, so a run that did not read standard
        // input removes nothing.
        if (!m_path.empty()) {
            (void)unlink(m_path.c_str());
        }
        releaseCleanupPath(m_slot);
    }
    bool spool(bool raw, std::string* error) {
        // An empty TMPDIR counts as unset; otherwise the scratch file would land in the root
        // folder.
        const char* tmp = std::getenv("TMPDIR");
        // Raw samples have no header to know them by, so the name must say it: setUp asks
        // isRawName about this path. The 4 passed to mkstemps is the length of ".f32", which it
        // leaves alone while filling in the X's.
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/brightwave-in-XXXXXX" + (raw ? ".f32" : "");
        const int fd = mkstemps(pattern.data(), raw ? 4 : 0);
        if (fd < 0) {
            *error = std::string("cannot make room for standard input: ") + std::strerror(errno);
            return false;
        }
        // Set before the first byte is copied, so that a copy that fails half way is removed too.
        m_path = pattern;
        m_slot = registerCleanupPath(m_path);
        char buffer[1 << 16];
        bool ok = true;
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            // A signal that interrupts the read has lost no data, so the read is simply tried
            // again.
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                // 0 is the end of the input, a negative count a failure.
                ok = got == 0;
                break;
            }
            // A short write counts as a failure, as on a full disk: going on would leave a hole in
            // the audio.
            if (::write(fd, buffer, static_cast<size_t>(got)) != got) {
                ok = false;
                break;
            }
        }
        // Kept because close may overwrite errno before the message is made.
        const int saved = errno;
        // close stands first so that it also runs after a failed copy.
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

// 66150 frames at 44100 Hz read "1.50 s"; a rate of 0 or less gives "0.00 s" and avoids the
// division.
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
    // A folder can pass the stat above, and a pipe could keep the reader waiting.
    if (!S_ISREG(st.st_mode)) {
        *error = "the parameter file " + name + " is not a file";
        return false;
    }
    // Static, hence shared between calls; the values read into it are not used here, only the
    // outcome of the load is.
    static ParameterStorage storage;
    const ParameterFileLoad load = readParameterFile(path.c_str(), storage);
    if (load.result == ParameterFileLoad::Result::Missing) {
        *error = "cannot open the parameter file " + name + ": " + std::strerror(errno);
        return false;
    }
    *ignored = load.result == ParameterFileLoad::Result::TooShort;
    // Too short is a warning and not an error, because the effect would run on with its own curve.
    // The flag travels through RunSetup into the report.
    if (*ignored) {
        std::fprintf(err,
                     "brightwave-render: warning: %s holds %u bytes, fewer than the %u of 1024 "
                     "ceilings: the effect ignores it and keeps the built-in curve, and so does "
                     "this render\n",
                     name.c_str(), load.bytes, kParameterFileMinBytes);
    }
    return true;
}

// The mask strips the sample encoding and leaves the container. WAV and AIFF can hold float
// samples themselves, so there the encoding alone is the advice; for the rest another container is
// named as well.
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
    // Of the source, and of OUT as well.
    int rate = 0;
    // What the chain runs at; both resamplers convert between this and rate.
    int effectRate = 0;
    ChannelPlan plan;
    OutputFormat format;
    // In frames at effectRate, not at the source's rate.
    int64_t latency = 0;
    bool parameterFileIgnored = false;
};

// Checks that need only names come before the input is opened, and all of them before an output
// is. On failure *error names the cause and *setup may be half filled, so the caller must stop
// there.
bool setUp(const RenderOptions& options, AudioReader& reader, const std::string& inputPath,
           std::FILE* err, RunSetup* setup, std::string* error) {
    setup->inName = options.input == "-" ? std::string("standard input")
                                         : bwtools::quoteForMessage(options.input);
    if (!options.parameterFile.empty() &&
        !checkParameterFile(options.parameterFile, err, &setup->parameterFileIgnored, error)) {
        return false;
    }
    // Checked before the writer opens anything. Standard streams have no name to compare.
    if (options.input != "-" && options.output != "-" && sameFile(options.input, options.output)) {
        *error = "the output " + bwtools::quoteForMessage(options.output) + " is the input " +
                 setup->inName + ": name another file (the input is never overwritten)";
        return false;
    }
    if (!reader.open(inputPath, options.rawRate, error)) {
        return false;
    }
    const int rate = reader.sampleRate();
    // A file with a header knows its own rate, so --rate may repeat it but not contradict it. For
    // raw input the given rate is the one the reader was opened with.
    if (options.rateGiven && !isRawName(inputPath) && options.rawRate != rate) {
        *error = "--rate " + std::to_string(options.rawRate) + " does not match " + setup->inName +
                 ", which is at " + std::to_string(rate) + " Hz (--rate is for raw .f32 input)";
        return false;
    }
    // Must come before effectRateFor, which divides by the rate.
    if (rate < 1000 || rate > 768000) {
        *error = setup->inName + " is at " + std::to_string(rate) +
                 " Hz, outside the 1000 to 768000 Hz the renderer converts";
        return false;
    }
    if (reader.frames() == 0) {
        *error = setup->inName + " holds no audio frames";
        return false;
    }
    // Ogg files are taken to list their channels in Vorbis order, which puts the centre between
    // left and right, unlike WAV.
    const bool vorbisOrder = (reader.format() & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG;
    std::string why;
    if (!planChannels(reader.channels(), reader.channelMap(), vorbisOrder, options.channelMode,
                      &setup->plan, &why)) {
        *error = setup->inName + ": " + why;
        return false;
    }
    setup->rate = rate;
    // A source at 96000 Hz runs through the effect at 48000 Hz and comes back to 96000 Hz.
    setup->effectRate = effectRateFor(rate);
    // Standard output takes a WAV (raw float when the input is raw).
    const std::string outName = options.output == "-"
                                    ? std::string(isRawName(inputPath) ? "-.f32" : "-.wav")
                                    : options.output;
    // The speaker layout is passed on only in Front mode; the other modes hand over an empty one.
    if (!chooseOutputFormat(
            outName, reader, options.encoding, setup->plan.outputChannels, rate,
            options.channelMode == ChannelMode::Front ? setup->plan.layout : std::vector<int>(),
            &setup->format, error)) {
        return false;
    }
    setup->latency = chainLatencyFrames(options.periodFrames, options.limiter);
    return true;
}

// The capture paths stay empty without a capture folder, and openChain reads an empty path as no
// captures.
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

// The meter must have been finished, as finishStream does, before its figures are read here.
// frames counts at the stream's own rate.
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

// The rate must not be 0, since it is a divisor below. 88200 is 8 x 11025 and 14700 goes 3 times
// into 44100, so both give 44100; 96000 and 32000 pass neither test and give 48000.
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

// For 30 of 120 s at width 40 the fraction is 0.25: 10 hashes, 30 dots, then "25%" and "30.0 /
// 120.0 s". Bar and percentage are cut off, not rounded, so neither is full before the end.
std::string formatProgress(int64_t doneFrames, int64_t totalFrames, int sampleRate, int width) {
    // A stream without frames counts as done, which also avoids dividing by 0.
    double fraction = totalFrames > 0 ? static_cast<double>(doneFrames) / totalFrames : 1.0;
    // Keeps filled within 0 to width: beyond that, the cast of a negative count below would ask
    // for an enormous string.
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

namespace {

// One render, stage by stage: the outputs opened (nothing in place yet), the
// stream read, mixed, resampled and run through the chain, its end played
// out, the report built and given, and only then everything committed.
class SingleRun {
public:
    // With OUT on standard output the report moves to the error stream, or its text would end up
    // inside the audio. The options are kept by reference and must outlive the run.
    SingleRun(const RenderOptions& options, std::FILE* out, std::FILE* err)
        : m_o(options), m_out(options.output == "-" ? err : out), m_err(err) {}

    int run() {
        // The order is binding: each step uses what the ones before it opened, and the first to
        // return false stops the rest. Scratch files and captures are then removed as the members
        // are destroyed.
        if (!prepare() || !openOutputs() || !openChain() || !stream() || !finishStream() ||
            !giveReport() || !commit()) {
            std::fprintf(m_err, "brightwave-render: %s\n", m_error.c_str());
            return kExitFailure;
        }
        return kExitOk;
    }

private:
    bool prepare() {
        std::string inputPath = m_o.input;
        if (m_o.input == "-") {
            // With --rate given, standard input is taken for raw samples; without it, the reader
            // has to find a header.
            if (!m_spooled.spool(m_o.rateGiven, &m_error)) {
                return false;
            }
            inputPath = m_spooled.path();
        }
        if (!setUp(m_o, m_reader, inputPath, m_err, &m_setup, &m_error)) {
            return false;
        }
        // The meters run on a thread of their own, beside the chain and the
        // files: one worker measures both streams (they have the same rate).
        m_meters = m_o.report || !m_o.jsonFile.empty();
        // The short-term series is recorded only when JSON is asked for.
        const bool series = m_o.json || !m_o.jsonFile.empty();
        return !m_meters || m_inputMeter.openPair(m_outputMeter, m_setup.rate, m_setup.effectRate,
                                                  series, &m_error);
    }

    // Every file this run writes, none in place until all are done.
    bool openOutputs() {
        // The outputs are opened before the long work, so a folder that cannot be written to is
        // noticed at the start.
        if (!m_writer.open(m_o.output, m_setup.format, &m_error)) {
            return false;
        }
        if (!m_o.effectInput.empty()) {
            // The effect's input is kept as raw stereo at the effect's rate, just as the chain
            // receives it.
            OutputFormat raw;
            raw.kind = OutputKind::Raw;
            raw.channels = 2;
            raw.sampleRate = m_setup.effectRate;
            if (!m_effectInput.open(m_o.effectInput, raw, &m_error)) {
                return false;
            }
        }
        return m_o.jsonFile.empty() || m_jsonFile.open(m_o.jsonFile, &m_error);
    }

    bool openChain() {
        const ChainSettings settings = chainSettingsFor(m_o, m_setup.effectRate);
        // Registered before m_chain.open, so that captures begun by an open that then fails are
        // removed as well.
        if (!settings.captureInput.empty()) {
            m_captures.add(settings.captureInput);
            m_captures.add(settings.captureOutput);
        }
        // m_up goes from the source's rate to the effect's and m_down goes back, whichever is
        // higher: for a 96000 Hz source m_up in fact lowers the rate.
        return m_chain.open(settings, &m_error) &&
               m_up.open(m_setup.rate, m_setup.effectRate, &m_error) &&
               m_down.open(m_setup.effectRate, m_setup.rate, &m_error);
    }

    // Read, mix, resample and chain, a period of the source at a time.
    bool stream() {
        // Aligned output has the chain's delay taken out; with engine timing ChainStage gets 0 to
        // remove and the delay stays.
        const bool aligned = !m_o.engineTiming;
        const ChannelPlan& plan = m_setup.plan;
        // Made before the chain stage, which is handed a reference to it. The output meter goes in
        // here, so OUT is measured where it is written.
        m_write = std::make_unique<WriteStage>(m_writer, plan, m_setup.format,
                                               m_meters ? &m_outputMeter : nullptr);
        // The latency counts frames at the effect's rate, while the channels passed through are at
        // the source's. 480 frames at 48000 Hz become 960 for a 96000 Hz source.
        if (!plan.passThrough.empty() && !aligned && m_setup.latency > 0) {
            // As the engine plays it, the channels passed through keep in
            // step with the pair's delay.
            m_write->delayRest(static_cast<int64_t>(std::llround(
                static_cast<double>(m_setup.latency) * m_setup.rate / m_setup.effectRate)));
        }
        m_chainStage = std::make_unique<ChainStage>(
            m_chain, m_o.periodFrames, aligned ? m_setup.latency : 0, m_down, *m_write);
        m_read = std::make_unique<ReadStage>(m_reader, plan, m_o.periodFrames);
        const int64_t total = m_reader.frames();
        // Shown only on a terminal and for 30 s or more, which is 1440000 frames at 48000 Hz.
        ProgressBar progress(m_err,
                             m_o.progress && isatty(fileno(m_err)) &&
                                 total >= static_cast<int64_t>(kProgressMinSeconds * m_setup.rate),
                             total, m_setup.rate);
        std::vector<float> stereo;
        for (bool last = false; !last;) {
            const int64_t got = m_read->next(&stereo, &m_error);
            if (got < 0) {
                return false;
            }
            // A read shorter than a period marks the end. With 960 frames and a period of 480 the
            // reads give 480, 480 and 0; the empty one still goes through feed, which flushes the
            // resampler.
            last = got < static_cast<int64_t>(m_o.periodFrames);
            if (!feed(stereo, got, last)) {
                return false;
            }
            progress.update(m_read->framesRead());
        }
        progress.finish(m_read->framesRead());
        return true;
    }

    // One read's frames on their way to the chain.
    bool feed(const std::vector<float>& stereo, int64_t frames, bool last) {
        // The channels passed through wait in the write stage.
        std::vector<float>& rest = m_read->rest();
        // Moved over and cleared, so that the next read does not hand on the same samples twice.
        if (!rest.empty()) {
            m_write->rest()->insert(m_write->rest()->end(), rest.begin(), rest.end());
            rest.clear();
        }
        // Measured before resampling, at the source's own rate.
        if (frames > 0 && m_meters) {
            m_inputMeter.add(stereo.data(), static_cast<size_t>(frames));
        }
        std::vector<float>& pending = m_chainStage->pending();
        // pending may still hold samples from the last call, so only what lies beyond this mark is
        // new. It counts floats: 960 more of them are 480 stereo frames.
        const size_t before = pending.size();
        // The flush on the last read brings out the frames the resampler still holds back; without
        // it the end of the source would be lost.
        if (!m_up.push(stereo.data(), static_cast<size_t>(frames), &pending, &m_error) ||
            (last && !m_up.flush(&pending, &m_error))) {
            return false;
        }
        const int64_t added = static_cast<int64_t>((pending.size() - before) / 2);
        m_fed += added;
        // Written before the chain runs, since the stage may take samples off pending.
        if (!m_o.effectInput.empty() &&
            !m_effectInput.write(pending.data() + before, added, &m_error)) {
            return false;
        }
        return m_chainStage->run(&m_error);
    }

    // The chain's tail, the cut input said, the captures checked, the
    // meters done and the files complete (still under their scratch names).
    bool finishStream() {
        const int64_t consumed = m_read->framesRead();
        // Set before the tail is played out, and from the frames really read, not from the number
        // the header declares.
        m_write->setLimit(consumed);
        // The chain stage comes first because its last frames pass through the write stage, which
        // can close only after them.
        if (!m_chainStage->finish(m_fed, &m_error) || !m_write->finish(&m_error)) {
            return false;
        }
        // A source cut short is worth a warning but no failure; what was there has been rendered.
        if (m_reader.declaredFrames() > consumed) {
            std::fprintf(m_err,
                         "brightwave-render: warning: %s says it holds %lld frames (%s) but ends "
                         "after %lld (%s): it is cut short; the frames present were rendered\n",
                         m_setup.inName.c_str(), static_cast<long long>(m_reader.declaredFrames()),
                         seconds(m_reader.declaredFrames(), m_setup.rate).c_str(),
                         static_cast<long long>(consumed), seconds(consumed, m_setup.rate).c_str());
        }
        // The captures are checked after the chain has finished, when the count of frames fed is
        // final. The meters are finished here because buildReport reads their figures.
        return m_captures.check(m_chainStage->framesFed(), &m_error) &&
               (!m_meters || (m_inputMeter.finish(&m_error) && m_outputMeter.finish(&m_error))) &&
               m_writer.finish(&m_error) &&
               (m_o.effectInput.empty() || m_effectInput.finish(&m_error));
    }

    RunReport buildReport() const {
        RunReport r;
        const int rate = m_setup.rate;
        const int effectRate = m_setup.effectRate;
        r.input = streamReport(m_o.input, m_reader.description(), rate, m_reader.channels(),
                               m_read->framesRead(), m_inputMeter);
        r.output = streamReport(m_o.output, m_setup.format.description, rate,
                                m_setup.format.channels, m_write->written(), m_outputMeter);
        r.periodFrames = m_o.periodFrames;
        r.bypass = m_o.bypass;
        r.limiter = m_o.limiter;
        r.noiseGuard = m_o.noiseGuard;
        r.strength = m_o.strength;
        r.align = !m_o.engineTiming;
        r.latencyFrames = m_setup.latency;
        r.parameterFile = m_o.parameterFile;
        r.parameterFileIgnored = m_setup.parameterFileIgnored;
        r.clippedSamples = m_writer.clippedSamples();
        // Resampling to a lower rate removes what lies above half of it: 24000 Hz for a 96000 Hz
        // source run at 48000 Hz. 0 means that nothing was removed.
        r.removedAboveHz = effectRate < rate ? effectRate / 2.0 : 0.0;
        // Left empty when the channel plan is the identity, so the report has no mixing to
        // describe.
        r.channels = m_setup.plan.identity ? std::string() : m_setup.plan.description;
        r.effectRate = effectRate;
        r.bandEdgesHz = bandEdgesHz(effectRate, rate);
        return r;
    }

    // The JSON file's bytes, then the report itself: given before anything
    // is committed, so that a report that cannot be given leaves nothing.
    bool giveReport() {
        // Closed meters mean that neither a report nor a JSON file was asked for.
        if (!m_meters) {
            return true;
        }
        // Built once for both the file and the stream, so that the two agree.
        const RunReport report = buildReport();
        if (!m_o.jsonFile.empty()) {
            const std::string json = formatReportJson(report);
            // The bytes go into the file's scratch form; it gets its name in commit().
            if (::write(m_jsonFile.fd(), json.data(), json.size()) !=
                static_cast<ssize_t>(json.size())) {
                m_error = "cannot write " + bwtools::quoteForMessage(m_o.jsonFile) + ": " +
                          std::strerror(errno);
                return false;
            }
        }
        if (m_o.report) {
            const std::string text = m_o.json ? formatReportJson(report) : formatReportText(report);
            if (!bwtools::writeAllText(m_out, text)) {
                m_error = std::string("cannot write the report: ") + std::strerror(errno) +
                          "; nothing was written";
                return false;
            }
        }
        return true;
    }

    // The JSON file, the effect's input and OUT: all or none.
    bool commit() {
        // A null stands for an output that was not asked for; its object was never opened.
        if (!bwtools::commitGroup(
                {m_o.jsonFile.empty() ? nullptr : &m_jsonFile,
                 m_o.effectInput.empty() ? nullptr : &m_effectInput.file(), &m_writer.file()},
                &m_error)) {
            return false;
        }
        // Only now, with the group in place, do the captures survive the run.
        m_captures.keep();
        // Said after the commit, because the clipped file is still a valid result and the run
        // succeeds.
        if (m_writer.clippedSamples() > 0) {
            std::fprintf(m_err,
                         "brightwave-render: warning: %lld samples beyond full scale were clipped "
                         "in %s (%s); %s\n",
                         static_cast<long long>(m_writer.clippedSamples()),
                         bwtools::quoteForMessage(m_o.output).c_str(),
                         m_setup.format.description.c_str(), clipAdvice(m_setup.format).c_str());
        }
        return true;
    }

    const RenderOptions& m_o;
    std::FILE* m_out;  // where the report goes
    std::FILE* m_err;
    // Filled by whichever step fails; run() prints it once.
    std::string m_error;
    // Members are destroyed from the last to the first, so the order here matters: the reader goes
    // before the scratch file it reads, and the stages go before the chain, resamplers, writers
    // and meters they were given.
    SpooledInput m_spooled;
    AudioReader m_reader;
    RunSetup m_setup;
    bool m_meters = false;
    StreamMeter m_inputMeter;
    StreamMeter m_outputMeter;
    AudioWriter m_writer;
    AudioWriter m_effectInput;
    bwtools::OutputFile m_jsonFile;
    CaptureFiles m_captures;
    EngineChain m_chain;
    ResampleStage m_up;
    ResampleStage m_down;
    // The stages are pointers because they can be built only once the setup is known, in stream().
    std::unique_ptr<WriteStage> m_write;
    std::unique_ptr<ChainStage> m_chainStage;
    std::unique_ptr<ReadStage> m_read;
    // Counts what the resampler's flush added as well; the chain stage gets it in finishStream to
    // know where the input ended.
    int64_t m_fed = 0;  // effect-rate frames of the input
};

}  // namespace

int runRender(const RenderOptions& options, std::FILE* out, std::FILE* err) {
    // The handler must be in place before the first scratch file or capture is registered with it.
    installSignalCleanup();
    SingleRun run(options, out, err);
    return run.run();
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
        // Help that could not be written, for example to a full disk, is a failure too.
        return bwtools::writeAllText(stdout, renderUsage()) ? kExitOk : kExitFailure;
    case ParseOutcome::Version:
        return bwtools::writeAllText(stdout, renderVersion()) ? kExitOk : kExitFailure;
    case ParseOutcome::Error:
        std::fprintf(stderr,
                     "brightwave-render: %s\n(brightwave-render --help lists the options)\n",
                     error.c_str());
        // A mistake on the command line has an exit code of its own, apart from that of a render
        // that failed.
        return kExitUsage;
    case ParseOutcome::Run:
        break;
    }
    // The workers a batch starts are not given --into on their own command line by runBatch, only
    // a single input and OUT.
    if (!options.intoDir.empty()) {
        return runBatch(options, stdout, stderr);
    }
    return runRender(options, stdout, stderr);
}

}  // namespace bwrender

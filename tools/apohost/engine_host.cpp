/*
 * Streams raw 32-bit float stereo through one audio processing object loaded into this process,
 * following the engine's sequence of create, initialize, negotiate formats, lock, process by
 * period and unlock. runHost() builds an EngineSession, whose run() drives everything and turns
 * any failure into a console message and kExitFailure. Samples go from AudioInput into the
 * session's period buffer, through APOProcess, and on to AudioOutput, while PeriodTimer records
 * how long each call took. The buffers are allocated just before the lock and keep their addresses
 * while the object holds them. Output to a file becomes visible under its final name only after
 * streaming and unlocking have both succeeded.
 */
#include "tools/apohost/engine_host.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/audio_engine/apo_types.h"
#include "platform/win32/com_ref.h"
#include "platform/win32/guid_text.h"
#include "tools/apohost/apo_lookup.h"
#include "tools/apohost/host_media_type.h"
#include "tools/apohost/hresult_text.h"
#include "tools/apohost/interrupt_cleanup.h"

namespace apohost {
namespace {

using win32::ComRef;

constexpr std::size_t kChannels = 2;
// Two channels of four bytes make 8 bytes a frame, the unit in which files are read and written.
constexpr std::size_t kFrameBytes = kChannels * sizeof(float);

// Takes the error number by value and copies the text into a string, because the runtime owns the
// buffer that _wcserror returns and may reuse it on a later call.
std::wstring errnoText(int err) {
    const wchar_t* text = _wcserror(err);
    return text != nullptr ? text : L"unknown error";
}

std::wstring fixed3(double v) {
    wchar_t buf[64];
    std::swprintf(buf, 64, L"%.3f", v);
    return buf;
}

// A file name as messages show it: quoted, control characters as \xNN (a
// name is the user's input and may hold terminal escapes), cut when long.
std::wstring quotedName(const std::wstring& path) {
    // The limit counts characters of the path, not of the escaped result. A 130-character name
    // shows its first 120 and then "... (130 characters)", while a name of 120 is shown whole.
    constexpr std::size_t kShown = 120;
    std::wstring out = L"\"";
    for (std::size_t i = 0; i < path.size() && i < kShown; ++i) {
        const wchar_t c = path[i];
        if (c < 0x20 || c == 0x7f) {
            wchar_t code[8];
            // Values reaching this line are below 0x20 or equal to 0x7f, so two hex digits
            // suffice: an escape character becomes \x1b, four characters plus the terminator in a
            // buffer of eight.
            std::swprintf(code, 8, L"\\x%02x", static_cast<unsigned>(c));
            out += code;
        } else {
            out += c;
        }
    }
    out += L"\"";
    if (path.size() > kShown) {
        out += L"... (" + std::to_wstring(path.size()) + L" characters)";
    }
    return out;
}

// Raw interleaved float stereo from a file or standard input.
bool sameEffects(const std::vector<GUID>& a, const std::vector<GUID>& b) {
    // The comparison goes position by position, so the same effects listed in another order count
    // as different. finishLock() uses it to tell whether the list read at the start still holds.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!IsEqualGUID(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

// Reads whole stereo frames of raw float samples from a file or standard input. It owns a file it
// opened, hence no copying, but leaves standard input open for the process. open() must succeed
// before read() is called.
class AudioInput {
public:
    AudioInput() = default;
    AudioInput(const AudioInput&) = delete;
    AudioInput& operator=(const AudioInput&) = delete;
    ~AudioInput() {
        if (m_file != nullptr && m_file != stdin) {
            std::fclose(m_file);
        }
    }

    bool open(const std::wstring& path, std::wstring* why) {
        m_name = path == L"-" ? L"standard input" : quotedName(path);
        if (path == L"-") {
            // Text mode would turn CR LF into LF and stop at the first 0x1A.
            _setmode(_fileno(stdin), _O_BINARY);
            m_file = stdin;
            return true;
        }
        m_file = _wfopen(path.c_str(), L"rb");
        if (m_file == nullptr) {
            *why = L"cannot open the input " + m_name + L": " + errnoText(errno);
            return false;
        }
        return true;
    }

    // Whole frames read into buffer (up to maxFrames); fewer only at the end
    // of the input. A read error leaves *failed set.
    std::size_t read(float* buffer, std::size_t maxFrames, bool* failed) {
        // Reading in units of one byte rather than one frame makes fread report an incomplete last
        // frame, which a frame-sized read would hide in its count. fread keeps going until the
        // request is filled, the input ends or an error occurs, so a slow pipe does not give short
        // periods.
        const std::size_t bytes = std::fread(buffer, 1, maxFrames * kFrameBytes, m_file);
        *failed = std::ferror(m_file) != 0;
        // If the last read gets 20 bytes, that is 2 frames and 4 stray bytes. Full reads leave 0
        // here, and stream() stops at the first short one, so run() sees the remainder of the
        // final read.
        m_strayBytes = bytes % kFrameBytes;
        return bytes / kFrameBytes;
    }

    std::size_t strayBytes() const { return m_strayBytes; }
    const std::wstring& name() const { return m_name; }

private:
    FILE* m_file = nullptr;
    std::wstring m_name;
    std::size_t m_strayBytes = 0;
};

// Raw float stereo to a file or standard output. A file is written under a
// scratch name beside it and renamed into place only when the run succeeds,
// so that a failed run leaves no partial output (and an older file as it was).
class AudioOutput {
public:
    AudioOutput() = default;
    AudioOutput(const AudioOutput&) = delete;
    AudioOutput& operator=(const AudioOutput&) = delete;
    ~AudioOutput() { abandon(); }

    bool open(const std::wstring& path, std::wstring* why) {
        m_name = path == L"-" ? L"standard output" : quotedName(path);
        if (path == L"-") {
            // Text mode would turn every LF byte of the samples into CR LF.
            _setmode(_fileno(stdout), _O_BINARY);
            m_file = stdout;
            return true;
        }
        m_path = path;
        // The process id keeps two hosts writing to the same output from sharing a scratch file.
        // Keeping it in the target's own directory lets the final step be a rename rather than a
        // copy across volumes.
        m_scratch = path + L".partial-" + std::to_wstring(GetCurrentProcessId());
        // Shared for deletion, so that an interruption can remove the file
        // while it is open (see interrupt_cleanup.h).
        const HANDLE handle =
            CreateFileW(m_scratch.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            *why = L"cannot create the output " + m_name + L": " +
                   describeHresult(HRESULT_FROM_WIN32(GetLastError()));
            m_scratch.clear();
            return false;
        }
        // Ownership moves outward in two steps: _open_osfhandle gives the handle to the
        // descriptor, and _wfdopen gives the descriptor to the FILE. From then on, fclose releases
        // all three.
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
        m_file = fd == -1 ? nullptr : _wfdopen(fd, L"wb");
        if (m_file == nullptr) {
            *why = L"cannot create the output " + m_name + L": " + errnoText(errno);
            // Close only the outermost owner that exists. Once a descriptor was made, _close also
            // closes the handle, and a CloseHandle after it would act on a handle already gone.
            if (fd != -1) {
                _close(fd);
            } else {
                CloseHandle(handle);
            }
            _wremove(m_scratch.c_str());
            m_scratch.clear();
            return false;
        }
        // Registered only after the stream is open, so the failure paths above can remove the file
        // themselves without undoing a registration.
        watchScratchFile(m_scratch);
        return true;
    }

    bool write(const float* samples, std::size_t frames, std::wstring* why) {
        // With one frame as the element size, a return below frames means that at least one frame
        // was not written whole. Data may still sit in the stdio buffer after success, so a full
        // disk can first show up in finish().
        if (frames != 0 && std::fwrite(samples, kFrameBytes, frames, m_file) != frames) {
            *why = L"cannot write the output " + m_name + L": " + errnoText(errno);
            return false;
        }
        return true;
    }

    // Makes the output final: flush, close, then move the scratch file onto the requested name.
    // After a failure nothing is left under the scratch name; after success the destructor has
    // nothing to remove.
    bool finish(std::wstring* why) {
        int failed = std::fflush(m_file);
        if (m_file != stdout) {
            // The file is closed even when the flush failed, and it must be closed before the
            // move. Clearing m_file keeps abandon() from closing it a second time.
            failed |= std::fclose(m_file);
            m_file = nullptr;
        }
        if (failed != 0) {
            *why = L"cannot write the output " + m_name + L": " + errnoText(errno);
            abandon();
            return false;
        }
        // Standard output has no scratch name and is finished once flushed.
        if (!m_scratch.empty()) {
            if (!moveScratchIntoPlace(m_path)) {
                *why = L"cannot write the output " + m_name + L" (error " +
                       std::to_wstring(GetLastError()) + L" moving it into place)";
                abandon();
                return false;
            }
            // An empty name tells abandon(), which the destructor still calls, that no scratch
            // file remains to delete.
            m_scratch.clear();
        }
        return true;
    }

    // Drops an unfinished file.
    void abandon() {
        // The file is closed before it is removed, and both members are cleared, so calling this
        // again, as the destructor does after a failed finish(), does nothing.
        if (m_file != nullptr && m_file != stdout) {
            std::fclose(m_file);
        }
        m_file = nullptr;
        if (!m_scratch.empty()) {
            forgetScratchFile();
            _wremove(m_scratch.c_str());
            m_scratch.clear();
        }
    }

private:
    FILE* m_file = nullptr;
    std::wstring m_name;
    std::wstring m_path;
    std::wstring m_scratch;
};

// What a file's first bytes say when it is an audio container rather than
// raw samples: apohost would play its header as noise.
std::wstring containerHint(const std::wstring& path) {
    if (path == L"-") {
        return std::wstring();
    }
    FILE* file = _wfopen(path.c_str(), L"rb");
    // The hint is a courtesy, so a file that cannot be opened here just gives no hint. Using a
    // separate FILE leaves the read position of the stream that AudioInput holds untouched.
    if (file == nullptr) {
        return std::wstring();
    }
    unsigned char head[12] = {};
    const std::size_t got = std::fread(head, 1, sizeof head, file);
    std::fclose(file);
    // A tag matches only if all its bytes were really read. An input of 6 bytes can match "fLaC"
    // at 0 but never "WAVE" at 8, which needs 12.
    auto is = [&](std::size_t at, const char* tag) {
        const std::size_t n = std::strlen(tag);
        return got >= at + n && std::memcmp(head + at, tag, n) == 0;
    };
    const wchar_t* kind = nullptr;
    // RIFF holds other kinds of content too, so the form name at offset 8, after the tag and a
    // four-byte size, must also say WAVE.
    if ((is(0, "RIFF") || is(0, "RIFX") || is(0, "RF64")) && is(8, "WAVE")) {
        kind = L"a WAV file";
    } else if (is(0, "fLaC")) {
        kind = L"a FLAC file";
    } else if (is(0, "OggS")) {
        kind = L"an Ogg file";
    } else if (is(0, "ID3")) {
        kind = L"an MP3 file";
    }
    if (kind == nullptr) {
        return std::wstring();
    }
    return std::wstring(L"the input looks like ") + kind +
           L", but apohost reads raw 32-bit float stereo: its header and encoding are "
           L"taken as samples. Convert it first (brightwave-render IN OUT.f32 --bypass "
           L"gives the dry signal, or sox IN -t f32 -c 2 OUT.f32)";
}

// Why the object will pass the stream through unchanged, or empty when it
// processes it: it runs at 44100 and 48000 Hz only, and never in RAW mode.
std::wstring passThroughReason(const HostOptions& o) {
    // RAW is tested first, so a RAW run at 96000 Hz names the mode as the reason and not the rate.
    if (o.raw) {
        return L"in RAW mode the effect passes audio through unchanged";
    }
    if (o.rate != 44100 && o.rate != 48000) {
        return L"at " + std::to_wstring(o.rate) +
               L" Hz the effect passes audio through unchanged (it processes 44100 and 48000 Hz "
               L"only)";
    }
    return std::wstring();
}

// Wall-clock time of each APOProcess call, from the performance counter.
// Every period is kept (a few bytes each, stored outside the timed call), so
// that the summary can give percentiles and the mean of the periods in which
// the core completes a 1024-frame block, the ones that carry the transform.
class PeriodTimer {
public:
    static constexpr unsigned long long kBlockFrames = 1024;

    PeriodTimer() { QueryPerformanceFrequency(&m_frequency); }
    LONGLONG now() const {
        LARGE_INTEGER t;
        QueryPerformanceCounter(&t);
        return t.QuadPart;
    }
    void add(LONGLONG ticks, std::size_t frames) {
        // A period completes a block when the running total crosses a multiple of 1024. With
        // 480-frame periods the totals are 480, 960, 1440, 1920, 2400, so the third and fifth
        // periods are marked. A 2048-frame period crosses two multiples and is still marked once.
        const unsigned long long before = m_frames;
        m_frames += frames;
        m_periods.push_back(Period{ticks, static_cast<std::uint32_t>(frames),
                                   m_frames / kBlockFrames > before / kBlockFrames});
        m_total += ticks;
        if (ticks > m_worst) {
            m_worst = ticks;
        }
    }
    unsigned long long count() const { return m_periods.size(); }
    double meanMs() const {
        return m_periods.empty()
                   ? 0.0
                   : toMs(static_cast<double>(m_total) / static_cast<double>(m_periods.size()));
    }
    double worstMs() const { return toMs(static_cast<double>(m_worst)); }

    // The time that `fraction` of the periods do not exceed (nearest rank).
    double percentileMs(double fraction) const {
        if (m_periods.empty()) {
            return 0.0;
        }
        // Sorts a copy, because write() needs m_periods in the order in which the calls were made.
        std::vector<LONGLONG> sorted;
        sorted.reserve(m_periods.size());
        for (const Period& p : m_periods) {
            sorted.push_back(p.ticks);
        }
        std::sort(sorted.begin(), sorted.end());
        // Nearest rank counts from 1 and the index from 0. For 2500 periods and 0.999,
        // ceil(2497.5) is 2498, so index 2497 is taken. Below 1000 periods the rank equals the
        // count, and p99.9 is the worst time.
        std::size_t rank =
            static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
        // A fraction of 0 gives rank 0, which must not wrap below zero, and the min() on the next
        // line keeps a fraction above 1 inside the vector.
        rank = rank == 0 ? 0 : rank - 1;
        return toMs(static_cast<double>(sorted[std::min(rank, sorted.size() - 1)]));
    }

    // Mean of the periods that complete a block; 0 when none did.
    double blockMeanMs(unsigned long long* blocks) const {
        double total = 0.0;
        unsigned long long n = 0;
        for (const Period& p : m_periods) {
            if (p.completesBlock) {
                total += static_cast<double>(p.ticks);
                ++n;
            }
        }
        *blocks = n;
        return n == 0 ? 0.0 : toMs(total / static_cast<double>(n));
    }

    bool write(const std::wstring& path, std::wstring* why) const {
        FILE* file = _wfopen(path.c_str(), L"w");
        if (file == nullptr) {
            *why = L"cannot write the timings " + path + L": " + errnoText(errno);
            return false;
        }
        unsigned long long index = 0;
        // One line per period: its number from 1, its frames, the time in microseconds
        // (milliseconds times 1000) and 1 or 0 for whether it completed a block.
        for (const Period& p : m_periods) {
            std::fprintf(file, "%llu %u %.3f %d\n", ++index, p.frames,
                         toMs(static_cast<double>(p.ticks)) * 1000.0, p.completesBlock ? 1 : 0);
        }
        if (std::fclose(file) != 0) {
            *why = L"cannot write the timings " + path + L": " + errnoText(errno);
            return false;
        }
        return true;
    }

private:
    struct Period {
        LONGLONG ticks;
        std::uint32_t frames;
        bool completesBlock;
    };
    double toMs(double ticks) const {
        // Counter ticks divided by ticks per second give seconds, and the factor 1000 makes them
        // milliseconds. With a frequency of 10000000, 25000 ticks are 2.5 ms. A zero frequency
        // yields 0 instead of a division by zero.
        return m_frequency.QuadPart > 0 ? ticks * 1000.0 / static_cast<double>(m_frequency.QuadPart)
                                        : 0.0;
    }
    LARGE_INTEGER m_frequency{};
    std::vector<Period> m_periods;
    unsigned long long m_frames = 0;
    LONGLONG m_total = 0;
    LONGLONG m_worst = 0;
};

const wchar_t* effectName(const GUID& id) {
    if (IsEqualGUID(id, AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER))
        return L"loudness equalizer";
    if (IsEqualGUID(id, AUDIO_EFFECT_TYPE_AUTOMATIC_GAIN_CONTROL))
        return L"automatic gain control";
    return L"effect of another type";
}

// One run of the host, from starting COM to the final report. The bool helpers print their own
// error before returning false, so callers just pass the failure on. The destructor undoes
// whatever was reached, which lets every step return early.
class EngineSession {
public:
    EngineSession(const HostOptions& options, const HostConsole& console)
        : m_o(options), m_console(console) {}
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    ~EngineSession() {
        // Still locked here means that the run stopped between lock() and finishLock(). The object
        // is unlocked while its interfaces are still held.
        if (m_locked) {
            m_config->UnlockForProcess();
        }
        // The references are released by hand because the members' own destructors run after this
        // body, and so after CoUninitialize, when the object's DLL may already be unloaded. The
        // event is closed once the effects interface that was given it has been released.
        m_effects.reset();
        m_config.reset();
        m_rt.reset();
        m_apo.reset();
        m_inputType.reset();
        m_outputType.reset();
        if (m_effectsEvent != nullptr) {
            CloseHandle(m_effectsEvent);
        }
        if (m_comStarted) {
            CoUninitialize();
        }
    }

    // The input is opened before COM starts, so a mistyped name fails early, and the output only
    // after start(), so a refused format or lock creates no file. Any return before
    // output.finish() succeeds leaves the scratch file to AudioOutput's destructor.
    int run() {
        AudioInput input;
        std::wstring why;
        if (m_o.streams() && !input.open(m_o.inputPath, &why)) {
            return fail(why);
        }
        if (m_o.streams()) {
            const std::wstring hint = containerHint(m_o.inputPath);
            if (!hint.empty()) {
                m_console.warning(hint);
            }
        }
        if (!start()) {
            return kExitFailure;
        }
        // Without streaming the run is a check of the object: it is created, negotiated with,
        // locked and unlocked, and no audio passes.
        if (!m_o.streams()) {
            return finishLock() ? kExitOk : kExitFailure;
        }
        AudioOutput output;
        if (!output.open(m_o.outputPath, &why)) {
            return fail(why);
        }
        if (!stream(input, output)) {
            return kExitFailure;
        }
        // Unlocking comes before output.finish(), so a failing UnlockForProcess also keeps the
        // file from being moved into place.
        if (!finishLock()) {
            return kExitFailure;
        }
        // A torn last frame fails the run, so the output is not kept.
        if (input.strayBytes() != 0) {
            return fail(input.name() + L" ends with " + std::to_wstring(input.strayBytes()) +
                        (input.strayBytes() == 1 ? L" byte that does" : L" bytes that do") +
                        L" not make a whole frame of two 32-bit floats");
        }
        if (!output.finish(&why)) {
            return fail(why);
        }
        // The audio is already in place here. A timings file that cannot be written makes the run
        // fail but does not take the output back.
        if (!m_o.timingsPath.empty() && !m_timer.write(m_o.timingsPath, &why)) {
            return fail(why);
        }
        report();
        return kExitOk;
    }

private:
    int fail(const std::wstring& text) {
        m_console.error(text);
        return kExitFailure;
    }

    bool refuse(const std::wstring& text) {
        m_console.error(text);
        return false;
    }

    bool failHr(const std::wstring& what, HRESULT hr) {
        m_console.error(what + L": " + describeHresult(hr));
        return false;
    }

    // Everything up to a locked object with its buffers in place.
    bool start() {
        HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (FAILED(hr)) {
            return failHr(L"CoInitializeEx failed", hr);
        }
        // Set for S_FALSE too, which means COM was already initialized on this thread: each
        // successful CoInitializeEx needs its own CoUninitialize.
        m_comStarted = true;

        CLSID clsid = m_o.clsid;
        if (!m_o.haveClsid) {
            hr = findApoByFriendlyName(kDefaultFriendlyName, &clsid);
            if (FAILED(hr)) {
                return failHr(
                    std::wstring(L"no APO named \"") + kDefaultFriendlyName +
                        L"\" is registered under HKEY_CLASSES_ROOT\\" + kApoListKey +
                        L" (register UlmKORDEXAPODLL.dll with regsvr32, or name the class "
                        L"with --clsid)",
                    hr);
            }
        }
        m_console.summary(L"class " + win32::guidText(clsid));

        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioProcessingObject,
                              m_apo.putVoid());
        if (FAILED(hr)) {
            return failHr(L"CoCreateInstance of " + win32::guidText(clsid) + L" failed", hr);
        }
        hr = m_apo->QueryInterface(IID_IAudioProcessingObjectRT, m_rt.putVoid());
        if (FAILED(hr)) {
            return failHr(L"the object has no IAudioProcessingObjectRT", hr);
        }
        hr = m_apo->QueryInterface(IID_IAudioProcessingObjectConfiguration, m_config.putVoid());
        if (FAILED(hr)) {
            return failHr(L"the object has no IAudioProcessingObjectConfiguration", hr);
        }

        // The size in the header is that of the whole structure, not of the embedded APOInit, and
        // tells the object which form of initialization data it receives. Initialize has to come
        // before the format questions and the lock.
        APOInitSystemEffects2 init{};
        init.APOInit.cbSize = sizeof init;
        init.APOInit.clsid = clsid;
        init.AudioProcessingMode =
            m_o.raw ? AUDIO_SIGNALPROCESSINGMODE_RAW : AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
        init.InitializeForDiscoveryOnly = FALSE;
        hr = m_apo->Initialize(sizeof init, reinterpret_cast<BYTE*>(&init));
        if (FAILED(hr)) {
            return failHr(L"IAudioProcessingObject::Initialize failed", hr);
        }

        // The list is read once the stream is locked: the lock itself decides
        // whether the object processes (a rate it does not take passes
        // through), so a list read before it would be stale at once.
        if (!negotiate() || !lock()) {
            return false;
        }
        return readEffects();
    }

    // The effects the object applies now, without asking for an event.
    bool currentEffects(std::vector<GUID>* list) {
        GUID* ids = nullptr;
        UINT count = 0;
        // False means that the list could not be read, which differs from an empty list. m_effects
        // stays null when the object lacks IAudioSystemEffects2.
        if (m_effects.get() == nullptr ||
            FAILED(m_effects->GetEffectsList(&ids, &count, nullptr))) {
            return false;
        }
        // A null array is taken as empty whatever the count says. The caller frees the array that
        // GetEffectsList returns, and CoTaskMemFree accepts null.
        list->assign(ids, ids + (ids != nullptr ? count : 0));
        CoTaskMemFree(ids);
        return true;
    }

    // The effects list tells whether the effect is on; the event, like the
    // engine's, tells afterwards whether that may have changed during the
    // run, and a second read whether it did.
    bool readEffects() {
        // The interface is optional for this host, so its absence is a warning and the run goes
        // on. m_effectsEvent then stays null and finishLock() skips its check.
        HRESULT hr = m_apo->QueryInterface(IID_IAudioSystemEffects2, m_effects.putVoid());
        if (FAILED(hr)) {
            m_console.warning(L"the object has no IAudioSystemEffects2 (" + describeHresult(hr) +
                              L"): cannot tell whether its effect is on");
            return true;
        }
        // Manual reset and initially unsignaled: a signal given at any moment of the run stays set
        // until finishLock() looks at it after the last period.
        m_effectsEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        GUID* ids = nullptr;
        UINT count = 0;
        hr = m_effects->GetEffectsList(&ids, &count, m_effectsEvent);
        if (FAILED(hr)) {
            return failHr(L"IAudioSystemEffects2::GetEffectsList failed", hr);
        }
        // Kept as a copy, since ids is freed below and the comparison happens at the end of the
        // run.
        m_effectsAtStart.assign(ids, ids + (ids != nullptr ? count : 0));
        const std::wstring passes = passThroughReason(m_o);
        if (m_o.effects) {
            m_console.info(L"effects: " + std::to_wstring(count));
            for (UINT i = 0; ids != nullptr && i < count; ++i) {
                m_console.info(L"  " + win32::guidText(ids[i]) + L" " + effectName(ids[i]));
            }
            if (!passes.empty()) {
                m_console.info(L"note: " + passes);
            }
        }
        CoTaskMemFree(ids);
        // Passing through at a rate or in a mode the object does not process
        // is said once, as what it is; an empty list otherwise means the
        // switch is off.
        if (!passes.empty()) {
            m_console.warning(passes);
        } else if (count == 0) {
            m_console.warning(
                L"the effect is off (the object reports no active effects; \"BrightwaveEnabled\" "
                L"under HKEY_LOCAL_MACHINE\\SOFTWARE\\Ulmaren\\Sonavire\\Brightwave is not 1): "
                L"audio passes through unchanged");
        }
        return true;
    }

    // Accepts an answer only if it is exactly S_OK and any format returned with it equals the
    // requested one. S_FALSE is a success code but means "not this format, try that one", so
    // testing FAILED alone would let a refusal through.
    bool checkAnswer(const wchar_t* method, HRESULT hr, IAudioMediaType* requested,
                     IAudioMediaType* supported) {
        const std::wstring offered = describeFormat(requested->GetAudioFormat());
        if (FAILED(hr)) {
            return failHr(std::wstring(method) + L" refused " + offered, hr);
        }
        const std::wstring suggestion =
            supported != nullptr ? describeFormat(supported->GetAudioFormat()) : L"nothing";
        if (hr != S_OK) {
            m_console.error(std::wstring(method) + L" does not take " + offered + L" (" +
                            describeHresult(hr) + L"); it suggests " + suggestion);
            return false;
        }
        DWORD flags = 0;
        const DWORD needed = AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_DATA;
        // IsEqual reports a partial match through its flags and S_FALSE, so the flags decide.
        // Format type and format data must both agree; differing user data is tolerated. An S_OK
        // answer with no format returned passes.
        if (supported != nullptr &&
            (FAILED(requested->IsEqual(supported, &flags)) || (flags & needed) != needed)) {
            m_console.error(std::wstring(method) + L" accepted " + offered +
                            L" but answered with " + suggestion);
            return false;
        }
        return true;
    }

    bool negotiate() {
        // Input and output use the same float stereo format and rate, so the object is asked for
        // neither conversion nor resampling. Each question also passes the opposite side's format,
        // as both may depend on each other.
        const WAVEFORMATEXTENSIBLE format = floatStereoFormat(m_o.rate);
        const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(&format);
        HRESULT hr = HostMediaType::create(wfx, sizeof format, m_inputType.put());
        if (SUCCEEDED(hr)) {
            hr = HostMediaType::create(wfx, sizeof format, m_outputType.put());
        }
        if (FAILED(hr)) {
            return failHr(L"cannot make the stream's media type", hr);
        }
        ComRef<IAudioMediaType> supported;
        hr = m_apo->IsInputFormatSupported(m_outputType.get(), m_inputType.get(), supported.put());
        if (!checkAnswer(L"IsInputFormatSupported", hr, m_inputType.get(), supported.get())) {
            return false;
        }
        hr = m_apo->IsOutputFormatSupported(m_inputType.get(), m_outputType.get(), supported.put());
        return checkAnswer(L"IsOutputFormatSupported", hr, m_outputType.get(), supported.get());
    }

    bool lock() {
        // Counted in floats: a period of 480 frames needs 960. The descriptors and each later call
        // carry the raw addresses of these vectors, so neither may be resized after this point.
        const std::size_t samples = static_cast<std::size_t>(m_o.period) * kChannels;
        m_inputBuffer.assign(samples, 0.0f);
        if (!m_o.inplace) {
            m_outputBuffer.assign(samples, 0.0f);
        }
        APO_CONNECTION_DESCRIPTOR in{};
        in.Type = APO_CONNECTION_BUFFER_TYPE_EXTERNAL;
        in.pBuffer = reinterpret_cast<UINT_PTR>(m_inputBuffer.data());
        in.u32MaxFrameCount = m_o.period;
        in.pFormat = m_inputType.get();
        // Copies the connection type and the maximum frame count, then replaces what differs. For
        // an in-place run the buffer address is the same as the input's.
        APO_CONNECTION_DESCRIPTOR out = in;
        out.pBuffer = reinterpret_cast<UINT_PTR>(outputSamples());
        out.pFormat = m_outputType.get();
        APO_CONNECTION_DESCRIPTOR* ins[1] = {&in};
        APO_CONNECTION_DESCRIPTOR* outs[1] = {&out};
        const HRESULT hr = m_config->LockForProcess(1, ins, 1, outs);
        if (FAILED(hr)) {
            return failHr(L"LockForProcess failed", hr);
        }
        // Set before the latency query, so that a failure there still gets the object unlocked by
        // the destructor.
        m_locked = true;
        if (m_o.latency) {
            HNSTIME latency = 0;
            const HRESULT lhr = m_apo->GetLatency(&latency);
            if (FAILED(lhr)) {
                return failHr(L"GetLatency failed", lhr);
            }
            // Ten thousand units of 100 ns make a millisecond: 213333 is shown as 21.333 ms.
            m_console.info(L"latency: " + std::to_wstring(latency) + L" (100 ns units), " +
                           fixed3(static_cast<double>(latency) / 10000.0) + L" ms");
        }
        return true;
    }

    float* outputSamples() { return m_o.inplace ? m_inputBuffer.data() : m_outputBuffer.data(); }

    // Runs the input through the object one period at a time until a read comes up short. With
    // 480-frame periods, 1000 input frames take three calls; the last has 40 real frames and 440
    // of silence, and 40 are written.
    bool stream(AudioInput& input, AudioOutput& output) {
        float* inSamples = m_inputBuffer.data();
        float* outSamples = outputSamples();
        APO_CONNECTION_PROPERTY in{};
        APO_CONNECTION_PROPERTY out{};
        APO_CONNECTION_PROPERTY* ins[1] = {&in};
        APO_CONNECTION_PROPERTY* outs[1] = {&out};
        std::wstring why;
        for (;;) {
            bool readFailed = false;
            const std::size_t got = input.read(inSamples, m_o.period, &readFailed);
            if (readFailed) {
                return refuse(L"cannot read the input " + input.name() + L": " + errnoText(errno));
            }
            // The input ended exactly on a period boundary, was empty, or held less than one
            // frame; in the last case run() still finds the stray bytes.
            if (got == 0) {
                return true;
            }
            // The last, short period is filled up with silence to the full
            // period, as the engine's buffers always are: a shorter call
            // could put the stream on another route of the effect at its very
            // end. Only the input's own frames are written out.
            std::fill(inSamples + got * kChannels, inSamples + m_o.period * kChannels, 0.0f);
            const std::size_t frames = m_o.period;
            in.pBuffer = reinterpret_cast<UINT_PTR>(inSamples);
            in.u32ValidFrameCount = static_cast<UINT32>(frames);
            in.u32BufferFlags = BUFFER_VALID;
            out.pBuffer = reinterpret_cast<UINT_PTR>(outSamples);
            // The output starts out as invalid with no frames, so an object that returns without
            // filling in the connection is caught by the checks below instead of passing stale
            // samples on.
            out.u32ValidFrameCount = 0;
            out.u32BufferFlags = BUFFER_INVALID;

            // Only the call itself lies between the two readings. The bookkeeping in add(), which
            // may allocate, and all file access stay outside.
            const LONGLONG t0 = m_timer.now();
            m_rt->APOProcess(1, ins, 1, outs);
            const LONGLONG t1 = m_timer.now();
            m_timer.add(t1 - t0, frames);
            m_frames += got;

            // add() has already counted this period, so the number in messages starts at 1.
            const std::wstring where = L"period " + std::to_wstring(m_timer.count());
            // A silent flag lets the object leave the samples unwritten, so the buffer is zeroed
            // before it goes to the file.
            if (out.u32BufferFlags == BUFFER_SILENT) {
                std::fill(outSamples, outSamples + frames * kChannels, 0.0f);
            } else if (out.u32BufferFlags != BUFFER_VALID) {
                return refuse(L"APOProcess left the output connection without valid data in " +
                              where);
            }
            // The count must match the full period handed in, padding included, not the number of
            // frames read.
            if (out.u32ValidFrameCount != frames) {
                return refuse(L"APOProcess answered " + std::to_wstring(out.u32ValidFrameCount) +
                              L" output frames for " + std::to_wstring(frames) +
                              L" input frames in " + where);
            }
            if (!output.write(outSamples, got, &why)) {
                return refuse(why);
            }
            // A short read means the end of the input, so no further read is tried; on a terminal
            // that would wait for more typing.
            if (got < m_o.period) {
                return true;
            }
        }
    }

    bool finishLock() {
        if (!m_locked) {
            return true;
        }
        // Cleared before the call, so that the destructor does not unlock a second time even when
        // this attempt fails.
        m_locked = false;
        const HRESULT hr = m_config->UnlockForProcess();
        if (FAILED(hr)) {
            return failHr(L"UnlockForProcess failed", hr);
        }
        std::vector<GUID> now;
        // A timeout of 0 only polls the event. A signal says that the list may have changed, so it
        // is read again and compared: an effect switched off and on again gives no warning, while
        // a list that can no longer be read counts as changed.
        if (m_effectsEvent != nullptr && WaitForSingleObject(m_effectsEvent, 0) == WAIT_OBJECT_0 &&
            (!currentEffects(&now) || !sameEffects(now, m_effectsAtStart))) {
            m_console.warning(
                L"the object's effects list changed during the run (the effect was switched on or "
                L"off): part of the output is processed and part is not");
        }
        return true;
    }

    void report() {
        const std::wstring mode = m_o.raw ? L"RAW" : L"DEFAULT";
        const std::wstring buffers = m_o.inplace ? L"one shared buffer" : L"separate buffers";
        m_console.summary(std::to_wstring(m_timer.count()) + L" periods processed (" +
                          std::to_wstring(m_frames) + L" frames, " + std::to_wstring(m_o.period) +
                          L" per period at " + std::to_wstring(m_o.rate) + L" Hz, " + mode +
                          L" mode, " + buffers + L")");
        // An empty input leaves no periods, and then the count line above is the whole report.
        if (m_timer.count() != 0) {
            // The time available per call, for comparison with the measured ones: 480 frames at
            // 48000 Hz last 10 ms.
            const double periodMs =
                static_cast<double>(m_o.period) * 1000.0 / static_cast<double>(m_o.rate);
            m_console.summary(L"APOProcess mean " + fixed3(m_timer.meanMs()) + L" ms, p99.9 " +
                              fixed3(m_timer.percentileMs(0.999)) + L" ms, worst " +
                              fixed3(m_timer.worstMs()) + L" ms; one period lasts " +
                              fixed3(periodMs) + L" ms");
            unsigned long long blocks = 0;
            const double blockMean = m_timer.blockMeanMs(&blocks);
            m_console.summary(L"periods that complete a 1024-frame block: " +
                              std::to_wstring(blocks) + L", mean " + fixed3(blockMean) + L" ms");
        }
    }

    // Both are references, so the caller's options and console must outlive the session.
    const HostOptions& m_o;
    const HostConsole& m_console;
    bool m_comStarted = false;
    bool m_locked = false;
    ComRef<IAudioProcessingObject> m_apo;
    ComRef<IAudioProcessingObjectRT> m_rt;
    ComRef<IAudioProcessingObjectConfiguration> m_config;
    ComRef<IAudioSystemEffects2> m_effects;
    ComRef<IAudioMediaType> m_inputType;
    ComRef<IAudioMediaType> m_outputType;
    HANDLE m_effectsEvent = nullptr;
    std::vector<GUID> m_effectsAtStart;
    std::vector<float> m_inputBuffer;
    std::vector<float> m_outputBuffer;
    PeriodTimer m_timer;
    // Frames read from the input, without the silence that fills the last period. The timer's own
    // total includes it: 1000 here against 1440 there for 1000 frames in periods of 480.
    unsigned long long m_frames = 0;
};

}  // namespace

int runHost(const HostOptions& options, const HostConsole& console) {
    // The session is a local, so unlocking, releasing the object and closing COM are done before
    // the exit code reaches the caller.
    EngineSession session(options, console);
    return session.run();
}

}  // namespace apohost

// What the APO tests share: an object driven only through its interfaces,
// the records and formats the audio engine hands over, the settings key, the
// trace log that shows the object's registry reads and processed buffers,
// and the process's handle and thread counts.
//
// Every test program runs in its own throwaway Wine prefix, so the settings
// key under HKLM and the files under C:\ are the real fixed locations.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "apo/ulm_kordex_apo.h"
#include "platform/win32/com_ref.h"

namespace apotest {

// ---------------------------------------------------------------------------
// References

// Holds one reference to a COM interface.
template <class I>
using Ref = win32::ComRef<I>;

// ---------------------------------------------------------------------------
// Records and formats

// AUDIO_SIGNALPROCESSINGMODE_DEFAULT: what the engine names for ordinary
// playback.
extern const GUID kDefaultProcessingMode;

enum class InitRecord {
    Effects,       // APOInitSystemEffects: no processing mode
    Effects2,      // APOInitSystemEffects2, default mode
    Effects2Raw,   // APOInitSystemEffects2, RAW mode
    Discovery,     // APOInitSystemEffects2, default mode, discovery only
    DiscoveryRaw,  // APOInitSystemEffects2, RAW mode, discovery only
};

// The bytes of an init record as the engine lays it out, sized by the
// record's own size for this width.
std::vector<BYTE> initRecord(InitRecord kind);

// 32-bit float formats: extensible (40 bytes, IEEE float sub-format) and the
// plain tag (18 bytes).
WAVEFORMATEXTENSIBLE floatExtensible(DWORD rate, WORD channels = 2);
WAVEFORMATEX floatPlain(DWORD rate, WORD channels = 2);
WAVEFORMATEX pcm16(DWORD rate, WORD channels = 2);
WAVEFORMATEXTENSIBLE pcmExtensible(DWORD rate, WORD bits = 32);

// A media type from our own CreateAudioMediaType.
Ref<IAudioMediaType> mediaType(const WAVEFORMATEX& format, UINT32 bytes);
Ref<IAudioMediaType> mediaType(const WAVEFORMATEXTENSIBLE& format);
Ref<IAudioMediaType> mediaType(const WAVEFORMATEX& plain18);

// A media type that hands out exactly the bytes it was given, whatever they
// claim: what a careless engine component could pass. The bytes end where
// unreadable memory begins, so a read past them crashes the test. An empty
// byte list makes GetAudioFormat return null.
Ref<IAudioMediaType> rawMediaType(const std::vector<BYTE>& bytes);

// The format that a media type holds, as bytes (18 + cbSize of them).
std::vector<BYTE> formatBytes(IAudioMediaType* type);
template <class Record>
std::vector<BYTE> bytesOf(const Record& record, size_t size = sizeof(Record)) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&record);
    return std::vector<BYTE>(p, p + size);
}

// ---------------------------------------------------------------------------
// The object under test

// One CUlmKORDEXAPO, created the way the class factory creates it and then
// reached only through the interfaces it answers.
class Apo {
public:
    Apo();
    ~Apo();
    Apo(const Apo&) = delete;
    Apo& operator=(const Apo&) = delete;

    IUnknown* unknown() const { return m_unknown.get(); }
    IAudioProcessingObject* apo() const { return m_apo.get(); }
    IAudioProcessingObjectRT* rt() const { return m_rt.get(); }
    IAudioProcessingObjectConfiguration* config() const { return m_config.get(); }
    IAudioSystemEffects2* effects() const { return m_effects.get(); }

    HRESULT initialize(InitRecord kind = InitRecord::Effects2);

    // Locks with one input and one output connection of float stereo (or
    // the given channel count) at the rate; the media types live as long as
    // this object.
    HRESULT lock(DWORD rate, UINT32 maxFrames = 480, WORD channels = 2);
    HRESULT unlock();

    // One engine period. Returns the output connection as APOProcess left it;
    // it starts as kUntouchedFrames frames with BUFFER_INVALID, so that fields
    // the object did not write show.
    APO_CONNECTION_PROPERTY process(const float* in, float* out, UINT32 frames,
                                    UINT32 inFlags = BUFFER_VALID);

    // A whole signal of interleaved stereo frames in periods of `period`
    // frames (the last one may be shorter); out-of-place unless inPlace.
    std::vector<float> run(const std::vector<float>& input, UINT32 period, bool inPlace = false);

    HNSTIME latency();
    // The effects list and its count; fails the test on an error.
    std::vector<GUID> effectsList(HANDLE event);

    // Drops every reference this holder has; returns what the last Release
    // returned (0 when the object is gone).
    ULONG release();

private:
    Ref<IUnknown> m_unknown;
    Ref<IAudioProcessingObject> m_apo;
    Ref<IAudioProcessingObjectRT> m_rt;
    Ref<IAudioProcessingObjectConfiguration> m_config;
    Ref<IAudioSystemEffects2> m_effects;
    Ref<IAudioMediaType> m_inType;
    Ref<IAudioMediaType> m_outType;
};

constexpr UINT32 kUntouchedFrames = 12345;

// A stale value that no processing or conversion ever produces: any
// output sample still holding it was not written.
constexpr float kStale = 9.0f;

// ---------------------------------------------------------------------------
// Signals

// Interleaved stereo frames.
std::vector<float> sine(size_t frames, double hz, double rate, float amplitude);
std::vector<float> constant(size_t frames, float value);
// Channel 0 of interleaved stereo.
std::vector<float> left(const std::vector<float>& stereo);
bool sameBits(const float* a, const float* b, size_t count);
// The named signals of the stream tests, frames long: "tone440" (0.22),
// "tone3000peak" (0.01 with one sample of 3.5 that raises the running
// peak), "noisegap" (noise with a stretch of digital silence).
std::vector<float> streamSignal(const std::string& name, size_t frames);

// The other half of the stream tests: the program started again as
// "--bw-alone NAME,PERIOD,PERIODS OUTFILE" runs that one stream through one
// object at 48000 Hz, alone in its fresh process, and writes the output.
int runAlone(const char* scenario, const char* outFile);

// "--bw-log-at-init": changes the debug log's settings file between the first
// Initialize of its process and the first processed buffer; the lines must
// all land in the file named before (kLogAtInitFileA).
int runLogAtInit();
constexpr wchar_t kLogAtInitFileA[] = L"C:\\bwtest\\log_at_init_a.txt";
constexpr wchar_t kLogAtInitFileB[] = L"C:\\bwtest\\log_at_init_b.txt";

// ---------------------------------------------------------------------------
// The settings key HKLM "SOFTWARE\Ulmaren\Sonavire\Brightwave"

void setSwitch(DWORD value);
// "Limiter", read with the switch.
void setLimiter(DWORD value);
void setSwitchRaw(DWORD type, const void* data, DWORD bytes);
void removeSwitch();
void setLogValue(DWORD value);
void createSubkey(const wchar_t* name);
void deleteSettingsKey();
bool settingsKeyExists();

// ---------------------------------------------------------------------------
// The trace log
//
// main() points the debug log at a per-line file before any object exists;
// the object writes "m_isEnableAPO = true" at every switch read that finds it
// on and "processUlmAPO !!!!!" for every processed buffer.

constexpr wchar_t kLogSettingsFile[] = L"C:\\DbgLog.ini";
constexpr wchar_t kTraceFile[] = L"C:\\bwtest\\apo_trace.txt";
// The lines as the log writes them without a time stamp: source position,
// empty context, kind, function, message.
constexpr char kSwitchReadLine[] =
    "CUlmKORDEXAPO(809):  [TRC] (CUlmKORDEXAPO::checkAPOEnable): m_isEnableAPO = true\r\n";
constexpr char kProcessedLine[] =
    "CUlmKORDEXAPO(252):  [TRC] (CUlmKORDEXAPO::APOProcess): processUlmAPO !!!!!\r\n";

// Writes the settings file; called once from main().
void configureTraceLog();
// Lines of the trace file that contain `text`.
int traceLines(const char* text);
// Waits until at least `count` such lines exist; false after timeoutMs.
bool waitForTraceLines(const char* text, int count, DWORD timeoutMs);

// Returns once the one watching worker has handled every registry change made
// so far, so that what it must not have done (signal an event, read again)
// can be checked at once instead of after a pause. The worker handles one
// change after the other: once it has re-read the switch for a later change,
// whatever it did for the earlier ones is done. The later change is a write
// of "Log" (the switch stays as it is), repeated until a re-read shows, since
// a write made before the worker re-armed its watch goes unseen. Needs the
// switch on (only a read that finds it on writes a trace line). Returns the
// number of writes it made (each can add one read to the trace), 0 when no
// re-read showed in time.
int waitForWorkerToCatchUp(DWORD timeoutMs);

// ---------------------------------------------------------------------------
// Process resources

DWORD handleCount();
DWORD threadCount();

// Whether an event becomes signalled within timeoutMs.
bool signalled(HANDLE event, DWORD timeoutMs);

// A manual-reset event, closed with its holder.
class Event {
public:
    Event() : m_h(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() {
        if (m_h != nullptr)
            CloseHandle(m_h);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE get() const { return m_h; }

private:
    HANDLE m_h;
};

// The worker arms its change notification shortly after Initialize has
// returned; a change made before that is not seen (the switch was read at
// Initialize). Tests that change the key give it this long first. Nothing
// shows from outside when it has armed, so this is a generous pause.
constexpr DWORD kWorkerArmMs = 300;
void letWorkerArm();

// How long the tests wait for the worker to follow a registry change: a
// bound for correctness, never a speed goal.
constexpr DWORD kWorkerFollowMs = 5000;

}  // namespace apotest

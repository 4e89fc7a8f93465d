// The engine bridge: between the audio engine's float buffers and the signal
// core's 16-bit interleaved samples.
//
// Each stream object (AudioStream, apo/bridge/audio_stream.h) owns one
// EngineBridge, and with it its own signal core, its copy of the core
// configuration, the parameter block it loaded (borrowed by its core for the
// stream's life), the running peak, the silence flag and tail, the idle time
// stamp, the work buffers and the two optional raw capture files. Nothing of
// it is shared with another stream, so no lock is needed: the stream's own
// rules (prepare never overlaps process) are enough. Only the stream object
// and the bridge's own tests use it.
#pragma once

#include <cstdint>

#include "apo/bridge/bridge_os.h"
#include "apo/bridge/parameter_file.h"
#include "core/core_state.h"
#include "core/signal_core.h"

// Frames of the largest core call, and the samples of the largest chunk the
// bridge converts (1024 frames of two channels).
constexpr uint32_t kBridgeChunkFrames = 1024;
constexpr int32_t kBridgeMaxChunkSamples = 2048;
constexpr int32_t kBridgeParamWords = 8192;
// Room for one refusal text of the system layer.
constexpr uint32_t kBridgeRefusalChars = 320;
// Frames of consecutive silence that still go through the core after sound:
// the path's 2048-frame delay, plus up to 2048 frames over which the last
// transform frames spread the sound into the silence (depending on where in
// its block the sound ended).
constexpr int32_t kSilenceTailFrames = 4096;

class EngineBridge {
public:
    // config all zero with a null paramBlock, the core cleared with the
    // built-in ceilings; the capture files are opened when the "Log" switch
    // is on.
    EngineBridge();
    // Closes the capture files that are open.
    ~EngineBridge();

    // paramBlock points into this object's own storage: a copy would alias it.
    EngineBridge(const EngineBridge&) = delete;
    EngineBridge& operator=(const EngineBridge&) = delete;

    CoreConfig getConfig() const;
    void setConfig(const CoreConfig& record);

    // coreConfigure of this bridge's core with config; true on CORE_OK.
    bool applyConfig();
    // coreClear and coreReset of this bridge's core, results ignored. A core
    // that has run no call since it was configured or reset is already in
    // the state a reset gives it: resetCore then leaves it alone, so that the
    // idle check of a new stream's first period (its last process time is
    // long ago) does not empty again the FIFOs, spectra and trackers (nearly
    // 300 KiB) that prepare has just emptied.
    void clearCore();
    void resetCore();
    // coreSetListening of this bridge's core. A core in its reset state stays
    // in it: the settings are kept by a reset, and a guard switched on starts
    // from the empty trackers a reset gives.
    void setListening(bool noiseGuard, int32_t strengthPercent);

    // Sets the default configuration (48000 Hz, two channels, processing on,
    // control word 0 = 1, 8192 parameter words), reads the parameter file into
    // the bridge's storage (apo/bridge/parameter_file.h) and configures the
    // core with it. A file shorter than kParameterFileMinBytes is not used:
    // the core keeps its ceilings, as without a file; the caller reports it.
    // A file the system layer does not trust (bridgeOsParameterFileTrusted)
    // is not read at all: Refused, with the reason in parameterRefusal().
    ParameterFileLoad loadParameterFile();
    // Why the last load refused the file, or why a capture file was not
    // opened at construction; "" when nothing was refused. For one log line.
    const char* parameterRefusal() const { return m_parameterRefusal; }
    const char* captureRefusal() const { return m_captureRefusal; }

    // Converts count samples (frames x 2) of src to 16 bits, runs them
    // through the core (or, once the silence tail is out, resets it for a
    // silent chunk), writes the capture files and converts back into dst.
    // False, with dst untouched, for null buffers, a count outside 1..2048, or
    // a refused core call.
    bool processSamples(const float* src, float* dst, int32_t count);

    // True while silent chunks must still go through the core: sound went in
    // and fewer than kSilenceTailFrames frames of silence have followed it.
    bool silenceTailDue() const;

    // Puts the configured core past its switch's start-up course: its latched
    // mode becomes the requested one, so the first block of a new stream goes
    // the way every later one does (rather than dry first and then again
    // through the transform path, one block later).
    void skipStartUpCourse();

    // Whether "Log" asks for the capture files.
    static bool isDumpEnabled();

    // What the bridge holds, for its own tests and the stream object.
    const CoreConfig& config() const { return m_config; }
    const SignalCore& core() const { return m_core; }
    // Whoever takes the core to write may leave it changed: the next
    // resetCore resets it in full.
    SignalCore& core() {
        m_coreFresh = false;
        return m_core;
    }
    // Whether the core is known to be in its reset state (configured or
    // reset, no call since).
    bool coreFresh() const { return m_coreFresh; }
    const int32_t* paramStorage() const { return m_paramStorage; }
    float runningPeak() const { return m_runningPeak; }
    bool wasActive() const { return m_wasActive; }
    int64_t lastProcessTime() const { return m_lastProcessTime; }
    // For the bridge's tests: put the idle stamp and the silence flag where
    // a stream's history would have left them.
    void setLastProcessTime(int64_t ticks) { m_lastProcessTime = ticks; }
    void setWasActive(bool active) { m_wasActive = active; }
    bool capturesInput() const { return m_inputDump != nullptr; }
    bool capturesOutput() const { return m_outputDump != nullptr; }

private:
    CoreConfig m_config;      // the object's configuration record
    BridgeFile m_inputDump;   // capture of the converted input, null when not open
    BridgeFile m_outputDump;  // capture of the core's output, null when not open
    // The parameter block read from the file (zero until the first load).
    // After a successful load m_config.paramBlock points here, and every
    // later configuration decodes it again, so it stays put for the stream's
    // life.
    ParameterStorage m_paramStorage;

    SignalCore m_core;
    float m_runningPeak;        // largest input magnitude up to 8.0 seen, never below 2.0
    bool m_wasActive;           // the core may hold sound (false after a reset for silence)
    bool m_coreFresh;           // configured or reset, no call since: a reset changes nothing
    int32_t m_silentFrames;     // frames of silence through the core since the last sound
    int64_t m_lastProcessTime;  // counter value after the last successful processSamples
    char m_parameterRefusal[kBridgeRefusalChars];
    char m_captureRefusal[kBridgeRefusalChars];
    int16_t m_pcmIn[kBridgeMaxChunkSamples];
    int16_t m_pcmOut[kBridgeMaxChunkSamples];
};

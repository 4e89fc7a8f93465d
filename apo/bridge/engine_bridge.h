// The engine bridge: between the audio engine's float buffers and the signal
// core's 16-bit interleaved samples.
//
// Each APO object owns one EngineBridge, and with it its whole audio path:
// its own signal core, its copy of the core configuration, the parameter
// block it loaded (borrowed by its core for the object's life), the running
// peak, the silence flag and tail, the idle time stamp, the work buffers, the
// output limiter and the two optional raw capture files. Nothing of it is
// shared with another object, so no lock is needed: the object's own rules
// (Initialize, lock and release never overlap its APOProcess) are enough.
#pragma once

#include <atomic>
#include <cstdint>

#include "apo/bridge/bridge_os.h"
#include "apo/bridge/output_limiter.h"
#include "core/core_state.h"
#include "core/signal_core.h"

// Frames of the largest core call, and the samples of the largest chunk the
// bridge converts (1024 frames of two channels).
constexpr uint32_t kBridgeChunkFrames = 1024;
constexpr int32_t kBridgeMaxChunkSamples = 2048;
constexpr int32_t kBridgeParamWords = 8192;
// A parameter file shorter than this cannot hold the 1024 ceilings.
constexpr uint32_t kParamFileMinBytes = 4096;
// Frames of consecutive silence that still go through the core after sound:
// the path's 2048-frame delay, plus up to 2048 frames over which the last
// transform frames spread the sound into the silence (depending on where in
// its block the sound ended).
constexpr int32_t kSilenceTailFrames = 4096;

// What loadParameterFile found.
struct ParameterFileLoad {
    enum class Result { Missing, Used, TooShort };
    Result result;
    uint32_t bytes;  // bytes read (at most 32768)
};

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
    // coreClear and coreReset of this bridge's core, results ignored.
    void clearCore();
    void resetCore();

    // Sets the default configuration (48000 Hz, two channels, processing on,
    // control word 0 = 1, 8192 parameter words), reads the parameter file into
    // paramStorage and configures the core with it. A file shorter than
    // kParamFileMinBytes is not used: the core keeps its ceilings, as without
    // a file; the caller reports it.
    ParameterFileLoad loadParameterFile();

    // Converts count samples (frames x 2) of src to 16 bits, runs them
    // through the core (or, once the silence tail is out, resets it for a
    // silent chunk), writes the capture files and converts back into dst.
    // False, with dst untouched, for null buffers, a count outside 1..2048, or
    // a refused core call.
    bool processSamples(const float* src, float* dst, int32_t count);

    // True while silent chunks must still go through the core: sound went in
    // and fewer than kSilenceTailFrames frames of silence have followed it.
    bool silenceTailDue() const;

    // The limiter switch, set from any thread; the audio path takes a change
    // up at its next period, with an empty limiter.
    void requestLimiter(bool on);
    bool limiterRequested() const;
    // Called by the stream driver before a period: applies a requested change,
    // or, with restart, empties the limiter for the freshly configured core.
    void syncLimiter(uint32_t channels, bool restart);
    bool limiterActive() const;

    // Whether "Log" asks for the capture files.
    static bool isDumpEnabled();

    CoreConfig config;      // the object's configuration record
    BridgeFile inputDump;   // capture of the converted input, null when not open
    BridgeFile outputDump;  // capture of the core's output, null when not open
    // The parameter block read from the file (zero until the first load).
    // After a successful load config.paramBlock points here, and every later
    // configuration decodes it again, so it stays put for the object's life.
    int32_t paramStorage[kBridgeParamWords];

    SignalCore core;
    float runningPeak;        // largest input magnitude up to 8.0 seen, never below 2.0
    bool wasActive;           // the core may hold sound (false after a reset for silence)
    int32_t silentFrames;     // frames of silence through the core since the last sound
    int64_t lastProcessTime;  // counter value after the last successful processSamples
    float chunkScratch[kBridgeMaxChunkSamples];  // the driver's output of one call
    int16_t pcmIn[kBridgeMaxChunkSamples];
    int16_t pcmOut[kBridgeMaxChunkSamples];
    OutputLimiter limiter;

private:
    std::atomic<bool> m_limiterRequested{false};
    bool m_limiterActive = false;
};

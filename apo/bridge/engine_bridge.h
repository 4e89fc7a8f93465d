// The engine bridge: between the audio engine's float buffers and the signal
// core's 16-bit interleaved samples.
//
// Each APO object owns one EngineBridge: its copy of the core configuration,
// the parameter block it loaded (borrowed by the core for the object's life)
// and its two optional raw capture files. The signal core is one per process,
// and so are the bridge's running peak, silence flag, idle time stamp and
// chunk scratch below: every bridge of the process shares them.
//
// Locking rule (coreLock, one per process):
//   - processUlmAPO takes coreLock itself, for its whole call.
//   - loadParameterFile takes coreLock itself, only around its coreConfigure
//     (the file is read outside it). Do not hold coreLock when calling either.
//   - applyConfig, resetCore, clearCore and processSamples never take it: the
//     caller holds it (CoreLockGuard) around each call, e.g. around
//     applyConfig in LockForProcess, resetCore in APOProcess and clearCore in
//     the destructor.
//   - getConfig and setConfig touch only the object's own record and need no
//     lock; the APO object never calls them while its own processing runs.
// coreLock is not recursive. Nothing else is locked while it is held.
#pragma once

#include <cstdint>

#include "apo/bridge/bridge_os.h"
#include "core/signal_core.h"

// Frames of one core call from processUlmAPO, and the samples of the largest
// chunk the bridge converts (1024 frames of two channels).
constexpr uint32_t kBridgeChunkFrames = 1024;
constexpr int32_t kBridgeMaxChunkSamples = 2048;
constexpr int32_t kBridgeParamWords = 8192;

class EngineBridge {
public:
    // config all zero with a null paramBlock; the capture files are opened
    // when the "Log" switch is on.
    EngineBridge();
    // Closes the capture files that are open.
    ~EngineBridge();

    // paramBlock points into this object's own storage: a copy would alias it.
    EngineBridge(const EngineBridge&) = delete;
    EngineBridge& operator=(const EngineBridge&) = delete;

    CoreConfig getConfig() const;
    void setConfig(const CoreConfig& record);

    // coreConfigure with config; true on CORE_OK. Caller holds coreLock.
    bool applyConfig();
    // coreClear and coreReset, results ignored. Caller holds coreLock.
    void clearCore();
    void resetCore();

    // Sets the default configuration (48000 Hz, two channels, processing on,
    // control word 0 = 1, 8192 parameter words), reads the parameter file into
    // paramStorage and configures the core with it. Takes coreLock itself.
    void loadParameterFile();

    // Converts count samples (frames x 2) of src to 16 bits, runs them
    // through the core (or resets it for a silent chunk), writes the capture
    // files and converts back into dst. False, with dst untouched, for null
    // buffers, a count outside 1..2048, or a refused core call. Caller holds
    // coreLock.
    bool processSamples(const float* src, float* dst, int32_t count);

    // Whether "Log" asks for the capture files.
    static bool isDumpEnabled();

    CoreConfig config;      // the object's configuration record
    BridgeFile inputDump;   // capture of the converted input, null when not open
    BridgeFile outputDump;  // capture of the core's output, null when not open
    // The parameter block read from the file (zero until the first load).
    // After a successful load config.paramBlock points here, and every later
    // configuration decodes it again, so it stays put for the object's life.
    int32_t paramStorage[kBridgeParamWords];
};

// Process-wide items of the bridge side, shared by every bridge and used only
// under coreLock.
extern float runningPeak;        // largest finite input magnitude seen, never below 2.0
extern bool wasActive;           // the last chunk reached the core (false after a silent one)
extern int64_t lastProcessTime;  // counter value after the last successful processSamples
extern float chunkScratch[kBridgeMaxChunkSamples];  // processUlmAPO's output of one chunk
extern BridgeLock coreLock;

// Holds coreLock for its scope.
class CoreLockGuard {
public:
    CoreLockGuard() { bridgeOsLock(coreLock); }
    ~CoreLockGuard() { bridgeOsUnlock(coreLock); }
    CoreLockGuard(const CoreLockGuard&) = delete;
    CoreLockGuard& operator=(const CoreLockGuard&) = delete;
};

// The processing steps of the APO object's processUlmAPO, for one engine
// buffer of frames x channels interleaved floats: reconfigures the core when
// the frame count differs from the configured framesPerCall, then feeds the
// bridge in chunks of at most 1024 frames, copying each chunk's result to
// out. in and out may be the same buffer. True when every chunk was
// processed; false for null buffers, zero frames or channels, more than two
// channels, a failed reconfiguration (out untouched) or a failed chunk (the
// chunks before it are written, the rest not). framesWritten, when given,
// receives the number of frames written to out. Takes coreLock itself.
bool processUlmAPO(EngineBridge& bridge, const float* in, float* out, uint32_t frames,
                   uint32_t channels, uint32_t* framesWritten = nullptr);

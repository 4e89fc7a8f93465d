// AudioStream: one stream's whole audio path, prepared, run and described in
// one place. The APO object, brightwave-render and the Linux plugin are thin
// wrappers around it: they prepare it when their stream starts (the APO's
// LockForProcess, the renderer's start, the plugin's activate), hand it every
// period, and ask it for its latency. Nothing else touches the bridge, the
// core or the limiter.
//
// Threads. loadParameters, prepare and unprepare run on a control thread,
// never while process or processSilent runs on the same stream. process and
// processSilent run on the audio thread: they allocate nothing, take no lock,
// compute no tables and make no system call but the capture writes. The
// set* calls may come from any thread at any time; the audio thread takes a
// change up at the start of its next period.
//
// What a period plays:
// - A stream prepared at a rate other than 44100 or 48000 Hz passes every
//   period through unchanged (latency 0).
// - Otherwise the switch (setEnabled) decides. A stream that was never
//   processed plays the exact input. Switching on fades the exact input out
//   over one block while the freshly started effect comes in behind it at the
//   path's latency: the added delay enters as a faded gap, never a step.
//   Switching off fades the effect over one block into the input delayed by
//   the same latency, and the stream stays on that delayed dry path until the
//   input has been digitally silent for the latency (or the stream is
//   prepared anew); only then does it pass the exact input again, so no frame
//   is lost or played twice.
// - Every input frame is heard once, at latencyFrames(): a freshly prepared
//   core starts past the switch's start-up course, so its first block is not
//   played dry and then again processed.
#pragma once

#include <atomic>
#include <cstdint>

#include "apo/bridge/engine_bridge.h"
#include "apo/bridge/output_limiter.h"
#include "apo/bridge/parameter_file.h"

// What a stream is prepared with. Every field's default is the text's
// processing: switched on, no limiter, no guard, full strength.
struct StreamSettings {
    // The processing switch. Followed live, with the fades described above.
    bool enabled = true;
    // The -1 dBFS output limiter. It adds kLimiterLookAheadFrames of delay,
    // so it is fixed at prepare: a change takes effect at the next prepare.
    bool limiter = false;
    // Holds back the lift of bins that are down at their noise floor.
    // Followed live.
    bool noiseGuard = false;
    // The share of the lift in decibels, 0..100 (larger counts as 100).
    // Followed live; a change glides over a block.
    uint32_t strength = 100;
    // The core in its bypass mode: the 16-bit round trip without the
    // transform path (the renderer's --bypass). Fixed at prepare.
    bool coreBypass = false;
    // The host may send periods of any length, varying within a run (the
    // Linux plugin): the stream then always takes the FIFO route, whatever
    // maxFrames is, so that its delay never changes.
    bool variablePeriods = false;
};

// What process and processSilent did with a period.
enum class StreamResult : uint8_t {
    Processed,               // the period went through the effect (or one of its fades)
    PassedThrough,           // out holds the exact input (or zeros for a silent period)
    RefusedNullBuffer,       // in or out null: out untouched
    RefusedZeroFrames,       // frames 0: out untouched
    RefusedTooManyChannels,  // prepared with 0 or more than 2 channels: out untouched
    RefusedTooManyFrames,    // frames above the prepared maximum: out untouched
    RefusedNotPrepared,      // prepare has not succeeded since construction or unprepare
    FailedCall,              // the core refused a call: the part not processed plays the
                             // input (zeros for a silent period)
};

// True for the two results that wrote the period's output.
bool streamResultWrote(StreamResult result);
// A short name for logs and messages ("processed", "too many frames", ...).
const char* streamResultText(StreamResult result);

// The latency a stream prepared with these periods and settings reports when
// it processes (a processed rate, switched on at prepare).
uint32_t streamLatencyFrames(uint32_t maxFrames, const StreamSettings& settings);

// What a stream has been doing, for a status display: read from any thread,
// written by the audio thread with plain atomic stores (no lock, no wait).
struct StreamActivity {
    uint64_t periodsHanded;     // periods handed in since prepare, refused ones too
    uint64_t periodsProcessed;  // of them, periods that went through the effect or a fade
    // Mean square of the input and the output over the last few processed
    // periods (smoothed per period); their ratio is the recent lift.
    float inputPower;
    float outputPower;
};

class AudioStream {
public:
    // Opens the capture files when "Log" asks for them; the core starts
    // cleared with the built-in ceilings.
    AudioStream();
    ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    // Reads the tuning file into the stream's own storage (the APO's
    // Initialize). Until it is called, and when the file is missing or too
    // short, the built-in curve is used.
    ParameterFileLoad loadParameters();
    // Why the tuning file or a capture file was refused ("" when none was),
    // for one log line off the audio thread.
    const char* parameterRefusal() const { return m_bridge.parameterRefusal(); }
    const char* captureRefusal() const { return m_bridge.captureRefusal(); }

    // Prepares the stream for rate, channels and periods of at most
    // maxFrames frames: the core configured and started, the route and the
    // latency fixed, the limiter and the fades emptied. False (the stream
    // stays unprepared) for maxFrames 0 or a configuration the core refuses.
    // A rate other than 44100 or 48000 Hz prepares a pass-through stream.
    bool prepare(uint32_t rate, uint32_t channels, uint32_t maxFrames,
                 const StreamSettings& settings);
    // The stream's end (the APO's UnlockForProcess): process refuses until
    // the next prepare.
    void unprepare();
    bool isPrepared() const;

    // Live settings, from any thread.
    void setEnabled(bool on);
    void setNoiseGuard(bool on);
    void setStrength(uint32_t percent);

    // One period of frames x channels interleaved floats; in and out may be
    // the same buffer.
    StreamResult process(const float* in, float* out, uint32_t frames);
    // A period the host flagged silent: frames of zeros in (there is no input
    // buffer to read).
    StreamResult processSilent(float* out, uint32_t frames);
    // Whether a silent period must still be run through processSilent: the
    // end of the sound before it is still on its way out (through the core,
    // the delayed dry path or a fade). When false the caller may pass the
    // silence on as it is.
    bool silentPeriodDue() const;

    // Frames from input to output, fixed from prepare on: 1024 on the direct
    // route, 2048 on the FIFO route, plus the limiter's look-ahead when it is
    // on; 0 for a pass-through rate or a stream prepared switched off. One
    // case moves it: a stream prepared for whole blocks (the direct route)
    // that is then given part of a block takes the FIFO route from that
    // period on, once, and its latency grows by a block; periods of any
    // length are then processed, as the engine's contract allows.
    uint32_t latencyFrames() const;
    // Whether the prepared rate is one the effect processes.
    bool processesRate() const;
    // Any thread.
    StreamActivity activity() const;

private:
    enum class Phase : uint8_t {
        Exact,       // the exact input, no delay
        Entering,    // the exact input fading out, a fresh effect coming in behind it
        Wet,         // the effect
        Leaving,     // the effect fading into the delayed input
        Rejoining,   // the delayed input fading back into the still running effect
        DelayedDry,  // the delayed input, until it has been silent for the latency
        Restarting,  // the delayed input fading out, a fresh effect coming in behind it
    };

    StreamResult checkedPeriod(const float* in, float* out, uint32_t frames);
    void takeLiveSettings();
    void startEffect(Phase phase);
    bool takeFifoRoute();
    // The period cut into the core calls of the stream's route: 1024-frame
    // calls on the direct route, calls of at most 1023 frames on the FIFO
    // route. in null: a silent period.
    StreamResult processUlmAPO(const float* in, float* out, uint32_t frames);
    bool processChunk(const float* in, float* out, uint32_t frames);
    void mixChunk(uint32_t frames);
    void advancePhase(uint32_t frames);
    void pushDryDelay(const float* in, uint32_t frames);
    void countSilentInput(const float* in, uint32_t samples, uint32_t frames);
    uint32_t pathLatency() const;
    void noteActivity(float inputPower, const float* out, uint32_t samples);

    EngineBridge m_bridge;
    OutputLimiter m_limiterStage;

    // Fixed at prepare.
    bool m_prepared = false;
    bool m_processesRate = false;
    bool m_direct = false;
    bool m_limiter = false;
    uint32_t m_channels = 0;
    uint32_t m_maxFrames = 0;
    uint32_t m_routeLatency = kFifoRouteFrames;  // the core's delay: 1024 or 2048
    // What latencyFrames reports; control threads read it while the audio
    // thread may move it (the one route change).
    std::atomic<uint32_t> m_latency{0};

    // Live requests, and what the audio thread last took of them.
    std::atomic<bool> m_enabledRequest{true};
    std::atomic<bool> m_noiseGuardRequest{false};
    std::atomic<uint32_t> m_strengthRequest{100};
    bool m_enabled = false;
    bool m_noiseGuard = false;
    uint32_t m_strength = 100;

    // What activity() reports.
    std::atomic<uint64_t> m_periodsHanded{0};
    std::atomic<uint64_t> m_periodsProcessed{0};
    std::atomic<float> m_inputPower{0.0f};
    std::atomic<float> m_outputPower{0.0f};

    // The switch's fades.
    Phase m_phase = Phase::Exact;
    uint32_t m_fadePos = 0;         // frames of the running fade done
    uint32_t m_silentInFrames = 0;  // consecutive all-zero input frames

    // The delayed dry path: a ring of the route's latency.
    static constexpr uint32_t kFifoRouteFrames = 2048;
    float m_dryDelay[kFifoRouteFrames * 2] = {};
    uint32_t m_dryPos = 0;

    // One chunk's delayed input, and its processed (and mixed) form.
    float m_dryChunk[kBridgeMaxChunkSamples] = {};
    float m_wetChunk[kBridgeMaxChunkSamples] = {};
};

// The stream object: prepare, the period driver (processUlmAPO: a period cut
// into the core calls of its route), the switch's fades and the delayed dry
// path, the limiter, and the refusal and repair rules every host shares.
#include "apo/bridge/audio_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t kBlock = kBridgeChunkFrames;
// The core's delay on each route: one block through the transform, and one
// more through the frame FIFOs for calls of any other length than a block.
constexpr uint32_t kDirectRouteLatency = kBlock;
constexpr uint32_t kFifoRouteLatency = 2 * kBlock;

// What a silent period reads instead of the host's buffer: read-only, so
// every stream may share it.
const float kSilence[kBridgeMaxChunkSamples] = {};

// The switch's fades: one block of raised-cosine weights, the rising one
// (the falling one is its mirror), the same curve as the core's bypass
// crossfade. Built once, when the module is loaded, and only read after.
struct FadeCurve {
    float rising[kBlock];
    FadeCurve() : rising{} {
        const double step = 3.14159265358979323846 / static_cast<double>(kBlock - 1);
        for (uint32_t i = 0; i < kBlock; ++i) {
            rising[i] = static_cast<float>(0.5 - 0.5 * std::cos(step * static_cast<double>(i)));
        }
    }
};
const FadeCurve kFade;

// The rising weight `pos` frames into a fade: 1 once the fade is over.
inline float risingWeight(uint32_t pos) { return pos < kBlock ? kFade.rising[pos] : 1.0f; }

bool processedRate(uint32_t rate) { return rate == 44100 || rate == 48000; }

// Samples that are not finite say nothing about the level (NaN and the
// infinities fail the comparison). A select, not a branch.
double finiteSquare(float sample) {
    const double v = static_cast<double>(sample);
    const double square = v * v;
    return square < 1e30 ? square : 0.0;
}

float meanSquare(const float* x, size_t samples) {
    if (x == nullptr || samples == 0) {
        return 0.0f;
    }
    // Four running sums rather than one: a figure for the control window,
    // not audio, so the order of the additions is free, and four chains do
    // not wait on each other's last addition.
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    size_t i = 0;
    for (; i + 4 <= samples; i += 4) {
        for (size_t k = 0; k < 4; ++k) {
            sums[k] += finiteSquare(x[i + k]);
        }
    }
    for (; i < samples; ++i) {
        sums[0] += finiteSquare(x[i]);
    }
    const double sum = (sums[0] + sums[1]) + (sums[2] + sums[3]);
    return static_cast<float>(sum / static_cast<double>(samples));
}

// Per period, the share of the new period's power in the smoothed value:
// about half a second at 10 ms periods.
constexpr float kActivitySmoothing = 0.02f;

void copyOrZero(const float* in, float* out, size_t samples) {
    if (in == nullptr) {
        std::memset(out, 0, samples * sizeof(float));
    } else if (in != out) {
        std::memcpy(out, in, samples * sizeof(float));
    }
}

}  // namespace

bool streamResultWrote(StreamResult result) {
    return result == StreamResult::Processed || result == StreamResult::PassedThrough;
}

const char* streamResultText(StreamResult result) {
    switch (result) {
    case StreamResult::Processed:
        return "processed";
    case StreamResult::PassedThrough:
        return "passed through";
    case StreamResult::RefusedNullBuffer:
        return "refused: null buffer";
    case StreamResult::RefusedZeroFrames:
        return "refused: zero frames";
    case StreamResult::RefusedTooManyChannels:
        return "refused: too many channels";
    case StreamResult::RefusedTooManyFrames:
        return "refused: more frames than prepared for";
    case StreamResult::RefusedNotPrepared:
        return "refused: not prepared";
    case StreamResult::FailedCall:
        return "failed call";
    }
    return "unknown";
}

uint32_t streamLatencyFrames(uint32_t maxFrames, const StreamSettings& settings) {
    const bool direct = !settings.variablePeriods && maxFrames % kBlock == 0;
    return (direct ? kDirectRouteLatency : kFifoRouteLatency) +
           (settings.limiter ? kLimiterLookAheadFrames : 0u);
}

AudioStream::AudioStream() = default;

AudioStream::~AudioStream() {
    // The core is this stream's own: clearing it touches no other stream.
    m_bridge.clearCore();
}

ParameterFileLoad AudioStream::loadParameters() { return m_bridge.loadParameterFile(); }

bool AudioStream::prepare(uint32_t rate, uint32_t channels, uint32_t maxFrames,
                          const StreamSettings& settings) {
    m_prepared = false;
    if (maxFrames == 0) {
        return false;
    }
    m_channels = channels;
    m_maxFrames = maxFrames;
    m_processesRate = processedRate(rate);
    m_limiter = settings.limiter;
    // Periods of whole blocks go straight through, one block per core call;
    // any other length through the FIFOs. A stream keeps to one route, so its
    // delay never changes.
    m_direct = !settings.variablePeriods && maxFrames % kBlock == 0;
    m_routeLatency = m_direct ? kDirectRouteLatency : kFifoRouteLatency;
    setEnabled(settings.enabled);
    setNoiseGuard(settings.noiseGuard);
    setStrength(settings.strength);

    // The activity counts from this stream's start.
    m_periodsHanded.store(0, std::memory_order_relaxed);
    m_periodsProcessed.store(0, std::memory_order_relaxed);
    m_inputPower.store(0.0f, std::memory_order_relaxed);
    m_outputPower.store(0.0f, std::memory_order_relaxed);

    std::memset(m_dryDelay, 0, sizeof m_dryDelay);
    m_dryPos = 0;
    m_fadePos = 0;
    m_silentInFrames = 0;

    const bool streamable = channels >= 1 && channels <= 2;
    if (m_processesRate && streamable) {
        CoreConfig record = m_bridge.getConfig();
        record.sampleRate = static_cast<int32_t>(rate);
        record.channelCount = static_cast<int32_t>(channels);
        record.framesPerCall = static_cast<int32_t>(m_direct ? kBlock : kBlock - 1);
        record.mode = settings.coreBypass ? 0 : 1;
        m_bridge.setConfig(record);
        // Everything a stream needs is configured here, on the control
        // thread: the first period costs what every later one does.
        if (!m_bridge.applyConfig()) {
            return false;
        }
        m_bridge.skipStartUpCourse();
        m_limiterStage.reset(static_cast<int32_t>(rate), channels);
    }
    const bool on = m_processesRate && streamable && settings.enabled;
    m_enabled = on;
    m_phase = on ? Phase::Wet : Phase::Exact;
    m_latency = on ? pathLatency() : 0;
    m_noiseGuard = settings.noiseGuard;
    m_strength = settings.strength;
    m_prepared = true;
    return true;
}

void AudioStream::unprepare() { m_prepared = false; }

bool AudioStream::isPrepared() const { return m_prepared; }

void AudioStream::setEnabled(bool on) { m_enabledRequest.store(on, std::memory_order_relaxed); }

void AudioStream::setNoiseGuard(bool on) {
    m_noiseGuardRequest.store(on, std::memory_order_relaxed);
}

void AudioStream::setStrength(uint32_t percent) {
    m_strengthRequest.store(percent < 100 ? percent : 100, std::memory_order_relaxed);
}

uint32_t AudioStream::latencyFrames() const { return m_latency; }

bool AudioStream::processesRate() const { return m_processesRate; }

uint32_t AudioStream::pathLatency() const {
    return m_routeLatency + (m_limiter ? kLimiterLookAheadFrames : 0u);
}

bool AudioStream::silentPeriodDue() const {
    if (!m_prepared || !m_processesRate) {
        return false;
    }
    switch (m_phase) {
    case Phase::Exact:
        return false;
    case Phase::Wet:
        return m_bridge.silenceTailDue();
    default:
        // A fade, or the delayed dry path that has not played out yet.
        return true;
    }
}

StreamResult AudioStream::process(const float* in, float* out, uint32_t frames) {
    if (in == nullptr) {
        return m_prepared ? StreamResult::RefusedNullBuffer : StreamResult::RefusedNotPrepared;
    }
    return checkedPeriod(in, out, frames);
}

StreamResult AudioStream::processSilent(float* out, uint32_t frames) {
    return checkedPeriod(nullptr, out, frames);
}

StreamResult AudioStream::checkedPeriod(const float* in, float* out, uint32_t frames) {
    if (!m_prepared) {
        return StreamResult::RefusedNotPrepared;
    }
    m_periodsHanded.store(m_periodsHanded.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
    if (out == nullptr) {
        return StreamResult::RefusedNullBuffer;
    }
    if (frames == 0) {
        return StreamResult::RefusedZeroFrames;
    }
    // The host promised no period above this; its buffers may end there.
    if (frames > m_maxFrames) {
        return StreamResult::RefusedTooManyFrames;
    }
    if (!m_processesRate) {
        copyOrZero(in, out, static_cast<size_t>(frames) * m_channels);
        return StreamResult::PassedThrough;
    }
    if (m_channels == 0 || m_channels > 2) {
        return StreamResult::RefusedTooManyChannels;
    }
    takeLiveSettings();
    if (m_phase == Phase::Exact) {
        copyOrZero(in, out, static_cast<size_t>(frames) * m_channels);
        return StreamResult::PassedThrough;
    }
    if (m_direct && frames % kBlock != 0 && !takeFifoRoute()) {
        copyOrZero(in, out, static_cast<size_t>(frames) * m_channels);
        return StreamResult::FailedCall;
    }
    const size_t samples = static_cast<size_t>(frames) * m_channels;
    // Measured before processing: in and out may be one buffer.
    const float inputPower = meanSquare(in, samples);
    const StreamResult result = processUlmAPO(in, out, frames);
    if (result == StreamResult::Processed) {
        noteActivity(inputPower, out, static_cast<uint32_t>(samples));
    }
    return result;
}

void AudioStream::noteActivity(float inputPower, const float* out, uint32_t samples) {
    const float outputPower = meanSquare(out, samples);
    const float keep = 1.0f - kActivitySmoothing;
    const float in = m_inputPower.load(std::memory_order_relaxed);
    const float outSmoothed = m_outputPower.load(std::memory_order_relaxed);
    m_inputPower.store(keep * in + kActivitySmoothing * inputPower, std::memory_order_relaxed);
    m_outputPower.store(keep * outSmoothed + kActivitySmoothing * outputPower,
                        std::memory_order_relaxed);
    m_periodsProcessed.store(m_periodsProcessed.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
}

StreamActivity AudioStream::activity() const {
    return {m_periodsHanded.load(std::memory_order_relaxed),
            m_periodsProcessed.load(std::memory_order_relaxed),
            m_inputPower.load(std::memory_order_relaxed),
            m_outputPower.load(std::memory_order_relaxed)};
}

void AudioStream::takeLiveSettings() {
    m_noiseGuard = m_noiseGuardRequest.load(std::memory_order_relaxed);
    m_strength = m_strengthRequest.load(std::memory_order_relaxed);
    // Cheap and idempotent: the core takes the settings up at its next block,
    // and only a guard switched on starts its floor tracking afresh.
    m_bridge.setListening(m_noiseGuard, static_cast<int32_t>(m_strength));

    const bool want = m_enabledRequest.load(std::memory_order_relaxed);
    if (want == m_enabled) {
        return;
    }
    switch (m_phase) {
    case Phase::Exact:
        // want is true here: the exact input fades out while a fresh effect
        // comes in behind it.
        startEffect(Phase::Entering);
        break;
    case Phase::DelayedDry:
        if (want) {
            startEffect(Phase::Restarting);
        }
        break;
    case Phase::Wet:
        m_phase = Phase::Leaving;
        m_fadePos = 0;
        break;
    case Phase::Leaving:
        // Turned back before the fade ended: the same curve back up.
        m_phase = Phase::Rejoining;
        m_fadePos = kBlock - m_fadePos;
        break;
    case Phase::Rejoining:
        m_phase = Phase::Leaving;
        m_fadePos = kBlock - m_fadePos;
        break;
    case Phase::Entering:
    case Phase::Restarting:
        // A fade that brings a fresh effect in runs to its end first; the
        // request is taken at the first period after it.
        return;
    }
    m_enabled = want;
}

bool AudioStream::takeFifoRoute() {
    // The core is configured anew for calls of any length: its FIFOs and
    // state start empty (the tables are shared, so nothing is computed but
    // the decode of the ceilings). The delayed dry path grows to the new
    // latency and starts silent.
    m_direct = false;
    m_routeLatency = kFifoRouteLatency;
    std::memset(m_dryDelay, 0, sizeof m_dryDelay);
    m_dryPos = 0;
    if (m_latency != 0) {
        m_latency = pathLatency();
    }
    CoreConfig record = m_bridge.getConfig();
    record.framesPerCall = static_cast<int32_t>(kBlock - 1);
    m_bridge.setConfig(record);
    if (!m_bridge.applyConfig()) {
        return false;
    }
    m_bridge.skipStartUpCourse();
    return true;
}

void AudioStream::startEffect(Phase phase) {
    // The effect starts from an empty core, as a new stream's does.
    m_bridge.resetCore();
    m_phase = phase;
    m_fadePos = 0;
}

StreamResult AudioStream::processUlmAPO(const float* in, float* out, uint32_t frames) {
    const uint32_t most = m_direct ? kBlock : kBlock - 1;
    uint32_t done = 0;
    while (done < frames) {
        const uint32_t remaining = frames - done;
        const uint32_t chunk = remaining < most ? remaining : most;
        const size_t offset = static_cast<size_t>(done) * m_channels;
        const float* src = in != nullptr ? in + offset : kSilence;
        if (!processChunk(src, out + offset, chunk)) {
            // The part not processed plays the input (or the silence of a
            // silent period) rather than what the buffer held.
            copyOrZero(in != nullptr ? in + offset : nullptr, out + offset,
                       static_cast<size_t>(frames - done) * m_channels);
            return StreamResult::FailedCall;
        }
        done += chunk;
    }
    return StreamResult::Processed;
}

bool AudioStream::processChunk(const float* in, float* out, uint32_t frames) {
    const uint32_t samples = frames * m_channels;
    // The dry path is fed in every phase, so that it holds the input of the
    // route's latency whenever a fade needs it. It reads the whole chunk
    // before anything is written: in and out may be one buffer.
    pushDryDelay(in, frames);

    const bool coreRuns = m_phase != Phase::DelayedDry;
    if (coreRuns) {
        if (!m_bridge.processSamples(in, m_wetChunk, static_cast<int32_t>(samples))) {
            return false;
        }
    } else {
        std::memcpy(m_wetChunk, m_dryChunk, samples * sizeof(float));
    }
    mixChunk(frames);
    if (m_limiter) {
        m_limiterStage.process(m_wetChunk, frames);
    }
    if (m_phase == Phase::Entering) {
        // The exact input, not delayed, fades out over the first block.
        for (uint32_t f = 0; f < frames; ++f) {
            const float w = 1.0f - risingWeight(m_fadePos + f);
            for (uint32_t c = 0; c < m_channels; ++c) {
                const uint32_t i = f * m_channels + c;
                m_wetChunk[i] = m_wetChunk[i] + w * in[i];
            }
        }
    }
    countSilentInput(in, samples, frames);
    std::memcpy(out, m_wetChunk, samples * sizeof(float));
    advancePhase(frames);
    return true;
}

void AudioStream::mixChunk(uint32_t frames) {
    switch (m_phase) {
    case Phase::Wet:
    case Phase::Entering:
    case Phase::DelayedDry:
        return;  // the effect alone, or the delayed input alone
    case Phase::Leaving:
    case Phase::Rejoining:
    case Phase::Restarting:
        break;
    case Phase::Exact:
        return;
    }
    for (uint32_t f = 0; f < frames; ++f) {
        const float rising = risingWeight(m_fadePos + f);
        // Leaving: the effect falls, the delayed input rises. Rejoining the
        // other way round. Restarting: the delayed input falls while a fresh
        // effect comes in behind it at its own pace.
        float wetWeight = m_phase == Phase::Leaving ? 1.0f - rising : rising;
        float dryWeight = 1.0f - wetWeight;
        if (m_phase == Phase::Restarting) {
            wetWeight = 1.0f;
            dryWeight = 1.0f - rising;
        }
        for (uint32_t c = 0; c < m_channels; ++c) {
            const uint32_t i = f * m_channels + c;
            m_wetChunk[i] = wetWeight * m_wetChunk[i] + dryWeight * m_dryChunk[i];
        }
    }
}

void AudioStream::advancePhase(uint32_t frames) {
    switch (m_phase) {
    case Phase::Entering:
    case Phase::Rejoining:
    case Phase::Restarting:
        m_fadePos += frames;
        if (m_fadePos >= kBlock) {
            m_phase = Phase::Wet;
        }
        break;
    case Phase::Leaving:
        m_fadePos += frames;
        if (m_fadePos >= kBlock) {
            m_phase = Phase::DelayedDry;
        }
        break;
    case Phase::DelayedDry:
        // Once the input has been silent for the whole latency, the delay
        // line and the limiter hold only zeros: the exact input follows on
        // without a seam.
        if (m_silentInFrames >= pathLatency()) {
            m_phase = Phase::Exact;
        }
        break;
    case Phase::Wet:
    case Phase::Exact:
        break;
    }
}

void AudioStream::countSilentInput(const float* in, uint32_t samples, uint32_t frames) {
    const bool silent = std::all_of(in, in + samples, [](float v) { return v == 0.0f; });
    if (!silent) {
        m_silentInFrames = 0;
    } else if (m_silentInFrames < 0x40000000u) {
        m_silentInFrames += frames;
    }
}

void AudioStream::pushDryDelay(const float* in, uint32_t frames) {
    // A ring of exactly the route's latency: what leaves it is the input of
    // m_routeLatency frames ago. Each sample leaves before the one that
    // takes its place arrives, so the ring is copied out and in, in at most
    // two runs each side of the wrap.
    const size_t ring = static_cast<size_t>(m_routeLatency) * m_channels;
    size_t pos = m_dryPos;
    size_t done = 0;
    const size_t total = static_cast<size_t>(frames) * m_channels;
    while (done < total) {
        const size_t run = std::min(total - done, ring - pos);
        std::memcpy(m_dryChunk + done, m_dryDelay + pos, run * sizeof(float));
        std::memcpy(m_dryDelay + pos, in + done, run * sizeof(float));
        done += run;
        pos = pos + run == ring ? 0 : pos + run;
    }
    m_dryPos = static_cast<uint32_t>(pos);
}

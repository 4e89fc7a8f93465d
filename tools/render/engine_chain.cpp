#include "tools/render/engine_chain.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "apo/bridge/audio_stream.h"
#include "apo/bridge/bridge_os.h"

namespace bwrender {

namespace {

// The bridge resets the core when more than a second passes between two
// chunks. An engine calls once per period in real time, so that never happens
// inside a stream; offline, a stalled machine could make it happen at random.
// The bridge therefore reads a clock that runs with the audio: it advances by
// each period's duration before the period is processed. It starts an hour
// into the machine's uptime, so the first chunk (the bridge's last time stamp
// is 0) resets the core exactly as the first engine period does.
constexpr int64_t kClockTicksPerSecond = 10000000;
constexpr int64_t kClockStartTicks = 3600 * kClockTicksPerSecond;
int64_t clockTicks = kClockStartTicks;

int64_t streamCounter() { return clockTicks; }

int64_t streamFrequency() { return kClockTicksPerSecond; }

void setStreamClock(int64_t framesFed, int32_t sampleRate) {
    const int64_t seconds = framesFed / sampleRate;
    const int64_t rest = framesFed % sampleRate;
    clockTicks = kClockStartTicks + seconds * kClockTicksPerSecond +
                 rest * kClockTicksPerSecond / sampleRate;
}

bool createEmpty(const std::string& path, std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fclose(file) != 0) {
        *error = "cannot create the capture file " + path;
        return false;
    }
    return true;
}

}  // namespace

int64_t chainLatencyFrames(uint32_t periodFrames, bool limiter) {
    if (periodFrames == 0) {
        return -1;
    }
    StreamSettings settings;
    settings.limiter = limiter;
    return static_cast<int64_t>(streamLatencyFrames(periodFrames, settings));
}

EngineChain::EngineChain() = default;

EngineChain::~EngineChain() = default;

bool EngineChain::open(const ChainSettings& settings, std::string* error) {
    if (m_stream) {
        *error = "the processing chain is already open";
        return false;
    }
    if (settings.periodFrames < kMinPeriodFrames || settings.periodFrames > kMaxPeriodFrames) {
        *error = "the period must be " + std::to_string(kMinPeriodFrames) + " to " +
                 std::to_string(kMaxPeriodFrames) + " frames";
        return false;
    }
    m_bypass = settings.bypass;
    m_sampleRate = settings.sampleRate;
    m_framesFed = 0;
    m_periodFrames = settings.periodFrames;

    bridgeOsSetParameterFilePath(settings.parameterFile.c_str());
    if (!settings.captureInput.empty() && !settings.captureOutput.empty()) {
        if (!createEmpty(settings.captureInput, error) ||
            !createEmpty(settings.captureOutput, error)) {
            return false;
        }
        const uint32_t on = 1;
        bridgeOsSetCapturePaths(settings.captureInput.c_str(), settings.captureOutput.c_str());
        bridgeOsSetLogValue(&on);
    } else {
        bridgeOsSetCapturePaths(nullptr, nullptr);
        bridgeOsSetLogValue(nullptr);
    }
    setStreamClock(0, m_sampleRate);
    bridgeOsSetClock(streamCounter, streamFrequency);

    // Construction opens the capture files; Initialize loads the parameters;
    // LockForProcess prepares the stream: the negotiated rate, two channels.
    m_stream = std::make_unique<AudioStream>();
    m_stream->loadParameters();
    StreamSettings stream;
    stream.limiter = settings.limiter;
    stream.noiseGuard = settings.noiseGuard;
    stream.strength = settings.strength;
    stream.coreBypass = m_bypass;
    if (!m_stream->prepare(static_cast<uint32_t>(m_sampleRate), 2, m_periodFrames, stream)) {
        *error =
            "the signal core refused the configuration for " + std::to_string(m_sampleRate) + " Hz";
        m_stream.reset();
        return false;
    }

    const size_t periodSamples = static_cast<size_t>(m_periodFrames) * 2;
    m_padIn.assign(periodSamples, 0.0f);
    m_padOut.assign(periodSamples, 0.0f);
    if (m_bypass) {
        m_delayLine.assign(static_cast<size_t>(kTransformLatencyFrames) * 2, 0.0f);
        m_delayPos = 0;
    }
    return true;
}

void EngineChain::processPeriod(const float* in, float* out, uint32_t frames) {
    if (!m_stream || frames == 0 || frames > m_periodFrames) {
        return;
    }
    const uint32_t ownFrames = frames;
    const float* source = in;
    float* target = out;
    if (frames < m_periodFrames) {
        std::fill(m_padIn.begin(), m_padIn.end(), 0.0f);
        std::memcpy(m_padIn.data(), in, static_cast<size_t>(frames) * 2 * sizeof(float));
        source = m_padIn.data();
        target = m_padOut.data();
        frames = m_periodFrames;
    }
    setStreamClock(m_framesFed, m_sampleRate);
    m_framesFed += frames;

    // A period the stream could not process plays unprocessed, as the APO
    // object's does; the stream itself writes it so.
    (void)m_stream->process(source, target, frames);
    if (m_bypass) {
        delayForBypass(target, frames);
    }
    if (target != out) {
        std::memcpy(out, target, static_cast<size_t>(ownFrames) * 2 * sizeof(float));
    }
}

void EngineChain::delayForBypass(float* buffer, uint32_t frames) {
    const size_t length = m_delayLine.size();
    for (size_t i = 0; i < static_cast<size_t>(frames) * 2; ++i) {
        const float delayed = m_delayLine[m_delayPos];
        m_delayLine[m_delayPos] = buffer[i];
        buffer[i] = delayed;
        m_delayPos = m_delayPos + 1 == length ? 0 : m_delayPos + 1;
    }
}

}  // namespace bwrender

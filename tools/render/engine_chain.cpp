#include "tools/render/engine_chain.h"

#include <cstdio>
#include <cstring>

#include "apo/bridge/bridge_os.h"
#include "apo/bridge/engine_bridge.h"
#include "apo/bridge/stream_driver.h"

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
    return static_cast<int64_t>(streamLatencyFrames(periodFrames, limiter));
}

EngineChain::EngineChain() = default;

EngineChain::~EngineChain() {
    if (m_bridge) {
        // As the APO object's release does.
        m_bridge->clearCore();
    }
}

bool EngineChain::open(const ChainSettings& settings, std::string* error) {
    if (m_bridge) {
        *error = "the processing chain is already open";
        return false;
    }
    m_bypass = settings.bypass;
    m_sampleRate = settings.sampleRate;
    m_framesFed = 0;
    m_periodFrames = 0;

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

    // Construction opens the capture files; Initialize loads the parameters.
    m_bridge = std::make_unique<EngineBridge>();
    m_bridge->loadParameterFile();

    // LockForProcess: the negotiated rate, two channels.
    CoreConfig record = m_bridge->getConfig();
    record.sampleRate = m_sampleRate;
    record.channelCount = 2;
    if (m_bypass) {
        record.mode = 0;
    }
    // The first period configures the core again for its route.
    record.framesPerCall = 0;
    m_bridge->setConfig(record);
    m_bridge->requestLimiter(settings.limiter);
    if (!m_bridge->applyConfig()) {
        *error =
            "the signal core refused the configuration for " + std::to_string(m_sampleRate) + " Hz";
        return false;
    }

    if (m_bypass) {
        m_delayLine.assign(static_cast<size_t>(kTransformLatencyFrames) * 2, 0.0f);
        m_delayPos = 0;
    }
    return true;
}

void EngineChain::processPeriod(const float* in, float* out, uint32_t frames) {
    if (!m_bridge || frames == 0) {
        return;
    }
    if (m_periodFrames == 0) {
        m_periodFrames = frames;
    }
    const uint32_t ownFrames = frames;
    const float* source = in;
    float* target = out;
    if (frames < m_periodFrames) {
        const size_t samples = static_cast<size_t>(m_periodFrames) * 2;
        m_padIn.assign(samples, 0.0f);
        m_padOut.assign(samples, 0.0f);
        std::memcpy(m_padIn.data(), in, static_cast<size_t>(frames) * 2 * sizeof(float));
        source = m_padIn.data();
        target = m_padOut.data();
        frames = m_periodFrames;
    }
    setStreamClock(m_framesFed, m_sampleRate);
    m_framesFed += frames;

    uint32_t written = 0;
    if (!processUlmAPO(*m_bridge, source, target, frames, 2, &written)) {
        // What the APO object does when a period fails: the frames it could
        // not process play unprocessed.
        const size_t offset = static_cast<size_t>(written) * 2;
        std::memcpy(target + offset, source + offset,
                    static_cast<size_t>(frames - written) * 2 * sizeof(float));
    }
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

#include "tools/render/engine_chain.h"

#include <cstdio>
#include <cstring>

#include "apo/bridge_os.h"
#include "apo/engine_bridge.h"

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

int64_t streamCounter() {
    return clockTicks;
}

int64_t streamFrequency() {
    return kClockTicksPerSecond;
}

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

int64_t chainLatencyFrames(uint32_t periodFrames) {
    if (periodFrames == 0) {
        return -1;
    }
    if (periodFrames % kBridgeChunkFrames == 0) {
        return kTransformLatencyFrames;
    }
    if (periodFrames < kBridgeChunkFrames) {
        return kFifoLatencyFrames + kTransformLatencyFrames;
    }
    return -1;
}

EngineChain::EngineChain() = default;

EngineChain::~EngineChain() {
    if (bridge_) {
        // As the APO object's release does: the core is left cleared.
        CoreLockGuard hold;
        bridge_->clearCore();
    }
}

bool EngineChain::open(const ChainSettings& settings, std::string* error) {
    if (bridge_) {
        *error = "the processing chain is already open";
        return false;
    }
    bypass_ = settings.bypass;
    sampleRate_ = settings.sampleRate;
    framesFed_ = 0;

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
    setStreamClock(0, sampleRate_);
    bridgeOsSetClock(streamCounter, streamFrequency);

    // Construction opens the capture files; Initialize loads the parameters.
    bridge_ = std::make_unique<EngineBridge>();
    bridge_->loadParameterFile();

    // LockForProcess: the negotiated rate, two channels.
    CoreConfig record = bridge_->getConfig();
    record.sampleRate = sampleRate_;
    record.channelCount = 2;
    if (bypass_) {
        record.mode = 0;
    }
    bridge_->setConfig(record);
    bool configured;
    {
        CoreLockGuard hold;
        configured = bridge_->applyConfig();
    }
    if (!configured) {
        *error = "the signal core refused the configuration for " +
                 std::to_string(sampleRate_) + " Hz";
        return false;
    }

    if (bypass_) {
        delayLine_.assign(static_cast<size_t>(kTransformLatencyFrames) * 2, 0.0f);
        delayPos_ = 0;
    }
    return true;
}

void EngineChain::processPeriod(const float* in, float* out, uint32_t frames) {
    if (!bridge_ || frames == 0) {
        return;
    }
    setStreamClock(framesFed_, sampleRate_);
    framesFed_ += frames;

    uint32_t written = 0;
    if (!processUlmAPO(*bridge_, in, out, frames, 2, &written)) {
        // What the APO object does when a period fails: the frames it could
        // not process play unprocessed, and the core is configured again from
        // the stream's record so that the next period goes through it.
        const size_t offset = static_cast<size_t>(written) * 2;
        std::memcpy(out + offset, in + offset,
                    static_cast<size_t>(frames - written) * 2 * sizeof(float));
        CoreLockGuard hold;
        (void)bridge_->applyConfig();
    }
    if (bypass_) {
        delayForBypass(out, frames);
    }
}

void EngineChain::delayForBypass(float* buffer, uint32_t frames) {
    const size_t length = delayLine_.size();
    for (size_t i = 0; i < static_cast<size_t>(frames) * 2; ++i) {
        const float delayed = delayLine_[delayPos_];
        delayLine_[delayPos_] = buffer[i];
        buffer[i] = delayed;
        delayPos_ = delayPos_ + 1 == length ? 0 : delayPos_ + 1;
    }
}

}  // namespace bwrender

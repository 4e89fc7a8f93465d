// The engine bridge: conversion between float and 16-bit samples against the
// stream's running peak, the silence and idle resets of the core, the capture
// files and the parameter file.
#include "apo/bridge/engine_bridge.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr float kFromInt16Scale = 0.000030517578125f;  // 2^-15

// Samples above this magnitude (18 dB over full scale) are no audio anyone
// meant to hear: letting one raise the running peak would turn every later
// buffer of the stream quiet or silent.
constexpr float kLargestPeak = 8.0f;

// Float to 16 bits against peak p: divide, scale, round half away from zero
// by adding or subtracting 0.5, truncate. Samples up to the peak stay in
// range but for the positive clamp; samples beyond it (those above 8.0 and
// infinities, which never raise the peak) land on the clamps and so convert
// like the largest value of their sign. NaN takes the positive branch and
// becomes 0.
int16_t toInt16(float sample, float p) {
    if (sample < 0.0f) {
        float v = sample / p;
        v = v * 32768.0f;
        v = v - 0.5f;
        if (v <= -32768.0f) {
            return -32768;
        }
        return static_cast<int16_t>(static_cast<int32_t>(v));
    }
    float v = sample / p;
    v = v * 32768.0f;
    v = v + 0.5f;
    if (v != v) {
        return 0;
    }
    if (v >= 32768.0f) {
        return 32767;
    }
    return static_cast<int16_t>(static_cast<int32_t>(v));
}

}  // namespace

EngineBridge::EngineBridge()
    : config{},
      inputDump(nullptr),
      outputDump(nullptr),
      paramStorage{},
      core(),
      runningPeak(2.0f),
      wasActive(true),
      silentFrames(kSilenceTailFrames),
      lastProcessTime(0),
      chunkScratch{},
      pcmIn{},
      pcmOut{},
      limiter() {
    if (isDumpEnabled()) {
        inputDump = bridgeOsOpenCaptureFile(CaptureFile::Input);
        outputDump = bridgeOsOpenCaptureFile(CaptureFile::Output);
    }
}

EngineBridge::~EngineBridge() {
    if (inputDump != nullptr) {
        (void)bridgeOsCloseFile(inputDump);
        inputDump = nullptr;
    }
    if (outputDump != nullptr) {
        (void)bridgeOsCloseFile(outputDump);
        outputDump = nullptr;
    }
}

CoreConfig EngineBridge::getConfig() const { return config; }

void EngineBridge::setConfig(const CoreConfig& record) { config = record; }

bool EngineBridge::applyConfig() { return coreConfigure(core, &config) == CORE_OK; }

void EngineBridge::clearCore() { (void)coreClear(core); }

void EngineBridge::resetCore() {
    (void)coreReset(core);
    // A reset core holds no sound: there is no tail left to play out.
    silentFrames = kSilenceTailFrames;
}

bool EngineBridge::isDumpEnabled() { return bridgeOsReadLogSwitch(); }

bool EngineBridge::silenceTailDue() const { return wasActive && silentFrames < kSilenceTailFrames; }

void EngineBridge::requestLimiter(bool on) { m_limiterRequested.store(on); }

bool EngineBridge::limiterRequested() const { return m_limiterRequested.load(); }

void EngineBridge::syncLimiter(uint32_t channels, bool restart) {
    const bool wanted = m_limiterRequested.load(std::memory_order_relaxed);
    if (wanted != m_limiterActive || (wanted && restart)) {
        limiter.reset(config.sampleRate, channels);
        m_limiterActive = wanted;
    }
}

bool EngineBridge::limiterActive() const { return m_limiterActive; }

ParameterFileLoad EngineBridge::loadParameterFile() {
    CoreConfig record = getConfig();
    record.sampleRate = 48000;
    record.channelCount = 2;
    record.mode = 1;
    record.controlWords[0] = 1;
    record.paramWordCount = kBridgeParamWords;

    // The first 8192 bytes take the byte value 4, so that words a file does
    // not reach read 0x04040404; only these 2048 words are ever decoded.
    for (int32_t i = 0; i < 2048; ++i) {
        paramStorage[i] = 0x04040404;
    }

    ParameterFileLoad load{ParameterFileLoad::Result::Missing, 0};
    record.paramBlock = nullptr;
    std::FILE* file = std::fopen(bridgeOsParameterFilePath(), "rb");
    if (file != nullptr) {
        // Read as bytes, so that a file whose length is not a multiple of 4
        // leaves the missing bytes of its last word at the fill value 4.
        const size_t got = std::fread(paramStorage, 1, sizeof paramStorage, file);
        (void)std::fclose(file);
        load.bytes = static_cast<uint32_t>(got);
        if (got < kParamFileMinBytes) {
            // Ceilings the file does not hold would all read 64 (+36 dB):
            // keep the built-in curve, as without a file.
            load.result = ParameterFileLoad::Result::TooShort;
        } else {
            load.result = ParameterFileLoad::Result::Used;
            record.paramBlock = paramStorage;
        }
    }

    (void)coreConfigure(core, &record);
    setConfig(record);
    return load;
}

bool EngineBridge::processSamples(const float* src, float* dst, int32_t count) {
    if (src == nullptr || dst == nullptr || count <= 0 || count > kBridgeMaxChunkSamples) {
        return false;
    }

    // Idle check: a stream that resumes after more than a second must not
    // continue from the FIFOs and overlap tails of the sound before the pause.
    const int64_t frequency = bridgeOsCounterFrequency();
    const int64_t now = bridgeOsCounter();
    // Wrapping subtraction: the difference is signed, but must not overflow.
    const int64_t ticks =
        static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(lastProcessTime));
    const double elapsed = static_cast<double>(ticks) / static_cast<double>(frequency);
    if (elapsed > 1.0) {
        resetCore();
    }

    // The block peak raises the running peak. Samples that are not finite or
    // are above kLargestPeak never count; they still make the chunk
    // non-silent (they convert to full scale), but NaN does not.
    float blockPeak = 0.0f;
    bool outsized = false;
    for (int32_t i = 0; i < count; ++i) {
        const float a = std::fabs(src[i]);
        if (a > kLargestPeak) {
            outsized = true;
        } else if (a > blockPeak) {
            blockPeak = a;
        }
    }
    if (blockPeak > runningPeak) {
        runningPeak = blockPeak;
    }

    const float p = runningPeak;
    for (int32_t i = 0; i < count; ++i) {
        pcmIn[i] = toInt16(src[i], p);
    }

    const uint32_t bytes = static_cast<uint32_t>(count) * 2u;
    if (inputDump != nullptr) {
        bridgeOsWriteFile(inputDump, pcmIn, bytes);
    }

    // Cleared first so that the sample an odd count leaves over, which the
    // core never sees, reads 0 rather than a previous call's value.
    std::memset(pcmOut, 0, bytes);
    const int16_t frames = static_cast<int16_t>(count / 2);
    const bool silent = blockPeak == 0.0f && !outsized;
    if (silent && !silenceTailDue()) {
        // Silence with nothing left in the core: one reset, so that the next
        // sound starts from clean FIFOs and tails, and zeros.
        if (wasActive) {
            resetCore();
        }
        wasActive = false;
    } else {
        // Sound, or silence while the end of the last sound is still on its
        // way through the core's delay and overlapping frames.
        if (coreProcess(core, pcmIn, pcmOut, frames) != CORE_OK) {
            return false;
        }
        wasActive = true;
        if (silent) {
            silentFrames += frames;
        } else {
            silentFrames = 0;
        }
    }

    if (outputDump != nullptr) {
        bridgeOsWriteFile(outputDump, pcmOut, bytes);
    }

    const float q = runningPeak;
    for (int32_t i = 0; i < count; ++i) {
        float v = static_cast<float>(pcmOut[i]) * q;
        v = v * kFromInt16Scale;
        dst[i] = v;
    }

    lastProcessTime = bridgeOsCounter();
    return true;
}

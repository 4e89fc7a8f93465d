// The engine bridge: conversion between float and 16-bit samples against the
// process-wide running peak, the silence and idle resets of the core, the
// capture files, the parameter file, and the chunking of engine buffers.
#include "apo/bridge/engine_bridge.h"

#include <cmath>
#include <cstdio>
#include <cstring>

float runningPeak = 2.0f;
bool wasActive = true;
int64_t lastProcessTime = 0;
float chunkScratch[kBridgeMaxChunkSamples] = {};
BridgeLock coreLock{};

namespace {

// The work buffers of processSamples. Fixed storage keeps the real-time path
// free of allocation; coreLock makes them safe to share between bridges.
int16_t pcmIn[kBridgeMaxChunkSamples];
int16_t pcmOut[kBridgeMaxChunkSamples];

constexpr float kFromInt16Scale = 0.000030517578125f;  // 2^-15

// Float to 16 bits against peak p: divide, scale, round half away from zero
// by adding or subtracting 0.5, truncate. Finite samples never exceed p, so
// only the positive side needs its clamp in practice; infinite samples (which
// never raise the peak) land on the clamps and so convert like the largest
// finite value of their sign. NaN takes the positive branch and becomes 0.
// Written as selects rather than branches so that a loop of conversions
// becomes vector code; every sample converts as the branches would have it
// (a negative v never reaches the upper clamp, a positive one never the
// lower, and the value truncated is always within the 16-bit range).
inline int16_t toInt16(float sample, float p) {
    // v - 0.5 is v + (-0.5) exactly; adding the chosen half keeps the
    // arithmetic unconditional.
    const float half = sample < 0.0f ? -0.5f : 0.5f;
    float v = sample / p;
    v = v * 32768.0f;
    v = v + half;
    v = v <= -32768.0f ? -32768.0f : v;
    v = v >= 32768.0f ? 32767.0f : v;
    v = v != v ? 0.0f : v;
    return static_cast<int16_t>(static_cast<int32_t>(v));
}

}  // namespace

EngineBridge::EngineBridge() : config{}, inputDump(nullptr), outputDump(nullptr), paramStorage{} {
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

bool EngineBridge::applyConfig() { return coreConfigure(&config) == CORE_OK; }

void EngineBridge::clearCore() { (void)coreClear(); }

void EngineBridge::resetCore() { (void)coreReset(); }

bool EngineBridge::isDumpEnabled() { return bridgeOsReadLogSwitch(); }

void EngineBridge::loadParameterFile() {
    CoreConfig record = getConfig();
    record.sampleRate = 48000;
    record.channelCount = 2;
    record.mode = 1;
    record.controlWords[0] = 1;
    record.paramWordCount = kBridgeParamWords;

    // The first 8192 bytes take the byte value 4, so that words a short file
    // does not reach read 0x04040404; only these 2048 words are ever decoded.
    for (int32_t i = 0; i < 2048; ++i) {
        paramStorage[i] = 0x04040404;
    }

    std::FILE* file = std::fopen(bridgeOsParameterFilePath(), "rb");
    if (file == nullptr) {
        record.paramBlock = nullptr;
    } else {
        // Read as bytes, so that a file whose length is not a multiple of 4
        // leaves the missing bytes of its last word at the fill value 4.
        (void)std::fread(paramStorage, 1, sizeof paramStorage, file);
        record.paramBlock = paramStorage;
        (void)std::fclose(file);
    }

    {
        CoreLockGuard hold;
        (void)coreConfigure(&record);
    }
    setConfig(record);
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
        (void)coreReset();
    }

    // The block peak raises the running peak; an infinite sample would make
    // the peak infinite and turn every later buffer of every stream into
    // silence, so only finite samples count. A non-finite sample still makes
    // the chunk non-silent (it converts to full scale), but NaN does not.
    float blockPeak = 0.0f;
    bool infinite = false;
    for (int32_t i = 0; i < count; ++i) {
        const float a = std::fabs(src[i]);
        if (a > blockPeak) {
            if (std::isinf(a)) {
                infinite = true;
            } else {
                blockPeak = a;
            }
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
    if (blockPeak == 0.0f && !infinite) {
        // A silent chunk after sound resets the core, so that the next sound
        // starts from clean FIFOs and tails instead of the old sound's end.
        if (wasActive) {
            (void)coreReset();
        }
        wasActive = false;
    } else {
        const int16_t frames = static_cast<int16_t>(count / 2);
        if (coreProcess(pcmIn, pcmOut, frames) != CORE_OK) {
            return false;
        }
        wasActive = true;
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

bool processUlmAPO(EngineBridge& bridge, const float* in, float* out, uint32_t frames,
                   uint32_t channels, uint32_t* framesWritten) {
    uint32_t done = 0;
    if (framesWritten == nullptr) {
        framesWritten = &done;
    }
    *framesWritten = 0;
    if (in == nullptr || out == nullptr || frames == 0 || channels == 0) {
        return false;
    }
    if (channels > 2) {
        return false;
    }

    CoreLockGuard hold;
    std::memset(chunkScratch, 0, sizeof(chunkScratch));

    CoreConfig record = bridge.getConfig();
    if (record.framesPerCall != static_cast<int32_t>(frames)) {
        // Stored before configuring: a failed configuration is not retried by
        // the next call of the same length; the core refuses it instead.
        record.framesPerCall = static_cast<int32_t>(frames);
        bridge.setConfig(record);
        if (!bridge.applyConfig()) {
            return false;
        }
    }

    uint32_t remaining = frames;
    while (remaining > 0) {
        const uint32_t chunk = remaining < kBridgeChunkFrames ? remaining : kBridgeChunkFrames;
        const uint32_t n = channels * chunk;
        if (!bridge.processSamples(in, chunkScratch, static_cast<int32_t>(n))) {
            return false;
        }
        std::memcpy(out, chunkScratch, n * sizeof(float));
        in += n;
        out += n;
        remaining -= chunk;
        *framesWritten += chunk;
    }
    return true;
}

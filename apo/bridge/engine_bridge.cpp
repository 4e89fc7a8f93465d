// The engine bridge: conversion between float and 16-bit samples against the
// stream's running peak, the silence and idle resets of the core, the capture
// files and the parameter file.
#include "apo/bridge/engine_bridge.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// A chunk's peak over the samples that may raise the running peak (finite,
// at most kLargestPeak), and whether any sample is beyond that (infinities
// included, NaN not: NaN converts to 0, not to full scale).
struct ChunkPeak {
    float peak;
    bool outsized;
};

int32_t magnitudeBits(float sample) {
    uint32_t bits = 0;
    std::memcpy(&bits, &sample, sizeof bits);
    return static_cast<int32_t>(bits & 0x7fffffffu);
}

// On the magnitudes' bit patterns, which for numbers that are not NaN are
// in the numbers' own order, with integer selects the vectoriser takes: the
// same peak, to the bit, as comparing the floats one by one.
ChunkPeak chunkPeakOf(const float* src, int32_t count) {
    const int32_t largest = magnitudeBits(kLargestPeak);
    const int32_t infinity = 0x7f800000;
    int32_t peak = 0;
    int32_t outsized = 0;
    for (int32_t i = 0; i < count; ++i) {
        const int32_t m = magnitudeBits(src[i]);
        peak = std::max(peak, m <= largest ? m : 0);
        outsized |= m > largest && m <= infinity ? 1 : 0;
    }
    float value = 0.0f;
    const auto bits = static_cast<uint32_t>(peak);
    std::memcpy(&value, &bits, sizeof value);
    return {value, outsized != 0};
}

}  // namespace

EngineBridge::EngineBridge()
    : m_config{},
      m_inputDump(nullptr),
      m_outputDump(nullptr),
      m_paramStorage{},
      m_core(),
      m_runningPeak(2.0f),
      m_wasActive(true),
      m_coreFresh(false),
      m_silentFrames(kSilenceTailFrames),
      m_lastProcessTime(0),
      m_parameterRefusal{},
      m_captureRefusal{},
      m_pcmIn{},
      m_pcmOut{} {
    if (isDumpEnabled()) {
        m_inputDump = bridgeOsOpenCaptureFileChecked(CaptureFile::Input, m_captureRefusal,
                                                     kBridgeRefusalChars);
        if (m_captureRefusal[0] == '\0') {
            m_outputDump = bridgeOsOpenCaptureFileChecked(CaptureFile::Output, m_captureRefusal,
                                                          kBridgeRefusalChars);
        } else {
            // One refusal is one log line; the other file is not tried.
            m_outputDump = nullptr;
        }
    }
}

EngineBridge::~EngineBridge() {
    if (m_inputDump != nullptr) {
        (void)bridgeOsCloseFile(m_inputDump);
        m_inputDump = nullptr;
    }
    if (m_outputDump != nullptr) {
        (void)bridgeOsCloseFile(m_outputDump);
        m_outputDump = nullptr;
    }
}

CoreConfig EngineBridge::getConfig() const { return m_config; }

void EngineBridge::setConfig(const CoreConfig& record) { m_config = record; }

bool EngineBridge::applyConfig() {
    m_coreFresh = coreConfigure(m_core, &m_config) == CORE_OK;
    return m_coreFresh;
}

void EngineBridge::clearCore() {
    (void)coreClear(m_core);
    m_coreFresh = false;
}

void EngineBridge::resetCore() {
    if (!m_coreFresh) {
        // A core with a sticky error is reset again next time.
        m_coreFresh = coreReset(m_core) == CORE_OK;
    }
    // A reset core holds no sound: there is no tail left to play out.
    m_silentFrames = kSilenceTailFrames;
}

void EngineBridge::setListening(bool noiseGuard, int32_t strengthPercent) {
    (void)coreSetListening(m_core, noiseGuard, strengthPercent);
}

void EngineBridge::skipStartUpCourse() { m_core.latchedMode = m_core.activeConfig.mode; }

bool EngineBridge::isDumpEnabled() { return bridgeOsReadLogSwitch(); }

bool EngineBridge::silenceTailDue() const {
    return m_wasActive && m_silentFrames < kSilenceTailFrames;
}

ParameterFileLoad EngineBridge::loadParameterFile() {
    CoreConfig record = getConfig();
    record.sampleRate = 48000;
    record.channelCount = 2;
    record.mode = 1;
    record.controlWords[0] = 1;
    record.paramWordCount = kBridgeParamWords;

    // Checked right before reading: a file another user could plant or swap
    // is never read.
    ParameterFileLoad load{ParameterFileLoad::Result::Missing, 0};
    if (bridgeOsParameterFileTrusted(m_parameterRefusal, kBridgeRefusalChars)) {
        load = readParameterFile(bridgeOsParameterFilePath(), m_paramStorage);
    } else {
        (void)readParameterFile(nullptr, m_paramStorage);
        if (m_parameterRefusal[0] != '\0') {
            load.result = ParameterFileLoad::Result::Refused;
        }
    }
    // A missing or too short file leaves the core's ceilings as they are.
    record.paramBlock = load.result == ParameterFileLoad::Result::Used ? m_paramStorage : nullptr;

    (void)coreConfigure(m_core, &record);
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
        static_cast<int64_t>(static_cast<uint64_t>(now) - static_cast<uint64_t>(m_lastProcessTime));
    const double elapsed = static_cast<double>(ticks) / static_cast<double>(frequency);
    if (elapsed > 1.0) {
        resetCore();
    }

    // The block peak raises the running peak. Samples that are not finite or
    // are above kLargestPeak never count; they still make the chunk
    // non-silent (they convert to full scale), but NaN does not.
    const ChunkPeak chunk = chunkPeakOf(src, count);
    const float blockPeak = chunk.peak;
    const bool outsized = chunk.outsized;
    if (blockPeak > m_runningPeak) {
        m_runningPeak = blockPeak;
    }

    const float p = m_runningPeak;
    for (int32_t i = 0; i < count; ++i) {
        m_pcmIn[i] = toInt16(src[i], p);
    }

    const uint32_t bytes = static_cast<uint32_t>(count) * 2u;
    if (m_inputDump != nullptr) {
        bridgeOsWriteFile(m_inputDump, m_pcmIn, bytes);
    }

    // Cleared first so that the sample an odd count leaves over, which the
    // core never sees, reads 0 rather than a previous call's value.
    std::memset(m_pcmOut, 0, bytes);
    // Frames of the channel count in force: a mono stream's chunk is all
    // frames, not half of them.
    const int32_t channels = m_core.activeConfig.channelCount == 1 ? 1 : 2;
    const int16_t frames = static_cast<int16_t>(count / channels);
    const bool silent = blockPeak == 0.0f && !outsized;
    if (silent && !silenceTailDue()) {
        // Silence with nothing left in the core: one reset, so that the next
        // sound starts from clean FIFOs and tails, and zeros.
        if (m_wasActive) {
            resetCore();
        }
        m_wasActive = false;
    } else {
        // Sound, or silence while the end of the last sound is still on its
        // way through the core's delay and overlapping frames.
        m_coreFresh = false;
        if (coreProcess(m_core, m_pcmIn, m_pcmOut, frames) != CORE_OK) {
            return false;
        }
        m_wasActive = true;
        if (silent) {
            m_silentFrames += frames;
        } else {
            m_silentFrames = 0;
        }
    }

    if (m_outputDump != nullptr) {
        bridgeOsWriteFile(m_outputDump, m_pcmOut, bytes);
    }

    const float q = m_runningPeak;
    for (int32_t i = 0; i < count; ++i) {
        float v = static_cast<float>(m_pcmOut[i]) * q;
        v = v * kFromInt16Scale;
        dst[i] = v;
    }

    m_lastProcessTime = bridgeOsCounter();
    return true;
}

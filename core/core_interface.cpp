// The four operations of the core, its validation, the sticky error word and
// the life-cycle word.
#include <cstring>

#include "core/core_state.h"
#include "core/frame_driver.h"
#include "core/parameter_block.h"
#include "core/signal_core.h"
#include "core/transform_kernel.h"

CoreState coreState;
CoreConfig activeConfig;
int32_t latchedMode;

namespace {

bool validFormat(const CoreConfig& config) {
    return (config.sampleRate == 44100 || config.sampleRate == 48000) &&
           (config.channelCount == 1 || config.channelCount == 2);
}

}  // namespace

int32_t storeError(int32_t code) {
    coreState.lastError = code;
    return code;
}

int32_t maxFramesPerCall() { return kFifoCapacity / activeConfig.channelCount - kBlockFrames; }

bool resetState() {
    if (!validFormat(activeConfig)) {
        return false;
    }
    CoreState& s = coreState;
    std::memset(s.spectrumRe, 0, sizeof s.spectrumRe);
    std::memset(s.spectrumIm, 0, sizeof s.spectrumIm);
    std::memset(s.analysisFrame, 0, sizeof s.analysisFrame);
    std::memset(s.overlapTail, 0, sizeof s.overlapTail);
    for (int16_t& state : s.bypassState) {
        state = BYPASS_STEADY;
    }
    std::memset(s.inputFifo, 0, sizeof s.inputFifo);
    std::memset(s.outputFifo, 0, sizeof s.outputFifo);
    // The input FIFO starts out holding one block of silence: that block is
    // the FIFO route's delay of exactly 1024 frames.
    s.blockSamples = kBlockFrames * activeConfig.channelCount;
    s.callSamples = s.blockSamples;
    s.inputFill = s.blockSamples;
    s.outputFill = 0;
    return true;
}

bool adoptParameters(const CoreConfig& config) {
    activeConfig.mode = config.mode;
    if (config.mode != 0 && config.mode != 1) {
        return false;
    }
    for (int w = 0; w < 16; ++w) {
        activeConfig.controlWords[w] = config.controlWords[w];
        if (w == 0 && config.controlWords[0] != 1) {
            return false;
        }
    }
    activeConfig.paramWordCount = config.paramWordCount;
    if (config.paramWordCount != kParamWordCount) {
        return false;
    }
    activeConfig.paramBlock = config.paramBlock;
    if (config.paramBlock != nullptr) {
        (void)decodeParameterBlock(config.paramBlock);
    }
    return true;
}

int32_t coreClear() {
    coreState.lastError = 0;
    activeConfig = CoreConfig{};
    for (int16_t& state : coreState.bypassState) {
        state = BYPASS_STEADY;
    }
    coreState.lifecycle = CORE_CLEARED;
    return CORE_OK;
}

int32_t coreConfigure(const CoreConfig* config) {
    coreState.lastError = 0;
    if (config == nullptr) {
        return storeError(CORE_ERR_NULL_POINTER);
    }
    activeConfig.sampleRate = config->sampleRate;
    activeConfig.channelCount = config->channelCount;
    if (!validFormat(activeConfig)) {
        return storeError(CORE_ERR_CONFIG);
    }
    (void)resetState();
    initTransformTables(coreState.twiddleTable, coreState.hannWindow, coreState.bitReverseTable,
                        kFrameLength);
    initSynthesisWeights(coreState.hannWindow, coreState.synthesisWeights, kFrameLength);
    initStageTwiddles(coreState.twiddleTable, coreState.stageTwiddles, kFrameLength);
    if (!adoptParameters(*config)) {
        return storeError(CORE_ERR_CONFIG);
    }
    coreState.lifecycle = CORE_READY;
    return coreState.lastError;
}

int32_t coreReset() {
    if (!resetState()) {
        return storeError(CORE_ERR_CONFIG);
    }
    return coreState.lastError;
}

int32_t coreProcess(const int16_t* input, int16_t* output, int16_t frames) {
    if (input == nullptr || output == nullptr) {
        return storeError(CORE_ERR_NULL_POINTER);
    }
    if (coreState.lastError != 0 || coreState.lifecycle == CORE_CLEARED) {
        return storeError(CORE_ERR_STATE);
    }
    // A call longer than the FIFOs can take beside one block (or a negative
    // count) would run past the static buffers: refuse it before anything
    // is touched.
    if (frames < 0 || frames > maxFramesPerCall()) {
        return storeError(CORE_ERR_FRAME_COUNT);
    }
    coreState.callSamples = frames * activeConfig.channelCount;
    if (frames == kBlockFrames) {
        return processBlock(input, output);
    }
    processThroughFifos(input, output);
    return CORE_OK;
}

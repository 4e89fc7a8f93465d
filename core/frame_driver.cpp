#include "core/frame_driver.h"

#include <cmath>
#include <cstring>

#include "core/core_state.h"
#include "core/gain_stage.h"
#include "core/transform_kernel.h"

namespace {

// The scratch of one call lives in the core, so that the real-time path
// neither allocates nor puts 76 KiB on the caller's stack, and two cores can
// run at once.
void runTransformPath(SignalCore& core, int c) {
    CoreState& s = core.state;
    float(&dryBlock)[kMaxChannels][kBlockFrames] = core.scratch.dryBlock;
    float(&wetBlock)[kMaxChannels][kBlockFrames] = core.scratch.wetBlock;
    shiftAnalysisFrame(dryBlock[c], s.analysisFrame[c], kBlockFrames);
    applyAnalysisWindow(s.analysisFrame[c], s.spectrumRe[c], s.spectrumIm[c], s.hannWindow,
                        kFrameLength);
    fftForwardStaged(s.spectrumRe[c], s.spectrumIm[c], s.stageTwiddles, s.twiddleTable,
                     s.bitReverseTable, kFrameLength);
    (void)spectralGainStage(s.spectrumRe[c], s.spectrumIm[c], kFrameLength, core.binCeilingTable,
                            core.listening, c);
    fftInverseStaged(s.spectrumRe[c], s.spectrumIm[c], s.stageTwiddles, s.twiddleTable,
                     s.bitReverseTable, kFrameLength);
    applySynthesisWeights(s.spectrumRe[c], s.spectrumRe[c], s.synthesisWeights, kFrameLength);
    overlapAddBlock(s.spectrumRe[c], s.overlapTail[c], wetBlock[c], kBlockFrames);
}

}  // namespace

int32_t processBlock(SignalCore& core, const int16_t* input, int16_t* output) {
    if (input == nullptr || output == nullptr) {
        return storeError(core, CORE_ERR_NULL_POINTER);
    }
    if (core.state.lastError != 0 || core.state.lifecycle == CORE_CLEARED) {
        return storeError(core, CORE_ERR_STATE);
    }
    const int channels = core.activeConfig.channelCount;
    float(&dryBlock)[kMaxChannels][kBlockFrames] = core.scratch.dryBlock;
    float(&wetBlock)[kMaxChannels][kBlockFrames] = core.scratch.wetBlock;

    // The whole input is read before any output is written, so the caller may
    // pass one buffer for both.
    for (int c = 0; c < channels; ++c) {
        for (int j = 0; j < kBlockFrames; ++j) {
            dryBlock[c][j] = static_cast<float>(input[j * channels + c]);
        }
    }
    for (int c = 0; c < channels; ++c) {
        if (core.latchedMode == 1) {
            runTransformPath(core, c);
        } else {
            std::memcpy(wetBlock[c], dryBlock[c], sizeof wetBlock[c]);
        }
        bypassSwitch(core, dryBlock[c], wetBlock[c], kBlockFrames, core.activeConfig,
                     core.latchedMode, static_cast<int16_t>(c));
    }
    // Truncation toward zero; no clamp is needed, the transform path already
    // limits its values and a crossfade of two in-range values stays in range.
    for (int c = 0; c < channels; ++c) {
        for (int j = 0; j < kBlockFrames; ++j) {
            output[j * channels + c] = static_cast<int16_t>(static_cast<int32_t>(wetBlock[c][j]));
        }
    }
    return CORE_OK;
}

void processThroughFifos(SignalCore& core, const int16_t* input, int16_t* output) {
    int16_t* blockBuffer = core.scratch.blockBuffer;
    const int16_t blocks = collectInputBlocks(core, input, blockBuffer);
    for (int i = 0; i < blocks; ++i) {
        int16_t* block = blockBuffer + i * core.state.blockSamples;
        (void)processBlock(core, block, block);
    }
    deliverOutputSamples(core, blockBuffer, output, blocks);
}

int16_t collectInputBlocks(SignalCore& core, const int16_t* samples, int16_t* blocks) {
    CoreState& s = core.state;
    std::memcpy(s.inputFifo + s.inputFill, samples,
                static_cast<size_t>(s.callSamples) * sizeof(int16_t));
    s.inputFill += s.callSamples;
    if (s.inputFill < s.blockSamples) {
        return 0;
    }
    const int32_t count = s.inputFill / s.blockSamples;
    const int32_t taken = count * s.blockSamples;
    std::memcpy(blocks, s.inputFifo, static_cast<size_t>(taken) * sizeof(int16_t));
    std::memmove(s.inputFifo, s.inputFifo + taken,
                 static_cast<size_t>(s.inputFill - taken) * sizeof(int16_t));
    s.inputFill -= taken;
    return static_cast<int16_t>(count);
}

void deliverOutputSamples(SignalCore& core, const int16_t* blocks, int16_t* output, int16_t count) {
    CoreState& s = core.state;
    if (count > 0) {
        const int32_t added = count * s.blockSamples;
        std::memcpy(s.outputFifo + s.outputFill, blocks,
                    static_cast<size_t>(added) * sizeof(int16_t));
        s.outputFill += added;
    }
    std::memcpy(output, s.outputFifo, static_cast<size_t>(s.callSamples) * sizeof(int16_t));
    std::memmove(s.outputFifo, s.outputFifo + s.callSamples,
                 static_cast<size_t>(s.outputFill - s.callSamples) * sizeof(int16_t));
    s.outputFill -= s.callSamples;
}

void bypassSwitch(SignalCore& core, const float* dry, float* out, int16_t n,
                  const CoreConfig& config, int32_t& latched, int16_t channel) {
    const int32_t requested = config.mode;
    const bool switching = requested != latched;
    const size_t bytes = static_cast<size_t>(n) * sizeof(float);

    // Switching off: this block went through the transform path; fade it out
    // into the dry input.
    if (switching && requested == 0) {
        crossfadeBlocks(dry, out, out, n);
    }
    int16_t& state = core.state.bypassState[channel];
    if (switching && requested == 1) {
        // Switching on: this block went the dry way, and the next one would
        // come from a freshly zeroed frame, so hold the dry signal.
        state = BYPASS_HOLD_DRY;
        std::memcpy(out, dry, bytes);
    } else if (state == BYPASS_HOLD_DRY) {
        state = BYPASS_FADE_IN;
        std::memcpy(out, dry, bytes);
    } else if (state == BYPASS_FADE_IN) {
        crossfadeBlocks(out, dry, out, n);
        state = BYPASS_STEADY;
    }
    if (channel == core.activeConfig.channelCount - 1) {
        latched = requested;
    }
}

void crossfadeBlocks(const float* fadeIn, const float* fadeOut, float* out, int16_t n) {
    if (n <= 0) {
        return;
    }
    const float p = 3.1415927f;
    const float step = p / static_cast<float>(n - 1);
    for (int i = 0; i < n; ++i) {
        const float theta = static_cast<float>(i) * step;
        const float wOut = static_cast<float>(0.5 - std::cos(static_cast<double>(theta + p)) * 0.5);
        const float wIn = static_cast<float>(0.5 - std::cos(static_cast<double>(theta)) * 0.5);
        const float faded = fadeOut[i];
        const float rising = fadeIn[i];
        out[i] = wOut * faded + wIn * rising;
    }
}

// The process-wide core.
int32_t processBlock(const int16_t* input, int16_t* output) {
    return processBlock(processCore, input, output);
}

void processThroughFifos(const int16_t* input, int16_t* output) {
    processThroughFifos(processCore, input, output);
}

int16_t collectInputBlocks(const int16_t* samples, int16_t* blocks) {
    return collectInputBlocks(processCore, samples, blocks);
}

void deliverOutputSamples(const int16_t* blocks, int16_t* output, int16_t count) {
    deliverOutputSamples(processCore, blocks, output, count);
}

void bypassSwitch(const float* dry, float* out, int16_t n, const CoreConfig& config,
                  int32_t& latched, int16_t channel) {
    bypassSwitch(processCore, dry, out, n, config, latched, channel);
}

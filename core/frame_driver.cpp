#include "core/frame_driver.h"

#include <cstring>

#include "core/core_state.h"
#include "core/gain_stage.h"
#include "core/kernel_forms.h"
#include "core/shared_tables.h"
#include "core/transform_kernel.h"

namespace {

// The scratch of one call lives in the core, so that the real-time path
// neither allocates nor puts 76 KiB on the caller's stack, and two cores can
// run at once.
//
// The transform path of every channel, stage by stage across the channels:
// channels never mix, so the order between them changes nothing, and two
// channels' gain stages then measure their levels together.
void runTransformPaths(SignalCore& core, int channels, const SharedTables& t) {
    CoreState& s = core.state;
    float(&dryBlock)[kMaxChannels][kBlockFrames] = core.scratch.dryBlock;
    float(&wetBlock)[kMaxChannels][kBlockFrames] = core.scratch.wetBlock;
    const KernelTable& k = kernels();
    // The windowed frame and, later, the inverse transform's output: the
    // transforms write their results out of place, which saves copying them
    // back (16 KiB of stack, what the in-place forms use for their copy).
    float frameRe[kFrameLength];
    float frameIm[kFrameLength];
    for (int c = 0; c < channels; ++c) {
        // Framing and analysis window in one pass; the frame is real, so its
        // imaginary part is never written out as zeros and read back.
        k.frameAndWindowReal(dryBlock[c], s.analysisFrame[c], frameRe, t.hannWindow, kBlockFrames);
        k.fftForwardRealTo(frameRe, frameIm, s.spectrumRe[c], s.spectrumIm[c], t.stageTwiddles,
                           t.twiddleTable, t.bitReverseTable, kFrameLength);
    }
    if (noiseGuardShapes(core.listening)) {
        // The guard or a strength below 100: each channel's lift shaped.
        for (int c = 0; c < channels; ++c) {
            (void)spectralGainStage(s.spectrumRe[c], s.spectrumIm[c], kFrameLength,
                                    core.binCeilingTable, core.listening, c);
        }
    } else if (channels == 2) {
        (void)spectralGainStagePair(s.spectrumRe[0], s.spectrumIm[0], s.spectrumRe[1],
                                    s.spectrumIm[1], kFrameLength, core.binCeilingTable);
    } else {
        (void)spectralGainStage(s.spectrumRe[0], s.spectrumIm[0], kFrameLength,
                                core.binCeilingTable);
    }
    for (int c = 0; c < channels; ++c) {
        k.fftInverseStagedTo(s.spectrumRe[c], s.spectrumIm[c], frameRe, frameIm, t.stageTwiddles,
                             t.twiddleTable, t.bitReverseTable, kFrameLength);
        // Synthesis weights and overlap-add in one pass.
        k.weightAndOverlap(frameRe, t.synthesisWeights, s.overlapTail[c], wetBlock[c],
                           kBlockFrames);
    }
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
    const KernelTable& k = kernels();
    k.samplesToRows(input, dryBlock[0], dryBlock[1], channels, kBlockFrames);
    // Every channel takes the path of the latched mode: only the last
    // channel's bypass switch moves it, after all of them.
    if (core.latchedMode == 1) {
        runTransformPaths(core, channels, sharedTables());
    } else {
        for (int c = 0; c < channels; ++c) {
            std::memcpy(wetBlock[c], dryBlock[c], sizeof wetBlock[c]);
        }
    }
    for (int c = 0; c < channels; ++c) {
        bypassSwitch(core, dryBlock[c], wetBlock[c], kBlockFrames, core.activeConfig,
                     core.latchedMode, static_cast<int16_t>(c));
    }
    // Truncation toward zero; no clamp is needed, the transform path already
    // limits its values and a crossfade of two in-range values stays in range.
    k.rowsToSamples(wetBlock[0], wetBlock[1], output, channels, kBlockFrames);
    k.settleVectorState();
    return CORE_OK;
}

void processThroughFifos(SignalCore& core, const int16_t* input, int16_t* output) {
    int16_t* blockBuffer = core.scratch.blockBuffer;
    const int16_t blocks = collectInputBlocks(core, input, blockBuffer);
    for (int i = 0; i < blocks; ++i) {
        // Input and output are the same block, so when processBlock refuses, the unprocessed input
        // stays there and is delivered.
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
    // Stereo calls of 480 frames add 960 samples against a block of 2048: the fill goes 960, 1920,
    // 2880, and the third call yields one block and keeps 832.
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
    // outputFill must be at least callSamples here, or the remaining size below would wrap.
    // Collecting and delivering change the two fills by opposite amounts, so starting with an
    // empty input FIFO and one block in the output FIFO is enough.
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
        // This is the first block through the transform after the switch, and its overlap still
        // lacks the preceding input, so it stays dry too; the next output is complete and can be
        // faded in.
        state = BYPASS_FADE_IN;
        std::memcpy(out, dry, bytes);
    } else if (state == BYPASS_FADE_IN) {
        crossfadeBlocks(out, dry, out, n);
        state = BYPASS_STEADY;
    }
    // processBlock passes the core's latchedMode as latched. Moving it before the last channel
    // would send channel 1 down the new path and hide the change from it.
    if (channel == core.activeConfig.channelCount - 1) {
        latched = requested;
    }
}

void crossfadeBlocks(const float* fadeIn, const float* fadeOut, float* out, int16_t n) {
    if (n <= 0) {
        return;
    }
    // A whole block (the only length the driver fades) takes the weights
    // from the shared table; any other length computes them, which only a
    // direct caller outside the real-time path does.
    if (n == kBlockFrames) {
        const SharedTables& t = sharedTables();
        for (int i = 0; i < n; ++i) {
            out[i] = t.crossfadeFalling[i] * fadeOut[i] + t.crossfadeRising[i] * fadeIn[i];
        }
        return;
    }
    for (int i = 0; i < n; ++i) {
        float wOut;
        float wIn;
        crossfadeWeights(i, n, wOut, wIn);
        out[i] = wOut * fadeOut[i] + wIn * fadeIn[i];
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
    // The latched mode is the caller's, while bypass states and channel count come from the
    // process-wide core.
    bypassSwitch(processCore, dry, out, n, config, latched, channel);
}

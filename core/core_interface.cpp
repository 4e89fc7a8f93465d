// The four operations of the core, its validation, the sticky error word and
// the life-cycle word.
#include <cstring>

#include "core/core_state.h"
#include "core/default_curve.h"
#include "core/frame_driver.h"
#include "core/noise_guard.h"
#include "core/parameter_block.h"
#include "core/shared_tables.h"
#include "core/signal_core.h"

// Each operation works on the SignalCore it is handed, and the overloads without one pass
// processCore. A core starts cleared and refuses audio until coreConfigure has checked the format,
// emptied the buffers, adopted the parameters and, last, set CORE_READY. An error stays in
// lastError and blocks coreProcess until coreConfigure succeeds; coreClear zeroes it too, but
// leaves the core cleared.
SignalCore::SignalCore()
    : state{}, activeConfig{}, latchedMode(0), binCeilingTable{}, scratch{}, listening{} {
    std::memcpy(binCeilingTable, defaultCeilingCurve, sizeof binCeilingTable);
    noiseGuardInit(listening);
}

SignalCore processCore;
// These are references into processCore, not copies: a write through either name is seen through
// the other.
CoreState& coreState = processCore.state;
CoreConfig& activeConfig = processCore.activeConfig;
int32_t& latchedMode = processCore.latchedMode;
double (&binCeilingTable)[1024] = processCore.binCeilingTable;

namespace {

bool validFormat(const CoreConfig& config) {
    return (config.sampleRate == 44100 || config.sampleRate == 48000) &&
           (config.channelCount == 1 || config.channelCount == 2);
}

}  // namespace

int32_t storeError(SignalCore& core, int32_t code) {
    core.state.lastError = code;
    return code;
}

int32_t maxFramesPerCall(const SignalCore& core) {
    // In stereo 30720 / 2 - 1024 = 14336 frames, in mono 29696. The channel count must not be zero
    // here; coreProcess checks the error word and the life cycle first.
    return kFifoCapacity / core.activeConfig.channelCount - kBlockFrames;
}

bool resetState(SignalCore& core) {
    if (!validFormat(core.activeConfig)) {
        return false;
    }
    CoreState& s = core.state;
    std::memset(s.spectrumRe, 0, sizeof s.spectrumRe);
    std::memset(s.spectrumIm, 0, sizeof s.spectrumIm);
    std::memset(s.analysisFrame, 0, sizeof s.analysisFrame);
    std::memset(s.overlapTail, 0, sizeof s.overlapTail);
    for (int16_t& bypass : s.bypassState) {
        bypass = BYPASS_STEADY;
    }
    std::memset(s.inputFifo, 0, sizeof s.inputFifo);
    std::memset(s.outputFifo, 0, sizeof s.outputFifo);
    // The input FIFO starts out holding one block of silence: that block is
    // the FIFO route's delay of exactly 1024 frames.
    s.blockSamples = kBlockFrames * core.activeConfig.channelCount;
    s.callSamples = s.blockSamples;
    s.inputFill = s.blockSamples;
    // The two fills add up to one block after each FIFO call, so the output never runs short.
    // Stereo calls of 480 frames (960 samples) leave 960 in and 1088 out, then 1920 and 128, then
    // 832 and 1216: 2048 each time.
    s.outputFill = 0;
    // The floor is learnt anew with the rest of the working state; the
    // settings stay.
    noiseGuardReset(core.listening);
    return true;
}

bool adoptParameters(SignalCore& core, const CoreConfig& config) {
    CoreConfig& active = core.activeConfig;
    active.mode = config.mode;
    if (config.mode != 0 && config.mode != 1) {
        return false;
    }
    for (int w = 0; w < 16; ++w) {
        active.controlWords[w] = config.controlWords[w];
        // A first word other than 1 ends the copy at once, so words 1 to 15 keep their earlier
        // values.
        if (w == 0 && config.controlWords[0] != 1) {
            return false;
        }
    }
    active.paramWordCount = config.paramWordCount;
    if (config.paramWordCount != kParamWordCount) {
        return false;
    }
    active.paramBlock = config.paramBlock;
    // A null block is accepted and leaves the ceiling table as it stands, built-in or last
    // decoded.
    if (config.paramBlock != nullptr) {
        (void)decodeParameterBlock(config.paramBlock, core.binCeilingTable);
    }
    return true;
}

int32_t coreClear(SignalCore& core) {
    core.state.lastError = 0;
    // The emptied configuration has no valid format, so coreReset fails from here on until
    // coreConfigure supplies one.
    core.activeConfig = CoreConfig{};
    for (int16_t& bypass : core.state.bypassState) {
        bypass = BYPASS_STEADY;
    }
    core.state.lifecycle = CORE_CLEARED;
    return CORE_OK;
}

int32_t coreConfigure(SignalCore& core, const CoreConfig* config) {
    CoreState& s = core.state;
    s.lastError = 0;
    if (config == nullptr) {
        return storeError(core, CORE_ERR_NULL_POINTER);
    }
    // The format is stored before it is tested: a refused one still replaces the old, and the
    // error word then keeps coreProcess out.
    core.activeConfig.sampleRate = config->sampleRate;
    core.activeConfig.channelCount = config->channelCount;
    if (!validFormat(core.activeConfig)) {
        return storeError(core, CORE_ERR_CONFIG);
    }
    (void)resetState(core);
    // The shared constant tables are built here, on the caller's (control)
    // thread, the first time any core is configured; later calls find them.
    coreInitSharedTables();
    // The buffers are already emptied by now, so a refusal here loses the audio in flight as well.
    if (!adoptParameters(core, *config)) {
        return storeError(core, CORE_ERR_CONFIG);
    }
    s.lifecycle = CORE_READY;
    return s.lastError;
}

int32_t coreReset(SignalCore& core) {
    if (!resetState(core)) {
        return storeError(core, CORE_ERR_CONFIG);
    }
    // A reset does not clear an earlier error; it empties the buffers and reports that error
    // again.
    return core.state.lastError;
}

int32_t coreProcess(SignalCore& core, const int16_t* input, int16_t* output, int16_t frames) {
    CoreState& s = core.state;
    if (input == nullptr || output == nullptr) {
        return storeError(core, CORE_ERR_NULL_POINTER);
    }
    if (s.lastError != 0 || s.lifecycle == CORE_CLEARED) {
        // This replaces the first error's code, so the cause is only in the result of the call
        // that failed.
        return storeError(core, CORE_ERR_STATE);
    }
    // A call longer than the FIFOs can take beside one block (or a negative
    // count) would run past the fixed buffers: refuse it before anything is
    // touched.
    if (frames < 0 || frames > maxFramesPerCall(core)) {
        return storeError(core, CORE_ERR_FRAME_COUNT);
    }
    s.callSamples = frames * core.activeConfig.channelCount;
    // Whole blocks skip the FIFOs and their delay. Mixing both routes without a reset would play a
    // block ahead of samples still waiting there.
    if (frames == kBlockFrames) {
        return processBlock(core, input, output);
    }
    processThroughFifos(core, input, output);
    return CORE_OK;
}

int32_t coreSetListening(SignalCore& core, bool noiseGuard, int32_t strengthPercent) {
    noiseGuardSet(core.listening, noiseGuard, strengthPercent);
    return CORE_OK;
}

// The process-wide core.
int32_t coreSetListening(bool noiseGuard, int32_t strengthPercent) {
    return coreSetListening(processCore, noiseGuard, strengthPercent);
}
int32_t storeError(int32_t code) { return storeError(processCore, code); }
int32_t maxFramesPerCall() { return maxFramesPerCall(processCore); }
bool resetState() { return resetState(processCore); }
bool adoptParameters(const CoreConfig& config) { return adoptParameters(processCore, config); }
int32_t coreClear() { return coreClear(processCore); }
int32_t coreConfigure(const CoreConfig* config) { return coreConfigure(processCore, config); }
int32_t coreReset() { return coreReset(processCore); }
// These overloads share one set of FIFOs and overlap tails, so they can carry only one stream at a
// time.
int32_t coreProcess(const int16_t* input, int16_t* output, int16_t frames) {
    return coreProcess(processCore, input, output, frames);
}

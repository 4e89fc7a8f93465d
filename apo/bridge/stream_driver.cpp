/*
 * Cuts one engine period into core calls that all keep to the same route, and derives the latency
 * from the same route choice. Both public entry points end in drivePeriod, which brings the
 * bridge's configuration up to date and then passes each chunk through the core, the optional
 * limiter and the copy to out. The period length last seen lives in the bridge's config record as
 * framesPerCall, and a value of 0 there marks the next period as the first.
 */
#include "apo/bridge/stream_driver.h"

#include <cstring>

#include "apo/bridge/output_limiter.h"

namespace {

// What a silent period reads instead of the engine's buffer: read-only, so
// every stream may share it.
const float kSilence[kBridgeMaxChunkSamples] = {};

}  // namespace

// 2048 frames go Direct, 480 or 1500 go Fifo. Zero also counts as Direct, but drivePeriod refuses
// it beforehand.
StreamRoute streamRouteFor(uint32_t periodFrames) {
    return periodFrames % kBridgeChunkFrames == 0 ? StreamRoute::Direct : StreamRoute::Fifo;
}

uint32_t streamChunkFrames(StreamRoute route, uint32_t remaining) {
    // One frame short of a block, since coreProcess takes a call of exactly one block past the
    // FIFOs. A period of 1500 becomes 1023 and 477.
    const uint32_t most =
        route == StreamRoute::Direct ? kBridgeChunkFrames : kBridgeChunkFrames - 1;
    return remaining < most ? remaining : most;
}

uint32_t streamLatencyFrames(uint32_t periodFrames, bool limiter) {
    const uint32_t route = streamRouteFor(periodFrames) == StreamRoute::Direct ? 1024u : 2048u;
    return route + (limiter ? kLimiterLookAheadFrames : 0u);
}

namespace {

// in null: a silent period, read from kSilence.
bool drivePeriod(EngineBridge& bridge, const float* in, float* out, uint32_t frames,
                 uint32_t channels, uint32_t* framesWritten) {
    uint32_t done = 0;
    if (framesWritten == nullptr) {
        framesWritten = &done;
    }
    *framesWritten = 0;
    if (out == nullptr || frames == 0 || channels == 0 || channels > 2) {
        return false;
    }
    std::memset(bridge.chunkScratch, 0, sizeof bridge.chunkScratch);

    CoreConfig record = bridge.getConfig();
    const StreamRoute route = streamRouteFor(frames);
    const bool first = record.framesPerCall <= 0;
    // Going from 480 to 441 frames stays on the FIFO route and keeps the core's state; going from
    // 480 to 1024 changes route and configures anew.
    const bool rerouted =
        !first && streamRouteFor(static_cast<uint32_t>(record.framesPerCall)) != route;
    if (record.framesPerCall != static_cast<int32_t>(frames)) {
        // Stored before configuring: a failed configuration is not retried by
        // the next period; the core refuses it instead.
        record.framesPerCall = static_cast<int32_t>(frames);
        bridge.setConfig(record);
    }
    if (first || rerouted) {
        if (!bridge.applyConfig()) {
            return false;
        }
    }
    // A freshly configured core starts from silence; so does the limiter.
    bridge.syncLimiter(channels, first || rerouted);

    uint32_t remaining = frames;
    while (remaining > 0) {
        const uint32_t chunk = streamChunkFrames(route, remaining);
        const uint32_t n = channels * chunk;
        // Silence is read from the start for every chunk, so one chunk's worth of zeros serves a
        // period of any length.
        const float* src = in != nullptr ? in : kSilence;
        if (!bridge.processSamples(src, bridge.chunkScratch, static_cast<int32_t>(n))) {
            return false;
        }
        if (bridge.limiterActive()) {
            bridge.limiter.process(bridge.chunkScratch, chunk);
        }
        // Written only after this chunk's input has been read, and both pointers advance equally,
        // so in and out may be one buffer.
        std::memcpy(out, bridge.chunkScratch, n * sizeof(float));
        if (in != nullptr) {
            in += n;
        }
        out += n;
        remaining -= chunk;
        *framesWritten += chunk;
    }
    return true;
}

}  // namespace

bool processUlmAPO(EngineBridge& bridge, const float* in, float* out, uint32_t frames,
                   uint32_t channels, uint32_t* framesWritten) {
    // Refused here because drivePeriod takes a null input to mean a silent period.
    if (in == nullptr) {
        if (framesWritten != nullptr) {
            *framesWritten = 0;
        }
        return false;
    }
    return drivePeriod(bridge, in, out, frames, channels, framesWritten);
}

bool processSilentPeriod(EngineBridge& bridge, float* out, uint32_t frames, uint32_t channels,
                         uint32_t* framesWritten) {
    return drivePeriod(bridge, nullptr, out, frames, channels, framesWritten);
}

// brightwave.lv2: the effect as one stereo LV2 plugin, a thin wrapper around
// the stream object (apo/bridge/audio_stream.h) that the APO and the
// renderer wrap as well, so that a host such as PipeWire's filter-chain
// plays what the DLL and brightwave-render play, bit for bit.
//
// LV2 hands the plugin one buffer per channel and blocks of any length,
// changing from call to call (PipeWire changes its quantum). The stream takes
// interleaved frames, so every block is interleaved into the instance's own
// scratch, processed there in place and spread out again; a block longer
// than the scratch goes through in pieces. The stream is prepared for
// variable periods: whatever the lengths, every frame takes the same route
// and the delay never changes within a run.
//
// Everything is allocated in instantiate (the instance holds its stream and
// its scratch); activate prepares the stream and run processes, neither
// allocating nor taking a lock.
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/urid/urid.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "apo/bridge/audio_stream.h"
#include "identity/product.h"
#include "lv2/brightwave_ports.h"

namespace {

constexpr uint32_t kChannels = 2;
// Frames interleaved at a time: one block of the effect.
constexpr uint32_t kScratchFrames = 1024;

struct Plugin {
    AudioStream stream;
    LV2_Log_Logger logger{};
    uint32_t rate = 0;
    bool prepared = false;
    const float* in[kChannels] = {};
    float* out[kChannels] = {};
    const float* enabled = nullptr;
    const float* limiter = nullptr;
    const float* noiseGuard = nullptr;
    const float* strength = nullptr;
    float* latency = nullptr;
    float scratch[kScratchFrames * kChannels] = {};
};

// A toggle port: on above one half; a port not connected (or not a number)
// keeps the fallback.
bool toggleValue(const float* port, bool fallback) {
    if (port == nullptr || std::isnan(*port)) {
        return fallback;
    }
    return *port > 0.5f;
}

// The strength port as the stream's whole percent, 0..100.
uint32_t strengthValue(const float* port) {
    if (port == nullptr || std::isnan(*port)) {
        return BW_STRENGTH_FULL;
    }
    const float value = std::fmin(std::fmax(*port, 0.0f), static_cast<float>(BW_STRENGTH_FULL));
    return static_cast<uint32_t>(std::lround(value));
}

StreamSettings portSettings(const Plugin& plugin) {
    StreamSettings settings;
    settings.enabled = toggleValue(plugin.enabled, true);
    settings.limiter = toggleValue(plugin.limiter, false);
    settings.noiseGuard = toggleValue(plugin.noiseGuard, false);
    settings.strength = strengthValue(plugin.strength);
    settings.variablePeriods = true;
    return settings;
}

// The host's log when it offers one (with the URI map its message types
// need), standard error otherwise.
void initLogger(LV2_Log_Logger& logger, const LV2_Feature* const* features) {
    LV2_URID_Map* map = nullptr;
    LV2_Log_Log* log = nullptr;
    for (const LV2_Feature* const* f = features; f != nullptr && *f != nullptr; ++f) {
        if (std::strcmp((*f)->URI, LV2_URID__map) == 0) {
            map = static_cast<LV2_URID_Map*>((*f)->data);
        } else if (std::strcmp((*f)->URI, LV2_LOG__log) == 0) {
            log = static_cast<LV2_Log_Log*>((*f)->data);
        }
    }
    lv2_log_logger_init(&logger, map, map != nullptr ? log : nullptr);
}

// The rate as the stream takes it; 0 for one it cannot (not a whole number
// of frames per second, or out of range).
uint32_t streamRate(double rate) {
    if (!std::isfinite(rate) || rate < 1.0 || rate > 1536000.0 || std::floor(rate) != rate) {
        return 0;
    }
    return static_cast<uint32_t>(rate);
}

LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*,
                       const LV2_Feature* const* features) {
    LV2_Log_Logger logger{};
    initLogger(logger, features);
    const uint32_t streamRateHz = streamRate(rate);
    if (streamRateHz == 0) {
        lv2_log_error(&logger,
                      "brightwave: refused the sample rate %g Hz: it must be a whole number of "
                      "frames per second from 1 to 1536000\n",
                      rate);
        return nullptr;
    }
    Plugin* plugin = new (std::nothrow) Plugin;
    if (plugin == nullptr) {
        lv2_log_error(&logger, "brightwave: out of memory for a new instance\n");
        return nullptr;
    }
    plugin->logger = logger;
    plugin->rate = streamRateHz;
    // The stream's configuration and ceilings: on Linux no tuning file is
    // named, so this is the built-in curve, as brightwave-render's default.
    (void)plugin->stream.loadParameters();
    // A trial preparation here, on the host's control thread, so that a
    // configuration the stream refuses is refused now rather than
    // discovered in activate.
    if (!plugin->stream.prepare(streamRateHz, kChannels, kScratchFrames, StreamSettings{})) {
        lv2_log_error(&logger, "brightwave: the effect refused %u Hz stereo\n", streamRateHz);
        delete plugin;
        return nullptr;
    }
    plugin->stream.unprepare();
    if (!plugin->stream.processesRate()) {
        lv2_log_note(&logger,
                     "brightwave: %u Hz is not 44100 or 48000 Hz: the audio passes through "
                     "unchanged\n",
                     streamRateHz);
    }
    return plugin;
}

void connectPort(LV2_Handle handle, uint32_t port, void* data) {
    Plugin& plugin = *static_cast<Plugin*>(handle);
    float* buffer = static_cast<float*>(data);
    switch (static_cast<BrightwavePort>(port)) {
    case BrightwavePort::InLeft:
        plugin.in[0] = buffer;
        break;
    case BrightwavePort::InRight:
        plugin.in[1] = buffer;
        break;
    case BrightwavePort::OutLeft:
        plugin.out[0] = buffer;
        break;
    case BrightwavePort::OutRight:
        plugin.out[1] = buffer;
        break;
    case BrightwavePort::Enabled:
        plugin.enabled = buffer;
        break;
    case BrightwavePort::Limiter:
        plugin.limiter = buffer;
        break;
    case BrightwavePort::NoiseGuard:
        plugin.noiseGuard = buffer;
        break;
    case BrightwavePort::Strength:
        plugin.strength = buffer;
        break;
    case BrightwavePort::Latency:
        plugin.latency = buffer;
        break;
    }
}

// The stream starts anew: the limiter port is read here only, because the
// limiter changes the delay, which must stay fixed while the plugin runs.
void activate(LV2_Handle handle) {
    Plugin& plugin = *static_cast<Plugin*>(handle);
    plugin.prepared =
        plugin.stream.prepare(plugin.rate, kChannels, kScratchFrames, portSettings(plugin));
    if (plugin.latency != nullptr) {
        *plugin.latency = static_cast<float>(plugin.prepared ? plugin.stream.latencyFrames() : 0);
    }
}

void followLiveControls(Plugin& plugin) {
    const StreamSettings settings = portSettings(plugin);
    plugin.stream.setEnabled(settings.enabled);
    plugin.stream.setNoiseGuard(settings.noiseGuard);
    plugin.stream.setStrength(settings.strength);
}

// One piece of at most kScratchFrames frames starting at frame `at`. Every
// input is read before any output is written, so that a host may hand the
// same buffer for input and output.
void runPiece(Plugin& plugin, uint32_t at, uint32_t frames) {
    float* scratch = plugin.scratch;
    const float* inL = plugin.in[0] + at;
    const float* inR = plugin.in[1] + at;
    for (uint32_t i = 0; i < frames; ++i) {
        scratch[2 * i] = inL[i];
        scratch[2 * i + 1] = inR[i];
    }
    // A refused period leaves the scratch as it was: the input, played as
    // it is.
    (void)plugin.stream.process(scratch, scratch, frames);
    float* outL = plugin.out[0] + at;
    float* outR = plugin.out[1] + at;
    for (uint32_t i = 0; i < frames; ++i) {
        outL[i] = scratch[2 * i];
        outR[i] = scratch[2 * i + 1];
    }
}

void copyThrough(const Plugin& plugin, uint32_t frames) {
    for (uint32_t c = 0; c < kChannels; ++c) {
        if (plugin.out[c] != plugin.in[c]) {
            std::memmove(plugin.out[c], plugin.in[c], frames * sizeof(float));
        }
    }
}

void run(LV2_Handle handle, uint32_t frames) {
    Plugin& plugin = *static_cast<Plugin*>(handle);
    if (plugin.in[0] == nullptr || plugin.in[1] == nullptr || plugin.out[0] == nullptr ||
        plugin.out[1] == nullptr) {
        return;
    }
    if (!plugin.prepared) {
        copyThrough(plugin, frames);
    } else {
        followLiveControls(plugin);
        for (uint32_t at = 0; at < frames; at += kScratchFrames) {
            const uint32_t piece = frames - at < kScratchFrames ? frames - at : kScratchFrames;
            runPiece(plugin, at, piece);
        }
    }
    if (plugin.latency != nullptr) {
        *plugin.latency = static_cast<float>(plugin.prepared ? plugin.stream.latencyFrames() : 0);
    }
}

void deactivate(LV2_Handle handle) {
    Plugin& plugin = *static_cast<Plugin*>(handle);
    plugin.stream.unprepare();
    plugin.prepared = false;
}

void cleanup(LV2_Handle handle) { delete static_cast<Plugin*>(handle); }

const void* extensionData(const char*) { return nullptr; }

const LV2_Descriptor kDescriptor = {BW_LV2_URI, instantiate, connectPort, activate,
                                    run,        deactivate,  cleanup,     extensionData};

}  // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index) {
    return index == 0 ? &kDescriptor : nullptr;
}

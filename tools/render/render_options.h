// brightwave-render's command line: one table of options, from which the
// parser, the batch's worker command line and the help text all come.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/render/audio_io.h"
#include "tools/render/channel_mix.h"
#include "tools/render/engine_chain.h"

namespace bwrender {

// Exit codes: done; input refused or a file could not be read or written;
// the command line is wrong.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr uint32_t kStrengthFull = 100;

struct RenderOptions {
    std::string input;   // "-": standard input
    std::string output;  // "-": standard output (raw or WAV)
    // Batch mode (--into DIR): every input to DIR/its name, jobs at a time.
    std::vector<std::string> inputs;
    std::string intoDir;
    unsigned jobs = 0;  // 0: one per core
    // The command line without the names, for the batch's workers.
    std::vector<std::string> passOn;
    ChannelMode channelMode = ChannelMode::Mixdown;
    Encoding encoding = Encoding::Same;
    // Batch mode: the container of inputs whose extension has none the
    // renderer writes (empty: FLAC).
    std::string batchFormat;
    std::string jsonFile;
    // Also write what the chain is fed (stereo at the effect's rate, after
    // mixdown and resampling) as raw float: the engine host's input.
    std::string effectInput;
    uint32_t periodFrames = kDefaultPeriodFrames;
    int rawRate = 48000;
    bool rateGiven = false;
    std::string parameterFile;
    bool bypass = false;
    bool limiter = false;
    bool noiseGuard = false;
    uint32_t strength = kStrengthFull;
    // Off (the default): OUT lines up with IN and holds all of it, the
    // chain's latency taken off the start and its tail played out. On: what
    // the engine plays, the latency included, cut at IN's length.
    bool engineTiming = false;
    bool report = true;
    bool json = false;
    bool progress = true;
    std::string captureDir;
};

enum class ParseOutcome { Run, Help, Version, Error };

// args without the program name.
ParseOutcome parseRenderArgs(const std::vector<std::string>& args, RenderOptions* options,
                             std::string* error);

std::string renderUsage();
std::string renderVersion();

}  // namespace bwrender

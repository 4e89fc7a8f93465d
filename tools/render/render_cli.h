// brightwave-render: an audio file through the effect's processing chain,
// offline, in engine periods, with a loudness report of input and output.
#pragma once

#include <cstdint>
#include <cstdio>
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

struct RenderOptions {
    std::string input;
    std::string output;
    // Batch mode (--into DIR): every input to DIR/its name, jobs at a time.
    std::vector<std::string> inputs;
    std::string intoDir;
    unsigned jobs = 0;  // 0: one per core
    // The command line without the names, for the batch's workers.
    std::vector<std::string> passOn;
    ChannelMode channelMode = ChannelMode::Mixdown;
    Encoding encoding = Encoding::Same;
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
    bool align = false;
    bool report = true;
    bool json = false;
    bool progress = true;
    std::string captureDir;
};

enum class ParseOutcome { Run, Help, Error };

// args without the program name.
ParseOutcome parseRenderArgs(const std::vector<std::string>& args, RenderOptions* options,
                             std::string* error);

std::string renderUsage();

// Renders with parsed options; the report goes to out, messages and the
// progress bar to err. Returns the exit code.
int runRender(const RenderOptions& options, std::FILE* out, std::FILE* err);

// Batch mode: one worker process per input (the signal core is one per
// process), as many at a time as options.jobs; reports in input order.
int runBatch(const RenderOptions& options, std::FILE* out, std::FILE* err);

// The rate the chain runs at for a stream at rate: itself when the effect
// takes it, else 44100 for multiples and fractions of 44100 and 48000 for
// the rest.
int effectRateFor(int rate);

int renderMain(int argc, char** argv);

// One line of the progress bar, without the carriage return: a bar of width
// cells, the percentage and the audio time done of the total.
std::string formatProgress(int64_t doneFrames, int64_t totalFrames, int sampleRate, int width);

}  // namespace bwrender

// brightwave-render: an audio file through the effect's processing chain,
// offline, in engine periods, with a loudness report of input and output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/render/audio_io.h"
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
    OutputKind outputKind = OutputKind::Wav;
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

int renderMain(int argc, char** argv);

// One line of the progress bar, without the carriage return: a bar of width
// cells, the percentage and the audio time done of the total.
std::string formatProgress(int64_t doneFrames, int64_t totalFrames, int sampleRate, int width);

}  // namespace bwrender

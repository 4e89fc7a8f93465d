// brightwave-render: an audio file through the effect's processing chain,
// offline, in engine periods, with a loudness report of input and output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/render/render_options.h"

namespace bwrender {

// Renders with parsed options; the report goes to out (to err when OUT is
// standard output), messages and the progress bar to err. Returns the exit
// code.
int runRender(const RenderOptions& options, std::FILE* out, std::FILE* err);

// Batch mode: one worker process per input (each stream its own process, as
// each engine stream has its own object), as many at a time as
// options.jobs; reports in input order. The workers write into a staging
// folder inside the target folder, and nothing is moved into place unless
// the reports could be written.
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

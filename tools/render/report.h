// The renderer's loudness report, as text for people and as one JSON object
// for scripts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/render/loudness.h"

namespace bwrender {

struct StreamReport {
    std::string file;
    std::string format;  // container and encoding
    int sampleRate = 0;
    int channels = 0;  // of the file (a mono input is measured as made stereo)
    int64_t frames = 0;
    LoudnessFigures loudness;
    BandLevels bands{};
    std::vector<double> shortTerm;  // LUFS every 100 ms; empty unless asked for
};

struct RunReport {
    StreamReport input;
    StreamReport output;
    uint32_t periodFrames = 0;
    bool bypass = false;
    bool limiter = false;
    bool noiseGuard = false;
    uint32_t strength = 100;
    bool align = false;          // the latency taken off (the default); false: engine timing
    int64_t latencyFrames = -1;  // -1: not a fixed delay for this period
    std::string parameterFile;   // empty: the built-in curve
    // The file is under 4096 bytes: the effect (and the render) ignored it.
    bool parameterFileIgnored = false;
    // Samples of OUT beyond full scale that its encoding clipped.
    int64_t clippedSamples = 0;
    // Content above this was removed by the trip through the effect's rate
    // (0: nothing removed).
    double removedAboveHz = 0.0;
    std::string channels;  // what was done with the channels
    int effectRate = 0;    // the rate the chain ran at
    std::array<double, kBandCount + 1> bandEdgesHz{};
};

std::string formatReportText(const RunReport& report);

// Keys: "input" and "output" (each with "file", "format", "sample_rate",
// "channels", "frames", "integrated_lufs", "loudness_range_lu",
// "sample_peak_dbfs", "true_peak_dbtp", "bands_dbfs" and, when recorded,
// "short_term_lufs", one value per "short_term_step_s"; the input's figures
// are those of the stereo pair the effect was fed, "measured" says so),
// "bands" (name, "low_hz", "high_hz" and "change_db" for each band that is
// not empty at this rate), "period_frames", "mode" ("process" or "bypass"),
// "limiter", "noise_guard", "strength", "align" (false with
// --engine-timing), "latency_frames", "effect_rate", "removed_above_hz"
// (null when nothing was), "clipped_samples", "channel_handling" (what was
// done with the channels: empty for stereo), "parameter_file" and
// "parameter_file_ignored". JSON has no infinity: the levels of
// silence, and an unknown latency or the built-in curve's file, are null.
std::string formatReportJson(const RunReport& report);

// Text for JSON string contents: quotes, backslashes and control characters
// escaped.
std::string jsonEscape(const std::string& text);

}  // namespace bwrender

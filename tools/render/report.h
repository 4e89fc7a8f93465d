// The renderer's loudness report, as text for people and as one JSON object
// for scripts.
#pragma once

#include <cstdint>
#include <string>

#include "tools/render/loudness.h"

namespace bwrender {

struct StreamReport {
    std::string file;
    std::string format;  // container and encoding
    int sampleRate = 0;
    int channels = 0;  // of the file (a mono input is measured as made stereo)
    int64_t frames = 0;
    LoudnessFigures loudness;
};

struct RunReport {
    StreamReport input;
    StreamReport output;
    uint32_t periodFrames = 0;
    bool bypass = false;
    bool limiter = false;
    bool align = false;
    int64_t latencyFrames = -1;  // -1: not a fixed delay for this period
    std::string parameterFile;   // empty: the built-in curve
};

std::string formatReportText(const RunReport& report);

// Keys: "input" and "output" (each with "file", "format", "sample_rate",
// "channels", "frames", "integrated_lufs", "loudness_range_lu",
// "sample_peak_dbfs", "true_peak_dbtp"), "period_frames", "mode" ("process"
// or "bypass"), "limiter", "align", "latency_frames" and "parameter_file". JSON has no
// infinity: the levels of silence, and an unknown latency or the built-in
// curve's file, are null.
std::string formatReportJson(const RunReport& report);

// Text for JSON string contents: quotes, backslashes and control characters
// escaped.
std::string jsonEscape(const std::string& text);

}  // namespace bwrender

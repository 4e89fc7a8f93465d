// Pictures of the ceiling curve are drawn by the project's plotting module
// (matplotlib), run as a child process that reads the curve as JSON on its
// standard input.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tools/params/param_file.h"

namespace bwparams {

inline constexpr int kMinPlotWidth = 240;
inline constexpr int kMinPlotHeight = 160;
inline constexpr int kMaxPlotSide = 8192;

struct CurvePlot {
    CeilingTable ceilings{};
    std::vector<std::pair<double, double>> points;  // [hz, linear] to mark
    int sampleRate = 48000;
    int width = 1024;
    int height = 512;
    std::string title;
};

// The module's path: BRIGHTWAVE_PLOTS when set, else the copy in the source
// tree this program was built from.
std::string plottingModulePath();

// The JSON the module's "curve" command reads.
std::string curvePlotJson(const CurvePlot& plot, const std::string& output);

// Runs the module; false with a message when it cannot be started or fails
// (then OUT is left as it was: the module writes beside it and renames).
bool drawCurvePlot(const CurvePlot& plot, const std::string& output, std::string& error);

}  // namespace bwparams

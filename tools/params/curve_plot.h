// Drawing the ceiling curve: gain in dB over a logarithmic frequency axis,
// with grid lines and the two bands the gain stage uses shaded, as an RGB
// image that encodes to PNG.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/params/param_file.h"

namespace bwparams {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(Rgb x, Rgb y) { return x.r == y.r && x.g == y.g && x.b == y.b; }
    friend bool operator!=(Rgb x, Rgb y) { return !(x == y); }
};

namespace palette {
inline constexpr Rgb kBackground{255, 255, 255};
inline constexpr Rgb kPlotArea{250, 250, 250};
inline constexpr Rgb kLowBand{222, 235, 250};
inline constexpr Rgb kHighBand{252, 236, 214};
inline constexpr Rgb kGridMinor{226, 226, 226};
inline constexpr Rgb kGridMajor{185, 185, 185};
inline constexpr Rgb kZeroLine{110, 110, 110};
inline constexpr Rgb kFrame{60, 60, 60};
inline constexpr Rgb kCurve{20, 70, 160};
inline constexpr Rgb kNonPositive{200, 30, 30};
inline constexpr Rgb kText{30, 30, 30};
inline constexpr Rgb kLowBandText{40, 90, 160};
inline constexpr Rgb kHighBandText{170, 100, 20};
}  // namespace palette

class Image {
public:
    Image(int width, int height, Rgb fill);
    int width() const { return m_width; }
    int height() const { return m_height; }
    // Pixels outside the image are ignored (set) or read as black (at).
    void set(int x, int y, Rgb c);
    Rgb at(int x, int y) const;
    // Half-open rectangle [x0, x1) x [y0, y1), clipped.
    void fillRect(int x0, int y0, int x1, int y1, Rgb c);
    void line(double x0, double y0, double x1, double y1, int thickness, Rgb c);
    void text(int x, int y, std::string_view s, int scale, Rgb c);
    const std::vector<uint8_t>& pixels() const { return m_rgb; }

private:
    int m_width;
    int m_height;
    std::vector<uint8_t> m_rgb;
};

int textWidth(std::string_view s, int scale);

inline constexpr int kMinPlotWidth = 240;
inline constexpr int kMinPlotHeight = 160;
inline constexpr int kMaxPlotSide = 8192;

// Where things go in an image of a given size, for a given curve. The plot
// area spans pixels left..right and top..bottom inclusive.
struct PlotLayout {
    int scale = 1;  // font scale
    int left = 0, top = 0, right = 0, bottom = 0;
    double hzMin = 10.0, hzMax = 24000.0;
    double dbMin = 0.0, dbMax = 0.0, dbStep = 0.0;

    double xForHz(double hz) const;
    double yForDb(double db) const;
};

PlotLayout plotLayout(int width, int height, int sampleRate, const CeilingTable& ceilings);

// Bins 1..1023 are drawn (bin 0, at 0 Hz, has no place on a log axis and is
// never used by the gain stage). Ceilings of zero or below have no dB value:
// they show as red marks on the bottom edge.
Image renderCeilingPlot(const CeilingTable& ceilings, int sampleRate, int width, int height,
                        std::string_view title);

bool encodePng(const Image& image, std::vector<uint8_t>& png, std::string& error);

}  // namespace bwparams

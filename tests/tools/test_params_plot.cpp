// The ceiling picture: a PNG of the stated size that decodes, with the curve
// where the axes say it is and the bands of the gain stage shaded.
#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstring>

#include "tests/tools/params_test_support.h"
#include "tools/params/curve_plot.h"

using namespace bwparams;

namespace {

uint32_t bigEndian(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Checks the signature and the IHDR chunk by hand, then decodes the whole
// stream with libpng (which checks every CRC and the compressed data) and
// returns the RGB pixels.
std::vector<uint8_t> decodePng(const std::vector<uint8_t>& png, int width, int height) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    EXPECT_GE(png.size(), 33u);
    if (png.size() < 33) {
        return {};
    }
    EXPECT_EQ(std::memcmp(png.data(), kSignature, 8), 0);
    EXPECT_EQ(bigEndian(&png[8]), 13u);
    EXPECT_EQ(std::memcmp(&png[12], "IHDR", 4), 0);
    EXPECT_EQ(bigEndian(&png[16]), static_cast<uint32_t>(width));
    EXPECT_EQ(bigEndian(&png[20]), static_cast<uint32_t>(height));
    EXPECT_EQ(png[24], 8);  // bits per sample
    EXPECT_EQ(png[25], 2);  // RGB
    EXPECT_EQ(std::memcmp(&png[png.size() - 8], "IEND", 4), 0);

    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    EXPECT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;
    EXPECT_EQ(image.width, static_cast<uint32_t>(width));
    EXPECT_EQ(image.height, static_cast<uint32_t>(height));
    return pixels;
}

int px(double v) { return static_cast<int>(std::lround(v)); }

// 0 dB up to bin 300, 20 dB above: a step the picture must show on the
// right side of the axes.
CeilingTable stepTable() {
    CeilingTable t{};
    for (int k = 0; k < kBinCount; ++k) {
        t[k] = k < 300 ? 1.0 : 10.0;
    }
    return t;
}

}  // namespace

TEST(CeilingPlot, EncodesAValidPngOfTheStatedSize) {
    for (const auto& [w, h] : {std::pair{1024, 512}, {240, 160}, {333, 777}}) {
        const Image image = renderCeilingPlot(builtInCeilings(), 48000, w, h, "DEFAULT");
        ASSERT_EQ(image.width(), w);
        ASSERT_EQ(image.height(), h);
        std::vector<uint8_t> png;
        std::string error;
        ASSERT_TRUE(encodePng(image, png, error)) << error;
        const std::vector<uint8_t> rgb = decodePng(png, w, h);
        ASSERT_EQ(rgb, image.pixels()) << w << "x" << h;
    }
}

TEST(CeilingPlot, DrawsTheCurveWhereTheAxesPutIt) {
    const CeilingTable t = stepTable();
    const int w = 1024, h = 512;
    const Image image = renderCeilingPlot(t, 48000, w, h, "STEP");
    const PlotLayout L = plotLayout(w, h, 48000, t);
    EXPECT_LE(L.dbMin, 0.0);
    EXPECT_GE(L.dbMax, 20.0);
    for (const int k : {20, 100, 250}) {
        const int x = px(L.xForHz(binFrequency(k, 48000)));
        EXPECT_EQ(image.at(x, px(L.yForDb(0.0))), palette::kCurve) << k;
        EXPECT_NE(image.at(x, px(L.yForDb(20.0))), palette::kCurve) << k;
    }
    for (const int k : {350, 600, 1000}) {
        const int x = px(L.xForHz(binFrequency(k, 48000)));
        EXPECT_EQ(image.at(x, px(L.yForDb(20.0))), palette::kCurve) << k;
        EXPECT_NE(image.at(x, px(L.yForDb(0.0))), palette::kCurve) << k;
    }
    // Higher levels are higher up; higher frequencies further right.
    EXPECT_LT(L.yForDb(20.0), L.yForDb(0.0));
    EXPECT_LT(L.xForHz(100.0), L.xForHz(1000.0));
    // A decade is a decade wherever it starts: the axis is logarithmic.
    EXPECT_NEAR(L.xForHz(1000.0) - L.xForHz(100.0), L.xForHz(10000.0) - L.xForHz(1000.0), 1e-9);
    EXPECT_NEAR(L.xForHz(L.hzMax), L.right, 1e-9);
    EXPECT_NEAR(L.yForDb(L.dbMin), L.bottom, 1e-9);
}

TEST(CeilingPlot, ShadesTheTwoBandsAndNothingBeyond) {
    const CeilingTable t = stepTable();
    const int w = 1024, h = 512;
    const Image image = renderCeilingPlot(t, 48000, w, h, "");
    const PlotLayout L = plotLayout(w, h, 48000, t);
    // Half way between two grid lines, away from the curve and any label.
    const int y = px(L.yForDb(L.dbMin + 1.5 * L.dbStep));
    auto colourAtBin = [&](double bin) {
        return image.at(px(L.xForHz(binFrequency(bin, 48000))), y);
    };
    EXPECT_EQ(colourAtBin(15), palette::kLowBand);     // 352 Hz
    EXPECT_EQ(colourAtBin(1.5), palette::kLowBand);    // 35 Hz
    EXPECT_EQ(colourAtBin(320), palette::kHighBand);   // 7500 Hz
    EXPECT_EQ(colourAtBin(700), palette::kHighBand);   // 16406 Hz
    EXPECT_EQ(colourAtBin(0.45), palette::kPlotArea);  // 10.5 Hz, below bin 1
    EXPECT_EQ(colourAtBin(1000), palette::kPlotArea);  // 23438 Hz, above bin 853
}

TEST(CeilingPlot, BandEdgesLieHalfABinOutsideTheirFirstAndLastBins) {
    // At 44100 Hz and this width a bin near 42 is about 12 pixels wide and no
    // grid line is near the probes.
    const CeilingTable t = stepTable();
    const int w = 4096, h = 400;
    const Image image = renderCeilingPlot(t, 44100, w, h, "");
    const PlotLayout L = plotLayout(w, h, 44100, t);
    const int y = px(L.yForDb(L.dbMin + 1.5 * L.dbStep));
    auto colourAtBin = [&](double bin) {
        return image.at(px(L.xForHz(binFrequency(bin, 44100))), y);
    };
    EXPECT_EQ(colourAtBin(0.48), palette::kPlotArea);
    EXPECT_EQ(colourAtBin(0.6), palette::kLowBand);
    EXPECT_EQ(colourAtBin(42.25), palette::kLowBand);
    EXPECT_EQ(colourAtBin(42.95), palette::kHighBand);
    EXPECT_EQ(colourAtBin(850), palette::kHighBand);
    EXPECT_EQ(colourAtBin(857), palette::kPlotArea);
}

TEST(CeilingPlot, MarksCeilingsOfZeroOrBelowOnTheBottomEdge) {
    CeilingTable t = stepTable();
    t[400] = 0.0;
    t[600] = -1.0;
    const Image image = renderCeilingPlot(t, 48000, 1024, 512, "");
    const PlotLayout L = plotLayout(1024, 512, 48000, t);
    for (const int k : {400, 600}) {
        const int x = px(L.xForHz(binFrequency(k, 48000)));
        EXPECT_EQ(image.at(x, L.bottom - 1), palette::kNonPositive) << k;
    }
    // Bins without a dB value do not stretch the level axis.
    EXPECT_EQ(plotLayout(1024, 512, 48000, stepTable()).dbMin, L.dbMin);
    const int x500 = px(L.xForHz(binFrequency(500, 48000)));
    EXPECT_NE(image.at(x500, L.bottom - 1), palette::kNonPositive);
}

TEST(CeilingPlot, LevelAxisCoversTheCurveAndZeroDecibels) {
    const struct {
        double lo, hi;  // linear ceilings of the curve's two halves
    } cases[] = {{1.0, 10.0}, {0.5, 0.9}, {2.0, 3.0}, {1e-9, 1.0}, {1.0, 2000.0}};
    for (const auto& c : cases) {
        CeilingTable t{};
        for (int k = 0; k < kBinCount; ++k) {
            t[k] = k < 512 ? c.lo : c.hi;
        }
        const PlotLayout L = plotLayout(1024, 512, 44100, t);
        const double lo = std::max(20.0 * std::log10(c.lo), -120.0);
        const double hi = 20.0 * std::log10(c.hi);
        EXPECT_LT(L.dbMin, std::min(lo, 0.0)) << c.lo;
        EXPECT_GT(L.dbMax, std::max(hi, 0.0)) << c.hi;
        EXPECT_GE(L.dbMin, -140.0);
        const double lines = (L.dbMax - L.dbMin) / L.dbStep;
        EXPECT_EQ(lines, std::round(lines));
        EXPECT_LE(lines, 14.0);
        EXPECT_EQ(L.hzMax, 22050.0);
    }
}

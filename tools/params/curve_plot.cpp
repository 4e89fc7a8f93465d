/*
 * Draws a table of ceilings as a dB curve in a flat RGB buffer and turns that buffer into PNG
 * bytes. Lines, text and rectangles all end in fillRect and set, which clip, so drawing code may
 * run past the edges. renderCeilingPlot takes its geometry from plotLayout and paints back to
 * front, since a later fill overwrites an earlier one. encodePng then hands the finished rows to
 * libpng, whose callbacks append to the caller's vector or jump back out on an error.
 */
#include "tools/params/curve_plot.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>

#include "tools/params/bitmap_font.h"

namespace bwparams {

Image::Image(int width, int height, Rgb fill)
    : m_width(width), m_height(height), m_rgb(static_cast<std::size_t>(width) * height * 3) {
    fillRect(0, 0, width, height, fill);
}

void Image::set(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) {
        return;
    }
    // Pixels are stored row by row, three bytes each: in an image 100 wide, pixel (2, 1) starts at
    // byte (1 * 100 + 2) * 3 = 306. The cast widens y first, so the product is not computed in
    // int.
    uint8_t* p = &m_rgb[(static_cast<std::size_t>(y) * m_width + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
}

Rgb Image::at(int x, int y) const {
    if (x < 0 || y < 0 || x >= m_width || y >= m_height) {
        return Rgb{};
    }
    const uint8_t* p = &m_rgb[(static_cast<std::size_t>(y) * m_width + x) * 3];
    return Rgb{p[0], p[1], p[2]};
}

// After clipping, a rectangle that is inverted or wholly outside has no rows or columns left, so
// the loops draw nothing.
void Image::fillRect(int x0, int y0, int x1, int y1, Rgb c) {
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, m_width);
    y1 = std::min(y1, m_height);
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            set(x, y, c);
        }
    }
}

void Image::line(double x0, double y0, double x1, double y1, int thickness, Rgb c) {
    // Square stamps at most half a pixel apart: both end pixels are always
    // covered, which keeps the points of a curve exactly where they belong.
    const double length = std::hypot(x1 - x0, y1 - y0);
    // At least one step keeps the division below defined. A line of length 3 gets 6 steps and 7
    // stamps; one of length 0 gets two stamps on the same spot, which makes a dot.
    const int steps = std::max(1, static_cast<int>(std::ceil(length * 2.0)));
    const int half = thickness / 2;
    for (int i = 0; i <= steps; ++i) {
        const double t = static_cast<double>(i) / steps;
        const int cx = static_cast<int>(std::lround(x0 + (x1 - x0) * t));
        const int cy = static_cast<int>(std::lround(y0 + (y1 - y0) * t));
        // Odd thicknesses are centred and even ones lean up and left: 3 covers cx - 1 to cx + 1,
        // while 2 covers cx - 1 and cx.
        fillRect(cx - half, cy - half, cx - half + thickness, cy - half + thickness, c);
    }
}

void Image::text(int x, int y, std::string_view s, int scale, Rgb c) {
    for (const char ch : s) {
        const uint8_t* rows = glyphRows(ch);
        for (int r = 0; r < kGlyphHeight; ++r) {
            for (int col = 0; col < kGlyphWidth; ++col) {
                // Bit 4 of a row byte is the leftmost column, and each following column is one bit
                // lower.
                if (rows[r] & (0x10 >> col)) {
                    fillRect(x + col * scale, y + r * scale, x + (col + 1) * scale,
                             y + (r + 1) * scale, c);
                }
            }
        }
        x += (kGlyphWidth + 1) * scale;
    }
}

int textWidth(std::string_view s, int scale) {
    if (s.empty()) {
        return 0;
    }
    // Each character advances by its glyph plus one blank column, as in Image::text; the blank
    // after the last one is not part of the width.
    return static_cast<int>(s.size()) * (kGlyphWidth + 1) * scale - scale;
}

// Interpolates on the logarithm, so hzMin lands on left and hzMax on right. With 10 to 24000 Hz,
// 100 Hz lies (2 - 1) / (4.38 - 1), about 0.30, of the way across. hz must be above zero.
double PlotLayout::xForHz(double hz) const {
    const double lo = std::log10(hzMin);
    const double hi = std::log10(hzMax);
    return left + (std::log10(hz) - lo) / (hi - lo) * (right - left);
}

// Pixel rows grow downwards, so the distance is measured from dbMax, which lands on top.
double PlotLayout::yForDb(double db) const {
    return top + (dbMax - db) / (dbMax - dbMin) * (bottom - top);
}

namespace {

double toDb(double gain) { return 20.0 * std::log10(gain); }

// The lowest level the axis goes down to; smaller ceilings are clipped.
constexpr double kFloorDb = -120.0;

std::string frequencyLabel(double hz) {
    char buf[32];
    if (hz >= 1000.0) {
        std::snprintf(buf, sizeof buf, "%gK", hz / 1000.0);
    } else {
        std::snprintf(buf, sizeof buf, "%g", hz);
    }
    return buf;
}

}  // namespace

PlotLayout plotLayout(int width, int height, int sampleRate, const CeilingTable& ceilings) {
    PlotLayout layout;
    // Integer division gives whole font scales: 1200 x 700 yields min(2, 2) = 2, and 1000 x 300
    // yields min(2, 1) = 1. Smaller images still get 1.
    layout.scale = std::max(1, std::min(width / 500, height / 300));
    const int s = layout.scale;
    const int charW = (kGlyphWidth + 1) * s;
    const int charH = kGlyphHeight * s;
    layout.left = 5 * charW + 4 * s;
    layout.right = width - 1 - 2 * charW;
    // These terms must match bandLabelY in renderCeilingPlot: the title row, a gap, then the band
    // labels, with the rest of the second charH as space above the plot.
    layout.top = 4 * s + charH + 6 * s + 2 * charH;
    layout.bottom = height - 1 - (3 * charH + 6 * s);
    layout.hzMin = 10.0;
    layout.hzMax = sampleRate / 2.0;

    // 0 dB always shows, as the line below which a ceiling cuts the band.
    double lo = 0.0;
    double hi = 0.0;
    for (int k = 1; k < kBinCount; ++k) {
        if (ceilings[k] > 0.0) {
            const double db = std::max(toDb(ceilings[k]), kFloorDb);
            lo = std::min(lo, db);
            hi = std::max(hi, db);
        }
    }
    const double span = std::max(hi - lo, 1.0);
    static const double kSteps[] = {1.0, 2.0, 5.0, 10.0, 20.0};
    layout.dbStep = 20.0;
    // Picks the finest step that splits the span into at most ten parts: a span of 35 dB rejects 2
    // (17.5 parts) and takes 5 (7 parts). Spans above 200 dB match nothing and keep the 20 set
    // above.
    for (const double step : kSteps) {
        if (span / step <= 10.0) {
            layout.dbStep = step;
            break;
        }
    }
    // A little room above and below the curve, on whole steps.
    layout.dbMin = std::floor(lo / layout.dbStep - 0.25) * layout.dbStep;
    // With lo = -30, hi = 5 and a step of 5, the limits become floor(-6.25) * 5 = -35 and
    // ceil(1.25) * 5 = 10. Even a flat 0 dB curve gets -1 to 1, so yForDb never divides by zero.
    layout.dbMax = std::ceil(hi / layout.dbStep + 0.25) * layout.dbStep;
    return layout;
}

Image renderCeilingPlot(const CeilingTable& ceilings, int sampleRate, int width, int height,
                        std::string_view title) {
    const PlotLayout L = plotLayout(width, height, sampleRate, ceilings);
    const int s = L.scale;
    const int charH = kGlyphHeight * s;
    Image image(width, height, palette::kBackground);

    image.text(L.left, 4 * s, title, s, palette::kText);

    // The plot area, with the two bands of the gain stage shaded from half a
    // bin below their first bin to half a bin above their last.
    image.fillRect(L.left, L.top, L.right + 1, L.bottom + 1, palette::kPlotArea);
    struct Band {
        double firstBin, lastBin;
        Rgb fill, ink;
        const char* longLabel;
        const char* shortLabel;
    } const bands[] = {
        {1, 42, palette::kLowBand, palette::kLowBandText, "LOW BAND (BINS 1-42)", "1-42"},
        {43, 853, palette::kHighBand, palette::kHighBandText, "HIGH BAND (BINS 43-853)", "43-853"},
    };
    const int bandLabelY = 4 * s + charH + 6 * s;
    for (const Band& band : bands) {
        // The low band ends and the high band starts at bin 42.5, about 996 Hz at 48000, so both
        // round to the same column and leave no gap or overlap. Below a sample rate of 40960, bin
        // 0.5 falls under 10 Hz and the clamp to L.left takes effect.
        const double x0 = L.xForHz(binFrequency(band.firstBin - 0.5, sampleRate));
        const double x1 = L.xForHz(binFrequency(band.lastBin + 0.5, sampleRate));
        const int ix0 = std::max(L.left, static_cast<int>(std::lround(x0)));
        const int ix1 = std::min(L.right + 1, static_cast<int>(std::lround(x1)));
        image.fillRect(ix0, L.top, ix1, L.bottom + 1, band.fill);
        const char* label =
            textWidth(band.longLabel, s) <= ix1 - ix0 ? band.longLabel : band.shortLabel;
        const int w = textWidth(label, s);
        image.text((ix0 + ix1 - w) / 2, bandLabelY, label, s, band.ink);
    }

    // Vertical grid: every 1..9 times a power of ten, labels at 1, 2 and 5.
    int labelRight = -1000000;
    const int tickLabelY = L.bottom + 4 * s;
    for (double decade = 10.0; decade <= L.hzMax; decade *= 10.0) {
        for (int m = 1; m <= 9; ++m) {
            const double hz = decade * m;
            if (hz < L.hzMin || hz > L.hzMax) {
                continue;
            }
            const int x = static_cast<int>(std::lround(L.xForHz(hz)));
            image.fillRect(x, L.top, x + 1, L.bottom + 1,
                           m == 1 ? palette::kGridMajor : palette::kGridMinor);
            if (m == 1 || m == 2 || m == 5) {
                const std::string label = frequencyLabel(hz);
                const int w = textWidth(label, s);
                // A label near the right end is shifted left to stay inside the image instead of
                // being cut off.
                const int lx = std::min(x - w / 2, width - 1 - w);
                // Labels that would crowd the last one drawn are dropped. Only drawn labels move
                // labelRight, so a skipped one does not block its successor.
                if (lx > labelRight + 4 * s) {
                    image.text(lx, tickLabelY, label, s, palette::kText);
                    labelRight = lx + w;
                }
            }
        }
    }
    const std::string xTitle = "FREQUENCY (HZ)";
    image.text((L.left + L.right - textWidth(xTitle, s)) / 2, tickLabelY + charH + 5 * s, xTitle, s,
               palette::kText);

    // Horizontal grid on whole steps of the level axis.
    const int steps = static_cast<int>(std::lround((L.dbMax - L.dbMin) / L.dbStep));
    for (int i = 0; i <= steps; ++i) {
        const double db = L.dbMin + i * L.dbStep;
        const int y = static_cast<int>(std::lround(L.yForDb(db)));
        // The exact comparison with zero works because the limits and steps are whole numbers,
        // which a double holds exactly.
        image.fillRect(L.left, y, L.right + 1, y + 1,
                       db == 0.0 ? palette::kZeroLine : palette::kGridMajor);
        char label[32];
        std::snprintf(label, sizeof label, "%g", db);
        image.text(L.left - 3 * s - textWidth(label, s), y - charH / 2, label, s, palette::kText);
    }
    image.text(L.left - 3 * s - textWidth("DB", s), bandLabelY, "DB", s, palette::kText);

    // The frame, then the curve on top of everything.
    image.fillRect(L.left, L.top, L.right + 1, L.top + 1, palette::kFrame);
    image.fillRect(L.left, L.bottom, L.right + 1, L.bottom + 1, palette::kFrame);
    image.fillRect(L.left, L.top, L.left + 1, L.bottom + 1, palette::kFrame);
    image.fillRect(L.right, L.top, L.right + 1, L.bottom + 1, palette::kFrame);

    const int thickness = s + 1;
    bool havePrevious = false;
    double px = 0.0;
    double py = 0.0;
    bool anyNonPositive = false;
    for (int k = 1; k < kBinCount; ++k) {
        const double x = L.xForHz(binFrequency(k, sampleRate));
        // Written as a negation so that NaN also takes this branch. Clearing havePrevious breaks
        // the curve here, so no line is drawn across the missing bin.
        if (!(ceilings[k] > 0.0)) {
            anyNonPositive = true;
            havePrevious = false;
            const int ix = static_cast<int>(std::lround(x));
            image.fillRect(ix - s / 2, L.bottom - 4 * s, ix - s / 2 + s, L.bottom + 1,
                           palette::kNonPositive);
            continue;
        }
        // plotLayout stops at the -120 dB floor, so smaller ceilings can lie below the axis. With
        // a top of 0 dB the axis ends at -140, and a ceiling of 1e-8 (-160 dB) is drawn on the
        // bottom edge.
        const double db = std::clamp(toDb(ceilings[k]), L.dbMin, L.dbMax);
        const double y = L.yForDb(db);
        if (havePrevious) {
            image.line(px, py, x, y, thickness, palette::kCurve);
        } else {
            // A zero-length line leaves a dot, so a bin with no drawable neighbour still shows.
            image.line(x, y, x, y, thickness, palette::kCurve);
        }
        px = x;
        py = y;
        havePrevious = true;
    }
    if (anyNonPositive) {
        const std::string note = "RED: CEILING 0 OR BELOW";
        image.text(L.right - textWidth(note, s), tickLabelY + charH + 5 * s, note, s,
                   palette::kNonPositive);
    }
    return image;
}

namespace {

void appendToVector(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// libpng replaces a null flush callback with its stdio one, which would treat the vector as a
// FILE.
void flushNothing(png_structp) {}

void reportError(png_structp png, png_const_charp message) {
    auto* error = static_cast<std::string*>(png_get_error_ptr(png));
    *error = std::string("PNG encoding failed: ") + message;
    // libpng requires that an error handler never return; this resumes at the setjmp in encodePng,
    // with the message already stored.
    png_longjmp(png, 1);
}

void ignoreWarning(png_structp, png_const_charp) {}

}  // namespace

// On failure png is empty and error holds the message; on success error is left alone.
bool encodePng(const Image& image, std::vector<uint8_t>& png, std::string& error) {
    png.clear();
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height()));
    for (int y = 0; y < image.height(); ++y) {
        rows[y] =
            const_cast<png_bytep>(&image.pixels()[static_cast<std::size_t>(y) * image.width() * 3]);
    }
    png_structp writer =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, reportError, ignoreWarning);
    if (writer == nullptr) {
        error = "PNG encoding failed: out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(writer);
    if (info == nullptr) {
        png_destroy_write_struct(&writer, nullptr);
        error = "PNG encoding failed: out of memory";
        return false;
    }
    // Nothing below changes a local that is read after a longjmp.
    if (setjmp(png_jmpbuf(writer))) {
        png_destroy_write_struct(&writer, &info);
        png.clear();
        return false;
    }
    png_set_write_fn(writer, &png, appendToVector, flushNothing);
    png_set_IHDR(writer, info, static_cast<png_uint_32>(image.width()),
                 static_cast<png_uint_32>(image.height()), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(writer, info);
    png_write_image(writer, rows.data());
    png_write_end(writer, nullptr);
    png_destroy_write_struct(&writer, &info);
    return true;
}

}  // namespace bwparams

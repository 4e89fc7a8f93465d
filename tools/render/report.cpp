/*
 * Formats the figures of one finished run in two independent ways, without changing them or
 * keeping state between calls. In the text, row() sets out input, output and their difference
 * through fixed() and change(). In the JSON, streamJson() writes the two streams with number() and
 * quoted(), and formatReportJson() adds the run's settings. Both list the band changes by way of
 * bandIsEmpty(), so they leave out the same bands. Levels of silence are infinite, and there the
 * two differ: the text prints them, the JSON has null.
 */
#include "tools/render/report.h"

#include <cmath>
#include <cstdio>

namespace bwrender {

namespace {

// An infinite level is written by hand with its unit, as -inf for digital silence. sign puts a
// plus on gains, which the change column needs: 2.34 becomes +2.3.
std::string fixed(double value, const char* unit, bool sign = false) {
    if (!std::isfinite(value)) {
        return std::string(value < 0 ? "-inf " : "inf ") + unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, sign ? "%+.1f %s" : "%.1f %s", value, unit);
    return text;
}

std::string change(double before, double after, const char* unit) {
    if (!std::isfinite(before) || !std::isfinite(after)) {
        return "-";
    }
    double delta = after - before;
    if (std::fabs(delta) < 0.05) {
        delta = 0.0;  // no "-0.0" for a change that rounds away
    }
    return fixed(delta, unit, true);
}

// The widths match the heading line in formatReportText(), so the two have to change together.
// delta is a unit of its own because levels in LUFS differ by LU.
std::string row(const char* name, double in, double out, const char* unit, const char* delta) {
    char text[160];
    std::snprintf(text, sizeof text, "  %-26s %12s %12s %10s\n", name, fixed(in, unit).c_str(),
                  fixed(out, unit).c_str(), change(in, out, delta).c_str());
    return text;
}

std::string number(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    // Seventeen significant digits let a reader get back the same double. The decimal point comes
    // from the numeric locale, so valid JSON needs one that uses a dot.
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Same order as the band levels and the edges. If kBandCount grew without a name here, the new
// entries would be null pointers.
const char* const kBandNames[kBandCount] = {"low band", "high band", "above"};

std::string bandRange(double low, double high) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f-%.0f Hz", low, high);
    return text;
}

std::string quoted(const std::string& text) { return "\"" + jsonEscape(text) + "\""; }

// Band i runs from edge i to edge i + 1, hence one edge more than bands. The negated less-than
// also counts reversed edges as empty: from 24000 to 22050 there is nothing to show.
bool bandIsEmpty(const RunReport& r, int band) {
    return !(r.bandEdgesHz[static_cast<size_t>(band)] <
             r.bandEdgesHz[static_cast<size_t>(band) + 1]);
}

// measured goes in unescaped, so it has to be plain text without quotes or backslashes; file and
// format pass through quoted() and need no such care.
std::string streamJson(const StreamReport& s, const char* measured) {
    std::string json = "{";
    json += std::string("\"measured\":\"") + measured + "\",";
    json += "\"file\":" + quoted(s.file);
    json += ",\"format\":" + quoted(s.format);
    json += ",\"sample_rate\":" + std::to_string(s.sampleRate);
    json += ",\"channels\":" + std::to_string(s.channels);
    json += ",\"frames\":" + std::to_string(s.frames);
    json += ",\"integrated_lufs\":" + number(s.loudness.integratedLufs);
    json += ",\"loudness_range_lu\":" + number(s.loudness.loudnessRangeLu);
    json += ",\"sample_peak_dbfs\":" + number(s.loudness.samplePeakDbfs);
    json += ",\"true_peak_dbtp\":" + number(s.loudness.truePeakDbtp);
    json += ",\"bands_dbfs\":[";
    for (int b = 0; b < kBandCount; ++b) {
        // All bands are listed here, the empty ones too, so that the position tells the band.
        json += (b ? "," : "") + number(s.bands[static_cast<size_t>(b)]);
    }
    json += "]";
    if (!s.shortTerm.empty()) {
        char step[32];
        std::snprintf(step, sizeof step, "%g", kShortTermStepSeconds);
        json += ",\"short_term_step_s\":" + std::string(step);
        json += ",\"short_term_lufs\":[";
        for (size_t i = 0; i < s.shortTerm.size(); ++i) {
            char value[32];
            // A null keeps its place in the list, so that index times step still gives the time.
            // Three decimals keep a long list small: at 100 ms a minute has 600 values.
            if (std::isfinite(s.shortTerm[i])) {
                std::snprintf(value, sizeof value, "%.3f", s.shortTerm[i]);
            } else {
                std::snprintf(value, sizeof value, "null");
            }
            json += (i ? "," : "");
            json += value;
        }
        json += "]";
    }
    json += "}";
    return json;
}

}  // namespace

std::string jsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (u < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string formatReportText(const RunReport& r) {
    std::string text;
    char line[512];
    const double seconds =
        r.input.sampleRate > 0 ? static_cast<double>(r.input.frames) / r.input.sampleRate : 0.0;
    std::snprintf(line, sizeof line, "input:  %s (%s, %d Hz, %d channel%s, %lld frames, %.3f s)\n",
                  r.input.file.c_str(), r.input.format.c_str(), r.input.sampleRate,
                  r.input.channels, r.input.channels == 1 ? "" : "s",
                  static_cast<long long>(r.input.frames), seconds);
    text += line;
    std::snprintf(line, sizeof line, "output: %s (%s, %lld frames)\n", r.output.file.c_str(),
                  r.output.format.c_str(), static_cast<long long>(r.output.frames));
    text += line;
    if (r.input.channels != 2) {
        text += "        the input column measures the stereo pair the effect was fed\n";
    }
    if (r.removedAboveHz > 0.0) {
        std::snprintf(line, sizeof line,
                      "        content above %.0f Hz was removed (the effect runs at %d Hz)\n",
                      r.removedAboveHz, r.effectRate);
        text += line;
    }
    std::string chain = r.bypass ? "bypass (dry, 16-bit)" : "processing";
    if (r.parameterFile.empty()) {
        chain += ", built-in ceilings";
    } else if (r.parameterFileIgnored) {
        chain += ", built-in ceilings (" + r.parameterFile + " is under 4096 bytes: ignored)";
    } else {
        chain += ", ceilings from " + r.parameterFile;
    }
    if (r.limiter) {
        chain += ", output limiter at -1 dBFS";
    }
    if (r.noiseGuard) {
        chain += ", noise guard";
    }
    if (r.strength != 100) {
        chain += ", strength " + std::to_string(r.strength) + "%";
    }
    std::snprintf(line, sizeof line, "chain:  %s, period %u frames at %d Hz\n", chain.c_str(),
                  r.periodFrames, r.effectRate);
    text += line;
    // Printed when there was channel handling or a change of rate, joined by a semicolon if both.
    // A 44100 Hz stereo file with the chain at 48000 reads just: resampled to 48000 Hz and back.
    if (!r.channels.empty() || r.effectRate != r.input.sampleRate) {
        std::string how = r.channels;
        if (r.effectRate != r.input.sampleRate) {
            how += (how.empty() ? "" : "; ") + std::string("resampled to ") +
                   std::to_string(r.effectRate) + " Hz and back";
        }
        text += "        " + how + "\n";
    }
    // A negative latency is a marker, not a length, so it must not reach the frame count below.
    if (r.latencyFrames < 0) {
        text +=
            "        no fixed latency at this period (its 1024-frame chunks skip the block "
            "buffering)\n";
    } else {
        std::snprintf(line, sizeof line, "        latency %lld frames, %s\n",
                      static_cast<long long>(r.latencyFrames),
                      r.align ? "taken off the start, tail played out"
                              : "included in the output (--engine-timing)");
        text += line;
    }
    std::snprintf(line, sizeof line, "  %-26s %12s %12s %10s\n", "", "input", "output", "change");
    text += line;
    const LoudnessFigures& a = r.input.loudness;
    const LoudnessFigures& b = r.output.loudness;
    text += row("integrated loudness", a.integratedLufs, b.integratedLufs, "LUFS", "LU");
    text += row("loudness range", a.loudnessRangeLu, b.loudnessRangeLu, "LU", "LU");
    text += row("sample peak", a.samplePeakDbfs, b.samplePeakDbfs, "dBFS", "dB");
    text += row("true peak", a.truePeakDbtp, b.truePeakDbtp, "dBTP", "dB");
    // Clipping has an output figure alone, so the line is built here with row()'s widths and an
    // empty input column.
    std::snprintf(line, sizeof line, "  %-26s %12s %12lld\n", "samples clipped", "",
                  static_cast<long long>(r.clippedSamples));
    text += line;
    text += "  band levels (a full-scale sine reads 0 dBFS):\n";
    for (int i = 0; i < kBandCount; ++i) {
        const size_t k = static_cast<size_t>(i);
        if (bandIsEmpty(r, i)) {
            continue;
        }
        const std::string name =
            std::string(kBandNames[i]) + " " + bandRange(r.bandEdgesHz[k], r.bandEdgesHz[k + 1]);
        text += row(name.c_str(), r.input.bands[k], r.output.bands[k], "dBFS", "dB");
    }
    return text;
}

// Keys are written by hand with the comma in front, so a new one after the first has to bring its
// own.
std::string formatReportJson(const RunReport& r) {
    std::string json = "{";
    json += "\"input\":" + streamJson(r.input, "the stereo pair the effect was fed");
    json += ",\"output\":" + streamJson(r.output, "the file as written");
    json += ",\"period_frames\":" + std::to_string(r.periodFrames);
    json += std::string(",\"mode\":") + (r.bypass ? "\"bypass\"" : "\"process\"");
    json += std::string(",\"limiter\":") + (r.limiter ? "true" : "false");
    json += std::string(",\"noise_guard\":") + (r.noiseGuard ? "true" : "false");
    json += ",\"strength\":" + std::to_string(r.strength);
    json += std::string(",\"align\":") + (r.align ? "true" : "false");
    json += ",\"removed_above_hz\":" +
            (r.removedAboveHz > 0.0 ? number(r.removedAboveHz) : std::string("null"));
    json += ",\"clipped_samples\":" + std::to_string(r.clippedSamples);
    json += ",\"latency_frames\":" +
            (r.latencyFrames < 0 ? std::string("null") : std::to_string(r.latencyFrames));
    json += ",\"effect_rate\":" + std::to_string(r.effectRate);
    json += ",\"channel_handling\":" + quoted(r.channels);
    json += ",\"bands\":[";
    // The comma depends on what was written, not on the index: with the first band empty, a test
    // of i would put a comma right after the bracket.
    bool firstBand = true;
    for (int i = 0; i < kBandCount; ++i) {
        const size_t k = static_cast<size_t>(i);
        if (bandIsEmpty(r, i)) {
            continue;
        }
        json += std::string(firstBand ? "" : ",") + "{\"name\":\"" + kBandNames[i] + "\"";
        firstBand = false;
        json += ",\"low_hz\":" + number(r.bandEdgesHz[k]);
        json += ",\"high_hz\":" + number(r.bandEdgesHz[k + 1]);
        const double in = r.input.bands[k];
        const double out = r.output.bands[k];
        // The exact difference, without the text's rounding of small changes to zero: -20 to -17.5
        // gives 2.5. A silent side makes it null.
        json += ",\"change_db\":" +
                (std::isfinite(in) && std::isfinite(out) ? number(out - in) : std::string("null"));
        json += "}";
    }
    json += "]";
    json += ",\"parameter_file\":" +
            (r.parameterFile.empty() ? std::string("null") : quoted(r.parameterFile));
    json +=
        std::string(",\"parameter_file_ignored\":") + (r.parameterFileIgnored ? "true" : "false");
    json += "}\n";
    return json;
}

}  // namespace bwrender

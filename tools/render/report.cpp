/*
 * Turns a RunReport into lines to read or into one JSON object, with no state kept between calls.
 * The text form passes its loudness figures through row(), which prints input, output and their
 * difference to one decimal; the JSON form writes both streams with streamJson() at full
 * precision. An infinite level becomes a word in the text and null in the JSON.
 */
#include "tools/render/report.h"

#include <cmath>
#include <cstdio>

namespace bwrender {

namespace {

// Infinity is spelled out here because printf's wording for it varies between C libraries. With
// sign set, zero and positive values get a plus: 3.0 in dB gives "+3.0 dB".
std::string fixed(double value, const char* unit, bool sign = false) {
    if (!std::isfinite(value)) {
        return std::string(value < 0 ? "-inf " : "inf ") + unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, sign ? "%+.1f %s" : "%.1f %s", value, unit);
    return text;
}

std::string change(double before, double after, const char* unit) {
    // With an infinite level on either side the difference would be infinite or NaN, so the column
    // shows a dash.
    if (!std::isfinite(before) || !std::isfinite(after)) {
        return "-";
    }
    double delta = after - before;
    // From -14.02 to -14.05 the change is -0.03, which would print as "-0.0"; set to zero it
    // prints as "+0.0".
    if (std::fabs(delta) < 0.05) {
        delta = 0.0;  // no "-0.0" for a change that rounds away
    }
    return fixed(delta, unit, true);
}

std::string row(const char* name, double in, double out, const char* unit, const char* delta) {
    char text[160];
    // The widths match the heading line in formatReportText() and must change with it. The
    // temporary strings live until the whole call ends, so their c_str() pointers stay valid while
    // snprintf reads them.
    std::snprintf(text, sizeof text, "  %-20s %12s %12s %10s\n", name, fixed(in, unit).c_str(),
                  fixed(out, unit).c_str(), change(in, out, delta).c_str());
    return text;
}

std::string number(double value) {
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[40];
    // Seventeen significant digits let a double read back as the same value; 0.1 is written as
    // 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string quoted(const std::string& text) { return "\"" + jsonEscape(text) + "\""; }

std::string streamJson(const StreamReport& s) {
    std::string json = "{";
    json += "\"file\":" + quoted(s.file);
    json += ",\"format\":" + quoted(s.format);
    json += ",\"sample_rate\":" + std::to_string(s.sampleRate);
    json += ",\"channels\":" + std::to_string(s.channels);
    json += ",\"frames\":" + std::to_string(s.frames);
    json += ",\"integrated_lufs\":" + number(s.loudness.integratedLufs);
    json += ",\"loudness_range_lu\":" + number(s.loudness.loudnessRangeLu);
    json += ",\"sample_peak_dbfs\":" + number(s.loudness.samplePeakDbfs);
    json += ",\"true_peak_dbtp\":" + number(s.loudness.truePeakDbtp);
    json += "}";
    return json;
}

}  // namespace

std::string jsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // character below; as unsigned it is 195 and is copied unchanged.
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
    // A rate of zero or less gives 0 seconds instead of a division by zero; 72000 frames at 48000
    // Hz give 1.500 s.
    const double seconds =
        r.input.sampleRate > 0 ? static_cast<double>(r.input.frames) / r.input.sampleRate : 0.0;
    std::snprintf(line, sizeof line, "input:  %s (%s, %d Hz, %s, %lld frames, %.3f s)\n",
                  r.input.file.c_str(), r.input.format.c_str(), r.input.sampleRate,
                  r.input.channels == 1 ? "mono made stereo" : "stereo",
                  static_cast<long long>(r.input.frames), seconds);
    text += line;
    std::snprintf(line, sizeof line, "output: %s (%s, %lld frames)\n", r.output.file.c_str(),
                  r.output.format.c_str(), static_cast<long long>(r.output.frames));
    text += line;
    std::string chain = r.bypass ? "bypass (dry, 16-bit)" : "processing";
    chain += r.parameterFile.empty() ? ", built-in ceilings" : ", ceilings from " + r.parameterFile;
    if (r.limiter) {
        chain += ", output limiter at -1 dBFS";
    }
    std::snprintf(line, sizeof line, "chain:  %s, period %u frames\n", chain.c_str(),
                  r.periodFrames);
    text += line;
    if (r.latencyFrames < 0) {
        text +=
            "        no fixed latency at this period (its 1024-frame chunks skip the block "
            "buffering)\n";
    } else {
        std::snprintf(line, sizeof line, "        latency %lld frames, %s\n",
                      static_cast<long long>(r.latencyFrames),
                      r.align ? "removed (--align)" : "included in the output");
        text += line;
    }
    std::snprintf(line, sizeof line, "  %-20s %12s %12s %10s\n", "", "input", "output", "change");
    text += line;
    const LoudnessFigures& a = r.input.loudness;
    const LoudnessFigures& b = r.output.loudness;
    // LUFS and dBFS are absolute scales, so a difference between two such levels is given in LU or
    // dB.
    text += row("integrated loudness", a.integratedLufs, b.integratedLufs, "LUFS", "LU");
    text += row("loudness range", a.loudnessRangeLu, b.loudnessRangeLu, "LU", "LU");
    text += row("sample peak", a.samplePeakDbfs, b.samplePeakDbfs, "dBFS", "dB");
    text += row("true peak", a.truePeakDbtp, b.truePeakDbtp, "dBTP", "dB");
    return text;
}

std::string formatReportJson(const RunReport& r) {
    std::string json = "{";
    json += "\"input\":" + streamJson(r.input);
    json += ",\"output\":" + streamJson(r.output);
    json += ",\"period_frames\":" + std::to_string(r.periodFrames);
    // The leading std::string makes + a concatenation; the literal and the conditional alone are
    // pointers, which cannot be added.
    json += std::string(",\"mode\":") + (r.bypass ? "\"bypass\"" : "\"process\"");
    json += std::string(",\"limiter\":") + (r.limiter ? "true" : "false");
    json += std::string(",\"align\":") + (r.align ? "true" : "false");
    json += ",\"latency_frames\":" +
            (r.latencyFrames < 0 ? std::string("null") : std::to_string(r.latencyFrames));
    json += ",\"parameter_file\":" +
            (r.parameterFile.empty() ? std::string("null") : quoted(r.parameterFile));
    // jsonEscape() has escaped line breaks in names, so this newline is the only one and a report
    // is exactly one line.
    json += "}\n";
    return json;
}

}  // namespace bwrender

/*
 * Reads a comma-separated table of ceilings and lays it over a base curve, giving a linear value
 * and a fixed-point word per bin. The header picks the path: with a bin column, a row sets its bin
 * at once; with hz alone, rows are collected as points and the curve is interpolated after the
 * last line. The header must come before the rows, which find their fields through the column
 * numbers it stores. The first problem ends the parse with a message naming source and line.
 */
#include "tools/params/ceiling_csv.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/common/quote_text.h"

namespace bwparams {

namespace {

// A carriage return is cut at the end only, which takes care of lines ending in CR LF.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Empty fields are kept, so "a,,b" gives three and "a," gives two; the column count in row depends
// on this. There is no quoting, and the views point into the caller's line.
std::vector<std::string_view> splitFields(std::string_view line) {
    std::vector<std::string_view> fields;
    for (;;) {
        const std::size_t comma = line.find(',');
        fields.push_back(trim(line.substr(0, comma)));
        if (comma == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(comma + 1);
    }
}

// Changes ASCII letters only, so the locale has no influence on column names.
std::string lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The whole field must be a number (strtod's syntax, which includes "inf"
// and "nan": those parse and are then refused as not finite).
bool parseNumber(std::string_view field, double& value) {
    // For an empty string strtod stops at the start, which is also the end, so the check below
    // would accept it as 0.
    if (field.empty()) {
        return false;
    }
    // strtod needs a terminated string, and a view into the line has no terminator.
    const std::string text(field);
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) {
        return false;
    }
    // Overflow gives +-HUGE_VAL, which the finite check refuses with the
    // user's own text; underflow to a tiny value is harmless.
    return true;
}

// Keeps text that is not an integer apart from an integer that names no bin, since the two get
// different messages.
enum class BinParse { Ok, NotWhole, Outside };

// Sets bin only on Ok. "+5" is accepted as 5, "1.5" is NotWhole, and "-3" is Outside, as is "-0",
// because a minus sign alone is enough to refuse it.
BinParse parseBin(std::string_view field, int& bin) {
    std::size_t i = 0;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
        negative = field[i] == '-';
        ++i;
    }
    // Nothing is left to read: the field was empty or held just a sign.
    if (i == field.size()) {
        return BinParse::NotWhole;
    }
    long long v = 0;
    bool big = false;
    for (; i < field.size(); ++i) {
        const char c = field[i];
        if (c < '0' || c > '9') {
            return BinParse::NotWhole;
        }
        // Once v passes a million it stops growing, so a long run of digits cannot overflow it.
        // The loop still goes on, so that a later letter makes the field NotWhole rather than
        // Outside.
        if (!big) {
            v = v * 10 + (c - '0');
            big = v > 1000000;
        }
    }
    if (negative || big || v > kBinCount - 1) {
        return BinParse::Outside;
    }
    bin = static_cast<int>(v);
    return BinParse::Ok;
}

std::string quoted(std::string_view s) { return bwtools::quoteForMessage(s, 40); }

std::string formatNumber(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

// One row of a table keyed by frequency. The line number is kept for messages written after the
// rows have been read.
struct Point {
    double hz;
    double value;  // in the value column's own unit
    int line;
};

// Holds the state of a single parse and writes straight into the caller's result and error, which
// must outlive it. A new object is needed for each text, since nothing resets the column numbers
// or the lines seen.
class Parser {
public:
    Parser(std::string_view name, int rate, const CeilingTable& base, CsvCeilings& result,
           std::string& error)
        : m_name(name), m_rate(rate), m_base(base), m_result(result), m_error(error) {}

    bool run(std::string_view text);

private:
    // Returns false in every case, so a caller can report and leave in one statement.
    bool fail(int line, const std::string& message) {
        m_error = std::string(m_name) + ":" + std::to_string(line) + ": " + message;
        return false;
    }
    bool header(int line, std::string_view content);
    bool row(int line, std::string_view content);
    // Converts a value in the column's unit to a linear ceiling and checks
    // that the file can hold it; the message names the value as written.
    bool checkValue(int line, std::string_view text, double value, double& linear, int32_t& word);
    // Reads m_result.decibels, so it is valid only after the header. In a gain_db table -20
    // becomes 0.1 and 0 becomes 1; in a gain table the value passes through.
    double toLinear(double v) const { return m_result.decibels ? std::pow(10.0, v / 20.0) : v; }
    bool finishPerFrequency(int headerLine);

    // The value of a row that names both gain and gain_db; false (with the
    // message) when they disagree.
    bool pickValue(int line, std::string_view gainText, std::string_view dbText,
                   std::string_view* text, double* value, bool* decibels);

    std::string_view m_name;
    int m_rate;
    const CeilingTable& m_base;
    CsvCeilings& m_result;
    std::string& m_error;

    // Set by header and used as indexes by row; -1 means the column is absent.
    int m_columns = 0;
    int m_keyColumn = -1;
    int m_valueColumn = -1;
    int m_twinKeyColumn = -1;    // hz beside bin
    int m_twinValueColumn = -1;  // gain_db beside gain
    std::string m_keyName;
    std::string m_valueName;
    // Indexed by bin. Lines count from 1, so 0 means the bin has not been named yet.
    int m_firstLineOfBin[kBinCount] = {};
    // Filled only when the key is hz, in strictly rising order of frequency.
    std::vector<Point> m_points;
};

bool Parser::run(std::string_view text) {
    // Starts from the base curve, so bins the table does not mention keep their base values.
    for (int k = 0; k < kBinCount; ++k) {
        m_result.values[k] = m_base[k];
        // A base decoded from a file is within the range a file can hold.
        if (toFixedPoint(m_base[k], m_result.words[k]) != FixedPointResult::Ok) {
            m_result.words[k] = 0;
        }
    }
    // A byte-order mark from an editor is not part of the first field.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        text.remove_prefix(3);
    }
    int line = 0;
    int headerLine = 0;
    // Blank and comment lines are counted too, so the numbers in messages match what an editor
    // shows. A line break at the very end does not start another line.
    while (!text.empty()) {
        ++line;
        const std::size_t nl = text.find('\n');
        const std::string_view raw = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const std::string_view content = trim(raw);
        if (content.empty() || content.front() == '#') {
            continue;
        }
        if (content.find('\0') != std::string_view::npos) {
            return fail(line, "contains a NUL byte (not a text file?)");
        }
        if (headerLine == 0) {
            headerLine = line;
            if (!header(line, content)) {
                return false;
            }
        } else if (!row(line, content)) {
            return false;
        }
    }
    if (headerLine == 0) {
        return fail(line == 0 ? 1 : line,
                    "no header row; the first row must name the columns, e.g. "
                    "'bin,gain' or 'hz,gain_db'");
    }
    // Rows keyed by bin have already stored their values; points have to be turned into bins
    // first.
    return m_result.perFrequency ? finishPerFrequency(headerLine) : true;
}

// Finds the columns by name in whatever order they stand, and settles the key and the unit for the
// rest of the parse.
bool Parser::header(int line, std::string_view content) {
    const std::vector<std::string_view> fields = splitFields(content);
    m_columns = static_cast<int>(fields.size());
    int bin = -1, hz = -1, gain = -1, gainDb = -1;
    for (int i = 0; i < m_columns; ++i) {
        const std::string name = lowercase(fields[i]);
        // Points at the variable for this column; it still holds -1 unless the name came up
        // before.
        int* slot = name == "bin"       ? &bin
                    : name == "hz"      ? &hz
                    : name == "gain"    ? &gain
                    : name == "gain_db" ? &gainDb
                                        : nullptr;
        if (slot == nullptr) {
            double ignored = 0.0;
            // A number in the first row suggests data without a header, which deserves a clearer
            // message than an unknown column.
            if (parseNumber(fields[i], ignored)) {
                return fail(line,
                            "the first row must be a header naming the columns, e.g. "
                            "'bin,gain' or 'hz,gain_db'; found " +
                                quoted(content));
            }
            return fail(line, "unknown column " + quoted(fields[i]) +
                                  " in the header (columns are bin or hz, and gain or gain_db)");
        }
        if (*slot >= 0) {
            return fail(line, "column " + quoted(name) + " appears twice in the header");
        }
        *slot = i;
    }
    if (bin < 0 && hz < 0) {
        return fail(line, "the header names no key column (bin or hz)");
    }
    if (gain < 0 && gainDb < 0) {
        return fail(line, "the header names no value column (gain or gain_db)");
    }
    // When both are present, bin wins over hz and gain over gain_db, and the loser becomes the
    // twin that rows are checked against. "hz,bin,gain_db,gain" gives key column 1 and value
    // column 3, with twins 0 and 2.
    m_result.perFrequency = bin < 0;
    m_result.decibels = gain < 0;
    m_keyColumn = bin >= 0 ? bin : hz;
    m_valueColumn = gain >= 0 ? gain : gainDb;
    m_twinKeyColumn = bin >= 0 ? hz : -1;
    m_twinValueColumn = gain >= 0 ? gainDb : -1;
    m_keyName = bin >= 0 ? "bin" : "frequency";
    m_valueName = gain >= 0 ? "gain" : "gain_db";
    return true;
}

// The text is used for the message only, the number for the conversion. On Ok, linear and word
// hold the results.
bool Parser::checkValue(int line, std::string_view text, double value, double& linear,
                        int32_t& word) {
    const std::string what = m_valueName + " " + quoted(text);
    if (!std::isfinite(value)) {
        return fail(line, what + " is not a finite number");
    }
    linear = toLinear(value);
    // For a gain_db column the message also gives the factor, as the limit is stated as a factor:
    // 80 dB reads as a factor of 10000.
    const std::string converted =
        m_result.decibels ? " (a factor of " + formatNumber(linear) + "; " : " (";
    switch (toFixedPoint(linear, word)) {
    case FixedPointResult::Ok:
        return true;
    case FixedPointResult::NotFinite:
    case FixedPointResult::OutOfRange:
        return fail(line,
                    what + " is out of range" + converted + "magnitude must be at most 2048)");
    }
    return false;
}

// Checks one data row, then either stores its bin or adds a point. The order of the checks decides
// which message a row with several mistakes gets.
bool Parser::row(int line, std::string_view content) {
    const std::vector<std::string_view> fields = splitFields(content);
    // Must come before the fields are indexed, since a short row would not reach the columns the
    // header found.
    if (static_cast<int>(fields.size()) != m_columns) {
        return fail(line, "expected " + std::to_string(m_columns) +
                              " fields as in the header, found " + std::to_string(fields.size()));
    }
    const std::string_view keyText = fields[m_keyColumn];
    std::string_view valueText = fields[m_valueColumn];
    if (keyText.empty()) {
        return fail(line, m_keyName + " is empty");
    }
    double value = 0.0;
    bool decibels = m_result.decibels;
    if (m_twinValueColumn >= 0) {
        // May swap valueText for the gain_db text and set decibels, when the gain field of this
        // row is empty.
        if (!pickValue(line, valueText, fields[m_twinValueColumn], &valueText, &value, &decibels)) {
            return false;
        }
    } else {
        if (valueText.empty()) {
            return fail(line, m_valueName + " is empty");
        }
        if (!parseNumber(valueText, value)) {
            return fail(line, m_valueName + " " + quoted(valueText) + " is not a number");
        }
    }
    // A gain_db that spoke for an empty gain: the row is linear from here.
    if (decibels != m_result.decibels) {
        if (!std::isfinite(value)) {
            return fail(line, "gain_db " + quoted(valueText) + " is not a finite number");
        }
        // A table with a gain column is linear, so the borrowed value is converted here: -20
        // becomes 0.1.
        value = std::pow(10.0, value / 20.0);
        // Left empty as a sign for the bin branch below, which then quotes the gain_db field in
        // its message.
        valueText = std::string_view();
    }
    // Counted once the value has been read, before the key is checked.
    ++m_result.rows;

    if (!m_result.perFrequency) {
        int bin = 0;
        switch (parseBin(keyText, bin)) {
        case BinParse::NotWhole:
            return fail(line, "bin " + quoted(keyText) + " is not a whole number");
        case BinParse::Outside:
            return fail(line, "bin " + std::string(keyText) + " is outside 0..1023");
        case BinParse::Ok:
            break;
        }
        // A repeated bin is refused rather than letting the later row win without notice.
        if (m_firstLineOfBin[bin] != 0) {
            return fail(line, "bin " + std::to_string(bin) + " appears twice (first on line " +
                                  std::to_string(m_firstLineOfBin[bin]) + ")");
        }
        m_firstLineOfBin[bin] = line;
        // An hz beside bin does not choose the bin; it is compared with the frequency worked out
        // from the bin and the sample rate, which reveals a table made for another rate. An empty
        // field skips the check. The tolerance is one millionth of the frequency, so 0.012 Hz at
        // 12000 Hz, and stays at 1e-6 below 1 Hz.
        if (m_twinKeyColumn >= 0 && !fields[m_twinKeyColumn].empty()) {
            double hz = 0.0;
            const double expected = binFrequency(bin, m_rate);
            if (!parseNumber(fields[m_twinKeyColumn], hz) ||
                std::fabs(hz - expected) > 1e-6 * std::max(1.0, expected)) {
                return fail(line, "hz " + quoted(fields[m_twinKeyColumn]) + " is not bin " +
                                      std::to_string(bin) + "'s frequency at " +
                                      std::to_string(m_rate) + " Hz (" + formatNumber(expected) +
                                      "); the key is bin, so leave hz as the dump wrote it, "
                                      "delete the column, or give --rate");
            }
        }
        const std::string_view shown = valueText.empty() ? fields[m_twinValueColumn] : valueText;
        // Writes directly into the result's slots for this bin, replacing the base values.
        if (!checkValue(line, shown, value, m_result.values[bin], m_result.words[bin])) {
            return false;
        }
        // Recorded in the order of the rows, which for a table keyed by bin need not be rising.
        m_result.points.emplace_back(binFrequency(bin, m_rate), m_result.values[bin]);
        return true;
    }

    double hz = 0.0;
    if (!parseNumber(keyText, hz)) {
        return fail(line, "frequency " + quoted(keyText) + " is not a number");
    }
    if (!std::isfinite(hz)) {
        return fail(line, "frequency " + std::string(keyText) + " is not a finite number");
    }
    if (hz < 0.0) {
        return fail(line, "frequency " + std::string(keyText) + " Hz is negative");
    }
    // Equal frequencies are refused as well as falling ones. The interpolation relies on this: it
    // divides by the distance between neighbouring points.
    if (!m_points.empty() && !(hz > m_points.back().hz)) {
        return fail(line, "frequency " + std::string(keyText) +
                              " Hz is not above the previous point's " +
                              formatNumber(m_points.back().hz) + " Hz (line " +
                              std::to_string(m_points.back().line) +
                              "); points must be in increasing order");
    }
    double linear = 0.0;
    // Needed for the range check only; the words of the bins are worked out in finishPerFrequency.
    int32_t word = 0;
    if (!checkValue(line, valueText, value, linear, word)) {
        return false;
    }
    // The point keeps the value in the column's unit for interpolation, while the result's list
    // gets the linear one.
    m_points.push_back(Point{hz, value, line});
    m_result.points.emplace_back(hz, linear);
    return true;
}

// Prefers gain when both fields are filled and agree, and falls back to gain_db when gain is
// empty. The three outputs are set only on success.
bool Parser::pickValue(int line, std::string_view gainText, std::string_view dbText,
                       std::string_view* text, double* value, bool* decibels) {
    double gain = 0.0;
    double db = 0.0;
    const bool haveGain = !gainText.empty();
    const bool haveDb = !dbText.empty();
    if (!haveGain && !haveDb) {
        return fail(line, "gain and gain_db are both empty");
    }
    if (haveGain && !parseNumber(gainText, gain)) {
        return fail(line, "gain " + quoted(gainText) + " is not a number");
    }
    if (haveDb && !parseNumber(dbText, db)) {
        return fail(line, "gain_db " + quoted(dbText) + " is not a number");
    }
    if (haveGain && haveDb) {
        // The dump writes both with enough digits to read back exactly; an
        // edit of one shows as a difference far beyond that.
        const double gainInDb = gain > 0.0 ? 20.0 * std::log10(gain) : -HUGE_VAL;
        // Relative to the size of the dB value, but at least 1e-6. A gain of 0.5 is about -6.0206
        // dB, so -6 beside it is refused. The negated comparison also refuses a difference that is
        // not a number.
        if (!(std::fabs(gainInDb - db) <= 1e-6 * std::max(1.0, std::fabs(db)))) {
            return fail(line, "gain " + quoted(gainText) + " and gain_db " + quoted(dbText) +
                                  " disagree (gain " + quoted(gainText) + " is " +
                                  (gain > 0.0 ? formatNumber(gainInDb) + " dB" : "no dB value") +
                                  "); edit one column and empty or delete the other");
        }
    }
    *text = haveGain ? gainText : dbText;
    *value = haveGain ? gain : db;
    *decibels = !haveGain;
    return true;
}

// Turns the collected points into bin values. Must run after the last row, since a bin needs the
// points on both sides of it.
bool Parser::finishPerFrequency(int headerLine) {
    if (m_points.empty()) {
        return fail(headerLine, "the header names hz but no points follow");
    }
    std::size_t seg = 0;
    for (int k = 0; k < kBinCount; ++k) {
        const double f = binFrequency(k, m_rate);
        // Moves to the last point at or below f. seg does not go back, which relies on the bin
        // frequencies rising with k.
        while (seg + 1 < m_points.size() && m_points[seg + 1].hz <= f) {
            ++seg;
        }
        double v = 0.0;
        if (f < m_points.front().hz || f > m_points.back().hz) {
            continue;  // outside the table: the base curve's value stays
        }
        if (f == m_points.front().hz) {
            v = m_points.front().value;
        } else if (seg + 1 == m_points.size()) {
            // The last point has no right neighbour. A larger f was skipped above, so f is exactly
            // at this point.
            v = m_points.back().value;
        } else {
            // Interpolated in the column's own unit: straight lines in dB
            // for a gain_db table.
            const Point& a = m_points[seg];
            const Point& b = m_points[seg + 1];
            // With 0 dB at 100 Hz and -6 dB at 200 Hz, a bin at 150 Hz gets -3 dB, which toLinear
            // turns into about 0.708.
            v = a.value + (b.value - a.value) * ((f - a.hz) / (b.hz - a.hz));
        }
        const double linear = toLinear(v);
        if (toFixedPoint(linear, m_result.words[k]) != FixedPointResult::Ok) {
            // Only a value within rounding of a refused end point gets here.
            return fail(m_points[seg].line, "the curve reaches " + formatNumber(linear) +
                                                " at bin " + std::to_string(k) +
                                                " (magnitude must be at most 2048)");
        }
        m_result.values[k] = linear;
    }
    return true;
}

}  // namespace

bool parseCeilingCsv(std::string_view text, std::string_view sourceName, int sampleRate,
                     const CeilingTable& base, CsvCeilings& result, std::string& error) {
    // Clears what an earlier parse left behind. After a failure the result may be partly filled,
    // so it is meaningful only when true is returned.
    result = CsvCeilings{};
    Parser parser(sourceName, sampleRate, base, result, error);
    return parser.run(text);
}

// Same parse, with the built-in curve as the base for bins the table leaves out.
bool parseCeilingCsv(std::string_view text, std::string_view sourceName, int sampleRate,
                     CsvCeilings& result, std::string& error) {
    return parseCeilingCsv(text, sourceName, sampleRate, builtInCeilings(), result, error);
}

}  // namespace bwparams

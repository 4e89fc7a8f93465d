/*
 * Runs the parameter-file command line: writes a file from CSV ceilings, dumps a file's ceilings
 * as CSV, or draws them as a picture. runParamsTool picks an entry of kCommands by the first
 * argument, parseOptions fills an Options under that entry's flags, and the matching command
 * function does the work and returns the exit code. The commands share loadCeilings and loadBase,
 * so a parameter file is read the same way in each. Results and reports go to out, refusals and
 * notes to err, and each command produces its output only after its inputs have been accepted.
 */
#include "tools/params/params_cli.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "identity/product.h"
#include "tools/common/quote_text.h"
#include "tools/params/atomic_file.h"
#include "tools/params/ceiling_csv.h"
#include "tools/params/param_file.h"
#include "tools/params/plot_runner.h"

namespace bwparams {

namespace {

constexpr const char* kProgram = "brightwave-params";

// The option lists in these texts repeat by hand what kCommands and parseOptions accept, so a
// changed option or limit has to be changed in both places.
const char* const kGeneralHelp =
    "usage: brightwave-params COMMAND [ARGS]\n"
    "\n"
    "Writes, shows and draws Brightwave parameter files: the per-bin gain\n"
    "ceilings (1024 bins of the 2048-point spectrum, bin k at k*rate/2048 Hz)\n"
    "that limit how far the effect may lift each bin.\n"
    "\n"
    "commands:\n"
    "  write CSV OUT.dat [--rate R] [--base default|FILE.dat]\n"
    "                                         parameter file from a CSV of ceilings\n"
    "  dump FILE.dat|--default [--rate R] [-o OUT.csv]\n"
    "                                         the ceilings a file gives, as CSV\n"
    "  plot FILE.dat|FILE.csv|--default OUT.png [--rate R] [--size WxH]\n"
    "                                         the ceiling curve as a picture\n"
    "  help [COMMAND]                         this text, or a command's\n"
    "  --version                              the release\n"
    "\n"
    "Every command takes --help. Exit status: 0 done, 1 input refused or a file\n"
    "could not be read or written (nothing is written then), 2 bad command line.\n";

// The fixed-point figures follow from a scale of 2^20: 1.5 becomes 1572864, or 0x00180000. 2048
// would become 2^31, one more than a signed 32-bit word can hold, hence the special case the text
// describes for it.
const char* const kWriteHelp =
    "usage: brightwave-params write CSV OUT.dat [--rate 48000|44100]\n"
    "                               [--base default|FILE.dat]\n"
    "\n"
    "Writes the 32768-byte parameter file OUT.dat from the ceilings in CSV ('-'\n"
    "reads standard input). Words 0..1023 hold the ceilings of bins 0..1023 as\n"
    "signed fixed point with 20 fractional bits (1.0 is 0x00100000), rounded to\n"
    "nearest; words 1024..8191 are zero; all little-endian.\n"
    "\n"
    "The CSV's first row (after blank lines and '#' comment lines) is a header\n"
    "that names the columns; it alone says how the values are read:\n"
    "  bin,gain       per bin (0..1023), linear amplitude factors\n"
    "  bin,gain_db    per bin, in dB (factor = 10^(dB/20))\n"
    "  hz,gain        per frequency in Hz, linear\n"
    "  hz,gain_db     per frequency, in dB\n"
    "Column names are case-insensitive and may come in any order. A header with\n"
    "more of these columns, like the dump's 'bin,hz,gain,gain_db', keys on bin\n"
    "and takes the value from gain, or from gain_db where gain is empty; where\n"
    "both are given they must agree, and hz must be the bin's frequency, else\n"
    "the line is refused. So a dump can be edited (one value column, emptying or\n"
    "deleting the other) and written back, and an edit is never lost silently.\n"
    "\n"
    "--base says where the bins the CSV does not reach come from: default (the\n"
    "built-in curve) or the ceilings of a parameter file (read as dump reads it).\n"
    "Per bin: bins the CSV does not name keep the base; each bin may appear once.\n"
    "Per frequency: points in strictly increasing order, 0 Hz or above. Each\n"
    "bin's value is interpolated linearly in frequency between the two points\n"
    "around it, in the column's own unit (straight lines in dB for gain_db).\n"
    "Bins below the first point and above the last keep the base, so a table\n"
    "of points above 8 kHz changes only the treble. --rate (default 48000)\n"
    "places the bins; the product uses the same table at both rates, so a\n"
    "table written for one rate shifts at the other.\n"
    "\n"
    "Refused, with the file name and line number: malformed lines, a wrong\n"
    "number of fields, bins outside 0..1023 or not whole, duplicate bins,\n"
    "negative or non-increasing frequencies, values that are not finite, and\n"
    "values whose magnitude is beyond 2048 (after dB conversion), which the\n"
    "fixed-point words cannot hold (2048 itself is written as the largest word,\n"
    "which the effect reads as 2048). Ceilings of zero or below are allowed: the\n"
    "gain stage then silences or inverts those bins. Only bins 1..853 are used\n"
    "by the gain stage (1..42 by the low band, 43..853 by the high band).\n";

// The 4096-byte limit is 1024 ceilings of 4 bytes each, and 2^-21 is half of the 2^-20 step
// between neighbouring words, the most that rounding to nearest can move a value.
const char* const kDumpHelp =
    "usage: brightwave-params dump FILE.dat|--default [--rate 48000|44100] [-o OUT.csv]\n"
    "\n"
    "Prints the 1024 ceilings that the product takes from FILE.dat (or with\n"
    "--default the built-in curve), as CSV with the columns bin,hz,gain,gain_db.\n"
    "The file must be a regular file and is read by the effect's own reader:\n"
    "at most 32768 bytes, into a buffer whose first 8192 bytes hold the byte 4,\n"
    "so a partial last word keeps 4s in its missing bytes. A file under 4096\n"
    "bytes cannot hold the 1024 ceilings: the effect ignores it and keeps the\n"
    "built-in curve, so dump shows that curve, with a note. The values go\n"
    "through the signal core's own decode, so they are exactly what the gain\n"
    "stage uses. Written back, a dump gives the same ceilings, except that\n"
    "dump --default shows the built-in curve's own values, which the file's\n"
    "fixed point (20 fractional bits) rounds: up to 2^-21 off, which a render\n"
    "shows as at most one step of the 16-bit stage (-84 dBFS).\n"
    "\n"
    "hz is the bin's centre frequency at --rate (default 48000). gain is printed\n"
    "with the shortest digits that read back exactly; gain_db is 20*log10(gain)\n"
    "and stays empty where the gain is zero or below. -o writes OUT.csv instead\n"
    "of standard output. Notes on short or long files go to standard error.\n";

// At 48000 Hz one bin is 23.4375 Hz, so the low band's last bin, 42, lies at 984.375 Hz, and the
// high band runs from bin 43 at 1007.8125 Hz to bin 853 at 19992.1875 Hz.
const char* const kPlotHelp =
    "usage: brightwave-params plot FILE.dat|FILE.csv|--default OUT.png\n"
    "                              [--rate 48000|44100] [--size WxH] [--base ...]\n"
    "\n"
    "Draws the ceiling curve of FILE.dat (read and decoded as by dump), of a\n"
    "CSV (read as write reads it, with --base, and its points marked), or with\n"
    "--default the built-in curve, as a PNG, SVG or PDF by OUT's extension\n"
    "(others are refused) (matplotlib, through the project's\n"
    "plotting module tools/plotting/brightwave_plots.py; BRIGHTWAVE_PLOTS names\n"
    "another copy of it): ceiling in dB over frequency on a logarithmic axis\n"
    "to half the sample rate (--rate, default 48000), 0 dB marked, and the bands\n"
    "the gain stage uses shaded: bins 1..42 (low band) and 43..853 (high band).\n"
    "Bin 0 is not drawn; ceilings of zero or below are marked on the bottom\n"
    "edge. A ceiling bounds the level-driven gain of its bin; quiet bins are\n"
    "lifted by up to 2.5 times more above it, so it is no bound on the lift of\n"
    "quiet material. --size sets the picture's size in pixels (default\n"
    "1024x512, from 240x160 to 8192x8192).\n";

// One struct serves all commands. parseOptions refuses an option the command does not take, so the
// fields behind it keep the defaults given here.
struct Options {
    std::vector<std::string> positional;
    int rate = 48000;
    std::string output;
    bool builtIn = false;
    std::string base;  // empty or "default": the built-in curve
    int width = 1024;
    int height = 512;
    bool help = false;
};

// One row of kCommands. The flags decide which options parseOptions recognises for the command;
// --rate and --help have no flag because every command takes them.
struct CommandInfo {
    const char* name;
    const char* help;
    // Covers -o and --output only. write and plot name their output file as the last positional
    // argument and leave this false.
    bool takesOutput;
    bool takesDefault;
    bool takesSize;
    bool takesBase;
};

// Succeeds only when the whole string is one decimal integer that fits an int: "12x", "+5", " 5"
// and the empty string all fail. v may already be changed on failure, as "12x" leaves 12 in it, so
// callers give up instead of using it.
bool parseInt(const std::string& s, int& v) {
    const char* b = s.data();
    const char* e = b + s.size();
    const auto r = std::from_chars(b, e, v);
    return r.ec == std::errc() && r.ptr == e;
}

// Returns the exit code so that a caller can report and leave in one statement.
int usage(std::ostream& err, const CommandInfo& cmd, const std::string& message) {
    err << kProgram << " " << cmd.name << ": " << message << "\n"
        << "try '" << kProgram << " " << cmd.name << " --help'\n";
    return kExitUsage;
}

// Returns -1 when the options are fine, else the exit code.
int parseOptions(const std::vector<std::string>& args, const CommandInfo& cmd, Options& o,
                 std::ostream& err) {
    // Set by "--", after which even names that begin with a dash are files.
    bool onlyPositional = false;
    // Starts at 1 because args[0] is the command's own name.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" is positional because write reads standard input under that name. An empty
        // argument is positional too.
        if (onlyPositional || a == "-" || a.empty() || a[0] != '-') {
            o.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            onlyPositional = true;
            continue;
        }
        std::string name = a;
        std::string value;
        bool hasValue = false;
        const std::size_t eq = a.find('=');
        // Only long options are split, at the first '=': "--base=a=b" gives the name --base and
        // the value a=b, while "-o=x" stays whole and ends as an unknown option.
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            hasValue = true;
        }
        // Yields the text after '=' if there was one, else consumes the next argument by advancing
        // the loop's own i, so that the value is not parsed again as an option. The next argument
        // is taken whatever it looks like, even with a leading dash.
        auto takeValue = [&]() -> bool {
            if (hasValue) {
                return true;
            }
            if (i + 1 >= args.size()) {
                return false;
            }
            value = args[++i];
            return true;
        };
        if (name == "--help" || name == "-h") {
            // Parsing goes on after this, so a bad option later in the line still gives a usage
            // error instead of the help.
            o.help = true;
        } else if (name == "--rate") {
            if (!takeValue()) {
                return usage(err, cmd, "--rate needs a value");
            }
            if (!parseInt(value, o.rate) || (o.rate != 48000 && o.rate != 44100)) {
                return usage(
                    err, cmd,
                    "--rate must be 48000 or 44100, not " + bwtools::quoteForMessage(value));
            }
        } else if ((name == "-o" || name == "--output") && cmd.takesOutput) {
            if (!takeValue() || value.empty()) {
                // The message uses name, so it shows the spelling the user typed, -o or --output.
                return usage(err, cmd, name + " needs a file name");
            }
            o.output = value;
        } else if (name == "--default" && cmd.takesDefault && !hasValue) {
            o.builtIn = true;
        } else if (name == "--base" && cmd.takesBase) {
            if (!takeValue() || value.empty()) {
                return usage(err, cmd, "--base needs default or a parameter file");
            }
            o.base = value;
        } else if (name == "--size" && cmd.takesSize) {
            if (!takeValue()) {
                return usage(err, cmd, "--size needs a value like 1024x512");
            }
            const std::size_t x = value.find('x');
            // "1024x512" splits into 1024 and 512. "1024x512x3" fails because the second part,
            // "512x3", is not a whole number, and a capital X is not found at all. Width and
            // height are stored before the range test, which does no harm to the caller since a
            // refusal ends the run.
            if (x == std::string::npos || !parseInt(value.substr(0, x), o.width) ||
                !parseInt(value.substr(x + 1), o.height) || o.width < kMinPlotWidth ||
                o.height < kMinPlotHeight || o.width > kMaxPlotSide || o.height > kMaxPlotSide) {
                return usage(err, cmd,
                             "--size must be WIDTHxHEIGHT from 240x160 to 8192x8192, not " +
                                 bwtools::quoteForMessage(value));
            }
        } else if (name == "--db") {
            // Answers a likely guess with the place where the unit is really chosen, the CSV
            // header.
            return usage(err, cmd,
                         "there is no --db option: name the value column gain_db in the "
                         "CSV's header row");
        } else {
            // Also reached by options that exist for other commands, such as --size given to dump.
            return usage(err, cmd, "unknown option " + bwtools::quoteForMessage(a));
        }
    }
    return -1;
}

// Without a precision argument, to_chars gives the fewest digits that read back as the same
// double, and it ignores the locale, so the decimal sign stays a point. The longest such text is
// far below 64 characters, which is why the result code is not tested. It adds no terminating
// zero, so the end comes from r.ptr.
std::string shortest(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Loads and decodes a parameter file, with notes on what the loader does to
// files of another size than 32768 bytes.
bool loadCeilings(const std::string& path, CeilingTable& table, std::ostream& err) {
    LoadedFile loaded;
    std::string error;
    if (!loadParameterFile(path, loaded, error)) {
        err << error << "\n";
        return false;
    }
    // A file that is too short is still a success: effectiveCeilings supplies the built-in curve
    // for it, and the note tells the user why that curve appears. The notes go to err so that
    // dump's CSV on standard output stays pure.
    if (loaded.result == ParameterFileLoad::Result::TooShort) {
        err << bwtools::escapeForMessage(path, 200) << ": note: " << loaded.fileBytes
            << " bytes, fewer than the 4096 of the 1024 ceilings: the effect ignores this file "
               "and keeps its built-in curve, which is what is shown\n";
    } else if (loaded.fileBytes > kFileBytes) {
        err << bwtools::escapeForMessage(path, 200) << ": note: " << loaded.fileBytes
            << " bytes; only the first 32768 are read\n";
    }
    table = effectiveCeilings(loaded);
    return true;
}

// Prints its own message through loadCeilings when it fails, unlike readTextFile and
// parseCeilingCsv, which hand theirs back in a string.
bool loadBase(const Options& o, CeilingTable& base, std::ostream& err) {
    base = builtInCeilings();
    // The word default is taken before any file is looked for; a file of that name can be given as
    // ./default.
    if (o.base.empty() || o.base == "default") {
        return true;
    }
    return loadCeilings(o.base, base, err);
}

// PNG, SVG or PDF by the name's extension (any letter case); empty for any
// other name, which the plotting module cannot write as asked.
std::string pictureFormat(const std::string& path) {
    const std::size_t dot = path.find_last_of('.');
    // A slash after the last dot means that the dot belongs to a directory, as in "out.d/plot",
    // and the name has no extension.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) {
        return "";
    }
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) {
        // toupper is defined for unsigned char values and EOF only, so a negative char has to be
        // converted first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return ext == "PNG" || ext == "SVG" || ext == "PDF" ? ext : "";
}

// Decides whether plot reads its source as CSV; anything else, "Csv" in mixed case included, is
// loaded as a parameter file. The length test keeps size() - 4 from wrapping below zero on short
// names.
bool isCsvName(const std::string& path) {
    return path.size() >= 4 && (path.compare(path.size() - 4, 4, ".csv") == 0 ||
                                path.compare(path.size() - 4, 4, ".CSV") == 0);
}

// Reads the text, then the base, then parses, and opens the output last, so a refusal at any
// earlier step leaves an existing output file as it was. The base has to be complete before
// parsing because the parser takes from it the bins that the CSV does not reach.
int commandWrite(const Options& o, const CommandInfo& cmd, std::ostream& out, std::ostream& err) {
    if (o.positional.size() != 2) {
        return usage(err, cmd, "needs a CSV file and an output file");
    }
    const std::string& csvPath = o.positional[0];
    const std::string& outPath = o.positional[1];
    std::string text;
    std::string error;
    if (!readTextFile(csvPath, text, error)) {
        err << error << "\n";
        return kExitRefused;
    }
    CeilingTable base{};
    if (!loadBase(o, base, err)) {
        return kExitRefused;
    }
    CsvCeilings parsed;
    // Gives the parser the same name for the input that readTextFile uses in its messages.
    const std::string sourceName =
        csvPath == "-" ? "<stdin>" : bwtools::escapeForMessage(csvPath, 200);
    if (!parseCeilingCsv(text, sourceName, o.rate, base, parsed, error)) {
        err << error << "\n";
        return kExitRefused;
    }
    // Takes the parsed fixed-point words, not the double values, so no second rounding happens
    // here.
    const std::vector<uint8_t> bytes = buildParameterFile(parsed.words);
    if (!writeFileAtomically(outPath, bytes.data(), bytes.size(), error)) {
        err << error << "\n";
        return kExitRefused;
    }
    // Wording for the report below; within this function the variable hides the helper function of
    // the same name.
    const std::string baseName = o.base.empty() || o.base == "default"
                                     ? "the built-in curve"
                                     : bwtools::quoteForMessage(o.base);
    out << "wrote " << outPath << ": " << bytes.size() << " bytes, ";
    if (parsed.perFrequency) {
        out << "ceilings interpolated from " << parsed.rows << " point"
            << (parsed.rows == 1 ? "" : "s") << " at " << o.rate << " Hz, outside them from "
            << baseName;
    } else {
        out << parsed.rows << " bin" << (parsed.rows == 1 ? "" : "s")
            << " from the CSV, the others from " << baseName;
    }
    out << (parsed.decibels ? " (values in dB)" : " (linear values)") << "\n";
    return kExitOk;
}

int commandDump(const Options& o, const CommandInfo& cmd, std::ostream& out, std::ostream& err) {
    // --default takes the place of the file, so giving both is refused instead of letting one win.
    if (o.positional.size() != (o.builtIn ? 0u : 1u)) {
        return usage(err, cmd,
                     o.builtIn ? "with --default, takes no file"
                               : "needs one parameter file (or --default)");
    }
    // With --default this table is already the answer, and the condition below stops before it
    // touches positional[0], which does not exist then.
    CeilingTable table = builtInCeilings();
    if (!o.builtIn && !loadCeilings(o.positional[0], table, err)) {
        return kExitRefused;
    }
    const std::string csv = ceilingsCsv(table, o.rate);
    if (o.output.empty()) {
        out << csv;
        // A buffered stream may not notice a full disk or a closed pipe until it is flushed.
        // Without this the command could report success for a CSV that never arrived.
        out.flush();
        if (!out) {
            err << kProgram << " dump: cannot write the CSV to standard output\n";
            return kExitRefused;
        }
        return kExitOk;
    }
    std::string error;
    if (!writeFileAtomically(o.output, csv.data(), csv.size(), error)) {
        err << error << "\n";
        return kExitRefused;
    }
    return kExitOk;
}

int commandPlot(const Options& o, const CommandInfo& cmd, std::ostream& out, std::ostream& err) {
    // Counts the output file, which comes last in both forms; back() below therefore finds it with
    // or without --default.
    const std::size_t wanted = o.builtIn ? 1 : 2;
    if (o.positional.size() != wanted) {
        return usage(err, cmd,
                     o.builtIn ? "with --default, needs only the output file"
                               : "needs a parameter file or CSV (or --default) and an output file");
    }
    const std::string& outPath = o.positional.back();
    // Settled before any input is read, so a wrong extension is reported at once.
    const std::string format = pictureFormat(outPath);
    if (format.empty()) {
        err << kProgram << " plot: " << bwtools::quoteForMessage(outPath)
            << ": the picture's format comes from its extension: .png, .svg or .pdf\n";
        return kExitRefused;
    }
    CurvePlot plot;
    // The plot starts out as the built-in curve; --default leaves it so, and any other source
    // replaces the ceilings and the title below.
    plot.ceilings = builtInCeilings();
    plot.sampleRate = o.rate;
    plot.width = o.width;
    plot.height = o.height;
    plot.title = "Built-in ceilings";
    std::string error;
    if (!o.builtIn) {
        const std::string& source = o.positional[0];
        if (isCsvName(source)) {
            std::string text;
            CeilingTable base{};
            CsvCeilings parsed;
            // The order matters: parsing needs both the text and the base, and || stops at the
            // first failure. readTextFile and parseCeilingCsv leave their message in error,
            // whereas loadBase has already printed its own and leaves error empty, hence the test
            // before printing.
            if (!readTextFile(source, text, error) || !loadBase(o, base, err) ||
                !parseCeilingCsv(text, bwtools::escapeForMessage(source, 200), o.rate, base, parsed,
                                 error)) {
                if (!error.empty()) {
                    err << error << "\n";
                }
                return kExitRefused;
            }
            plot.ceilings = parsed.values;
            // Only a CSV has points of its own to mark; for the other sources the list keeps its
            // initial state.
            plot.points = parsed.points;
        } else if (!loadCeilings(source, plot.ceilings, err)) {
            return kExitRefused;
        }
        plot.title = "Ceilings of " + baseName(source);
    }
    // Gives, for example, "Ceilings of a.dat at 48000 Hz"; the directory was removed by baseName.
    plot.title += " at " + std::to_string(o.rate) + " Hz";
    if (!drawCurvePlot(plot, outPath, error)) {
        err << error << "\n";
        return kExitRefused;
    }
    out << "wrote " << outPath << ": " << o.width << "x" << o.height << " " << format << "\n";
    return kExitOk;
}

// The four flags stand for -o, --default, --size and --base, in that order. A new command needs
// more than a row here: runParamsTool sends every name it does not test for to commandPlot, and
// the lists of commands in its messages are written out by hand.
const CommandInfo kCommands[] = {
    {"write", kWriteHelp, false, false, false, true},
    {"dump", kDumpHelp, true, true, false, false},
    {"plot", kPlotHelp, false, true, true, true},
};

// Matches the exact name only, with no abbreviations. The pointer refers to the constant table and
// stays valid for the whole run; null means no such command.
const CommandInfo* findCommand(const std::string& name) {
    for (const CommandInfo& c : kCommands) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

}  // namespace

// Writes one row for each of the 1024 bins, with every number in the shortest form that reads back
// exactly. At 48000 Hz a gain of 10 in bin 256 gives "256,6000,10,20", and a gain of 0 there gives
// "256,6000,0," with the last field empty.
std::string ceilingsCsv(const CeilingTable& table, int sampleRate) {
    std::string csv = "bin,hz,gain,gain_db\n";
    for (int k = 0; k < kBinCount; ++k) {
        csv += std::to_string(k);
        csv += ',';
        csv += shortest(binFrequency(k, sampleRate));
        csv += ',';
        csv += shortest(table[k]);
        csv += ',';
        // Zero and negative gains have no logarithm. The comma is already written, so the row
        // keeps its four fields.
        if (table[k] > 0.0) {
            csv += shortest(20.0 * std::log10(table[k]));
        }
        csv += '\n';
    }
    return csv;
}

// args begins with the command, not with the program's name. The general options and help are
// handled first, because they are not entries of kCommands and findCommand would call them
// unknown.
int runParamsTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    if (args.empty()) {
        // With no command at all the help is an error message, so it goes to err with the usage
        // code; when asked for, it goes to out with success.
        err << kGeneralHelp;
        return kExitUsage;
    }
    const std::string& first = args[0];
    if (first == "--version") {
        out << kProgram << " " << BW_VERSION_TEXT << "\n";
        return kExitOk;
    }
    if (first == "--help" || first == "-h") {
        out << kGeneralHelp;
        return kExitOk;
    }
    if (first == "help") {
        if (args.size() == 1) {
            out << kGeneralHelp;
            return kExitOk;
        }
        const CommandInfo* cmd = findCommand(args[1]);
        // A surplus argument after the command's name is refused with the same message as an
        // unknown name.
        if (cmd == nullptr || args.size() > 2) {
            err << kProgram << ": no help for '" << args[1]
                << "'; commands are write, dump, plot\n";
            return kExitUsage;
        }
        out << cmd->help;
        return kExitOk;
    }
    const CommandInfo* cmd = findCommand(first);
    if (cmd == nullptr) {
        err << kProgram << ": unknown command '" << first << "'; commands are write, dump, plot\n"
            << "try '" << kProgram << " --help'\n";
        return kExitUsage;
    }
    Options options;
    const int parsed = parseOptions(args, *cmd, options, err);
    // Exit codes are not negative, so the -1 that means "go on" cannot be mistaken for one.
    if (parsed >= 0) {
        return parsed;
    }
    // Handled before the command runs and counts its file names, so "write --help" works without
    // any.
    if (options.help) {
        out << cmd->help;
        return kExitOk;
    }
    if (std::strcmp(cmd->name, "write") == 0) {
        return commandWrite(options, *cmd, out, err);
    }
    if (std::strcmp(cmd->name, "dump") == 0) {
        return commandDump(options, *cmd, out, err);
    }
    return commandPlot(options, *cmd, out, err);
}

}  // namespace bwparams

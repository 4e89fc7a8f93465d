/*
 * Turns the words of the command line into a RenderOptions and builds the help text from the same
 * option table. parseRenderArgs walks the words once: an option is looked up in kOptions and its
 * handler checks the value and stores it in a local RenderOptions, while plain words are only
 * collected. checkNames judges those names after the last word, because what they mean depends on
 * whether --into was given anywhere. The caller's options are written only when the outcome is
 * Run. renderUsage walks the same table, so a new entry is parsed and listed in the help together.
 */
#include "tools/render/render_options.h"

#include <cerrno>
#include <cstdlib>

#include "identity/product.h"
#include "tools/common/count_text.h"
#include "tools/common/quote_text.h"

namespace bwrender {

namespace {

using bwtools::parseCount;

// Gives the position of text in names, so the order of the list at each call is part of its
// meaning. The match is exact, case included; without one, index is left as it was.
bool parseChoice(const std::string& text, std::initializer_list<const char*> names, int* index) {
    int i = 0;
    for (const char* name : names) {
        if (text == name) {
            *index = i;
            return true;
        }
        ++i;
    }
    return false;
}

using Apply = bool (*)(RenderOptions&, const std::string&, std::string*);

// One row drives both the parser and the help. A null value field means that the parser takes no
// further word, the help shows no placeholder and the handler receives an empty string.
struct OptionEntry {
    const char* name;
    const char* value;  // the value's name in the help, null for a switch
    bool passOn;        // given on to the batch's workers
    // Returns false to end the parse, after setting the error text; what it has stored by then is
    // dropped with the local options.
    Apply apply;
    // Line breaks in the text count as plain spaces, since wrapped() fills the lines anew.
    const char* help;  // lines after the first indented by the help's column
};

// Refuses an empty value, as from --params "". The callers store the value first and check
// afterwards, which does no harm because a failed parse discards everything.
bool needName(const std::string& text, const char* what, std::string* error) {
    if (text.empty()) {
        *error = what;
        return false;
    }
    return true;
}

// Rows appear in the help in this order. Handlers run in command-line order and overwrite each
// other's fields, so the last of two conflicting options wins. Rows with passOn false are left out
// of the list for the batch's workers.
const OptionEntry kOptions[] = {
    {"--period", "FRAMES", true,
     [](RenderOptions& o, const std::string& v, std::string* e) {
         uint64_t n = 0;
         // The message and the help spell the range out in digits, so a change to these constants
         // needs both texts changed as well.
         if (!parseCount(v, kMinPeriodFrames, kMaxPeriodFrames, &n)) {
             *e = "--period takes a number of frames from 1 to 16384, not " +
                  bwtools::quoteForMessage(v);
             return false;
         }
         o.periodFrames = static_cast<uint32_t>(n);
         return true;
     },
     "engine period, 1 to 16384 frames (default 480). IN is fed in\n"
     "consecutive periods of this length; the last, shorter one is filled\n"
     "up with silence to the full period, as the engine delivers it."},
    {"--rate", "R", true,
     [](RenderOptions& o, const std::string& v, std::string* e) {
         uint64_t n = 0;
         if (!parseCount(v, 1000, 768000, &n)) {
             *e = "--rate takes a sample rate from 1000 to 768000 Hz, not " +
                  bwtools::quoteForMessage(v);
             return false;
         }
         o.rawRate = static_cast<int>(n);
         // Kept apart from rawRate so that an explicit --rate 48000 can be told from the default
         // of the same value.
         o.rateGiven = true;
         return true;
     },
     "sample rate of a raw .f32 IN (default 48000). Other files carry\n"
     "their rate."},
    {"--channels", "mix|front", true,
     [](RenderOptions& o, const std::string& v, std::string* e) {
         int c = 0;
         if (!parseChoice(v, {"mix", "front"}, &c)) {
             *e = "--channels takes mix or front, not " + bwtools::quoteForMessage(v);
             return false;
         }
         // Index 0 is "mix", the first name in the list above.
         o.channelMode = c == 0 ? ChannelMode::Mixdown : ChannelMode::Front;
         return true;
     },
     "mix (default): more than two channels are mixed down to stereo, the\n"
     "fronts on their side, centre at -3 dB into both, surrounds at -3 dB\n"
     "into their side, LFE left out; OUT is stereo. front: only the front\n"
     "left and right are processed; the other channels pass through\n"
     "unchanged, delayed like the pair, and OUT keeps IN's channels."},
    {"--encoding", "same|float|pcm16|pcm24", true,
     [](RenderOptions& o, const std::string& v, std::string* e) {
         int c = 0;
         if (!parseChoice(v, {"same", "float", "pcm16", "pcm24"}, &c)) {
             *e =
                 "--encoding takes same, float, pcm16 or pcm24, not " + bwtools::quoteForMessage(v);
             return false;
         }
         // The index is cast straight to the enum, so the four names must stand in the order of
         // Encoding's enumerators: "pcm16" gives 2 and must be the enumerator with value 2.
         // Reordering either side would still compile and pick the wrong encoding.
         o.encoding = static_cast<Encoding>(c);
         return true;
     },
     "OUT's sample encoding (default same, as above)."},
    {"--format", "wav|flac|ogg|mp3|aiff", false,
     [](RenderOptions& o, const std::string& v, std::string* e) {
         int c = 0;
         if (!parseChoice(v, {"wav", "flac", "ogg", "mp3", "aiff"}, &c)) {
             *e = "--format takes wav, flac, ogg, mp3 or aiff, not " + bwtools::quoteForMessage(v);
             return false;
         }
         // The name itself is kept and the index only serves the check. A non-empty batchFormat
         // also tells checkNames that --format was given.
         o.batchFormat = v;
         return true;
     },
     "batch mode: the container for inputs whose extension the renderer\n"
     "does not write (.opus, .caf ...); default flac, said on standard\n"
     "error for each such input."},
    {"--params", "FILE", true,
     [](RenderOptions& o, const std::string& v, std::string* e) {
         o.parameterFile = v;
         return needName(v, "--params needs a file name", e);
     },
     "parameter file of per-bin ceilings (default: none, the built-in\n"
     "ceiling curve). A file under 4096 bytes cannot hold the 1024 ceilings:\n"
     "the effect ignores it and keeps the built-in curve, and so does the\n"
     "renderer, with a warning."},
    {"--bypass", nullptr, true,
     [](RenderOptions& o, const std::string&, std::string*) {
         o.bypass = true;
         return true;
     },
     "the same chain with the core switched to bypass: the dry signal\n"
     "through the 16-bit conversion and the block buffering, delayed like\n"
     "the processed output, so that A/B comparisons line up."},
    {"--limiter", nullptr, true,
     [](RenderOptions& o, const std::string&, std::string*) {
         o.limiter = true;
         return true;
     },
     "the output limiter (as \"Limiter\" = 1 for the installed effect): no\n"
     "sample above -1 dBFS, 64 frames more latency."},
    {"--noise-guard", nullptr, true,
     [](RenderOptions& o, const std::string&, std::string*) {
         o.noiseGuard = true;
         return true;
     },
     "the noise guard (as \"NoiseGuard\" = 1): bins down at their noise\n"
     "floor are not lifted."},
    {"--strength", "PCT", true,
     [](RenderOptions& o, const std::string& v, std::string* e) {
         uint64_t n = 0;
         if (!parseCount(v, 0, kStrengthFull, &n)) {
             *e = "--strength takes a percentage from 0 to 100, not " + bwtools::quoteForMessage(v);
             return false;
         }
         o.strength = static_cast<uint32_t>(n);
         return true;
     },
     "the share of the lift in decibels, 0 to 100 (default 100, the full\n"
     "effect; as \"Strength\")."},
    {"--engine-timing", nullptr, true,
     [](RenderOptions& o, const std::string&, std::string*) {
         o.engineTiming = true;
         return true;
     },
     "OUT as the engine plays it: delayed by the chain's latency and cut\n"
     "at IN's length, so its last latency's worth of IN is not in it (for\n"
     "comparisons with apohost). By default OUT lines up with IN frame for\n"
     "frame and holds all of it: the latency is taken off the start and the\n"
     "tail played out through the chain with silence."},
    {"--align", nullptr, true,
     [](RenderOptions& o, const std::string&, std::string*) {
         // Writes the same field as --engine-timing, so whichever of the two comes last decides.
         o.engineTiming = false;
         return true;
     },
     "the default (see --engine-timing); kept for older scripts."},
    {"--report", nullptr, true,
     [](RenderOptions& o, const std::string&, std::string*) {
         o.report = true;
         return true;
     },
     "loudness report of IN and OUT on standard output (default; on\n"
     "standard error when OUT is -): integrated loudness (LUFS), loudness\n"
     "range (LU), sample peak (dBFS), true peak (dBTP), samples clipped,\n"
     "and the level of the low band, the high band and what lies above."},
    {"--no-report", nullptr, true,
     [](RenderOptions& o, const std::string&, std::string*) {
         // Leaves json as it is: --json --no-report ends with json set and report off, while
         // --no-report --json ends with both set.
         o.report = false;
         return true;
     },
     "no report on standard output (--json-to still writes its file)."},
    {"--json", nullptr, true,
     [](RenderOptions& o, const std::string&, std::string*) {
         o.report = true;
         o.json = true;
         return true;
     },
     "the report as one JSON object (implies --report), with the\n"
     "short-term loudness (3 s) every 100 ms of IN and OUT; the levels of\n"
     "silence are null."},
    {"--json-to", "FILE", false,
     [](RenderOptions& o, const std::string& v, std::string* e) {
         // Not passed on: it names a single file, and every worker of a batch would be told to
         // write that same one.
         o.jsonFile = v;
         return needName(v, "--json-to needs a file name", e);
     },
     "also write that JSON object to FILE (whatever standard output\n"
     "shows); it is committed with OUT, both or neither."},
    {"--effect-input", "FILE.f32", false,
     [](RenderOptions& o, const std::string& v, std::string* e) {
         o.effectInput = v;
         if (!isRawName(v)) {
             *e = "--effect-input writes raw float stereo: its name must end in .f32";
             return false;
         }
         return true;
     },
     "also write the stereo signal the chain is fed (after mixdown and\n"
     "resampling, at the effect's rate) as raw float: what the engine host\n"
     "would play through the DLL."},
    {"--capture", "DIR", true,
     [](RenderOptions& o, const std::string& v, std::string* e) {
         o.captureDir = v;
         return needName(v, "--capture needs a folder", e);
     },
     "also write the 16-bit signal before and after the core to\n"
     "DIR/kordex_i.raw and DIR/kordex_o.raw (raw stereo int16); a capture\n"
     "cut short (a full disk) fails the run."},
    {"--into", "DIR", false,
     [](RenderOptions& o, const std::string& v, std::string* e) {
         o.intoDir = v;
         // The empty name has to be refused here because checkNames recognises batch mode by a
         // non-empty intoDir; --into "" would otherwise be taken for a single-file run.
         return needName(v, "--into needs a folder", e);
     },
     "batch: each IN to DIR/ its own name (DIR is created when missing), on\n"
     "all cores (one process per file); reports in the order of the inputs."},
    {"--jobs", "N", false,
     [](RenderOptions& o, const std::string& v, std::string* e) {
         uint64_t n = 0;
         if (!parseCount(v, 1, 1024, &n)) {
             *e = "--jobs takes a number from 1 to 1024, not " + bwtools::quoteForMessage(v);
             return false;
         }
         o.jobs = static_cast<unsigned>(n);
         return true;
     },
     "files at a time in batch mode (default: one per core)."},
    {"--no-progress", nullptr, true,
     [](RenderOptions& o, const std::string&, std::string*) {
         o.progress = false;
         return true;
     },
     "no progress bar (shown on standard error for inputs longer than\n"
     "30 s, when it is a terminal)."},
};

// The words of text in lines of at most width characters, every line after
// the first starting with indent.
std::string wrapped(const std::string& text, size_t width, const std::string& indent) {
    std::string out;
    // Length of the current line without its indent, so width is the room to the right of the
    // indent. Zero means that no word is on the line yet.
    size_t line = 0;
    size_t at = 0;
    while (at < text.size()) {
        // Skips a whole run of spaces and line breaks, so the breaks typed in the help texts leave
        // no trace in the output.
        const size_t start = text.find_first_not_of(" \n", at);
        if (start == std::string::npos) {
            break;
        }
        size_t end = text.find_first_of(" \n", start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string word = text.substr(start, end - start);
        // The 1 is the space before the word. With width 60 and 55 characters on the line, a word
        // of 4 just fits (55 + 1 + 4 = 60) and one of 5 moves down. The test for line > 0 puts a
        // word longer than width on a line of its own without an empty line before it.
        if (line > 0 && line + 1 + word.size() > width) {
            out += "\n" + indent;
            line = 0;
        } else if (line > 0) {
            out += ' ';
            ++line;
        }
        out += word;
        line += word.size();
        at = end;
    }
    return out;
}

// Exact names only: neither an abbreviation nor the form --rate=48000 is found. The pointer leads
// into the static table, so it stays valid and is not to be freed; null means unknown.
const OptionEntry* findOption(const std::string& name) {
    for (const OptionEntry& entry : kOptions) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

// Runs after all words have been read, so --into may also follow the inputs. It fills inputs in
// batch mode, or input and output otherwise, and sets the error text when the names do not suit
// the mode.
bool checkNames(const std::vector<std::string>& positional, RenderOptions& parsed,
                std::string* error) {
    if (!parsed.intoDir.empty()) {
        if (positional.empty()) {
            *error = "--into needs at least one input file";
            return false;
        }
        // With both options given, the message names --capture, as captureDir is tested first.
        if (!parsed.captureDir.empty() || !parsed.effectInput.empty()) {
            *error = std::string(parsed.captureDir.empty() ? "--effect-input" : "--capture") +
                     " names one file for one stream; it does not go with --into";
            return false;
        }
        // A lone - reaches the names like any plain word, so it has to be turned away here.
        for (const std::string& input : positional) {
            if (input == "-") {
                *error = "in batch mode each input is a file; - (standard input) is for one IN";
                return false;
            }
        }
        // The order of the command line is kept, which is the order the batch reports in.
        parsed.inputs = positional;
        return true;
    }
    if (!parsed.batchFormat.empty()) {
        *error = "--format is for batch mode (--into); OUT's extension names its container";
        return false;
    }
    if (positional.size() != 2) {
        *error = positional.size() < 2 ? "needs an input and an output file (or --into DIR)"
                                       : "takes one input and one output file, not " +
                                             std::to_string(positional.size()) +
                                             " names (--into DIR takes several inputs)";
        return false;
    }
    parsed.input = positional[0];
    parsed.output = positional[1];
    // Standard output has no extension to judge, so - skips the name check; for other names
    // checkOutputName decides the result.
    return parsed.output == "-" || checkOutputName(parsed.output, error);
}

}  // namespace

// Expects the words without the program name, which would otherwise count as an input. Help and
// Version return at once: --help --bogus shows the help, while --bogus --help fails on the unknown
// option first. Except for Run, the caller's options stay untouched.
ParseOutcome parseRenderArgs(const std::vector<std::string>& args, RenderOptions* options,
                             std::string* error) {
    RenderOptions parsed;
    std::vector<std::string> positional;
    bool onlyNames = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The test for an empty word must come before arg[0] is looked at; such a word counts as a
        // name. After -- even words like --rate are names.
        if (onlyNames || arg == "-" || arg.empty() || arg[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyNames = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            return ParseOutcome::Help;
        }
        if (arg == "--version") {
            return ParseOutcome::Version;
        }
        const OptionEntry* entry = findOption(arg);
        if (entry == nullptr) {
            *error = "unknown option " + bwtools::quoteForMessage(arg);
            return ParseOutcome::Error;
        }
        std::string value;
        if (entry->value != nullptr) {
            if (i + 1 >= args.size()) {
                *error = arg + " needs a value";
                return ParseOutcome::Error;
            }
            // The next word is taken whatever it looks like: --params --bypass reads a file name
            // of "--bypass" and does not switch the bypass on. Advancing i keeps the loop from
            // seeing the value again.
            value = args[++i];
        }
        if (!entry->apply(parsed, value, error)) {
            return ParseOutcome::Error;
        }
        // Recorded after the handler accepted the value, as separate words in their original
        // order, so parsing them again settles repeats such as --report --no-report in the same
        // way.
        if (entry->passOn) {
            parsed.passOn.push_back(arg);
            if (entry->value != nullptr) {
                parsed.passOn.push_back(value);
            }
        }
    }
    if (!checkNames(positional, parsed, error)) {
        return ParseOutcome::Error;
    }
    *options = parsed;
    return ParseOutcome::Run;
}

// Joins a fixed introduction, one entry per table row and a fixed ending.
std::string renderUsage() {
    std::string text =
        "usage: brightwave-render [options] [--] IN OUT\n"
        "       brightwave-render --into DIR [options] [--] IN...\n"
        "\n"
        "Runs IN through the effect's processing chain, offline, and writes OUT: the\n"
        "same float-to-16-bit conversion, core and chunking as the installed effect,\n"
        "called once per engine period. OUT lines up with IN and is as long (see\n"
        "--engine-timing for what the engine plays).\n"
        "\n"
        "IN   WAV, FLAC, Ogg, MP3 or anything else libsndfile reads, any sample\n"
        "     format, rate and channel count; - reads standard input (a WAV or\n"
        "     other self-describing stream, or raw .f32 with --rate). The effect\n"
        "     runs at 44100 or 48000 Hz: other rates are resampled (libsoxr, high\n"
        "     quality) to 44100 Hz (for the 44100 family: 22050, 88200 ...) or\n"
        "     48000 Hz, and back. Mono is processed as stereo with both channels\n"
        "     alike; more channels are mixed down to stereo (see --channels). A\n"
        "     name ending in .f32 is raw interleaved 32-bit float stereo,\n"
        "     little-endian, as the engine host reads and writes it.\n"
        "OUT  container by extension: .wav, .flac, .ogg, .mp3, .aiff or .f32 (raw\n"
        "     float stereo); - writes a WAV to standard output (the report then\n"
        "     goes to standard error). It is written at IN's rate, with IN's\n"
        "     encoding when the container takes it (so a 16-bit WAV gives a 16-bit\n"
        "     WAV), else 32-bit float (WAV, AIFF), 24-bit (FLAC), Vorbis or MPEG\n"
        "     layer III. Integer and lossy outputs clip samples beyond full scale,\n"
        "     with a warning; --encoding float keeps them. OUT may not be IN. A\n"
        "     FIFO, a character device or a link's target is written in place;\n"
        "     a regular file is replaced only once the run has succeeded.\n"
        "\n"
        "options (-- ends them: every later word is a name):\n";
    // Column where the descriptions start. The --version and --help lines at the end are spaced by
    // hand to the same 19, so they must be changed along with it.
    constexpr size_t kColumn = 19;
    // Leaves 60 characters for the description, which keeps wrapped lines within 79 columns.
    constexpr size_t kHelpWidth = 79 - kColumn;
    for (const OptionEntry& entry : kOptions) {
        std::string head = std::string("  ") + entry.name;
        if (entry.value != nullptr) {
            head += std::string(" ") + entry.value;
        }
        const std::string indent(kColumn, ' ');
        // Asks for at least one space after the head: "  --period FRAMES" has 17 characters and is
        // padded with 2, while "  --channels mix|front" has 22 and gets its own line. This also
        // keeps the unsigned subtraction below from going under zero.
        if (head.size() + 1 > kColumn) {
            text += head + "\n" + indent;
        } else {
            text += head + std::string(kColumn - head.size(), ' ');
        }
        text += wrapped(entry.help, kHelpWidth, indent);
        text += "\n";
    }
    // These two are not in the table because the parser answers them before it looks an option up.
    text +=
        "  --version        the release.\n"
        "  --help           this text.\n"
        "\n"
        "exit codes: 0 done, 1 input refused or a file error (no OUT, JSON file or\n"
        "capture is left behind, not even when interrupted or when the report cannot\n"
        "be written), 2 wrong command line.\n";
    return text;
}

// Starting from a std::string makes each + a concatenation; the line break is included, so the
// text can be printed as it is.
std::string renderVersion() { return std::string("brightwave-render ") + BW_VERSION_TEXT + "\n"; }

}  // namespace bwrender

#include "tools/apohost/host_options.h"

#include <cwchar>

#include "platform/win32/guid_text.h"
#include "tools/common/count_text.h"

namespace apohost {
namespace {

// A count within minValue..maxValue, read as every tool reads one.
bool parseCount(const std::wstring& text, std::uint32_t minValue, std::uint32_t maxValue,
                std::uint32_t* value) {
    std::uint64_t v = 0;
    if (!bwtools::parseCount(text, minValue, maxValue, &v)) {
        return false;
    }
    *value = static_cast<std::uint32_t>(v);
    return true;
}

// Starts from a new ParseResult, so options already read are not passed on with the error.
ParseResult refuse(const std::wstring& why) {
    ParseResult r;
    r.ok = false;
    r.error = why;
    return r;
}

}  // namespace

ParseResult parseHostOptions(const std::vector<std::wstring>& args) {
    ParseResult result;
    HostOptions& o = result.options;
    std::vector<std::wstring> positional;
    bool optionsEnded = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::wstring& arg = args[i];
        if (!optionsEnded && arg == L"/?") {
            o.help = true;
            continue;
        }
        if (optionsEnded || arg == L"-" || arg.size() < 2 || arg[0] != L'-') {
            positional.push_back(arg);
            continue;
        }
        if (arg == L"--") {
            optionsEnded = true;
            continue;
        }
        // "--name=value" and "--name value" both work for options with a value.
        std::wstring name = arg;
        std::wstring value;
        bool inlineValue = false;
        const std::size_t eq = arg.find(L'=');
        if (arg.compare(0, 2, L"--") == 0 && eq != std::wstring::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        const bool takesValue =
            name == L"--rate" || name == L"--period" || name == L"--clsid" || name == L"--timings";
        if (takesValue && !inlineValue) {
            if (i + 1 >= args.size()) {
                return refuse(name + L" needs a value");
            }
            value = args[++i];
        } else if (!takesValue && inlineValue) {
            return refuse(name + L" takes no value");
        }

        if (name == L"--rate") {
            if (!parseCount(value, 1, kMaxRate, &o.rate)) {
                return refuse(L"--rate wants a sample rate from 1 to " + std::to_wstring(kMaxRate) +
                              L" Hz, not \"" + value + L"\"");
            }
        } else if (name == L"--period") {
            if (!parseCount(value, 1, kMaxPeriod, &o.period)) {
                return refuse(L"--period wants a frame count from 1 to " +
                              std::to_wstring(kMaxPeriod) + L", not \"" + value + L"\"");
            }
        } else if (name == L"--clsid") {
            if (!win32::parseGuid(value, &o.clsid)) {
                return refuse(
                    L"--clsid wants a GUID such as {00000000-0000-0000-0000-000000000000}, not \"" +
                    value + L"\"");
            }
            o.haveClsid = true;
        } else if (name == L"--timings") {
            if (value.empty()) {
                return refuse(L"--timings wants a file name");
            }
            o.timingsPath = value;
        } else if (name == L"--raw") {
            o.raw = true;
        } else if (name == L"--inplace") {
            o.inplace = true;
        } else if (name == L"--quiet") {
            o.quiet = true;
        } else if (name == L"--latency") {
            o.latency = true;
        } else if (name == L"--effects") {
            o.effects = true;
        } else if (name == L"--help" || name == L"-h") {
            o.help = true;
        } else if (name == L"--version") {
            o.version = true;
        } else {
            return refuse(L"unknown option " + name);
        }
    }

    if (o.help || o.version) {
        result.ok = true;
        return result;
    }
    if (positional.size() == 2) {
        o.inputPath = positional[0];
        o.outputPath = positional[1];
        if (o.inputPath.empty() || o.outputPath.empty()) {
            return refuse(L"empty file name");
        }
    } else if (positional.empty()) {
        if (!o.latency && !o.effects) {
            return refuse(L"INPUT and OUTPUT are missing");
        }
    } else if (positional.size() == 1) {
        return refuse(L"OUTPUT is missing after \"" + positional[0] + L"\"");
    } else {
        return refuse(L"too many file names (\"" + positional[2] + L"\" is the third)");
    }
    result.ok = true;
    return result;
}

std::wstring hostUsage() {
    return L"usage: apohost [options] INPUT OUTPUT\n"
           L"       apohost [options] --latency|--effects\n"
           L"Plays the audio engine's role against the registered system-effects APO:\n"
           L"streams raw interleaved 32-bit float stereo from INPUT through APOProcess\n"
           L"in engine periods and writes the result to OUTPUT (\"-\": standard input\n"
           L"or output).\n"
           L"  --clsid {GUID}  create this class instead of looking up \"ULMAREN Brightwave\"\n"
           L"                  under HKCR\\AudioEngine\\AudioProcessingObjects\n"
           L"  --rate HZ       sample rate of the stream (default 48000)\n"
           L"  --period N      frames per engine period (default 480)\n"
           L"  --inplace       one buffer for input and output (default: two buffers)\n"
           L"  --raw           initialise in the RAW processing mode (default: DEFAULT)\n"
           L"  --latency       print the latency the object reports\n"
           L"  --effects       print the effects the object says it applies\n"
           L"  --quiet         no timing summary at the end\n"
           L"  --timings FILE  write each period's APOProcess time to FILE: one line\n"
           L"                  \"period frames microseconds completes-block\", the last\n"
           L"                  1 when the period's frames complete a 1024-frame block\n"
           L"  --version       the release\n"
           L"  --help          this text\n"
           L"Settings come from the registry, as for the installed effect:\n"
           L"\"BrightwaveEnabled\", \"Limiter\", \"NoiseGuard\" and \"Strength\" under\n"
           L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Ulmaren\\Sonavire\\Brightwave.\n"
           L"Exit code: 0 done, 1 failure (with the HRESULT and its meaning), 2 usage error.\n";
}

}  // namespace apohost

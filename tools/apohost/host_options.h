// Command line of apohost: what the engine host is asked to do.
//
//   apohost [options] INPUT OUTPUT
//   apohost [options] --latency|--effects        (query only, no audio)
//
// INPUT and OUTPUT are raw interleaved 32-bit float stereo; "-" stands for
// standard input or standard output. Parsing is pure (no system calls) so
// that every rule can be tested on its own.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace apohost {

constexpr std::uint32_t kDefaultRate = 48000;
constexpr std::uint32_t kDefaultPeriod = 480;
// Generous bounds that still keep the two period buffers small and the
// frame counts far from 32-bit overflow.
constexpr std::uint32_t kMaxRate = 768000;
constexpr std::uint32_t kMaxPeriod = 1u << 20;

struct HostOptions {
    std::wstring inputPath;   // "-" for standard input; empty in query-only runs
    std::wstring outputPath;  // "-" for standard output; empty in query-only runs
    bool haveClsid = false;   // --clsid given: no lookup by friendly name
    CLSID clsid{};
    bool raw = false;      // ask for the RAW processing mode
    bool inplace = false;  // one buffer shared by the input and output connection
    bool quiet = false;    // no timing summary
    bool latency = false;  // print GetLatency
    bool effects = false;  // print GetEffectsList
    bool help = false;
    bool version = false;      // print the release
    std::wstring timingsPath;  // --timings: one line per period with its time; empty: none
    std::uint32_t rate = kDefaultRate;
    std::uint32_t period = kDefaultPeriod;

    bool streams() const { return !inputPath.empty(); }
};

struct ParseResult {
    bool ok = false;
    std::wstring error;  // why the command line was refused; empty when ok
    HostOptions options;
};

// args excludes the program name.
ParseResult parseHostOptions(const std::vector<std::wstring>& args);

std::wstring hostUsage();

}  // namespace apohost

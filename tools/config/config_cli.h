// brightwave-config's command line and its commands. Every command is one
// row of the table in config_cli.cpp: its name, the options it takes and the
// function that runs it.
#pragma once

#include <string>
#include <vector>

#include "tools/config/endpoints.h"

namespace bwconfig {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // refused or failed; a refused command changed nothing
constexpr int kExitUsage = 2;
constexpr int kExitNotRestarted = 3;  // done, but the audio service was not restarted

struct Options {
    std::wstring command;
    std::vector<std::wstring> devices;
    std::vector<std::wstring> paths;  // protect-folder
    bool allActive = false;
    bool all = false;
    bool json = false;
    bool restartAudio = false;
    Slot slot = Slot::Stream;
    bool switchOn = false;  // on/off, limiter on|off, noiseguard on|off
    unsigned percent = 0;   // strength PCT
};

struct ParseResult {
    bool ok = false;
    Options options;
    std::wstring error;
};

ParseResult parseOptions(const std::vector<std::wstring>& args);
std::wstring usage();
int runCommand(const Options& options);

}  // namespace bwconfig

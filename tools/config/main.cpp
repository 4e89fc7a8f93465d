// brightwave-config: attaches the effect to playback devices and takes it off
// again, and sets its switches. Run from an elevated command prompt.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "tools/config/config_cli.h"
#include "tools/config/console.h"

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::wstring> args;
    for (int i = 1; argv != nullptr && i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    if (argv != nullptr) {
        LocalFree(argv);
    }
    const bwconfig::ParseResult parsed = bwconfig::parseOptions(args);
    if (!parsed.ok) {
        bwconfig::printError(parsed.error);
        bwconfig::printError(L"\n" + bwconfig::usage());
        return bwconfig::kExitUsage;
    }
    return bwconfig::runCommand(parsed.options);
}

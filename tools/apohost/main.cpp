// apohost: the audio engine's role, played against the registered APO.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "identity/product.h"
#include "tools/apohost/engine_host.h"
#include "tools/apohost/host_console.h"
#include "tools/apohost/host_options.h"
#include "tools/apohost/interrupt_cleanup.h"

int main() {
    // The wide command line keeps file names that the ANSI code page cannot
    // spell.
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::wstring> args;
    for (int i = 1; argv != nullptr && i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    if (argv != nullptr) {
        LocalFree(argv);
    }

    const apohost::ParseResult parsed = apohost::parseHostOptions(args);
    if (!parsed.ok) {
        apohost::HostConsole console(false, false);
        console.error(parsed.error);
        apohost::writeLine(GetStdHandle(STD_ERROR_HANDLE), apohost::hostUsage());
        return apohost::kExitUsage;
    }
    const apohost::HostOptions& options = parsed.options;
    if (options.version) {
        apohost::writeLine(GetStdHandle(STD_OUTPUT_HANDLE),
                           std::wstring(L"apohost ") + BW_VERSION_TEXT_W);
        return apohost::kExitOk;
    }
    if (options.help) {
        apohost::writeLine(GetStdHandle(STD_OUTPUT_HANDLE), apohost::hostUsage());
        return apohost::kExitOk;
    }
    // An interrupted run leaves no scratch output behind.
    apohost::installInterruptCleanup();
    const apohost::HostConsole console(options.outputPath == L"-", options.quiet);
    return apohost::runHost(options, console);
}

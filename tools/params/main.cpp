// brightwave-params: writes, dumps and draws the ceiling parameter file.
#include <iostream>
#include <string>
#include <vector>

#include "tools/params/params_cli.h"

// Output is flushed before the stream is checked, because buffered text may fail only then; such a
// failure replaces the tool's own status.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const int status = bwparams::runParamsTool(args, std::cout, std::cerr);
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "brightwave-params: cannot write to standard output\n";
        return bwparams::kExitRefused;
    }
    return status;
}

// The Windows half of `make bench`, run inside one Wine prefix:
//   apohost_bench_driver WORKDIR APOHOST.exe SERVER.dll INPUT.f32 RUNS
// Registers the DLL, turns the effect on and runs apohost RUNS times over
// INPUT in 480-frame periods, each run writing its per-period times to
// WORKDIR\timings-N.txt and its summary to standard error. Timing is never a
// test: this program only measures.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/tools/apohost/host_test_support.h"

namespace {

using namespace apohost_test;

int fail(const std::string& why) {
    std::fprintf(stderr, "bench driver: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: apohost_bench_driver WORKDIR APOHOST.exe SERVER.dll INPUT.f32 RUNS\n");
        return 2;
    }
    const std::wstring work = windowsPath(argv[1]);
    const std::wstring apohost = windowsPath(argv[2]);
    const std::wstring server = windowsPath(argv[3]);
    const std::wstring input = windowsPath(argv[4]);
    const int runs = std::atoi(argv[5]);
    if (!registerServer(server, work)) {
        return fail("regsvr32 /s failed");
    }
    if (!setEnableSwitch(1u)) {
        return fail("cannot set BrightwaveEnabled");
    }
    for (int run = 1; run <= runs; ++run) {
        const std::wstring n = std::to_wstring(run);
        const std::wstring timings = work + L"\\timings-" + n + L".txt";
        const std::wstring out = work + L"\\output-" + n + L".f32";
        const RunResult r = runProgram(
            commandLine(apohost, {L"--period", L"480", L"--timings", timings, input, out}), work);
        std::fprintf(stderr, "%s", r.err.c_str());
        if (r.exitCode != 0) {
            return fail("apohost failed in run " + std::to_string(run));
        }
    }
    return 0;
}

// The APO test programs' entry: the trace log goes to a per-line file before
// the first object writes a line (the log reads its settings once per
// process), and every program starts from a missing settings key.
//
// A crash must fail the program: under Wine an unhandled exception ends in
// the debugger with exit code 0, which would read as a pass.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "tests/apo/apo_test_support.h"

namespace {

LONG WINAPI failOnCrash(EXCEPTION_POINTERS* info) {
    const DWORD code = info != nullptr && info->ExceptionRecord != nullptr
                           ? info->ExceptionRecord->ExceptionCode
                           : 0;
    std::fprintf(stderr, "\nunhandled exception 0x%08lx: the test program crashed\n",
                 static_cast<unsigned long>(code));
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

int main(int argc, char** argv) {
    SetUnhandledExceptionFilter(failOnCrash);
    if (argc == 4 && std::strcmp(argv[1], "--bw-alone") == 0) {
        // A child of the stream tests: the settings are the parent's.
        return apotest::runAlone(argv[2], argv[3]);
    }
    if (argc == 2 && std::strcmp(argv[1], "--bw-log-at-init") == 0) {
        return apotest::runLogAtInit();
    }
    testing::InitGoogleTest(&argc, argv);
    apotest::configureTraceLog();
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ulmaren\\Sonavire\\Brightwave");
    return RUN_ALL_TESTS();
}

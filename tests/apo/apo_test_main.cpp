// The APO test programs' set-up: the trace log goes to a per-line file before
// the first object writes a line (the log reads its settings once per
// process), and every program starts from a missing settings key. The stream
// tests start the same program again as a child that runs one stream alone
// in a fresh process; such a child ends here with its own exit code.
#include <cstdlib>
#include <cstring>

#include "tests/apo/apo_test_support.h"
#include "tests/support/settings_key.h"
#include "tests/support/test_main.h"

int testProgramSetUp(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--bw-alone") == 0) {
        // A child of the stream tests: the settings are the parent's.
        std::exit(apotest::runAlone(argv[2], argv[3]));
    }
    if (argc == 2 && std::strcmp(argv[1], "--bw-log-at-init") == 0) {
        std::exit(apotest::runLogAtInit());
    }
    apotest::configureTraceLog();
    testsupport::deleteSettingsKey();
    return 0;
}

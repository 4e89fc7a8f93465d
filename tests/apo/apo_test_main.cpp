// The APO test programs' set-up: the trace log goes to a per-line file before
// the first object writes a line (the log reads its settings once per
// process), and every program starts from a missing settings key.
#include "tests/apo/apo_test_support.h"
#include "tests/support/settings_key.h"
#include "tests/support/test_main.h"

int testProgramSetUp(int, char**) {
    apotest::configureTraceLog();
    testsupport::deleteSettingsKey();
    return 0;
}

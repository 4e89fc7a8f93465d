// The one GoogleTest entry for the test programs that need more than
// GoogleTest's own: a program links bw_test_main and defines
// testProgramSetUp, which runs after GoogleTest took its flags from the
// command line, so that only the program's own arguments are left.
#pragma once

// Returns 0 to run the tests, or the exit code to end with (a usage error).
int testProgramSetUp(int argc, char** argv);

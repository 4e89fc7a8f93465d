/*
 * Runs the tests only when the program's own setup returns 0; otherwise that result becomes the
 * exit code.
 */
#include "tests/support/test_main.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int setUp = testProgramSetUp(argc, argv);
    if (setUp != 0)
        return setUp;
    return RUN_ALL_TESTS();
}

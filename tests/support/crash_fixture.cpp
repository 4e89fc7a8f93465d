// A test program that fails only by crashing or vanishing: the Wine runner
// must report each of these runs as failed, although Wine may end some of
// them with exit code 0. runner_check.sh picks one test with --gtest_filter.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

volatile int* volatile gNowhere = nullptr;

int deeper(int n) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(n);
    return deeper(n + 1) + frame[0];
}

TEST(Fixture, Passes) { SUCCEED(); }

TEST(Fixture, AccessViolation) { *gNowhere = 1; }

TEST(Fixture, StackOverflow) { EXPECT_NE(deeper(0), 0); }

// Leaves with a success code before GoogleTest got to its end.
TEST(Fixture, ExitsEarly) { std::exit(0); }

// Marks that it runs, then never ends: only the runner's deadline stops it.
TEST(Fixture, Hangs) {
    HANDLE marker = CreateFileW(L"C:\\fixture-started", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(marker, INVALID_HANDLE_VALUE);
    CloseHandle(marker);
    Sleep(INFINITE);
}

}  // namespace

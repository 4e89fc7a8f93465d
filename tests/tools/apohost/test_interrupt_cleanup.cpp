// What apohost's console control handler does before it ends the process:
// the scratch output goes, even while it is open for writing, and a finished
// output (already renamed) stays. The handler itself ends the process, so
// its cleanup is driven here directly.
#include "tools/apohost/interrupt_cleanup.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <string>

namespace {

std::wstring tempPath(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + name + std::to_wstring(GetCurrentProcessId());
}

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Opened as apohost opens its scratch output.
HANDLE openScratch(const std::wstring& path) {
    const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    WriteFile(h, "samples", 7, &written, nullptr);
    return h;
}

TEST(InterruptCleanup, InterruptingEventsRemoveTheOpenScratchFile) {
    for (const DWORD event :
         {DWORD{CTRL_C_EVENT}, DWORD{CTRL_BREAK_EVENT}, DWORD{CTRL_CLOSE_EVENT}}) {
        const std::wstring path = tempPath(L"bw-interrupt-");
        const HANDLE h = openScratch(path);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        apohost::watchScratchFile(path);
        EXPECT_TRUE(apohost::cleanUpForConsoleEvent(event)) << "event " << event;
        CloseHandle(h);
        EXPECT_FALSE(exists(path)) << "event " << event;
        // Removed and forgotten: the run can no longer commit it.
        EXPECT_FALSE(apohost::moveScratchIntoPlace(path + L".out"));
        EXPECT_FALSE(exists(path + L".out"));
        DeleteFileW(path.c_str());
    }
}

TEST(InterruptCleanup, OtherEventsLeaveTheFileToTheNextHandler) {
    const std::wstring path = tempPath(L"bw-logoff-");
    const HANDLE h = openScratch(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    apohost::watchScratchFile(path);
    EXPECT_FALSE(apohost::cleanUpForConsoleEvent(CTRL_LOGOFF_EVENT));
    EXPECT_FALSE(apohost::cleanUpForConsoleEvent(CTRL_SHUTDOWN_EVENT));
    CloseHandle(h);
    EXPECT_TRUE(exists(path));
    apohost::forgetScratchFile();
    DeleteFileW(path.c_str());
}

TEST(InterruptCleanup, AFinishedOutputSurvivesALateInterruption) {
    const std::wstring path = tempPath(L"bw-finished-");
    const std::wstring target = path + L".f32";
    const HANDLE h = openScratch(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    apohost::watchScratchFile(path);
    ASSERT_TRUE(apohost::moveScratchIntoPlace(target)) << GetLastError();
    EXPECT_TRUE(apohost::cleanUpForConsoleEvent(CTRL_C_EVENT));
    EXPECT_TRUE(exists(target));
    EXPECT_FALSE(exists(path));
    DeleteFileW(target.c_str());
}

// A run whose scratch file is dropped on a failure forgets it first: an
// interruption then removes nothing that a later run may own.
TEST(InterruptCleanup, AForgottenFileIsLeftAlone) {
    const std::wstring path = tempPath(L"bw-forgotten-");
    const HANDLE h = openScratch(path);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    apohost::watchScratchFile(path);
    apohost::forgetScratchFile();
    EXPECT_TRUE(apohost::cleanUpForConsoleEvent(CTRL_BREAK_EVENT));
    EXPECT_TRUE(exists(path));
    DeleteFileW(path.c_str());
}

}  // namespace

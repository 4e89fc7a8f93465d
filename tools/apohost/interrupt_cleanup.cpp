#include "tools/apohost/interrupt_cleanup.h"

namespace apohost {
namespace {

// The handler runs on a thread of its own that the system starts, at any
// moment of the run; a static critical section is ready before main.
struct Watched {
    Watched() { InitializeCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    std::wstring path;
};

Watched& watched() {
    static Watched instance;
    return instance;
}

class Hold {
public:
    Hold() { EnterCriticalSection(&watched().lock); }
    ~Hold() { LeaveCriticalSection(&watched().lock); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (!cleanUpForConsoleEvent(event)) {
        return FALSE;
    }
    // The file is forgotten, so no rename of it can start any more.
    ExitProcess(kInterruptedExitCode);
}

}  // namespace

bool installInterruptCleanup() {
    watched();
    return SetConsoleCtrlHandler(onConsoleEvent, TRUE) != FALSE;
}

void watchScratchFile(const std::wstring& path) {
    Hold hold;
    watched().path = path;
}

void forgetScratchFile() {
    Hold hold;
    watched().path.clear();
}

bool moveScratchIntoPlace(const std::wstring& target) {
    Hold hold;
    // An interruption has removed the file and forgotten it.
    if (watched().path.empty()) {
        SetLastError(ERROR_OPERATION_ABORTED);
        return false;
    }
    if (!MoveFileExW(watched().path.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return false;
    }
    watched().path.clear();
    return true;
}

bool cleanUpForConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
        return false;
    }
    Hold hold;
    if (!watched().path.empty()) {
        DeleteFileW(watched().path.c_str());
        watched().path.clear();
    }
    return true;
}

}  // namespace apohost

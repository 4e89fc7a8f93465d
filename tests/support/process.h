// Starting Windows programs from a test: one launcher for every test program
// that runs another process (regsvr32, reg.exe, cmd scripts, apohost, the
// debug log's child), with its standard handles where the test wants them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace testsupport {

// A Unix path (as CTest passes it) becomes a path on Wine's Z: drive;
// Windows paths stay as they are.
std::wstring windowsPath(const std::string& path);

// The command line of a program and its arguments, each in double quotes.
std::wstring commandLine(const std::wstring& program, const std::vector<std::wstring>& args);

struct Launch {
    std::wstring commandLine;
    std::wstring application;  // lpApplicationName; empty: taken from the command line
    std::wstring workingDir;   // empty: the test's own
    // Any of the three set: the child gets exactly these (a null one means
    // none) and inherits the handles marked inheritable.
    HANDLE in = nullptr;
    HANDLE out = nullptr;
    HANDLE err = nullptr;
    DWORD creationFlags = 0;
};

// The exit code reported for a program that did not start or did not end.
constexpr DWORD kNoExitCode = 0xFFFFFFFF;

// Starts the program. On failure returns false, with GetLastError() telling why.
bool startProcess(const Launch& launch, PROCESS_INFORMATION* process);

struct Finished {
    bool started = false;
    bool finished = false;  // ended within the time allowed
    DWORD exitCode = kNoExitCode;
};

// Waits up to timeoutMs for a started process; one that is still running is
// terminated with kNoExitCode. Closes both handles.
Finished waitAndClose(PROCESS_INFORMATION& process, DWORD timeoutMs);

// startProcess and waitAndClose in one.
Finished runProcess(const Launch& launch, DWORD timeoutMs = 120000);

}  // namespace testsupport

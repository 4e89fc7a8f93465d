// Ctrl+C, Ctrl+Break and closing the console end apohost where it stands,
// without unwinding, so the scratch output it is writing would stay behind.
// A console control handler removes that file and ends the process with a
// failure code; the rename of a finished output and the handler exclude each
// other, so a completed file is never removed and a removed one never
// renamed into place.
#pragma once

#include <windows.h>

#include <string>

namespace apohost {

// The exit code of a run the console interrupted (as the system's own
// handler gives it).
constexpr DWORD kInterruptedExitCode = 0xC000013A;  // STATUS_CONTROL_C_EXIT

// Installs the handler (once per process).
bool installInterruptCleanup();

// The scratch file now being written; the handler removes it. It has to be
// open with FILE_SHARE_DELETE for the removal to succeed while it is open.
void watchScratchFile(const std::wstring& path);
// The scratch file is gone or about to be removed by its owner.
void forgetScratchFile();
// Renames the watched scratch file onto target and forgets it; false (with
// GetLastError set) when the rename fails or an interruption already removed
// the file.
bool moveScratchIntoPlace(const std::wstring& target);

// What the handler does short of ending the process: for the events it
// handles, removes the watched file (if any) and returns true; the process
// is then to end. Every other event is left to the next handler (false).
bool cleanUpForConsoleEvent(DWORD event);

}  // namespace apohost

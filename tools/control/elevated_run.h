// Changes to HKLM go through one run of brightwave-config, started with the
// "runas" verb: one consent prompt per change, and an answer for every
// outcome (declined, missing, failed, done), never a silent failure.
#pragma once

#include <windows.h>

#include <string>

namespace bwcontrol {

struct HelperOutcome {
    bool ran = false;      // the helper started and ended
    DWORD startError = 0;  // why it did not start (ERROR_CANCELLED: prompt declined)
    DWORD exitCode = 0;    // the helper's exit code when it ran
    bool ok() const { return ran && exitCode == 0; }
};

// brightwave-config.exe beside this program.
std::wstring helperPath();

// Runs the helper elevated with these arguments and waits for it, keeping
// the window painted; owner is disabled meanwhile.
HelperOutcome runHelperElevated(HWND owner, const std::wstring& arguments);

// What went wrong, in words for the window's message line ("" when ok).
std::wstring outcomeProblem(const HelperOutcome& outcome, const std::wstring& arguments);

}  // namespace bwcontrol

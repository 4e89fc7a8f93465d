/*
 * Starts the configuration helper through the "runas" verb, waits up to two minutes while the
 * calling window goes on handling messages, and turns the result into one sentence for the user.
 * runHelperElevated finds the program with helperPath and fills a HelperOutcome: ran stays false
 * and startError gives the reason until the helper's own exit code is known. outcomeProblem reads
 * that outcome and needs the same arguments, since it quotes them back as a command line.
 */
#include "tools/control/elevated_run.h"

#include <shellapi.h>

#include "identity/product.h"

namespace bwcontrol {

namespace {

// A helper that has not ended after this long is left to itself; the
// window says so.
constexpr DWORD kHelperWaitMs = 120000;

}  // namespace

std::wstring helperPath() {
    wchar_t self[MAX_PATH * 2] = {};
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    std::wstring path(self, length);
    const size_t slash = path.find_last_of(L"\\/");
    path = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
    return path + BW_WIDE(BW_CONFIG_TOOL_FILE_NAME);
}

HelperOutcome runHelperElevated(HWND owner, const std::wstring& arguments) {
    HelperOutcome outcome;
    const std::wstring file = helperPath();
    // Tested before the launch, so that nobody is asked for consent to run a program that is not
    // there.
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
        outcome.startError = ERROR_FILE_NOT_FOUND;
        return outcome;
    }
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.hwnd = owner;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = arguments.c_str();
    info.nShow = SW_HIDE;
    if (!ShellExecuteExW(&info) || info.hProcess == nullptr) {
        outcome.startError = GetLastError();
        if (outcome.startError == 0) {
            outcome.startError = ERROR_CANCELLED;
        }
        return outcome;
    }
    // The earlier state is kept so that a window already disabled stays disabled afterwards.
    const BOOL wasEnabled = owner != nullptr && IsWindowEnabled(owner);
    if (wasEnabled) {
        EnableWindow(owner, FALSE);
    }
    const DWORD start = GetTickCount();
    for (;;) {
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to
        // 0x00000100 gives 512 ms.
        const DWORD waited = GetTickCount() - start;
        if (waited >= kHelperWaitMs) {
            break;
        }
        const DWORD r = MsgWaitForMultipleObjects(1, &info.hProcess, FALSE, kHelperWaitMs - waited,
                                                  QS_ALLINPUT);
        if (r != WAIT_OBJECT_0 + 1) {
            break;
        }
        MSG msg;
        // The queue is emptied completely, because the wait above wakes for new input and not for
        // messages it has already reported.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // This starting value makes a failed query count as no answer.
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    if (wasEnabled) {
        EnableWindow(owner, TRUE);
    }
    if (code == STILL_ACTIVE) {
        outcome.startError = WAIT_TIMEOUT;
        return outcome;
    }
    outcome.ran = true;
    outcome.exitCode = code;
    return outcome;
}

std::wstring outcomeProblem(const HelperOutcome& o, const std::wstring& arguments) {
    if (o.ok()) {
        return L"";
    }
    const std::wstring command = L"brightwave-config " + arguments;
    if (!o.ran) {
        switch (o.startError) {
        case ERROR_CANCELLED:
            return L"Not changed: the administrator prompt was declined.";
        case ERROR_FILE_NOT_FOUND:
            return L"Not changed: " BW_WIDE(BW_CONFIG_TOOL_FILE_NAME) L" is missing beside "
                   L"Brightwave.exe. Run the installer again to repair it.";
        case WAIT_TIMEOUT:
            return L"No answer: " + command + L" is still running after two minutes.";
        default:
            return L"Not changed: " + command + L" could not start (error " +
                   std::to_wstring(o.startError) + L").";
        }
    }
    if (o.exitCode == 3) {
        return L"The audio service did not restart: restart Windows to apply the change.";
    }
    return L"Not changed: " + command + L" failed (exit code " + std::to_wstring(o.exitCode) +
           L"). Run it in an elevated command prompt to see why.";
}

}  // namespace bwcontrol

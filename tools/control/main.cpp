// Brightwave.exe: the control window behind a tray icon. Started at logon
// with --tray (the window stays hidden until the icon is clicked) and from
// the Start menu without (the window shows). A second start shows the
// window of the first instead of opening another.
#include <windows.h>

#include <cwchar>

#include "tools/control/control_ids.h"
#include "tools/control/control_window.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandLine, int) {
    SetProcessDPIAware();
    const bool tray = commandLine != nullptr && std::wcsstr(commandLine, L"--tray") != nullptr;
    HANDLE mutex = CreateMutexW(nullptr, FALSE, BW_CONTROL_MUTEX);
    if (mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
        HWND running = FindWindowW(BW_CONTROL_CLASS, nullptr);
        if (running != nullptr && !tray) {
            PostMessageW(running, BW_CONTROL_SHOW, 0, 0);
        }
        CloseHandle(mutex);
        return 0;
    }
    HWND window = bwcontrol::createControlWindow(instance, tray);
    if (window == nullptr) {
        MessageBoxW(nullptr, L"The Brightwave window could not be created.", L"Brightwave",
                    MB_ICONERROR);
        return 1;
    }
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (!IsDialogMessageW(window, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    if (mutex != nullptr) {
        CloseHandle(mutex);
    }
    return 0;
}

// A service named as the audio service, which a Wine prefix lacks: it runs
// until it is stopped, so that doctor's check of the audio service has
// something to find running or stopped.
#include <windows.h>

namespace {

SERVICE_STATUS_HANDLE gHandle = nullptr;
SERVICE_STATUS gStatus{};
HANDLE gStop = nullptr;

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
    if (code == SERVICE_CONTROL_STOP) {
        gStatus.dwCurrentState = SERVICE_STOP_PENDING;
        SetServiceStatus(gHandle, &gStatus);
        SetEvent(gStop);
    }
    return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
    gStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    gHandle = RegisterServiceCtrlHandlerExW(L"Audiosrv", control, nullptr);
    gStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    gStatus.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    gStatus.dwCurrentState = SERVICE_RUNNING;
    SetServiceStatus(gHandle, &gStatus);
    WaitForSingleObject(gStop, INFINITE);
    gStatus.dwCurrentState = SERVICE_STOPPED;
    SetServiceStatus(gHandle, &gStatus);
}

}  // namespace

int main() {
    wchar_t name[] = L"Audiosrv";
    SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}

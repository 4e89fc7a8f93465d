/*
 * Stops and starts two Windows services in the order of their dependency, waiting for each to
 * reach its state before touching the next. The first step that fails fills in the problem and
 * ends the sequence, so services stopped by then stay stopped.
 */
#include "tools/config/audio_service.h"

#include <windows.h>

#include "tools/config/registry.h"

namespace bwconfig {

namespace {

// Owns one service or manager handle and closes it on every return path. It may hold null, from an
// open that failed, which callers test through get(); copying is ruled out because two owners
// would close the same handle.
class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE handle) : m_handle(handle) {}
    ~ServiceHandle() {
        if (m_handle != nullptr) {
            CloseServiceHandle(m_handle);
        }
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    SC_HANDLE get() const { return m_handle; }

private:
    SC_HANDLE m_handle;
};

// The control manager has no wait for a state: poll, as its clients do,
// within a generous limit (the endpoint builder can take several seconds).
bool waitForState(SC_HANDLE service, DWORD wanted) {
    // 300 rounds of 100 ms make about 30 seconds. The state is read before the first sleep, so a
    // service already there costs no wait. A failed query and a time-out both give false.
    for (int tick = 0; tick < 300; ++tick) {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                  sizeof status, &needed)) {
            return false;
        }
        if (status.dwCurrentState == wanted) {
            return true;
        }
        Sleep(100);
    }
    return false;
}

bool stopService(SC_HANDLE manager, const wchar_t* name, std::wstring& problem) {
    ServiceHandle service(OpenServiceW(manager, name, SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (service.get() == nullptr) {
        problem =
            std::wstring(L"cannot open the service ") + name + L": " + errorText(GetLastError());
        return false;
    }
    SERVICE_STATUS status{};
    // A service that was not running is no error: the wait below finds it stopped at once.
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status) &&
        GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
        problem = std::wstring(L"cannot stop ") + name + L": " + errorText(GetLastError());
        return false;
    }
    // The control call can return while the service is still shutting down.
    if (!waitForState(service.get(), SERVICE_STOPPED)) {
        problem = std::wstring(name) + L" did not stop";
        return false;
    }
    return true;
}

bool startService(SC_HANDLE manager, const wchar_t* name, std::wstring& problem) {
    ServiceHandle service(OpenServiceW(manager, name, SERVICE_START | SERVICE_QUERY_STATUS));
    if (service.get() == nullptr) {
        problem =
            std::wstring(L"cannot open the service ") + name + L": " + errorText(GetLastError());
        return false;
    }
    // Someone else may have started the service already; that serves as well.
    if (!StartServiceW(service.get(), 0, nullptr) &&
        GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        problem = std::wstring(L"cannot start ") + name + L": " + errorText(GetLastError());
        return false;
    }
    if (!waitForState(service.get(), SERVICE_RUNNING)) {
        problem = std::wstring(name) + L" did not start";
        return false;
    }
    return true;
}

}  // namespace

bool restartAudioService(std::wstring& problem) {
    // Connecting is enough here, since the rights to stop and start are asked for on each service.
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.get() == nullptr) {
        problem = L"cannot reach the service control manager: " + errorText(GetLastError());
        return false;
    }
    // The audio service depends on the endpoint builder: stop it first,
    // start it last.
    return stopService(manager.get(), L"Audiosrv", problem) &&
           stopService(manager.get(), L"AudioEndpointBuilder", problem) &&
           startService(manager.get(), L"AudioEndpointBuilder", problem) &&
           startService(manager.get(), L"Audiosrv", problem);
}

}  // namespace bwconfig

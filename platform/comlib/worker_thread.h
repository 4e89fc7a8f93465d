// A worker thread that waits on a set of handles and runs a client's Execute
// each time one of them is signalled.
#pragma once

#include <windows.h>

// What the worker thread calls for a handle that it waits on.
class IWorkerThreadClient {
public:
    // hObject was signalled; dwParam is the value given to AddHandle.
    virtual HRESULT Execute(DWORD_PTR dwParam, HANDLE hObject) = 0;
    // The handle is being removed from the worker: close it. A failure makes
    // the worker close it with ::CloseHandle itself.
    virtual HRESULT CloseHandle(HANDLE hHandle) = 0;

protected:
    ~IWorkerThreadClient() = default;
};

// The default bound of Shutdown.
constexpr DWORD ATL_WORKER_THREAD_WAIT = 10000;

class CWorkerThread {
public:
    // At most this many handles at once (one wait slot is the worker's own).
    static constexpr DWORD kMaxHandles = MAXIMUM_WAIT_OBJECTS - 1;
    // The thread's stack reservation. Execute runs on it: a client keeps its
    // Execute to waits, registry calls and small locals.
    static constexpr unsigned kStackBytes = 64 * 1024;

    CWorkerThread() noexcept;
    // Shuts a started thread down with the default bound.
    ~CWorkerThread();
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

    // Starts the thread. E_UNEXPECTED if it runs already; a system failure as
    // its HRESULT, with nothing left behind.
    HRESULT Initialize() noexcept;

    // Makes the thread wait on hObject and call pClient->Execute(dwParam,
    // hObject) whenever it is signalled. Returns once the thread waits on the
    // new set; there is no time-out, and the thread takes the change only
    // while it is not inside an Execute (called from inside an Execute, the
    // change is made at once). E_UNEXPECTED when not started; E_INVALIDARG
    // for a null or already added handle; E_POINTER for a null client;
    // E_OUTOFMEMORY when kMaxHandles handles are in the set.
    HRESULT AddHandle(HANDLE hObject, IWorkerThreadClient* pClient, DWORD_PTR dwParam) noexcept;

    // Stops waiting on hObject and closes it through its client's CloseHandle
    // (with ::CloseHandle if that fails), on the worker thread. Returns once
    // that is done, like AddHandle. E_INVALIDARG for a handle not in the set
    // (which is left open).
    HRESULT RemoveHandle(HANDLE hObject) noexcept;

    // Asks the thread to end and waits at most dwWait ms for it. Handles still
    // in the set are closed like RemoveHandle closes them. The thread handle
    // is closed in every case; a thread that did not end in time is not
    // waited for further: it cleans up after itself when it gets out of the
    // Execute that held it, without calling its clients again, and this
    // returns HRESULT_FROM_WIN32(WAIT_TIMEOUT). S_OK (nothing to do) when not
    // started.
    HRESULT Shutdown(DWORD dwWait = ATL_WORKER_THREAD_WAIT) noexcept;

    HANDLE GetThreadHandle() const noexcept { return m_hThread; }
    DWORD GetThreadId() const noexcept { return m_dwThreadId; }
    bool IsStarted() const noexcept { return m_hThread != nullptr; }

private:
    struct Shared;
    static unsigned __stdcall threadMain(void* argument);

    HRESULT request(int op, HANDLE hObject, IWorkerThreadClient* pClient,
                    DWORD_PTR dwParam) noexcept;

    Shared* m_shared;
    HANDLE m_hThread;
    DWORD m_dwThreadId;
};

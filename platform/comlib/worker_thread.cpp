#include "platform/comlib/worker_thread.h"

#include <process.h>

#include <new>

#include "platform/comlib/sync.h"

namespace {

enum Op { OpAdd, OpRemove, OpShutdown };

// Where a shutdown stands: the owner asked for it; the worker took it (and
// is closing the set through the clients, which are still alive because the
// owner is waiting); or the owner stopped waiting first (the clients may be
// gone by the time the worker looks again).
enum StopState : LONG { Running = 0, Stopping = 1, StopTaken = 2, Abandoned = 3 };

}  // namespace

// Everything the worker thread touches. Owned jointly by the CWorkerThread and
// the thread, so that a thread that outlives a timed-out Shutdown (or its
// CWorkerThread) still has valid memory and handles until it ends.
struct CWorkerThread::Shared {
    volatile LONG refs = 2;
    // A reference to the library this code lives in, held by the thread for
    // its whole life (null when the code is part of the program itself): a
    // thread that outlives a timed-out Shutdown, or the few instructions after
    // the owner saw it end, must never run in an unloaded library.
    HMODULE pin = nullptr;
    HANDLE hRequest = nullptr;  // auto-reset: a request waits in the slot
    HANDLE hAck = nullptr;      // auto-reset: the worker took the request
    SRWLOCK callers = SRWLOCK_INIT;

    // The request slot, written by the caller holding `callers`.
    int op = OpAdd;
    HANDLE handle = nullptr;
    IWorkerThreadClient* client = nullptr;
    DWORD_PTR param = 0;
    HRESULT result = S_OK;

    volatile LONG stopState = Running;
    volatile LONG stopOnReturn = 0;  // Shutdown from inside an Execute

    // The wait set, touched only on the worker thread. Slot 0 is hRequest.
    DWORD count = 0;
    HANDLE handles[MAXIMUM_WAIT_OBJECTS] = {};
    IWorkerThreadClient* clients[MAXIMUM_WAIT_OBJECTS] = {};
    DWORD_PTR params[MAXIMUM_WAIT_OBJECTS] = {};

    ~Shared() {
        if (hRequest != nullptr)
            ::CloseHandle(hRequest);
        if (hAck != nullptr)
            ::CloseHandle(hAck);
    }

    void release() noexcept {
        if (::InterlockedDecrement(&refs) == 0)
            delete this;
    }

    // Runs on the worker thread.
    HRESULT apply(int requestOp, HANDLE h, IWorkerThreadClient* c, DWORD_PTR p) noexcept {
        if (h == nullptr || h == INVALID_HANDLE_VALUE)
            return E_INVALIDARG;
        DWORD index = 1;
        while (index <= count && handles[index] != h)
            ++index;
        if (requestOp == OpAdd) {
            if (c == nullptr)
                return E_POINTER;
            if (index <= count)
                return E_INVALIDARG;  // a handle may appear in a wait only once
            if (count >= CWorkerThread::kMaxHandles)
                return E_OUTOFMEMORY;
            ++count;
            handles[count] = h;
            clients[count] = c;
            params[count] = p;
            return S_OK;
        }
        if (index > count)
            return E_INVALIDARG;
        IWorkerThreadClient* owner = clients[index];
        for (DWORD i = index; i < count; ++i) {
            handles[i] = handles[i + 1];
            clients[i] = clients[i + 1];
            params[i] = params[i + 1];
        }
        handles[count] = nullptr;
        clients[count] = nullptr;
        --count;
        if (FAILED(owner->CloseHandle(h)))
            ::CloseHandle(h);
        return S_OK;
    }

    // Empties the set when the thread ends; through the clients only while
    // the owner is known to be waiting for us.
    void closeAll(bool throughClients) noexcept {
        for (DWORD i = 1; i <= count; ++i) {
            if (!throughClients || FAILED(clients[i]->CloseHandle(handles[i])))
                ::CloseHandle(handles[i]);
            handles[i] = nullptr;
            clients[i] = nullptr;
        }
        count = 0;
    }

    bool mustStop() const noexcept { return stopState == Abandoned || stopOnReturn != 0; }
};

unsigned __stdcall CWorkerThread::threadMain(void* argument) {
    Shared* s = static_cast<Shared*>(argument);
    bool requestsOnly = false;
    bool throughClients = false;
    for (;;) {
        const DWORD waitCount = requestsOnly ? 1 : s->count + 1;
        const DWORD r = ::WaitForMultipleObjects(waitCount, s->handles, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) {
            requestsOnly = false;
            if (s->op == OpShutdown) {
                throughClients =
                    ::InterlockedCompareExchange(&s->stopState, StopTaken, Stopping) == Stopping;
                break;
            }
            s->result = s->apply(s->op, s->handle, s->client, s->param);
            ::SetEvent(s->hAck);
            continue;
        }
        DWORD index = 0;
        if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + waitCount)
            index = r - WAIT_OBJECT_0;
        else if (r > WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + waitCount)
            index = r - WAIT_ABANDONED_0;
        if (index == 0) {
            // A handle in the set went bad (closed behind our back): serve
            // requests only, until one changes the set, instead of spinning.
            if (requestsOnly)
                break;
            requestsOnly = true;
            continue;
        }
        s->clients[index]->Execute(s->params[index], s->handles[index]);
        if (s->mustStop())
            break;
    }
    s->closeAll(throughClients);
    HMODULE pin = s->pin;
    s->release();
    if (pin != nullptr)
        ::FreeLibraryAndExitThread(pin, 0);
    return 0;
}

CWorkerThread::CWorkerThread() noexcept : m_shared(nullptr), m_hThread(nullptr), m_dwThreadId(0) {}

CWorkerThread::~CWorkerThread() {
    if (m_hThread != nullptr)
        Shutdown(ATL_WORKER_THREAD_WAIT);
}

HRESULT CWorkerThread::Initialize() noexcept {
    if (m_hThread != nullptr)
        return E_UNEXPECTED;
    Shared* s = new (std::nothrow) Shared();
    if (s == nullptr)
        return E_OUTOFMEMORY;
    s->hRequest = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    s->hAck = s->hRequest != nullptr ? ::CreateEventW(nullptr, FALSE, FALSE, nullptr) : nullptr;
    if (s->hAck == nullptr) {
        const HRESULT hr = AtlHresultFromLastError();
        delete s;
        return hr;
    }
    s->handles[0] = s->hRequest;
    HMODULE self = nullptr;
    if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                             reinterpret_cast<LPCWSTR>(&CWorkerThread::threadMain), &self) &&
        self != ::GetModuleHandleW(nullptr))
        s->pin = self;
    unsigned threadId = 0;
    // The thread only waits and runs its clients' short Executes (a registry
    // read and a notification): a small stack, reserved rather than the
    // program's default (often 1 MiB or more, committed in full by some
    // systems), keeps every object that owns a worker small.
    const uintptr_t thread = ::_beginthreadex(nullptr, CWorkerThread::kStackBytes, threadMain, s,
                                              STACK_SIZE_PARAM_IS_A_RESERVATION, &threadId);
    if (thread == 0) {
        const HRESULT hr = AtlHresultFromLastError();
        if (s->pin != nullptr)
            ::FreeLibrary(s->pin);
        delete s;
        return hr;
    }
    m_shared = s;
    m_hThread = reinterpret_cast<HANDLE>(thread);
    m_dwThreadId = threadId;
    return S_OK;
}

HRESULT CWorkerThread::request(int op, HANDLE hObject, IWorkerThreadClient* pClient,
                               DWORD_PTR dwParam) noexcept {
    if (m_hThread == nullptr)
        return E_UNEXPECTED;
    Shared* s = m_shared;
    // From inside an Execute the worker is not waiting: change the set now.
    if (::GetCurrentThreadId() == m_dwThreadId)
        return s->apply(op, hObject, pClient, dwParam);
    ::AcquireSRWLockExclusive(&s->callers);
    s->op = op;
    s->handle = hObject;
    s->client = pClient;
    s->param = dwParam;
    s->result = E_UNEXPECTED;
    ::SetEvent(s->hRequest);
    // No time-out; the thread handle only guards against a thread that died.
    HANDLE waits[2] = {s->hAck, m_hThread};
    const DWORD r = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    const HRESULT hr = r == WAIT_OBJECT_0 ? s->result : E_UNEXPECTED;
    ::ReleaseSRWLockExclusive(&s->callers);
    return hr;
}

HRESULT CWorkerThread::AddHandle(HANDLE hObject, IWorkerThreadClient* pClient,
                                 DWORD_PTR dwParam) noexcept {
    return request(OpAdd, hObject, pClient, dwParam);
}

HRESULT CWorkerThread::RemoveHandle(HANDLE hObject) noexcept {
    return request(OpRemove, hObject, nullptr, 0);
}

HRESULT CWorkerThread::Shutdown(DWORD dwWait) noexcept {
    if (m_hThread == nullptr)
        return S_OK;
    Shared* s = m_shared;
    HRESULT hr = S_OK;
    if (::GetCurrentThreadId() == m_dwThreadId) {
        // The thread cannot wait for itself: it ends when this Execute returns.
        ::InterlockedExchange(&s->stopOnReturn, 1);
    } else {
        ::AcquireSRWLockExclusive(&s->callers);
        s->op = OpShutdown;
        ::InterlockedExchange(&s->stopState, Stopping);
        ::SetEvent(s->hRequest);
        if (::WaitForSingleObject(m_hThread, dwWait) != WAIT_OBJECT_0) {
            if (::InterlockedCompareExchange(&s->stopState, Abandoned, Stopping) == Stopping)
                hr = HRESULT_FROM_WIN32(WAIT_TIMEOUT);
            else
                ::WaitForSingleObject(m_hThread,
                                      INFINITE);  // it took the stop and is only closing the set
        }
        ::ReleaseSRWLockExclusive(&s->callers);
    }
    ::CloseHandle(m_hThread);
    m_hThread = nullptr;
    m_dwThreadId = 0;
    m_shared = nullptr;
    s->release();
    return hr;
}

// CWorkerThread: Execute on signal, synchronous AddHandle/RemoveHandle,
// closing through the client, a bounded Shutdown and no leaked handles.
#include <gtest/gtest.h>

#include <process.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/comlib/worker_thread.h"
#include "tests/platform/comlib/test_support.h"
#include "tests/support/folder_security.h"

using comlib_test::handleIsOpen;
using comlib_test::processHandleCount;

namespace {

// Records what the worker thread does with it. Execute can be made to block
// on a gate, and CloseHandle to fail without closing.
class Client : public IWorkerThreadClient {
public:
    // Auto-reset: one successful waitExecuted() consumes one signal, and signals that arrive
    // before a wait merge into one.
    Client() : executed(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    virtual ~Client() { ::CloseHandle(executed); }

    // Runs on the worker thread. The recorded values and the count are written before the event is
    // set, so a test woken by waitExecuted() can read them. The gate and onExecute come after it:
    // the wait shows that Execute was entered, not that it has finished.
    HRESULT Execute(DWORD_PTR dwParam, HANDLE hObject) override {
        lastParam = dwParam;
        lastObject = hObject;
        executeThread = ::GetCurrentThreadId();
        ++executeCount;
        ::SetEvent(executed);
        if (gate != nullptr)
            ::WaitForSingleObject(gate, INFINITE);
        if (onExecute)
            onExecute(hObject);
        return S_OK;
    }
    // Counts the call before it may fail, so closeCount tells how often the worker asked, not how
    // often a handle was closed.
    HRESULT CloseHandle(HANDLE hHandle) override {
        ++closeCount;
        closeThread = ::GetCurrentThreadId();
        if (failClose)
            return E_FAIL;
        // The global qualifier is needed, because the plain name would call this member again.
        return ::CloseHandle(hHandle) ? S_OK : HRESULT_FROM_WIN32(::GetLastError());
    }

    // Waits (boundedly) for the next Execute.
    bool waitExecuted(DWORD ms = 5000) {
        return ::WaitForSingleObject(executed, ms) == WAIT_OBJECT_0;
    }

    HANDLE executed;
    // Not owned: the test creates and closes it. Like failClose and onExecute it is a plain field
    // that the worker reads, so it must be set before AddHandle hands the client over.
    HANDLE gate = nullptr;
    bool failClose = false;
    std::function<void(HANDLE)> onExecute;
    // Atomic, like the fields below, because the worker thread writes them while the test thread
    // reads.
    std::atomic<int> executeCount{0};
    std::atomic<int> closeCount{0};
    std::atomic<DWORD_PTR> lastParam{0};
    std::atomic<HANDLE> lastObject{nullptr};
    std::atomic<DWORD> executeThread{0};
    std::atomic<DWORD> closeThread{0};
};

// The size of the whole reservation that holds address p (all the regions
// of its allocation).
SIZE_T reservationHolding(const void* p) {
    MEMORY_BASIC_INFORMATION info{};
    if (::VirtualQuery(p, &info, sizeof info) == 0)
        return 0;
    const void* base = info.AllocationBase;
    SIZE_T total = 0;
    const char* at = static_cast<const char*>(base);
    // VirtualQuery reports one run of like pages at a time, so a stack comes back in pieces. With
    // 48 KiB reserved, 4 KiB guard and 12 KiB committed, the loop adds up 64 KiB and stops where
    // the allocation base changes.
    while (::VirtualQuery(at, &info, sizeof info) != 0 && info.AllocationBase == base) {
        total += info.RegionSize;
        at += info.RegionSize;
    }
    return total;
}

// Auto-reset, so the wait that a signal ends also clears it: one SetEvent gives one Execute.
HANDLE autoEvent(bool signalled = false) {
    return ::CreateEventW(nullptr, FALSE, signalled, nullptr);
}
// Manual-reset, so once set it stays set and a later wait still passes.
HANDLE manualEvent(bool signalled = false) {
    return ::CreateEventW(nullptr, TRUE, signalled, nullptr);
}

TEST(WorkerThreadTest, CallsExecuteOnTheWorkerEachTimeTheHandleIsSignalled) {
    CWorkerThread worker;
    EXPECT_FALSE(worker.IsStarted());
    ASSERT_EQ(worker.Initialize(), S_OK);
    EXPECT_TRUE(worker.IsStarted());
    EXPECT_NE(worker.GetThreadHandle(), nullptr);

    Client client;
    HANDLE event = autoEvent();
    ASSERT_EQ(worker.AddHandle(event, &client, 0x5A5A), S_OK);
    EXPECT_FALSE(client.waitExecuted(50)) << "not signalled yet";
    // Waits for each run before signalling again; two signals in a row on an auto-reset event
    // could merge and leave the count short.
    for (int i = 1; i <= 3; ++i) {
        ::SetEvent(event);
        ASSERT_TRUE(client.waitExecuted()) << "signal " << i;
        EXPECT_EQ(client.executeCount.load(), i);
    }
    EXPECT_EQ(client.lastParam.load(), static_cast<DWORD_PTR>(0x5A5A));
    EXPECT_EQ(client.lastObject.load(), event);
    EXPECT_EQ(client.executeThread.load(), worker.GetThreadId());
    EXPECT_NE(client.executeThread.load(), ::GetCurrentThreadId());

    // Closes the event too, through the client, which is why the test does not close it itself.
    EXPECT_EQ(worker.RemoveHandle(event), S_OK);
    EXPECT_EQ(worker.Shutdown(), S_OK);
    EXPECT_FALSE(worker.IsStarted());
    EXPECT_EQ(worker.GetThreadHandle(), nullptr);
}

unsigned __stdcall recordOwnReservation(void* out) {
    // Lies on the new thread's own stack, so its address leads to that stack's reservation.
    char local = 0;
    *static_cast<SIZE_T*>(out) = reservationHolding(&local);
    return 0;
}

// What a thread started with the program's default stack reserves.
SIZE_T defaultReservation() {
    SIZE_T reserved = 0;
    unsigned id = 0;
    const auto thread = reinterpret_cast<HANDLE>(
        ::_beginthreadex(nullptr, 0, recordOwnReservation, &reserved, 0, &id));
    // A result of 0 makes the final comparison in the stack test fail, so a thread that could not
    // start is not overlooked.
    if (thread == nullptr)
        return 0;
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    return reserved;
}

// Wine reserves (and commits) at least 1 MiB for every thread's stack.
using testsecurity::underWine;

// The worker runs on a small reserved stack: the reservation holding
// Execute's locals is kStackBytes (or the system's floor), well below the
// program's default, and Execute can still use half of it.
TEST(WorkerThreadTest, ExecuteRunsOnASmallStackThatHoldsAModerateFrame) {
    CWorkerThread worker;
    ASSERT_EQ(worker.Initialize(), S_OK);
    Client client;
    std::atomic<SIZE_T> reserved{0};
    client.onExecute = [&](HANDLE) {
        // Volatile keeps the stores from being dropped. Steps of 512 bytes touch every page of the
        // frame, so half the stack is really used.
        volatile char frame[CWorkerThread::kStackBytes / 2];
        for (size_t i = 0; i < sizeof frame; i += 512)
            frame[i] = static_cast<char>(i);
        // Stored after the client has set its event, so waitExecuted() alone does not show that
        // the value is there; the RemoveHandle below does.
        reserved = reservationHolding(const_cast<char*>(&frame[0]));
    };
    HANDLE event = autoEvent(true);
    ASSERT_EQ(worker.AddHandle(event, &client, 0), S_OK);
    ASSERT_TRUE(client.waitExecuted());
    // RemoveHandle returns once the worker is out of Execute.
    EXPECT_EQ(worker.RemoveHandle(event), S_OK);
    EXPECT_EQ(worker.Shutdown(), S_OK);
    // Under Wine the upper limit is at least 1 MiB. Elsewhere the floor is 0 and twice kStackBytes
    // applies, which leaves room for rounding.
    const SIZE_T floor = underWine() ? SIZE_T{1} << 20 : 0;
    EXPECT_GE(reserved.load(), CWorkerThread::kStackBytes);
    EXPECT_LE(reserved.load(), std::max<SIZE_T>(2 * CWorkerThread::kStackBytes, floor))
        << reserved.load() << " bytes";
    EXPECT_LT(reserved.load(), defaultReservation());
}

TEST(WorkerThreadTest, AnInitiallySignalledHandleRunsAtOnceAndSeveralHandlesEachGetTheirClient) {
    CWorkerThread worker;
    ASSERT_EQ(worker.Initialize(), S_OK);
    Client first;
    Client second;
    HANDLE a = autoEvent(true);
    HANDLE b = autoEvent();
    ASSERT_EQ(worker.AddHandle(a, &first, 1), S_OK);
    ASSERT_EQ(worker.AddHandle(b, &second, 2), S_OK);
    ASSERT_TRUE(first.waitExecuted()) << "the event started signalled";
    ::SetEvent(b);
    ASSERT_TRUE(second.waitExecuted());
    EXPECT_EQ(second.lastParam.load(), 2u);
    EXPECT_EQ(first.executeCount.load(), 1);
    // The clients are declared after the worker and so destroyed before it. Both handles must
    // leave the set here, or the worker's destructor would close them through clients that are
    // gone.
    EXPECT_EQ(worker.RemoveHandle(a), S_OK);
    EXPECT_EQ(worker.RemoveHandle(b), S_OK);
    EXPECT_EQ(first.closeCount.load(), 1);
    EXPECT_EQ(second.closeCount.load(), 1);
}

TEST(WorkerThreadTest, RemoveHandleHasClosedThroughTheClientWhenItReturns) {
    CWorkerThread worker;
    ASSERT_EQ(worker.Initialize(), S_OK);
    Client client;
    HANDLE event = autoEvent();
    ASSERT_EQ(worker.AddHandle(event, &client, 0), S_OK);
    ASSERT_EQ(worker.RemoveHandle(event), S_OK);
    EXPECT_EQ(client.closeCount.load(), 1);
    EXPECT_EQ(client.closeThread.load(), worker.GetThreadId()) << "closed on the worker thread";
    EXPECT_FALSE(handleIsOpen(event));
    EXPECT_EQ(worker.RemoveHandle(event), E_INVALIDARG) << "no longer in the set";
}

TEST(WorkerThreadTest, AFailingClientCloseHandleIsBackedByTheSystemClose) {
    CWorkerThread worker;
    ASSERT_EQ(worker.Initialize(), S_OK);
    Client client;
    client.failClose = true;
    HANDLE event = autoEvent();
    ASSERT_EQ(worker.AddHandle(event, &client, 0), S_OK);
    ASSERT_EQ(worker.RemoveHandle(event), S_OK);
    // The client is asked first, and once. Its failure leaves the event open, so the close seen
    // below is the worker's own.
    EXPECT_EQ(client.closeCount.load(), 1);
    EXPECT_FALSE(handleIsOpen(event));
}

TEST(WorkerThreadTest, ChangesWaitUntilTheWorkerIsOutOfExecute) {
    CWorkerThread worker;
    ASSERT_EQ(worker.Initialize(), S_OK);
    Client busy;
    HANDLE gate = manualEvent();
    busy.gate = gate;
    HANDLE trigger = autoEvent(true);
    ASSERT_EQ(worker.AddHandle(trigger, &busy, 0), S_OK);
    ASSERT_TRUE(busy.waitExecuted()) << "worker now inside Execute, held by the gate";

    Client other;
    HANDLE added = autoEvent(true);
    // Set by the adder as it goes; the test waits on them, never on a pause.
    HANDLE adderRunning = manualEvent();
    HANDLE addDone = manualEvent();
    std::atomic<bool> addReturned{false};
    std::atomic<bool> removeReturned{false};
    // Needs its own thread, because AddHandle blocks while the worker is held in Execute and the
    // test thread has to open the gate.
    std::thread adder([&] {
        ::SetEvent(adderRunning);
        EXPECT_EQ(worker.AddHandle(added, &other, 7), S_OK);
        addReturned = true;
        ::SetEvent(addDone);
        EXPECT_EQ(worker.RemoveHandle(trigger), S_OK);
        removeReturned = true;
    });
    // Once the adder runs, an AddHandle that does not wait for the worker
    // returns at once; a generous bound, which only that fault ends early.
    ASSERT_EQ(::WaitForSingleObject(adderRunning, 10000), WAIT_OBJECT_0);
    // The timeout is the passing result, so a good run spends the full second here.
    EXPECT_EQ(::WaitForSingleObject(addDone, 1000), static_cast<DWORD>(WAIT_TIMEOUT))
        << "AddHandle must wait for the worker to take the change";
    EXPECT_FALSE(addReturned.load()) << "AddHandle must wait for the worker to take the change";
    EXPECT_EQ(busy.closeCount.load(), 0);
    ::SetEvent(gate);
    // With the gate open the worker leaves Execute, takes the addition and then the removal. The
    // join makes sure both calls have returned before their flags are read.
    adder.join();
    EXPECT_TRUE(addReturned.load());
    EXPECT_TRUE(removeReturned.load());
    EXPECT_EQ(busy.closeCount.load(), 1) << "RemoveHandle returned after the close";
    ASSERT_TRUE(other.waitExecuted()) << "the added handle is waited on";
    EXPECT_EQ(other.lastParam.load(), 7u);
    EXPECT_EQ(worker.RemoveHandle(added), S_OK);
    ::CloseHandle(gate);
    ::CloseHandle(adderRunning);
    ::CloseHandle(addDone);
}

TEST(WorkerThreadTest, ExecuteMayChangeTheSetItself) {
    CWorkerThread worker;
    ASSERT_EQ(worker.Initialize(), S_OK);
    Client client;
    HANDLE second = autoEvent(true);
    Client secondClient;
    std::atomic<HRESULT> addResult{E_FAIL};
    std::atomic<HRESULT> removeResult{E_FAIL};
    // Both calls run on the worker thread, which cannot wait for itself to take a change, so they
    // have to return while Execute is still running.
    client.onExecute = [&](HANDLE self) {
        addResult = worker.AddHandle(second, &secondClient, 0);
        removeResult = worker.RemoveHandle(self);
    };
    HANDLE first = autoEvent(true);
    ASSERT_EQ(worker.AddHandle(first, &client, 0), S_OK);
    // One thread runs both clients, so the second Execute starts after the first has returned.
    // Both results are stored by then.
    ASSERT_TRUE(secondClient.waitExecuted()) << "no deadlock from inside Execute";
    EXPECT_EQ(addResult.load(), S_OK);
    EXPECT_EQ(removeResult.load(), S_OK);
    EXPECT_FALSE(handleIsOpen(first));
    EXPECT_EQ(worker.RemoveHandle(second), S_OK);
}

TEST(WorkerThreadTest, RefusedRequests) {
    CWorkerThread worker;
    Client client;
    HANDLE event = autoEvent();
    EXPECT_EQ(worker.AddHandle(event, &client, 0), E_UNEXPECTED) << "not started";
    EXPECT_EQ(worker.RemoveHandle(event), E_UNEXPECTED);
    EXPECT_EQ(worker.Shutdown(), S_OK) << "nothing to shut down";

    ASSERT_EQ(worker.Initialize(), S_OK);
    EXPECT_EQ(worker.Initialize(), E_UNEXPECTED) << "already started";
    EXPECT_EQ(worker.AddHandle(nullptr, &client, 0), E_INVALIDARG);
    EXPECT_EQ(worker.AddHandle(INVALID_HANDLE_VALUE, &client, 0), E_INVALIDARG);
    EXPECT_EQ(worker.AddHandle(event, nullptr, 0), E_POINTER);
    ASSERT_EQ(worker.AddHandle(event, &client, 0), S_OK);
    EXPECT_EQ(worker.AddHandle(event, &client, 0), E_INVALIDARG) << "a handle only once";

    HANDLE stranger = autoEvent();
    EXPECT_EQ(worker.RemoveHandle(stranger), E_INVALIDARG);
    EXPECT_TRUE(handleIsOpen(stranger)) << "a refused removal closes nothing";
    ::CloseHandle(stranger);

    // The set is full at kMaxHandles.
    std::vector<HANDLE> more;
    // Starts at 1, because event already fills one place.
    for (DWORD i = 1; i < CWorkerThread::kMaxHandles; ++i) {
        more.push_back(autoEvent());
        ASSERT_EQ(worker.AddHandle(more.back(), &client, i), S_OK) << i;
    }
    HANDLE overflow = autoEvent();
    EXPECT_EQ(worker.AddHandle(overflow, &client, 0), E_OUTOFMEMORY);
    ::CloseHandle(overflow);
    // The full set still works: the last handle added is waited on.
    ::SetEvent(more.back());
    ASSERT_TRUE(client.waitExecuted());
    EXPECT_EQ(client.lastObject.load(), more.back());
    EXPECT_EQ(worker.Shutdown(), S_OK);
    // Counts event and the handles in more. stranger and overflow never entered the set, so the
    // test closed those itself.
    EXPECT_EQ(client.closeCount.load(), static_cast<int>(CWorkerThread::kMaxHandles))
        << "Shutdown closes what is left in the set through the clients";
    EXPECT_FALSE(handleIsOpen(event));
}

TEST(WorkerThreadTest, ShutdownOfAnIdleWorkerIsPrompt) {
    CWorkerThread worker;
    ASSERT_EQ(worker.Initialize(), S_OK);
    Client client;
    HANDLE event = autoEvent();
    ASSERT_EQ(worker.AddHandle(event, &client, 0), S_OK);
    HANDLE thread = nullptr;
    // Shutdown makes the worker drop its thread handle, so the test needs one of its own to see
    // the thread end. The SYNCHRONIZE right is enough for waiting.
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), worker.GetThreadHandle(),
                                  ::GetCurrentProcess(), &thread, SYNCHRONIZE, FALSE, 0));
    // A bound this short would time out unless the worker stops on request.
    EXPECT_EQ(worker.Shutdown(5000), S_OK);
    EXPECT_EQ(::WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "the thread has ended";
    EXPECT_FALSE(worker.IsStarted());
    ::CloseHandle(thread);
}

TEST(WorkerThreadTest, ShutdownGivesUpOnAThreadStuckInExecute) {
    // Declared outside the worker's scope, because the stuck thread goes on using the client and
    // its gate after the worker object is destroyed.
    Client client;
    HANDLE gate = manualEvent();
    client.gate = gate;
    HANDLE event = autoEvent(true);
    HANDLE thread = nullptr;
    {
        CWorkerThread worker;
        ASSERT_EQ(worker.Initialize(), S_OK);
        ASSERT_EQ(worker.AddHandle(event, &client, 0), S_OK);
        ASSERT_TRUE(client.waitExecuted());
        ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), worker.GetThreadHandle(),
                                      ::GetCurrentProcess(), &thread, SYNCHRONIZE, FALSE, 0));
        const ULONGLONG start = ::GetTickCount64();
        EXPECT_EQ(worker.Shutdown(100), HRESULT_FROM_WIN32(WAIT_TIMEOUT));
        // Generous: only shows that the wait is bounded, not how fast it is.
        EXPECT_LT(::GetTickCount64() - start, 5000u);
        EXPECT_FALSE(worker.IsStarted());
        EXPECT_EQ(worker.GetThreadHandle(), nullptr);
        EXPECT_EQ(::WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT))
            << "still inside Execute";
    }  // the CWorkerThread is gone; the stuck thread must not touch it
    ::SetEvent(gate);
    EXPECT_EQ(::WaitForSingleObject(thread, 5000), WAIT_OBJECT_0)
        << "the abandoned thread ends by itself";
    EXPECT_EQ(client.closeCount.load(), 0) << "an abandoned thread no longer calls its clients";
    EXPECT_FALSE(handleIsOpen(event)) << "it closes what was left in its set";
    ::CloseHandle(thread);
    ::CloseHandle(gate);
}

TEST(WorkerThreadTest, ShutdownFromInsideExecuteEndsTheThreadWhenExecuteReturns) {
    Client client;
    HANDLE event = autoEvent(true);
    HANDLE thread = nullptr;
    std::atomic<HRESULT> shutdownResult{E_FAIL};
    {
        CWorkerThread worker;
        ASSERT_EQ(worker.Initialize(), S_OK);
        // Taken before the event is added: it is signalled already, so Execute and its Shutdown
        // call may run at once and the worker's handle would be gone.
        ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), worker.GetThreadHandle(),
                                      ::GetCurrentProcess(), &thread, SYNCHRONIZE, FALSE, 0));
        client.onExecute = [&](HANDLE) { shutdownResult = worker.Shutdown(); };
        ASSERT_EQ(worker.AddHandle(event, &client, 0), S_OK);
        ASSERT_TRUE(client.waitExecuted());
        // waitExecuted() can return before onExecute has run, so the end of the thread is what
        // makes shutdownResult and IsStarted() final.
        EXPECT_EQ(::WaitForSingleObject(thread, 5000), WAIT_OBJECT_0)
            << "the thread cannot wait for itself";
        EXPECT_EQ(shutdownResult.load(), S_OK);
        EXPECT_FALSE(worker.IsStarted());
    }
    EXPECT_FALSE(handleIsOpen(event)) << "what was left in the set is closed";
    ::CloseHandle(thread);
}

// The stop sequence an object runs against a worker that waits inside
// Execute: stop flag, wake, remove, shut down.
TEST(WorkerThreadTest, StopSequenceAgainstAWaitingExecuteCompletes) {
    std::atomic<bool> stop{false};
    // Manual-reset: if it is set between the check of stop and the wait, the wait still returns
    // and the loop sees stop.
    HANDLE wake = manualEvent();
    Client client;
    client.onExecute = [&](HANDLE) {
        while (!stop.load())
            ::WaitForSingleObject(wake, INFINITE);
    };
    HANDLE workerEvent = autoEvent(true);
    CWorkerThread worker;
    ASSERT_EQ(worker.Initialize(), S_OK);
    ASSERT_EQ(worker.AddHandle(workerEvent, &client, 0), S_OK);
    ASSERT_TRUE(client.waitExecuted());

    // Stored before wake is set, so the woken loop finds it true and leaves. RemoveHandle can then
    // return, as it waits for the worker to be out of Execute.
    stop = true;
    ::SetEvent(wake);
    EXPECT_EQ(worker.RemoveHandle(workerEvent), S_OK);
    EXPECT_EQ(worker.Shutdown(10000), S_OK);
    EXPECT_EQ(client.closeCount.load(), 1);
    ::CloseHandle(wake);
}

TEST(WorkerThreadTest, ManyCyclesLeaveNoHandleBehind) {
    auto cycle = [](bool explicitShutdown) {
        Client client;
        // Declared after the client so that it is destroyed first: in a cycle without an explicit
        // Shutdown the destructor still closes kept through the client.
        CWorkerThread worker;
        ASSERT_EQ(worker.Initialize(), S_OK);
        // This one is run and then removed, while kept is never signalled and stays in the set for
        // the shutdown to close.
        HANDLE event = autoEvent(true);
        HANDLE kept = autoEvent();
        ASSERT_EQ(worker.AddHandle(event, &client, 0), S_OK);
        ASSERT_EQ(worker.AddHandle(kept, &client, 0), S_OK);
        ASSERT_TRUE(client.waitExecuted());
        ASSERT_EQ(worker.RemoveHandle(event), S_OK);
        if (explicitShutdown) {
            ASSERT_EQ(worker.Shutdown(), S_OK);
        }
        // else: the destructor shuts down and closes `kept`
    };
    cycle(true);  // first use may set up per-process state
    cycle(false);
    const DWORD before = processHandleCount();
    ASSERT_GT(before, 0u);
    // The cycles alternate, 100 with an explicit Shutdown and 100 through the destructor, so one
    // handle leaked per cycle in either form would raise the count by 100.
    for (int i = 0; i < 200; ++i)
        cycle(i % 2 == 0);
    EXPECT_EQ(processHandleCount(), before);
}

}  // namespace

// The enable switch "BrightwaveEnabled": read at Initialize, followed at run
// time by the object's worker through the real registry notification, and
// reported to the engine through the effects list and its event. Also the
// worker's stop at release and what many objects leave behind.
//
// The trace log shows every switch read that finds the switch on, so a test
// can tell that the worker did re-read the key before it checks that nothing
// was signalled.
#include <gtest/gtest.h>

#include <vector>

#include "tests/apo/apo_test_support.h"

using namespace apotest;

namespace {

constexpr UINT32 kPeriod = 480;

class SwitchTest : public testing::Test {
protected:
    void SetUp() override { deleteSettingsKey(); }
    void TearDown() override { deleteSettingsKey(); }

    static void start(Apo& object) {
        ASSERT_EQ(object.initialize(), S_OK);
        ASSERT_EQ(object.lock(48000, kPeriod), S_OK);
        letWorkerArm();
    }
};

// Whether the object processes: after a run of silence longer than the
// path's latency (switched off, the object plays the input delayed until it
// has been silent that long, then the exact input), one period of a tone
// comes out as it went in only when the object does not process.
bool processesNextBuffer(Apo& object) {
    const std::vector<float> silence(static_cast<size_t>(kPeriod) * 2, 0.0f);
    std::vector<float> sink(silence.size());
    for (int i = 0; i < 6; ++i) {
        object.process(silence.data(), sink.data(), kPeriod);
    }
    const std::vector<float> in = apotest::sine(kPeriod, 1000, 48000, 0.25f);
    std::vector<float> out(in.size(), kStale);
    object.process(in.data(), out.data(), kPeriod);
    return !sameBits(in.data(), out.data(), in.size());
}

bool isOn(Apo& object) { return object.effectsList(nullptr).size() == 2; }

// ---------------------------------------------------------------------------
// Reading the switch

TEST_F(SwitchTest, OnlyADwordOfOneSwitchesProcessingOn) {
    struct Row {
        const char* name;
        DWORD type;  // REG_NONE: no value; 0xFFFFFFFF: no key
        std::vector<BYTE> data;
        bool on;
    };
    const DWORD noValue = REG_NONE;
    const DWORD noKey = 0xFFFFFFFF;
    const Row rows[] = {
        {"REG_DWORD 1", REG_DWORD, {1, 0, 0, 0}, true},
        {"REG_DWORD 0", REG_DWORD, {0, 0, 0, 0}, false},
        {"REG_DWORD 2", REG_DWORD, {2, 0, 0, 0}, false},
        {"REG_DWORD 0x101", REG_DWORD, {1, 1, 0, 0}, false},
        {"REG_DWORD 0xFFFFFFFF", REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, false},
        {"REG_SZ \"1\"", REG_SZ, {'1', 0, 0, 0}, false},
        {"REG_BINARY 01 00 00 00", REG_BINARY, {1, 0, 0, 0}, false},
        {"REG_QWORD 1", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false},
        {"REG_DWORD_BIG_ENDIAN 1", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}, false},
        {"no value", noValue, {}, false},
        {"no key", noKey, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        deleteSettingsKey();
        if (row.type == noValue) {
            setLogValue(0);  // the key exists, the switch does not
        } else if (row.type != noKey) {
            setSwitchRaw(row.type, row.data.data(), static_cast<DWORD>(row.data.size()));
        }
        const int reads = traceLines(kSwitchReadLine);
        Apo object;
        start(object);
        EXPECT_EQ(traceLines(kSwitchReadLine) - reads, row.on ? 1 : 0) << "one trace line per read";
        const std::vector<GUID> effects = object.effectsList(nullptr);
        EXPECT_EQ(effects.size(), row.on ? 2u : 0u);
        EXPECT_EQ(object.latency() != 0, row.on);
        EXPECT_EQ(processesNextBuffer(object), row.on);
    }
}

TEST_F(SwitchTest, EffectsListNamesTheTwoEffectsInOrderWhileOn) {
    setSwitch(1);
    Apo object;
    ASSERT_EQ(object.initialize(), S_OK);
    const std::vector<GUID> effects = object.effectsList(nullptr);
    ASSERT_EQ(effects.size(), 2u);
    const GUID loudness = {
        0x6F64ADC4, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};
    const GUID gainControl = {
        0x6F64ADC0, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};
    EXPECT_TRUE(IsEqualGUID(effects[0], loudness));
    EXPECT_TRUE(IsEqualGUID(effects[1], gainControl));
    // Each call hands out an array of its own (the engine frees each).
    GUID* first = nullptr;
    GUID* second = nullptr;
    UINT count = 0;
    ASSERT_EQ(object.effects()->GetEffectsList(&first, &count, nullptr), S_OK);
    ASSERT_EQ(object.effects()->GetEffectsList(&second, &count, nullptr), S_OK);
    EXPECT_NE(first, second);
    CoTaskMemFree(first);
    CoTaskMemFree(second);
}

// ---------------------------------------------------------------------------
// Following the switch at run time

TEST_F(SwitchTest, SwitchingOnProcessesFromTheNextBufferAndSignalsOnce) {
    setSwitch(0);
    Apo object;
    start(object);
    Event a;
    EXPECT_TRUE(object.effectsList(a.get()).empty());
    EXPECT_FALSE(processesNextBuffer(object));
    EXPECT_FALSE(signalled(a.get(), 0)) << "Initialize signals nothing";

    const int lines = traceLines(kProcessedLine);
    setSwitch(1);
    ASSERT_TRUE(signalled(a.get(), kWorkerFollowMs));
    EXPECT_TRUE(processesNextBuffer(object));
    EXPECT_GE(traceLines(kProcessedLine) - lines, 1) << "a trace line per processed buffer";
    EXPECT_EQ(object.effectsList(a.get()).size(), 2u);
    ResetEvent(a.get());
    ASSERT_GT(waitForWorkerToCatchUp(kWorkerFollowMs), 0);
    EXPECT_FALSE(signalled(a.get(), 0)) << "one change, one signal";

    // And back off: once the delayed input has played out, buffers pass
    // through again.
    setSwitch(0);
    ASSERT_TRUE(signalled(a.get(), kWorkerFollowMs));
    EXPECT_FALSE(processesNextBuffer(object));
    EXPECT_TRUE(object.effectsList(nullptr).empty());
}

// Two changes close together: the second lands while the worker is still
// reading or signalling for the first. Unless the watch is armed again before
// that read, the second change goes unseen and the object keeps the first
// value until some unrelated write happens to wake it.
TEST_F(SwitchTest, QuickSuccessiveChangesAreFollowedToTheLastValue) {
    setSwitch(0);
    Apo object;
    start(object);
    // Polls without writing anything else under the key, so nothing but the
    // switch's own changes can wake the worker.
    const auto settlesTo = [&](bool on) {
        const ULONGLONG end = GetTickCount64() + kWorkerFollowMs;
        while (processesNextBuffer(object) != on) {
            if (GetTickCount64() >= end) {
                return false;
            }
            Sleep(10);
        }
        return true;
    };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 20; ++i) {
            setSwitch(1);
            setSwitch(0);
        }
        setSwitch(1);
        ASSERT_TRUE(settlesTo(true)) << "the last write switched on";
        for (int i = 0; i < 20; ++i) {
            setSwitch(0);
            setSwitch(1);
        }
        setSwitch(0);
        ASSERT_TRUE(settlesTo(false)) << "the last write switched off";
    }
}

TEST_F(SwitchTest, ReReadsThatFindTheSameValueSignalNothing) {
    setSwitch(1);
    Apo object;
    start(object);
    Event a;
    ASSERT_EQ(object.effectsList(a.get()).size(), 2u);
    int reads = traceLines(kSwitchReadLine);

    struct Step {
        const char* name;
        void (*change)();
    };
    const Step steps[] = {
        {"writing \"Log\"", [] { setLogValue(1); }},
        {"adding a subkey", [] { createSubkey(L"Child"); }},
        {"adding a subkey below a subkey", [] { createSubkey(L"Child\\Grandchild"); }},
        {"writing another value", [] { setLogValue(0); }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // The worker re-reads the switch (and finds it on) ...
        ASSERT_TRUE(waitForTraceLines(kSwitchReadLine, reads + 1, kWorkerFollowMs));
        // One change, one read: the worker waits for the next change rather
        // than waking again for the one it has handled. Checked once it has
        // handled a later change, which adds exactly its own reads.
        const int handled = traceLines(kSwitchReadLine);
        EXPECT_EQ(handled, reads + 1);
        const int writes = waitForWorkerToCatchUp(kWorkerFollowMs);
        ASSERT_GT(writes, 0);
        EXPECT_LE(traceLines(kSwitchReadLine), handled + writes)
            << "the worker woke again for a change it had handled";
        // ... and, since it did not change, signals nothing.
        EXPECT_FALSE(signalled(a.get(), 0));
        reads = traceLines(kSwitchReadLine);
        EXPECT_TRUE(processesNextBuffer(object));
    }

    // Writing the same value: Wine does not notify such a write, Windows
    // does; either way nothing may be signalled.
    setSwitch(1);
    ASSERT_GT(waitForWorkerToCatchUp(kWorkerFollowMs), 0);
    EXPECT_FALSE(signalled(a.get(), 0));

    // The watch is still alive and the event still registered.
    setSwitch(0);
    EXPECT_TRUE(signalled(a.get(), kWorkerFollowMs));
}

TEST_F(SwitchTest, EachObjectFollowsTheSwitchAndSignalsItsOwnEvent) {
    setSwitch(0);
    Apo first;
    start(first);
    Apo second;
    start(second);
    Event a;
    Event b;
    first.effectsList(a.get());
    second.effectsList(b.get());
    setSwitch(1);
    EXPECT_TRUE(signalled(a.get(), kWorkerFollowMs));
    EXPECT_TRUE(signalled(b.get(), kWorkerFollowMs));
    EXPECT_TRUE(isOn(first));
    EXPECT_TRUE(isOn(second));
}

TEST_F(SwitchTest, MissingKeyAtInitializeEndsTheWatch) {
    Apo blind;
    start(blind);  // no key: off, and the worker's Execute returns at once
    Event blindEvent;
    blind.effectsList(blindEvent.get());

    setSwitch(0);  // the key exists from here on
    Apo watching;
    start(watching);
    Event watchingEvent;
    watching.effectsList(watchingEvent.get());

    setSwitch(1);
    ASSERT_TRUE(signalled(watchingEvent.get(), kWorkerFollowMs)) << "the change was notified";
    EXPECT_FALSE(signalled(blindEvent.get(), 300));
    EXPECT_FALSE(isOn(blind));
    EXPECT_FALSE(processesNextBuffer(blind));
    EXPECT_TRUE(processesNextBuffer(watching));
}

// ---------------------------------------------------------------------------
// The engine's event

TEST_F(SwitchTest, EventAThenEventBSignalsOnlyBAndNullDropsTheRegistration) {
    setSwitch(0);
    Apo object;
    start(object);
    Event a;
    Event b;

    const DWORD handles = handleCount();
    object.effectsList(a.get());
    EXPECT_EQ(handleCount(), handles + 1) << "the object holds a duplicate of A";
    object.effectsList(b.get());
    EXPECT_EQ(handleCount(), handles + 1) << "A's duplicate was closed for B's";

    setSwitch(1);
    ASSERT_TRUE(signalled(b.get(), kWorkerFollowMs));
    ASSERT_GT(waitForWorkerToCatchUp(kWorkerFollowMs), 0);
    EXPECT_FALSE(signalled(a.get(), 0));

    ResetEvent(b.get());
    EXPECT_EQ(object.effectsList(nullptr).size(), 2u);
    EXPECT_EQ(handleCount(), handles) << "a null event closes the duplicate";
    const int reads = traceLines(kSwitchReadLine);
    setLogValue(1);  // a re-read while nothing is registered
    ASSERT_TRUE(waitForTraceLines(kSwitchReadLine, reads + 1, kWorkerFollowMs));
    setSwitch(0);
    // The switch-off is read (the list empties), but nobody is told.
    const ULONGLONG end = GetTickCount64() + kWorkerFollowMs;
    while (isOn(object) && GetTickCount64() < end)
        Sleep(10);
    EXPECT_FALSE(isOn(object));

    // Registering again (a fresh event) makes the next change known. The
    // worker handles the changes in order, so once it has signalled C for
    // this one it is done with the switch-off, which must have told nobody.
    Event c;
    object.effectsList(c.get());
    setSwitch(1);
    EXPECT_TRUE(signalled(c.get(), kWorkerFollowMs));
    EXPECT_FALSE(signalled(a.get(), 0));
    EXPECT_FALSE(signalled(b.get(), 0));
}

TEST_F(SwitchTest, NullOutputsAreRefusedAndKeepTheRegisteredEvent) {
    setSwitch(0);
    Apo object;
    start(object);
    Event a;
    Event b;
    object.effectsList(a.get());
    const DWORD handles = handleCount();
    GUID* ids = nullptr;
    UINT count = 0;
    EXPECT_EQ(object.effects()->GetEffectsList(nullptr, &count, b.get()), E_POINTER);
    EXPECT_EQ(object.effects()->GetEffectsList(&ids, nullptr, b.get()), E_POINTER);
    EXPECT_EQ(object.effects()->GetEffectsList(nullptr, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(handleCount(), handles);
    setSwitch(1);
    EXPECT_TRUE(signalled(a.get(), kWorkerFollowMs));
    ASSERT_GT(waitForWorkerToCatchUp(kWorkerFollowMs), 0);
    EXPECT_FALSE(signalled(b.get(), 0));
}

TEST_F(SwitchTest, AnEventThatCannotBeDuplicatedIsReportedAndDropsTheOldOne) {
    setSwitch(0);
    Apo object;
    start(object);
    Event a;
    object.effectsList(a.get());
    const DWORD handles = handleCount();

    // A handle value that names nothing in this process.
    HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(closed, nullptr);
    CloseHandle(closed);
    GUID* ids = reinterpret_cast<GUID*>(static_cast<UINT_PTR>(1));
    UINT count = 7;
    const HRESULT hr = object.effects()->GetEffectsList(&ids, &count, closed);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(HRESULT_FACILITY(hr), FACILITY_WIN32);
    EXPECT_EQ(ids, reinterpret_cast<GUID*>(static_cast<UINT_PTR>(1))) << "outputs not written";
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(handleCount(), handles - 1) << "A's duplicate was closed";

    setSwitch(1);
    const ULONGLONG end = GetTickCount64() + kWorkerFollowMs;
    while (!isOn(object) && GetTickCount64() < end)
        Sleep(10);
    EXPECT_TRUE(isOn(object));
    ASSERT_GT(waitForWorkerToCatchUp(kWorkerFollowMs), 0);
    EXPECT_FALSE(signalled(a.get(), 0));
}

TEST_F(SwitchTest, InitializeDropsAnEventRegisteredBeforeIt) {
    setSwitch(0);
    Apo object;
    Event a;
    const DWORD handles = handleCount();
    object.effectsList(a.get());
    ASSERT_EQ(handleCount(), handles + 1);
    start(object);
    setSwitch(1);
    const ULONGLONG end = GetTickCount64() + kWorkerFollowMs;
    while (!isOn(object) && GetTickCount64() < end)
        Sleep(10);
    EXPECT_TRUE(isOn(object));
    ASSERT_GT(waitForWorkerToCatchUp(kWorkerFollowMs), 0);
    EXPECT_FALSE(signalled(a.get(), 0));
    object.release();
    EXPECT_EQ(handleCount(), handles) << "the duplicate was closed, not dropped";
}

// ---------------------------------------------------------------------------
// Stop and clean-up

TEST_F(SwitchTest, ReleaseWhileTheWorkerWaitsReturnsPromptly) {
    setSwitch(1);
    // A generous bound: the worker must not hold the release for the
    // shutdown's 10000 ms.
    const ULONGLONG bound = 2000;
    for (DWORD settle : {0u, 0u, 1u, 20u, 100u}) {
        SCOPED_TRACE(settle);
        Apo object;
        start(object);
        Sleep(settle);
        const DWORD threads = threadCount();
        const ULONGLONG begin = GetTickCount64();
        EXPECT_EQ(object.release(), 0u);
        const ULONGLONG took = GetTickCount64() - begin;
        EXPECT_LT(took, bound);
        EXPECT_EQ(threadCount(), threads - 1) << "the worker has ended";
    }
}

TEST_F(SwitchTest, ManyObjectLifetimesLeaveNoHandleOrThreadBehind) {
    setSwitch(0);
    auto cycle = [](int i) {
        Event a;
        Apo object;
        // Every other object gets its event before Initialize, which drops it.
        if (i % 2 == 0)
            object.effectsList(a.get());
        if (i % 5 == 4) {
            ASSERT_EQ(object.initialize(InitRecord::Discovery), S_OK);
        }
        ASSERT_EQ(object.initialize(i % 3 == 0 ? InitRecord::Effects : InitRecord::Effects2), S_OK);
        object.effectsList(a.get());
        ASSERT_EQ(object.lock(i % 4 == 0 ? 96000 : 48000, kPeriod), S_OK);
        const std::vector<float> in = apotest::sine(3 * kPeriod, 1000, 48000, 0.25f);
        object.run(in, kPeriod);
        if (i % 3 == 1) {
            object.effectsList(nullptr);
            object.effectsList(a.get());
        }
        ASSERT_EQ(object.unlock(), S_OK);
        EXPECT_EQ(object.release(), 0u);
    };
    cycle(0);  // first use of everything the process keeps
    const DWORD handles = handleCount();
    const DWORD threads = threadCount();
    for (int i = 0; i < 60; ++i) {
        cycle(i);
        // An object that is never initialised has no worker.
        Apo idle;
        idle.effectsList(nullptr);
    }
    // Switch flips while objects live, so that workers have re-read.
    for (int i = 0; i < 10; ++i) {
        Event a;
        Apo object;
        ASSERT_EQ(object.initialize(), S_OK);
        object.effectsList(a.get());
        letWorkerArm();
        setSwitch(i % 2 == 0 ? 1 : 0);
        EXPECT_TRUE(signalled(a.get(), kWorkerFollowMs));
    }
    EXPECT_EQ(handleCount(), handles);
    EXPECT_EQ(threadCount(), threads);
}

}  // namespace

// Objects, aggregation, the class factory and the module's class-object map.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win32/interface_classes.h"
#include "tests/platform/comlib/dummy.h"
#include "tests/platform/comlib/test_support.h"

namespace {

// One row ties CLSID_Dummy to CDummy. g_module receives this array through its constructor, and
// DllGetClassObject answers for the classes listed in it; a CLSID without a row gives
// CLASS_E_CLASSNOTAVAILABLE.
BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_Dummy, CDummy)
END_OBJECT_MAP()

class CTestModule : public CAtlDllModuleT<CTestModule> {
public:
    CTestModule() : CAtlDllModuleT<CTestModule>(ObjectMap) {}
};

// The process's module: constructed before any test runs.
CTestModule g_module;

// Gives each test the factory for CLSID_Dummy, already holding one module lock, and checks before
// and after that the shared g_module is at zero. Hooks and module are process-wide, so a leftover
// count would falsify the next test.
class ObjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        DummyHooks::reset();
        // Read before the factory is fetched, because that reference raises the count from 0 to 1.
        // A failure here skips the test body, but TearDown still runs, with factory null.
        ASSERT_EQ(g_module.GetLockCount(), 0) << "an earlier test leaked a lock";
        ASSERT_HRESULT_SUCCEEDED(g_module.DllGetClassObject(CLSID_Dummy, IID_IClassFactory,
                                                            reinterpret_cast<void**>(&factory)));
    }
    void TearDown() override {
        if (factory != nullptr)
            factory->Release();
        DummyHooks::reset();
        EXPECT_EQ(g_module.GetLockCount(), 0);
    }

    // The count of locks beyond the one our factory reference holds.
    LONG objectLocks() { return g_module.GetLockCount() - 1; }

    // An owned reference. A test that releases it early must set it to null, or TearDown would
    // release it again. objectLocks() subtracts this reference's lock, so it needs the factory
    // held.
    IClassFactory* factory = nullptr;
};

// A controlling object for aggregation tests: counts its own references and
// hands every interface but IUnknown to the inner object.
WIN32_BEGIN_INTERFACE_CLASSES
class COuter : public IUnknown {
public:
    // Keeps the identity of the aggregate: IUnknown is answered here, and other interfaces come
    // from the inner object's own IUnknown. The inner interface counts on this object, so a
    // request for IDummyA moves refs from 1 to 2 without an AddRef in this method.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        if (::IsEqualIID(iid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return inner != nullptr ? inner->QueryInterface(iid, ppv) : E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        return static_cast<ULONG>(::InterlockedIncrement(&refs));
    }
    // Reaching zero deletes nothing, because the tests keep this object on the stack. The count is
    // there to be compared.
    ULONG STDMETHODCALLTYPE Release() override {
        return static_cast<ULONG>(::InterlockedDecrement(&refs));
    }

    LONG refs = 1;
    // The inner object's non-delegating IUnknown, an owned reference. There is no destructor to
    // give it back, so the test has to release it.
    IUnknown* inner = nullptr;
};
WIN32_END_INTERFACE_CLASSES

TEST_F(ObjectTest, QueryInterfaceWalksTheMapInOrderAndTheFirstRowIsTheIdentity) {
    IDummyA* a = nullptr;
    ASSERT_HRESULT_SUCCEEDED(
        factory->CreateInstance(nullptr, __uuidof(IDummyA), reinterpret_cast<void**>(&a)));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(DummyHooks::constructed, 1);
    EXPECT_EQ(objectLocks(), 1) << "a live object holds one module lock";

    CDummy* object = static_cast<CDummy*>(a);
    // CDummy has an IUnknown base under each interface, so a direct cast to IUnknown* would be
    // ambiguous. Going through IDummyB picks the one that the first map row must return.
    const struct {
        const char* what;
        const IID* iid;
        void* expected;
    } cases[] = {
        {"IUnknown is the first row (IDummyB)", &IID_IUnknown,
         static_cast<IUnknown*>(static_cast<IDummyB*>(object))},
        {"IDummyB", &__uuidof(IDummyB), static_cast<IDummyB*>(object)},
        {"IDummyA", &__uuidof(IDummyA), static_cast<IDummyA*>(object)},
        {"alias row answered with IDummyA", &IID_IDummyAlias, static_cast<IDummyA*>(object)},
    };
    for (const auto& c : cases) {
        void* p = nullptr;
        EXPECT_EQ(a->QueryInterface(*c.iid, &p), S_OK) << c.what;
        EXPECT_EQ(p, c.expected) << c.what;
        if (p != nullptr)
            static_cast<IUnknown*>(p)->Release();
    }
    // The pointers really are the interfaces they claim to be.
    IDummyB* b = nullptr;
    ASSERT_HRESULT_SUCCEEDED(a->QueryInterface(__uuidof(IDummyB), reinterpret_cast<void**>(&b)));
    EXPECT_EQ(b->NameB(), 'B');
    EXPECT_EQ(a->NameA(), 'A');

    // Identity is the same from every interface.
    IUnknown* fromA = nullptr;
    IUnknown* fromB = nullptr;
    ASSERT_HRESULT_SUCCEEDED(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromA)));
    ASSERT_HRESULT_SUCCEEDED(b->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromB)));
    EXPECT_EQ(fromA, fromB);
    fromA->Release();
    fromB->Release();

    // A non-null start value, so that the null seen afterwards must have been written by the call.
    void* missing = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(a->QueryInterface(__uuidof(IDummyMissing), &missing), E_NOINTERFACE);
    EXPECT_EQ(missing, nullptr) << "a refused interface nulls the out pointer";
    EXPECT_EQ(a->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    // Reference counting: every reference above was given back.
    EXPECT_EQ(a->AddRef(), 3u);
    // a and b account for 2, and the extra AddRef made it 3. From here the count goes to 2, then 1
    // without b, then 0 without a; a reference leaked earlier would shift these numbers.
    EXPECT_EQ(a->Release(), 2u);
    EXPECT_EQ(b->Release(), 1u);
    EXPECT_EQ(DummyHooks::destroyed, 0);
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(DummyHooks::destroyed, 1);
    EXPECT_EQ(DummyHooks::liveAllocations, 0);
    EXPECT_EQ(objectLocks(), 0) << "destruction gives the module lock back";
}

// Eight threads each run 20000 balanced pairs, 160000 in all. The test's own reference keeps the
// true count at 1 or more throughout, so a destruction during the loop would mean a lost
// increment.
TEST_F(ObjectTest, ReferenceCountIsAtomicUnderConcurrentAddRefAndRelease) {
    IDummyA* a = nullptr;
    ASSERT_HRESULT_SUCCEEDED(
        factory->CreateInstance(nullptr, __uuidof(IDummyA), reinterpret_cast<void**>(&a)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([a] {
            for (int i = 0; i < 20000; ++i) {
                a->AddRef();
                a->Release();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(DummyHooks::destroyed, 0);
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(DummyHooks::destroyed, 1);
}

TEST_F(ObjectTest, AggregatedObjectGivesTheOuterItsOwnUnknownAndDelegatesTheRest) {
    COuter outer;
    // With an outer object only IID_IUnknown may be requested. The pointer returned is the one
    // that controls the inner object's lifetime and takes forwarded queries.
    ASSERT_HRESULT_SUCCEEDED(
        factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)));
    ASSERT_NE(outer.inner, nullptr);
    EXPECT_NE(static_cast<void*>(outer.inner), static_cast<void*>(&outer));
    EXPECT_EQ(outer.refs, 1) << "creating the inner object must not hold the outer";
    EXPECT_EQ(DummyHooks::constructed, 1);
    EXPECT_EQ(objectLocks(), 1);

    // Through the outer: the inner's interface, counted on the outer.
    IDummyA* a = nullptr;
    // The call runs from the outer to the inner's own IUnknown and returns an IDummyA whose
    // reference methods go back to the outer. That is why refs rises to 2.
    ASSERT_HRESULT_SUCCEEDED(outer.QueryInterface(__uuidof(IDummyA), reinterpret_cast<void**>(&a)));
    EXPECT_EQ(a->NameA(), 'A');
    EXPECT_EQ(outer.refs, 2);
    a->AddRef();
    EXPECT_EQ(outer.refs, 3);
    a->Release();
    EXPECT_EQ(outer.refs, 2);

    // The inner interface answers IUnknown with the outer's identity.
    IUnknown* identity = nullptr;
    ASSERT_HRESULT_SUCCEEDED(a->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
    EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
    identity->Release();

    // Asking the inner interface for an interface the outer alone decides on.
    void* other = nullptr;
    // Goes from the inner interface to COuter::QueryInterface, which forwards it to the inner
    // object again. refs is 3 while a and other are held, then 2 and 1 as they are released.
    ASSERT_HRESULT_SUCCEEDED(a->QueryInterface(__uuidof(IDummyB), &other));
    EXPECT_EQ(outer.refs, 3);
    static_cast<IDummyB*>(other)->Release();
    a->Release();
    EXPECT_EQ(outer.refs, 1);

    // The non-delegating IUnknown answers IUnknown with itself.
    IUnknown* self = nullptr;
    // This query does not pass through the outer. It raises the inner object's own count from 1 to
    // 2, and releasing self takes it back to 1.
    ASSERT_HRESULT_SUCCEEDED(
        outer.inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self)));
    EXPECT_EQ(self, outer.inner);
    EXPECT_EQ(outer.refs, 1);
    self->Release();

    EXPECT_EQ(DummyHooks::destroyed, 0);
    EXPECT_EQ(outer.inner->Release(), 0u);
    // Cleared at once, because COuter would otherwise still forward queries to the destroyed
    // object.
    outer.inner = nullptr;
    EXPECT_EQ(DummyHooks::destroyed, 1);
    EXPECT_EQ(objectLocks(), 0);
}

TEST_F(ObjectTest, AggregationWithAnInterfaceOtherThanIUnknownCreatesNothing) {
    COuter outer;
    void* p = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(factory->CreateInstance(&outer, __uuidof(IDummyA), &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(DummyHooks::constructed, 0);
    EXPECT_EQ(objectLocks(), 0);
    EXPECT_EQ(outer.refs, 1);
}

TEST_F(ObjectTest, CreateInstanceRefusesANullOutPointer) {
    EXPECT_EQ(factory->CreateInstance(nullptr, __uuidof(IDummyA), nullptr), E_POINTER);
    COuter outer;
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(DummyHooks::constructed, 0);
}

TEST_F(ObjectTest, MissingInterfaceDestroysTheObjectAndLeavesTheLockCount) {
    const LONG before = g_module.GetLockCount();
    void* p = reinterpret_cast<void*>(0x1234);
    // The object has to exist before the query for its interface can fail, so constructed and
    // destroyed both read 1. Creation must undo itself, as the caller gets no pointer to release.
    EXPECT_EQ(factory->CreateInstance(nullptr, __uuidof(IDummyMissing), &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(DummyHooks::constructed, 1);
    EXPECT_EQ(DummyHooks::destroyed, 1);
    EXPECT_EQ(DummyHooks::liveAllocations, 0);
    EXPECT_EQ(g_module.GetLockCount(), before);
}

TEST_F(ObjectTest, ConstructionFailuresReportOutOfMemoryAndReleaseTheMemory) {
    // The aggregated wrapper is allocated by the library, not by the class's
    // own operator new, so the failed allocation is a plain-only case.
    const struct {
        const char* what;
        CtorFault fault;
        bool aggregatedToo;
    } cases[] = {
        {"class library exception", CtorFault::ThrowAtl, true},
        {"bad_alloc from the constructor", CtorFault::ThrowBadAlloc, true},
        {"any other exception", CtorFault::ThrowInt, true},
        {"failed allocation", CtorFault::FailAllocation, false},
    };
    for (const auto& c : cases) {
        for (bool aggregated : {false, true}) {
            if (aggregated && !c.aggregatedToo)
                continue;
            // Clears the counts of the previous run. It must come before the fault is set, because
            // reset() also puts ctorFault back to None.
            DummyHooks::reset();
            DummyHooks::ctorFault = c.fault;
            COuter outer;
            void* p = reinterpret_cast<void*>(0x1234);
            const HRESULT hr = aggregated ? factory->CreateInstance(&outer, IID_IUnknown, &p)
                                          : factory->CreateInstance(nullptr, __uuidof(IDummyA), &p);
            const char* form = aggregated ? "aggregated" : "plain";
            // Whatever was thrown, the caller sees the same code: even the error built from
            // ERROR_INVALID_HANDLE does not come through.
            EXPECT_EQ(hr, E_OUTOFMEMORY) << c.what << ", " << form;
            EXPECT_EQ(p, nullptr) << c.what << ", " << form;
            // In the plain form a throwing constructor makes the language call the class's
            // operator delete, which takes the count from 1 back to 0. A failed allocation throws
            // before the count is raised, so it stays at 0.
            EXPECT_EQ(DummyHooks::liveAllocations, 0) << c.what << ", " << form;
            EXPECT_EQ(DummyHooks::constructed, 0) << c.what << ", " << form;
            EXPECT_EQ(objectLocks(), 0) << c.what << ", " << form;
            EXPECT_EQ(outer.refs, 1) << c.what << ", " << form;
        }
    }
}

TEST_F(ObjectTest, RootLockFailureReturnsItsErrorAndDestroysTheObject) {
    // This is 0x80070008, while E_OUTOFMEMORY is 0x8007000E, so the test can tell a passed-through
    // result from the code reported for a throwing constructor.
    const HRESULT failure = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
    for (bool aggregated : {false, true}) {
        DummyHooks::reset();
        DummyHooks::rootInitResult = failure;
        COuter outer;
        void* p = reinterpret_cast<void*>(0x1234);
        const HRESULT hr = aggregated ? factory->CreateInstance(&outer, IID_IUnknown, &p)
                                      : factory->CreateInstance(nullptr, __uuidof(IDummyA), &p);
        EXPECT_EQ(hr, failure) << (aggregated ? "aggregated" : "plain");
        EXPECT_EQ(p, nullptr);
        // Unlike a fault in the constructor, this one strikes a complete object, so the destructor
        // must run: one construction, one destruction.
        EXPECT_EQ(DummyHooks::constructed, 1);
        EXPECT_EQ(DummyHooks::destroyed, 1);
        EXPECT_EQ(objectLocks(), 0);
    }
}

TEST_F(ObjectTest, RootLockWorksAfterCreation) {
    IDummyA* a = nullptr;
    ASSERT_HRESULT_SUCCEEDED(
        factory->CreateInstance(nullptr, __uuidof(IDummyA), reinterpret_cast<void**>(&a)));
    static_cast<CDummy*>(a)->touchRootLock();
    a->Release();
}

// The module is locked from before the object's memory is allocated (a
// large object's allocation can take a while), not only once the object
// holds its own lock: a DllCanUnloadNow on another thread meanwhile must
// not answer S_OK.
TEST_F(ObjectTest, TheModuleIsLockedWhileTheObjectIsBeingCreated) {
    // operator new calls this hook and stores the result in locksAtAllocation. The lambda captures
    // nothing, so it converts to the plain function pointer that lockCount is.
    DummyHooks::lockCount = [] { return g_module.GetLockCount(); };
    const LONG before = g_module.GetLockCount();
    IDummyA* a = nullptr;
    ASSERT_HRESULT_SUCCEEDED(
        factory->CreateInstance(nullptr, __uuidof(IDummyA), reinterpret_cast<void**>(&a)));
    // The fixture's factory makes before 1, so at least 2 is needed. Had the hook not run, the
    // value would still be -1 and fail too.
    EXPECT_GT(DummyHooks::locksAtAllocation, before);
    a->Release();
}

TEST_F(ObjectTest, LockServerCountsAgainstUnloading) {
    EXPECT_EQ(g_module.DllCanUnloadNow(), S_FALSE) << "our factory reference";
    factory->Release();
    factory = nullptr;
    EXPECT_EQ(g_module.DllCanUnloadNow(), S_OK);

    IClassFactory* f = nullptr;
    ASSERT_HRESULT_SUCCEEDED(
        g_module.DllGetClassObject(CLSID_Dummy, IID_IClassFactory, reinterpret_cast<void**>(&f)));
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    // The count goes from 3 to 2: the factory reference returns its own lock, while the two
    // LockServer locks outlive it.
    f->Release();
    EXPECT_EQ(g_module.GetLockCount(), 2);
    EXPECT_EQ(g_module.DllCanUnloadNow(), S_FALSE);
    // A new reference is needed to reach LockServer again. It brings the count to 3, the two
    // unlocks to 1 and the release to 0.
    ASSERT_HRESULT_SUCCEEDED(
        g_module.DllGetClassObject(CLSID_Dummy, IID_IClassFactory, reinterpret_cast<void**>(&f)));
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    f->Release();
    EXPECT_EQ(g_module.DllCanUnloadNow(), S_OK);
}

TEST_F(ObjectTest, CanUnloadOnlyWithoutObjectsLocksOrFactoryReferences) {
    factory->Release();
    factory = nullptr;
    EXPECT_EQ(g_module.DllCanUnloadNow(), S_OK) << "the cache's own reference holds no lock";

    IClassFactory* f = nullptr;
    ASSERT_HRESULT_SUCCEEDED(
        g_module.DllGetClassObject(CLSID_Dummy, IID_IClassFactory, reinterpret_cast<void**>(&f)));
    EXPECT_EQ(g_module.DllCanUnloadNow(), S_FALSE) << "held factory";
    IDummyA* a = nullptr;
    ASSERT_HRESULT_SUCCEEDED(
        f->CreateInstance(nullptr, __uuidof(IDummyA), reinterpret_cast<void**>(&a)));
    f->Release();
    EXPECT_EQ(g_module.DllCanUnloadNow(), S_FALSE) << "live object";
    a->Release();
    EXPECT_EQ(g_module.DllCanUnloadNow(), S_OK);
}

TEST_F(ObjectTest, TheCachedFactoryLocksOnlyForReferencesBeyondTheCache) {
    // Our fixture's reference is the second one: it holds the one lock.
    EXPECT_EQ(g_module.GetLockCount(), 1);
    // The reference count starts at 2, one for the cache and one for the fixture. Further
    // references add no lock; falling to 1 drops the lock, and rising to 2 takes it again. The
    // cache keeps the factory alive at 1, and the last step restores the reference that TearDown
    // releases.
    const struct {
        bool addRef;
        ULONG count;
        LONG locks;
    } steps[] = {
        {true, 3, 1}, {true, 4, 1}, {false, 3, 1}, {false, 2, 1}, {false, 1, 0}, {true, 2, 1},
    };
    for (const auto& step : steps) {
        const ULONG count = step.addRef ? factory->AddRef() : factory->Release();
        EXPECT_EQ(count, step.count);
        EXPECT_EQ(g_module.GetLockCount(), step.locks) << "at reference count " << step.count;
    }
}

TEST_F(ObjectTest, GetClassObjectHandsOutOneFactory) {
    IClassFactory* again = nullptr;
    ASSERT_HRESULT_SUCCEEDED(g_module.DllGetClassObject(CLSID_Dummy, IID_IClassFactory,
                                                        reinterpret_cast<void**>(&again)));
    EXPECT_EQ(again, factory);
    IUnknown* unknown = nullptr;
    ASSERT_HRESULT_SUCCEEDED(
        g_module.DllGetClassObject(CLSID_Dummy, IID_IUnknown, reinterpret_cast<void**>(&unknown)));
    EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(again))
        << "IClassFactory is the factory's first row";
    unknown->Release();
    again->Release();
}

TEST_F(ObjectTest, GetClassObjectResults) {
    void* p = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(g_module.DllGetClassObject(CLSID_Dummy, IID_IClassFactory, nullptr), E_POINTER);

    EXPECT_EQ(g_module.DllGetClassObject(__uuidof(IDummyA), IID_IClassFactory, &p),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(p, nullptr) << "out pointer nulled first";

    // The factory has no such interface: its QueryInterface result, no lock.
    const LONG before = g_module.GetLockCount();
    p = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(g_module.DllGetClassObject(CLSID_Dummy, __uuidof(IDummyA), &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(g_module.GetLockCount(), before);
}

// Modules besides the process's one, for the map's boundary results.
BEGIN_OBJECT_MAP(EmptyMap)
END_OBJECT_MAP()

class CSpareModule : public CAtlDllModuleT<CSpareModule> {
public:
    CSpareModule() = default;
    explicit CSpareModule(AtlObjectMapEntry* map) : CAtlDllModuleT<CSpareModule>(map) {}
};

TEST(ModuleMapTest, UninitialisedAndEmptyMaps) {
    void* p = reinterpret_cast<void*>(0x1234);
    {
        CSpareModule uninitialised;
        EXPECT_EQ(uninitialised.DllGetClassObject(CLSID_Dummy, IID_IClassFactory, &p),
                  E_UNEXPECTED);
        EXPECT_EQ(p, nullptr);
        EXPECT_EQ(uninitialised.DllGetClassObject(CLSID_Dummy, IID_IClassFactory, nullptr),
                  E_POINTER);
    }
    {
        p = reinterpret_cast<void*>(0x1234);
        // EmptyMap is a valid map without class rows, so the lookup runs to its end and finds
        // nothing: a different result from having no map.
        CSpareModule empty(EmptyMap);
        EXPECT_EQ(empty.DllGetClassObject(CLSID_Dummy, IID_IClassFactory, &p),
                  CLASS_E_CLASSNOTAVAILABLE);
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(comlib::currentModule(), &g_module)
        << "spare modules never replace the process's module";
}

// A class-object operation that counts its runs and takes its time, so that
// concurrent first calls meet inside it if the map does not serialise them.
LONG g_factoryCreations = 0;

// Takes the place of the normal factory creator in a map row. The count is raised before the
// pause, so a second caller that gets in during those 50 ms is recorded; CDummy's own creator then
// makes the real factory.
HRESULT WINAPI slowFactoryCreator(void* pv, REFIID riid, void** ppv) {
    ::InterlockedIncrement(&g_factoryCreations);
    ::Sleep(50);
    return CDummy::_ClassFactoryCreatorClass::CreateInstance(pv, riid, ppv);
}

// Written out by hand to put slowFactoryCreator in the row; the null row ends the map. The array
// is separate from ObjectMap, so a factory cached by other tests cannot satisfy the first call
// here.
AtlObjectMapEntry g_slowMap[] = {
    {&CLSID_Dummy, &CDummy::UpdateRegistry, &slowFactoryCreator,
     &CDummy::_CreatorClass::CreateInstance, nullptr, &CDummy::GetObjectDescription,
     &CDummy::GetCategoryMap, &CDummy::ObjectMain},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

TEST(ModuleMapTest, ConcurrentFirstCallsCreateExactlyOneFactory) {
    DummyHooks::reset();
    {
        CSpareModule module(g_slowMap);
        constexpr int kThreads = 8;
        // Lines the threads up: each adds itself and spins until all 8 are there, so that their
        // first calls fall close together.
        std::atomic<int> ready{0};
        std::vector<void*> results(kThreads, nullptr);
        std::vector<HRESULT> codes(kThreads, E_FAIL);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop goes on changing it. Each thread writes its
            // own elements, which needs no lock, and they are read after the joins.
            threads.emplace_back([&, t] {
                ++ready;
                while (ready.load() < kThreads) {
                }
                codes[t] = module.DllGetClassObject(CLSID_Dummy, IID_IClassFactory, &results[t]);
            });
        }
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(g_factoryCreations, 1);
        for (int t = 0; t < kThreads; ++t) {
            EXPECT_EQ(codes[t], S_OK);
            EXPECT_EQ(results[t], results[0]);
        }
        // The factory works and its objects are counted on the process module.
        IClassFactory* f = static_cast<IClassFactory*>(results[0]);
        IDummyA* a = nullptr;
        ASSERT_HRESULT_SUCCEEDED(
            f->CreateInstance(nullptr, __uuidof(IDummyA), reinterpret_cast<void**>(&a)));
        EXPECT_EQ(a->NameA(), 'A');
        a->Release();
        // All 8 calls returned the same factory, but each with its own reference, so 8 releases
        // are due. f borrows the one in results[0] and is not released separately.
        for (void* r : results)
            static_cast<IUnknown*>(r)->Release();
        EXPECT_EQ(g_module.GetLockCount(), 0);
    }
    // The module's teardown released the cache.
    EXPECT_EQ(g_slowMap[0].pCF, nullptr);
}

TEST(ModuleMapTest, DllMainRefusesTheLoadOnlyWhenInitialisationFailed) {
    EXPECT_FALSE(g_module.IsInitFailed());
    for (DWORD reason :
         {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH})
        EXPECT_TRUE(g_module.DllMain(reason, nullptr)) << reason;
}

TEST(ModuleMapTest, LockAndUnlockReturnTheNewCount) {
    const LONG base = g_module.GetLockCount();
    EXPECT_EQ(g_module.Lock(), base + 1);
    EXPECT_EQ(g_module.Lock(), base + 2);
    EXPECT_EQ(g_module.Unlock(), base + 1);
    EXPECT_EQ(g_module.Unlock(), base);
}

TEST(ModuleMapTest, CComObjectCreateInstanceGivesAnUnreferencedObject) {
    DummyHooks::reset();
    CComObject<CDummy>* object = nullptr;
    // No reference is added for the caller, so the new object's count is 0, yet it already holds
    // its module lock. The caller must AddRef it, and the matching Release destroys it.
    ASSERT_HRESULT_SUCCEEDED(CComObject<CDummy>::CreateInstance(&object));
    EXPECT_EQ(g_module.GetLockCount(), 1);
    EXPECT_EQ(object->AddRef(), 1u);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(DummyHooks::destroyed, 1);
    EXPECT_EQ(g_module.GetLockCount(), 0);

    DummyHooks::rootInitResult = E_ACCESSDENIED;
    object = reinterpret_cast<CComObject<CDummy>*>(0x1234);
    EXPECT_EQ(CComObject<CDummy>::CreateInstance(&object), E_ACCESSDENIED);
    EXPECT_EQ(object, nullptr);
    // The counters were not reset in between: 1 from the object above and 1 from this failed
    // creation.
    EXPECT_EQ(DummyHooks::destroyed, 2);
    EXPECT_EQ(g_module.GetLockCount(), 0);
}

}  // namespace

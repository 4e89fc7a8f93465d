// The server DLL loaded the way COM loads it (LoadLibrary + GetProcAddress):
// its four exports, the cached class factory and the module's lock count,
// plain and aggregated creation, and the image itself (exports, imports,
// resources, version block, the registration record's own section).
//
// Every test loads the DLL afresh and frees it again, so each one starts from
// a module that has just been loaded: lock count 0, no factory yet.
//
//   module_server_test <path of UlmKORDEXAPODLL.dll>
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <winver.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/interface_classes.h"
#include "tests/module/record_expectations.h"
#include "tests/module/server_test_support.h"

using namespace server_test;

namespace {

using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();
using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

// Any value a function must overwrite with null.
void* const kStale = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5A5A5A50));

// {9C1B7E44-2F0A-4D8B-8E61-3A5C7D9E0B12}: a class this server does not have.
constexpr CLSID kOtherClsid = {
    0x9C1B7E44, 0x2F0A, 0x4D8B, {0x8E, 0x61, 0x3A, 0x5C, 0x7D, 0x9E, 0x0B, 0x12}};

WIN32_BEGIN_INTERFACE_CLASSES
// The controlling object of an aggregate, as a client of the class would
// write it: its own IUnknown, everything else from the inner object.
class TestOuter : public IUnknown {
public:
    // A query for IUnknown is answered with this object, so the aggregate has one identity. Any
    // other interface is forwarded to the inner object, and the reference for it is the one the
    // inner object takes, so nothing is added here.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (::IsEqualIID(iid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        // An inner object that wrongly delegates back to us would recurse
        // until the stack runs out; refuse the second visit instead.
        if (inner == nullptr || inQuery)
            return E_NOINTERFACE;
        // The flag covers just the forwarded call and is cleared right after it, so the next query
        // from the test goes through again. It is a plain bool, so queries must come from one
        // thread.
        inQuery = true;
        const HRESULT hr = inner->QueryInterface(iid, ppv);
        inQuery = false;
        return hr;
    }
    // Neither this nor Release destroys anything: the object lives on the test's stack, and the
    // count exists for the test to read. Dropping to 0 has no effect.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }

    // Starts at 1 for the test's own hold, so the tests expect 1 whenever no interface of the
    // aggregate is outstanding.
    std::atomic<long> refs{1};
    // Borrowed, with no reference of its own. While it is null, each query except the one for
    // IUnknown gets E_NOINTERFACE. A test sets it after creation and clears it before releasing
    // the inner object.
    IUnknown* inner = nullptr;
    bool inQuery = false;
};
WIN32_END_INTERFACE_CLASSES

class ServerTest : public ::testing::Test {
protected:
    // A fatal assertion here makes gtest skip the test body, yet TearDown still runs. The members
    // therefore start as null, and the module handle alone tells whether there is something to
    // free.
    void SetUp() override {
        // A module left loaded by an earlier test would carry its state over.
        ASSERT_EQ(::GetModuleHandleW(L"UlmKORDEXAPODLL.dll"), nullptr) << "the DLL is still loaded";
        module = ::LoadLibraryW(dllPath().c_str());
        ASSERT_NE(module, nullptr) << "LoadLibrary failed: " << ::GetLastError();
        canUnloadNow = exportOf<CanUnloadNowFn>(module, "DllCanUnloadNow");
        getClassObject = exportOf<GetClassObjectFn>(module, "DllGetClassObject");
        ASSERT_NE(canUnloadNow, nullptr);
        ASSERT_NE(getClassObject, nullptr);
    }
    // Gives back the one load SetUp took. Interface pointers point into the DLL, so a test must
    // have released its own before it returns.
    void TearDown() override {
        if (module != nullptr)
            ::FreeLibrary(module);
    }

    // Gets a factory reference that the caller must release. It checks with EXPECT because the
    // fatal ASSERT macros need a function returning void; a failure yields null, which callers
    // stop on with ASSERT_NE.
    IClassFactory* factory() {
        void* out = kStale;
        const HRESULT hr = getClassObject(kClsid, IID_IClassFactory, &out);
        EXPECT_EQ(hr, S_OK);
        return SUCCEEDED(hr) ? static_cast<IClassFactory*>(out) : nullptr;
    }

    HMODULE module = nullptr;
    CanUnloadNowFn canUnloadNow = nullptr;
    GetClassObjectFn getClassObject = nullptr;
};

// ---------------------------------------------------------------------------
// Exports.

struct ExportRow {
    const char* name;
    WORD ordinal;
};
// Shared by the lookup in the loaded module and by the walk through the export directory on disk,
// so a change to the export list is made here once for both. The counts and the ordinal 5 probe in
// those tests must follow it.
const ExportRow kExports[] = {
    {"DllCanUnloadNow", 1},
    {"DllGetClassObject", 2},
    {"DllRegisterServer", 3},
    {"DllUnregisterServer", 4},
};

TEST_F(ServerTest, EachExportIsFoundByItsNameAndByItsOrdinal) {
    for (const ExportRow& row : kExports) {
        SCOPED_TRACE(row.name);
        FARPROC byName = ::GetProcAddress(module, row.name);
        // MAKEINTRESOURCEA passes the number itself in place of a string pointer, which
        // GetProcAddress takes as a request by ordinal.
        FARPROC byOrdinal = ::GetProcAddress(module, MAKEINTRESOURCEA(row.ordinal));
        // Must come before the comparison: if both lookups failed, two nulls would compare equal
        // and the row would pass.
        ASSERT_NE(byName, nullptr);
        EXPECT_EQ(byName, byOrdinal);
    }
    // Nothing beyond the four, and no decorated stdcall names.
    EXPECT_EQ(::GetProcAddress(module, MAKEINTRESOURCEA(5)), nullptr);
    // In 32-bit stdcall decoration the suffix is the size of the arguments in bytes: three
    // pointers of 4 bytes make 12. GetProcAddress matches names exactly, so a decorated export
    // would be missed by clients asking for the plain name.
    EXPECT_EQ(::GetProcAddress(module, "DllGetClassObject@12"), nullptr);
    EXPECT_EQ(::GetProcAddress(module, "_DllGetClassObject@12"), nullptr);
    EXPECT_EQ(::GetProcAddress(module, "DllMain"), nullptr);
}

// ---------------------------------------------------------------------------
// DllGetClassObject and the lock count.

TEST_F(ServerTest, FreshModuleCanUnload) { EXPECT_EQ(canUnloadNow(), S_OK); }

// Keeps count of outside references: three requests take three, and the module may report S_OK
// only when the last of them is released. S_FALSE is the COM answer for a module still in use.
TEST_F(ServerTest, TwoRequestsGiveTheSameFactoryThatHoldsTheModuleUntilReleased) {
    void* first = kStale;
    void* second = kStale;
    ASSERT_EQ(getClassObject(kClsid, IID_IClassFactory, &first), S_OK);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    ASSERT_EQ(getClassObject(kClsid, IID_IClassFactory, &second), S_OK);
    EXPECT_EQ(first, second);
    // Its IUnknown is the same object.
    void* unknown = kStale;
    ASSERT_EQ(getClassObject(kClsid, IID_IUnknown, &unknown), S_OK);
    // The void pointer has to go back to the type it was requested as before it is converted to
    // IUnknown; only then is the comparison one of object identity.
    EXPECT_EQ(unknown, static_cast<IUnknown*>(static_cast<IClassFactory*>(first)));

    // Of the three references, the ones in unknown and second go first, leaving the one in first
    // to hold the lock.
    static_cast<IUnknown*>(unknown)->Release();
    static_cast<IClassFactory*>(second)->Release();
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "one outside reference is still held";
    static_cast<IClassFactory*>(first)->Release();
    EXPECT_EQ(canUnloadNow(), S_OK);

    // The cache keeps the factory: a later request is the same object again
    // and takes the lock again.
    void* third = kStale;
    ASSERT_EQ(getClassObject(kClsid, IID_IClassFactory, &third), S_OK);
    // The pointer in first no longer owns a reference here; its value is compared but not called
    // through.
    EXPECT_EQ(third, first);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    static_cast<IClassFactory*>(third)->Release();
    EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(ServerTest, RefusedRequestsClearTheOutPointerAndTakeNoLock) {
    struct Row {
        const char* what;
        CLSID clsid;
        IID iid;
        HRESULT expected;
    };
    // Each row has one thing wrong. The first three ask for an interface the factory does serve,
    // so only the class can cause the refusal; the last two name the right class, so only the
    // interface can.
    const Row rows[] = {
        {"another class", kOtherClsid, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"the null class", CLSID_NULL, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {"the interface id as class", kIidUlmKordexApo, IID_IUnknown, CLASS_E_CLASSNOTAVAILABLE},
        {"an interface the factory lacks", kClsid, IID_IDispatch, E_NOINTERFACE},
        {"the object's interface from the factory", kClsid, kIidUlmKordexApo, E_NOINTERFACE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Filled with a non-null value anew for each row, so the null check proves that the call
        // wrote to it.
        void* out = kStale;
        EXPECT_EQ(getClassObject(row.clsid, row.iid, &out), row.expected);
        EXPECT_EQ(out, nullptr);
        // Checked inside the loop so that a lock left behind is reported under the row that caused
        // it.
        EXPECT_EQ(canUnloadNow(), S_OK);
    }
    // With no out pointer there is nothing to clear, so the result code and the lock count are all
    // that can be checked.
    EXPECT_EQ(getClassObject(kClsid, IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(canUnloadNow(), S_OK);
}

// Races eight threads for the very first request of a freshly loaded module, the one moment when
// the factory does not exist yet. Two factories made at once would show up as differing pointers.
TEST_F(ServerTest, ConcurrentFirstRequestsMakeOneFactory) {
    constexpr int kThreads = 8;
    // Sized before any thread starts, so each thread writes its own element and the storage does
    // not move under the others.
    std::vector<void*> results(kThreads, kStale);
    std::vector<HRESULT> codes(kThreads, E_FAIL);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop changes it while the threads run; the
        // rest is shared by reference and outlives them thanks to the joins below.
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            // Spins until all eight have arrived, so the requests begin close together. Without it
            // the first thread could be finished before the last one was started.
            while (ready.load() < kThreads) {
            }
            codes[i] = getClassObject(kClsid, IID_IClassFactory, &results[i]);
        });
    }
    // The results are plain memory, so they may be read only after every writer has ended.
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < kThreads; ++i) {
        // Fatal, because the loop below calls Release through each pointer, and a failed request
        // would not have left a usable one.
        ASSERT_EQ(codes[i], S_OK) << "thread " << i;
        EXPECT_EQ(results[i], results[0]) << "thread " << i;
    }
    for (void* f : results)
        static_cast<IClassFactory*>(f)->Release();
    EXPECT_EQ(canUnloadNow(), S_OK) << "every reference and its lock were given back";
}

// ---------------------------------------------------------------------------
// LockServer and live objects.

TEST_F(ServerTest, LockServerHoldsTheModuleUntilBalanced) {
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    // The reference is dropped before the count is read, so that the two server locks are all that
    // can be holding the module.
    f->Release();
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "two server locks are held";

    // Each unlock goes through a newly requested factory reference. The locks must therefore
    // belong to the module and survive the release of the reference they were taken through: 2,
    // then 1, then 0.
    f = factory();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    f->Release();
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "one server lock is still held";

    f = factory();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    f->Release();
    EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(ServerTest, LiveObjectsHoldTheModule) {
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    void* a = kStale;
    void* b = kStale;
    // The first object is requested as IUnknown, so its pointer is already its identity. The
    // second is requested through another interface and has to be queried for IUnknown before the
    // two can be compared.
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IUnknown, &a), S_OK);
    ASSERT_EQ(f->CreateInstance(nullptr, kIidUlmKordexApo, &b), S_OK);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // With the factory reference gone, the S_FALSE that follows can come only from the two
    // objects.
    f->Release();
    EXPECT_EQ(canUnloadNow(), S_FALSE);

    // Two objects, each with an identity of its own.
    void* bUnknown = nullptr;
    ASSERT_EQ(static_cast<IUnknown*>(b)->QueryInterface(IID_IUnknown, &bUnknown), S_OK);
    EXPECT_NE(bUnknown, a);
    // Gives back the reference the query added; otherwise the last Release of b would not be its
    // final one and the module would stay locked.
    static_cast<IUnknown*>(bUnknown)->Release();

    static_cast<IUnknown*>(a)->Release();
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "one object is still alive";
    static_cast<IUnknown*>(b)->Release();
    EXPECT_EQ(canUnloadNow(), S_OK);
}

// ---------------------------------------------------------------------------
// Plain creation.

TEST_F(ServerTest, CreateInstanceGivesEachObjectInterfaceWithOneIdentity) {
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    // Makes a new object for each interface as the first one requested, then walks from it to each
    // of the others, so every ordered pair in the table is covered, including an interface asked
    // for itself.
    for (const NamedIid& requested : kObjectInterfaces) {
        SCOPED_TRACE(requested.name);
        void* object = kStale;
        ASSERT_EQ(f->CreateInstance(nullptr, requested.iid, &object), S_OK);
        ASSERT_NE(object, nullptr);
        IUnknown* identity = nullptr;
        // The cast from void is valid for whichever interface was requested, since each COM
        // interface begins with the three IUnknown methods.
        ASSERT_EQ(static_cast<IUnknown*>(object)->QueryInterface(
                      IID_IUnknown, reinterpret_cast<void**>(&identity)),
                  S_OK);
        for (const NamedIid& other : kObjectInterfaces) {
            SCOPED_TRACE(other.name);
            void* p = nullptr;
            ASSERT_EQ(static_cast<IUnknown*>(object)->QueryInterface(other.iid, &p), S_OK);
            IUnknown* viaOther = nullptr;
            ASSERT_EQ(static_cast<IUnknown*>(p)->QueryInterface(
                          IID_IUnknown, reinterpret_cast<void**>(&viaOther)),
                      S_OK);
            // COM requires a query for IUnknown to give the same pointer through any interface of
            // an object; clients compare these pointers to tell objects apart.
            EXPECT_EQ(viaOther, identity);
            viaOther->Release();
            static_cast<IUnknown*>(p)->Release();
        }
        // Two references remain for this object, the identity and the one from creation. A missed
        // one in either loop would show in the unload check at the end.
        identity->Release();
        static_cast<IUnknown*>(object)->Release();
    }
    f->Release();
    EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST_F(ServerTest, CreateInstanceForAMissingInterfaceCreatesNothing) {
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    // A CLSID and an IID are both plain GUIDs, so another class's id can stand in the table as an
    // interface nobody implements.
    const NamedIid missing[] = {
        {"IDispatch", IID_IDispatch},
        {"IClassFactory", IID_IClassFactory},
        {"IAudioSystemEffects", kIidAudioSystemEffects},
        {"another class's id", kOtherClsid},
    };
    for (const NamedIid& row : missing) {
        SCOPED_TRACE(row.name);
        void* out = kStale;
        EXPECT_EQ(f->CreateInstance(nullptr, row.iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);
    f->Release();
    EXPECT_EQ(canUnloadNow(), S_OK) << "a failed creation left a module lock behind";
}

// ---------------------------------------------------------------------------
// Aggregation.

TEST_F(ServerTest, AggregatedObjectDelegatesToItsOuterObject) {
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    TestOuter outer;
    void* created = kStale;
    // An aggregate has to be created through IUnknown: the pointer returned is the one handle by
    // which the outer object controls the inner one's lifetime. A counted reference back to the
    // outer object would form a cycle that keeps both alive.
    ASSERT_EQ(f->CreateInstance(&outer, IID_IUnknown, &created), S_OK);
    f->Release();
    IUnknown* inner = static_cast<IUnknown*>(created);
    ASSERT_NE(inner, nullptr);
    EXPECT_NE(inner, static_cast<IUnknown*>(&outer));
    EXPECT_EQ(outer.refs.load(), 1) << "creation must not reference the outer object";
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "the aggregated object holds the module";

    // The inner IUnknown is the aggregate's own, non-delegating one.
    void* self = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IUnknown, &self), S_OK);
    // Fatal, since everything below relies on this pointer being the inner object's own. The query
    // added a reference to the inner object, not to the outer one, which the count of 1 after the
    // release confirms.
    ASSERT_EQ(self, inner) << "the outer object was handed a delegating IUnknown";
    static_cast<IUnknown*>(self)->Release();
    EXPECT_EQ(outer.refs.load(), 1);
    void* none = kStale;
    EXPECT_EQ(inner->QueryInterface(IID_IDispatch, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    // Every interface of the object comes through the outer object and
    // answers for it.
    outer.inner = inner;
    for (const NamedIid& row : kObjectInterfaces) {
        // The outer object answers IUnknown itself, so that row would not reach the inner object.
        if (::IsEqualIID(row.iid, IID_IUnknown))
            continue;
        SCOPED_TRACE(row.name);
        void* p = nullptr;
        // The call goes from the outer object to the inner one, whose interface then adds its
        // reference to the outer object: the count goes from 1 to 2.
        ASSERT_EQ(outer.QueryInterface(row.iid, &p), S_OK);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(outer.refs.load(), 2) << "the interface's reference is the outer object's";
        IUnknown* identity = nullptr;
        // The interface delegates the query back to the outer object, which returns itself and
        // counts one more, so 2 becomes 3.
        ASSERT_EQ(static_cast<IUnknown*>(p)->QueryInterface(IID_IUnknown,
                                                            reinterpret_cast<void**>(&identity)),
                  S_OK);
        EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
        EXPECT_EQ(outer.refs.load(), 3);
        // From 3, this release gives 2, the AddRef through the interface gives 3 again, and the
        // two releases through it give 1. Each step lands on the outer count only if the interface
        // delegates AddRef and Release.
        identity->Release();
        static_cast<IUnknown*>(p)->AddRef();
        EXPECT_EQ(outer.refs.load(), 3);
        static_cast<IUnknown*>(p)->Release();
        static_cast<IUnknown*>(p)->Release();
        EXPECT_EQ(outer.refs.load(), 1);
    }
    // Cut before the inner object is destroyed, so the outer object is not left with a dangling
    // pointer.
    outer.inner = nullptr;

    // Just the creation reference is left by now, so a result above 0 would mean that one of the
    // queries above leaked a reference to the inner object.
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(canUnloadNow(), S_OK) << "releasing the inner object destroys the aggregate";
    EXPECT_EQ(outer.refs.load(), 1);
}

TEST_F(ServerTest, AggregationWithAnotherInterfaceIsRefusedAndCreatesNothing) {
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    TestOuter outer;
    for (const NamedIid& row : kObjectInterfaces) {
        // IUnknown is the one interface an aggregate may be created with, so it has no place among
        // the refusals.
        if (::IsEqualIID(row.iid, IID_IUnknown))
            continue;
        SCOPED_TRACE(row.name);
        void* out = kStale;
        EXPECT_EQ(f->CreateInstance(&outer, row.iid, &out), CLASS_E_NOAGGREGATION);
        EXPECT_EQ(out, nullptr);
        // A refused creation must leave the outer object as it was, with no reference kept from
        // the attempt.
        EXPECT_EQ(outer.refs.load(), 1);
    }
    void* out = kStale;
    // The object lacks this interface as well, so the expected code also fixes the order of the
    // checks: the aggregation rule is applied before the interface is looked up, and the answer is
    // not E_NOINTERFACE.
    EXPECT_EQ(f->CreateInstance(&outer, IID_IDispatch, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    f->Release();
    EXPECT_EQ(canUnloadNow(), S_OK);
}

// ---------------------------------------------------------------------------
// The image in memory: resources and the registration record.

TEST_F(ServerTest, CarriesItsScriptsTypeLibraryAndVersionAsResources) {
    struct Row {
        const wchar_t* type;
        const wchar_t* name;
        const char* what;
    };
    const Row rows[] = {
        {L"REGISTRY", MAKEINTRESOURCEW(101), "REGISTRY 101"},
        {L"REGISTRY", MAKEINTRESOURCEW(102), "REGISTRY 102"},
        {L"TYPELIB", MAKEINTRESOURCEW(1), "TYPELIB 1"},
        {MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1), "version 1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // FindResourceW takes the name before the type, the reverse of the order in the rows.
        HRSRC found = ::FindResourceW(module, row.name, row.type);
        ASSERT_NE(found, nullptr);
        EXPECT_GT(::SizeofResource(module, found), 0u);
    }
    // The AppID script is the one that names the AppID; the class script the
    // one that names the class.
    auto scriptText = [&](WORD id) {
        // A missing script gives an empty string, so the searches below fail as ordinary
        // expectations. They look for single-byte text, which is how the scripts must be stored.
        HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(id), L"REGISTRY");
        if (found == nullptr)
            return std::string();
        const char* data = static_cast<const char*>(::LockResource(::LoadResource(module, found)));
        // Resource data carries no terminating zero, so the length has to come from
        // SizeofResource. The bytes belong to the module and are copied; nothing needs freeing.
        return std::string(data, ::SizeofResource(module, found));
    };
    EXPECT_NE(scriptText(101).find("%APPID%"), std::string::npos);
    EXPECT_NE(scriptText(101).find("UlmKORDEXAPODLL.DLL"), std::string::npos);
    EXPECT_NE(scriptText(102).find("B4BBA540-84DE-4F96-9000-05D9ADB4D67A"), std::string::npos);
}

// Finds a section header by exact name, or returns null. The result points into the headers passed
// in and lives as long as they do.
const IMAGE_SECTION_HEADER* findSection(const IMAGE_NT_HEADERS* nt, const char* name) {
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        // A section name fills up to eight bytes and has no terminator when it uses them all. The
        // ninth byte stays zero, so strcmp stops in either case.
        char sectionName[IMAGE_SIZEOF_SHORT_NAME + 1] = {};
        std::memcpy(sectionName, section->Name, IMAGE_SIZEOF_SHORT_NAME);
        if (std::strcmp(sectionName, name) == 0)
            return section;
    }
    return nullptr;
}

TEST_F(ServerTest, RegistrationRecordIsFilledInItsOwnSectionAtLoad) {
    // Looked at right after the load, before any export has run.
    const BYTE* base = reinterpret_cast<const BYTE*>(module);
    // A module handle is the address the image is mapped at, so the headers are read straight from
    // memory, and section addresses are offsets from the same base.
    const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_SECTION_HEADER* section = findSection(nt, "RT_DATA");
    ASSERT_NE(section, nullptr) << "no RT_DATA section";
    EXPECT_EQ(section->Characteristics & IMAGE_SCN_MEM_EXECUTE, 0u);
    EXPECT_NE(section->Characteristics & IMAGE_SCN_MEM_READ, 0u);
    // Either size can be the larger: the raw size is rounded up to the file alignment, while the
    // virtual size can include a zero-filled tail that is not in the file.
    const DWORD size = std::max(section->Misc.VirtualSize, section->SizeOfRawData);
    ASSERT_GE(size, sizeof(APO_REG_PROPERTIES));

    // The section holds the record and nothing that looks like a second one.
    const BYTE* data = base + section->VirtualAddress;
    std::vector<DWORD> offsets;
    // Steps by 4 because a GUID starts with a 4-byte field and is aligned to it. The bound
    // requires a whole record to fit after each offset, so the copy below stays within the
    // section.
    for (DWORD at = 0; at + sizeof(APO_REG_PROPERTIES) <= size; at += 4) {
        if (std::memcmp(data + at, &kClsid, sizeof kClsid) == 0)
            offsets.push_back(at);
    }
    // Fatal, since the next line uses the first offset. An empty list would mean the record was
    // not filled in by the time the load returned.
    ASSERT_EQ(offsets.size(), 1u) << "the class GUID should start exactly one record";
    APO_REG_PROPERTIES record;
    std::memcpy(&record, data + offsets[0], sizeof record);
    expectProductRecord(record);
}

// ---------------------------------------------------------------------------
// The image on disk: export and import directories, version block.

class PeImage {
public:
    // Takes over the file's bytes and checks the two signatures; whatever it refuses leaves the
    // header pointer null. The 0x200 bytes demanded after the header offset leave room for the NT
    // headers: with an offset of 0x80 the file must have at least 0x280 bytes.
    explicit PeImage(std::vector<BYTE> bytes) : m_bytes(std::move(bytes)) {
        if (m_bytes.size() < sizeof(IMAGE_DOS_HEADER))
            return;
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(m_bytes.data());
        if (dos->e_magic != IMAGE_DOS_SIGNATURE ||
            static_cast<size_t>(dos->e_lfanew) + 0x200 > m_bytes.size())
            return;
        m_nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(m_bytes.data() + dos->e_lfanew);
        if (m_nt->Signature != IMAGE_NT_SIGNATURE)
            m_nt = nullptr;
    }

    // Must be true before any other method is called, as they all go through the header pointer
    // unchecked; nt() would merely return null.
    bool valid() const { return m_nt != nullptr; }
    const IMAGE_NT_HEADERS* nt() const { return m_nt; }

    IMAGE_DATA_DIRECTORY directory(int index) const {
        // The optional header of this width: PE32 for 32-bit, PE32+ for 64-bit.
        return m_nt->OptionalHeader.DataDirectory[index];
    }

    // The file bytes at an RVA, or null when it lies outside every section.
    const BYTE* at(DWORD rva) const {
        const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(m_nt);
        for (WORD i = 0; i < m_nt->FileHeader.NumberOfSections; ++i, ++section) {
            // The raw size is the limit because the file holds no bytes for a zero-filled tail.
            // For a section at RVA 0x1000 stored at file offset 0x400, RVA 0x1010 is at offset
            // 0x410.
            if (rva >= section->VirtualAddress &&
                rva < section->VirtualAddress + section->SizeOfRawData) {
                const size_t offset = section->PointerToRawData + (rva - section->VirtualAddress);
                return offset < m_bytes.size() ? m_bytes.data() + offset : nullptr;
            }
        }
        return nullptr;
    }
    // Reads a zero-terminated string, such as a DLL or export name. An RVA with no file bytes
    // gives an empty string, so a comparison with a real name fails.
    std::string text(DWORD rva) const {
        const BYTE* p = at(rva);
        return p != nullptr ? std::string(reinterpret_cast<const char*>(p)) : std::string();
    }

private:
    std::vector<BYTE> m_bytes;
    // Points into m_bytes, so it is valid only while this object keeps that buffer unchanged.
    const IMAGE_NT_HEADERS* m_nt = nullptr;
};

TEST(ServerImage, ExportDirectoryHoldsTheFourEntryPointsByOrdinal) {
    PeImage image(readFile(dllPath()));
    ASSERT_TRUE(image.valid());
    EXPECT_NE(image.nt()->FileHeader.Characteristics & IMAGE_FILE_DLL, 0);
    const IMAGE_DATA_DIRECTORY dir = image.directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    // The file is not mapped as the loader would map it, so every RVA has to be translated by at()
    // first. This includes the tables that the directory itself points to.
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(image.at(dir.VirtualAddress));
    ASSERT_NE(exports, nullptr);
    EXPECT_EQ(lower(widen(image.text(exports->Name))), L"ulmkordexapodll.dll");
    EXPECT_EQ(exports->Base, 1u);
    EXPECT_EQ(exports->NumberOfFunctions, 4u);
    ASSERT_EQ(exports->NumberOfNames, 4u);
    // Parallel arrays: entry i of the first is the RVA of a name, and entry i of the second
    // belongs to that name.
    const auto* names = reinterpret_cast<const DWORD*>(image.at(exports->AddressOfNames));
    const auto* ordinals = reinterpret_cast<const WORD*>(image.at(exports->AddressOfNameOrdinals));
    ASSERT_NE(names, nullptr);
    ASSERT_NE(ordinals, nullptr);
    for (const ExportRow& row : kExports) {
        SCOPED_TRACE(row.name);
        bool found = false;
        for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
            if (image.text(names[i]) == row.name) {
                found = true;
                // The table stores an index counted from zero, and the base turns it into the
                // public ordinal: DllUnregisterServer is stored as 3, and 3 + 1 gives 4.
                EXPECT_EQ(ordinals[i] + exports->Base, row.ordinal);
            }
        }
        EXPECT_TRUE(found);
    }
}

TEST(ServerImage, ImportsOnlySystemDlls) {
    PeImage image(readFile(dllPath()));
    ASSERT_TRUE(image.valid());
    // The DLLs every Windows installation carries in its system folder.
    const std::set<std::string> system = {
        "kernel32.dll", "user32.dll",  "advapi32.dll", "ole32.dll",  "oleaut32.dll", "msvcrt.dll",
        "shell32.dll",  "shlwapi.dll", "version.dll",  "rpcrt4.dll", "ntdll.dll",    "gdi32.dll",
    };
    wchar_t systemFolder[MAX_PATH] = {};
    ::GetSystemDirectoryW(systemFolder, MAX_PATH);

    const IMAGE_DATA_DIRECTORY dir = image.directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    const auto* descriptor =
        reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(image.at(dir.VirtualAddress));
    ASSERT_NE(descriptor, nullptr);
    std::vector<std::string> imported;
    // The import table has no count; it ends with a zeroed descriptor. Names are lowered because
    // their case varies between linkers and the set above is in lower case.
    for (; descriptor->Name != 0; ++descriptor)
        imported.push_back(narrow(lower(widen(image.text(descriptor->Name)))));
    ASSERT_FALSE(imported.empty());
    // Guards the walk itself: finding a DLL that is certain to be there shows that real names were
    // read.
    EXPECT_NE(std::find(imported.begin(), imported.end(), "kernel32.dll"), imported.end());
    for (const std::string& name : imported) {
        SCOPED_TRACE(name);
        EXPECT_EQ(system.count(name), 1u) << "not a system DLL";
        const std::wstring inSystem = std::wstring(systemFolder) + L"\\" + widen(name);
        EXPECT_NE(::GetFileAttributesW(inSystem.c_str()), INVALID_FILE_ATTRIBUTES)
            << "not in the system folder";
    }
    // No DLL loaded later behind the loader's back either.
    EXPECT_EQ(image.directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).Size, 0u);
}

// Looks up one string of the version block and copies it, as the value found points into the
// block. A missing entry comes back as visible text, so a failed comparison shows the cause. The
// path holds the language and code page, 0409 and 04B0, which the test below checks against the
// translation entry.
std::wstring versionString(const std::vector<BYTE>& block, const wchar_t* name) {
    void* value = nullptr;
    UINT length = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!::VerQueryValueW(block.data(), path.c_str(), &value, &length) || value == nullptr)
        return L"<missing>";
    return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(ServerImage, VersionBlockNamesTheProductAndVersion) {
    DWORD handle = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(dllPath().c_str(), &handle);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> block(size);
    ASSERT_TRUE(::GetFileVersionInfoW(dllPath().c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The root path yields the fixed part of the block. The pointer leads into the buffer and must
    // not outlive it.
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010001u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010001u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000000u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));
    // Only the bits set in the mask are meaningful, so the others are left out of the check.
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u)
        << "no debug, pre-release or patched flags";

    // One translation: US English, Unicode.
    WORD* translation = nullptr;
    ASSERT_TRUE(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                                 reinterpret_cast<void**>(&translation), &length));
    // The length is in bytes here: one pair of 16-bit values makes 4, and a second translation
    // would make it 8.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 0x04B0);

    struct Row {
        const wchar_t* name;
        const wchar_t* expected;
    };
    const Row exact[] = {
        {L"FileVersion", L"1.1.0.0"},
        {L"ProductVersion", L"1.1.0.0"},
        {L"FileDescription", L"ULMAREN Brightwave"},
        {L"ProductName", L"ULMAREN Brightwave"},
    };
    for (const Row& row : exact)
        EXPECT_EQ(versionString(block, row.name), row.expected) << narrow(row.name);
    // The maker, a copyright notice and the module's file name.
    EXPECT_NE(lower(versionString(block, L"CompanyName")).find(L"ulmaren"), std::wstring::npos);
    EXPECT_NE(versionString(block, L"LegalCopyright").find(L"Copyright"), std::wstring::npos);
    EXPECT_NE(lower(versionString(block, L"LegalCopyright")).find(L"ulmaren"), std::wstring::npos);
    // Compared in lower case, since Windows file names do not depend on case.
    EXPECT_EQ(lower(versionString(block, L"InternalName")), L"ulmkordexapodll.dll");
    EXPECT_EQ(lower(versionString(block, L"OriginalFilename")), L"ulmkordexapodll.dll");
}

}  // namespace

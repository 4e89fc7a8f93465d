// The object as the engine first meets it: the interfaces it answers and the
// slot order of their tables (called through the raw tables, with the
// engine's calling convention), Initialize with every record the engine can
// pass, and what a discovery-only Initialize leaves undone.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "identity/registration_record.h"
#include "tests/apo/apo_test_support.h"

using namespace apotest;

namespace {

// Picks between the two sets of record sizes below. The Initialize records hold pointers, so their
// sizes differ between a 32-bit and a 64-bit build.
constexpr bool kIs64 = sizeof(void*) == 8;

// Every test starts without a settings key, which the object takes as switched off. A test that
// wants effects must call setSwitch(1) itself, and the next SetUp clears what it left behind.
class LifecycleTest : public testing::Test {
protected:
    void SetUp() override { deleteSettingsKey(); }
};

// ---------------------------------------------------------------------------
// Interfaces

struct Answered {
    // Only a label for SCOPED_TRACE, so that a failure inside a loop says which interface it was.
    const char* name;
    IID iid;
};

// Serves as both the starting points and the targets of the identity test. IUnknown is a row of
// its own, so it goes through the same checks as the named interfaces.
const Answered kAnswered[] = {
    {"IUnknown", IID_IUnknown},
    {"IUlmKORDEXAPO", __uuidof(IUlmKORDEXAPO)},
    {"IAudioSystemEffects2", __uuidof(IAudioSystemEffects2)},
    {"IAudioProcessingObjectRT", __uuidof(IAudioProcessingObjectRT)},
    {"IAudioProcessingObject", __uuidof(IAudioProcessingObject)},
    {"IAudioProcessingObjectConfiguration", __uuidof(IAudioProcessingObjectConfiguration)},
};

// Returns a borrowed pointer, or null if the query fails. The reference that QueryInterface added
// is dropped at once, so callers must not release the result and may use it only while something
// else keeps the object alive. The cast works for any interface, since every COM table begins with
// the IUnknown methods.
void* queryRaw(IUnknown* from, REFIID iid) {
    void* p = nullptr;
    if (from->QueryInterface(iid, &p) != S_OK)
        return nullptr;
    static_cast<IUnknown*>(p)->Release();  // the object holds itself alive through `from`
    return p;
}

TEST_F(LifecycleTest, EveryAnsweredInterfaceReachesEveryOtherWithOneIdentity) {
    Apo object;
    // COM identifies an object by its IUnknown pointer, so this one value is what each later
    // IID_IUnknown query has to return.
    IUnknown* identity = static_cast<IUnknown*>(queryRaw(object.unknown(), IID_IUnknown));
    ASSERT_NE(identity, nullptr);
    // IUnknown is answered through the first entry of the map.
    EXPECT_EQ(identity, queryRaw(object.unknown(), __uuidof(IUlmKORDEXAPO)));
    for (const Answered& from : kAnswered) {
        SCOPED_TRACE(from.name);
        IUnknown* start = static_cast<IUnknown*>(queryRaw(object.unknown(), from.iid));
        ASSERT_NE(start, nullptr);
        for (const Answered& to : kAnswered) {
            SCOPED_TRACE(to.name);
            // Covers every ordered pair, 6 x 6 = 36, including each interface to itself. Equal
            // pointers for interfaces other than IUnknown ask more than COM does: an interface
            // allocated afresh on each query would fail here.
            EXPECT_EQ(queryRaw(start, to.iid), queryRaw(object.unknown(), to.iid));
        }
        EXPECT_EQ(queryRaw(start, IID_IUnknown), identity);
    }
}

TEST_F(LifecycleTest, InterfacesOutsideTheMapAreRefused) {
    Apo object;
    const Answered refused[] = {
        // The base interface of IAudioSystemEffects2 is not in the map.
        {"IAudioSystemEffects", __uuidof(IAudioSystemEffects)},
        {"IAudioMediaType", __uuidof(IAudioMediaType)},
        {"IClassFactory", IID_IClassFactory},
        {"IDispatch", IID_IDispatch},
    };
    for (const Answered& row : refused) {
        SCOPED_TRACE(row.name);
        // Starts as a non-null value, so the null check below proves that the refusal cleared the
        // caller's pointer and did not merely leave it alone.
        void* p = reinterpret_cast<void*>(static_cast<UINT_PTR>(1));
        EXPECT_EQ(object.unknown()->QueryInterface(row.iid, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_EQ(object.unknown()->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

// ---------------------------------------------------------------------------
// Raw tables: what the engine, compiled elsewhere, actually calls.

void* slotOf(void* itf, int index) {
    // A COM interface pointer points at a word that holds the address of the method table, hence
    // the two levels of indirection. The index is not checked against the table's length.
    void** table = *static_cast<void***>(itf);
    return table[index];
}

// Reads one table entry as a callable function. Nothing checks that Fn matches the method in that
// slot, so the caller must pair index and type correctly and pass the interface itself as the
// first argument.
template <class Fn>
Fn slot(void* itf, int index) {
    void* entry = slotOf(itf, index);
    Fn fn;
    static_assert(sizeof fn == sizeof entry, "function pointers are pointer-sized");
    // Copies the bits instead of casting, because C++ does not guarantee a conversion from an
    // object pointer to a function pointer. The assertion above makes sure that the copy fills the
    // whole pointer.
    std::memcpy(&fn, &entry, sizeof fn);
    return fn;
}

// In these types the object is an explicit first parameter. STDMETHODCALLTYPE matters on 32-bit
// x86, where the called method removes its arguments from the stack: a wrong parameter list there
// would unbalance it.
typedef HRESULT(STDMETHODCALLTYPE* QueryFn)(void*, REFIID, void**);
typedef ULONG(STDMETHODCALLTYPE* RefFn)(void*);
typedef HRESULT(STDMETHODCALLTYPE* NoArgFn)(void*);
typedef HRESULT(STDMETHODCALLTYPE* LatencyFn)(void*, HNSTIME*);
typedef HRESULT(STDMETHODCALLTYPE* RegPropsFn)(void*, APO_REG_PROPERTIES**);
typedef HRESULT(STDMETHODCALLTYPE* InitializeFn)(void*, UINT32, BYTE*);
typedef HRESULT(STDMETHODCALLTYPE* FormatFn)(void*, IAudioMediaType*, IAudioMediaType*,
                                             IAudioMediaType**);
typedef HRESULT(STDMETHODCALLTYPE* ChannelsFn)(void*, UINT32*);
typedef void(STDMETHODCALLTYPE* ProcessFn)(void*, UINT32, APO_CONNECTION_PROPERTY**, UINT32,
                                           APO_CONNECTION_PROPERTY**);
typedef UINT32(STDMETHODCALLTYPE* FramesFn)(void*, UINT32);
typedef HRESULT(STDMETHODCALLTYPE* LockFn)(void*, UINT32, APO_CONNECTION_DESCRIPTOR**, UINT32,
                                           APO_CONNECTION_DESCRIPTOR**);
typedef HRESULT(STDMETHODCALLTYPE* EffectsFn)(void*, GUID**, UINT*, HANDLE);

TEST_F(LifecycleTest, UnknownSlotsOfEveryInterfaceShareOneCountAndOneIdentity) {
    Apo object;
    void* identity = queryRaw(object.unknown(), IID_IUnknown);
    // Zero means that no row has been measured yet. A real count cannot be zero here, since the
    // object is still held.
    ULONG previous = 0;
    for (const Answered& row : kAnswered) {
        SCOPED_TRACE(row.name);
        void* itf = queryRaw(object.unknown(), row.iid);
        ASSERT_NE(itf, nullptr);
        void* viaSlot = nullptr;
        ASSERT_EQ(slot<QueryFn>(itf, 0)(itf, IID_IUnknown, &viaSlot), S_OK);
        EXPECT_EQ(viaSlot, identity);
        // With n references at rest, the query through slot 0 makes n + 1 and this release returns
        // n. AddRef in slot 1 then gives n + 1 and the last release n again, so each row leaves
        // the count as it found it and the rows can be compared.
        const ULONG afterQuery = slot<RefFn>(viaSlot, 2)(viaSlot);
        const ULONG up = slot<RefFn>(itf, 1)(itf);
        EXPECT_EQ(up, afterQuery + 1);
        EXPECT_EQ(slot<RefFn>(itf, 2)(itf), afterQuery);
        if (previous != 0) {
            EXPECT_EQ(afterQuery, previous) << "one count for the whole object";
        }
        previous = afterQuery;
    }
}

// Slots 0 to 2 belong to IUnknown, so an interface's own methods start at 3. The calls run in an
// order that gives neighbouring slots different expected answers, which exposes most shifts in the
// table.
TEST_F(LifecycleTest, ProcessingObjectSlotsAreInTheEngineOrder) {
    Apo object;
    void* itf = object.apo();

    EXPECT_EQ(slot<NoArgFn>(itf, 3)(itf), S_OK);  // Reset

    // Minus one is not a latency the method should give, so reading zero afterwards shows that the
    // call wrote it.
    HNSTIME time = -1;
    EXPECT_EQ(slot<LatencyFn>(itf, 4)(itf, &time), S_OK);  // GetLatency
    EXPECT_EQ(time, 0);

    APO_REG_PROPERTIES* props = nullptr;  // GetRegistrationProperties
    ASSERT_EQ(slot<RegPropsFn>(itf, 5)(itf, &props), S_OK);
    ASSERT_NE(props, nullptr);
    EXPECT_TRUE(IsEqualCLSID(props->clsid, CLSID_UlmKORDEXAPO));
    // The method allocates the record and the caller owns it, to be freed with the COM task
    // allocator.
    CoTaskMemFree(props);

    // GetInputChannelCount before the object is initialised.
    UINT32 channels = 99;
    // Has to come before the call through slot 6: the same slot 9 answers S_OK once the object is
    // initialised, and the change ties the two slots together.
    EXPECT_EQ(slot<ChannelsFn>(itf, 9)(itf, &channels), APOERR_NOT_INITIALIZED);

    // Initialize: a wrong size is its own answer, then a real record.
    BYTE forty[40] = {};
    // The refusal must not count as an initialisation, otherwise the real record that follows
    // would be answered with APOERR_ALREADY_INITIALIZED.
    EXPECT_EQ(slot<InitializeFn>(itf, 6)(itf, sizeof forty, forty), E_INVALIDARG);
    std::vector<BYTE> record = initRecord(InitRecord::Effects2);
    EXPECT_EQ(slot<InitializeFn>(itf, 6)(itf, static_cast<UINT32>(record.size()), record.data()),
              S_OK);
    EXPECT_EQ(slot<ChannelsFn>(itf, 9)(itf, &channels), S_OK);

    // The two format methods: an unsupported opposite format gives S_FALSE.
    Ref<IAudioMediaType> good = mediaType(floatExtensible(48000));
    Ref<IAudioMediaType> bad = mediaType(pcm16(48000));
    // Both methods take the opposite format, the requested format and an out pointer, so one
    // function type serves both slots.
    for (int index : {7, 8}) {
        SCOPED_TRACE(index);
        Ref<IAudioMediaType> answer;
        EXPECT_EQ(slot<FormatFn>(itf, index)(itf, nullptr, good.get(), answer.put()), S_OK);
        // The requested format is the one just accepted, so S_FALSE can come only from the
        // opposite format.
        EXPECT_EQ(slot<FormatFn>(itf, index)(itf, bad.get(), good.get(), answer.put()), S_FALSE);
    }
}

TEST_F(LifecycleTest, ConfigurationRealTimeAndEffectsSlotsAreInTheEngineOrder) {
    Apo object;
    ASSERT_EQ(object.initialize(), S_OK);

    void* config = object.config();
    Ref<IAudioMediaType> type = mediaType(floatExtensible(48000));
    // One descriptor stands for both the input and the output connection, as the format and the
    // 480-frame maximum are the same on both sides.
    APO_CONNECTION_DESCRIPTOR descriptor{APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 0, 480, type.get(),
                                         0};
    APO_CONNECTION_DESCRIPTOR* ins[] = {&descriptor};
    APO_CONNECTION_DESCRIPTOR* outs[] = {&descriptor};
    // Zero inputs are refused without locking, which the successful lock on the next line
    // confirms. The third call then finds the object already locked.
    EXPECT_EQ(slot<LockFn>(config, 3)(config, 0, ins, 1, outs), APOERR_NUM_CONNECTIONS_INVALID);
    EXPECT_EQ(slot<LockFn>(config, 3)(config, 1, ins, 1, outs), S_OK);
    EXPECT_EQ(slot<LockFn>(config, 3)(config, 1, ins, 1, outs), APOERR_APO_LOCKED);

    // APOProcess: the switch is off, so the input comes out unchanged.
    void* rt = object.rt();
    std::vector<float> in = sine(480, 1000, 48000, 0.25f);
    // Filled with the stale marker, so a sample that APOProcess did not write differs from the
    // input.
    std::vector<float> out(in.size(), kStale);
    APO_CONNECTION_PROPERTY input{reinterpret_cast<UINT_PTR>(in.data()), 480, BUFFER_VALID, 0};
    // Starts with no valid frames and an invalid flag, so the checks after the call show that
    // APOProcess set both.
    APO_CONNECTION_PROPERTY output{reinterpret_cast<UINT_PTR>(out.data()), 0, BUFFER_INVALID, 0};
    APO_CONNECTION_PROPERTY* pin[] = {&input};
    APO_CONNECTION_PROPERTY* pout[] = {&output};
    slot<ProcessFn>(rt, 3)(rt, 1, pin, 1, pout);
    EXPECT_TRUE(sameBits(in.data(), out.data(), in.size()));
    EXPECT_EQ(output.u32ValidFrameCount, 480u);
    EXPECT_EQ(output.u32BufferFlags, BUFFER_VALID);
    // The two arguments differ from each other and from the locked 480, so an answer taken from
    // the lock instead of the argument would show.
    EXPECT_EQ(slot<FramesFn>(rt, 4)(rt, 441), 441u);  // CalcInputFrames
    EXPECT_EQ(slot<FramesFn>(rt, 5)(rt, 447), 447u);  // CalcOutputFrames

    EXPECT_EQ(slot<NoArgFn>(config, 4)(config), S_OK);  // UnlockForProcess
    EXPECT_EQ(slot<NoArgFn>(config, 4)(config), APOERR_ALREADY_UNLOCKED);

    void* effects = object.effects();
    // Junk values for the pointer and the count. With the switch off the call must overwrite both:
    // an empty list is a count of zero and a null pointer, with nothing to free.
    GUID* ids = reinterpret_cast<GUID*>(static_cast<UINT_PTR>(1));
    UINT count = 7;
    EXPECT_EQ(slot<EffectsFn>(effects, 3)(effects, &ids, &count, nullptr), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(ids, nullptr);
    EXPECT_EQ(slot<EffectsFn>(effects, 3)(effects, nullptr, &count, nullptr), E_POINTER);
}

// ---------------------------------------------------------------------------
// Initialize

TEST_F(LifecycleTest, InitializeAcceptsOnlyTheRecordSizesOfThisWidth) {
    struct Row {
        const char* name;
        UINT32 size;
        HRESULT expected;
    };
    const UINT32 effects = sizeof(APOInitSystemEffects);
    const UINT32 effects2 = sizeof(APOInitSystemEffects2);
    // The base record is 4 + 16 = 20 bytes. On 32 bits four pointers make 36; on 64 bits it is
    // padded to 24 and four pointers make 56. The second record adds 28 bytes: 36 + 28 = 64, and
    // 56 + 28 = 84, padded to 88. The rows for the other width rely on these literals.
    ASSERT_EQ(effects, kIs64 ? 56u : 36u);
    ASSERT_EQ(effects2, kIs64 ? 88u : 64u);
    const Row rows[] = {
        {"APOInitSystemEffects", effects, S_OK},
        {"APOInitSystemEffects2", effects2, S_OK},
        {"the other width's APOInitSystemEffects", kIs64 ? 36u : 56u, E_INVALIDARG},
        {"the other width's APOInitSystemEffects2", kIs64 ? 64u : 88u, E_INVALIDARG},
        {"40 bytes (the extensible format's size)", 40, E_INVALIDARG},
        {"APOInitBaseStruct alone", sizeof(APOInitBaseStruct), E_INVALIDARG},
        {"zero", 0, E_INVALIDARG},
        {"one byte short", effects2 - 1, E_INVALIDARG},
        {"one byte long", effects2 + 1, E_INVALIDARG},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Room for every size; the record at the start is a real one.
        std::vector<BYTE> data = initRecord(InitRecord::Effects2);
        // The largest size passed is 89, one byte over the 64-bit record, so reading as many bytes
        // as a row claims stays inside the buffer.
        data.resize(128, 0);
        // A new object for each row, because an accepted record would make every later row fail as
        // already initialised.
        Apo object;
        EXPECT_EQ(object.apo()->Initialize(row.size, data.data()), row.expected);
        UINT32 channels = 0;
        if (row.expected == S_OK) {
            EXPECT_EQ(object.apo()->GetInputChannelCount(&channels), S_OK);
        } else {
            // A refused record leaves the object free for a good one.
            EXPECT_EQ(object.apo()->GetInputChannelCount(&channels), APOERR_NOT_INITIALIZED);
            EXPECT_EQ(object.initialize(), S_OK);
        }
    }
}

TEST_F(LifecycleTest, NullDataIsRefusedBeforeTheSize) {
    // Sizes 40 and 0 are wrong in themselves, yet the answer is still E_POINTER and not
    // E_INVALIDARG, which fixes the order of the two checks.
    for (UINT32 size : {UINT32(sizeof(APOInitSystemEffects2)), UINT32(sizeof(APOInitSystemEffects)),
                        UINT32(40), UINT32(0)}) {
        SCOPED_TRACE(size);
        Apo object;
        EXPECT_EQ(object.apo()->Initialize(size, nullptr), E_POINTER);
        EXPECT_EQ(object.initialize(), S_OK);
    }
}

TEST_F(LifecycleTest, SecondInitializeIsRefusedAfterItsArgumentChecks) {
    for (InitRecord first : {InitRecord::Effects, InitRecord::Effects2, InitRecord::Effects2Raw}) {
        Apo object;
        ASSERT_EQ(object.initialize(first), S_OK);
        // Well-formed records, discovery included, reach the state check and are refused there.
        // The malformed calls below still get their argument errors, so the arguments are checked
        // before the state.
        EXPECT_EQ(object.initialize(InitRecord::Effects), APOERR_ALREADY_INITIALIZED);
        EXPECT_EQ(object.initialize(InitRecord::Effects2), APOERR_ALREADY_INITIALIZED);
        EXPECT_EQ(object.initialize(InitRecord::Discovery), APOERR_ALREADY_INITIALIZED);
        BYTE forty[40] = {};
        EXPECT_EQ(object.apo()->Initialize(sizeof forty, forty), E_INVALIDARG);
        EXPECT_EQ(object.apo()->Initialize(sizeof(APOInitSystemEffects2), nullptr), E_POINTER);
    }
}

TEST_F(LifecycleTest, InitializeStartsOneWorkerThreadAndReleaseEndsIt) {
    // Taken before the object exists, so the count at the end must return to exactly this value.
    const DWORD before = threadCount();
    {
        Apo object;
        ASSERT_EQ(object.initialize(), S_OK);
        EXPECT_EQ(threadCount(), before + 1);
    }
    // Read as soon as the object's scope ends, with no wait. Release therefore has to wait until
    // the worker has finished; only signalling it to stop would make this check depend on timing.
    EXPECT_EQ(threadCount(), before);
}

TEST_F(LifecycleTest, DiscoveryOnlyDoesNothingElseAndLeavesInitializeOpen) {
    // The switch is on, so a real Initialize would report two effects.
    setSwitch(1);
    for (InitRecord discovery : {InitRecord::Discovery, InitRecord::DiscoveryRaw}) {
        Apo object;
        // Counted after the object is made, so the comparisons below measure what the Initialize
        // calls add and nothing from the construction.
        const DWORD threads = threadCount();
        ASSERT_EQ(object.initialize(discovery), S_OK);

        UINT32 channels = 0;
        EXPECT_EQ(object.apo()->GetInputChannelCount(&channels), APOERR_NOT_INITIALIZED);
        EXPECT_EQ(threadCount(), threads) << "no worker thread";
        EXPECT_TRUE(object.effectsList(nullptr).empty()) << "the switch is not read";
        // No configuration was loaded, so the core refuses the one a lock
        // would make from the all-zero record.
        EXPECT_EQ(object.lock(48000), E_FAIL);

        // A discovery-only Initialize may be repeated, and a real one follows.
        EXPECT_EQ(object.initialize(discovery), S_OK);
        ASSERT_EQ(object.initialize(InitRecord::Effects2), S_OK);
        EXPECT_EQ(object.apo()->GetInputChannelCount(&channels), S_OK);
        // Exactly one worker, although two discovery calls came before the real Initialize.
        EXPECT_EQ(threadCount(), threads + 1);
        EXPECT_EQ(object.effectsList(nullptr).size(), 2u);
        EXPECT_EQ(object.lock(48000), S_OK);
        EXPECT_EQ(object.initialize(InitRecord::Effects2), APOERR_ALREADY_INITIALIZED);
    }
}

TEST_F(LifecycleTest, InputChannelCountFollowsTheLock) {
    Apo object;
    UINT32 channels = 77;
    // The null check comes before the state check: this object is not initialised either, yet the
    // answer is E_POINTER.
    EXPECT_EQ(object.apo()->GetInputChannelCount(nullptr), E_POINTER);
    EXPECT_EQ(object.apo()->GetInputChannelCount(&channels), APOERR_NOT_INITIALIZED);
    // A failed call must leave the caller's variable as it was.
    EXPECT_EQ(channels, 77u);
    ASSERT_EQ(object.initialize(), S_OK);
    ASSERT_EQ(object.lock(48000), S_OK);
    EXPECT_EQ(object.apo()->GetInputChannelCount(&channels), S_OK);
    EXPECT_EQ(channels, 2u);
}

TEST_F(LifecycleTest, RegistrationPropertiesAreAFreshCopyOfTheRecord) {
    Apo object;
    EXPECT_EQ(object.apo()->GetRegistrationProperties(nullptr), E_POINTER);
    APO_REG_PROPERTIES* first = nullptr;
    APO_REG_PROPERTIES* second = nullptr;
    ASSERT_EQ(object.apo()->GetRegistrationProperties(&first), S_OK);
    ASSERT_EQ(object.apo()->GetRegistrationProperties(&second), S_OK);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both copies are still allocated here, so different addresses prove two separate allocations.
    // If the first were freed before the second call, the allocator could hand out the same
    // address again.
    EXPECT_NE(first, second);
    EXPECT_TRUE(IsEqualCLSID(first->clsid, CLSID_UlmKORDEXAPO));
    EXPECT_EQ(std::memcmp(first, second, sizeof *first), 0);
    // Compares the whole structure with the registration record byte by byte, so a field missed in
    // the copy would show even where the class id matches.
    EXPECT_EQ(std::memcmp(first, &ulmKordexRegistrationProperties, sizeof *first), 0);
    CoTaskMemFree(first);
    CoTaskMemFree(second);
}

TEST_F(LifecycleTest, ResetAndFrameCalculationsAreTheDefaults) {
    Apo object;
    ASSERT_EQ(object.initialize(), S_OK);
    ASSERT_EQ(object.lock(48000), S_OK);
    EXPECT_EQ(object.apo()->Reset(), S_OK);
    // Zero and the largest UINT32 are the ends of the range: the count must come back without
    // rounding, overflow or a limit taken from the lock.
    for (UINT32 frames : {0u, 1u, 480u, 1024u, 0xFFFFFFFFu}) {
        EXPECT_EQ(object.rt()->CalcInputFrames(frames), frames);
        EXPECT_EQ(object.rt()->CalcOutputFrames(frames), frames);
    }
}

}  // namespace

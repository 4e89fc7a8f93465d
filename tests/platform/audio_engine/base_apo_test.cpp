// The defaults and state of CBaseAudioProcessingObject, reached through the
// interfaces as the engine reaches them.
#include "platform/audio_engine/apo_sdk.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

// The least that a derived APO must add: IUnknown and the methods that the
// base leaves to it. It also opens the protected state to the tests.
class TestApo final : public CBaseAudioProcessingObject {
public:
    // The pointer goes straight to the base, and one test passes null to see how the base copes
    // without a record.
    explicit TestApo(const APO_REG_PROPERTIES* props) : CBaseAudioProcessingObject(props) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The objects under test live on the stack, so a constant count is returned and nothing is
    // ever deleted through it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE Initialize(UINT32, BYTE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsInputFormatSupported(IAudioMediaType*, IAudioMediaType*,
                                                     IAudioMediaType**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(IAudioMediaType*, IAudioMediaType*,
                                                      IAudioMediaType**) override {
        return E_NOTIMPL;
    }
    void STDMETHODCALLTYPE APOProcess(UINT32, APO_CONNECTION_PROPERTY**, UINT32,
                                      APO_CONNECTION_PROPERTY**) override {}
    HRESULT STDMETHODCALLTYPE LockForProcess(UINT32, APO_CONNECTION_DESCRIPTOR**, UINT32,
                                             APO_CONNECTION_DESCRIPTOR**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnlockForProcess() override { return E_NOTIMPL; }

    // Initialize is a stub here, so the setters write the base's protected fields directly to put
    // the object into the state a test needs.
    void setInitialized(bool on) { m_isInitialized = on; }
    void setSamplesPerFrame(UINT32 n) { m_u32SamplesPerFrame = n; }
    bool locked() const { return m_isLocked; }
    bool initialized() const { return m_isInitialized; }
    UINT32 samplesPerFrame() const { return m_u32SamplesPerFrame; }
};

// A registration record with room for `interfaces` IIDs, as a server that
// names several interfaces allocates it.
class RegRecord {
public:
    // APO_REG_PROPERTIES already declares one IID, so just the further ones add bytes: 3
    // interfaces need 2 * 16 = 32 more. The test for more than one also stops 0 - 1 from wrapping
    // round to a huge unsigned size.
    explicit RegRecord(UINT32 interfaces)
        : m_bytes(sizeof(APO_REG_PROPERTIES) +
                  (interfaces > 1 ? interfaces - 1 : 0) * sizeof(IID)) {
        // The vector starts zeroed, so the unused tails of the two name arrays hold known bytes
        // and the whole record can be compared with memcmp.
        APO_REG_PROPERTIES* p = get();
        p->clsid = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01}};
        p->Flags = static_cast<APO_FLAG>(APO_FLAG_DEFAULT | APO_FLAG_INPLACE);
        std::wcscpy(p->szFriendlyName, L"Test APO");
        std::wcscpy(p->szCopyrightInfo, L"(c) nobody");
        p->u32MajorVersion = 1;
        p->u32MinorVersion = 2;
        p->u32MinInputConnections = 1;
        p->u32MaxInputConnections = 1;
        p->u32MinOutputConnections = 1;
        p->u32MaxOutputConnections = 1;
        p->u32MaxInstances = 0xFFFFFFFF;
        // The count must agree with the space allocated above, since it is what tells a reader of
        // the record how many IIDs follow.
        p->u32NumAPOInterfaces = interfaces;
        for (UINT32 i = 0; i < interfaces; ++i) {
            // The index goes into both the first field and the last byte, so entries differ (i = 2
            // gives 0xA0B0C0D2 and a final 2) and a lost or repeated entry shows up in a
            // comparison.
            IID iid = {0xA0B0C0D0 + i,
                       0x1234,
                       0x5678,
                       {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, static_cast<BYTE>(i)}};
            std::memcpy(interfaceAt(i), &iid, sizeof(iid));
        }
    }

    // The pointer is valid while this object lives, because the vector is never resized after
    // construction.
    APO_REG_PROPERTIES* get() { return reinterpret_cast<APO_REG_PROPERTIES*>(m_bytes.data()); }
    std::size_t size() const { return m_bytes.size(); }
    const BYTE* bytes() const { return m_bytes.data(); }

private:
    // Works on byte offsets because indexing the declared one-element array past 0 would be out of
    // bounds. Entry 2 starts 32 bytes after the list does.
    BYTE* interfaceAt(UINT32 i) {
        return m_bytes.data() + offsetof(APO_REG_PROPERTIES, iidAPOInterfaceList) + i * sizeof(IID);
    }
    std::vector<BYTE> m_bytes;
};

// Asks the COM task allocator how large a block is. The answer may exceed the size requested, so
// callers compare with "at least". A result of 0 when there is no allocator makes that comparison
// fail too.
SIZE_T taskAllocationSize(void* block) {
    IMalloc* malloc = nullptr;
    EXPECT_EQ(CoGetMalloc(1, &malloc), S_OK);
    if (malloc == nullptr)
        return 0;
    const SIZE_T size = malloc->GetSize(block);
    // CoGetMalloc hands out a reference, which has to be given back once the size is known.
    malloc->Release();
    return size;
}

TEST(BaseApo, StartsUnlockedUninitialisedWithNoChannels) {
    RegRecord record(1);
    TestApo apo(record.get());
    EXPECT_FALSE(apo.locked());
    EXPECT_FALSE(apo.initialized());
    EXPECT_EQ(apo.samplesPerFrame(), 0u);
}

TEST(BaseApo, ResetAndLatencyDefaults) {
    RegRecord record(1);
    TestApo apo(record.get());
    IAudioProcessingObject* itf = &apo;

    EXPECT_EQ(itf->Reset(), S_OK);
    // A non-zero start value proves that the 0 checked below was written by the call.
    HNSTIME latency = 12345;
    EXPECT_EQ(itf->GetLatency(&latency), S_OK);
    EXPECT_EQ(latency, 0);
    EXPECT_EQ(itf->GetLatency(nullptr), E_POINTER);
}

TEST(BaseApo, FrameCountsPassThroughUnchanged) {
    RegRecord record(1);
    TestApo apo(record.get());
    IAudioProcessingObjectRT* rt = &apo;
    // Typical buffer sizes are mixed with both ends of the UINT32 range, where scaling, rounding
    // or clamping would show.
    for (UINT32 n : {0u, 1u, 441u, 480u, 1024u, 4097u, 0xFFFFFFFFu}) {
        EXPECT_EQ(rt->CalcInputFrames(n), n);
        EXPECT_EQ(rt->CalcOutputFrames(n), n);
    }
}

TEST(BaseApo, InputChannelCountFollowsTheInitialisedFlag) {
    RegRecord record(1);
    TestApo apo(record.get());
    IAudioProcessingObject* itf = &apo;

    // The object is not initialised yet, so this also fixes the order of checks: a null pointer is
    // reported before the missing initialisation.
    EXPECT_EQ(itf->GetInputChannelCount(nullptr), E_POINTER);

    UINT32 channels = 99;
    // A count is set before the flag, so the refusal below must come from the flag and not from a
    // count of zero.
    apo.setSamplesPerFrame(2);
    EXPECT_EQ(itf->GetInputChannelCount(&channels), APOERR_NOT_INITIALIZED);
    EXPECT_EQ(channels, 99u) << "nothing is written while not initialised";

    apo.setInitialized(true);
    EXPECT_EQ(itf->GetInputChannelCount(&channels), S_OK);
    EXPECT_EQ(channels, 2u);

    // Changing the field while initialised shows that the count is read at each call and not
    // remembered from the first.
    apo.setSamplesPerFrame(6);
    EXPECT_EQ(itf->GetInputChannelCount(&channels), S_OK);
    EXPECT_EQ(channels, 6u);

    apo.setInitialized(false);
    EXPECT_EQ(itf->GetInputChannelCount(&channels), APOERR_NOT_INITIALIZED);
}

TEST(BaseApo, RegistrationPropertiesAreATaskMemoryCopyOfTheWholeRecord) {
    // 0 and 1 interfaces fit the declared record; 3 need the larger one.
    for (UINT32 interfaces : {0u, 1u, 3u}) {
        SCOPED_TRACE(interfaces);
        RegRecord record(interfaces);
        TestApo apo(record.get());

        APO_REG_PROPERTIES* copy = nullptr;
        ASSERT_EQ(static_cast<IAudioProcessingObject*>(&apo)->GetRegistrationProperties(&copy),
                  S_OK);
        // Stops the test here on null, since the lines below read through the pointer.
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(static_cast<void*>(copy), static_cast<void*>(record.get()));
        EXPECT_GE(taskAllocationSize(copy), record.size());
        // For 3 interfaces this reaches 32 bytes past the declared structure, so a copy of
        // sizeof(APO_REG_PROPERTIES) alone would not pass.
        EXPECT_EQ(std::memcmp(copy, record.bytes(), record.size()), 0);

        // The copy is the caller's: changing the original leaves it alone.
        record.get()->u32MajorVersion = 77;
        EXPECT_EQ(copy->u32MajorVersion, 1u);
        CoTaskMemFree(copy);
    }
}

TEST(BaseApo, RegistrationPropertiesRefusals) {
    RegRecord record(1);
    TestApo apo(record.get());
    EXPECT_EQ(apo.GetRegistrationProperties(nullptr), E_POINTER);

    TestApo withoutRecord(nullptr);
    // Any non-null address will do; it is never read through, and just shows that a refusal clears
    // the caller's pointer.
    APO_REG_PROPERTIES* copy = reinterpret_cast<APO_REG_PROPERTIES*>(&record);
    EXPECT_EQ(withoutRecord.GetRegistrationProperties(&copy), E_UNEXPECTED);
    EXPECT_EQ(copy, nullptr);
}

}  // namespace

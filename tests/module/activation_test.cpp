// The server registered with regsvr32 in a fresh prefix, and the object
// created the way the audio engine creates it: CoCreateInstance with
// CLSCTX_INPROC_SERVER, found through the registry alone.
//
//   module_activation_test <path of UlmKORDEXAPODLL.dll>
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <string>
#include <thread>

#include "platform/audio_engine/apo_types.h"
#include "tests/module/record_expectations.h"
#include "tests/module/server_test_support.h"

using namespace server_test;

namespace {

using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();

class RegisteredServer : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_HRESULT_SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        ASSERT_EQ(::GetModuleHandleW(L"UlmKORDEXAPODLL.dll"), nullptr);
        ASSERT_EQ(regsvr32(dllPath()), 0u) << "regsvr32 failed";
    }
    void TearDown() override { ::CoUninitialize(); }
};
::testing::Environment* const g_server = ::testing::AddGlobalTestEnvironment(new RegisteredServer);

HMODULE loadedServer() { return ::GetModuleHandleW(L"UlmKORDEXAPODLL.dll"); }

// Whether p's interface table lies inside the loaded server's image: a proxy
// or a wrapper of COM's would have its table elsewhere.
bool isInsideServer(void* p) {
    HMODULE module = loadedServer();
    if (module == nullptr || p == nullptr)
        return false;
    const BYTE* base = reinterpret_cast<const BYTE*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const BYTE* vtable = *static_cast<const BYTE* const*>(p);
    return vtable >= base && vtable < base + nt->OptionalHeader.SizeOfImage;
}

// Creates the object through the registry in the calling thread's apartment
// and checks every interface the engine asks for.
void checkCreationInThisApartment() {
    IUnknown* object = nullptr;
    ASSERT_EQ(::CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                 reinterpret_cast<void**>(&object)),
              S_OK);
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(isInsideServer(object)) << "the engine would be handed a proxy, not the object";

    for (const NamedIid& row : kObjectInterfaces) {
        SCOPED_TRACE(row.name);
        void* p = nullptr;
        ASSERT_EQ(object->QueryInterface(row.iid, &p), S_OK);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(isInsideServer(p));
        IUnknown* identity = nullptr;
        ASSERT_EQ(static_cast<IUnknown*>(p)->QueryInterface(IID_IUnknown,
                                                            reinterpret_cast<void**>(&identity)),
                  S_OK);
        EXPECT_EQ(identity, object) << "one object, one IUnknown";
        identity->Release();
        static_cast<IUnknown*>(p)->Release();
    }
    // The object marshals by nothing of its own, is no automation object and
    // answers only the interfaces above.
    const NamedIid absent[] = {
        {"IMarshal", IID_IMarshal},
        {"IDispatch", IID_IDispatch},
        {"IClassFactory", IID_IClassFactory},
        {"IAudioSystemEffects", kIidAudioSystemEffects},
    };
    for (const NamedIid& row : absent) {
        SCOPED_TRACE(row.name);
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(object->QueryInterface(row.iid, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
    object->Release();

    // Each interface can also be asked for by CoCreateInstance itself.
    for (const NamedIid& row : kObjectInterfaces) {
        SCOPED_TRACE(row.name);
        void* p = nullptr;
        ASSERT_EQ(::CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, row.iid, &p), S_OK);
        EXPECT_TRUE(isInsideServer(p));
        static_cast<IUnknown*>(p)->Release();
    }
}

TEST(Activation, CreatesTheObjectInTheMultithreadedApartment) { checkCreationInThisApartment(); }

// "Both": a single-threaded apartment gets the object itself too.
TEST(Activation, CreatesTheObjectInASingleThreadedApartment) {
    std::thread sta([] {
        ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        checkCreationInThisApartment();
        ::CoUninitialize();
    });
    sta.join();
}

TEST(Activation, LoadsTheModuleThatTheRegistryNames) {
    IUnknown* object = nullptr;
    ASSERT_EQ(::CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                 reinterpret_cast<void**>(&object)),
              S_OK);
    HMODULE module = loadedServer();
    ASSERT_NE(module, nullptr);
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(module, path, MAX_PATH);
    EXPECT_EQ(lower(path), lower(dllPath()));

    // The object holds the module; its release gives it back.
    auto canUnloadNow = exportOf<CanUnloadNowFn>(module, "DllCanUnloadNow");
    ASSERT_NE(canUnloadNow, nullptr);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    object->Release();
    EXPECT_EQ(canUnloadNow(), S_OK);
}

TEST(Activation, RegistrationPropertiesAreACopyOfTheRegisteredRecord) {
    IAudioProcessingObject* apo = nullptr;
    ASSERT_EQ(::CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, kIidAudioProcessingObject,
                                 reinterpret_cast<void**>(&apo)),
              S_OK);
    APO_REG_PROPERTIES* first = nullptr;
    APO_REG_PROPERTIES* second = nullptr;
    ASSERT_EQ(apo->GetRegistrationProperties(&first), S_OK);
    ASSERT_EQ(apo->GetRegistrationProperties(&second), S_OK);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    expectProductRecord(*first);
    expectProductRecord(*second);
    EXPECT_NE(first, second) << "each call hands out a copy of its own";

    // The engine frees the copy with CoTaskMemFree.
    IMalloc* allocator = nullptr;
    ASSERT_EQ(::CoGetMalloc(1, &allocator), S_OK);
    EXPECT_EQ(allocator->DidAlloc(first), 1);
    EXPECT_GE(allocator->GetSize(first), sizeof(APO_REG_PROPERTIES));
    allocator->Release();

    // The record the object reports is the one registration wrote.
    const KeyContent registered = readKey(HKEY_CLASSES_ROOT, kApoKey);
    ASSERT_TRUE(registered.exists);
    EXPECT_EQ(registered.values.at(L"FriendlyName"), stringValue(first->szFriendlyName));
    EXPECT_EQ(registered.values.at(L"Copyright"), stringValue(first->szCopyrightInfo));
    EXPECT_EQ(registered.values.at(L"Flags"), dwordValue(static_cast<DWORD>(first->Flags)));

    ::CoTaskMemFree(first);
    ::CoTaskMemFree(second);
    EXPECT_EQ(apo->GetRegistrationProperties(nullptr), E_POINTER);
    apo->Release();
}

}  // namespace

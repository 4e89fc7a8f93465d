// Registration of the server as an installer does it: regsvr32 in a prefix of
// this program's own, then the registry read back through the registry API.
// The whole of HKEY_CLASSES_ROOT is compared before and after, so a key or
// value that registration should not write (or unregistration leaves behind)
// shows up by name.
//
//   module_registration_test <path of UlmKORDEXAPODLL.dll>
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/reg_key.h"
#include "tests/module/server_test_support.h"

using namespace server_test;

namespace {

using RegisterFn = HRESULT(STDAPICALLTYPE*)();

#ifdef _WIN64
// Registered path keys are split by platform, so the subkey to look for follows the bitness of
// this program. It has to be the DLL's bitness too, because some tests load the DLL into this
// process.
constexpr wchar_t kTypeLibPlatform[] = L"win64";
constexpr SYSKIND kSysKind = SYS_WIN64;
#else
constexpr wchar_t kTypeLibPlatform[] = L"win32";
constexpr SYSKIND kSysKind = SYS_WIN32;
#endif

// COM is initialised once, before the fixture takes its baseline, and stays up until the last test
// is done. The tests need it for the type library calls and for the entry points they call
// directly. GoogleTest owns the environment object once it is added and deletes it itself.
class ComEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_HRESULT_SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    }
    void TearDown() override { ::CoUninitialize(); }
};
::testing::Environment* const g_comEnvironment =
    ::testing::AddGlobalTestEnvironment(new ComEnvironment);

// The 64-bit registry shares "AppID" and "TypeLib" with the 32-bit view, so a
// walk of HKCR meets our keys there a second time, under Wow6432Node.
std::wstring sharedKeyOf(const std::wstring& key) {
    // The prefixes are lower case and the comparison is exact, so the key must come in lower case.
    // For example "wow6432node\appid\x" becomes "appid\x", while "wow6432node\clsid\x" comes back
    // unchanged because CLSID is not one of the two shared keys handled here.
    const std::wstring wow = L"wow6432node\\";
    if (key.compare(0, wow.size(), wow) != 0)
        return key;
    std::wstring rest = key.substr(wow.size());
    // The lengths 6 and 8 include the trailing backslash, so only keys below the two roots are
    // mapped; "wow6432node\appid" itself stays as it is.
    if (rest.compare(0, 6, L"appid\\") == 0 || rest.compare(0, 8, L"typelib\\") == 0)
        return rest;
    return key;
}

// The type library is matched by prefix, because its version, language and platform subkeys belong
// to it as well. The other keys must match exactly, so an unexpected subkey below the class key,
// such as a ProgID, still counts as foreign. A 32-bit build compares the name as found.
bool isOurs(const std::wstring& found) {
    const std::wstring key = sizeof(void*) == 8 ? sharedKeyOf(found) : found;
    const std::wstring typeLib = lower(kTypeLibKey);
    return key == lower(kApoKey) || key == lower(kClassKey) || key == lower(kInprocKey) ||
           key == lower(kAppIdKey) || key == lower(kAppIdDllKey) ||
           key.compare(0, typeLib.size(), typeLib) == 0;
}

// The tests share one registry, so the fixture keeps a rule between them: the class is not
// registered when a test starts, and TearDown restores that state. The two static members remember
// what the registry held before the first test and do not change until the suite ends.
class RegistrationTest : public ::testing::Test {
protected:
    // HKCR of the fresh prefix, before anything of ours was registered.
    static void SetUpTestSuite() {
        // The snapshot is taken once per suite, not per test, so that a leftover of an earlier
        // test shows up as a difference instead of becoming part of the baseline.
        s_baseline = new Snapshot(snapshot(HKEY_CLASSES_ROOT));
        s_hadApoRoot = keyExists(HKEY_CLASSES_ROOT, kApoRoot);
    }
    static void TearDownTestSuite() {
        delete s_baseline;
        s_baseline = nullptr;
    }

    // A fatal failure here skips the test body, but GoogleTest still calls TearDown, which clears
    // the leftover registration for the next test.
    void SetUp() override {
        ASSERT_FALSE(keyExists(HKEY_CLASSES_ROOT, kClassKey))
            << "an earlier test left the class registered";
    }
    void TearDown() override {
        // Leave the prefix as the next test expects it, whatever happened, so
        // that one failure does not show up again in every later test.
        if (keyExists(HKEY_CLASSES_ROOT, kClassKey))
            regsvr32(dllPath(), true);
        // This also covers half-registered states. If a test fails with the class key gone but the
        // APO subkey or an AppID key still there, the regsvr32 call above is skipped and only
        // these deletions clean up.
        for (const std::wstring& key : {kApoKey, kClassKey, kAppIdKey, kAppIdDllKey, kTypeLibKey})
            deleteTree(HKEY_CLASSES_ROOT, key);
    }

    // ASSERT returns only from this helper, so after a failed registration the test body goes on
    // and its own ASSERT on the first key it reads ends it. The helper must return void for ASSERT
    // to compile.
    static void registerServer() { ASSERT_EQ(regsvr32(dllPath()), 0u) << "regsvr32 failed"; }
    static void unregisterServer() {
        ASSERT_EQ(regsvr32(dllPath(), true), 0u) << "regsvr32 /u failed";
    }

    // What registration may leave behind for good: the engine's APO root.
    static Snapshot baselineAfterUnregistration() {
        // Works on a copy, so the baseline itself stays as it was taken.
        Snapshot expected = *s_baseline;
        if (!s_hadApoRoot) {
            // Indexing the map without assigning inserts the key with no values. Both keys are
            // therefore expected to exist and to be empty; a value written into either of them
            // would show as a difference. The names are in lower case, like the other snapshot
            // keys.
            expected[L"audioengine"];
            expected[lower(kApoRoot)];
        }
        return expected;
    }

    static Snapshot* s_baseline;
    static bool s_hadApoRoot;
};
Snapshot* RegistrationTest::s_baseline = nullptr;
bool RegistrationTest::s_hadApoRoot = false;

// ---------------------------------------------------------------------------
// What one registration writes.

TEST_F(RegistrationTest, ApoSubkeyHoldsExactlyTheTwelveValues) {
    registerServer();
    const KeyContent apo = readKey(HKEY_CLASSES_ROOT, kApoKey);
    ASSERT_TRUE(apo.exists);
    EXPECT_TRUE(apo.subkeys.empty());

    struct Row {
        const wchar_t* name;
        RegValue value;
    };
    const Row rows[] = {
        {L"FriendlyName", stringValue(kFriendlyName)},
        {L"MajorVersion", dwordValue(1)},
        {L"MinorVersion", dwordValue(0)},
        {L"Flags", dwordValue(15)},
        {L"MinInputConnections", dwordValue(1)},
        {L"MaxInputConnections", dwordValue(1)},
        {L"MinOutputConnections", dwordValue(1)},
        {L"MaxOutputConnections", dwordValue(1)},
        {L"MaxInstances", dwordValue(0xFFFFFFFFu)},
        {L"NumAPOInterfaces", dwordValue(1)},
        {L"APOInterface0", stringValue(kIidText)},
    };
    // Type and raw bytes are compared apart from each other, so a string stored without its
    // terminator or a number stored as text fails even if it would read back alike.
    for (const Row& row : rows) {
        SCOPED_TRACE(narrow(row.name));
        auto found = apo.values.find(row.name);
        ASSERT_NE(found, apo.values.end()) << "missing";
        EXPECT_EQ(found->second.type, row.value.type);
        EXPECT_EQ(found->second.data, row.value.data) << "data (with its terminator)";
    }
    // The twelfth: a copyright notice, terminated.
    auto copyright = apo.values.find(L"Copyright");
    ASSERT_NE(copyright, apo.values.end());
    EXPECT_EQ(copyright->second.type, static_cast<DWORD>(REG_SZ));
    const std::vector<BYTE>& bytes = copyright->second.data;
    // Four bytes are the least a notice can take: one two-byte character and the two-byte
    // terminator. The terminator is checked before the text is read, because the string below is
    // built from a bare pointer and runs up to the first zero character.
    ASSERT_GE(bytes.size(), 4u);
    ASSERT_EQ(bytes.size() % 2, 0u);
    EXPECT_EQ(bytes[bytes.size() - 1], 0);
    EXPECT_EQ(bytes[bytes.size() - 2], 0);
    const std::wstring notice(reinterpret_cast<const wchar_t*>(bytes.data()));
    // A notice of 20 characters must take (20 + 1) * 2 = 42 bytes. A second terminator or text
    // behind an embedded zero would make the stored data longer than that.
    EXPECT_EQ((notice.size() + 1) * 2, bytes.size()) << "one terminator, nothing after it";
    EXPECT_NE(notice.find(L"Copyright"), std::wstring::npos);

    EXPECT_EQ(apo.values.size(), 12u) << "exactly the twelve values";
}

TEST_F(RegistrationTest, ClassKeyHoldsOnlyItsNameAndTheInprocServer) {
    registerServer();
    const KeyContent classKey = readKey(HKEY_CLASSES_ROOT, kClassKey);
    ASSERT_TRUE(classKey.exists);
    // The empty name stands for the key's default value. The count is asserted first, so with the
    // default value found, no other value can be present.
    ASSERT_EQ(classKey.values.size(), 1u) << "no AppID, ProgID or TypeLib value";
    EXPECT_EQ(classKey.values.at(L""), stringValue(L"UlmKORDEXAPO Class"));
    ASSERT_EQ(classKey.subkeys.size(), 1u) << "no ProgID or other subkey";
    EXPECT_EQ(lower(classKey.subkeys[0]), L"inprocserver32");

    const KeyContent inproc = readKey(HKEY_CLASSES_ROOT, kInprocKey);
    ASSERT_TRUE(inproc.exists);
    EXPECT_TRUE(inproc.subkeys.empty());
    ASSERT_EQ(inproc.values.size(), 2u);
    EXPECT_EQ(inproc.values.at(L""), stringValue(dllPath())) << "the DLL's full path";
    ASSERT_EQ(inproc.values.count(L"ThreadingModel"), 1u);
    EXPECT_EQ(inproc.values.at(L"ThreadingModel"), stringValue(L"Both"));
}

TEST_F(RegistrationTest, WritesTheTwoAppIdKeys) {
    registerServer();
    const KeyContent appId = readKey(HKEY_CLASSES_ROOT, kAppIdKey);
    ASSERT_TRUE(appId.exists);
    EXPECT_TRUE(appId.subkeys.empty());
    ASSERT_EQ(appId.values.size(), 1u);
    EXPECT_EQ(appId.values.at(L""), stringValue(L"UlmKORDEXAPODLL"));

    const KeyContent byName = readKey(HKEY_CLASSES_ROOT, kAppIdDllKey);
    ASSERT_TRUE(byName.exists);
    EXPECT_TRUE(byName.subkeys.empty());
    ASSERT_EQ(byName.values.size(), 1u) << "only the AppID value, no default";
    ASSERT_EQ(byName.values.count(L"AppID"), 1u);
    EXPECT_EQ(byName.values.at(L"AppID"), stringValue(kAppIdText));
}

TEST_F(RegistrationTest, AddsOnlyItsOwnKeysAndChangesNothingElse) {
    // A new snapshot is used here instead of the suite's baseline, because an earlier test may
    // already have created the engine's APO root, which unregistration leaves in place.
    const Snapshot before = snapshot(HKEY_CLASSES_ROOT);
    registerServer();
    const Snapshot after = snapshot(HKEY_CLASSES_ROOT);

    EXPECT_TRUE(removedKeys(before, after).empty()) << joined(differences(before, after));
    std::set<std::wstring> added;
    for (const std::wstring& key : addedKeys(before, after)) {
        // The APO root is skipped only if the prefix did not have it at the start. If it was there
        // from the beginning, seeing it as added would mean that something had removed it, and
        // isOurs then reports it.
        if (!s_hadApoRoot && (key == L"audioengine" || key == lower(kApoRoot)))
            continue;
        EXPECT_TRUE(isOurs(key)) << "unexpected key " << narrow(key);
        // The name is stored as found, not as mapped by isOurs. A key seen only under Wow6432Node
        // therefore cannot stand in for the missing key in the native view when the expected names
        // are counted below.
        added.insert(key);
    }
    for (const std::wstring& key :
         {kApoKey, kClassKey, kInprocKey, kAppIdKey, kAppIdDllKey, kTypeLibKey})
        EXPECT_EQ(added.count(lower(key)), 1u) << narrow(key) << " was not added";
    // Keys that existed before keep their values.
    for (const auto& [key, values] : before) {
        auto found = after.find(key);
        // A key missing from the second snapshot has already been reported by the removedKeys
        // check, so it is passed over here.
        if (found != after.end()) {
            EXPECT_EQ(found->second, values) << "values changed under " << narrow(key);
        }
    }
}

TEST_F(RegistrationTest, RegistersTheTypeLibraryUnderItsLibid) {
    registerServer();
    const std::wstring version = kTypeLibKey + L"\\1.0";
    const KeyContent versionKey = readKey(HKEY_CLASSES_ROOT, version);
    ASSERT_TRUE(versionKey.exists);
    EXPECT_EQ(versionKey.values.at(L""), stringValue(L"UlmKORDEXAPO 1.0 TypeLibrary"));
    // The path sits at version, language, platform: "1.0", then "409", the hexadecimal language
    // identifier 0x0409 (US English) without its leading zero, then win64 or win32.
    const KeyContent platform = readKey(HKEY_CLASSES_ROOT, version + L"\\409\\" + kTypeLibPlatform);
    ASSERT_TRUE(platform.exists);
    EXPECT_EQ(platform.values.at(L""), stringValue(dllPath()));

    BSTR path = nullptr;
    // The same registration is asked for through OLE Automation, which shows that the keys work
    // for a real lookup and not just that they exist. The paths are compared in lower case because
    // Windows file names ignore case. The returned string belongs to the caller.
    ASSERT_EQ(::QueryPathOfRegTypeLib(kLibid, 1, 0, 0x0409, &path), S_OK);
    EXPECT_EQ(lower(path), lower(dllPath()));
    ::SysFreeString(path);
}

// ---------------------------------------------------------------------------
// The registered type library, loaded back.

std::wstring docName(ITypeInfo* info, std::wstring* helpString = nullptr) {
    // MEMBERID_NIL asks for the documentation of the type itself instead of one of its members. A
    // null BSTR is a valid empty string, so it is turned into L"" before a std::wstring is built
    // from it. On failure a visible marker comes back and helpString keeps its old content.
    BSTR name = nullptr;
    BSTR doc = nullptr;
    if (FAILED(info->GetDocumentation(MEMBERID_NIL, &name, &doc, nullptr, nullptr)))
        return L"<no documentation>";
    std::wstring result = name != nullptr ? name : L"";
    if (helpString != nullptr)
        *helpString = doc != nullptr ? doc : L"";
    ::SysFreeString(name);
    ::SysFreeString(doc);
    return result;
}

// The attribute block belongs to the type info and has to be handed back through ReleaseTypeAttr,
// so the GUID is copied out first. A failure gives GUID_NULL, which then fails the caller's
// comparison.
GUID guidOf(ITypeInfo* info) {
    TYPEATTR* attr = nullptr;
    GUID guid = GUID_NULL;
    if (SUCCEEDED(info->GetTypeAttr(&attr))) {
        guid = attr->guid;
        info->ReleaseTypeAttr(attr);
    }
    return guid;
}

TEST_F(RegistrationTest, RegisteredTypeLibraryDescribesTheCoclassAndItsInterfaces) {
    registerServer();
    ITypeLib* lib = nullptr;
    // Loading by LIBID goes through the registry, so this fails if the registered path does not
    // lead to a file with a type library of this version.
    ASSERT_EQ(::LoadRegTypeLib(kLibid, 1, 0, 0x0409, &lib), S_OK);

    TLIBATTR* libAttr = nullptr;
    ASSERT_EQ(lib->GetLibAttr(&libAttr), S_OK);
    EXPECT_TRUE(::IsEqualGUID(libAttr->guid, kLibid));
    EXPECT_EQ(libAttr->lcid, 0x0409u);
    EXPECT_EQ(libAttr->wMajorVerNum, 1);
    EXPECT_EQ(libAttr->wMinorVerNum, 0);
    EXPECT_EQ(libAttr->syskind, kSysKind);
    lib->ReleaseTLibAttr(libAttr);

    BSTR libName = nullptr;
    BSTR libDoc = nullptr;
    // Index -1 means the library itself, not one of the types in it.
    ASSERT_EQ(lib->GetDocumentation(-1, &libName, &libDoc, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::wstring(libName), L"UlmKORDEXAPOLib");
    EXPECT_EQ(std::wstring(libDoc), L"UlmKORDEXAPO 1.0 TypeLibrary");
    ::SysFreeString(libName);
    ::SysFreeString(libDoc);

    // The coclass: five interfaces, IUlmKORDEXAPO the default, all described
    // by this library itself.
    ITypeInfo* coclass = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(kClsid, &coclass), S_OK);
    std::wstring help;
    EXPECT_EQ(docName(coclass, &help), L"UlmKORDEXAPO");
    EXPECT_EQ(help, L"UlmKORDEXAPO Class");
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(coclass->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_COCLASS);
    EXPECT_NE(attr->wTypeFlags & TYPEFLAG_FCANCREATE, 0);
    // The count is copied because attr must not be used after its release, and the loop further
    // down needs the number.
    const WORD implCount = attr->cImplTypes;
    coclass->ReleaseTypeAttr(attr);
    ASSERT_EQ(implCount, 5);

    struct Expected {
        const wchar_t* name;
        IID iid;
        bool isDefault;
    };
    // The rows are found by name, so the order of the interfaces in the coclass does not matter.
    // This table is about the description only: what the object answers to QueryInterface is
    // checked in activation_test.cpp, which expects E_NOINTERFACE for IAudioSystemEffects.
    const Expected expected[] = {
        {L"IAudioProcessingObject", kIidAudioProcessingObject, false},
        {L"IAudioProcessingObjectRT", kIidAudioProcessingObjectRT, false},
        {L"IAudioProcessingObjectConfiguration", kIidAudioProcessingObjectConfiguration, false},
        {L"IAudioSystemEffects", kIidAudioSystemEffects, false},
        {L"IUlmKORDEXAPO", kIidUlmKordexApo, true},
    };
    std::set<std::wstring> seen;
    for (UINT i = 0; i < implCount; ++i) {
        HREFTYPE ref = 0;
        // The interface is reached in two steps: the index gives a reference handle, and the
        // handle has meaning only for the type info that issued it, so the same coclass resolves
        // it.
        ASSERT_EQ(coclass->GetRefTypeOfImplType(i, &ref), S_OK);
        ITypeInfo* impl = nullptr;
        ASSERT_EQ(coclass->GetRefTypeInfo(ref, &impl), S_OK);
        INT flags = 0;
        ASSERT_EQ(coclass->GetImplTypeFlags(i, &flags), S_OK);
        const std::wstring name = docName(impl);
        SCOPED_TRACE(narrow(name));
        const Expected* row = std::find_if(std::begin(expected), std::end(expected),
                                           [&](const Expected& e) { return name == e.name; });
        ASSERT_NE(row, std::end(expected)) << "unexpected interface";
        seen.insert(name);
        EXPECT_TRUE(::IsEqualGUID(guidOf(impl), row->iid)) << guidText(guidOf(impl));
        EXPECT_EQ((flags & IMPLTYPEFLAG_FDEFAULT) != 0, row->isDefault);
        // An interface taken over from another library by reference would report that library
        // here, and reading the description would then depend on the other library being
        // registered too.
        ITypeLib* container = nullptr;
        UINT index = 0;
        ASSERT_EQ(impl->GetContainingTypeLib(&container, &index), S_OK);
        TLIBATTR* containerAttr = nullptr;
        ASSERT_EQ(container->GetLibAttr(&containerAttr), S_OK);
        EXPECT_TRUE(::IsEqualGUID(containerAttr->guid, kLibid)) << "described by another library";
        container->ReleaseTLibAttr(containerAttr);
        container->Release();
        impl->Release();
    }
    // Five passes, each of which had to match a row, could still have met one name twice. Five
    // different names prove that each row was met once.
    EXPECT_EQ(seen.size(), 5u);
    coclass->Release();

    // IUlmKORDEXAPO: an IUnknown with nothing of its own.
    ITypeInfo* own = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(kIidUlmKordexApo, &own), S_OK);
    EXPECT_EQ(docName(own, &help), L"IUlmKORDEXAPO");
    EXPECT_EQ(help, L"IUlmKORDEXAPO Interface");
    ASSERT_EQ(own->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_INTERFACE);
    // cFuncs counts only the functions an interface declares itself, so the three inherited from
    // IUnknown do not appear. The single implemented type is the base interface, and index 0 below
    // fetches it.
    EXPECT_EQ(attr->cFuncs, 0);
    EXPECT_EQ(attr->cImplTypes, 1);
    own->ReleaseTypeAttr(attr);
    HREFTYPE baseRef = 0;
    ASSERT_EQ(own->GetRefTypeOfImplType(0, &baseRef), S_OK);
    ITypeInfo* base = nullptr;
    ASSERT_EQ(own->GetRefTypeInfo(baseRef, &base), S_OK);
    EXPECT_TRUE(::IsEqualGUID(guidOf(base), IID_IUnknown));
    base->Release();
    own->Release();
    lib->Release();
}

TEST_F(RegistrationTest, TypeLibraryCarriesTheEngineTypesItPullsIn) {
    registerServer();
    ITypeLib* lib = nullptr;
    ASSERT_EQ(::LoadRegTypeLib(kLibid, 1, 0, 0x0409, &lib), S_OK);
    // A multiset keeps repeated names, so a type that got into the library twice is counted as 2
    // and not silently merged.
    std::multiset<std::wstring> names;
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        BSTR name = nullptr;
        if (SUCCEEDED(
                lib->GetDocumentation(static_cast<INT>(i), &name, nullptr, nullptr, nullptr)) &&
            name) {
            names.insert(name);
            ::SysFreeString(name);
        }
    }
    // Exactly these, each once: no GUID alias or record of its own (GUID is
    // stdole2's) and no engine type the class does not reach.
    const std::multiset<std::wstring> expectedNames = {
        L"UlmKORDEXAPO",
        L"IUlmKORDEXAPO",
        L"IAudioProcessingObject",
        L"IAudioProcessingObjectRT",
        L"IAudioProcessingObjectConfiguration",
        L"IAudioSystemEffects",
        L"IAudioMediaType",
        L"APO_REG_PROPERTIES",
        L"APO_FLAG",
        L"APO_BUFFER_FLAGS",
        L"APO_CONNECTION_PROPERTY",
        L"APO_CONNECTION_DESCRIPTOR",
        L"APO_CONNECTION_BUFFER_TYPE",
        L"tWAVEFORMATEX",
        L"_UNCOMPRESSEDAUDIOFORMAT",
        L"UINT_PTR",
    };
    // The two loops work in opposite directions: this one finds names that are missing or
    // repeated, the next one finds names that do not belong. Adding an engine type to the library
    // means adding it to the list above.
    for (const std::wstring& name : expectedNames)
        EXPECT_EQ(names.count(name), 1u) << narrow(name) << " is not in the library once";
    for (const std::wstring& name : names)
        EXPECT_EQ(expectedNames.count(name), 1u)
            << narrow(name) << " does not belong in the library";
    EXPECT_EQ(names.size(), expectedNames.size());

    // The flag values the engine reads from the registration record.
    ITypeInfo* flagsInfo = nullptr;
    MEMBERID id = 0;
    // This is both input and output for FindName: on entry it limits the matches to the one
    // pointer that flagsInfo can hold, on return it gives the number found. The name is passed in
    // a modifiable string because the parameter is not const.
    USHORT found = 1;
    std::wstring flagName = L"APO_FLAG";
    ASSERT_EQ(lib->FindName(flagName.data(), 0, &flagsInfo, &id, &found), S_OK);
    ASSERT_EQ(found, 1);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(flagsInfo->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_ENUM);
    const WORD count = attr->cVars;
    flagsInfo->ReleaseTypeAttr(attr);
    std::map<std::wstring, LONG> values;
    for (UINT i = 0; i < count; ++i) {
        VARDESC* var = nullptr;
        ASSERT_EQ(flagsInfo->GetVarDesc(i, &var), S_OK);
        BSTR name = nullptr;
        UINT got = 0;
        flagsInfo->GetNames(var->memid, &name, 1, &got);
        VARIANT value;
        ::VariantInit(&value);
        // lpvarValue shares a union with other members and is valid only for a constant, so
        // varkind is tested first. Converting to VT_I4 makes the comparison independent of the
        // type the library stored. A constant that cannot be converted is not entered and shows up
        // as missing below.
        if (var->varkind == VAR_CONST &&
            ::VariantChangeType(&value, var->lpvarValue, 0, VT_I4) == S_OK)
            values[name] = value.lVal;
        ::SysFreeString(name);
        // The description owns the constant that lpvarValue points to, so it is released only
        // after the value has been converted and stored.
        flagsInfo->ReleaseVarDesc(var);
    }
    flagsInfo->Release();
    // APO_FLAG_DEFAULT is the three must-match flags together: 2 + 4 + 8 = 14. With
    // APO_FLAG_INPLACE added this gives 15, the Flags value that registration writes.
    const std::map<std::wstring, LONG> expected = {
        {L"APO_FLAG_NONE", 0},
        {L"APO_FLAG_INPLACE", 1},
        {L"APO_FLAG_SAMPLESPERFRAME_MUST_MATCH", 2},
        {L"APO_FLAG_FRAMESPERSECOND_MUST_MATCH", 4},
        {L"APO_FLAG_BITSPERSAMPLE_MUST_MATCH", 8},
        {L"APO_FLAG_DEFAULT", 14},
    };
    for (const auto& [name, value] : expected) {
        // The name must be known to exist before it is indexed. Indexing a missing name would
        // insert it with the value 0, which would let a missing APO_FLAG_NONE pass and would also
        // upset the final count.
        ASSERT_EQ(values.count(name), 1u) << narrow(name);
        EXPECT_EQ(values[name], value) << narrow(name);
    }
    EXPECT_EQ(values.size(), expected.size()) << "APO_FLAG has values the library must not list";
    lib->Release();
}

// ---------------------------------------------------------------------------
// Registering again, and unregistering.

TEST_F(RegistrationTest, SecondRegistrationLeavesTheSameKeysAndValues) {
    registerServer();
    const Snapshot once = snapshot(HKEY_CLASSES_ROOT);
    // Leftovers of some older version under the keys that registration
    // rewrites from scratch.
    writeString(HKEY_CLASSES_ROOT, kClassKey, L"Stale", L"old");
    // A subkey is planted as well as values, since clearing only the values of the class key would
    // leave it behind.
    writeString(HKEY_CLASSES_ROOT, kClassKey + L"\\ProgID", nullptr, L"Old.Thing.1");
    writeString(HKEY_CLASSES_ROOT, kInprocKey, L"Stale", L"old");
    writeString(HKEY_CLASSES_ROOT, kApoKey, L"APOInterface1",
                L"{00000000-0000-0000-0000-000000000000}");
    // Together with APOInterface1 this imitates a record with two interfaces. Writing the twelve
    // values again would correct the count but leave APOInterface1 in place, so the comparison
    // succeeds only if the old subkey content is really cleared.
    writeString(HKEY_CLASSES_ROOT, kApoKey, L"NumAPOInterfaces", L"2");

    registerServer();
    const Snapshot twice = snapshot(HKEY_CLASSES_ROOT);
    EXPECT_TRUE(differences(once, twice).empty()) << joined(differences(once, twice));
}

TEST_F(RegistrationTest, UnregistrationRemovesEverythingAndKeepsTheRoots) {
    registerServer();
    // Without this check the test could pass with nothing ever registered.
    ASSERT_TRUE(keyExists(HKEY_CLASSES_ROOT, kClassKey));
    unregisterServer();

    for (const std::wstring& gone : {kApoKey, kClassKey, kAppIdKey, kAppIdDllKey, kTypeLibKey})
        EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, gone)) << narrow(gone) << " is still there";
    // These parents are shared with other classes and effects, so they have to outlive the removal
    // of our own keys.
    for (const std::wstring& kept : {std::wstring(L"AppID"), std::wstring(L"CLSID"), kApoRoot})
        EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, kept)) << narrow(kept) << " was removed";
    ITypeLib* lib = nullptr;
    // The exact error code is left open; what matters is that the library can no longer be found
    // by its LIBID.
    EXPECT_NE(::LoadRegTypeLib(kLibid, 1, 0, 0x0409, &lib), S_OK);
    if (lib != nullptr)
        lib->Release();

    // Nothing else is left over, nothing else was touched.
    const Snapshot after = snapshot(HKEY_CLASSES_ROOT);
    // The comparison goes back to the state before the first test, with the engine's APO root as
    // the one permitted addition.
    const Snapshot expected = baselineAfterUnregistration();
    EXPECT_TRUE(differences(expected, after).empty()) << joined(differences(expected, after));
}

// Unregistration removes registration only: the settings (the switch, the
// limiter, the device records) are the uninstaller's, so that `regsvr32 /u`
// and `regsvr32` again leave the effect as it was set.
TEST_F(RegistrationTest, UnregistrationLeavesTheSettingsAsTheyAre) {
    const std::wstring settings = L"SOFTWARE\\Ulmaren\\Sonavire\\Brightwave";
    // RegCreateKeyExW creates missing parents too, so one call builds the whole path. A lambda
    // that uses ASSERT has to return void, and a failure leaves only the lambda.
    const auto writeDword = [](const std::wstring& path, const wchar_t* name, DWORD value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                 sizeof value),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    };
    writeDword(settings, L"BrightwaveEnabled", 1);
    writeDword(settings, L"Limiter", 1);
    writeDword(settings, L"Log", 1);
    // The snapshot starts two levels above the settings key, so the removal of a parent key would
    // be noticed as well.
    const Snapshot before = snapshot(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ulmaren");
    registerServer();
    unregisterServer();
    registerServer();
    const Snapshot after = snapshot(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ulmaren");
    EXPECT_TRUE(differences(before, after).empty()) << joined(differences(before, after));
    unregisterServer();
    EXPECT_TRUE(differences(before, snapshot(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ulmaren")).empty());
    // The fixture cleans up only under HKEY_CLASSES_ROOT, so what this test wrote elsewhere is
    // removed here.
    deleteTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ulmaren");
}

TEST_F(RegistrationTest, UnregistrationLeavesOtherApoAndAppIdKeysAlone) {
    // These two keys stand for another product that registered itself beside ours, one under each
    // of the two parents where our own keys are removed.
    const std::wstring otherApo = kApoRoot + L"\\{0C7D2E91-5B3A-4F6C-8D1E-2A3B4C5D6E7F}";
    const std::wstring otherAppId = L"AppID\\OtherEffect.DLL";
    writeString(HKEY_CLASSES_ROOT, otherApo, L"FriendlyName", L"Another effect");
    writeString(HKEY_CLASSES_ROOT, otherAppId, L"AppID", L"{0C7D2E91-5B3A-4F6C-8D1E-2A3B4C5D6E7F}");

    registerServer();
    // Checked between the two steps as well, so a failure tells whether registration or
    // unregistration did the damage.
    EXPECT_EQ(readKey(HKEY_CLASSES_ROOT, otherApo).values.at(L"FriendlyName"),
              stringValue(L"Another effect"))
        << "registration touched another APO";
    unregisterServer();
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kApoKey));
    const KeyContent apo = readKey(HKEY_CLASSES_ROOT, otherApo);
    ASSERT_TRUE(apo.exists) << "unregistration removed another APO";
    EXPECT_EQ(apo.values.at(L"FriendlyName"), stringValue(L"Another effect"));
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, otherAppId));

    // The fixture does not know these keys; left in place, they would appear as differences in
    // later comparisons with the baseline.
    deleteTree(HKEY_CLASSES_ROOT, otherApo);
    deleteTree(HKEY_CLASSES_ROOT, otherAppId);
}

// ---------------------------------------------------------------------------
// The module's path as the scripts see it.

TEST_F(RegistrationTest, PathWithASingleQuoteIsRegisteredAsItIs) {
    // The path holds two single quotes and a space. In a script that delimits its strings with
    // single quotes, an unescaped one would end the string early, and a doubled one that is not
    // undone would be stored twice; the stored path must match this one character for character.
    const std::wstring path = L"C:\\Ulmaren's Effects\\O'Brien\\UlmKORDEXAPODLL.dll";
    ASSERT_TRUE(copyDllTo(path));
    ASSERT_EQ(regsvr32(path), 0u);
    EXPECT_EQ(readKey(HKEY_CLASSES_ROOT, kInprocKey).values[L""], stringValue(path));
    EXPECT_EQ(readKey(HKEY_CLASSES_ROOT, kInprocKey).values[L"ThreadingModel"],
              stringValue(L"Both"));
    EXPECT_EQ(readKey(HKEY_CLASSES_ROOT, kAppIdDllKey).values[L"AppID"], stringValue(kAppIdText));
    BSTR registered = nullptr;
    ASSERT_EQ(::QueryPathOfRegTypeLib(kLibid, 1, 0, 0x0409, &registered), S_OK);
    EXPECT_EQ(lower(registered), lower(path));
    ::SysFreeString(registered);

    // The copy is unregistered through its own path, because that is the module the registry names
    // at this point.
    ASSERT_EQ(regsvr32(path, true), 0u);
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kAppIdKey));
}

// ---------------------------------------------------------------------------
// The entry points called in this process, for what regsvr32 cannot show.

// The server loaded here, with its two registration entry points.
struct LoadedServer {
    // If the load fails, the three pointers keep their null defaults and ready() returns false, so
    // a test must ask ready() before it calls through them.
    explicit LoadedServer(const std::wstring& path) : module(::LoadLibraryW(path.c_str())) {
        if (module != nullptr) {
            registerServer = exportOf<RegisterFn>(module, "DllRegisterServer");
            unregisterServer = exportOf<RegisterFn>(module, "DllUnregisterServer");
            canUnloadNow = exportOf<RegisterFn>(module, "DllCanUnloadNow");
        }
    }
    // The pointers lead into the module, so they are valid only as long as this object lives.
    ~LoadedServer() {
        if (module != nullptr)
            ::FreeLibrary(module);
    }
    // A copy would free the same module reference a second time.
    LoadedServer(const LoadedServer&) = delete;
    LoadedServer& operator=(const LoadedServer&) = delete;
    bool ready() const {
        return registerServer != nullptr && unregisterServer != nullptr && canUnloadNow;
    }

    HMODULE module;
    RegisterFn registerServer = nullptr;
    RegisterFn unregisterServer = nullptr;
    // DllCanUnloadNow takes no arguments and returns an HRESULT like the two registration
    // functions, so it shares their pointer type.
    RegisterFn canUnloadNow = nullptr;
};

TEST_F(RegistrationTest, RegistrationRestoresTheCallersThreadLocale) {
    LoadedServer server(dllPath());
    ASSERT_TRUE(server.ready());
    const LCID before = ::GetThreadLocale();
    // A locale set on purpose gives a known value to compare with after each call. It is checked
    // after registration and again after unregistration, since either one could change it and not
    // put it back.
    const LCID german = MAKELCID(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), SORT_DEFAULT);
    ASSERT_TRUE(::SetThreadLocale(german));
    EXPECT_EQ(server.registerServer(), S_OK);
    EXPECT_EQ(::GetThreadLocale(), german);
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, kInprocKey));
    EXPECT_EQ(server.unregisterServer(), S_OK);
    EXPECT_EQ(::GetThreadLocale(), german);
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kClassKey));
    // Registration holds nothing of the module afterwards.
    EXPECT_EQ(server.canUnloadNow(), S_OK);
    ::SetThreadLocale(before);
}

TEST_F(RegistrationTest, FailedApoRegistrationStillRegistersTheClass) {
    // A volatile "AudioEngine" cannot hold the lasting keys below it, so the
    // APO registration fails at its first step.
    deleteTree(HKEY_CLASSES_ROOT, L"AudioEngine");
    {
        win32::RegKey volatileKey;
        // Windows refuses a lasting subkey below a volatile key with ERROR_CHILD_MUST_BE_VOLATILE,
        // which is the error expected from the server below. The volatile key outlives its handle
        // and stays until it is deleted.
        ASSERT_EQ(
            ::RegCreateKeyExW(HKEY_CLASSES_ROOT, L"AudioEngine", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_WRITE, nullptr, volatileKey.put(), nullptr),
            ERROR_SUCCESS);
    }

    LoadedServer server(dllPath());
    ASSERT_TRUE(server.ready());
    // The class registration runs all the same; the server then reports the
    // APO registration's error, so that an installer sees the engine will not
    // find the effect.
    EXPECT_EQ(server.registerServer(), HRESULT_FROM_WIN32(ERROR_CHILD_MUST_BE_VOLATILE));
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kApoKey));
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, kInprocKey));
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, kAppIdKey));
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, kTypeLibKey));

    // Unregistration does not care that there is no APO subkey to remove.
    EXPECT_EQ(server.unregisterServer(), S_OK);
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kAppIdKey));
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kTypeLibKey));

    // The engine's root comes back as an ordinary key for the later tests.
    deleteTree(HKEY_CLASSES_ROOT, L"AudioEngine");
    win32::RegKey root;
    // The root is rebuilt only if the prefix had it at the start. Otherwise its absence is the
    // original state, and the next registration creates it again.
    if (s_hadApoRoot)
        ::RegCreateKeyExW(HKEY_CLASSES_ROOT, kApoRoot.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                          root.put(), nullptr);
}

// A copy of the DLL whose full path is exactly `length` characters long.
std::wstring pathOfLength(size_t length) {
    // For length 260 the root "C:\L260" has 7 characters, the separator 1 and the file part 20,
    // which leaves 260 - 7 - 1 - 20 = 232 for the padding folder. The length is part of the root,
    // so each length gets a folder of its own. It must not be smaller than the fixed parts,
    // because the subtraction is unsigned.
    const std::wstring file = L"\\UlmKORDEXAPODLL.dll";
    const std::wstring root = L"C:\\L" + std::to_wstring(length);
    // One folder of padding between the root and the file.
    const size_t padding = length - root.size() - 1 - file.size();
    return root + L"\\" + std::wstring(padding, L'p') + file;
}

TEST_F(RegistrationTest, PathThatFillsThePathBufferIsRefused) {
    struct Row {
        size_t length;
        HRESULT expected;
    };
    // 259 characters and the terminator fit the 260-character buffer; one
    // more fills it, and a full buffer may hold a cut-off path.
    const Row rows[] = {{260, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)}, {259, S_OK}};
    // Each pass unregisters before it ends, so the second row does not find the keys of the first.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        const std::wstring path = pathOfLength(row.length);
        ASSERT_EQ(path.size(), row.length);
        ASSERT_TRUE(copyDllTo(path)) << "cannot copy the DLL: " << ::GetLastError();
        HMODULE module = ::LoadLibraryW(path.c_str());
        ASSERT_NE(module, nullptr) << "cannot load the copy: " << ::GetLastError();
        auto reg = exportOf<RegisterFn>(module, "DllRegisterServer");
        auto unreg = exportOf<RegisterFn>(module, "DllUnregisterServer");
        ASSERT_NE(reg, nullptr);
        ASSERT_NE(unreg, nullptr);

        EXPECT_EQ(reg(), row.expected);
        // The APO registration comes first and needs no path.
        EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, kApoKey));
        if (SUCCEEDED(row.expected)) {
            EXPECT_EQ(readKey(HKEY_CLASSES_ROOT, kInprocKey).values[L""], stringValue(path));
        } else {
            // The AppID script is the first to need the path: nothing of the
            // class registration was written.
            EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kAppIdKey));
            EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kClassKey));
            EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kTypeLibKey));
        }

        // Class unregistration needs the module path as well, so the long path gives the same
        // error here as it did for registration.
        EXPECT_EQ(unreg(), row.expected);
        // The APO unregistration runs whatever the class unregistration gave.
        EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kApoKey));
        EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kClassKey));
        ::FreeLibrary(module);
    }
}

// Runs last: it empties "AppID" for a while, so that only our keys are in it.
TEST_F(RegistrationTest, AppIdKeyStaysWhenOursWereTheOnlyKeysInIt) {
    // Every other AppID is moved aside and put back afterwards, whatever
    // happens in between.
    const std::wstring saved = L"BrightwaveTestSavedAppID";
    HKEY aside = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CLASSES_ROOT, saved.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &aside, nullptr),
              ERROR_SUCCESS);
    // The copy is asserted before anything is deleted, so if it fails, "AppID" has not been
    // touched.
    ASSERT_EQ(::RegCopyTreeW(HKEY_CLASSES_ROOT, L"AppID", aside), ERROR_SUCCESS);
    // The restoring is done in a destructor because a failed ASSERT returns from the test body at
    // once. It runs before the fixture's TearDown, so any of our AppID keys that come back with
    // the copy are still removed there.
    struct PutBack {
        HKEY aside;
        // A reference is enough because the string is declared before putBack and so is destroyed
        // after it.
        const std::wstring& saved;
        // The order matters: what the test left in "AppID" goes first, then the saved content is
        // copied back, and the saved copy is deleted last, once it has been read.
        ~PutBack() {
            deleteTree(HKEY_CLASSES_ROOT, L"AppID");
            HKEY appId = nullptr;
            if (::RegCreateKeyExW(HKEY_CLASSES_ROOT, L"AppID", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &appId, nullptr) == ERROR_SUCCESS) {
                ::RegCopyTreeW(aside, nullptr, appId);
                ::RegCloseKey(appId);
            }
            ::RegCloseKey(aside);
            deleteTree(HKEY_CLASSES_ROOT, saved);
        }
    } putBack{aside, saved};
    // The key itself is removed and not just its content, so registration also has to manage
    // without an existing "AppID".
    deleteTree(HKEY_CLASSES_ROOT, L"AppID");
    ASSERT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"AppID"));

    registerServer();
    const KeyContent appIds = readKey(HKEY_CLASSES_ROOT, L"AppID");
    // The two are the key named by the AppID and the one named by the DLL.
    EXPECT_EQ(appIds.subkeys.size(), 2u) << "our two keys and nothing else";
    unregisterServer();
    // With both of our keys gone the parent is empty, the one case in which removing empty parents
    // as well would take it away.
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, L"AppID"))
        << "unregistration removed the AppID key itself";
    EXPECT_TRUE(readKey(HKEY_CLASSES_ROOT, L"AppID").subkeys.empty());
}

}  // namespace

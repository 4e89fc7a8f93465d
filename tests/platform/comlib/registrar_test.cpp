// The registrar, the module's registration steps and type-library
// registration. Each test program runs in a throwaway Wine prefix of its own,
// so writing under HKCR is safe here.
#include <gtest/gtest.h>

#include <string>

#include "platform/win32/interface_classes.h"
#include "tests/platform/comlib/dummy.h"
#include "tests/platform/comlib/test_support.h"

#include <oleauto.h>

using namespace comlib_test;

namespace {

// The class, type library and category ids share everything but their last byte (20, 30 and 40),
// and the AppID ends in 50. The same ids are spelled again as text in kClassKey, kTypeLibKey and
// kCategoryKey, so a change here has to be repeated there or the key checks look in the wrong
// place.
inline constexpr CLSID CLSID_RegDummy = {
    0x6A0C1E52, 0x3B7D, 0x4C1A, {0x9E, 0x55, 0x0B, 0x1D, 0x2C, 0x3E, 0x4F, 0x20}};
inline constexpr GUID LIBID_ComlibTest = {
    0x6A0C1E52, 0x3B7D, 0x4C1A, {0x9E, 0x55, 0x0B, 0x1D, 0x2C, 0x3E, 0x4F, 0x30}};
inline constexpr CATID CATID_ComlibTest = {
    0x6A0C1E52, 0x3B7D, 0x4C1A, {0x9E, 0x55, 0x0B, 0x1D, 0x2C, 0x3E, 0x4F, 0x40}};
// A macro rather than a constant, because kAppIdKey joins it to a neighbouring literal at compile
// time.
#define TEST_APPID L"{6A0C1E52-3B7D-4C1A-9E55-0B1D2C3E4F50}"
const std::wstring kClassKey = L"CLSID\\{6A0C1E52-3B7D-4C1A-9E55-0B1D2C3E4F20}";

// The thread locale that the class's registration step ran under.
LCID g_localeSeenByRegistration = 0;

WIN32_BEGIN_INTERFACE_CLASSES
class CRegDummy : public CComObjectRootEx<CComMultiThreadModel>,
                  public CComCoClass<CRegDummy, &CLSID_RegDummy>,
                  public IDummyA {
public:
    // Runs for both registration and removal. The locale is recorded before the script is applied,
    // so the tests can read it even when the script fails.
    static HRESULT WINAPI UpdateRegistry(BOOL bRegister) noexcept {
        g_localeSeenByRegistration = ::GetThreadLocale();
        return comlib::currentModule()->UpdateRegistryFromResource(102, bRegister);
    }

    // The category shows up as a subkey of "Implemented Categories" under the class key, which
    // expectRegistered looks for through kCategoryKey.
    BEGIN_CATEGORY_MAP(CRegDummy)
    IMPLEMENTED_CATEGORY(CATID_ComlibTest)
    END_CATEGORY_MAP()

    BEGIN_COM_MAP(CRegDummy)
    COM_INTERFACE_ENTRY(IDummyA)
    END_COM_MAP()

    char STDMETHODCALLTYPE NameA() override { return 'R'; }
};
WIN32_END_INTERFACE_CLASSES

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_RegDummy, CRegDummy)
END_OBJECT_MAP()

class CRegTestModule : public CAtlDllModuleT<CRegTestModule> {
public:
    // Hands the object map to the base class, which is how registration through this module
    // reaches CRegDummy::UpdateRegistry.
    CRegTestModule() : CAtlDllModuleT<CRegTestModule>(ObjectMap) {}
    DECLARE_LIBID(LIBID_ComlibTest)
    DECLARE_REGISTRY_APPID_RESOURCEID(101, TEST_APPID)
};

CRegTestModule g_module;

// COM is initialised once for the whole program rather than per test, since the type library
// checks call into it. GoogleTest takes ownership of the registered environment, so the object
// made with new below needs no delete.
class ComEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_HRESULT_SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    }
    void TearDown() override { ::CoUninitialize(); }
};
::testing::Environment* const g_comEnvironment =
    ::testing::AddGlobalTestEnvironment(new ComEnvironment);

// The expected InprocServer32 path: the test program is itself the registered module. The buffer
// starts zeroed, so a failed call gives an empty string.
std::wstring exePath() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

// ---------------------------------------------------------------------------
// Scripts given as text.

const wchar_t kFullScript[] =
    L"HKCR\r\n"
    L"{\r\n"
    L"    NoRemove BwRegTest\r\n"
    L"    {\r\n"
    L"        ForceRemove Forced = s 'forced default'\r\n"
    L"        {\r\n"
    L"            val Text = s 'it''s quoted'\r\n"
    L"            val Number = d '305419896'\r\n"
    L"            val Hex = d 0x10\r\n"
    L"            val Expand = e '%%SystemRoot%%\\x'\r\n"
    L"            val Blob = b '00ff7F'\r\n"
    L"            val 'Spaced Name' = s 'spaced'\r\n"
    L"            'Sub Key With Spaces' = s '%Thing%'\r\n"
    L"            {6A0C1E52-3B7D-4C1A-9E55-0B1D2C3E4F99}\r\n"
    L"            {\r\n"
    L"                val InGuid = s '%THING% and %thing%'\r\n"
    L"            }\r\n"
    L"        }\r\n"
    L"        Plain\r\n"
    L"        {\r\n"
    L"            val Owned = s 'mine'\r\n"
    L"        }\r\n"
    L"        Shared\r\n"
    L"        {\r\n"
    L"            val Owned = s 'mine too'\r\n"
    L"        }\r\n"
    L"    }\r\n"
    L"}\r\n"
    L"HKEY_LOCAL_MACHINE\r\n"
    L"{\r\n"
    L"    NoRemove Software\r\n"
    L"    {\r\n"
    L"        BwRegTestMachine = s 'machine'\r\n"
    L"    }\r\n"
    L"}\r\n";

// The row of null pointers ends the list. The script spells the name as %Thing%, %THING% and
// %thing%, so this one entry also shows that names match without regard to case.
const comlib::RegReplacement kThing[] = {{L"THING", L"replaced"}, {nullptr, nullptr}};

// Runs kFullScript once and reads back one example of each form it contains: the four data types,
// quoted names, doubled quotes and percent signs, replacements, and a key name that itself starts
// with a brace.
TEST(RegistrarScriptTest, WritesKeysValuesAndReplacements) {
    ASSERT_EQ(comlib::RunRegistryScript(kFullScript, TRUE, kThing), S_OK);

    const std::wstring forced = L"BwRegTest\\Forced";
    EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, forced, nullptr).text, L"forced default");
    // Inside a quoted string two single quotes stand for one, so 'it''s quoted' is stored as it's
    // quoted.
    EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, forced, L"Text").text, L"it's quoted");
    const RegValue number = readValue(HKEY_CLASSES_ROOT, forced, L"Number");
    EXPECT_EQ(number.type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(number.number, 305419896u);
    // Numbers may be decimal or hexadecimal, quoted or bare: d 0x10 gives 16, and d '305419896'
    // above gives that same decimal number.
    EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, forced, L"Hex").number, 16u);
    const RegValue expand = readValue(HKEY_CLASSES_ROOT, forced, L"Expand");
    EXPECT_EQ(expand.type, static_cast<DWORD>(REG_EXPAND_SZ));
    // A doubled percent sign becomes a single one and is not taken as the start of a replacement.
    // The variable stays unexpanded in the stored text, as REG_EXPAND_SZ data should.
    EXPECT_EQ(expand.text, L"%SystemRoot%\\x");
    const RegValue blob = readValue(HKEY_CLASSES_ROOT, forced, L"Blob");
    EXPECT_EQ(blob.type, static_cast<DWORD>(REG_BINARY));
    // The length is given explicitly because the first byte is zero; built from the literal alone,
    // the string would end there and be empty. The digits 00ff7F also mix upper and lower case.
    EXPECT_EQ(blob.bytes, std::string("\x00\xff\x7f", 3));
    EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, forced, L"Spaced Name").text, L"spaced");
    const RegValue sub = readValue(HKEY_CLASSES_ROOT, forced + L"\\Sub Key With Spaces", nullptr);
    EXPECT_EQ(sub.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(sub.text, L"replaced");
    // The braces belong to the key name here. The script tells them from block braces by the
    // spacing: a block brace stands alone between white space.
    EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, forced + L"\\{6A0C1E52-3B7D-4C1A-9E55-0B1D2C3E4F99}",
                        L"InGuid")
                  .text,
              L"replaced and replaced");
    EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, L"BwRegTest\\Plain", L"Owned").text, L"mine");
    EXPECT_EQ(readValue(HKEY_LOCAL_MACHINE, L"Software\\BwRegTestMachine", nullptr).text,
              L"machine");

    ASSERT_EQ(comlib::RunRegistryScript(kFullScript, FALSE, kThing), S_OK);
    // BwRegTest is marked NoRemove, so the removal run leaves it behind and it has to be deleted
    // by hand for the next test to start clean.
    deleteTree(HKEY_CLASSES_ROOT, L"BwRegTest");
}

// Plants foreign content in three places between registration and removal: beside the script's
// keys, below a ForceRemove key and inside a plain key. Each place has its own rule for what
// survives.
TEST(RegistrarScriptTest, RemovalDeletesWhatTheScriptCreatedAndNothingElse) {
    ASSERT_EQ(comlib::RunRegistryScript(kFullScript, TRUE, kThing), S_OK);
    // Content the script does not own.
    writeString(HKEY_CLASSES_ROOT, L"BwRegTest\\Other", nullptr, L"someone else's");
    // ForceRemove claims the whole subtree, so this key is expected to vanish with Forced although
    // the script never wrote it.
    writeString(HKEY_CLASSES_ROOT, L"BwRegTest\\Forced\\Foreign", nullptr, L"under ForceRemove");
    // A plain key is deleted only once it is empty. This value keeps Shared alive, while Plain,
    // which gets no foreign content, goes away.
    writeString(HKEY_CLASSES_ROOT, L"BwRegTest\\Shared", L"Foreign", L"kept");

    ASSERT_EQ(comlib::RunRegistryScript(kFullScript, FALSE, kThing), S_OK);

    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, L"BwRegTest")) << "NoRemove";
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, L"BwRegTest\\Other")) << "not the script's";
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"BwRegTest\\Forced"))
        << "ForceRemove takes everything below";
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"BwRegTest\\Plain"))
        << "plain key emptied by the removal";
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, L"BwRegTest\\Shared"))
        << "still holds a foreign value";
    // REG_NONE is how readValue's result shows a value that is not there: the script's own value
    // is gone although its key stays.
    EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, L"BwRegTest\\Shared", L"Owned").type,
              static_cast<DWORD>(REG_NONE));
    EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, L"BwRegTest\\Shared", L"Foreign").text, L"kept");
    EXPECT_TRUE(keyExists(HKEY_LOCAL_MACHINE, L"Software")) << "NoRemove";
    EXPECT_FALSE(keyExists(HKEY_LOCAL_MACHINE, L"Software\\BwRegTestMachine"));

    // Removing again finds nothing to remove and is not an error.
    EXPECT_EQ(comlib::RunRegistryScript(kFullScript, FALSE, kThing), S_OK);
    deleteTree(HKEY_CLASSES_ROOT, L"BwRegTest");
}

// The key is filled with a stale value and a stale subkey first, so that merely writing over it
// would leave traces the checks can find.
TEST(RegistrarScriptTest, ForceRemoveClearsTheKeyBeforeWritingItAgain) {
    const wchar_t script[] =
        L"HKCR { NoRemove BwRegForce { ForceRemove Thing = s 'fresh' { val New = d 1 } } }";
    writeString(HKEY_CLASSES_ROOT, L"BwRegForce\\Thing", L"Stale", L"old value");
    writeString(HKEY_CLASSES_ROOT, L"BwRegForce\\Thing\\StaleKey", nullptr, L"old key");
    writeString(HKEY_CLASSES_ROOT, L"BwRegForce\\Neighbour", nullptr, L"beside it");

    // The first round clears the planted content; the second runs over the script's own output and
    // must end in the same state.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(comlib::RunRegistryScript(script, TRUE), S_OK) << "round " << round;
        EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"BwRegForce\\Thing\\StaleKey"));
        EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, L"BwRegForce\\Thing", L"Stale").type,
                  static_cast<DWORD>(REG_NONE));
        EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, L"BwRegForce\\Thing", nullptr).text, L"fresh");
        EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, L"BwRegForce\\Thing", L"New").number, 1u);
        EXPECT_EQ(subkeyCount(HKEY_CLASSES_ROOT, L"BwRegForce\\Thing"), 0u);
        // The clearing stops at the flagged key: a sibling under the same parent is left alone.
        EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, L"BwRegForce\\Neighbour"));
    }
    deleteTree(HKEY_CLASSES_ROOT, L"BwRegForce");
}

// Delete takes a whole subtree, here Old together with Deep below it, but acts only when the
// script is run for registration.
TEST(RegistrarScriptTest, DeleteFlagRemovesOnRegistrationOnly) {
    writeString(HKEY_CLASSES_ROOT, L"BwRegDelete\\Old\\Deep", nullptr, L"x");
    const wchar_t script[] = L"HKCR { NoRemove BwRegDelete { Delete Old } }";
    ASSERT_EQ(comlib::RunRegistryScript(script, TRUE), S_OK);
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"BwRegDelete\\Old"));
    // The first run deleted the key, so it is created again; without it the removal run would have
    // nothing to leave alone.
    writeString(HKEY_CLASSES_ROOT, L"BwRegDelete\\Old", nullptr, L"y");
    ASSERT_EQ(comlib::RunRegistryScript(script, FALSE), S_OK);
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, L"BwRegDelete\\Old"));
    deleteTree(HKEY_CLASSES_ROOT, L"BwRegDelete");
}

TEST(RegistrarScriptTest, BrokenScriptsGiveAClearResultAndWriteNothing) {
    // Each script starts with a valid key: nothing may be written when the
    // error comes later, because the whole script is read first.
    const std::wstring deep = L"HKCR { BwRegBad " + [] {
        // Builds 100 nested blocks with matching closing braces, so depth is the only thing wrong
        // with the script. NestingWithinTheLimitWorks shows that 20 such blocks are accepted.
        std::wstring s;
        for (int i = 0; i < 100; ++i)
            s += L"{ a ";
        for (int i = 0; i < 100; ++i)
            s += L"} ";
        return s;
    }() + L"}";
    // Each row has one defect and the result it must give. Nearly all are syntax errors; a
    // well-formed %NOPE% with no matching replacement has its own code. The number 4294967296 is 2
    // to the power 32, one more than a DWORD can hold.
    const struct {
        const char* what;
        std::wstring script;
        HRESULT expected;
    } cases[] = {
        {"unterminated quote", L"HKCR { BwRegBad { val x = s 'open } }",
         comlib::REGSCRIPT_E_SYNTAX},
        {"missing closing brace", L"HKCR { BwRegBad { ", comlib::REGSCRIPT_E_SYNTAX},
        {"extra closing brace", L"HKCR { BwRegBad } }", comlib::REGSCRIPT_E_SYNTAX},
        {"unknown root after a good one", L"HKCR { BwRegBad } HKXX { Foo }",
         comlib::REGSCRIPT_E_SYNTAX},
        {"root without a body", L"HKCR { BwRegBad } HKLM", comlib::REGSCRIPT_E_SYNTAX},
        {"value at a root", L"HKCR { BwRegBad val x = s 'y' }", comlib::REGSCRIPT_E_SYNTAX},
        {"dword that is not a number", L"HKCR { BwRegBad { val x = d 'abc' } }",
         comlib::REGSCRIPT_E_SYNTAX},
        {"dword too large", L"HKCR { BwRegBad { val x = d 4294967296 } }",
         comlib::REGSCRIPT_E_SYNTAX},
        {"negative dword", L"HKCR { BwRegBad { val x = d '-1' } }", comlib::REGSCRIPT_E_SYNTAX},
        {"unknown type", L"HKCR { BwRegBad { val x = q 'y' } }", comlib::REGSCRIPT_E_SYNTAX},
        {"odd hex digits", L"HKCR { BwRegBad { val x = b '0' } }", comlib::REGSCRIPT_E_SYNTAX},
        {"bad hex digit", L"HKCR { BwRegBad { val x = b 'zz' } }", comlib::REGSCRIPT_E_SYNTAX},
        {"value without '='", L"HKCR { BwRegBad { val x s 'y' } }", comlib::REGSCRIPT_E_SYNTAX},
        {"default without data", L"HKCR { BwRegBad = s }", comlib::REGSCRIPT_E_SYNTAX},
        {"flag without a key", L"HKCR { BwRegBad NoRemove }", comlib::REGSCRIPT_E_SYNTAX},
        {"empty key name", L"HKCR { BwRegBad '' }", comlib::REGSCRIPT_E_SYNTAX},
        {"unterminated percent", L"HKCR { BwRegBad = s '50%' }", comlib::REGSCRIPT_E_SYNTAX},
        {"unknown replacement", L"HKCR { BwRegBad = s '%NOPE%' }",
         comlib::REGSCRIPT_E_UNKNOWN_REPLACEMENT},
        {"nesting far too deep", deep, comlib::REGSCRIPT_E_SYNTAX},
    };
    for (const auto& c : cases) {
        // Removal reads the script by the same rules as registration, so a broken script must give
        // the same error in both directions.
        for (BOOL mode : {TRUE, FALSE}) {
            EXPECT_EQ(comlib::RunRegistryScript(c.script.c_str(), mode), c.expected)
                << c.what << (mode ? " (registration)" : " (removal)");
            // Checked after every run, so a key written by one case cannot be blamed on a later
            // one.
            EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"BwRegBad")) << c.what;
        }
    }
    // A null pointer is an error, but text without any content is a valid script with nothing to
    // do.
    EXPECT_EQ(comlib::RunRegistryScript(nullptr, TRUE), E_POINTER);
    EXPECT_EQ(comlib::RunRegistryScript(L"", TRUE), S_OK);
    EXPECT_EQ(comlib::RunRegistryScript(L" \r\n\t ", FALSE), S_OK);
}

// The innermost key is 20 levels below BwRegNest. Removal empties the keys from the bottom up, and
// since none is marked NoRemove, BwRegNest goes too and no cleanup call is needed.
TEST(RegistrarScriptTest, NestingWithinTheLimitWorks) {
    std::wstring script = L"HKCR { BwRegNest ";
    for (int i = 0; i < 20; ++i)
        script += L"{ n ";
    for (int i = 0; i < 20; ++i)
        script += L"} ";
    // Closes the block of the root; the loop above has closed only the nested ones.
    script += L"}";
    ASSERT_EQ(comlib::RunRegistryScript(script.c_str(), TRUE), S_OK);
    std::wstring path = L"BwRegNest";
    for (int i = 0; i < 20; ++i)
        path += L"\\n";
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, path));
    ASSERT_EQ(comlib::RunRegistryScript(script.c_str(), FALSE), S_OK);
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"BwRegNest"));
}

// ---------------------------------------------------------------------------
// Scripts from a module's resources, with the module's own path.

std::wstring scriptsDllSource() {
    std::wstring path = exePath();
    path.resize(path.find_last_of(L'\\') + 1);
    return path + L"comlib_test_scripts.dll";
}

// Creates every missing level of an absolute drive path. For C:\a\b it makes C:\a, then C:\a\b; a
// level that already exists is accepted, any other error ends the walk.
bool makeDirectories(const std::wstring& folder) {
    // Starts at 3 to step over the drive and its backslash, and runs up to size() itself so that
    // the last level is created too. The end test comes first in the condition, before the
    // character is looked at.
    for (size_t i = 3; i <= folder.size(); ++i) {
        if (i == folder.size() || folder[i] == L'\\') {
            const std::wstring part = folder.substr(0, i);
            if (!::CreateDirectoryW(part.c_str(), nullptr) &&
                ::GetLastError() != ERROR_ALREADY_EXISTS)
                return false;
        }
    }
    return true;
}

// Copies the scripts DLL to a path of exactly `length` characters.
std::wstring placeScriptsDll(const std::wstring& folder, size_t length) {
    EXPECT_TRUE(makeDirectories(folder));
    std::wstring path = folder + L"\\";
    // The part of the path that cannot be padded. For the folder "C:\bw it's here" (15 characters)
    // this is 15 + 1 + 4 = 20, so a length of 60 needs 40 letters of padding.
    const size_t fixed = path.size() + 4;  // ".dll"
    // The subtraction below is unsigned, so the requested length has to be larger than the fixed
    // part.
    EXPECT_LT(fixed, length);
    path += std::wstring(length - fixed, L'd') + L".dll";
    EXPECT_EQ(path.size(), length);
    // FALSE lets the copy replace a file left at the same path.
    EXPECT_TRUE(::CopyFileW(scriptsDllSource().c_str(), path.c_str(), FALSE)) << ::GetLastError();
    return path;
}

// The folder name holds an apostrophe, which would end a quoted string in the script if the path
// were inserted as it is. Both values the script writes must read back as the exact path.
TEST(RegistrarResourceTest, ModuleReplacementsCarryThePathWithItsQuotes) {
    const std::wstring path = placeScriptsDll(L"C:\\bw it's here", 60);
    HMODULE dll = ::LoadLibraryW(path.c_str());
    ASSERT_NE(dll, nullptr) << ::GetLastError();

    ASSERT_EQ(comlib::UpdateRegistryFromResource(dll, 201, TRUE), S_OK);
    EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, L"BwComlibTest\\Paths", L"Module").text, path);
    EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, L"BwComlibTest\\Paths", L"Raw").text, path);

    ASSERT_EQ(comlib::UpdateRegistryFromResource(dll, 201, FALSE), S_OK);
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"BwComlibTest\\Paths"));
    // Only the script's own subkey goes; the parent is expected to stay.
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, L"BwComlibTest"));
    ::FreeLibrary(dll);
}

// MAX_PATH counts the terminating null, so 259 characters is the longest path that fits and 260 is
// the first that does not. A cut-off path must never reach the registry, so the call has to fail
// instead.
TEST(RegistrarResourceTest, APathThatFillsTheBufferIsRefused) {
    // Part of the length goes into the folder, so that neither the folder nor the file name comes
    // near the usual limit of 255 characters for one path component.
    const std::wstring folder = L"C:\\bwlong\\" + std::wstring(120, L'f');
    const struct {
        size_t length;
        HRESULT expected;
    } cases[] = {
        {MAX_PATH - 1, S_OK},
        {MAX_PATH, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},
        {MAX_PATH + 20, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)},
    };
    for (const auto& c : cases) {
        const std::wstring path = placeScriptsDll(folder, c.length);
        HMODULE dll = ::LoadLibraryW(path.c_str());
        ASSERT_NE(dll, nullptr) << "length " << c.length << ", error " << ::GetLastError();

        EXPECT_EQ(comlib::UpdateRegistryFromResource(dll, 201, TRUE), c.expected)
            << "length " << c.length;
        if (c.expected == S_OK) {
            EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, L"BwComlibTest\\Paths", L"Module").text, path);
            // Also clears the key for the next cases, whose checks rely on it being absent at the
            // start.
            EXPECT_EQ(comlib::UpdateRegistryFromResource(dll, 201, FALSE), S_OK);
        } else {
            EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"BwComlibTest\\Paths"))
                << "length " << c.length;
            // Removal needs the module path for its replacements as well, so it is refused in the
            // same way.
            EXPECT_EQ(comlib::UpdateRegistryFromResource(dll, 201, FALSE), c.expected);
            EXPECT_EQ(comlib::RegisterModuleTypeLib(dll), c.expected)
                << "type library path, length " << c.length;
        }
        ::FreeLibrary(dll);
    }
}

// Uses a registrar directly, without a module, on resources in the test program itself. The
// system's lookup errors come through as HRESULTs, and a missing name is told apart from a missing
// type.
TEST(RegistrarResourceTest, MissingResourcesGiveTheSystemError) {
    HMODULE self = ::GetModuleHandleW(nullptr);
    CRegistrar registrar;
    EXPECT_EQ(registrar.ResourceRegister(self, 999),
              HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(registrar.ResourceRegister(self, 101, L"NOSUCHTYPE"),
              HRESULT_FROM_WIN32(ERROR_RESOURCE_TYPE_NOT_FOUND));
    // Script 101 needs "APPID", which a bare registrar does not have.
    EXPECT_EQ(registrar.ResourceRegister(self, 101), comlib::REGSCRIPT_E_UNKNOWN_REPLACEMENT);
    // The lower-case name satisfies the script's APPID. The failed call above leaves the registrar
    // usable, and the replacement stays in it for the removal below.
    ASSERT_EQ(registrar.AddReplacement(L"appid", L"{00000000-0000-0000-0000-0000000000AA}"), S_OK);
    EXPECT_EQ(registrar.ResourceRegister(self, 101), S_OK);
    EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, L"AppID\\ComlibTest.EXE", L"AppID").text,
              L"{00000000-0000-0000-0000-0000000000AA}");
    EXPECT_EQ(registrar.ResourceUnregister(self, 101), S_OK);
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"AppID\\ComlibTest.EXE"));
}

// ---------------------------------------------------------------------------
// The module's registration steps.

const std::wstring kAppIdKey = L"AppID\\" TEST_APPID;
const std::wstring kTypeLibKey = L"TypeLib\\{6A0C1E52-3B7D-4C1A-9E55-0B1D2C3E4F30}";
// Built from kClassKey, which must stay defined above this line: objects in one source file are
// initialised from top to bottom.
const std::wstring kCategoryKey =
    kClassKey + L"\\Implemented Categories\\{6A0C1E52-3B7D-4C1A-9E55-0B1D2C3E4F40}";

// Checks the results of all three steps: the AppID keys, the class with its category, and the type
// library. A failed ASSERT leaves only this helper, not the test that called it.
void expectRegistered() {
    EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, kAppIdKey, nullptr).text, L"ComlibTestServer");
    EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, L"AppID\\ComlibTest.EXE", L"AppID").text, TEST_APPID);
    EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, kClassKey, nullptr).text, L"Comlib Registered Dummy");
    EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32", nullptr).text,
              exePath());
    EXPECT_EQ(readValue(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32", L"ThreadingModel").text,
              L"Both");
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, kCategoryKey));
    ITypeLib* typeLib = nullptr;
    ASSERT_HRESULT_SUCCEEDED(::LoadRegTypeLib(LIBID_ComlibTest, 1, 0, 0, &typeLib));
    ITypeInfo* info = nullptr;
    // Finding the class id in the loaded library shows that the right library was registered, not
    // just that some entry exists.
    EXPECT_HRESULT_SUCCEEDED(typeLib->GetTypeInfoOfGuid(CLSID_RegDummy, &info));
    if (info != nullptr)
        info->Release();
    typeLib->Release();
}

TEST(ModuleRegistrationTest, RegistersEverythingAndRemovesItAgain) {
    // An explicit caller locale gives the test a known value to compare with once registration has
    // switched away and back.
    const LCID callerLocale = MAKELCID(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), SORT_DEFAULT);
    ASSERT_TRUE(::SetThreadLocale(callerLocale));
    // LOCALE_SYSTEM_DEFAULT is a placeholder; it is turned into the actual locale id because that
    // is what GetThreadLocale reports.
    const LCID systemLocale = ::ConvertDefaultLocale(LOCALE_SYSTEM_DEFAULT);

    ASSERT_EQ(g_module.DllRegisterServer(), S_OK);
    EXPECT_EQ(g_localeSeenByRegistration, systemLocale)
        << "registration runs under the system locale";
    EXPECT_EQ(::GetThreadLocale(), callerLocale) << "and gives the caller's locale back";
    expectRegistered();

    // A second registration leaves the same picture.
    ASSERT_EQ(g_module.DllRegisterServer(), S_OK);
    expectRegistered();
    // A repeated registration must not add further subkeys to the class key.
    EXPECT_EQ(subkeyCount(HKEY_CLASSES_ROOT, kClassKey), 2u)
        << "InprocServer32 and Implemented Categories";

    // Reset so that the value checked below can only come from the removal run.
    g_localeSeenByRegistration = 0;
    ASSERT_EQ(g_module.DllUnregisterServer(), S_OK);
    EXPECT_EQ(g_localeSeenByRegistration, systemLocale);
    EXPECT_EQ(::GetThreadLocale(), callerLocale);
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kAppIdKey));
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, L"AppID\\ComlibTest.EXE"));
    // AppID and CLSID are shared by every registered class on the system, so removal must leave
    // them in place.
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, L"AppID"));
    EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, L"CLSID"));
    ITypeLib* typeLib = nullptr;
    EXPECT_HRESULT_FAILED(::LoadRegTypeLib(LIBID_ComlibTest, 1, 0, 0, &typeLib));
    EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kTypeLibKey + L"\\1.0"));
}

// Registers and removes the type library from a module handle alone, without a module object, an
// AppID or a class step.
TEST(ModuleRegistrationTest, TypeLibraryHelpersWorkOnTheirOwn) {
    HMODULE self = ::GetModuleHandleW(nullptr);
    ASSERT_EQ(comlib::RegisterModuleTypeLib(self), S_OK);
    ITypeLib* typeLib = nullptr;
    ASSERT_HRESULT_SUCCEEDED(::LoadRegTypeLib(LIBID_ComlibTest, 1, 0, 0, &typeLib));
    TLIBATTR* attr = nullptr;
    ASSERT_HRESULT_SUCCEEDED(typeLib->GetLibAttr(&attr));
    EXPECT_TRUE(::IsEqualGUID(attr->guid, LIBID_ComlibTest));
    // The attribute block belongs to the library and has to be handed back to it before the
    // library is released.
    typeLib->ReleaseTLibAttr(attr);
    typeLib->Release();
    ASSERT_EQ(comlib::UnregisterModuleTypeLib(self), S_OK);
    EXPECT_HRESULT_FAILED(::LoadRegTypeLib(LIBID_ComlibTest, 1, 0, 0, &typeLib));

    // No such resource.
    EXPECT_HRESULT_FAILED(comlib::RegisterModuleTypeLib(self, 7));
}

// Modules whose steps fail, to show that later steps do not run.
bool g_entryUpdateRan = false;
// Set by the test to choose how the class step ends. It is a global because the map's function
// receives nothing but the BOOL.
HRESULT g_entryUpdateResult = S_OK;

// Notes that the class step was reached and touches no registry keys. The module calls it for
// registration and removal alike.
HRESULT WINAPI recordingUpdateRegistry(BOOL /*bRegister*/) {
    g_entryUpdateRan = true;
    return g_entryUpdateResult;
}

// Combines CRegDummy's id and creators with the recording function in place of its own
// UpdateRegistry. The row of nulls ends the map.
AtlObjectMapEntry g_recordingMap[] = {
    {&CLSID_RegDummy, &recordingUpdateRegistry,
     &CRegDummy::_ClassFactoryCreatorClass::CreateInstance,
     &CRegDummy::_CreatorClass::CreateInstance, nullptr, &CRegDummy::GetObjectDescription, nullptr,
     &CRegDummy::ObjectMain},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The program has no script 999, so this module fails in its first step, the AppID.
class CMissingAppIdModule : public CAtlDllModuleT<CMissingAppIdModule> {
public:
    CMissingAppIdModule() : CAtlDllModuleT<CMissingAppIdModule>(g_recordingMap) {}
    DECLARE_REGISTRY_APPID_RESOURCEID(999, TEST_APPID)
};

// Script 101 exists and the AppID step succeeds, so any failure comes from the recording function.
class CGoodAppIdModule : public CAtlDllModuleT<CGoodAppIdModule> {
public:
    CGoodAppIdModule() : CAtlDllModuleT<CGoodAppIdModule>(g_recordingMap) {}
    DECLARE_REGISTRY_APPID_RESOURCEID(101, TEST_APPID)
};

// Registration goes AppID, class, type library. The first block fails at the AppID and the second
// at the class, and each checks that the next step did not run. Earlier tests must have removed
// the type library, or the check that it is absent would fail.
TEST(ModuleRegistrationTest, AFailedStepStopsTheStepsAfterIt) {
    {
        CMissingAppIdModule module;
        g_entryUpdateRan = false;
        EXPECT_EQ(module.DllRegisterServer(), HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND));
        EXPECT_FALSE(g_entryUpdateRan) << "the class step follows the AppID step";
    }
    {
        CGoodAppIdModule module;
        g_entryUpdateRan = false;
        g_entryUpdateResult = E_ACCESSDENIED;
        EXPECT_EQ(module.DllRegisterServer(), E_ACCESSDENIED);
        EXPECT_TRUE(g_entryUpdateRan);
        EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, kAppIdKey)) << "what was written stays";
        ITypeLib* typeLib = nullptr;
        EXPECT_HRESULT_FAILED(::LoadRegTypeLib(LIBID_ComlibTest, 1, 0, 0, &typeLib))
            << "type library step skipped";

        // Removal runs the class step first; its failure keeps the AppID keys.
        EXPECT_EQ(module.DllUnregisterServer(), E_ACCESSDENIED);
        EXPECT_TRUE(keyExists(HKEY_CLASSES_ROOT, kAppIdKey));

        // With the class step succeeding, removal gets through to the AppID keys that the failed
        // attempts left behind.
        g_entryUpdateResult = S_OK;
        EXPECT_EQ(module.DllUnregisterServer(FALSE), S_OK);
        EXPECT_FALSE(keyExists(HKEY_CLASSES_ROOT, kAppIdKey));
    }
}

}  // namespace

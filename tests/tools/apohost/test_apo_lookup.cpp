// Finding the class by its friendly name in the audio engine's list. Runs in
// a throwaway prefix, so the test owns HKCR\AudioEngine\AudioProcessingObjects.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "platform/win32/guid_text.h"
#include "platform/win32/reg_key.h"
#include "tools/apohost/apo_lookup.h"
#include "tools/apohost/host_options.h"

namespace {

const wchar_t kList[] = L"AudioEngine\\AudioProcessingObjects";
// The starting value of found; a failed lookup must leave it unchanged.
const CLSID kNone = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// A missing list is fine, as it is the state wanted.
void clearList() {
    const LONG rc = RegDeleteTreeW(HKEY_CLASSES_ROOT, kList);
    ASSERT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) << rc;
}

// Three kinds of entry: a null name creates the subkey without FriendlyName, REG_SZ stores the
// text, and another type stores the DWORD 7, with name then only needing to be non-null. Returns
// void because ASSERT_EQ leaves the function with a plain return.
void addEntry(const std::wstring& subkey, const wchar_t* name, DWORD type = REG_SZ) {
    win32::RegKey key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (std::wstring(kList) + L"\\" + subkey).c_str(), 0,
                              nullptr, 0, KEY_SET_VALUE, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    if (name != nullptr) {
        if (type == REG_SZ) {
            const std::wstring text(name);
            // The byte count includes the terminating null: "x" takes 4 bytes.
            RegSetValueExW(key.get(), L"FriendlyName", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        } else {
            const DWORD v = 7;
            RegSetValueExW(key.get(), L"FriendlyName", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&v), sizeof v);
        }
    }
}

// Cleared before each test against leftovers from an aborted run, and afterwards so that no entry
// outlives its test.
class ApoLookup : public ::testing::Test {
protected:
    void SetUp() override { clearList(); }
    void TearDown() override { clearList(); }
};

// The missing key must come back as the COM "class not registered" error, not as the registry's
// own status.
TEST_F(ApoLookup, MissingListMeansNotRegistered) {
    CLSID found = kNone;
    EXPECT_EQ(apohost::findApoByFriendlyName(apohost::kDefaultFriendlyName, &found),
              REGDB_E_CLASSNOTREG);
    EXPECT_TRUE(IsEqualGUID(found, kNone));
}

// One entry qualifies among decoys: another name, a subkey that is no GUID, no name at all, a name
// of the wrong type and an overlong one. None of them may end the search early or be returned.
TEST_F(ApoLookup, FindsTheNamedEntryAndSkipsTheOthers) {
    addEntry(L"{11111111-1111-1111-1111-111111111111}", L"Some Other Effect");
    addEntry(L"not a class", apohost::kDefaultFriendlyName);  // not a GUID: never a match
    addEntry(L"{22222222-2222-2222-2222-222222222222}", nullptr);
    addEntry(L"{33333333-3333-3333-3333-333333333333}", L"x", REG_DWORD);
    // 300 characters, far longer than the name looked for: such an entry must be passed over, not
    // turned into an error.
    addEntry(L"{55555555-5555-5555-5555-555555555555}", std::wstring(300, L'U').c_str());
    // The match differs in letter case, so the comparison has to ignore case.
    addEntry(L"{44444444-4444-4444-4444-444444444444}", L"ulmaren BRIGHTWAVE");
    CLSID found = kNone;
    ASSERT_EQ(apohost::findApoByFriendlyName(apohost::kDefaultFriendlyName, &found), S_OK);
    EXPECT_EQ(win32::guidText(found), L"{44444444-4444-4444-4444-444444444444}");
}

TEST_F(ApoLookup, NoEntryWithTheNameMeansNotRegistered) {
    addEntry(L"{11111111-1111-1111-1111-111111111111}", L"Some Other Effect");
    addEntry(L"not a class", apohost::kDefaultFriendlyName);
    // The extra " 2" must prevent a match: the whole name counts, not just its beginning.
    addEntry(L"{66666666-6666-6666-6666-666666666666}", L"ULMAREN Brightwave 2");
    CLSID found = kNone;
    EXPECT_EQ(apohost::findApoByFriendlyName(apohost::kDefaultFriendlyName, &found),
              REGDB_E_CLASSNOTREG);
    EXPECT_TRUE(IsEqualGUID(found, kNone));
}

}  // namespace

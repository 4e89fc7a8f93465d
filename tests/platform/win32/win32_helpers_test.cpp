// GUID text in the registry's form, both ways, and the holders that release
// registry keys and COM references.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/win32/com_ref.h"
#include "platform/win32/guid_text.h"
#include "platform/win32/interface_classes.h"
#include "platform/win32/reg_key.h"

namespace {

// The text form prints the first three fields as numbers, while the last eight bytes are printed
// in order: 0x90, 0x00 make the group 9000 and the other six make 05D9ADB4D67A.
const GUID kClassGuid = {
    0xB4BBA540, 0x84DE, 0x4F96, {0x90, 0x00, 0x05, 0xD9, 0xAD, 0xB4, 0xD6, 0x7A}};

// Both braces or neither are accepted, with hex digits in either case; any other departure from
// the form has to be refused.
TEST(GuidText, ParsesOnlyTheStrictForm) {
    GUID g{};
    EXPECT_TRUE(win32::parseGuid(L"{B4BBA540-84DE-4F96-9000-05D9ADB4D67A}", &g));
    EXPECT_TRUE(IsEqualGUID(g, kClassGuid));
    GUID h{};
    EXPECT_TRUE(win32::parseGuid(L"b4bba540-84de-4f96-9000-05d9adb4d67a", &h));
    EXPECT_TRUE(IsEqualGUID(h, kClassGuid));

    // Several bad texts keep the full 38 characters, so a length check alone would let them
    // through: one has a 0 where the first hyphen belongs, one has that hyphen a place too early,
    // one holds the non-hex digit G.
    for (const wchar_t* bad :
         {L"", L"{}", L"{B4BBA540-84DE-4F96-9000-05D9ADB4D67A",
          L"B4BBA540-84DE-4F96-9000-05D9ADB4D67A}", L"{B4BBA540-84DE-4F96-9000-05D9ADB4D67}",
          L"{B4BBA540-84DE-4F96-9000-05D9ADB4D67AA}", L"{B4BBA540084DE-4F96-9000-05D9ADB4D67A}",
          L"{B4BBA540-84DE-4F96-9000-05D9ADB4D6G7}", L"{B4BBA54-084DE-4F96-9000-05D9ADB4D67A}",
          L"UlmKORDEXAPO.Class"}) {
        // The output starts as a known non-zero GUID, so a parser that cleared it or stored some
        // fields before refusing would be noticed.
        GUID out = kClassGuid;
        EXPECT_FALSE(win32::parseGuid(bad, &out)) << std::wstring(bad).size();
        EXPECT_TRUE(IsEqualGUID(out, kClassGuid)) << "a refused text must leave the GUID alone";
    }
}

TEST(GuidText, PrintsRegistryFormAndRoundTrips) {
    EXPECT_EQ(win32::guidText(kClassGuid), L"{B4BBA540-84DE-4F96-9000-05D9ADB4D67A}");
    // The fields are chosen to need leading zeros: 0x0000000F must print as 0000000F and the bytes
    // 0, 1, 2, 3 as 00010203.
    const GUID odd = {0x0000000F, 0x00A0, 0x0B00, {0, 1, 2, 3, 0xFE, 0xDC, 0xBA, 0x98}};
    const std::wstring text = win32::guidText(odd);
    EXPECT_EQ(text, L"{0000000F-00A0-0B00-0001-0203FEDCBA98}");
    GUID back{};
    ASSERT_TRUE(win32::parseGuid(text, &back));
    EXPECT_TRUE(IsEqualGUID(back, odd));
}

TEST(GuidText, FixedFormNeedsNoAllocation) {
    const win32::GuidText text = win32::formatGuid(kClassGuid);
    // Building a string from the bare array also needs the text to end with a null.
    EXPECT_EQ(std::wstring(text.text), L"{B4BBA540-84DE-4F96-9000-05D9ADB4D67A}");
    GUID back{};
    // The length excludes the terminating null: 32 hex digits, 4 hyphens and 2 braces make 38.
    ASSERT_TRUE(win32::parseGuid(text.text, 38, &back));
    EXPECT_TRUE(IsEqualGUID(back, kClassGuid));
}

// Counts its references; the test sees every AddRef and Release.
WIN32_BEGIN_INTERFACE_CLASSES
class Counted : public IUnknown {
public:
    // COM requires the out pointer to be null when an interface is refused.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++m_refs); }
    // Nothing is deleted at zero: the object lives on the test's stack, and its count is read
    // after the last release.
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--m_refs); }
    // Starts at one, like a newly created COM object whose creator owns the first reference.
    long m_refs = 1;
};
WIN32_END_INTERFACE_CLASSES

TEST(ComRef, ReleasesOnceAndAddsOnCopy) {
    Counted object;
    {
        win32::ComRef<Counted> first(&object);  // adopts the one reference
        EXPECT_EQ(object.m_refs, 1);
        {
            win32::ComRef<Counted> copy = first;
            EXPECT_EQ(object.m_refs, 2);
            win32::ComRef<Counted> moved = std::move(copy);
            EXPECT_EQ(object.m_refs, 2) << "a move neither adds nor releases";
            EXPECT_FALSE(copy);  // NOLINT(bugprone-use-after-move): the moved-from state
        }
        // Leaving the inner scope took the count from 2 to 1: the moved-to holder released its
        // reference and the emptied one had none to release.
        EXPECT_EQ(object.m_refs, 1);
        Counted** slot = first.put();
        EXPECT_EQ(object.m_refs, 0) << "put() releases what it held";
        EXPECT_EQ(*slot, nullptr);
        *slot = &object;
        // Together with the store above, this plays a function that returns an object through an
        // out parameter, along with one reference for the caller.
        object.m_refs = 1;
        Counted* handed = first.detach();
        EXPECT_EQ(handed, &object);
        EXPECT_EQ(object.m_refs, 1) << "detach hands the reference over";
        // The detached reference is adopted again without an AddRef, so the end of the scope
        // brings the count from 1 to 0.
        first = win32::ComRef<Counted>(handed);
    }
    EXPECT_EQ(object.m_refs, 0);
}

TEST(RegKey, ClosesTheKeyItHolds) {
    const wchar_t kPath[] = L"Software\\BwWin32Test";
    HKEY raw = nullptr;
    {
        win32::RegKey key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kPath, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  key.put(), nullptr),
                  ERROR_SUCCESS);
        // A bare copy of the handle outlives the holder, so that it can be tried again once the
        // holder is gone.
        raw = key.get();
        win32::RegKey moved = std::move(key);
        EXPECT_FALSE(key);  // NOLINT(bugprone-use-after-move): the moved-from state
        EXPECT_EQ(moved.get(), raw);
        DWORD subkeys = 0;
        // The move must not have closed the key, so a query through the handle still succeeds
        // here.
        EXPECT_EQ(RegQueryInfoKeyW(raw, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
    }
    // The handle was closed with the holder: using it now is refused.
    DWORD subkeys = 0;
    // This is asked before another key is opened, because a new key could be given the same handle
    // value.
    EXPECT_EQ(RegQueryInfoKeyW(raw, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
    win32::RegKey none;
    EXPECT_EQ(none.close(), ERROR_SUCCESS);
    RegDeleteTreeW(HKEY_CURRENT_USER, kPath);
}

}  // namespace

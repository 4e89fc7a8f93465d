// RegisterAPO and UnregisterAPO against the registry of this test's own
// Wine prefix.
#include "platform/audio_engine/apo_sdk.h"
#include "platform/win32/reg_key.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// Registers hand-built records with RegisterAPO and UnregisterAPO, then reads the outcome back
// with the plain registry functions under HKEY_CLASSES_ROOT. Record supplies the input, and the
// read helpers open the key afresh on every call, so they show the state after the latest step.
// The tests share one registry tree, which the fixture deletes before and after each test; two
// runs at once in the same prefix would disturb each other. The text constants are written by
// hand, so the GUID formatting is checked against an independent result.
const wchar_t kRoot[] = L"AudioEngine\\AudioProcessingObjects";

// Lower-case letters in the hexadecimal digits show whether the key name and
// the data are really written upper case.
const CLSID kClsid = {0xa1b2c3d4, 0xe5f6, 0x4789, {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}};
// The first three fields print as numbers and the last eight bytes in storage order, with a hyphen
// after the second: 0xab, 0xcd give ABCD and the rest give EF0123456789.
const wchar_t kClsidText[] = L"{A1B2C3D4-E5F6-4789-ABCD-EF0123456789}";
const CLSID kOtherClsid = {
    0x0badf00d, 0x0001, 0x0002, {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a}};
const wchar_t kOtherClsidText[] = L"{0BADF00D-0001-0002-0304-05060708090A}";

// Record copies these by index, so a record can ask for three interfaces at most, and kIidTexts
// must keep the same order.
const IID kIids[] = {
    {0xfeedbeef, 0xcafe, 0xbabe, {0xde, 0xad, 0xc0, 0xde, 0x00, 0x11, 0x22, 0x33}},
    {0x01234567, 0x89ab, 0xcdef, {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10}},
    {0x00000001, 0x0002, 0x0003, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b}},
};
const wchar_t* const kIidTexts[] = {
    L"{FEEDBEEF-CAFE-BABE-DEAD-C0DE00112233}",
    L"{01234567-89AB-CDEF-FEDC-BA9876543210}",
    L"{00000001-0002-0003-0405-060708090A0B}",
};

// A registration record with room for `interfaces` IIDs. Every number is
// different, so that a value written from the wrong field shows.
class Record {
public:
    // The structure already has room for one IID, so only the further ones add bytes: three
    // interfaces add 2 * 16 = 32. The test for more than one keeps 0 - 1 from wrapping to a huge
    // unsigned size. The vector starts zeroed, so bytes not set here are zero.
    Record(const CLSID& clsid, UINT32 interfaces)
        : m_bytes(sizeof(APO_REG_PROPERTIES) +
                  (interfaces > 1 ? interfaces - 1 : 0) * sizeof(IID)) {
        APO_REG_PROPERTIES* p = get();
        p->clsid = clsid;
        // APO_FLAG_DEFAULT is 14 and APO_FLAG_INPLACE is 1, so Flags is 15; the first test expects
        // that number.
        p->Flags = static_cast<APO_FLAG>(APO_FLAG_DEFAULT | APO_FLAG_INPLACE);
        std::wcscpy(p->szFriendlyName, L"Test Loudness");
        std::wcscpy(p->szCopyrightInfo, L"Copyright (c) Test");
        p->u32MajorVersion = 3;
        p->u32MinorVersion = 7;
        p->u32MinInputConnections = 1;
        p->u32MaxInputConnections = 2;
        p->u32MinOutputConnections = 5;
        p->u32MaxOutputConnections = 6;
        p->u32MaxInstances = 0xFFFFFFFF;
        p->u32NumAPOInterfaces = interfaces;
        for (UINT32 i = 0; i < interfaces; ++i) {
            // The IIDs are placed by byte offset from the start of the buffer, since the second
            // and later ones lie past the array's declared end.
            std::memcpy(m_bytes.data() + offsetof(APO_REG_PROPERTIES, iidAPOInterfaceList) +
                            i * sizeof(IID),
                        &kIids[i], sizeof(IID));
        }
    }
    APO_REG_PROPERTIES* get() { return reinterpret_cast<APO_REG_PROPERTIES*>(m_bytes.data()); }

private:
    std::vector<BYTE> m_bytes;
};

std::wstring apoKey(const wchar_t* clsidText) { return std::wstring(kRoot) + L"\\" + clsidText; }

bool keyExists(const std::wstring& path) {
    win32::RegKey key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return false;
    return true;
}

struct Value {
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> data;

    // Data of the wrong size gives 0. The tests expect no zero from it, so such data can't pass as
    // a match.
    DWORD dword() const {
        DWORD v = 0;
        if (data.size() == sizeof(v))
            std::memcpy(&v, data.data(), sizeof(v));
        return v;
    }
    // The text with its terminator checked and removed.
    std::wstring text() const {
        // This also excludes empty data, so back() below has a character to look at. Test Loudness
        // has 13 characters and takes 14 * 2 = 28 bytes with its terminator.
        if (data.size() < sizeof(wchar_t) || data.size() % sizeof(wchar_t) != 0)
            return L"<bad size>";
        std::wstring s(reinterpret_cast<const wchar_t*>(data.data()),
                       data.size() / sizeof(wchar_t));
        if (s.back() != L'\0')
            return L"<no terminator>";
        s.pop_back();
        return s;
    }
};

// A missing key and a missing value both come back with present false.
Value readValue(const wchar_t* clsidText, const wchar_t* name) {
    Value v;
    win32::RegKey key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, apoKey(clsidText).c_str(), 0, KEY_READ, key.put()) !=
        ERROR_SUCCESS) {
        return v;
    }
    DWORD size = 0;
    // The first query has no buffer and gives the type and size; the second fetches the bytes.
    // Only the second decides present.
    if (RegQueryValueExW(key.get(), name, nullptr, &v.type, nullptr, &size) == ERROR_SUCCESS) {
        v.data.resize(size);
        v.present = RegQueryValueExW(key.get(), name, nullptr, &v.type, v.data.data(), &size) ==
                    ERROR_SUCCESS;
        v.data.resize(size);
    }
    return v;
}

std::set<std::wstring> valueNames(const wchar_t* clsidText) {
    std::set<std::wstring> names;
    win32::RegKey key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, apoKey(clsidText).c_str(), 0, KEY_READ, key.put()) !=
        ERROR_SUCCESS) {
        return names;
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // The call takes the buffer size in length and overwrites it with the name's length
        // without the terminator, so it must be set again in each round.
        DWORD length = 256;
        if (RegEnumValueW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.insert(std::wstring(name, length));
    }
    return names;
}

std::vector<std::wstring> subkeysOfRoot() {
    std::vector<std::wstring> names;
    win32::RegKey key;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kRoot, 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        names.emplace_back(name, length);
    }
    return names;
}

std::wstring repeated(wchar_t c, std::size_t n) { return std::wstring(n, c); }

// Deletes one level above kRoot, so kRoot itself is absent when a test starts; the tests for a
// null record and for unregistering without the key depend on it. SetUp ignores the result, since
// normally there is nothing to delete.
class Registration : public ::testing::Test {
protected:
    void SetUp() override { RegDeleteTreeW(HKEY_CLASSES_ROOT, L"AudioEngine"); }
    void TearDown() override { RegDeleteTreeW(HKEY_CLASSES_ROOT, L"AudioEngine"); }
};

TEST_F(Registration, WritesTheTwelveValuesWithTheirTypesAndData) {
    Record record(kClsid, 1);
    ASSERT_EQ(RegisterAPO(record.get()), S_OK);

    // The key name itself is upper case (names compare without case, so
    // only an enumeration shows it).
    EXPECT_EQ(subkeysOfRoot(), std::vector<std::wstring>{kClsidText});

    struct DwordCase {
        const wchar_t* name;
        DWORD expected;
    } dwords[] = {
        {L"MajorVersion", 3},         {L"MinorVersion", 7},          {L"Flags", 15},
        {L"MinInputConnections", 1},  {L"MaxInputConnections", 2},   {L"MinOutputConnections", 5},
        {L"MaxOutputConnections", 6}, {L"MaxInstances", 0xFFFFFFFF}, {L"NumAPOInterfaces", 1},
    };
    for (const DwordCase& c : dwords) {
        const Value v = readValue(kClsidText, c.name);
        // Stops the test here, as type and data of an absent value mean nothing.
        ASSERT_TRUE(v.present) << c.name;
        EXPECT_EQ(v.type, static_cast<DWORD>(REG_DWORD)) << c.name;
        EXPECT_EQ(v.data.size(), 4u) << c.name;
        EXPECT_EQ(v.dword(), c.expected) << c.name;
    }

    struct TextCase {
        const wchar_t* name;
        std::wstring expected;
    } texts[] = {
        {L"FriendlyName", L"Test Loudness"},
        {L"Copyright", L"Copyright (c) Test"},
        {L"APOInterface0", kIidTexts[0]},
    };
    for (const TextCase& c : texts) {
        const Value v = readValue(kClsidText, c.name);
        ASSERT_TRUE(v.present) << c.name;
        EXPECT_EQ(v.type, static_cast<DWORD>(REG_SZ)) << c.name;
        EXPECT_EQ(v.text(), c.expected) << c.name;
    }

    const std::set<std::wstring> expectedNames = {
        L"FriendlyName",
        L"Copyright",
        L"MajorVersion",
        L"MinorVersion",
        L"Flags",
        L"MinInputConnections",
        L"MaxInputConnections",
        L"MinOutputConnections",
        L"MaxOutputConnections",
        L"MaxInstances",
        L"NumAPOInterfaces",
        L"APOInterface0",
    };
    EXPECT_EQ(valueNames(kClsidText), expectedNames);
}

TEST_F(Registration, OneValuePerInterfaceAndAFreshKeyEachTime) {
    Record three(kClsid, 3);
    ASSERT_EQ(RegisterAPO(three.get()), S_OK);
    // Eleven values do not depend on the interfaces, so three interfaces make 14 and one makes 12.
    EXPECT_EQ(valueNames(kClsidText).size(), 14u);
    for (int i = 0; i < 3; ++i) {
        const std::wstring name = L"APOInterface" + std::to_wstring(i);
        EXPECT_EQ(readValue(kClsidText, name.c_str()).text(), kIidTexts[i]) << i;
    }
    EXPECT_EQ(readValue(kClsidText, L"NumAPOInterfaces").dword(), 3u);

    // A later registration with fewer interfaces leaves none of the old ones.
    Record one(kClsid, 1);
    ASSERT_EQ(RegisterAPO(one.get()), S_OK);
    EXPECT_EQ(valueNames(kClsidText).size(), 12u);
    EXPECT_FALSE(readValue(kClsidText, L"APOInterface1").present);
    EXPECT_FALSE(readValue(kClsidText, L"APOInterface2").present);
}

TEST_F(Registration, TextsOfUpTo255CharactersOnly) {
    {
        Record record(kClsid, 1);
        // 255 characters and the terminator fill the 256-character field exactly.
        const std::wstring longest = repeated(L'N', 255);
        std::wcscpy(record.get()->szFriendlyName, longest.c_str());
        std::wcscpy(record.get()->szCopyrightInfo, repeated(L'C', 255).c_str());
        ASSERT_EQ(RegisterAPO(record.get()), S_OK);
        EXPECT_EQ(readValue(kClsidText, L"FriendlyName").text(), longest);
        EXPECT_EQ(readValue(kClsidText, L"Copyright").text(), repeated(L'C', 255));
    }
    {
        // 256 characters leave no room for the terminator.
        Record record(kClsid, 1);
        for (WCHAR& c : record.get()->szFriendlyName)
            c = L'N';
        EXPECT_EQ(RegisterAPO(record.get()), E_INVALIDARG);
        // The block above left a FriendlyName under this same key. It is gone even though this
        // registration failed, so the old key is cleared before the first value is written.
        EXPECT_FALSE(readValue(kClsidText, L"FriendlyName").present);
        EXPECT_FALSE(readValue(kClsidText, L"MajorVersion").present);
    }
    {
        // The values are written in order and the first failure stops it.
        Record record(kClsid, 1);
        for (WCHAR& c : record.get()->szCopyrightInfo)
            c = L'C';
        EXPECT_EQ(RegisterAPO(record.get()), E_INVALIDARG);
        // A failed registration isn't rolled back: what was written before the failing value
        // stays.
        EXPECT_EQ(readValue(kClsidText, L"FriendlyName").text(), L"Test Loudness");
        EXPECT_FALSE(readValue(kClsidText, L"Copyright").present);
        EXPECT_FALSE(readValue(kClsidText, L"MajorVersion").present);
    }
}

TEST_F(Registration, NullRecord) {
    EXPECT_EQ(RegisterAPO(nullptr), E_POINTER);
    EXPECT_FALSE(keyExists(kRoot));
}

TEST_F(Registration, UnregisterRemovesOnlyThatClass) {
    Record mine(kClsid, 1);
    Record other(kOtherClsid, 2);
    ASSERT_EQ(RegisterAPO(mine.get()), S_OK);
    ASSERT_EQ(RegisterAPO(other.get()), S_OK);

    EXPECT_EQ(UnregisterAPO(kClsid), S_OK);
    EXPECT_FALSE(keyExists(apoKey(kClsidText)));
    EXPECT_TRUE(keyExists(kRoot));
    EXPECT_TRUE(keyExists(apoKey(kOtherClsidText)));

    // Gone already: the registry's missing-key error.
    EXPECT_EQ(UnregisterAPO(kClsid), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

    EXPECT_EQ(UnregisterAPO(kOtherClsid), S_OK);
    // The root key stays even after its last class is gone.
    EXPECT_TRUE(keyExists(kRoot));
    EXPECT_TRUE(subkeysOfRoot().empty());
}

TEST_F(Registration, UnregisterWithoutTheEngineKey) {
    ASSERT_FALSE(keyExists(kRoot));
    // A missing parent key gives the same error as a missing class key.
    EXPECT_EQ(UnregisterAPO(kClsid), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

}  // namespace

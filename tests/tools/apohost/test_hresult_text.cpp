// How apohost spells a failure: hex value, symbolic name, meaning.
#include <gtest/gtest.h>

#include <string>

#include "platform/audio_engine/apo_types.h"
#include "tools/apohost/hresult_text.h"

namespace {

// Checks the one-line text that describeHresult builds for an HRESULT and the symbolic name that
// hresultName gives for it. Two table-driven tests cover codes with a name, from the audio engine
// and from COM, and a third covers codes without one. The wide result first goes through narrow,
// which cuts each wchar_t to a char, so the tests compare and print ordinary strings; the prefixes
// they look for are plain ASCII. No state is shared between the tests.
std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

TEST(HresultText, EngineCodesHaveNameAndMeaningOfTheirOwn) {
    struct Case {
        HRESULT hr;
        const char* expected;
    };
    // The first and last rows also pin the start of the meaning; the others end at the colon, so
    // their wording may change without breaking the test.
    const Case cases[] = {
        {APOERR_ALREADY_INITIALIZED,
         "0x887D0001 APOERR_ALREADY_INITIALIZED: the object is already initialised"},
        {APOERR_NOT_INITIALIZED, "0x887D0002 APOERR_NOT_INITIALIZED: "},
        {APOERR_FORMAT_NOT_SUPPORTED, "0x887D0003 APOERR_FORMAT_NOT_SUPPORTED: "},
        {APOERR_INVALID_APO_CLSID, "0x887D0004 APOERR_INVALID_APO_CLSID: "},
        {APOERR_BUFFERS_OVERLAP, "0x887D0005 APOERR_BUFFERS_OVERLAP: "},
        {APOERR_ALREADY_UNLOCKED, "0x887D0006 APOERR_ALREADY_UNLOCKED: "},
        {APOERR_NUM_CONNECTIONS_INVALID, "0x887D0007 APOERR_NUM_CONNECTIONS_INVALID: "},
        {APOERR_INVALID_OUTPUT_MAXFRAMECOUNT, "0x887D0008 APOERR_INVALID_OUTPUT_MAXFRAMECOUNT: "},
        {APOERR_INVALID_CONNECTION_FORMAT, "0x887D0009 APOERR_INVALID_CONNECTION_FORMAT: "},
        {APOERR_APO_LOCKED,
         "0x887D000A APOERR_APO_LOCKED: the object is already locked for processing"},
    };
    for (const Case& c : cases) {
        const std::string text = narrow(apohost::describeHresult(c.hr));
        // rfind with position 0 can match at the start alone, which makes this a "starts with"
        // check.
        EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
        // Something follows the colon: a meaning, not an empty tail.
        EXPECT_GT(text.size(), text.find(": ") + 2) << text;
    }
}

TEST(HresultText, ComCodesCarryTheirNames) {
    struct Case {
        HRESULT hr;
        const char* prefix;
    };
    const Case cases[] = {
        {REGDB_E_CLASSNOTREG, "0x80040154 REGDB_E_CLASSNOTREG: "},
        {CLASS_E_NOAGGREGATION, "0x80040110 CLASS_E_NOAGGREGATION: "},
        {CLASS_E_CLASSNOTAVAILABLE, "0x80040111 CLASS_E_CLASSNOTAVAILABLE: "},
        {E_POINTER, "0x80004003 E_POINTER: "},
        {E_INVALIDARG, "0x80070057 E_INVALIDARG: "},
        {E_FAIL, "0x80004005 E_FAIL: "},
        {E_OUTOFMEMORY, "0x8007000E E_OUTOFMEMORY: "},
        {E_NOINTERFACE, "0x80004002 E_NOINTERFACE: "},
        {S_FALSE, "0x00000001 S_FALSE: "},
    };
    for (const Case& c : cases) {
        const std::string text = narrow(apohost::describeHresult(c.hr));
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
        EXPECT_GT(text.size(), std::string(c.prefix).size()) << text;
        // System message texts usually end in a line break, which must not reach the output.
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << "one line: " << text;
    }
    EXPECT_STREQ(apohost::hresultName(REGDB_E_CLASSNOTREG), L"REGDB_E_CLASSNOTREG");
}

TEST(HresultText, OtherCodesGetTheSystemTextWithoutAName) {
    // A Win32 error wrapped as an HRESULT: no name of ours, the system's text.
    const HRESULT notFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // A null name is how a caller learns that the code has none; the number is then followed
    // directly by the colon.
    EXPECT_EQ(apohost::hresultName(notFound), nullptr);
    const std::string text = narrow(apohost::describeHresult(notFound));
    EXPECT_EQ(text.rfind("0x80070002: ", 0), 0u) << text;
    // "0x80070002: " is 10 + 2 = 12 characters, so a longer text has a meaning after it.
    EXPECT_GT(text.size(), 12u);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;

    // A value nobody knows still gets its number and a readable tail.
    const std::string unknown = narrow(apohost::describeHresult(static_cast<HRESULT>(0xA0B0C0D0)));
    EXPECT_EQ(unknown.rfind("0xA0B0C0D0: ", 0), 0u) << unknown;
    EXPECT_GT(unknown.size(), 12u);
}

}  // namespace

/*
 * Turns an HRESULT into one line of text for error reports: hexadecimal value, symbolic name if
 * known, and meaning. The names come from a fixed table; the meaning comes from that table or from
 * the system's message texts, and a flag in each row decides which is asked first. describeHresult
 * joins the parts, while hresultName gives the bare name. Nothing here keeps state between calls.
 */
#include "tools/apohost/hresult_text.h"

#include <cwchar>
#include <iterator>

#include "platform/audio_engine/apo_types.h"

namespace apohost {
namespace {

// One row of the table. The strings are literals, so pointers to them stay valid for the life of
// the program.
struct KnownResult {
    HRESULT hr;
    const wchar_t* name;
    const wchar_t* meaning;
    // The system's message tables do not know the audio engine's codes, and
    // some systems lack texts for COM's; ours stand in where theirs is
    // missing, and always for the engine's.
    bool ownMeaningFirst;
};

// The search stops at the first match, so each code needs one row only, and the order of rows does
// not matter. A new audio engine code should carry true in the last column, one that the system
// can describe false.
const KnownResult kKnown[] = {
    {S_OK, L"S_OK", L"the operation completed successfully", false},
    {S_FALSE, L"S_FALSE", L"the call succeeded with a negative answer", false},
    {E_POINTER, L"E_POINTER", L"invalid pointer", false},
    {E_INVALIDARG, L"E_INVALIDARG", L"one or more arguments are not valid", false},
    {E_FAIL, L"E_FAIL", L"unspecified failure", false},
    {E_OUTOFMEMORY, L"E_OUTOFMEMORY", L"not enough memory", false},
    {E_NOINTERFACE, L"E_NOINTERFACE", L"no such interface supported", false},
    {E_NOTIMPL, L"E_NOTIMPL", L"not implemented", false},
    {E_UNEXPECTED, L"E_UNEXPECTED", L"catastrophic failure", false},
    {E_ACCESSDENIED, L"E_ACCESSDENIED", L"access denied", false},
    {E_HANDLE, L"E_HANDLE", L"invalid handle", false},
    {E_ABORT, L"E_ABORT", L"operation aborted", false},
    {REGDB_E_CLASSNOTREG, L"REGDB_E_CLASSNOTREG", L"class not registered", false},
    {REGDB_E_READREGDB, L"REGDB_E_READREGDB", L"could not read the registry", false},
    {REGDB_E_KEYMISSING, L"REGDB_E_KEYMISSING", L"a registry key is missing", false},
    {REGDB_E_IIDNOTREG, L"REGDB_E_IIDNOTREG", L"interface not registered", false},
    {CLASS_E_NOAGGREGATION, L"CLASS_E_NOAGGREGATION", L"the class does not support aggregation",
     false},
    {CLASS_E_CLASSNOTAVAILABLE, L"CLASS_E_CLASSNOTAVAILABLE",
     L"the class factory cannot supply the requested class", false},
    {CLASS_E_NOTLICENSED, L"CLASS_E_NOTLICENSED", L"the class is not licensed for use", false},
    {CO_E_NOTINITIALIZED, L"CO_E_NOTINITIALIZED", L"COM has not been initialised on this thread",
     false},
    {CO_E_DLLNOTFOUND, L"CO_E_DLLNOTFOUND", L"the DLL of the class was not found", false},
    {CO_E_ERRORINDLL, L"CO_E_ERRORINDLL", L"the DLL of the class cannot be loaded", false},
    {CO_E_APPNOTFOUND, L"CO_E_APPNOTFOUND", L"application not found", false},
    {RPC_E_CHANGED_MODE, L"RPC_E_CHANGED_MODE",
     L"the thread's COM apartment was already set up otherwise", false},
    {APOERR_ALREADY_INITIALIZED, L"APOERR_ALREADY_INITIALIZED",
     L"the object is already initialised", true},
    {APOERR_NOT_INITIALIZED, L"APOERR_NOT_INITIALIZED", L"the object is not initialised", true},
    {APOERR_FORMAT_NOT_SUPPORTED, L"APOERR_FORMAT_NOT_SUPPORTED",
     L"the object does not support the format", true},
    {APOERR_INVALID_APO_CLSID, L"APOERR_INVALID_APO_CLSID",
     L"the class identifier is not that of a valid APO", true},
    {APOERR_BUFFERS_OVERLAP, L"APOERR_BUFFERS_OVERLAP", L"the input and output buffers overlap",
     true},
    {APOERR_ALREADY_UNLOCKED, L"APOERR_ALREADY_UNLOCKED", L"the object is not locked", true},
    {APOERR_NUM_CONNECTIONS_INVALID, L"APOERR_NUM_CONNECTIONS_INVALID",
     L"the number of connections is not valid", true},
    {APOERR_INVALID_OUTPUT_MAXFRAMECOUNT, L"APOERR_INVALID_OUTPUT_MAXFRAMECOUNT",
     L"the output connection's maximum frame count is not valid", true},
    {APOERR_INVALID_CONNECTION_FORMAT, L"APOERR_INVALID_CONNECTION_FORMAT",
     L"the format of a connection is not valid", true},
    {APOERR_APO_LOCKED, L"APOERR_APO_LOCKED", L"the object is already locked for processing", true},
};

// Returns null for a code that is not in the table; both callers test for that.
const KnownResult* find(HRESULT hr) {
    for (const KnownResult& k : kKnown) {
        if (k.hr == hr) {
            return &k;
        }
    }
    return nullptr;
}

// Gives the system's text for the code in the user's default language, or an empty string if there
// is none, which tells describeHresult to look elsewhere.
std::wstring systemText(HRESULT hr) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the function allocates the text itself and stores its address through
    // the buffer argument, hence the cast of &text. IGNORE_INSERTS leaves placeholders such as %1
    // as they are, since no arguments are supplied for them.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(hr), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring out;
    if (n != 0 && text != nullptr) {
        // Copied before the system's buffer is released with LocalFree, as that kind of allocation
        // requires.
        out.assign(text, n);
    }
    if (text != nullptr) {
        LocalFree(text);
    }
    // System messages end with a line break (and often a full stop) that
    // would break the one-line report.
    while (!out.empty() && (out.back() == L'\r' || out.back() == L'\n' || out.back() == L' ' ||
                            out.back() == L'.')) {
        // "Access is denied.\r\n" loses the line feed, the carriage return and the full stop in
        // turn. A text made up of nothing else ends up empty and counts as missing.
        out.pop_back();
    }
    return out;
}

}  // namespace

// The result is null for a code outside the table, so callers must check it before use.
const wchar_t* hresultName(HRESULT hr) {
    const KnownResult* k = find(hr);
    return k != nullptr ? k->name : nullptr;
}

// The name is left out when the code is not in the table. E_POINTER starts as "0x80004003
// E_POINTER: ", followed by the system's wording or, failing that, "invalid pointer".
std::wstring describeHresult(HRESULT hr) {
    wchar_t hex[16];
    // "0x", eight digits and the terminator need 11 of the 16 characters. The cast matches %lX and
    // shows negative codes as their unsigned bit pattern.
    std::swprintf(hex, std::size(hex), L"0x%08lX", static_cast<unsigned long>(hr));
    std::wstring out = hex;
    const KnownResult* k = find(hr);
    if (k != nullptr) {
        out += L' ';
        out += k->name;
    }
    std::wstring meaning;
    // Rows with the flag set never ask the system, so a text it might hold for the same number
    // cannot replace the engine's meaning.
    if (k != nullptr && k->ownMeaningFirst) {
        meaning = k->meaning;
    } else {
        meaning = systemText(hr);
        // The table's wording is the second choice here, used only when the system returned
        // nothing.
        if (meaning.empty() && k != nullptr) {
            meaning = k->meaning;
        }
    }
    // Reached with an empty meaning when neither source knows the code; the report still has words
    // after the colon.
    if (meaning.empty()) {
        meaning = L"no description known to the system";
    }
    out += L": ";
    out += meaning;
    return out;
}

}  // namespace apohost

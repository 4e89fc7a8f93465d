/*
 * Wraps the registry calls so that callers handle a value as a type with its raw bytes, and
 * converts between those bytes and strings, string lists and numbers. Reading and writing leave
 * the bytes as they are; the builders and the as... functions add or remove terminators and check
 * types. Status codes go back to the caller, who can turn them into text with errorText. Keys are
 * passed in open and stay open.
 */
#include "tools/config/registry.h"

#include <cwctype>

namespace bwconfig {

LSTATUS openKey(HKEY root, const std::wstring& path, REGSAM access, RegKey& key) {
    return RegOpenKeyExW(root, path.c_str(), 0, access, key.put());
}

// When the caller passes created, it is set on failure too, to false, so it can be read without
// looking at the status first.
LSTATUS createKey(HKEY root, const std::wstring& path, REGSAM access, RegKey& key, bool* created) {
    DWORD disposition = 0;
    const LSTATUS status = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           access, nullptr, key.put(), &disposition);
    if (created != nullptr) {
        *created = status == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY;
    }
    return status;
}

LSTATUS readValue(HKEY key, const std::wstring& name, RegValue& value) {
    // The size can change between the two calls when someone else writes the
    // value; try again then.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD type = REG_NONE;
        DWORD size = 0;
        // The first call has no buffer and asks for the size alone.
        LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
        if (status != ERROR_SUCCESS) {
            return status;
        }
        std::vector<BYTE> data(size);
        // size goes in as the room available and comes back as the bytes read, which can be fewer
        // if the value shrank in between.
        status = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                  data.empty() ? nullptr : data.data(), &size);
        if (status == ERROR_MORE_DATA) {
            continue;
        }
        if (status != ERROR_SUCCESS) {
            return status;
        }
        data.resize(size);
        // The caller's value is touched only after a complete read, so a failure leaves its old
        // contents.
        value.type = type;
        value.data = std::move(data);
        return ERROR_SUCCESS;
    }
    // The value outgrew its buffer on four attempts in a row.
    return ERROR_MORE_DATA;
}

LSTATUS writeValue(HKEY key, const std::wstring& name, const RegValue& value) {
    return RegSetValueExW(key, name.c_str(), 0, value.type,
                          value.data.empty() ? nullptr : value.data.data(),
                          static_cast<DWORD>(value.data.size()));
}

std::vector<std::wstring> subkeyNames(HKEY key) {
    std::vector<std::wstring> names;
    for (DWORD index = 0;; ++index) {
        wchar_t name[256];
        // Room for a key name of 255 characters and its terminator. The call overwrites length
        // with the name's length, so it is set anew for each index.
        DWORD length = 256;
        const LSTATUS status =
            RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        // The normal end is ERROR_NO_MORE_ITEMS, but another error also ends the list with the
        // names found so far.
        if (status != ERROR_SUCCESS) {
            break;
        }
        names.emplace_back(name, length);
    }
    return names;
}

std::vector<std::wstring> valueNames(HKEY key) {
    std::vector<std::wstring> names;
    for (DWORD index = 0;; ++index) {
        // Value names can be far longer than key names: up to 16383 characters, plus the
        // terminator.
        wchar_t name[16384];
        DWORD length = 16384;
        const LSTATUS status =
            RegEnumValueW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS) {
            break;
        }
        names.emplace_back(name, length);
    }
    return names;
}

bool isEmptyKey(HKEY key) {
    DWORD subkeys = 0;
    DWORD values = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        // A key that cannot be queried counts as not empty, so a failed query is not mistaken for
        // an empty key.
        return false;
    }
    return subkeys == 0 && values == 0;
}

RegValue stringValue(const std::wstring& text) {
    RegValue value;
    value.type = REG_SZ;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(text.c_str());
    // The terminator is stored as well: "ab" becomes 6 bytes.
    value.data.assign(bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
    return value;
}

RegValue multiStringValue(const std::vector<std::wstring>& items) {
    std::wstring joined;
    for (const std::wstring& item : items) {
        joined += item;
        joined.push_back(L'\0');
    }
    // An empty string closes the list: "a" and "b" become a, 0, b, 0, 0, which is 10 bytes. An
    // empty item would look like this end mark and hide the items after it from asMultiString.
    joined.push_back(L'\0');
    RegValue value;
    value.type = REG_MULTI_SZ;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(joined.data());
    value.data.assign(bytes, bytes + joined.size() * sizeof(wchar_t));
    return value;
}

RegValue dwordValue(DWORD number) {
    RegValue value;
    value.type = REG_DWORD;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&number);
    value.data.assign(bytes, bytes + sizeof number);
    return value;
}

namespace {

std::wstring wideText(const RegValue& value) {
    // The division drops an odd trailing byte: 7 bytes give 3 characters. Copying into a string
    // also avoids reading the byte buffer as wchar_t in place.
    std::wstring text(value.data.size() / sizeof(wchar_t), L'\0');
    if (!text.empty()) {
        memcpy(&text[0], value.data.data(), text.size() * sizeof(wchar_t));
    }
    return text;
}

}  // namespace

std::wstring asString(const RegValue& value) {
    if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) {
        return L"";
    }
    std::wstring text = wideText(value);
    // Stored strings need not carry their terminator; cut at the first one.
    const size_t end = text.find(L'\0');
    if (end != std::wstring::npos) {
        text.resize(end);
    }
    return text;
}

std::vector<std::wstring> asMultiString(const RegValue& value) {
    std::vector<std::wstring> items;
    if (value.type != REG_MULTI_SZ) {
        return items;
    }
    const std::wstring text = wideText(value);
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find(L'\0', start);
        // The last item may lack its terminator and then runs to the end of the data.
        const size_t stop = end == std::wstring::npos ? text.size() : end;
        if (stop == start) {
            break;
        }
        items.push_back(text.substr(start, stop - start));
        start = stop + 1;
    }
    return items;
}

bool asDword(const RegValue& value, DWORD& out) {
    // The size is checked as well as the type, since the registry does not force a REG_DWORD to
    // hold four bytes.
    if (value.type != REG_DWORD || value.data.size() != sizeof(DWORD)) {
        return false;
    }
    memcpy(&out, value.data.data(), sizeof out);
    return true;
}

std::wstring errorText(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence
    // the cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as
    // there are no arguments to fill them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring text = length != 0 && buffer != nullptr ? std::wstring(buffer, length) : L"";
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    // System messages end in a full stop and a line break, which would split the text from the
    // number: code 5 should read "Access is denied (error 5)".
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                             text.back() == L'.')) {
        text.pop_back();
    }
    if (text.empty()) {
        text = L"system error";
    }
    return text + L" (error " + std::to_wstring(code) + L")";
}

std::wstring lowerCase(std::wstring text) {
    // Converted one character at a time, so the length stays the same and a position found in the
    // result also fits the original text.
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return text;
}

bool equalsNoCase(const std::wstring& a, const std::wstring& b) {
    return lowerCase(a) == lowerCase(b);
}

}  // namespace bwconfig

#include "platform/comlib/registrar.h"

#include <cwctype>
#include <memory>
#include <new>

#include "platform/comlib/module_path.h"
#include "platform/comlib/sync.h"
#include "platform/win32/guid_text.h"
#include "platform/win32/reg_key.h"

namespace comlib {
namespace {

// Scripts nest a few levels; far deeper nesting is a broken script, and
// refusing it keeps the recursive parser and writer on a bounded stack.
constexpr int kMaxDepth = 64;

// The comparison is ordinal, so keywords and root names do not depend on the user's language. The
// length of a is passed explicitly, while -1 makes b run to its terminator.
bool equalsNoCase(const std::wstring& a, const wchar_t* b) noexcept {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b, -1, TRUE) == CSTR_EQUAL;
}

// ---------------------------------------------------------------------------
// Replacements: one pass over the text, values are not expanded again.

HRESULT expand(const std::wstring& text,
               const std::vector<std::pair<std::wstring, std::wstring>>& replacements,
               std::wstring& out) {
    out.clear();
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'%') {
            out.push_back(text[i]);
            continue;
        }
        // A '%' pairs with the next one. In "%Module%,1" i is 0 and close is 7, so the name is the
        // 6 characters from index 1; the loop then resumes at the comma. A '%' without a partner
        // is a syntax error.
        const size_t close = text.find(L'%', i + 1);
        if (close == std::wstring::npos)
            return REGSCRIPT_E_SYNTAX;
        // Two adjacent percent signs stand for one literal sign: "100%%" becomes "100%".
        if (close == i + 1) {
            out.push_back(L'%');
        } else {
            const std::wstring name = text.substr(i + 1, close - i - 1);
            bool found = false;
            // Searched in the order of adding, so when a name was added twice the first value is
            // used.
            for (const auto& r : replacements) {
                if (equalsNoCase(name, r.first.c_str())) {
                    out += r.second;
                    found = true;
                    break;
                }
            }
            if (!found)
                return REGSCRIPT_E_UNKNOWN_REPLACEMENT;
        }
        i = close;
    }
    return S_OK;
}

// ---------------------------------------------------------------------------
// Tokens.

enum class Tok { End, Word, Quoted, Open, Close, Equals };

// For Quoted the text is the content with its quotes removed and doubled quotes reduced; End,
// Open, Close and Equals leave it empty.
struct Token {
    Tok kind;
    std::wstring text;
};

// Splits the expanded script into tokens on demand. It keeps a reference to the text, not a copy,
// so the string must outlive the lexer; runScript holds it in a local for the whole parse.
class Lexer {
public:
    explicit Lexer(const std::wstring& text) : m_text(text), m_pos(0) {}

    // White space only separates tokens, so line breaks have no meaning of their own. Once the
    // text is used up, each further call gives End again with S_OK.
    HRESULT next(Token& token) {
        token.text.clear();
        while (m_pos < m_text.size() && std::iswspace(m_text[m_pos]))
            ++m_pos;
        if (m_pos >= m_text.size()) {
            token.kind = Tok::End;
            return S_OK;
        }
        const wchar_t c = m_text[m_pos];
        if (c == L'\'') {
            ++m_pos;
            for (;;) {
                if (m_pos >= m_text.size())
                    return REGSCRIPT_E_SYNTAX;  // unterminated quote
                if (m_text[m_pos] == L'\'') {
                    // A doubled quote inside quotes is one quote character: 'it''s' yields it's.
                    // AddModuleReplacements relies on this when it doubles the quotes of a path.
                    if (m_pos + 1 < m_text.size() && m_text[m_pos + 1] == L'\'') {
                        token.text.push_back(L'\'');
                        m_pos += 2;
                        continue;
                    }
                    ++m_pos;
                    break;
                }
                token.text.push_back(m_text[m_pos++]);
            }
            // Quoted is kept apart from Word because keywords match only a Word: 'Delete' in
            // quotes is an ordinary key name. An empty pair of quotes is a valid token with empty
            // text.
            token.kind = Tok::Quoted;
            return S_OK;
        }
        if (c == L'=') {
            ++m_pos;
            token.kind = Tok::Equals;
            return S_OK;
        }
        if (c == L'}') {
            ++m_pos;
            token.kind = Tok::Close;
            return S_OK;
        }
        // '{' opens a block only on its own: "{guid}" is a key name.
        if (c == L'{' && (m_pos + 1 >= m_text.size() || std::iswspace(m_text[m_pos + 1]) ||
                          m_text[m_pos + 1] == L'{' || m_text[m_pos + 1] == L'}')) {
            ++m_pos;
            token.kind = Tok::Open;
            return S_OK;
        }
        // The first character here is not white space, '=' or a quote, so at least one is consumed
        // and the lexer moves on. Braces do not end a word: "{guid}" stays whole, but "Name}" is
        // one word too, so a closing brace needs white space before it when it follows a word.
        while (m_pos < m_text.size() && !std::iswspace(m_text[m_pos]) && m_text[m_pos] != L'=' &&
               m_text[m_pos] != L'\'') {
            token.text.push_back(m_text[m_pos++]);
        }
        token.kind = Tok::Word;
        return S_OK;
    }

private:
    const std::wstring& m_text;
    size_t m_pos;
};

// ---------------------------------------------------------------------------
// The parsed script.

struct Value {
    std::wstring name;  // empty: the key's default value
    DWORD type = REG_SZ;
    std::vector<BYTE> data;
};

// None creates the key when registering and removes it when unregistering if nothing is left in
// it. ForceRemove deletes the whole tree before registering and again when unregistering. NoRemove
// keeps the key itself when unregistering, though its listed named values and subkeys are still
// processed. Delete removes the tree when registering and does nothing when unregistering.
enum class KeyFlag { None, ForceRemove, NoRemove, Delete };

// One key entry with all that is nested in it. defaultValue counts only when hasDefault is set,
// which "= data" after the key's name does; its name stays empty, so setValue writes it as the
// key's default value.
struct KeyNode {
    KeyFlag flag = KeyFlag::None;
    std::wstring name;
    bool hasDefault = false;
    Value defaultValue;
    std::vector<Value> values;
    std::vector<KeyNode> subkeys;
};

// The root is one of the predefined registry handles, which are not opened here and so need no
// closing.
struct RootNode {
    HKEY root = nullptr;
    std::vector<KeyNode> keys;
};

// Accepts the short and the long spelling in either case. An unknown name leaves root as it was
// and returns false, which the parser reports as a syntax error.
bool rootFromName(const std::wstring& name, HKEY& root) {
    static const struct {
        const wchar_t* shortName;
        const wchar_t* longName;
        HKEY key;
    } roots[] = {
        {L"HKCR", L"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
        {L"HKCU", L"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
        {L"HKLM", L"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
        {L"HKU", L"HKEY_USERS", HKEY_USERS},
        {L"HKCC", L"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    };
    for (const auto& r : roots) {
        if (equalsNoCase(name, r.shortName) || equalsNoCase(name, r.longName)) {
            root = r.key;
            return true;
        }
    }
    return false;
}

using win32::hexDigit;

// Reads an unsigned decimal number, or a hexadecimal one after 0x: "16" and "0x10" both give 16.
// Signs, spaces and empty text are refused, and out is written only on success.
bool parseDword(const std::wstring& text, DWORD& out) noexcept {
    unsigned long long value = 0;
    size_t i = 0;
    unsigned base = 10;
    // The length must exceed 2, so a bare "0x" is read as decimal and fails at the 'x'.
    if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        base = 16;
        i = 2;
    }
    if (i >= text.size())
        return false;
    for (; i < text.size(); ++i) {
        const int digit = hexDigit(text[i]);
        // hexDigit also accepts letters, so the test against base is what refuses "1A" without a
        // prefix: A is 10, which is not below 10.
        if (digit < 0 || static_cast<unsigned>(digit) >= base)
            return false;
        value = value * base + static_cast<unsigned>(digit);
        // Checked after each digit, so value is at most 0xFFFFFFFF before the next multiplication
        // and cannot overflow its 64 bits. 4294967295 passes; 4294967296 is refused.
        if (value > 0xFFFFFFFFull)
            return false;
    }
    out = static_cast<DWORD>(value);
    return true;
}

// Recursive descent over the lexer's tokens with one token of lookahead. m_token is the token
// under examination; parseBody and parseKey call each other for nested blocks, and the first error
// ends the parse.
class Parser {
public:
    explicit Parser(const std::wstring& text) : m_lexer(text) {}

    // Expects any number of "root { ... }" blocks; a script with no tokens is valid and yields no
    // roots. After a failure roots may hold the blocks completed so far, so the caller must not
    // use it.
    HRESULT parse(std::vector<RootNode>& roots) {
        HRESULT hr = advance();
        while (SUCCEEDED(hr) && m_token.kind != Tok::End) {
            RootNode root;
            if (m_token.kind != Tok::Word || !rootFromName(m_token.text, root.root))
                return REGSCRIPT_E_SYNTAX;
            hr = advance();
            if (FAILED(hr))
                return hr;
            if (m_token.kind != Tok::Open)
                return REGSCRIPT_E_SYNTAX;
            hr = parseBody(root.keys, nullptr, 1);
            if (FAILED(hr))
                return hr;
            roots.push_back(std::move(root));
            // parseBody returns with the closing brace current, so this step moves to the next
            // root's name or to End.
            hr = advance();
        }
        return hr;
    }

private:
    // Hands out a looked-ahead token first (see peekAdvance).
    HRESULT advance() {
        if (m_pending) {
            m_pending = false;
            return S_OK;
        }
        return m_lexer.next(m_token);
    }

    bool isKeyword(const wchar_t* word) const {
        return m_token.kind == Tok::Word && equalsNoCase(m_token.text, word);
    }

    // At '{': reads entries up to the matching '}'. values is null at a root,
    // where values cannot be written.
    HRESULT parseBody(std::vector<KeyNode>& keys, std::vector<Value>* values, int depth) {
        // A root's body is depth 1 and each nested body adds one, so 64 levels parse and the 65th
        // is refused. registerKey and unregisterKey recurse over the same tree and inherit this
        // limit.
        if (depth > kMaxDepth)
            return REGSCRIPT_E_SYNTAX;
        for (;;) {
            HRESULT hr = advance();
            if (FAILED(hr))
                return hr;
            if (m_token.kind == Tok::Close)
                return S_OK;
            if (m_token.kind == Tok::End)
                return REGSCRIPT_E_SYNTAX;  // missing '}'
            // Only the unquoted word val, in any case, starts a value; a key of that name has to
            // be written in quotes.
            if (isKeyword(L"val")) {
                if (values == nullptr)
                    return REGSCRIPT_E_SYNTAX;
                Value value;
                hr = advance();
                if (FAILED(hr))
                    return hr;
                if (m_token.kind != Tok::Word && m_token.kind != Tok::Quoted)
                    return REGSCRIPT_E_SYNTAX;
                // An empty quoted name is allowed and later addresses the key's default value.
                value.name = m_token.text;
                hr = advance();
                if (FAILED(hr))
                    return hr;
                if (m_token.kind != Tok::Equals)
                    return REGSCRIPT_E_SYNTAX;
                hr = parseTypedData(value);
                if (FAILED(hr))
                    return hr;
                values->push_back(std::move(value));
                continue;
            }
            KeyNode key;
            hr = parseKey(key, depth);
            if (FAILED(hr))
                return hr;
            keys.push_back(std::move(key));
        }
    }

    // At the first token of a key entry; leaves the entry's last token current.
    HRESULT parseKey(KeyNode& key, int depth) {
        // The flag is optional and comes before the name. A key that is itself called NoRemove,
        // for example, must be quoted, otherwise the word is taken as the flag and the next token
        // as the name.
        if (isKeyword(L"ForceRemove"))
            key.flag = KeyFlag::ForceRemove;
        else if (isKeyword(L"NoRemove"))
            key.flag = KeyFlag::NoRemove;
        else if (isKeyword(L"Delete"))
            key.flag = KeyFlag::Delete;
        HRESULT hr = S_OK;
        if (key.flag != KeyFlag::None) {
            hr = advance();
            if (FAILED(hr))
                return hr;
        }
        // An empty name is refused because RegCreateKeyExW and RegOpenKeyExW take an empty subkey
        // name to mean the parent itself, so the entry's writes and deletions would land on the
        // parent.
        if ((m_token.kind != Tok::Word && m_token.kind != Tok::Quoted) || m_token.text.empty())
            return REGSCRIPT_E_SYNTAX;
        key.name = m_token.text;

        // Look ahead for "= data" and "{ body }"; an entry's end is otherwise
        // only known from the next token, which the caller must see again.
        hr = peekAdvance();
        if (FAILED(hr))
            return hr;
        if (m_token.kind == Tok::Equals) {
            // Consumes the '=' so that parseTypedData's first advance() reads the type letter
            // rather than the '=' again.
            m_pending = false;
            key.hasDefault = true;
            hr = parseTypedData(key.defaultValue);
            if (FAILED(hr))
                return hr;
            hr = peekAdvance();
            if (FAILED(hr))
                return hr;
        }
        if (m_token.kind == Tok::Open) {
            // Consumes the '{'; parseBody expects to start just behind it.
            m_pending = false;
            return parseBody(key.subkeys, &key.values, depth + 1);
        }
        // The token looked at belongs to whatever follows this entry and stays pending. In "A B }"
        // reading A also reads B, and the advance() in parseBody then hands B out as the next
        // entry.
        return S_OK;
    }

    // Reads the next token into m_token but keeps it pending, so that the
    // next advance() hands it out again unless the caller consumes it here.
    HRESULT peekAdvance() {
        const HRESULT hr = m_lexer.next(m_token);
        m_pending = SUCCEEDED(hr);
        return hr;
    }

    // After '=': a type letter and its data.
    HRESULT parseTypedData(Value& value) {
        HRESULT hr = advance();
        if (FAILED(hr))
            return hr;
        if (m_token.kind != Tok::Word || m_token.text.size() != 1)
            return REGSCRIPT_E_SYNTAX;
        // Saved before advance(), which overwrites m_token with the data token.
        const wchar_t type = static_cast<wchar_t>(std::towlower(m_token.text[0]));
        hr = advance();
        if (FAILED(hr))
            return hr;
        if (m_token.kind != Tok::Word && m_token.kind != Tok::Quoted)
            return REGSCRIPT_E_SYNTAX;
        const std::wstring& data = m_token.text;
        switch (type) {
        case L's':
        case L'e': {
            value.type = type == L's' ? REG_SZ : REG_EXPAND_SZ;
            const BYTE* bytes = reinterpret_cast<const BYTE*>(data.c_str());
            // Adds 1 for the terminator, which registry strings store as part of their data: "ab"
            // gives (2 + 1) * 2 = 6 bytes.
            value.data.assign(bytes, bytes + (data.size() + 1) * sizeof(wchar_t));
            return S_OK;
        }
        case L'd': {
            DWORD number = 0;
            if (!parseDword(data, number))
                return REGSCRIPT_E_SYNTAX;
            value.type = REG_DWORD;
            const BYTE* bytes = reinterpret_cast<const BYTE*>(&number);
            value.data.assign(bytes, bytes + sizeof(number));
            return S_OK;
        }
        case L'b': {
            // Two hexadecimal digits make one byte, so an odd count is refused. "0AFF" gives the
            // bytes 0A and FF; empty quotes give a binary value without data.
            if (data.size() % 2 != 0)
                return REGSCRIPT_E_SYNTAX;
            value.type = REG_BINARY;
            value.data.clear();
            for (size_t i = 0; i < data.size(); i += 2) {
                const int hi = hexDigit(data[i]);
                const int lo = hexDigit(data[i + 1]);
                if (hi < 0 || lo < 0)
                    return REGSCRIPT_E_SYNTAX;
                value.data.push_back(static_cast<BYTE>(hi * 16 + lo));
            }
            return S_OK;
        }
        default:
            return REGSCRIPT_E_SYNTAX;
        }
    }

    Lexer m_lexer;
    Token m_token{Tok::End, {}};
    bool m_pending = false;
};

// ---------------------------------------------------------------------------
// Writing and removing.

using win32::fromWin32;

// Lets the removing code treat something already gone as success, so unregistering can be repeated
// or can finish after a partial registration.
bool isMissing(LSTATUS status) noexcept {
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

// A null name addresses the key's default value. Empty data is passed as a null pointer with size
// 0.
HRESULT setValue(HKEY key, const Value& value) noexcept {
    return fromWin32(::RegSetValueExW(key, value.name.empty() ? nullptr : value.name.c_str(), 0,
                                      value.type, value.data.empty() ? nullptr : value.data.data(),
                                      static_cast<DWORD>(value.data.size())));
}

HRESULT deleteTree(HKEY parent, const std::wstring& name) noexcept {
    const LSTATUS status = ::RegDeleteTreeW(parent, name.c_str());
    return isMissing(status) ? S_OK : fromWin32(status);
}

// Applies one entry and then its subkeys, parents first because each child is created through its
// parent's open handle. The first failure stops the walk, and what was already written stays in
// place.
HRESULT registerKey(HKEY parent, const KeyNode& node) noexcept {
    // Any values or nested keys parsed for a Delete entry are ignored.
    if (node.flag == KeyFlag::Delete)
        return deleteTree(parent, node.name);
    if (node.flag == KeyFlag::ForceRemove) {
        // The old tree goes first, so nothing from an earlier registration survives beside the new
        // content.
        const HRESULT hr = deleteTree(parent, node.name);
        if (FAILED(hr))
            return hr;
    }
    win32::RegKey key;
    HRESULT hr =
        fromWin32(::RegCreateKeyExW(parent, node.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_READ | KEY_WRITE, nullptr, key.put(), nullptr));
    if (FAILED(hr))
        return hr;
    if (node.hasDefault)
        hr = setValue(key.get(), node.defaultValue);
    for (size_t i = 0; SUCCEEDED(hr) && i < node.values.size(); ++i)
        hr = setValue(key.get(), node.values[i]);
    for (size_t i = 0; SUCCEEDED(hr) && i < node.subkeys.size(); ++i)
        hr = registerKey(key.get(), node.subkeys[i]);
    key.close();
    return hr;
}

// Undoes one entry from the inside out: subkeys, then listed values, then the key itself. Subkeys
// must go first because RegDeleteKeyW refuses a key that still has any.
HRESULT unregisterKey(HKEY parent, const KeyNode& node) noexcept {
    if (node.flag == KeyFlag::Delete)
        return S_OK;
    // Removes everything below the key, including content that the script does not list.
    if (node.flag == KeyFlag::ForceRemove)
        return deleteTree(parent, node.name);
    win32::RegKey key;
    LSTATUS status = ::RegOpenKeyExW(parent, node.name.c_str(), 0, KEY_READ | KEY_WRITE, key.put());
    // Without the key there is nothing beneath it to remove either.
    if (isMissing(status))
        return S_OK;
    HRESULT hr = fromWin32(status);
    if (FAILED(hr))
        return hr;
    for (size_t i = 0; SUCCEEDED(hr) && i < node.subkeys.size(); ++i)
        hr = unregisterKey(key.get(), node.subkeys[i]);
    for (size_t i = 0; SUCCEEDED(hr) && i < node.values.size(); ++i) {
        status = ::RegDeleteValueW(
            key.get(), node.values[i].name.empty() ? nullptr : node.values[i].name.c_str());
        // A value already missing leaves hr successful, so the loop goes on to the next one.
        if (!isMissing(status))
            hr = fromWin32(status);
    }
    // Under NoRemove the default value stays along with the key; the named values were already
    // deleted above.
    if (SUCCEEDED(hr) && node.flag != KeyFlag::NoRemove) {
        if (node.hasDefault) {
            status = ::RegDeleteValueW(key.get(), nullptr);
            if (!isMissing(status))
                hr = fromWin32(status);
        }
        DWORD subkeyCount = 0;
        DWORD valueCount = 0;
        if (SUCCEEDED(hr)) {
            // Counted only after the script's own entries are gone, so whatever remains came from
            // elsewhere or was kept by a nested NoRemove. The query needs the open handle and
            // therefore comes before close().
            hr = fromWin32(::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeyCount,
                                              nullptr, nullptr, &valueCount, nullptr, nullptr,
                                              nullptr, nullptr));
        }
        // Closed before the deletion because Windows finishes removing a key only when its last
        // open handle is closed.
        key.close();
        // What someone else put in the key keeps it alive.
        if (SUCCEEDED(hr) && subkeyCount == 0 && valueCount == 0) {
            status = ::RegDeleteKeyW(parent, node.name.c_str());
            if (!isMissing(status))
                hr = fromWin32(status);
        }
    }
    return hr;
}

HRESULT runScript(const std::wstring& script,
                  const std::vector<std::pair<std::wstring, std::wstring>>& replacements,
                  bool isRegister) {
    std::wstring expanded;
    HRESULT hr = expand(script, replacements, expanded);
    if (FAILED(hr))
        return hr;
    std::vector<RootNode> roots;
    Parser parser(expanded);
    // The whole script is parsed before the first registry call, so a syntax error or unknown
    // replacement leaves the registry unchanged.
    hr = parser.parse(roots);
    if (FAILED(hr))
        return hr;
    for (const RootNode& root : roots) {
        for (const KeyNode& key : root.keys) {
            // Entries run in script order in both directions, and the first failure skips the rest
            // without undoing earlier ones.
            hr = isRegister ? registerKey(root.root, key) : unregisterKey(root.root, key);
            if (FAILED(hr))
                return hr;
        }
    }
    return S_OK;
}

}  // namespace
}  // namespace comlib

// ---------------------------------------------------------------------------
// CRegistrar and the plain entry points. Nothing here lets an exception out:
// the callers are COM entry points.

namespace comlib {
namespace {

// Turns a script resource into UTF-16 text. The byte order mark selects the encoding: FF FE for
// UTF-16, EF BB BF for UTF-8, and without either the thread's ANSI code page. The mark itself is
// not passed on.
HRESULT loadScriptResource(HMODULE hModule, UINT nResID, LPCWSTR szType, std::wstring& script) {
    HRSRC info = ::FindResourceW(hModule, MAKEINTRESOURCEW(nResID), szType);
    if (info == nullptr)
        return AtlHresultFromLastError();
    const DWORD size = ::SizeofResource(hModule, info);
    HGLOBAL handle = ::LoadResource(hModule, info);
    const BYTE* bytes =
        handle != nullptr ? static_cast<const BYTE*>(::LockResource(handle)) : nullptr;
    if (bytes == nullptr)
        return AtlHresultFromLastError();

    script.clear();
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        const wchar_t* text = reinterpret_cast<const wchar_t*>(bytes + 2);
        script.assign(text, (size - 2) / sizeof(wchar_t));
    } else {
        UINT codePage = CP_THREAD_ACP;
        if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
            codePage = CP_UTF8;
            bytes += 3;
        }
        // size still counts the three mark bytes that the pointer has moved past. A count of 0
        // leaves the script empty, because MultiByteToWideChar fails on zero-length input.
        const int byteCount = static_cast<int>(codePage == CP_UTF8 ? size - 3 : size);
        if (byteCount > 0) {
            const char* text = reinterpret_cast<const char*>(bytes);
            // The first call only measures. An explicit byte count is needed because resource data
            // need not end in a terminator.
            const int length = ::MultiByteToWideChar(codePage, 0, text, byteCount, nullptr, 0);
            if (length <= 0)
                return AtlHresultFromLastError();
            script.resize(static_cast<size_t>(length));
            ::MultiByteToWideChar(codePage, 0, text, byteCount, &script[0], length);
        }
    }
    // A terminator stored with the text ends it.
    const size_t nul = script.find(L'\0');
    // Left in place, a null character would reach the lexer as part of a word, since it is not
    // white space, and fail the parse.
    if (nul != std::wstring::npos)
        script.resize(nul);
    return S_OK;
}

}  // namespace
}  // namespace comlib

// Strings are stored in the order added, which decides between duplicates in expand. A null key or
// item is refused before anything is stored.
HRESULT CRegistrar::AddReplacement(LPCWSTR key, LPCWSTR item) noexcept {
    if (key == nullptr || item == nullptr)
        return E_INVALIDARG;
    try {
        m_replacements.emplace_back(key, item);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// The noexcept boundary for scripts passed as text: the string and vector work below may throw,
// and whatever is thrown becomes E_OUTOFMEMORY.
HRESULT CRegistrar::run(LPCWSTR script, bool isRegister) noexcept {
    if (script == nullptr)
        return E_POINTER;
    try {
        return comlib::runScript(script, m_replacements, isRegister);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Same boundary as run, but the text is loaded first; a loading failure is returned before any
// parsing.
HRESULT CRegistrar::runResource(HMODULE hModule, UINT nResID, LPCWSTR szType,
                                bool isRegister) noexcept {
    if (szType == nullptr)
        return E_POINTER;
    try {
        std::wstring script;
        const HRESULT hr = comlib::loadScriptResource(hModule, nResID, szType, script);
        if (FAILED(hr))
            return hr;
        return comlib::runScript(script, m_replacements, isRegister);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT CRegistrar::StringRegister(LPCWSTR script) noexcept { return run(script, true); }
HRESULT CRegistrar::StringUnregister(LPCWSTR script) noexcept { return run(script, false); }

HRESULT CRegistrar::ResourceRegister(HMODULE hModule, UINT nResID, LPCWSTR szType) noexcept {
    return runResource(hModule, nResID, szType, true);
}

HRESULT CRegistrar::ResourceUnregister(HMODULE hModule, UINT nResID, LPCWSTR szType) noexcept {
    return runResource(hModule, nResID, szType, false);
}

namespace comlib {

// The replacements array ends at a row with a null name, and a null array means no replacements. A
// named row with a null value fails with E_INVALIDARG before the script runs.
HRESULT RunRegistryScript(LPCWSTR script, BOOL bRegister,
                          const RegReplacement* replacements) noexcept {
    CRegistrar registrar;
    for (const RegReplacement* r = replacements; r != nullptr && r->name != nullptr; ++r) {
        const HRESULT hr = registrar.AddReplacement(r->name, r->value);
        if (FAILED(hr))
            return hr;
    }
    return bRegister ? registrar.StringRegister(script) : registrar.StringUnregister(script);
}

HRESULT AddModuleReplacements(CRegistrar& registrar, HMODULE hModule) noexcept {
    wchar_t path[MAX_PATH];
    HRESULT hr = GetModulePath(hModule, path);
    if (FAILED(hr))
        return hr;
    // Each quote doubled, so that the path survives inside '...'.
    wchar_t quoted[MAX_PATH * 2];
    // path holds at most 259 characters, so even if each were a quote the result would be 518 plus
    // a terminator, within the 520 of quoted. For example, C:\it's\a.dll becomes C:\it''s\a.dll.
    size_t n = 0;
    for (const wchar_t* p = path; *p != L'\0'; ++p) {
        if (*p == L'\'')
            quoted[n++] = L'\'';
        quoted[n++] = *p;
    }
    quoted[n] = L'\0';
    // Both names receive the same doubled text, so a script should use either of them inside
    // single quotes, where the lexer turns each pair back into one.
    hr = registrar.AddReplacement(L"Module", quoted);
    if (SUCCEEDED(hr))
        hr = registrar.AddReplacement(L"Module_Raw", quoted);
    return hr;
}

// The module's own replacements are added before the extra ones. Since the first match wins, an
// extra row named Module does not override the path.
HRESULT UpdateRegistryFromResource(HMODULE hModule, UINT nResID, BOOL bRegister,
                                   const RegReplacement* extra) noexcept {
    CRegistrar registrar;
    HRESULT hr = AddModuleReplacements(registrar, hModule);
    for (const RegReplacement* r = extra; SUCCEEDED(hr) && r != nullptr && r->name != nullptr; ++r)
        hr = registrar.AddReplacement(r->name, r->value);
    // Covers a failed path lookup as well as a refused replacement; in both cases the resource is
    // not loaded and the registry is not touched.
    if (FAILED(hr))
        return hr;
    return bRegister ? registrar.ResourceRegister(hModule, nResID)
                     : registrar.ResourceUnregister(hModule, nResID);
}

}  // namespace comlib

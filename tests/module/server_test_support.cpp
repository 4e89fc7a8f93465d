/*
 * Gives server tests the means to register a DLL, record what that does to the registry, and
 * report the changes as text. A test program first stores the DLL's path through takeDllPath;
 * copyDllTo and dllPath depend on that global. A typical check takes a snapshot, runs regsvr32,
 * takes another and passes both to differences or addedKeys. Snapshots hold lowercased key paths
 * and value names, so a change of case alone doesn't show up, whereas readKey keeps the names as
 * stored for a single key.
 */
#include "tests/module/server_test_support.h"

#include "platform/win32/guid_text.h"
#include "platform/win32/reg_key.h"
#include "tests/support/process.h"
#include "tests/support/test_main.h"

#include <algorithm>
#include <cstdio>
#include <cwctype>
#include <fstream>
#include <iterator>

namespace server_test {
namespace {

// Empty until takeDllPath succeeds.
std::wstring g_dllPath;

std::wstring systemFolder() {
    // Zeroed so that a call that writes nothing yields an empty string.
    wchar_t folder[MAX_PATH] = {};
    ::GetSystemDirectoryW(folder, MAX_PATH);
    return folder;
}

// Records this key, then recurses depth first. Paths are relative to the key where the snapshot
// began, whose own entry is the empty string.
void snapshotInto(HKEY key, const std::wstring& relative, Snapshot& out) {
    // Indexing creates the entry even when the key has no values, so an empty key still counts as
    // present when snapshots are compared.
    std::map<std::wstring, RegValue>& values = out[lower(relative)];
    DWORD maxValueName = 0;
    DWORD maxData = 0;
    DWORD maxSubkey = 0;
    ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, &maxSubkey, nullptr, nullptr,
                       &maxValueName, &maxData, nullptr, nullptr);
    // The reported maximum lengths leave out the terminating null, which the enumeration calls
    // need room for.
    std::vector<wchar_t> name(maxValueName + 2);
    std::vector<BYTE> data(maxData + 2);
    for (DWORD i = 0;; ++i) {
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD dataSize = static_cast<DWORD>(data.size());
        DWORD type = REG_NONE;
        const LSTATUS status = ::RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type,
                                               data.data(), &dataSize);
        if (status != ERROR_SUCCESS)
            break;
        RegValue value;
        value.type = type;
        // The call has replaced dataSize with the bytes actually stored; the rest of the buffer
        // may hold an earlier, longer value.
        value.data.assign(data.begin(), data.begin() + dataSize);
        values[lower(std::wstring(name.data(), nameLength))] = value;
    }
    std::vector<std::wstring> children;
    std::vector<wchar_t> child(maxSubkey + 2);
    for (DWORD i = 0;; ++i) {
        DWORD length = static_cast<DWORD>(child.size());
        if (::RegEnumKeyExW(key, i, child.data(), &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        children.emplace_back(child.data(), length);
    }
    for (const std::wstring& name2 : children) {
        win32::RegKey sub;
        // A subkey that can't be opened is left out along with everything below it, and its
        // siblings are still visited.
        if (::RegOpenKeyExW(key, name2.c_str(), 0, KEY_READ, sub.put()) != ERROR_SUCCESS)
            continue;
        // The parent path keeps its original case here and is lowercased only as a map key. At the
        // top, child "A" gives "A"; its child "B" then gives "A\B".
        snapshotInto(sub.get(), relative.empty() ? name2 : relative + L"\\" + name2, out);
    }
}

// Builds the value text used in difference lines: a DWORD of 1 reads "type 4, 4 bytes 0x00000001".
// Other types, and data of an unexpected size, show only type and size.
std::string describe(const RegValue& value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "type %lu, %u bytes",
                  static_cast<unsigned long>(value.type), static_cast<unsigned>(value.data.size()));
    std::string text = buffer;
    if ((value.type == REG_SZ || value.type == REG_EXPAND_SZ) &&
        value.data.size() >= sizeof(wchar_t)) {
        std::wstring s(reinterpret_cast<const wchar_t*>(value.data.data()),
                       value.data.size() / sizeof(wchar_t));
        // Passing c_str() cuts the text at its first null, so the stored terminator doesn't end up
        // in the report.
        text += " \"" + narrow(s.c_str()) + "\"";
    } else if (value.type == REG_DWORD && value.data.size() == 4) {
        DWORD number = 0;
        std::copy(value.data.begin(), value.data.end(), reinterpret_cast<BYTE*>(&number));
        std::snprintf(buffer, sizeof buffer, " 0x%08lX", static_cast<unsigned long>(number));
        text += buffer;
    }
    return text;
}

}  // namespace

const std::wstring& dllPath() { return g_dllPath; }

std::wstring windowsPath(const std::string& path) { return testsupport::windowsPath(path); }

// On false, testProgramSetUp returns 2 and the stored path is unchanged.
bool takeDllPath(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <path of UlmKORDEXAPODLL.dll>\n",
                     argc > 0 ? argv[0] : "test");
        return false;
    }
    g_dllPath = windowsPath(argv[1]);
    return true;
}

DWORD runProcess(const std::wstring& commandLine) {
    testsupport::Launch launch;
    launch.commandLine = commandLine;
    return testsupport::runProcess(launch, 120000).exitCode;
}

// Returns the exit code of regsvr32, zero meaning success. The full system path avoids a search
// for the program, the quotes keep paths with spaces whole, and /s suppresses message boxes that
// would block an unattended run.
DWORD regsvr32(const std::wstring& dll, bool unregister) {
    std::wstring line = L"\"" + systemFolder() + L"\\regsvr32.exe\" /s ";
    if (unregister)
        line += L"/u ";
    line += L"\"" + dll + L"\"";
    return runProcess(line);
}

std::wstring lower(std::wstring text) {
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

std::string narrow(const std::wstring& text) {
    // The conversion call treats a length of zero as an error, so empty text is answered here.
    if (text.empty())
        return {};
    // The first call only measures. With an explicit length, neither the count nor the output
    // includes a terminator.
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), size,
                          nullptr, nullptr);
    return out;
}

std::wstring widen(const std::string& text) {
    std::wstring out;
    // Maps each byte to one character without decoding UTF-8, so it reverses narrow only for
    // ASCII. Going through unsigned char stops sign extension: 0xE9 becomes 0x00E9, not 0xFFE9.
    for (const char c : text)
        out += static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

std::string guidText(const GUID& guid) { return narrow(win32::guidText(guid)); }

RegValue stringValue(const std::wstring& text) {
    RegValue value;
    value.type = REG_SZ;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(text.c_str());
    // Counts the terminator, as writeString does, so the two compare equal: "ab" takes 6 bytes.
    value.data.assign(bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
    return value;
}

RegValue dwordValue(DWORD number) {
    RegValue value;
    value.type = REG_DWORD;
    const BYTE* bytes = reinterpret_cast<const BYTE*>(&number);
    value.data.assign(bytes, bytes + sizeof number);
    return value;
}

// Reads one level only. The exists flag separates a key that opened but is empty from one that
// could not be opened.
KeyContent readKey(HKEY root, const std::wstring& path) {
    KeyContent content;
    win32::RegKey key;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return content;
    content.exists = true;
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        // Both lengths are overwritten by the call, so they must be reset to the full capacity on
        // each pass.
        DWORD nameLength = 512;
        BYTE data[8192];
        DWORD dataSize = sizeof data;
        DWORD type = REG_NONE;
        if (::RegEnumValueW(key.get(), i, name, &nameLength, nullptr, &type, data, &dataSize) !=
            ERROR_SUCCESS)
            break;
        RegValue value;
        value.type = type;
        value.data.assign(data, data + dataSize);
        content.values[std::wstring(name, nameLength)] = value;
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        DWORD length = 512;
        if (::RegEnumKeyExW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            break;
        content.subkeys.emplace_back(name, length);
    }
    return content;
}

// A key that exists but denies read access also gives false.
bool keyExists(HKEY root, const std::wstring& path) {
    win32::RegKey key;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return false;
    return true;
}

// An empty path opens the root itself. A failed open returns an empty map, while an opened key
// yields at least its own entry.
Snapshot snapshot(HKEY root, const std::wstring& path) {
    Snapshot out;
    win32::RegKey key;
    if (::RegOpenKeyExW(root, path.empty() ? nullptr : path.c_str(), 0, KEY_READ, key.put()) !=
        ERROR_SUCCESS)
        return out;
    snapshotInto(key.get(), L"", out);
    return out;
}

// Walks both snapshots in step, relying on ascending key order. With keys a, b before and b, c
// after, it reports "-a", compares the values of b, then reports "+c". Changed values are marked
// "~".
std::vector<std::string> differences(const Snapshot& before, const Snapshot& after) {
    std::vector<std::string> lines;
    auto b = before.begin();
    auto a = after.begin();
    while (b != before.end() || a != after.end()) {
        // The end checks come first so that neither iterator is dereferenced past its last entry.
        if (a == after.end() || (b != before.end() && b->first < a->first)) {
            // A removed key gets one line without its values, unlike an added key.
            lines.push_back("-" + narrow(b->first));
            ++b;
        } else if (b == before.end() || a->first < b->first) {
            lines.push_back("+" + narrow(a->first));
            for (const auto& [name, value] : a->second)
                lines.push_back("+" + narrow(a->first) + " : " + narrow(name) + " = " +
                                describe(value));
            ++a;
        } else {
            const std::string key = narrow(a->first);
            for (const auto& [name, value] : b->second) {
                auto found = a->second.find(name);
                if (found == a->second.end())
                    lines.push_back("-" + key + " : " + narrow(name) + " = " + describe(value));
                else if (found->second != value)
                    lines.push_back("~" + key + " : " + narrow(name) + " = " + describe(value) +
                                    " -> " + describe(found->second));
            }
            // Changed values were reported by the first pass, so this one looks only for new
            // names.
            for (const auto& [name, value] : a->second) {
                if (b->second.find(name) == b->second.end())
                    lines.push_back("+" + key + " : " + narrow(name) + " = " + describe(value));
            }
            ++a;
            ++b;
        }
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// A new key and each new key beneath it are listed separately.
std::vector<std::wstring> addedKeys(const Snapshot& before, const Snapshot& after) {
    std::vector<std::wstring> keys;
    for (const auto& entry : after) {
        if (before.find(entry.first) == before.end())
            keys.push_back(entry.first);
    }
    return keys;
}

std::vector<std::wstring> removedKeys(const Snapshot& before, const Snapshot& after) {
    return addedKeys(after, before);
}

// Creates the key if needed. A null name sets the key's default value.
void writeString(HKEY root, const std::wstring& path, const wchar_t* name,
                 const std::wstring& text) {
    win32::RegKey key;
    if (::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.put(),
                          nullptr) != ERROR_SUCCESS)
        return;
    ::RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

// The result is ignored, so deleting a key that isn't there is harmless.
void deleteTree(HKEY root, const std::wstring& path) { ::RegDeleteTreeW(root, path.c_str()); }

// Returns all of the file or nothing: a failed open, an empty file, a size of 64 MiB or more and a
// short read each give an empty vector.
std::vector<BYTE> readFile(const std::wstring& path) {
    std::vector<BYTE> bytes;
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return bytes;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < (64 << 20)) {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        if (!::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
            read != bytes.size())
            bytes.clear();
    }
    ::CloseHandle(file);
    return bytes;
}

// The search starts at index 3 to step over a prefix such as "C:\". For "C:\a\b\x.dll" it creates
// "C:\a" and then "C:\a\b". Folder errors are ignored because the folder may already exist; the
// copy, which overwrites an existing file, decides the result.
bool copyDllTo(const std::wstring& path) {
    // Create every folder on the way; the drive's root exists.
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
        ::CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    return ::CopyFileW(g_dllPath.c_str(), path.c_str(), FALSE) != 0;
}

}  // namespace server_test

// Every server test program takes the DLL's path as its one argument.
int testProgramSetUp(int argc, char** argv) { return server_test::takeDllPath(argc, argv) ? 0 : 2; }

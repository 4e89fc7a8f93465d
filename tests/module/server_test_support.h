// Helpers shared by the server's tests: the product's identity as the outside
// world knows it, the DLL's path handed over by CTest, running regsvr32, and
// reading the registry back key by key or as a whole snapshot.
//
// The identity is spelled out here rather than taken from the generated
// header: a changed GUID in the IDL must make these tests fail, not follow.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <map>
#include <string>
#include <vector>

namespace server_test {

// {B4BBA540-84DE-4F96-9000-05D9ADB4D67A}
inline constexpr CLSID kClsid = {
    0xB4BBA540, 0x84DE, 0x4F96, {0x90, 0x00, 0x05, 0xD9, 0xAD, 0xB4, 0xD6, 0x7A}};
// {25A92BC7-0CD6-40BC-92A7-2D045F2A4CC3}
inline constexpr IID kIidUlmKordexApo = {
    0x25A92BC7, 0x0CD6, 0x40BC, {0x92, 0xA7, 0x2D, 0x04, 0x5F, 0x2A, 0x4C, 0xC3}};
// {E11D98D5-52D3-453D-80E2-7D00A719BA44}
inline constexpr GUID kLibid = {
    0xE11D98D5, 0x52D3, 0x453D, {0x80, 0xE2, 0x7D, 0x00, 0xA7, 0x19, 0xBA, 0x44}};

inline constexpr wchar_t kClsidText[] = L"{B4BBA540-84DE-4F96-9000-05D9ADB4D67A}";
inline constexpr wchar_t kIidText[] = L"{25A92BC7-0CD6-40BC-92A7-2D045F2A4CC3}";
inline constexpr wchar_t kLibidText[] = L"{E11D98D5-52D3-453D-80E2-7D00A719BA44}";
inline constexpr wchar_t kAppIdText[] = L"{A0F48B97-4612-4381-99C9-F86FC167C53F}";
inline constexpr wchar_t kFriendlyName[] = L"ULMAREN Brightwave";

// The engine's interfaces, as the platform defines them.
inline constexpr IID kIidAudioProcessingObject = {
    0xFD7F2B29, 0x24D0, 0x4B5C, {0xB1, 0x77, 0x59, 0x2C, 0x39, 0xF9, 0xCA, 0x10}};
inline constexpr IID kIidAudioProcessingObjectRT = {
    0x9E1D6A6D, 0xDDBC, 0x4E95, {0xA4, 0xC7, 0xAD, 0x64, 0xBA, 0x37, 0x84, 0x6C}};
inline constexpr IID kIidAudioProcessingObjectConfiguration = {
    0x0E5ED805, 0xABA6, 0x49C3, {0x8F, 0x9A, 0x2B, 0x8C, 0x88, 0x9C, 0x4F, 0xA8}};
inline constexpr IID kIidAudioSystemEffects = {
    0x5FA00F27, 0xADD6, 0x499A, {0x8A, 0x9D, 0x6B, 0x98, 0x52, 0x1F, 0xA7, 0x5B}};
inline constexpr IID kIidAudioSystemEffects2 = {
    0xBAFE99D2, 0x7436, 0x44CE, {0x9E, 0x0E, 0x4D, 0x89, 0xAF, 0xBF, 0xFF, 0x56}};

// Registry paths under HKEY_CLASSES_ROOT.
inline const std::wstring kApoRoot = L"AudioEngine\\AudioProcessingObjects";
inline const std::wstring kApoKey = kApoRoot + L"\\" + kClsidText;
inline const std::wstring kClassKey = std::wstring(L"CLSID\\") + kClsidText;
inline const std::wstring kInprocKey = kClassKey + L"\\InprocServer32";
inline const std::wstring kAppIdKey = std::wstring(L"AppID\\") + kAppIdText;
inline const std::wstring kAppIdDllKey = L"AppID\\UlmKORDEXAPODLL.DLL";
inline const std::wstring kTypeLibKey = std::wstring(L"TypeLib\\") + kLibidText;

// The interfaces the object answers, with a name for messages.
struct NamedIid {
    const char* name;
    IID iid;
};
inline const NamedIid kObjectInterfaces[] = {
    {"IUnknown", IID_IUnknown},
    {"IUlmKORDEXAPO", kIidUlmKordexApo},
    {"IAudioSystemEffects2", kIidAudioSystemEffects2},
    {"IAudioProcessingObjectRT", kIidAudioProcessingObjectRT},
    {"IAudioProcessingObject", kIidAudioProcessingObject},
    {"IAudioProcessingObjectConfiguration", kIidAudioProcessingObjectConfiguration},
};

// The DLL under test, as a Windows path; set by main from the first argument.
const std::wstring& dllPath();
// Takes the DLL's path from argv[1] (a Unix path becomes one on Wine's Z:
// drive). Returns false, with a message, when it is missing.
bool takeDllPath(int argc, char** argv);
// A Unix path (leading '/') as a path on Z:, backslashes throughout.
std::wstring windowsPath(const std::string& path);

// Runs a command line, waits (at most two minutes) and returns its exit code;
// 0xFFFFFFFF when it could not start or did not end.
DWORD runProcess(const std::wstring& commandLine);
// regsvr32 /s (and /u) from the system folder on the given DLL.
DWORD regsvr32(const std::wstring& dll, bool unregister = false);

// An export of a loaded module as the function type it has (null when
// missing). The detour through void(*)() is the one the language allows
// between unrelated function pointer types.
template <class Function>
Function exportOf(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

// Case-insensitive text for comparing key and value names.
std::wstring lower(std::wstring text);
std::string narrow(const std::wstring& text);
// Plain ASCII text (PE names, file names) as wide text.
std::wstring widen(const std::string& text);
std::string guidText(const GUID& guid);

struct RegValue {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;

    bool operator==(const RegValue& other) const {
        return type == other.type && data == other.data;
    }
    bool operator!=(const RegValue& other) const { return !(*this == other); }
};
RegValue stringValue(const std::wstring& text);  // REG_SZ with its terminator
RegValue dwordValue(DWORD number);

// One key, not recursive: its values by exact name and its subkeys' names.
struct KeyContent {
    bool exists = false;
    std::map<std::wstring, RegValue> values;
    std::vector<std::wstring> subkeys;
};
KeyContent readKey(HKEY root, const std::wstring& path);
bool keyExists(HKEY root, const std::wstring& path);

// A whole tree: lower-case key path (relative to the snapshot's root, "" for
// the root itself) to its values by lower-case name.
using Snapshot = std::map<std::wstring, std::map<std::wstring, RegValue>>;
Snapshot snapshot(HKEY root, const std::wstring& path = L"");
// Lines "+key", "-key", "+key : value", "-key : value", "~key : value", in
// key order; empty when the two are equal.
std::vector<std::string> differences(const Snapshot& before, const Snapshot& after);
std::string joined(const std::vector<std::string>& lines);

// Keys that are added or removed between two snapshots.
std::vector<std::wstring> addedKeys(const Snapshot& before, const Snapshot& after);
std::vector<std::wstring> removedKeys(const Snapshot& before, const Snapshot& after);

// Writes for setting up a scene.
void writeString(HKEY root, const std::wstring& path, const wchar_t* name,
                 const std::wstring& text);
void deleteTree(HKEY root, const std::wstring& path);

// The image's bytes, read from disk.
std::vector<BYTE> readFile(const std::wstring& path);
// Copies the DLL under test to path (creating the folders on the way).
bool copyDllTo(const std::wstring& path);

}  // namespace server_test

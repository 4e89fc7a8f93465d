/*
 * Runs programs with their output captured, turns registry trees and folders into sorted text that
 * can be compared, and writes playback devices into the registry. A run goes through two steps:
 * start launches the program with stdout and stderr sent to two temporary files, and finish waits,
 * reads the files back and deletes them. The dump functions collect lines recursively and sort
 * them, so enumeration order does not show up in a comparison. The device writers build on
 * writeValue and share the kRender path with the functions that read, change and remove device
 * values.
 */
#include "tests/tools/config/config_test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace config_test {

// These constants are shared with the tests only because the header, included above, declares them
// extern; a const at namespace scope would otherwise be private to this source file.
const wchar_t kSpeakers[] = L"{6A1F0B52-0C11-4E7E-9A1B-3C5D7E9F0A01}";
const wchar_t kHeadphones[] = L"{6A1F0B52-0C11-4E7E-9A1B-3C5D7E9F0A02}";
const wchar_t kDock[] = L"{6A1F0B52-0C11-4E7E-9A1B-3C5D7E9F0A03}";
const wchar_t kDriverEffect[] = L"{2E9B6B7A-0C33-4F4B-9E0F-1D2C3B4A5968}";
const wchar_t kOurClass[] = L"{B4BBA540-84DE-4F96-9000-05D9ADB4D67A}";

namespace {

const std::wstring kRender =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string readAll(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The TRUE in the security attributes makes the handle inheritable, which a child process needs to
// use it as its stdout or stderr. CREATE_ALWAYS empties the file that tempName has already
// created.
HANDLE inheritableFile(const std::wstring& path) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::wstring tempName(const wchar_t* prefix) {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    wchar_t name[MAX_PATH];
    // With 0 as the unique number, GetTempFileNameW also creates the file, which reserves the
    // name; finish deletes it later.
    GetTempFileNameW(folder, prefix, 0, name);
    return name;
}

std::string narrow(const std::wstring& text) {
    // Length -1 makes the count include the terminator: "abc" gives 4, so the string gets 3
    // characters and the second call's terminator falls on the string's own. Conversion stops at
    // the first null character in the text.
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size > 0 ? size - 1 : 0), '\0');
    if (size > 1) {
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], size, nullptr, nullptr);
    }
    return out;
}

std::string hex(const BYTE* data, size_t size) {
    std::string out;
    char byte[4];
    for (size_t i = 0; i < size; ++i) {
        snprintf(byte, sizeof byte, "%02x", data[i]);
        out += byte;
    }
    return out;
}

// Adds one line for the key itself, so that an empty key still shows, then one per value, then
// recurses into the subkeys. Each line repeats the full key name because dumpTree sorts the lines,
// which would separate a value from its key.
void dumpKey(HKEY key, const std::string& name, REGSAM view, std::vector<std::string>& lines) {
    // Wine's record of the session's system parameters, written when a
    // process first broadcasts a setting change or makes a shell link: Wine's
    // bookkeeping, not the program's.
    if (name == "Software\\Wine\\Temporary System Parameters") {
        // The name starts with the path given to dumpTree, so this matches a dump begun at
        // Software or Software\Wine, in that spelling. Returning here leaves out the subkeys as
        // well.
        return;
    }
    lines.push_back("[" + name + "]");
    for (DWORD index = 0;; ++index) {
        // The registry limits a value name to 16383 characters, so this holds the longest one and
        // its terminator.
        wchar_t valueName[16384];
        DWORD nameLength = 16384;
        DWORD type = 0;
        DWORD size = 0;
        // This first call passes no data buffer and learns the size of the data; the second one
        // fetches it.
        if (RegEnumValueW(key, index, valueName, &nameLength, nullptr, &type, nullptr, &size) !=
            ERROR_SUCCESS) {
            break;
        }
        // The extra byte gives a value with no data a real buffer to point to. It is never
        // printed, since hex is given the size that was actually read.
        std::vector<BYTE> data(size + 1);
        // The first call replaced nameLength with the length of the name it found. Without the
        // reset the second call would be told that the buffer has no room for the terminator.
        nameLength = 16384;
        DWORD got = size;
        RegEnumValueW(key, index, valueName, &nameLength, nullptr, &type, data.data(), &got);
        lines.push_back("[" + name + "] \"" + narrow(std::wstring(valueName, nameLength)) +
                        "\" type " + std::to_string(type) + " = " + hex(data.data(), got));
    }
    std::vector<std::wstring> subkeys;
    for (DWORD index = 0;; ++index) {
        wchar_t subkey[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, index, subkey, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        subkeys.emplace_back(subkey, length);
    }
    for (const std::wstring& subkey : subkeys) {
        HKEY child = nullptr;
        if (RegOpenKeyExW(key, subkey.c_str(), 0, KEY_READ | view, &child) == ERROR_SUCCESS) {
            dumpKey(child, name + "\\" + narrow(subkey), view, lines);
            RegCloseKey(child);
        }
    }
}

// Creates the key and any missing parents, so callers can write in any order. The 64-bit view is
// named explicitly so that a 32-bit build writes to the keys that readDeviceValue reads. Failures
// are not reported; a test sees them as a missing value.
void writeValue(const std::wstring& path, const std::wstring& name, DWORD type, const void* data,
                size_t size) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                        KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return;
    }
    RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data),
                   static_cast<DWORD>(size));
    RegCloseKey(key);
}

void writeString(const std::wstring& path, const std::wstring& name, const std::wstring& text) {
    // A REG_SZ size is in bytes and includes the terminator, hence the + 1 and the multiplication.
    writeValue(path, name, REG_SZ, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

void writeDword(const std::wstring& path, const std::wstring& name, DWORD value) {
    writeValue(path, name, REG_DWORD, &value, sizeof value);
}

void writeBinary(const std::wstring& path, const std::wstring& name,
                 const std::vector<BYTE>& bytes) {
    writeValue(path, name, REG_BINARY, bytes.data(), bytes.size());
}

void put16(std::vector<BYTE>& out, unsigned value) {
    out.push_back(static_cast<BYTE>(value & 0xFF));
    out.push_back(static_cast<BYTE>((value >> 8) & 0xFF));
}

// Low half first, and put16 writes the low byte first, so 48000 (0xBB80) becomes 80 BB 00 00, the
// little-endian layout of the Windows structures.
void put32(std::vector<BYTE>& out, unsigned long value) {
    put16(out, value & 0xFFFF);
    put16(out, (value >> 16) & 0xFFFF);
}

// WAVEFORMATEX (cbSize 0) or WAVEFORMATEXTENSIBLE with the PCM or float
// subformat.
std::vector<BYTE> waveFormat(unsigned rate, unsigned channels, unsigned bits, bool isFloat,
                             bool extensible) {
    std::vector<BYTE> out;
    put16(out, extensible ? 0xFFFE : (isFloat ? 3 : 1));
    put16(out, channels);
    put32(out, rate);
    // Bytes per second, then bytes per frame: 48000 Hz, 2 channels and 32 bits give 384000 and 8.
    put32(out, rate * channels * bits / 8);
    put16(out, channels * bits / 8);
    put16(out, bits);
    // The 22 counts the bytes that follow this field in the extensible form: 2 for the valid bits,
    // 4 for the channel mask and 16 for the subformat. The whole value is then 18 + 22 = 40 bytes.
    put16(out, extensible ? 22 : 0);
    if (extensible) {
        put16(out, bits);
        // Six channels get the 5.1 mask; every other count gets front left and right, so a new
        // layout needs its own mask here.
        put32(out, channels == 6 ? 0x3F : 0x3);
        const BYTE tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                               0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        // The subformat starts with the same code that the plain form uses as its tag, 3 for float
        // and 1 for PCM; the 12 bytes after it are the same for both.
        put32(out, isFloat ? 3 : 1);
        out.insert(out.end(), tail, tail + 12);
    }
    return out;
}

// The adapter name goes into one of two properties, never both, so a reader has to look in each.
// No FxProperties key is made here; callers add one where a device should have it.
void writeDevice(const wchar_t* id, DWORD state, const wchar_t* description,
                 const wchar_t* adapterName, bool adapterInBuilderProperty,
                 const std::vector<BYTE>& format) {
    const std::wstring key = kRender + L"\\" + id;
    writeDword(key, L"DeviceState", state);
    const std::wstring properties = key + L"\\Properties";
    writeString(properties, L"{a45c254e-df1c-4efd-8020-67d146a850e0},2", description);
    writeString(properties,
                adapterInBuilderProperty ? L"{b3f8fa53-0004-438e-9003-51a46e139bfc},6"
                                         : L"{026e516e-b814-414b-83cd-856d6fef4822},2",
                adapterName);
    writeBinary(properties, L"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0", format);
}

}  // namespace

bool contains(const std::string& text, const char* fragment) {
    return text.find(fragment) != std::string::npos;
}

std::wstring inQuotes(const std::wstring& text) { return L"\"" + text + L"\""; }

// Only a path that starts with a slash gets the drive: /tmp/a becomes Z:\tmp\a, while build/a
// becomes build\a and stays relative.
std::wstring windowsPath(const char* path) {
    std::wstring out;
    if (path[0] == '/') {
        out = L"Z:";
    }
    for (const char* p = path; *p != '\0'; ++p) {
        out += *p == '/' ? L'\\' : static_cast<wchar_t>(*p);
    }
    return out;
}

namespace {

// A started program whose output goes to scratch files.
struct Started {
    PROCESS_INFORMATION process{};
    // Tells finish whether the process handles are valid and may be waited on and closed.
    bool ok = false;
    std::wstring outPath;
    std::wstring errPath;
    std::string startError;
};

Started start(const std::wstring& commandLine) {
    Started started;
    started.outPath = tempName(L"out");
    started.errPath = tempName(L"err");
    HANDLE out = inheritableFile(started.outPath);
    HANDLE err = inheritableFile(started.errPath);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    // CreateProcessW may write to its command line buffer, so it gets a copy that can be changed.
    std::wstring line = commandLine;
    // Handle inheritance has to be on (the TRUE) for the child to receive the two output files.
    started.ok = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                                &started.process) != FALSE;
    if (!started.ok) {
        // The error code is read before the CloseHandle calls below, which could replace it.
        started.startError = "cannot start: error " + std::to_string(GetLastError());
    }
    // The child has its own copies by now. Closing these at once also keeps the next program that
    // runTogether starts from inheriting them.
    CloseHandle(out);
    CloseHandle(err);
    return started;
}

// A program that never started keeps the default exitCode 0xFFFFFFFF, and its start error comes
// first in err. One still running after the 120000 ms wait reports STILL_ACTIVE (259).
RunResult finish(Started& started) {
    RunResult result;
    if (started.ok) {
        WaitForSingleObject(started.process.hProcess, 120000);
        GetExitCodeProcess(started.process.hProcess, &result.exitCode);
        CloseHandle(started.process.hThread);
        CloseHandle(started.process.hProcess);
    }
    result.out = readAll(started.outPath);
    result.err = started.startError + readAll(started.errPath);
    DeleteFileW(started.outPath.c_str());
    DeleteFileW(started.errPath.c_str());
    return result;
}

}  // namespace

RunResult run(const std::wstring& commandLine) {
    Started started = start(commandLine);
    return finish(started);
}

// All programs are started before the first wait; calling run in a loop would put them one after
// another. Each wait has its own two-minute limit.
std::vector<RunResult> runTogether(const std::vector<std::wstring>& commandLines) {
    std::vector<Started> started;
    for (const std::wstring& line : commandLines) {
        started.push_back(start(line));
    }
    std::vector<RunResult> results;
    for (Started& s : started) {
        results.push_back(finish(s));
    }
    return results;
}

std::string dumpTree(HKEY root, const std::wstring& path, REGSAM view) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) {
        return "";
    }
    std::vector<std::string> lines;
    dumpKey(key, narrow(path), view, lines);
    RegCloseKey(key);
    // Registry enumeration promises no order, so without sorting two equal trees could give
    // different texts.
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& l : lines) {
        text += l + "\n";
    }
    return text;
}

// Compares the dumps as sets of lines, so order and repeats do not count. A changed value appears
// twice, its old line with "- " and its new one with "+ ".
std::string difference(const std::string& before, const std::string& after) {
    std::set<std::string> a;
    std::set<std::string> b;
    std::istringstream sa(before);
    std::istringstream sb(after);
    for (std::string l; std::getline(sa, l);) {
        a.insert(l);
    }
    for (std::string l; std::getline(sb, l);) {
        b.insert(l);
    }
    std::string out;
    for (const std::string& l : a) {
        if (b.count(l) == 0) {
            out += "- " + l + "\n";
        }
    }
    for (const std::string& l : b) {
        if (a.count(l) == 0) {
            out += "+ " + l + "\n";
        }
    }
    return out.size() > 6000 ? out.substr(0, 6000) + "...\n" : out;
}

namespace {

// root stays the same through the recursion while relative grows, so the lines hold no absolute
// path and copies in two places can be compared.
void dumpFolder(const std::wstring& root, const std::wstring& relative,
                const std::vector<std::wstring>& skip, std::vector<std::string>& lines) {
    WIN32_FIND_DATAW found;
    const std::wstring pattern = root + (relative.empty() ? L"" : L"\\" + relative) + L"\\*";
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        const std::wstring name = found.cFileName;
        // Following these two entries would recurse without end.
        if (name == L"." || name == L"..") {
            continue;
        }
        const std::wstring path = relative.empty() ? name : relative + L"\\" + name;
        std::wstring lower = path;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::towlower);
        // The whole relative path is compared: "logs" leaves out the top folder of that name with
        // everything in it, but not data\logs.
        if (std::find(skip.begin(), skip.end(), lower) != skip.end()) {
            continue;
        }
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            lines.push_back(narrow(path) + "\\");
            // A junction or directory link is listed but not entered, as it could lead out of the
            // folder or back into it.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                dumpFolder(root, path, skip, lines);
            }
        } else {
            const std::string bytes = readAll(root + L"\\" + path);
            unsigned long sum = 5381;
            for (const char c : bytes) {
                // Order matters to this sum, so swapped bytes normally change it. A file holding
                // just "a" (97) gives 5381 * 33 + 97 = 177670. Overflow wraps, and the mask below
                // keeps the printed value to 32 bits.
                sum = sum * 33 + static_cast<unsigned char>(c);
            }
            lines.push_back(narrow(path) + " " + std::to_string(bytes.size()) + " " +
                            std::to_string(sum & 0xFFFFFFFFul));
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

}  // namespace

std::string dumpFiles(const std::wstring& folder, const std::vector<std::wstring>& skip) {
    std::vector<std::string> lines;
    dumpFolder(folder, L"", skip, lines);
    std::sort(lines.begin(), lines.end());
    std::string text;
    for (const std::string& l : lines) {
        text += l + "\n";
    }
    return text;
}

std::string regExport(const std::wstring& key, const std::wstring& scratchFile) {
    // Removes an earlier export first, so that old content cannot be taken for this one.
    DeleteFileW(scratchFile.c_str());
    const RunResult r =
        run(L"reg.exe export " + inQuotes(key) + L" " + inQuotes(scratchFile) + L" /y /reg:64");
    if (r.exitCode != 0) {
        return "";
    }
    return readAll(scratchFile);
}

void writeTestDevices() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kRender.c_str());
    writeDevice(kSpeakers, 1, L"Speakers", L"Brightwave Test Audio", false,
                waveFormat(48000, 2, 32, true, true));
    std::vector<BYTE> headed = {0x41, 0x00, 0xCE, 0x0B, 0x01, 0x00, 0x00, 0x00};
    const std::vector<BYTE> pcm96 = waveFormat(96000, 2, 24, false, false);
    // The value becomes 8 + 18 = 26 bytes, with the format starting at offset 8; the speakers'
    // value starts with the format itself. Code that reads formats has to handle both.
    headed.insert(headed.end(), pcm96.begin(), pcm96.end());
    writeDevice(kHeadphones, 1, L"Headphones", L"Brightwave Test Audio", true, headed);
    writeDevice(kDock, 2, L"Speakers", L"USB Dock", false, waveFormat(48000, 6, 16, false, true));

    // The driver's own effects on the speakers: a stream effect with its
    // processing modes, and a mode effect that nothing here touches.
    const std::wstring fx = kRender + L"\\" + kSpeakers + L"\\FxProperties";
    writeString(fx, L"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5", kDriverEffect);
    // REG_MULTI_SZ ends with an empty string. The written \0 ends the second entry and the
    // literal's own terminator ends the list, so sizeof gives (39 + 39 + 1) * 2 = 158 bytes.
    const wchar_t modes[] =
        L"{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}\0{B26FEB0D-EC94-477C-9494-D1AB8E753F6E}\0";
    writeValue(fx, L"{d3993a3f-99c2-4402-b5ec-a92a0367664b},5", REG_MULTI_SZ, modes, sizeof modes);
    writeString(fx, L"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},6",
                L"{0F2B7A11-5B3E-4C1D-8E8F-7A6B5C4D3E2F}");
    // The headphones' effect store exists but is empty.
    const std::wstring emptyFx = kRender + L"\\" + kHeadphones + L"\\FxProperties";
    HKEY key = nullptr;
    // Creating the key without writing a value is the whole point: code under test must cope with
    // a store that exists but holds nothing.
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, emptyFx.c_str(), 0, nullptr, 0,
                    KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr);
    RegCloseKey(key);
}

std::vector<std::wstring> writeManyDevices(int count) {
    std::vector<std::wstring> ids;
    for (int i = 0; i < count; ++i) {
        wchar_t id[40];
        // The index fills the last four hex digits, so device 10 ends in 000A. Ids repeat from
        // call to call, so a second call overwrites the first one's devices.
        swprintf(id, 40, L"{7B2E0C41-1D22-4F8F-8B2C-4D6E8F0A%04X}", i);
        const std::wstring name = L"Speakers " + std::to_wstring(i);
        writeDevice(id, 1, name.c_str(), L"Brightwave Many Audio", false,
                    waveFormat(48000, 2, 32, true, true));
        writeString(kRender + L"\\" + id + L"\\FxProperties",
                    L"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5", kDriverEffect);
        ids.emplace_back(id);
    }
    return ids;
}

void removeTestDevicesAndSettings() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kRender.c_str());
    for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        HKEY software = nullptr;
        // RegDeleteTreeW takes no view flag; the view comes from the handle it is given, so
        // SOFTWARE is opened once for each view.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_ALL_ACCESS | view, &software) ==
            ERROR_SUCCESS) {
            RegDeleteTreeW(software, L"Ulmaren");
            RegCloseKey(software);
        }
    }
}

bool readMachineValue(const std::wstring& path, const std::wstring& name, REGSAM view, DWORD& type,
                      std::vector<BYTE>& data) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    DWORD size = 0;
    LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        data.resize(size);
        // The first query gave the size and this one fetches the data. The resize after it keeps
        // data at the size last reported. When the function returns false, type and data may be
        // unchanged or partly set and should not be used.
        status = RegQueryValueExW(key, name.c_str(), nullptr, &type,
                                  data.empty() ? nullptr : data.data(), &size);
        data.resize(size);
    }
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

bool readDeviceValue(const wchar_t* device, const std::wstring& subkey, const std::wstring& name,
                     DWORD& type, std::vector<BYTE>& data) {
    return readMachineValue(kRender + L"\\" + device + L"\\" + subkey, name, KEY_WOW64_64KEY, type,
                            data);
}

std::wstring fxString(const wchar_t* device, const std::wstring& name) {
    DWORD type = 0;
    std::vector<BYTE> data;
    // A value of another type also gives "", the same as a missing one; use readDeviceValue to
    // tell them apart.
    if (!readDeviceValue(device, L"FxProperties", name, type, data) || type != REG_SZ) {
        return L"";
    }
    return std::wstring(reinterpret_cast<const wchar_t*>(data.data()));
}

void deleteDeviceValue(const wchar_t* device, const std::wstring& name) {
    const std::wstring path = kRender + L"\\" + device + L"\\FxProperties";
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, path.c_str(), name.c_str());
}

void setDeviceString(const wchar_t* device, const std::wstring& name, const std::wstring& text) {
    writeString(kRender + L"\\" + device + L"\\FxProperties", name, text);
}

void setWineVersion(const wchar_t* version) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) == ERROR_SUCCESS) {
        // Changes the current user's Wine settings, and removeTestDevicesAndSettings does not undo
        // it, so the version stays for later programs until it is set again.
        RegSetValueExW(key, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                       static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
}

}  // namespace config_test

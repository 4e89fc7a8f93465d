// The bridge's system layer on Windows: fixed paths, the registry and the
// performance counter.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "apo/bridge/bridge_os.h"
#include "identity/product.h"
#include "platform/win32/file_security.h"
#include "platform/win32/reg_key.h"

namespace {

// Each location is a compile-time constant, so these functions can be called from the moment the
// bridge is constructed, with no setter to run first.
const wchar_t kInputCapturePath[] = BW_INPUT_CAPTURE_PATH;
const wchar_t kOutputCapturePath[] = BW_OUTPUT_CAPTURE_PATH;
const char kParameterFilePath[] = BW_PARAMETER_FILE_PATH;
const wchar_t kSettingsKey[] = BW_SETTINGS_KEY;
const wchar_t kLogValue[] = BW_CAPTURE_VALUE;
const wchar_t kCaptureFolder[] = BW_CAPTURE_FOLDER;
const wchar_t kParameterFolder[] = BW_PARAMETER_FOLDER;
const wchar_t kParameterFolderParent[] = BW_PARAMETER_FOLDER_PARENT;
// Widened from the same macro as the narrow path, so the checks here and the later read by path
// name one file.
const wchar_t kParameterFileWide[] = BW_WIDE(BW_PARAMETER_FILE_PATH);

// Builds one refusal line as what, path, reason. snprintf cuts it to size, terminator included, so
// a long path shortens the message rather than overrunning the caller's buffer.
void say(char* text, uint32_t size, const char* what, const wchar_t* path, win32::Trust trust) {
    if (text != nullptr && size != 0) {
        std::snprintf(text, size, "%s %ls %s", what, path, win32::trustText(trust));
    }
}

void clear(char* text, uint32_t size) {
    if (text != nullptr && size != 0) {
        text[0] = '\0';
    }
}

// Null means the system counter. The hooks are process-wide: installing one moves time for every
// bridge at once.
std::atomic<BridgeClockFn> counterHook{nullptr};
std::atomic<BridgeClockFn> frequencyHook{nullptr};

}  // namespace

BridgeFile bridgeOsOpenCaptureFile(CaptureFile which) {
    // The reason is dropped here; say cuts it to seven characters and a terminator.
    char ignored[8];
    return bridgeOsOpenCaptureFileChecked(which, ignored, sizeof ignored);
}

BridgeFile bridgeOsOpenCaptureFileChecked(CaptureFile which, char* refusal, uint32_t refusalSize) {
    // Emptied first because callers read an empty text as "nothing refused": EngineBridge tries
    // the output file only if the input file left no reason.
    clear(refusal, refusalSize);
    const wchar_t* path = which == CaptureFile::Input ? kInputCapturePath : kOutputCapturePath;
    const win32::Trust folder = win32::checkAdministratorsOwnedFolder(kCaptureFolder);
    // A missing folder is the normal case without capture, so it returns null with no reason,
    // unlike a folder that fails the check.
    if (folder == win32::Trust::Missing) {
        return nullptr;
    }
    if (folder != win32::Trust::Trusted) {
        say(refusal, refusalSize, "no capture: the folder", kCaptureFolder, folder);
        return nullptr;
    }
    // OPEN_EXISTING: capture happens only into files someone prepared on
    // purpose; nothing is ever created on the user's disk. A reparse point
    // is opened as itself, never followed, and refused below; the file is
    // cut to length 0 only once it has passed.
    HANDLE file = CreateFileW(path, GENERIC_WRITE | READ_CONTROL, FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, which is not null, while the bridge
    // tests its files against null.
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    const win32::Trust trust = win32::checkOpenAdministratorsFile(file);
    // The order matters: SetEndOfFile runs only if the check passed. It cuts at the file pointer,
    // which is 0 right after opening, so the file becomes empty. If the cut itself fails, trust is
    // still Trusted, and Unreadable is reported instead.
    if (trust != win32::Trust::Trusted || !SetEndOfFile(file)) {
        say(refusal, refusalSize, "no capture: the file", path,
            trust != win32::Trust::Trusted ? trust : win32::Trust::Unreadable);
        CloseHandle(file);
        return nullptr;
    }
    return file;
}

void bridgeOsWriteFile(BridgeFile file, const void* data, uint32_t bytes) {
    // WriteFile needs somewhere to put the count when no OVERLAPPED is given; the count itself is
    // not used.
    DWORD written = 0;
    (void)WriteFile(static_cast<HANDLE>(file), data, bytes, &written, nullptr);
}

bool bridgeOsCloseFile(BridgeFile file) { return CloseHandle(static_cast<HANDLE>(file)) != FALSE; }

bool bridgeOsReadLogSwitch() {
    win32::RegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = REG_NONE;
    DWORD value = 0;
    // In: the buffer's four bytes. A longer value fails the query with ERROR_MORE_DATA and so
    // counts as off.
    DWORD size = sizeof(value);
    const LONG query = RegQueryValueExW(key.get(), kLogValue, nullptr, &type,
                                        reinterpret_cast<BYTE*>(&value), &size);
    // The type is tested as well because other types can fill the same four bytes: the string "1"
    // with its terminator would arrive as 49, and a four-byte binary value could even read as 1.
    bool enabled = query == ERROR_SUCCESS && type == REG_DWORD && value == 1;
    if (key.close() != ERROR_SUCCESS) {
        enabled = false;
    }
    return enabled;
}

const char* bridgeOsParameterFilePath() { return kParameterFilePath; }

bool bridgeOsParameterFileTrusted(char* reason, uint32_t reasonSize) {
    clear(reason, reasonSize);
    // Only Missing is acted on at once. Any other failure waits until the folders have been
    // checked, so a bad folder is the one reported.
    win32::Trust trust = win32::checkAdministratorsFile(kParameterFileWide);
    if (trust == win32::Trust::Missing) {
        // The empty reason is what lets loadParameterFile report Missing rather than Refused.
        return false;  // no file: nothing to report
    }
    // The folder first: a file in a folder that others may change can be
    // swapped after any check of the file.
    for (const wchar_t* folder : {kParameterFolderParent, kParameterFolder}) {
        const win32::Trust folderTrust = win32::checkAdministratorsFolder(folder);
        if (folderTrust != win32::Trust::Trusted) {
            say(reason, reasonSize, "the built-in curve: the parameter folder", folder,
                folderTrust);
            return false;
        }
    }
    if (trust == win32::Trust::Trusted) {
        // One name only: a hard link would read another file's contents.
        HANDLE file = CreateFileW(kParameterFileWide, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        // This replaces the first verdict, so a file that passed by path can still be refused by
        // its open handle.
        trust = file == INVALID_HANDLE_VALUE ? win32::Trust::Unreadable
                                             : win32::checkOpenAdministratorsFile(file);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
    }
    if (trust != win32::Trust::Trusted) {
        say(reason, reasonSize, "the built-in curve: the parameter file", kParameterFileWide,
            trust);
        return false;
    }
    return true;
}

int64_t bridgeOsCounter() {
    // Loaded once into a local, so a hook removed by another thread between the test and the call
    // cannot lead to calling null.
    if (BridgeClockFn hook = counterHook.load(std::memory_order_acquire)) {
        return hook();
    }
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    // Ticks, meaningful only as a difference over the frequency: at 10,000,000 ticks per second,
    // 15,000,000 ticks are 1.5 s, past the one second after which processSamples resets the core.
    return now.QuadPart;
}

int64_t bridgeOsCounterFrequency() {
    if (BridgeClockFn hook = frequencyHook.load(std::memory_order_acquire)) {
        return hook();
    }
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

void bridgeOsSetClock(BridgeClockFn counter, BridgeClockFn frequency) {
    // Release pairs with the acquire loads above: whatever was set up before the hook was
    // installed is visible to the thread that calls it.
    counterHook.store(counter, std::memory_order_release);
    frequencyHook.store(frequency, std::memory_order_release);
}

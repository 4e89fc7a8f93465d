// The bridge's system layer on Windows: fixed paths, the registry and the
// performance counter.
#include <windows.h>

#include <atomic>

#include "apo/bridge/bridge_os.h"
#include "identity/product.h"
#include "platform/win32/reg_key.h"

namespace {

const wchar_t kInputCapturePath[] = BW_INPUT_CAPTURE_PATH;
const wchar_t kOutputCapturePath[] = BW_OUTPUT_CAPTURE_PATH;
const char kParameterFilePath[] = BW_PARAMETER_FILE_PATH;
const wchar_t kSettingsKey[] = BW_SETTINGS_KEY;
const wchar_t kLogValue[] = BW_CAPTURE_VALUE;

std::atomic<BridgeClockFn> counterHook{nullptr};
std::atomic<BridgeClockFn> frequencyHook{nullptr};

}  // namespace

BridgeFile bridgeOsOpenCaptureFile(CaptureFile which) {
    const wchar_t* path = which == CaptureFile::Input ? kInputCapturePath : kOutputCapturePath;
    // TRUNCATE_EXISTING: capture happens only into files someone prepared on
    // purpose; nothing is ever created on the user's disk.
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, TRUNCATE_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return file;
}

void bridgeOsWriteFile(BridgeFile file, const void* data, uint32_t bytes) {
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
    DWORD size = sizeof(value);
    const LONG query = RegQueryValueExW(key.get(), kLogValue, nullptr, &type,
                                        reinterpret_cast<BYTE*>(&value), &size);
    bool enabled = query == ERROR_SUCCESS && type == REG_DWORD && value == 1;
    if (key.close() != ERROR_SUCCESS) {
        enabled = false;
    }
    return enabled;
}

const char* bridgeOsParameterFilePath() { return kParameterFilePath; }

int64_t bridgeOsCounter() {
    if (BridgeClockFn hook = counterHook.load(std::memory_order_acquire)) {
        return hook();
    }
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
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
    counterHook.store(counter, std::memory_order_release);
    frequencyHook.store(frequency, std::memory_order_release);
}

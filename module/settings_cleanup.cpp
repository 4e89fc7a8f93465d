/*
 * Looks for device subkeys first and stops if there are any; otherwise deletes the settings tree
 * and then tries its two parent keys, from the inner one outwards.
 */
#include "module/settings_cleanup.h"

#include <windows.h>

#include <string>

#include "identity/product.h"

namespace {

bool hasDeviceRecords() {
    HKEY devices = nullptr;
    const std::wstring path = std::wstring(BW_SETTINGS_KEY) + L"\\" + BW_DEVICES_SUBKEY;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &devices) != ERROR_SUCCESS) {
        return false;
    }
    DWORD subkeys = 0;
    const LSTATUS status = RegQueryInfoKeyW(devices, nullptr, nullptr, nullptr, &subkeys, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(devices);
    // When the count cannot be read, keep the key: losing a record is worse
    // than leaving a key behind.
    return status != ERROR_SUCCESS || subkeys != 0;
}

void removeIfEmpty(const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    // Both counts start at 1, so a failed query, whose result is ignored, looks like a key in use
    // and the key stays.
    DWORD subkeys = 1;
    DWORD values = 1;
    RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                     nullptr, nullptr, nullptr);
    RegCloseKey(key);
    if (subkeys == 0 && values == 0) {
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, path);
    }
}

}  // namespace

void removeSettingsUnlessDevicesAttached() {
    if (hasDeviceRecords()) {
        return;
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, BW_SETTINGS_KEY);
    // The inner parent goes first: while it exists it counts as a subkey of the root key, which
    // would then never be found empty.
    removeIfEmpty(BW_SETTINGS_PARENT_KEY);
    removeIfEmpty(BW_SETTINGS_ROOT_KEY);
}

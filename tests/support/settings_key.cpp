/*
 * Wraps the registry calls the tests make on one key under HKEY_LOCAL_MACHINE. Writers create the
 * key when needed, while removing and reading leave a missing key missing. The opened handles sit
 * in holders that close them on every return path.
 */
#include "tests/support/settings_key.h"

#include "identity/product.h"
#include "platform/win32/reg_key.h"

namespace testsupport {

const wchar_t kSettingsKey[] = BW_SETTINGS_KEY;
const wchar_t kSwitchValue[] = BW_SWITCH_VALUE;
const wchar_t kCaptureValue[] = BW_CAPTURE_VALUE;

LSTATUS setSettingsValue(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    win32::RegKey key;
    const LSTATUS created = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0,
                                              KEY_SET_VALUE, nullptr, key.put(), nullptr);
    if (created != ERROR_SUCCESS)
        return created;
    // For string types the byte count has to include the terminating null.
    return ::RegSetValueExW(key.get(), name, 0, type, static_cast<const BYTE*>(data), bytes);
}

LSTATUS setSettingsDword(const wchar_t* name, DWORD value) {
    return setSettingsValue(name, REG_DWORD, &value, sizeof value);
}

LSTATUS removeSettingsValue(const wchar_t* name) {
    win32::RegKey key;
    const LSTATUS opened =
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_SET_VALUE, key.put());
    if (opened != ERROR_SUCCESS)
        return opened;
    return ::RegDeleteValueW(key.get(), name);
}

// A subkey that already exists is opened and also counts as success. The parent is created first
// when missing.
LSTATUS createSettingsSubkey(const wchar_t* name) {
    win32::RegKey key;
    const LSTATUS created = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0,
                                              KEY_CREATE_SUB_KEY, nullptr, key.put(), nullptr);
    if (created != ERROR_SUCCESS)
        return created;
    win32::RegKey sub;
    return ::RegCreateKeyExW(key.get(), name, 0, nullptr, 0, KEY_WRITE, nullptr, sub.put(),
                             nullptr);
}

// Given a subkey name, RegDeleteTreeW removes that key itself as well as its contents.
LSTATUS deleteSettingsKey() { return ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSettingsKey); }

// False means that the key could not be opened for reading, which includes a refused access.
bool settingsKeyExists() {
    win32::RegKey key;
    return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, key.put()) ==
           ERROR_SUCCESS;
}

std::optional<DWORD> settingsDword(const wchar_t* name) {
    DWORD value = 0;
    DWORD size = sizeof value;
    // The type flag makes the call fail for a value that is not a REG_DWORD, so a string never
    // comes back as a number.
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, kSettingsKey, name, RRF_RT_REG_DWORD, nullptr, &value,
                       &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

}  // namespace testsupport

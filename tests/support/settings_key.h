// The effect's settings key under HKEY_LOCAL_MACHINE, as the tests set it up.
// Every test program runs in its own Wine prefix, so this is the real key.
// Each call returns the registry's status; the caller asserts what it needs.
#pragma once

#include <windows.h>

#include <optional>

namespace testsupport {

extern const wchar_t kSettingsKey[];   // "SOFTWARE\Ulmaren\Sonavire\Brightwave"
extern const wchar_t kSwitchValue[];   // "BrightwaveEnabled"
extern const wchar_t kCaptureValue[];  // "Log"

// Creates the key when it is missing.
LSTATUS setSettingsValue(const wchar_t* name, DWORD type, const void* data, DWORD bytes);
LSTATUS setSettingsDword(const wchar_t* name, DWORD value);
// ERROR_FILE_NOT_FOUND when the key or the value is missing.
LSTATUS removeSettingsValue(const wchar_t* name);
LSTATUS createSettingsSubkey(const wchar_t* name);
// The key with everything below it; ERROR_FILE_NOT_FOUND when it is missing.
LSTATUS deleteSettingsKey();
bool settingsKeyExists();
// A REG_DWORD value; nullopt when missing or of another type.
std::optional<DWORD> settingsDword(const wchar_t* name);

}  // namespace testsupport

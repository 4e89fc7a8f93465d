// What the control window shows, read fresh from the registry and the
// status record: the settings (in the registry view the audio engine's DLL
// reads) and one row per playback device.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace bwcontrol {

struct Settings {
    bool enabled = false;
    bool limiter = false;
    bool noiseGuard = false;
    unsigned strength = 100;  // absent: the full effect
};

Settings readSettings();

struct DeviceRow {
    std::wstring id;    // "{GUID}", what brightwave-config takes
    std::wstring name;  // as the Sound control panel shows it, with the adapter
    bool active = false;
    bool attached = false;
    std::wstring attachment;  // "attached", "not attached", "reset by the driver"
    std::wstring working;     // from the status record, or why not
};

// Every playback device, active ones first; problem is set when the
// devices could not be read.
std::vector<DeviceRow> readDevices(std::wstring& problem);

// The brightwave-config arguments that make one change.
std::wstring setArguments(const wchar_t* valueName, unsigned value);

}  // namespace bwcontrol

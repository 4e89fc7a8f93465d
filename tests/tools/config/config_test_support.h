// What the configurator and installer tests share: running a program with
// its output captured, the registry as text (to compare before and after),
// and the playback devices that the tests write in the layout the endpoint
// builder uses.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace config_test {

struct RunResult {
    DWORD exitCode = 0xFFFFFFFF;
    std::string out;
    std::string err;
};

// commandLine is run as it stands (quote what needs it); waits up to 2 min.
RunResult run(const std::wstring& commandLine);
// The programs started one right after the other, running at once; their
// results in the same order.
std::vector<RunResult> runTogether(const std::vector<std::wstring>& commandLines);
std::wstring inQuotes(const std::wstring& text);
// A Unix path from CTest becomes a path on Wine's Z: drive.
std::wstring windowsPath(const char* path);

// Every key and value under root\path in the given view, one line each,
// sorted, with value types and data in hexadecimal: equal texts mean equal
// trees. "" when the key does not exist.
std::string dumpTree(HKEY root, const std::wstring& path, REGSAM view);
// The lines of two dumps that differ, for failure messages.
std::string difference(const std::string& before, const std::string& after);
// The file system below a folder: relative names, sizes and a checksum of
// each file's bytes, sorted; skip names folders left out (lower case,
// relative to the folder).
std::string dumpFiles(const std::wstring& folder, const std::vector<std::wstring>& skip);

// reg.exe's own export of a key (64-bit view) as bytes; "" when it fails.
std::string regExport(const std::wstring& key, const std::wstring& scratchFile);

// The test devices under the Render key (64-bit view), replacing whatever is
// there:
//   kSpeakers   "Speakers (Brightwave Test Audio)", active, 48000 Hz stereo
//               float (the format alone, as Wine stores it), with a driver's
//               own stream effect and its processing modes;
//   kHeadphones "Headphones (Brightwave Test Audio)", active, 96000 Hz stereo
//               24-bit (behind the 8-byte header Windows writes), adapter
//               name only in the endpoint builder's own property;
//   kDock       "Speakers (USB Dock)", disabled, 48000 Hz 5.1, no FxProperties.
extern const wchar_t kSpeakers[];
extern const wchar_t kHeadphones[];
extern const wchar_t kDock[];
extern const wchar_t kDriverEffect[];
extern const wchar_t kOurClass[];
void writeTestDevices();
// count more active devices "Speakers N (Brightwave Many Audio)", each with
// the driver's stream effect; their ids.
std::vector<std::wstring> writeManyDevices(int count);
void removeTestDevicesAndSettings();

// A value of any key under HKEY_LOCAL_MACHINE in the given view.
bool readMachineValue(const std::wstring& path, const std::wstring& name, REGSAM view, DWORD& type,
                      std::vector<BYTE>& data);

// The effect class of a slot of a device ("" when absent), and any value.
std::wstring fxString(const wchar_t* device, const std::wstring& name);
bool readDeviceValue(const wchar_t* device, const std::wstring& subkey, const std::wstring& name,
                     DWORD& type, std::vector<BYTE>& data);
void deleteDeviceValue(const wchar_t* device, const std::wstring& name);
void setDeviceString(const wchar_t* device, const std::wstring& name, const std::wstring& text);
// The Windows version Wine reports to programs started afterwards.
void setWineVersion(const wchar_t* version);
bool contains(const std::string& text, const char* fragment);

}  // namespace config_test

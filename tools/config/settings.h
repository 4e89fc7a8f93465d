// The settings key's switches, in both registry views (a 32-bit DLL on 64-bit
// Windows reads the 32-bit view), and what `status` reports besides them.
#pragma once

#include <windows.h>

#include <string>

namespace bwconfig {

// Writes a REG_DWORD under the settings key in both views.
bool writeSetting(const wchar_t* name, DWORD value, std::wstring& problem);
// false when the value (or the key) does not exist in that view.
bool readSetting(REGSAM view, const wchar_t* name, DWORD& value);

// The DLL registered for the class in one view ("" when none) and whether
// that file exists.
std::wstring registeredServer(REGSAM view, const std::wstring& clsid);

// Where the audio engine's host would write the debug log: the settings
// file it would read, and the file the lines go to, expanded for the local
// service account the host runs as. iniPath is "" when there is no settings
// file (the log is off).
void debugLogLocation(std::wstring& iniPath, std::wstring& logFile);

}  // namespace bwconfig

// The product's identity in one place: names, version, the settings key and
// its value names, and the files the effect reads and writes. Plain literals
// and macros only, with no include, so that the portable bridge, the Windows
// code, the resource compiler and the build (which reads the version from
// here) can all take it.
#pragma once

// Names under which the engine, the Sound control panel and our host tool
// find the class, and the notice every resource carries.
#define BW_COMPANY_NAME "Ulmaren"
#define BW_PRODUCT_NAME "ULMAREN Brightwave"
#define BW_FRIENDLY_NAME L"ULMAREN Brightwave"
#define BW_COPYRIGHT_TEXT "Copyright (C) 2026 Ulmaren. All rights reserved."
#define BW_COPYRIGHT L"Copyright (C) 2026 Ulmaren. All rights reserved."
#define BW_MODULE_FILE_NAME "UlmKORDEXAPODLL.dll"

// The release: the DLL's version resource, the build (CMake's project
// version), the installer and the release package's name all take it from
// here. BW_VERSION_TEXT must spell MAJOR.MINOR.PATCH.0; configuring checks it.
#define BW_VERSION_MAJOR 1
#define BW_VERSION_MINOR 1
#define BW_VERSION_PATCH 0
#define BW_VERSION_TEXT "1.1.0.0"
#define BW_WIDEN_TEXT(text) L##text
#define BW_WIDE(text) BW_WIDEN_TEXT(text)
#define BW_VERSION_TEXT_W BW_WIDE(BW_VERSION_TEXT)

// The registration record's own version (what the engine reads as the APO's
// "MajorVersion" and "MinorVersion") is the revision of the object's
// interface contract, not the release: it stays 1.0 while the releases keep
// the same interfaces, registration and processing contract.
#define BW_APO_RECORD_MAJOR_VERSION 1
#define BW_APO_RECORD_MINOR_VERSION 0

// Settings under HKEY_LOCAL_MACHINE, all REG_DWORD and read by every object
// at initialisation and after every change under the key:
//   "BrightwaveEnabled"  1 = processing on; followed live, with a fade.
//   "Limiter"            1 = the -1 dBFS output limiter; it adds delay, so a
//                        change takes effect at the stream's next lock.
//   "NoiseGuard"         1 = hold back the lift of bins down at their noise
//                        floor; followed live. Absent or 0: off.
//   "Strength"           0..100, the share of the lift in decibels (absent:
//                        100, the full effect); followed live, gliding.
//   "Log"                1 = write the capture files; read when an object is
//                        created.
#define BW_SETTINGS_KEY L"SOFTWARE\\Ulmaren\\Sonavire\\Brightwave"
#define BW_SWITCH_VALUE L"BrightwaveEnabled"
#define BW_LIMITER_VALUE L"Limiter"
#define BW_NOISE_GUARD_VALUE L"NoiseGuard"
#define BW_STRENGTH_VALUE L"Strength"
#define BW_CAPTURE_VALUE L"Log"
// Strength when "Strength" is absent, and the largest value it takes (larger
// values count as this).
#define BW_STRENGTH_FULL 100
// Below the settings key (64-bit view on a 64-bit system): one subkey per
// playback endpoint that brightwave-config attached the effect to, holding
// the slot it chose and the device's own values it replaced, so that they can
// be put back exactly.
#define BW_DEVICES_SUBKEY L"Devices"
// The named mutex that lets one brightwave-config at a time change device
// records and device values (the installer and uninstaller run the tool too).
#define BW_CONFIG_LOCK_NAME L"Global\\UlmarenBrightwaveConfigRecords"
// The settings key's parents, removed by the uninstaller when nothing else
// is left in them.
#define BW_SETTINGS_PARENT_KEY L"SOFTWARE\\Ulmaren\\Sonavire"
#define BW_SETTINGS_ROOT_KEY L"SOFTWARE\\Ulmaren"

// Files. The parameter file is opened through the C run-time (narrow name);
// the capture files are written only when both already exist.
#define BW_PARAMETER_FILE_PATH "C://ProgramData//Ulmaren//APO//UlmMaxParam.dat"
#define BW_INPUT_CAPTURE_PATH L"C://pcm//kordex_i.raw"
#define BW_OUTPUT_CAPTURE_PATH L"C://pcm//kordex_o.raw"
// The folders of those files. The installer creates the parameter folder
// (and its parent) so that only administrators and SYSTEM may change it; the
// DLL reads the parameter file only from such a folder, and writes capture
// files only in a capture folder that administrators or SYSTEM own.
#define BW_PARAMETER_FOLDER L"C:\\ProgramData\\Ulmaren\\APO"
#define BW_PARAMETER_FOLDER_PARENT L"C:\\ProgramData\\Ulmaren"
#define BW_CAPTURE_FOLDER L"C:\\pcm"
// The debug log's default file is the log's own (DBGLOG_DEFAULT_LOG_FILE in
// diag/dbg_log.h); the local application data folder of the account the
// audio engine's host runs as:
#define BW_SERVICE_LOCAL_APPDATA L"%SystemRoot%\\ServiceProfiles\\LocalService\\AppData\\Local"

// What the release ships besides the DLL: the device configurator, the
// installer and the name under which the installer registers itself.
#define BW_CONFIG_TOOL_FILE_NAME "brightwave-config.exe"
#define BW_UNINSTALL_KEY L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Brightwave"

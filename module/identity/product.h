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

// The release: the DLL's version resource and the build take it from here.
#define BW_VERSION_MAJOR 1
#define BW_VERSION_MINOR 1
#define BW_VERSION_PATCH 0
#define BW_VERSION_TEXT "1.1.0.0"

// The registration record's own version (what the engine reads as the APO's
// "MajorVersion" and "MinorVersion") is the revision of the object's
// interface contract, not the release: it stays 1.0 while the releases keep
// the same interfaces, registration and processing contract.
#define BW_APO_RECORD_MAJOR_VERSION 1
#define BW_APO_RECORD_MINOR_VERSION 0

// Settings under HKEY_LOCAL_MACHINE: the enable switch (REG_DWORD 1 = on,
// watched at run time), the output limiter (REG_DWORD 1 = on, read with the
// enable switch) and the capture switch (REG_DWORD 1 = write the capture
// files, read when an object is created).
#define BW_SETTINGS_KEY L"SOFTWARE\\Ulmaren\\Sonavire\\Brightwave"
#define BW_SWITCH_VALUE L"BrightwaveEnabled"
#define BW_LIMITER_VALUE L"Limiter"
#define BW_CAPTURE_VALUE L"Log"

// Files. The parameter file is opened through the C run-time (narrow name);
// the capture files are written only when both already exist.
#define BW_PARAMETER_FILE_PATH "C://ProgramData//Ulmaren//APO//UlmMaxParam.dat"
#define BW_INPUT_CAPTURE_PATH L"C://pcm//kordex_i.raw"
#define BW_OUTPUT_CAPTURE_PATH L"C://pcm//kordex_o.raw"

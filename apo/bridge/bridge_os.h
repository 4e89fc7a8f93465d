// The engine bridge's few needs from the operating system: the
// high-resolution counter, the two raw capture files, the "Log" switch and the
// parameter file's path. A Win32 implementation serves the DLL; a POSIX one
// lets the same bridge source run natively (tests with the sanitizers, offline
// tools).
//
// Windows builds use fixed locations: the capture files
// "C://pcm//kordex_i.raw" and "C://pcm//kordex_o.raw", the REG_DWORD "Log"
// under HKEY_LOCAL_MACHINE "SOFTWARE\Ulmaren\Sonavire\Brightwave", and the
// parameter file "C://ProgramData//Ulmaren//APO//UlmMaxParam.dat". Native
// builds have no such places, so there the caller sets them (see the end of
// this header); until it does, no capture file or parameter file exists and
// "Log" is absent.
#pragma once

#include <cstdint>

// An open capture file: a HANDLE on Windows, an encoded descriptor on POSIX.
// Null means "not open"; a failed open never yields anything else.
using BridgeFile = void*;

enum class CaptureFile { Input, Output };

// Opens a capture file for writing only, shared for writing with other
// openers, and cut to length 0. The file must already exist: a missing file
// or folder is never created. Null on any failure.
BridgeFile bridgeOsOpenCaptureFile(CaptureFile which);

// The same with the reason for a refusal, for one log line: refusal (of
// refusalSize bytes) receives "" when the file is opened or simply does not
// exist, else why it was not opened. On Windows the capture folder must be
// owned by administrators or SYSTEM, and the file must be a regular file
// with one name, no reparse point (it is never followed), owned by
// administrators or SYSTEM; it is cut to length 0 only after these checks.
BridgeFile bridgeOsOpenCaptureFileChecked(CaptureFile which, char* refusal, uint32_t refusalSize);

// Writes bytes synchronously at the file's current end. Failures are
// ignored: capture is a diagnostic and must never disturb the audio path.
void bridgeOsWriteFile(BridgeFile file, const void* data, uint32_t bytes);

// Closes an open file; false when the system refuses.
bool bridgeOsCloseFile(BridgeFile file);

// True only when "Log" exists, is a 32-bit number and equals 1, and the key
// could be opened and closed again.
bool bridgeOsReadLogSwitch();

// The parameter file's path for fopen; an empty string when there is none.
const char* bridgeOsParameterFilePath();

// Whether the parameter file may be read at all. On Windows: the file is a
// regular file with one name, no reparse point, owned by administrators or
// SYSTEM, and
// its folder and that folder's parent are no reparse points, are owned by
// administrators or SYSTEM and let no ordinary user change them. false also
// when there is no file, with reason (of reasonSize bytes) empty; for a file
// that is refused it says why, naming the path, for the log. Reads file attributes and security:
// call it off the audio thread (at initialisation), right before reading. The POSIX layer trusts
// the path its caller set (true whenever a path is set).
bool bridgeOsParameterFileTrusted(char* reason, uint32_t reasonSize);

// The high-resolution counter and its ticks per second. Both go through the
// clock hook below, so tests can move time without sleeping.
int64_t bridgeOsCounter();
int64_t bridgeOsCounterFrequency();

// Replaces the clock (both functions at once); nulls restore the system's
// counter. Install it before processing starts: the hook itself is read
// atomically, but the two functions are swapped one after the other.
using BridgeClockFn = int64_t (*)();
void bridgeOsSetClock(BridgeClockFn counter, BridgeClockFn frequency);

#ifndef _WIN32
// Native builds only: where the capture files and the parameter file are, and
// what "Log" holds. Null or empty paths mean "no such file". A null value
// means "Log" is absent. Set these before a bridge is constructed (capture
// files are opened at construction) or loads its parameters; they are not
// meant to change while another thread uses a bridge.
void bridgeOsSetCapturePaths(const char* inputPath, const char* outputPath);
void bridgeOsSetParameterFilePath(const char* path);
void bridgeOsSetLogValue(const uint32_t* value);
#endif

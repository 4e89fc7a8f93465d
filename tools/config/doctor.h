// "Is it working?" on the command line: the streams part of
// brightwave-config status (from the status record), and
// brightwave-config doctor, which follows the chain from the registered DLL
// to a stream the effect ran on, in order, and names the first broken link
// with what to do about it.
#pragma once

#include <string>
#include <vector>

namespace bwconfig {

// doctor's exit codes: 0 every link whole, 1 the check itself failed (the
// devices could not be read), 2 wrong command line, and 10 + the number of
// the first broken link:
constexpr int kDoctorNotRegistered = 11;    // no DLL registered in the width the engine loads
constexpr int kDoctorNotAttached = 12;      // no device has it in the slot its driver uses
constexpr int kDoctorEnhancementsOff = 13;  // the device's audio enhancements are disabled
constexpr int kDoctorFormatPassed = 14;     // the device's shared-mode format is passed through
constexpr int kDoctorSwitchOff = 15;        // "BrightwaveEnabled" is not 1
constexpr int kDoctorServiceStopped = 16;   // the audio service is not running
constexpr int kDoctorNotLoaded = 17;        // no object on the device in the last minute

// The property that says a device runs no system effects
// (PKEY_AudioEndpoint_Disable_SysFx; 1 = disabled).
#define BW_PKEY_DISABLE_SYSFX L"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5"

// devices: names or GUIDs to check (empty: every device the effect is
// attached to or was attached to by this tool).
int doctorCommand(const std::vector<std::wstring>& devices);

// 64-bit Windows (whatever this tool's width): its audio engine is 64-bit.
bool systemIs64Bit();
// What attach warns about: "" when a DLL is registered in the width the
// engine loads, else why not and what to do.
std::wstring registrationWarning();

// The lines status adds: one per effect object in the record, by device
// name ("Speakers: processing 48000 Hz, lifting +7 dB").
void printStreamStatus();

}  // namespace bwconfig

// The engine's side of one stream: create the APO, initialise it as a
// system effect, negotiate 32-bit float stereo, lock it, push the input
// through APOProcess one engine period at a time, unlock and release it.
#pragma once

#include "tools/apohost/host_console.h"
#include "tools/apohost/host_options.h"

namespace apohost {

enum ExitCode : int { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

// Runs what the options ask for and returns the process exit code; every
// failure is reported through console first.
int runHost(const HostOptions& options, const HostConsole& console);

}  // namespace apohost

// Files a run must not leave behind when SIGINT or SIGTERM ends it: the
// hidden scratch output and the capture files it created. The handler
// removes every registered path and then lets the signal end the process as
// it would have (so the caller sees the usual status of a killed program).
#pragma once

#include <string>
#include <vector>

namespace bwrender {

// Installs the handler for SIGINT, SIGTERM, SIGHUP and SIGPIPE (once).
void installSignalCleanup();

// A slot the handler removes until released; -1 when every slot is taken
// (then the file is only removed on the normal exit paths).
int registerCleanupPath(const std::string& path);
void releaseCleanupPath(int slot);

// A list of paths the handler removes, then the folder holding them (the
// batch's staging folder, whose file names are known before the workers
// start). The vector must stay unchanged and alive until cleared with null.
void registerCleanupList(const std::vector<std::string>* paths, const std::string* folder);

// Child processes the handler passes the signal on to before it ends the
// process (the batch mode's workers).
void registerChildProcess(int pid);
void releaseChildProcess(int pid);

}  // namespace bwrender

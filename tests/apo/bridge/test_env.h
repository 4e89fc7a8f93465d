// The places the bridge reaches outside itself, prepared by the tests: the
// "Log" switch, the two capture files and the parameter file. Under Windows
// (Wine) they are the real fixed locations inside the test program's own
// prefix; natively they live in a scratch folder whose paths are handed to
// the bridge's system layer.
#pragma once

#include <cstdint>
#include <vector>

#include "apo/bridge/bridge_os.h"

namespace testenv {

// Back to nothing: "Log" absent, no capture folder, no parameter file.
void reset();

// "Log" as a 32-bit number; removeLog takes the value away again.
void setLogDword(uint32_t value);
void removeLog();
#ifdef _WIN32
// "Log" with any registry type and raw data; and the whole settings key gone.
void setLogRaw(unsigned long type, const void* data, unsigned long bytes);
void removeSettingsKey();
#endif

// The folder of the capture files, and the files themselves with a content.
void createCaptureFolder();
bool captureFolderExists();
void writeCaptureFile(CaptureFile which, const std::vector<int16_t>& content);
bool captureFileExists(CaptureFile which);
// Size in bytes, -1 when missing; works while the bridge holds the file.
int64_t captureFileSize(CaptureFile which);
// The samples of a capture file; only once no bridge holds it.
std::vector<int16_t> readCaptureFile(CaptureFile which);
// Whether some handle of this process still holds the file open.
bool captureFileHeldOpen(CaptureFile which);

void writeParameterFile(const std::vector<uint8_t>& bytes);

#ifndef _WIN32
// Native only: the capture files somewhere else (a device, say) until the
// next reset().
void setCapturePaths(const char* input, const char* output);
#endif

}  // namespace testenv

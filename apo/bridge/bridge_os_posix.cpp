// The bridge's system layer on POSIX systems. There is no registry and no
// fixed drive here, so the caller (a test or an offline tool) says where the
// files are and what "Log" holds; the files keep the Windows semantics: they
// must exist, are cut to length 0, and are never created.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "apo/bridge/bridge_os.h"

namespace {

std::string inputCapturePath;
std::string outputCapturePath;
std::string parameterFilePath;
bool logPresent = false;
uint32_t logValue = 0;

std::atomic<BridgeClockFn> counterHook{nullptr};
std::atomic<BridgeClockFn> frequencyHook{nullptr};

// A descriptor travels as descriptor + 1, so that descriptor 0 is not null.
BridgeFile fromDescriptor(int fd) {
    return reinterpret_cast<BridgeFile>(static_cast<intptr_t>(fd) + 1);
}

int toDescriptor(BridgeFile file) { return static_cast<int>(reinterpret_cast<intptr_t>(file) - 1); }

}  // namespace

BridgeFile bridgeOsOpenCaptureFile(CaptureFile which) {
    const std::string& path = which == CaptureFile::Input ? inputCapturePath : outputCapturePath;
    if (path.empty()) {
        return nullptr;
    }
    // No O_CREAT: like TRUNCATE_EXISTING, a missing file stays missing.
    int fd = -1;
    do {
        fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return nullptr;
    }
    return fromDescriptor(fd);
}

void bridgeOsWriteFile(BridgeFile file, const void* data, uint32_t bytes) {
    const int fd = toDescriptor(file);
    const char* next = static_cast<const char*>(data);
    size_t left = bytes;
    while (left > 0) {
        const ssize_t written = write(fd, next, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        next += written;
        left -= static_cast<size_t>(written);
    }
}

bool bridgeOsCloseFile(BridgeFile file) { return close(toDescriptor(file)) == 0; }

bool bridgeOsReadLogSwitch() { return logPresent && logValue == 1; }

const char* bridgeOsParameterFilePath() { return parameterFilePath.c_str(); }

// Natively the caller chose the files itself: there is nothing to distrust.
bool bridgeOsParameterFileTrusted(char* reason, uint32_t reasonSize) {
    if (reason != nullptr && reasonSize > 0) {
        reason[0] = '\0';
    }
    return !parameterFilePath.empty();
}

BridgeFile bridgeOsOpenCaptureFileChecked(CaptureFile which, char* refusal, uint32_t refusalSize) {
    if (refusal != nullptr && refusalSize > 0) {
        refusal[0] = '\0';
    }
    return bridgeOsOpenCaptureFile(which);
}

int64_t bridgeOsCounter() {
    if (BridgeClockFn hook = counterHook.load(std::memory_order_acquire)) {
        return hook();
    }
    // The monotonic clock, like the performance counter, runs from start-up.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t bridgeOsCounterFrequency() {
    if (BridgeClockFn hook = frequencyHook.load(std::memory_order_acquire)) {
        return hook();
    }
    return 1000000000;
}

void bridgeOsSetClock(BridgeClockFn counter, BridgeClockFn frequency) {
    counterHook.store(counter, std::memory_order_release);
    frequencyHook.store(frequency, std::memory_order_release);
}

void bridgeOsSetCapturePaths(const char* inputPath, const char* outputPath) {
    inputCapturePath = inputPath != nullptr ? inputPath : "";
    outputCapturePath = outputPath != nullptr ? outputPath : "";
}

void bridgeOsSetParameterFilePath(const char* path) {
    parameterFilePath = path != nullptr ? path : "";
}

void bridgeOsSetLogValue(const uint32_t* value) {
    logPresent = value != nullptr;
    logValue = value != nullptr ? *value : 0;
}

#include "tools/render/signal_cleanup.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace bwrender {

namespace {

constexpr int kPathSlots = 8;
constexpr int kPathBytes = 4096;
constexpr int kChildSlots = 256;

// The handler reads these while the main flow writes them: a slot's path is
// complete before its flag is raised, and the flag is lowered before the path
// is reused, so the handler never sees half a name.
char pathSlots[kPathSlots][kPathBytes];
std::atomic<bool> pathUsed[kPathSlots];
std::atomic<int> childPids[kChildSlots];

void onSignal(int sig) {
    for (int i = 0; i < kChildSlots; ++i) {
        const int pid = childPids[i].load();
        if (pid > 0) {
            (void)kill(pid, sig);
        }
    }
    for (int i = 0; i < kPathSlots; ++i) {
        if (pathUsed[i].load()) {
            (void)unlink(pathSlots[i]);
        }
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void installSignalCleanup() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaddset(&action.sa_mask, sig);
    }
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction old {};
        // A signal the caller chose to ignore (nohup, a shell's background
        // job) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            continue;
        }
        sigaction(sig, &action, nullptr);
    }
}

int registerCleanupPath(const std::string& path) {
    if (path.empty() || path.size() >= kPathBytes) {
        return -1;
    }
    for (int i = 0; i < kPathSlots; ++i) {
        if (!pathUsed[i].load()) {
            std::memcpy(pathSlots[i], path.c_str(), path.size() + 1);
            pathUsed[i].store(true);
            return i;
        }
    }
    return -1;
}

void releaseCleanupPath(int slot) {
    if (slot >= 0 && slot < kPathSlots) {
        pathUsed[slot].store(false);
    }
}

void registerChildProcess(int pid) {
    for (int i = 0; i < kChildSlots; ++i) {
        int expected = 0;
        if (childPids[i].compare_exchange_strong(expected, pid)) {
            return;
        }
    }
}

void releaseChildProcess(int pid) {
    for (int i = 0; i < kChildSlots; ++i) {
        int expected = pid;
        if (childPids[i].compare_exchange_strong(expected, 0)) {
            return;
        }
    }
}

}  // namespace bwrender

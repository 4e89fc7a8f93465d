#include "tools/render/signal_cleanup.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "tools/common/output_file.h"

namespace bwrender {

namespace {

constexpr int kPathSlots = 16;
constexpr int kPathBytes = 4096;
constexpr int kChildSlots = 256;

// The handler reads these while the main flow writes them: a slot's path is
// complete before its flag is raised, and the flag is lowered before the path
// is reused, so the handler never sees half a name.
char pathSlots[kPathSlots][kPathBytes];
std::atomic<bool> pathUsed[kPathSlots];
std::atomic<int> childPids[kChildSlots];
// The list's names as plain pointers, so that the handler reads no
// container.
std::vector<const char*> listNames;
std::atomic<const char* const*> listPaths{nullptr};
std::atomic<size_t> listCount{0};
std::atomic<const char*> listFolder{nullptr};

// The thread that installed the handler: the one that creates and commits
// the files. The meters' worker threads may receive a signal too; they pass
// it on, so that cleaning up never races with the main flow creating a file
// or committing a group (during which the main thread holds the signals).
pthread_t mainThread;

void onSignal(int sig) {
    if (!pthread_equal(pthread_self(), mainThread)) {
        (void)pthread_kill(mainThread, sig);
        return;
    }
    for (int i = 0; i < kChildSlots; ++i) {
        const int pid = childPids[i].load();
        if (pid > 0) {
            (void)kill(pid, sig);
        }
    }
    // The workers remove their own scratch files; only then is a folder
    // they wrote into empty.
    for (int i = 0; i < kChildSlots; ++i) {
        const int pid = childPids[i].load();
        if (pid > 0) {
            (void)waitpid(pid, nullptr, 0);
        }
    }
    for (int i = 0; i < kPathSlots; ++i) {
        if (pathUsed[i].load()) {
            (void)unlink(pathSlots[i]);
        }
    }
    const char* const* list = listPaths.load();
    const size_t count = listCount.load();
    for (size_t i = 0; list != nullptr && i < count; ++i) {
        (void)unlink(list[i]);
    }
    const char* folder = listFolder.load();
    if (folder != nullptr) {
        (void)rmdir(folder);
    }
    // Ends the process by the signal itself, here and now: the signal is
    // blocked while its handler runs, so it is let through first.
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

}  // namespace

void installSignalCleanup() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    mainThread = pthread_self();
    bwtools::CleanupHooks hooks;
    hooks.add = registerCleanupPath;
    hooks.release = releaseCleanupPath;
    bwtools::setCleanupHooks(hooks);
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

void registerCleanupList(const std::vector<std::string>* paths, const std::string* folder) {
    listPaths.store(nullptr);
    listCount.store(0);
    listFolder.store(nullptr);
    listNames.clear();
    if (paths == nullptr) {
        return;
    }
    for (const std::string& path : *paths) {
        listNames.push_back(path.c_str());
    }
    listCount.store(listNames.size());
    listPaths.store(listNames.data());
    listFolder.store(folder != nullptr ? folder->c_str() : nullptr);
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

/*
 * Collects a tool's output in a scratch file and puts it under its final name only at commit.
 * Opening follows links, picks between renaming and in-place writing, and registers the scratch
 * file through the process-wide hooks, which therefore have to be set before the first open.
 * Committing closes the descriptor, then copies or renames; a single file goes through the same
 * group path as many. Every way out ends in abandon or finish, which remove what is left of the
 * scratch file and the backup link.
 */
#include "tools/common/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tools/common/quote_text.h"

namespace bwtools {

// Saves the thread's previous mask while blocking, so scopes nest: an inner one saves a mask that
// already blocks the four signals, and its end leaves them blocked for the outer one. A signal
// that arrives meanwhile stays pending until the mask is restored.
HeldSignals::HeldSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&set, sig);
    }
    pthread_sigmask(SIG_BLOCK, &set, &m_old);
}

HeldSignals::~HeldSignals() { pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }

namespace {

CleanupHooks hooks;

// Without an add hook the slot is -1, which releaseCleanup takes as nothing to release.
int addCleanup(const std::string& path) { return hooks.add != nullptr ? hooks.add(path) : -1; }

// Sets the slot to -1 afterwards, so a second call for the same file does nothing; abandon relies
// on this after a commit has already released it.
void releaseCleanup(int* slot) {
    if (*slot >= 0 && hooks.release != nullptr) {
        hooks.release(*slot);
    }
    *slot = -1;
}

std::string systemError(int err) { return std::strerror(err); }

// The folder part, usable as a prefix: "out.wav" gives ".", "/out.wav" gives "/" and
// "/data/out.wav" gives "/data".
std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies the whole of the file at from to the descriptor to; errno is kept
// on failure.
bool copyFileTo(const std::string& from, int to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    char buffer[1 << 16];
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(in, buffer, sizeof buffer);
        // A signal handler may interrupt a read before any byte arrives; that is no failure, so
        // the read is repeated.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // A read of 0 is the end of the file and the only successful way out of the loop.
            ok = got == 0;
            break;
        }
        ssize_t done = 0;
        // A pipe or device may take fewer bytes than offered. If 65536 were read and 4096 written,
        // the next write starts at offset 4096 with 61440 left.
        while (ok && done < got) {
            const ssize_t n = ::write(to, buffer + done, static_cast<size_t>(got - done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                if (n == 0) {
                    // A write of 0 bytes sets no errno, and callers build their message from it,
                    // so an I/O error is put there.
                    errno = EIO;
                }
                ok = false;
                break;
            }
            done += n;
        }
        if (!ok) {
            break;
        }
    }
    // The close may overwrite errno, and callers report the value the failed read or write left.
    const int saved = errno;
    ::close(in);
    errno = saved;
    return ok;
}

// Puts a finished file's bytes on the disk; errno set when it cannot.
bool syncFile(const std::string& path) {
    // A read-only descriptor is enough for fsync, which flushes the file's data whichever
    // descriptor wrote it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = fsync(fd) == 0;
    const int err = errno;
    (void)close(fd);
    errno = err;
    return synced;
}

}  // namespace

void setCleanupHooks(const CleanupHooks& h) { hooks = h; }

OutputFile::~OutputFile() { abandon(); }

bool OutputFile::open(const std::string& path, std::string* error) {
    // Reusing the object drops an earlier uncommitted scratch file first; otherwise its descriptor
    // and name would be lost.
    abandon();
    m_path = path;
    m_target = path;
    m_existed = false;
    m_committed = false;
    const std::string name = quoteForMessage(path);
    mode_t mode = 0;
    if (path == "-") {
        m_kind = TargetKind::InPlace;
    } else {
        struct stat st {};
        // lstat looks at the link itself, where stat would follow it. Only links are resolved, so
        // that the later rename replaces the link's target and not the link.
        if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            char resolved[PATH_MAX];
            if (realpath(path.c_str(), resolved) != nullptr) {
                m_target = resolved;
            } else {
                // A link to nothing yet: its target is created.
                char link[PATH_MAX];
                // readlink adds no terminator, so one byte is kept free for it.
                const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
                if (n <= 0) {
                    *error = "cannot follow the link " + name + ": " + systemError(errno);
                    return false;
                }
                link[n] = '\0';
                // A relative link counts from the folder that holds it: "out/a.wav" pointing to
                // "b.wav" leads to "out/b.wav".
                m_target = link[0] == '/' ? std::string(link) : folderOf(path) + "/" + link;
            }
        }
        if (stat(m_target.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                *error = "cannot write " + name + ": " + systemError(errno);
                return false;
            }
            m_kind = TargetKind::Replace;
        } else if (S_ISREG(st.st_mode)) {
            m_kind = TargetKind::Replace;
            m_existed = true;
            // Keeps the permission bits along with set-id and sticky ones, without the file type,
            // for the scratch file that will take this file's place.
            mode = st.st_mode & 07777;
        } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
            m_kind = TargetKind::InPlace;
            // Checked now so that a FIFO or device without write permission is refused before the
            // work and not at commit, when it is opened for the first time.
            if (access(m_target.c_str(), W_OK) != 0) {
                *error = "cannot write " + name + ": " + systemError(errno);
                return false;
            }
        } else if (S_ISDIR(st.st_mode)) {
            *error = "cannot write " + name + ": it is a folder";
            return false;
        } else {
            *error =
                "cannot write " + name + ": it is neither a file, a FIFO nor a character device";
            return false;
        }
    }
    std::string pattern;
    if (m_kind == TargetKind::Replace) {
        // The scratch file sits in the target's own folder because a rename works only within one
        // file system. For "/data/out.wav" the pattern is "/data/.out.wav.XXXXXX".
        pattern = folderOf(m_target) + "/." + baseOf(m_target) + ".XXXXXX";
    } else {
        const char* tmp = std::getenv("TMPDIR");
        pattern =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/brightwave-out-XXXXXX";
    }
    // mkstemp writes the chosen name over the X characters, so it needs a writable, terminated
    // copy of the pattern.
    std::vector<char> scratch(pattern.begin(), pattern.end());
    scratch.push_back('\0');
    {
        // Created and registered with the interrupt handler in one step.
        HeldSignals held;
        m_fd = mkstemp(scratch.data());
        if (m_fd >= 0) {
            m_scratch = scratch.data();
            m_slot = addCleanup(m_scratch);
        }
    }
    if (m_fd < 0) {
        *error = "cannot write " + name + ": " + systemError(errno);
        return false;
    }
    if (mode == 0) {
        // mkstemp makes the file private; a new output gets the usual
        // permissions, a replaced one keeps its own.
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    (void)fchmod(m_fd, mode);
    return true;
}

// Forgets the descriptor before closing it, so that a failed close is not followed by a second one
// in abandon. The close is checked because some file systems report a failed write only there.
bool OutputFile::closeScratch(bool stillOpen, std::string* error) {
    const int fd = m_fd;
    m_fd = -1;
    if (stillOpen && fd >= 0 && ::close(fd) != 0) {
        *error = "cannot finish writing " + quoteForMessage(m_path) + ": " + systemError(errno);
        return false;
    }
    return true;
}

bool OutputFile::copyInPlace(std::string* error) {
    const std::string name = quoteForMessage(m_path);
    bool ok = false;
    if (m_path == "-") {
        // Text still buffered in stdout has to leave before the bytes that go straight to the
        // descriptor, or the two would come out in the wrong order.
        std::fflush(stdout);
        ok = copyFileTo(m_scratch, STDOUT_FILENO);
    } else {
        // There is no O_CREAT, so a FIFO or device that has vanished since open is an error and
        // not a new regular file. O_NOCTTY keeps a terminal from becoming the process's
        // controlling one.
        const int fd = ::open(m_target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            ok = copyFileTo(m_scratch, fd);
            const int saved = errno;
            ok = ::close(fd) == 0 && ok;
            if (!ok && errno == 0) {
                errno = saved;
            }
        }
    }
    if (!ok) {
        *error = "cannot write " + name + ": " + systemError(errno);
    }
    return ok;
}

// On success the scratch name is cleared, so a later abandon leaves the placed file alone. On
// failure the scratch file stays for the caller to abandon, and the target is untouched.
bool OutputFile::renameIntoPlace(std::string* error) {
    if (m_existed) {
        // A second name for what the file holds, so that a failed group can
        // put it back; where links are not possible the group cannot undo
        // this one, but the rename itself stays whole.
        m_backup =
            folderOf(m_target) + "/." + baseOf(m_target) + ".old-" + std::to_string(getpid());
        (void)unlink(m_backup.c_str());
        // link fails when the name exists, hence the unlink before it. After the rename this
        // second name still refers to the old contents.
        if (link(m_target.c_str(), m_backup.c_str()) != 0) {
            m_backup.clear();
        }
    }
    if (std::rename(m_scratch.c_str(), m_target.c_str()) != 0) {
        *error = "cannot write " + quoteForMessage(m_path) + ": " + systemError(errno);
        if (!m_backup.empty()) {
            (void)unlink(m_backup.c_str());
            m_backup.clear();
        }
        return false;
    }
    // Released only after the rename, so the scratch file is registered for as long as it exists
    // under its own name.
    releaseCleanup(&m_slot);
    m_scratch.clear();
    return true;
}

// Undoes a committed rename: an old file comes back from its backup, and a new one is removed. A
// replaced file without a backup keeps the new contents. In-place output is left as it is.
void OutputFile::rollBack() {
    if (!m_committed || m_kind != TargetKind::Replace) {
        return;
    }
    if (!m_backup.empty()) {
        (void)std::rename(m_backup.c_str(), m_target.c_str());
        m_backup.clear();
    } else if (!m_existed) {
        (void)unlink(m_target.c_str());
    }
    m_committed = false;
}

void OutputFile::finish() {
    if (!m_backup.empty()) {
        (void)unlink(m_backup.c_str());
        m_backup.clear();
    }
}

bool OutputFile::commit(std::string* error) { return commitGroup({this}, error); }

// May be called repeatedly and after a commit, since each part is skipped once its field is
// cleared. It also drops the backup, so a rollback has to come before it.
void OutputFile::abandon() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_scratch.empty()) {
        (void)unlink(m_scratch.c_str());
        m_scratch.clear();
    }
    releaseCleanup(&m_slot);
    finish();
}

bool commitGroup(const std::vector<OutputFile*>& files, std::string* error) {
    auto abandonAll = [&]() {
        for (OutputFile* f : files) {
            if (f != nullptr) {
                // The order matters: abandon deletes the backup that rollBack needs. If the second
                // of three renames fails, the first file is put back, while the other two only
                // lose their scratch files.
                f->rollBack();
                f->abandon();
            }
        }
    };
    for (OutputFile* f : files) {
        if (f == nullptr) {
            continue;
        }
        if (f->m_fd >= 0 && !f->closeScratch(true, error)) {
            abandonAll();
            return false;
        }
        if (f->m_kind == TargetKind::InPlace) {
            if (!f->copyInPlace(error)) {
                abandonAll();
                return false;
            }
            (void)unlink(f->m_scratch.c_str());
            f->m_scratch.clear();
            releaseCleanup(&f->m_slot);
            f->m_committed = true;
        }
    }
    // Lives until the function returns, so the signals also stay blocked during a rollback and
    // while the backups are removed.
    HeldSignals held;
    for (OutputFile* f : files) {
        if (f == nullptr || f->m_kind != TargetKind::Replace) {
            continue;
        }
        if (!f->renameIntoPlace(error)) {
            abandonAll();
            return false;
        }
        f->m_committed = true;
    }
    // Backups go only once every rename has succeeded; until then any of them may still be needed.
    for (OutputFile* f : files) {
        if (f != nullptr) {
            f->finish();
        }
    }
    return true;
}

bool placeFinishedFile(const std::string& staged, const std::string& path, std::string* error) {
    // Opening a target resolves links and checks permissions as usual, and its destructor removes
    // the scratch file on the early returns below.
    OutputFile target;
    if (!target.open(path, error)) {
        return false;
    }
    if (target.kind() == TargetKind::Replace) {
        // The staged file was new, so nobody synced it; over a file that
        // holds something it must be on the disk before the rename.
        if (target.replacesAFile() && !syncFile(staged)) {
            *error = "cannot write " + quoteForMessage(path) + ": " + systemError(errno);
            return false;
        }
        if (std::rename(staged.c_str(), target.m_target.c_str()) == 0) {
            // The staged file itself was renamed, so the target's own empty scratch file is not
            // needed.
            target.abandon();
            return true;
        }
        // EXDEV means the two names are on different file systems; only then is copying tried
        // after a failed rename.
        if (errno != EXDEV) {
            *error = "cannot write " + quoteForMessage(path) + ": " + systemError(errno);
            return false;
        }
    }
    // Across file systems, or into a FIFO or device: the bytes are copied.
    if (!copyFileTo(staged, target.fd())) {
        *error = "cannot write " + quoteForMessage(path) + ": " + systemError(errno);
        return false;
    }
    if (!target.commit(error)) {
        return false;
    }
    (void)unlink(staged.c_str());
    return true;
}

bool writeAllText(std::FILE* file, const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
        return false;
    }
    // fwrite may only have filled the buffer, so the flush brings out late errors; ferror also
    // catches one left by an earlier write to the stream.
    return std::fflush(file) == 0 && std::ferror(file) == 0;
}

}  // namespace bwtools

// Files a tool was asked to write, whole or not at all, without replacing
// what the name stands for.
//
// The bytes go to a scratch file first. At commit the scratch file is moved
// over the name when the name is a regular file or nothing (a symlink counts
// as its target, so the link stays and its target is written); a FIFO, a
// character device or standard output ("-") is written in place with the
// scratch file's bytes, since renaming over one would replace it with a
// regular file. Anything else (a folder, a socket, a block device) is refused
// before any work is done. Several files commit as a group: the in-place ones
// first (they cannot be taken back), then the renames with the interrupting
// signals held off, and a rename that fails puts back the ones before it.
#pragma once

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bwtools {

// The interrupting signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) held off on
// this thread for a scope: the thread that writes the files holds them while
// a group of renames runs, so that an interrupt never leaves half of a group
// in place, and while a scratch file is created and registered. (The
// renderer's handler passes a signal another thread receives on to it.)
class HeldSignals {
public:
    HeldSignals();
    ~HeldSignals();
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    sigset_t m_old{};
};

// Where a name leads, as the tools write it.
enum class TargetKind {
    Replace,  // a regular file or nothing: a scratch file is renamed over it
    InPlace,  // a FIFO, a character device or "-": written through the name
};

// Hooks that register a scratch file with the caller's interrupt handler
// (which removes it) and release it again; either may be null.
struct CleanupHooks {
    int (*add)(const std::string& path) = nullptr;
    void (*release)(int slot) = nullptr;
};
void setCleanupHooks(const CleanupHooks& hooks);

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // abandons an uncommitted scratch file
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Decides how path is written and creates the scratch file (beside the
    // final file for Replace, in TMPDIR or /tmp for InPlace) with the
    // permissions a plain create would give. False with a message when the
    // name leads to something that cannot be written or the scratch file
    // cannot be made.
    bool open(const std::string& path, std::string* error);

    // The scratch file to write (an open descriptor or by name).
    const std::string& scratchPath() const { return m_scratch; }
    int fd() const { return m_fd; }
    // Closes the scratch descriptor (a library that wrote through it may
    // have closed it already: then pass false).
    bool closeScratch(bool stillOpen, std::string* error);

    const std::string& path() const { return m_path; }
    TargetKind kind() const { return m_kind; }
    // True when the commit renames the scratch file over a file that holds
    // something now: only then must the new bytes be on the disk before the
    // rename, or a crash right after it could leave an empty file where the
    // old one was. A new name loses nothing that way, so it is not synced.
    bool replacesAFile() const { return m_kind == TargetKind::Replace && m_existed; }

    // Moves or copies the scratch file into place; false with a message
    // (and the scratch file gone).
    bool commit(std::string* error);
    // Removes the scratch file; a committed file stays.
    void abandon();

private:
    friend bool commitGroup(const std::vector<OutputFile*>& files, std::string* error);
    friend bool placeFinishedFile(const std::string& staged, const std::string& path,
                                  std::string* error);
    bool copyInPlace(std::string* error);
    bool renameIntoPlace(std::string* error);
    void rollBack();
    void finish();

    std::string m_path;    // as given
    std::string m_target;  // the file that is written: the link's target, or m_path
    std::string m_scratch;
    std::string m_backup;  // a hard link to what m_target held, while a group commits
    TargetKind m_kind = TargetKind::Replace;
    int m_fd = -1;
    int m_slot = -1;
    bool m_existed = false;
    bool m_committed = false;
};

// Commits every file, or none of the renamed ones: see above. Null entries
// are skipped.
bool commitGroup(const std::vector<OutputFile*>& files, std::string* error);

// Moves (or, across file systems, copies) the finished file staged to path
// with the same rules as OutputFile's commit: for the batch that collects its
// workers' outputs first.
bool placeFinishedFile(const std::string& staged, const std::string& path, std::string* error);

// Writes all of text to an open stream and flushes it; false on any failure
// (a full disk, a closed pipe noticed only at the flush).
bool writeAllText(std::FILE* file, const std::string& text);

}  // namespace bwtools

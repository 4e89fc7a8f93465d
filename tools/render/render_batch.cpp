// Batch mode: one worker process per input, each the single run of
// render_cli.cpp writing into a staging folder inside the target folder;
// nothing is moved into place unless every report could be given.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "tools/common/output_file.h"
#include "tools/common/quote_text.h"
#include "tools/render/audio_io.h"
#include "tools/render/render_cli.h"
#include "tools/render/report.h"
#include "tools/render/signal_cleanup.h"

namespace bwrender {

namespace {

// A path without a slash is its own name, and one that ends in a slash gives an empty name.
std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates path and the folders above it that are missing.
bool makeFolders(const std::string& path, std::string* error) {
    // Works from the leaf upwards: a folder that exists ends the recursion, and the missing ones
    // are made on the way back. For "a/b/c" with just "a" present, the call for "a/b" finds "a",
    // makes "b", and then "c" is made here. stat follows links, so a link to a folder will do.
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return true;
        }
        *error = "--into " + bwtools::quoteForMessage(path) + " is not a folder";
        return false;
    }
    // A slash at position 0 is the root; without the test "/x" would recurse with an empty path,
    // which no stat can find.
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash), error)) {
        return false;
    }
    // EEXIST is no failure: another process may have made the folder since the stat above, and
    // "a/b/" was already made by the recursion as "a/b".
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        *error = "cannot create the folder " + bwtools::quoteForMessage(path) + ": " +
                 std::strerror(errno);
        return false;
    }
    return true;
}

// The output's name for an input: its own, or with the container asked for
// (FLAC by default) when the renderer writes none under its extension.
std::string outputNameFor(const std::string& input, const std::string& format, std::FILE* err) {
    // The refusal's reason is dropped, since a refused name is replaced here and not reported as
    // an error.
    std::string name = baseName(input);
    std::string ignored;
    if (checkOutputName(name, &ignored)) {
        return name;
    }
    const std::string ext = format.empty() ? "flac" : format;
    // Only the last extension goes: a refused "take.1.mp3" becomes "take.1.flac". A dot in first
    // place starts a hidden name, not an extension, so ".take" becomes ".take.flac".
    const size_t dot = name.find_last_of('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string renamed = stem + "." + ext;
    std::fprintf(err,
                 "brightwave-render: %s: the renderer writes no file of its kind; written as "
                 "%s%s\n",
                 bwtools::quoteForMessage(input).c_str(), bwtools::quoteForMessage(renamed).c_str(),
                 format.empty() ? " (FLAC; --format chooses another)" : "");
    return renamed;
}

void replaceAll(std::string* text, const std::string& from, const std::string& to) {
    // An empty search text matches at every position, so the loop below would not end.
    if (from.empty()) {
        return;
    }
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at)) {
        text->replace(at, from.size(), to);
        // Steps over the text just put in, so that a replacement containing the searched text is
        // not replaced again.
        at += to.size();
    }
}

// The worker writes through a duplicate of this file's descriptor, and duplicates share one file
// position. That position stands at the end of the report by now, hence the rewind.
std::string readWhole(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    return text;
}

// A file that cannot be opened reads as empty; runBatch then leaves it out of the JSON file.
std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The reports are joined with ",\n" inside one array, so their own line ends must go first.
void trimNewlines(std::string* text) {
    while (!text->empty() && text->back() == '\n') {
        text->pop_back();
    }
}

using bwtools::HeldSignals;

// The staging folder and the files in it: removed at the end, whatever
// happened, and by the interrupt handler.
class Staging {
public:
    Staging() = default;
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    ~Staging() { clear(); }

    bool create(const std::string& into, std::string* error) {
        // The folder lies inside the target folder, so finished files need not leave it for
        // another file system. mkdtemp writes the final name over the X's in place.
        std::string pattern = into + "/.brightwave-render-XXXXXX";
        // Made and registered with the interrupt handler in one step; the
        // files in it are registered once all their names are known.
        const HeldSignals held;
        if (mkdtemp(pattern.data()) == nullptr) {
            *error = "cannot create a staging folder in " + bwtools::quoteForMessage(into) + ": " +
                     std::strerror(errno);
            // m_folder is still empty here, which tells clear() that there is nothing to remove.
            return false;
        }
        m_folder = pattern;
        // The empty list is registered for now, because name() still grows m_paths and a growing
        // vector may move its strings while the handler reads them.
        registerCleanupList(&m_noPaths, &m_folder);
        return true;
    }
    // All names are given before the workers start, so that the handler's
    // list never changes while it may be read.
    std::string name(const std::string& file) {
        // Call this before arm(): from then on the handler may read m_paths at any moment.
        m_paths.push_back(m_folder + "/" + file);
        return m_paths.back();
    }
    void arm() {
        // With the signals held, the handler sees either the empty list or the complete one, not a
        // change half made.
        const HeldSignals held;
        registerCleanupList(&m_paths, &m_folder);
    }
    void clear() {
        // Empty when create() failed or after an earlier clear(), so the destructor does nothing
        // after the explicit call at the end of runBatch.
        if (m_folder.empty()) {
            return;
        }
        // The handler must let go of both members before m_folder is emptied below. The files are
        // then removed before the folder, since rmdir takes only an empty one; names without a
        // file fail quietly.
        registerCleanupList(nullptr, nullptr);
        for (const std::string& path : m_paths) {
            (void)unlink(path.c_str());
        }
        (void)rmdir(m_folder.c_str());
        m_folder.clear();
    }

private:
    std::string m_folder;
    std::vector<std::string> m_paths;
    // Stays empty for the object's whole life: what the handler reads between create() and arm().
    const std::vector<std::string> m_noPaths{};
};

struct Job {
    std::string staged;      // the worker's OUT
    std::string stagedJson;  // its --json-to file, for the batch's own
    std::string output;      // where OUT goes in the end
    std::FILE* report = nullptr;
    // -1 until the worker is forked; reap() finds the job by this number.
    int pid = -1;
    // As waitpid gives it. The initial -1 does not read as a normal exit, so a job that was never
    // waited for counts as failed.
    int status = -1;
};

// What the worker said, with the staged names replaced by the final ones.
std::string finalText(std::string text, const Job& job) {
    // JSON reports carry the path in escaped form and text reports carry it plain, so both forms
    // are replaced. A path with a quote mark in it would be missed in JSON by the second pass
    // alone.
    replaceAll(&text, jsonEscape(job.staged), jsonEscape(job.output));
    replaceAll(&text, job.staged, job.output);
    return text;
}

}  // namespace

// Output names are settled and checked for clashes before a folder for staging exists or a worker
// starts. The workers then run side by side, their reports are gathered in input order whatever
// order they finish in, and only after the reports and the JSON file are out are the audio files
// moved to their names. A worker that fails does not stop the others, but makes the batch's exit
// code a failure.
int runBatch(const RenderOptions& options, std::FILE* out, std::FILE* err) {
    installSignalCleanup();
    auto fail = [&](const std::string& message) {
        std::fprintf(err, "brightwave-render: %s\n", message.c_str());
        return kExitFailure;
    };
    std::string error;
    if (!makeFolders(options.intoDir, &error)) {
        return fail(error);
    }
    std::vector<Job> work(options.inputs.size());
    for (size_t i = 0; i < work.size(); ++i) {
        const std::string name = outputNameFor(options.inputs[i], options.batchFormat, err);
        // Inputs from different folders can share a name: "a/x.flac" and "b/x.flac" would both
        // become "x.flac" in the target folder.
        for (size_t j = 0; j < i; ++j) {
            if (baseName(work[j].output) == name) {
                return fail(bwtools::quoteForMessage(options.inputs[j]) + " and " +
                            bwtools::quoteForMessage(options.inputs[i]) +
                            " would both be written to " + bwtools::quoteForMessage(name));
            }
        }
        work[i].output = options.intoDir + "/" + name;
        // The workers write into the staging folder, so the batch itself
        // keeps an input from being written over.
        if (sameFile(options.inputs[i], work[i].output)) {
            return fail("the output " + bwtools::quoteForMessage(work[i].output) +
                        " is the input " + bwtools::quoteForMessage(options.inputs[i]) +
                        ": --into another folder (the input is never overwritten)");
        }
    }
    // The workers run this same executable. readlink adds no terminator, so one byte of the buffer
    // is kept back for it.
    char self[4096];
    const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
    if (selfLength <= 0) {
        return fail(std::string("cannot find the program itself: ") + std::strerror(errno));
    }
    self[selfLength] = '\0';

    // From here on a return removes the staging folder through the destructor.
    Staging staging;
    if (!staging.create(options.intoDir, &error)) {
        return fail(error);
    }
    for (size_t i = 0; i < work.size(); ++i) {
        // The index keeps the names apart, as in "0-song.flac" and "0.json". The final name
        // follows it whole, extension included, so the worker sees an OUT of the same kind.
        work[i].staged = staging.name(std::to_string(i) + "-" + baseName(work[i].output));
        if (!options.jsonFile.empty()) {
            work[i].stagedJson = staging.name(std::to_string(i) + ".json");
        }
    }
    staging.arm();

    unsigned jobs = options.jobs != 0 ? options.jobs : std::thread::hardware_concurrency();
    // hardware_concurrency may answer 0 when it cannot tell, which becomes 1 here; 8 jobs for 3
    // inputs become 3.
    jobs = std::max(1u, std::min<unsigned>(jobs, static_cast<unsigned>(work.size())));
    size_t next = 0;
    size_t running = 0;
    // Waits for whichever worker ends next and stores its status with its job; false when waitpid
    // gives no child.
    auto reap = [&]() {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid <= 0) {
            return false;
        }
        // Once waited for, the number may be given to an unrelated process, so the interrupt
        // handler must forget it.
        releaseChildProcess(pid);
        for (Job& job : work) {
            if (job.pid == pid) {
                job.status = status;
            }
        }
        --running;
        return true;
    };
    // Starts workers while there is a free place, otherwise waits for one to end. With 3 inputs
    // and 2 jobs: start, start, wait, start, wait, wait.
    while (next < work.size() || running > 0) {
        if (next < work.size() && running < jobs) {
            Job& job = work[next];
            // A file and not a pipe: the reports are read after the workers have ended, and a
            // worker with a long report would block on a full pipe until then. The file disappears
            // when it is closed.
            job.report = std::tmpfile();
            if (job.report == nullptr) {
                return fail(std::string("cannot make room for a report: ") + std::strerror(errno));
            }
            std::vector<std::string> args = {self};
            args.insert(args.end(), options.passOn.begin(), options.passOn.end());
            args.push_back("--no-progress");
            if (!job.stagedJson.empty()) {
                args.push_back("--json-to");
                args.push_back(job.stagedJson);
            }
            // Ends the options, so that an input whose name begins with a dash is not taken for
            // one.
            args.push_back("--");
            args.push_back(options.inputs[next]);
            args.push_back(job.staged);
            // execv wants writable pointers and a null at the end. They point into the strings of
            // args, which must not change or go away before the fork.
            std::vector<char*> argv;
            for (std::string& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            // Brings out messages still buffered here ahead of anything the worker writes, and
            // leaves no copy of them in the child.
            std::fflush(nullptr);
            const pid_t pid = fork();
            // Only standard output is redirected, so the worker's warnings go straight to the
            // shared standard error. If execv fails, _exit leaves without running destructors;
            // Staging's would delete the folder the other workers write into.
            if (pid == 0) {
                dup2(fileno(job.report), STDOUT_FILENO);
                execv(self, argv.data());
                _exit(127);
            }
            if (pid < 0) {
                return fail(std::string("cannot start a worker: ") + std::strerror(errno));
            }
            job.pid = pid;
            registerChildProcess(pid);
            ++running;
            ++next;
            continue;
        }
        if (!reap()) {
            break;
        }
    }

    std::string reports;
    std::string json = "[";
    std::string jsonToFile = "[";
    bool firstJson = true;
    bool firstInFile = true;
    size_t failed = 0;
    for (size_t i = 0; i < work.size(); ++i) {
        Job& job = work[i];
        // A worker killed by a signal has no exit code and fails the first test.
        const bool ok = WIFEXITED(job.status) && WEXITSTATUS(job.status) == 0;
        if (!ok) {
            ++failed;
            std::fprintf(err, "brightwave-render: %s failed\n",
                         bwtools::quoteForMessage(options.inputs[i]).c_str());
        }
        if (ok && !job.stagedJson.empty()) {
            std::string text = finalText(readWhole(job.stagedJson), job);
            trimNewlines(&text);
            if (!text.empty()) {
                jsonToFile += (firstInFile ? "" : ",\n") + text;
                firstInFile = false;
            }
        }
        // Read and closed for failed workers too, though their text is used no further.
        std::string text = job.report != nullptr ? finalText(readWhole(job.report), job) : "";
        if (job.report != nullptr) {
            std::fclose(job.report);
        }
        if (ok && options.json) {
            trimNewlines(&text);
            json += (firstJson ? "" : ",\n") + text;
            firstJson = false;
        } else if (ok) {
            // A line end separates two reports; none follows the last input's or an empty one.
            reports += text + (text.empty() || i + 1 == work.size() ? "" : "\n");
        }
    }
    json += "]\n";
    // The reports first: when they cannot be given, nothing is put in place.
    if (options.report && !bwtools::writeAllText(out, options.json ? json : reports)) {
        return fail(std::string("cannot write the reports: ") + std::strerror(errno) +
                    "; nothing was written");
    }
    bwtools::OutputFile jsonFile;
    if (!options.jsonFile.empty()) {
        // Without a single success this is still a valid, empty array.
        const std::string text = jsonToFile + "]\n";
        if (!jsonFile.open(options.jsonFile, &error) ||
            ::write(jsonFile.fd(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            !jsonFile.commit(&error)) {
            // An error still empty means that the write itself came up short, which leaves no
            // message of its own.
            return fail(error.empty() ? "cannot write " + bwtools::quoteForMessage(options.jsonFile)
                                      : error);
        }
    }
    // Unlike the single run's commit this is not all or none: a file that cannot be placed is
    // counted and the rest go on.
    for (size_t i = 0; i < work.size(); ++i) {
        const Job& job = work[i];
        if (WIFEXITED(job.status) && WEXITSTATUS(job.status) == 0 &&
            !bwtools::placeFinishedFile(job.staged, job.output, &error)) {
            ++failed;
            std::fprintf(err, "brightwave-render: %s\n", error.c_str());
        }
    }
    staging.clear();
    if (failed > 0) {
        return fail(std::to_string(failed) + " of " + std::to_string(work.size()) +
                    " files failed; the others are in " +
                    bwtools::quoteForMessage(options.intoDir));
    }
    return kExitOk;
}

}  // namespace bwrender

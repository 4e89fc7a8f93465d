/*
 * Draws the ceiling curve by running a Python module as a child process and sending it one JSON
 * document through a pipe. drawCurvePlot finds the module, starts the interpreter, writes what
 * curvePlotJson built, closes the pipe and waits. Success is judged by the child's exit status
 * alone. The order of closing the pipe ends matters, because the child reads to end of file and
 * the parent relies on a write error if the child dies.
 */
#include "tools/params/plot_runner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "tools/common/quote_text.h"

extern char** environ;

namespace bwparams {

namespace {

// Shortest text that reads back as the same double, with '.' as the decimal point in every locale,
// as JSON needs.
std::string number(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

std::string plottingModulePath() {
    const char* override = std::getenv("BRIGHTWAVE_PLOTS");
    // An empty variable counts as unset.
    if (override != nullptr && *override != '\0') {
        return override;
    }
    return BW_PLOTTING_MODULE;
}

std::string curvePlotJson(const CurvePlot& plot, const std::string& output) {
    std::string json = "{\"output\":" + jsonString(output);
    json += ",\"rate\":" + std::to_string(plot.sampleRate);
    json += ",\"title\":" + jsonString(plot.title);
    json += ",\"width\":" + std::to_string(plot.width);
    json += ",\"height\":" + std::to_string(plot.height);
    const double binHz = plot.sampleRate / 2048.0;
    // Band edges lie half a bin outside their first and last bins, so the two bands meet at 42.5.
    // At 48000 Hz a bin is 23.4375 Hz wide, and the edges are 11.71875, 996.09375 and 20003.90625
    // Hz.
    json += ",\"bands\":[[" + number(0.5 * binHz) + "," + number(42.5 * binHz) + "],[" +
            number(42.5 * binHz) + "," + number(853.5 * binHz) + "]]";
    json += ",\"curve\":[";
    // Starts at 1 because bin 0 lies at 0 Hz, which a logarithmic axis cannot show.
    for (int k = 1; k < kBinCount; ++k) {
        json += (k > 1 ? ",[" : "[") + number(binFrequency(k, plot.sampleRate)) + "," +
                number(plot.ceilings[k]) + "]";
    }
    json += "],\"points\":[";
    for (size_t i = 0; i < plot.points.size(); ++i) {
        json += (i > 0 ? ",[" : "[") + number(plot.points[i].first) + "," +
                number(plot.points[i].second) + "]";
    }
    json += "]}\n";
    return json;
}

bool drawCurvePlot(const CurvePlot& plot, const std::string& output, std::string& error) {
    const std::string module = plottingModulePath();
    if (access(module.c_str(), R_OK) != 0) {
        error = "cannot read the plotting module " + bwtools::quoteForMessage(module) + ": " +
                std::strerror(errno);
        return false;
    }
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        error = std::string("cannot start the plotting module: ") + std::strerror(errno);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[0], STDIN_FILENO);
    // If the child kept a copy of the write end, its standard input would never reach end of file.
    posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
    // Debian's interpreter, which has python3-matplotlib; another python3
    // earlier on PATH may lack it.
    const char* chosen = std::getenv("BRIGHTWAVE_PYTHON");
    std::string python = chosen != nullptr && *chosen != '\0' ? chosen : "/usr/bin/python3";
    // argv wants writable char pointers, so the words are held in local strings that outlive the
    // spawn.
    std::string command = "curve";
    std::string modulePath = module;
    char* argv[] = {python.data(), modulePath.data(), command.data(), nullptr};
    pid_t pid = 0;
    // Returns the error number instead of setting errno. A name without a slash is looked up on
    // PATH.
    const int spawned = posix_spawnp(&pid, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's read end closed, a dead child makes write fail instead of leaving it
    // blocked on a full pipe.
    close(pipeFds[0]);
    if (spawned != 0) {
        close(pipeFds[1]);
        error = "cannot start " + bwtools::quoteForMessage(python) +
                " for the plotting module: " + std::strerror(spawned);
        return false;
    }
    // A module that dies early must not kill us with SIGPIPE.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    // Done after the spawn, since an ignored signal stays ignored in a program started from here.
    sigaction(SIGPIPE, &ignore, &old);
    const std::string json = curvePlotJson(plot, output);
    size_t done = 0;
    // A pipe may take part of the data at a time. A failed write just ends the loop; the exit
    // status below decides the outcome.
    while (done < json.size()) {
        const ssize_t n = write(pipeFds[1], json.data() + done, json.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Gives the child its end of file; waiting before this could block both sides for good.
    close(pipeFds[1]);
    sigaction(SIGPIPE, &old, nullptr);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "the plotting module failed to draw " + bwtools::quoteForMessage(output) +
                " (its message is above)";
        return false;
    }
    return true;
}

}  // namespace bwparams

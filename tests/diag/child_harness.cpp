/*
 * Runs a helper program as a child process and hands back its exit code, captured output and debug
 * strings. The install functions copy a binary from the running executable's folder into a given
 * folder, and runChild launches such a copy by its full path. Output goes to two files beside the
 * child, read back after it has ended; under the debugger flag, debugLoop serves its debug events
 * in the meantime. ChildRun::values then picks key=value lines out of the captured text. Runs from
 * one folder overwrite the same capture files, so they must not overlap.
 */
#include "tests/diag/child_harness.h"
#include "tests/support/process.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace dbglog_test {
namespace fs = std::filesystem;

namespace {

std::wstring ownFolder() {
    wchar_t path[MAX_PATH * 4];
    const DWORD got = GetModuleFileNameW(nullptr, path, ARRAYSIZE(path));
    std::wstring full(path, got);
    return full.substr(0, full.find_last_of(L"\\/") + 1);
}

std::wstring copyBeside(const wchar_t* name, const std::wstring& dir) {
    makeDirs(dir);
    std::wstring target = dir;
    if (target.back() != L'\\') {
        target += L'\\';
    }
    target += name;
    const std::wstring source = ownFolder() + name;
    if (!CopyFileW(source.c_str(), target.c_str(), FALSE)) {
        return std::wstring();
    }
    return target;
}

std::wstring quote(const std::wstring& arg) { return L"\"" + arg + L"\""; }

HANDLE openCapture(const std::wstring& path) {
    // TRUE makes the handle inheritable; without it the child could not write through it.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string readDebugString(HANDLE process, const OUTPUT_DEBUG_STRING_INFO& info) {
    const size_t unit = info.fUnicode ? 2 : 1;
    std::vector<char> raw(static_cast<size_t>(info.nDebugStringLength) * unit);
    SIZE_T got = 0;
    if (raw.empty() ||
        !ReadProcessMemory(process, info.lpDebugStringData, raw.data(), raw.size(), &got)) {
        return "<unreadable>";
    }
    std::string text;
    if (info.fUnicode) {
        for (size_t i = 0; i + 1 < got; i += 2) {
            // Low byte first: 0x41 0x00 is 'A'. The unsigned casts stop bytes of 0x80 and above
            // from turning negative and spoiling the other half.
            const wchar_t c = static_cast<wchar_t>(static_cast<unsigned char>(raw[i]) |
                                                   (static_cast<unsigned char>(raw[i + 1]) << 8));
            if (c == 0)
                break;
            text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        }
    } else {
        for (size_t i = 0; i < got && raw[i] != '\0'; ++i) {
            text.push_back(raw[i]);
        }
    }
    return text;
}

// Serves the debuggee until it exits; returns false on a time-out.
bool debugLoop(const PROCESS_INFORMATION& process, std::vector<std::string>* strings) {
    const ULONGLONG deadline = GetTickCount64() + 120000;
    // Windows sends a wide and then the same narrow text for one wide call; keep
    // one of each pair.
    bool lastWasWide = false;
    for (;;) {
        DEBUG_EVENT event{};
        // The deadline is looked at only when a whole second passes without an event.
        if (!WaitForDebugEvent(&event, 1000)) {
            if (GetTickCount64() > deadline)
                return false;
            continue;
        }
        DWORD status = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case OUTPUT_DEBUG_STRING_EVENT: {
            const bool wide = event.u.DebugString.fUnicode != 0;
            const std::string text = readDebugString(process.hProcess, event.u.DebugString);
            // Only a narrow text right after an equal wide one is dropped. Wide "a", narrow "a",
            // narrow "a" leaves two entries, because the dropped text still clears lastWasWide.
            if (!(lastWasWide && !wide && !strings->empty() && strings->back() == text)) {
                strings->push_back(text);
            }
            lastWasWide = wide;
            break;
        }
        case EXCEPTION_DEBUG_EVENT:
            // A debugged process hits a breakpoint at start-up, which has to be swallowed here.
            // Other exceptions go back to the child so its own handlers run.
            if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) {
                status = DBG_EXCEPTION_NOT_HANDLED;
            }
            break;
        case CREATE_PROCESS_DEBUG_EVENT:
            if (event.u.CreateProcessInfo.hFile)
                CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            if (event.u.LoadDll.hFile)
                CloseHandle(event.u.LoadDll.hFile);
            break;
        default:
            break;
        }
        // The exit event must be continued like the others so the process can finish; hence the
        // flag is taken first and acted on afterwards.
        const bool exited = event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT &&
                            event.dwProcessId == process.dwProcessId;
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
        if (exited)
            return true;
    }
}

}  // namespace

std::vector<std::string> ChildRun::values(const std::string& key) const {
    std::vector<std::string> found;
    std::istringstream lines(out);
    std::string line;
    // The equals sign belongs to the prefix, so key "r" matches "r=5" but not "rate=5".
    const std::string prefix = key + "=";
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.compare(0, prefix.size(), prefix) == 0)
            found.push_back(line.substr(prefix.size()));
    }
    return found;
}

CaseDir::CaseDir(const std::string& name) {
    m_path = L"C:\\dbglog\\" + widen(name) + L"\\";
    std::error_code ignored;
    // Clears what an earlier run left; errors are ignored, so a file still in use may remain.
    fs::remove_all(fs::path(m_path), ignored);
    makeDirs(m_path);
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::string narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

void makeDirs(const std::wstring& path) {
    std::error_code ignored;
    fs::create_directories(fs::path(path), ignored);
}

void writeFile(const std::wstring& path, const std::string& bytes) {
    makeDirs(fs::path(path).parent_path().wstring());
    std::ofstream file(fs::path(path), std::ios::binary | std::ios::trunc);
    file << bytes;
}

bool readFile(const std::wstring& path, std::string* bytes) {
    std::ifstream file(fs::path(path), std::ios::binary);
    if (!file)
        return false;
    std::ostringstream all;
    all << file.rdbuf();
    *bytes = all.str();
    return true;
}

bool fileExists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES;
}

void removeFile(const std::wstring& path) { DeleteFileW(path.c_str()); }

std::wstring installChild(const std::wstring& dir) { return copyBeside(L"dbglog_child.exe", dir); }

std::wstring installProbeDll(const std::wstring& dir) {
    return copyBeside(L"dbglog_probe.dll", dir);
}

std::wstring expandEnv(const std::wstring& text) {
    wchar_t out[4096];
    // On success the returned length includes the terminating null; a value above the buffer size
    // means the text did not fit.
    const DWORD got = ExpandEnvironmentStringsW(text.c_str(), out, ARRAYSIZE(out));
    if (got == 0 || got > ARRAYSIZE(out))
        return std::wstring();
    return out;
}

ChildRun runChild(const std::wstring& exe, const std::vector<std::wstring>& args,
                  bool underDebugger) {
    ChildRun run;
    const std::wstring folder = exe.substr(0, exe.find_last_of(L'\\') + 1);
    const std::wstring outPath = folder + L"child.out";
    const std::wstring errPath = folder + L"child.err";
    HANDLE out = openCapture(outPath);
    HANDLE err = openCapture(errPath);

    testsupport::Launch launch;
    launch.application = exe;
    // The path is repeated as the first argument because a child takes argv[0] from the command
    // line.
    launch.commandLine = quote(exe);
    for (const std::wstring& arg : args)
        launch.commandLine += L" " + quote(arg);
    launch.workingDir = folder;
    launch.out = out;
    launch.err = err;
    launch.creationFlags = underDebugger ? DEBUG_ONLY_THIS_PROCESS : 0;
    PROCESS_INFORMATION process{};
    run.started = testsupport::startProcess(launch, &process);
    // The child has its own inherited copies. Closing comes before the started check so a failed
    // launch does not leak these.
    CloseHandle(out);
    CloseHandle(err);
    if (!run.started)
        return run;

    if (underDebugger) {
        // Windows delivers debug events only to the thread that created the process, so this loop
        // must stay on the launching thread.
        run.finished = debugLoop(process, &run.debugStrings);
    } else {
        run.finished = WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0;
    }
    if (!run.finished) {
        TerminateProcess(process.hProcess, 99);
        // Termination is asynchronous; waiting lets the exit code settle and the writes to the
        // capture files end before both are read.
        WaitForSingleObject(process.hProcess, 10000);
    }
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    readFile(outPath, &run.out);
    readFile(errPath, &run.err);
    // Output lines "r=0" and "r=-5" give results 0 and -5 in that order; stoi throws if a value
    // does not start with a number.
    for (const std::string& value : run.values("r"))
        run.results.push_back(std::stoi(value));
    return run;
}

}  // namespace dbglog_test

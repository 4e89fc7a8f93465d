/*
 * Starts child processes and waits for them with a time limit. runProcess joins the two halves,
 * startProcess and waitAndClose; a caller that must act while the child runs calls them itself,
 * and waitAndClose then closes both process handles. The two text helpers prepare paths and
 * command lines for a Launch.
 */
#include "tests/support/process.h"

namespace testsupport {

// Wine shows the Unix root as drive Z:, so "/tmp/a" becomes "Z:\tmp\a"; a relative path only gets
// its slashes turned.
std::wstring windowsPath(const std::string& path) {
    std::wstring out;
    if (!path.empty() && path[0] == '/')
        out = L"Z:";
    for (const char c : path)
        out += c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
    return out;
}

std::wstring commandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
    std::wstring line = L"\"" + program + L"\"";
    for (const std::wstring& a : args)
        line += L" \"" + a + L"\"";
    return line;
}

bool startProcess(const Launch& launch, PROCESS_INFORMATION* process) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Handles are inherited only if at least one stream is redirected; those given must be
    // inheritable.
    const bool handles = launch.in != nullptr || launch.out != nullptr || launch.err != nullptr;
    if (handles) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = launch.in;
        startup.hStdOutput = launch.out;
        startup.hStdError = launch.err;
    }
    // CreateProcessW may write into the command line, so it gets a copy.
    std::vector<wchar_t> line(launch.commandLine.begin(), launch.commandLine.end());
    line.push_back(L'\0');
    *process = PROCESS_INFORMATION{};
    return ::CreateProcessW(launch.application.empty() ? nullptr : launch.application.c_str(),
                            line.data(), nullptr, nullptr, handles ? TRUE : FALSE,
                            launch.creationFlags, nullptr,
                            launch.workingDir.empty() ? nullptr : launch.workingDir.c_str(),
                            &startup, process) != 0;
}

// On a timeout the child is killed and `finished` is not set, so check that before exitCode.
Finished waitAndClose(PROCESS_INFORMATION& process, DWORD timeoutMs) {
    Finished result;
    result.started = true;
    if (::WaitForSingleObject(process.hProcess, timeoutMs) == WAIT_OBJECT_0) {
        result.finished = true;
        if (!::GetExitCodeProcess(process.hProcess, &result.exitCode))
            result.exitCode = kNoExitCode;
    } else {
        ::TerminateProcess(process.hProcess, kNoExitCode);
        ::WaitForSingleObject(process.hProcess, 10000);
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // Cleared so that the caller cannot use the closed handles again.
    process = PROCESS_INFORMATION{};
    return result;
}

Finished runProcess(const Launch& launch, DWORD timeoutMs) {
    PROCESS_INFORMATION process{};
    if (!startProcess(launch, &process))
        return Finished{};
    return waitAndClose(process, timeoutMs);
}

}  // namespace testsupport

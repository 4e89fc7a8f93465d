/*
 * Sends the program's messages to the standard handles: each HostConsole method adds its prefix
 * and picks a handle fixed at construction, and writeLine chooses between wide console output and
 * UTF-8 bytes.
 */
#include "tools/apohost/host_console.h"

#include <string>

namespace apohost {

void writeLine(HANDLE handle, const std::wstring& text) {
    // GetStdHandle gives null when the process has no such handle and INVALID_HANDLE_VALUE on
    // failure; the text is then dropped.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::wstring line = text + L"\n";
    DWORD mode = 0;
    DWORD written = 0;
    // This call succeeds only on a console handle, which tells a console from a file or pipe.
    if (GetConsoleMode(handle, &mode)) {
        WriteConsoleW(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        return;
    }
    // The first call only measures. With an explicit length no terminator is counted: "é" and the
    // line end make 3 bytes.
    const int n = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                                      nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return;
    }
    std::string bytes(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), bytes.data(), n,
                        nullptr, nullptr);
    WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

HostConsole::HostConsole(bool audioOnStdout, bool quiet)
    : m_err(GetStdHandle(STD_ERROR_HANDLE)),
      m_info(audioOnStdout ? GetStdHandle(STD_ERROR_HANDLE) : GetStdHandle(STD_OUTPUT_HANDLE)),
      m_quiet(quiet) {}

void HostConsole::error(const std::wstring& text) const {
    writeLine(m_err, L"apohost: error: " + text);
}

void HostConsole::warning(const std::wstring& text) const {
    writeLine(m_err, L"apohost: warning: " + text);
}

void HostConsole::summary(const std::wstring& text) const {
    if (!m_quiet) {
        writeLine(m_err, L"apohost: " + text);
    }
}

void HostConsole::info(const std::wstring& text) const { writeLine(m_info, text); }

}  // namespace apohost

// Text output of apohost. Errors, warnings and the timing summary go to
// standard error; answers to --latency and --effects to standard output,
// unless standard output carries the audio ("-"), when they join the rest on
// standard error. A console gets wide text, a file or pipe UTF-8.
#pragma once

#include <windows.h>

#include <string>

namespace apohost {

class HostConsole {
public:
    HostConsole(bool audioOnStdout, bool quiet);

    void error(const std::wstring& text) const;    // "apohost: error: ..."
    void warning(const std::wstring& text) const;  // "apohost: warning: ..."
    void summary(const std::wstring& text) const;  // "apohost: ...", not with --quiet
    void info(const std::wstring& text) const;     // the answer to a query, as it is

private:
    HANDLE m_err;
    HANDLE m_info;
    bool m_quiet;
};

// Writes text and a line end to a standard handle.
void writeLine(HANDLE handle, const std::wstring& text);

}  // namespace apohost

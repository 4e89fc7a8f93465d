// Runs the debug-log host program in a fresh folder of its own, with a chosen
// "DbgLog.ini" beside it, and collects what it printed, what it wrote to
// stderr and (under a small debugger loop) its debugger output.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace dbglog_test {

struct ChildRun {
    bool started = false;
    bool finished = false;
    DWORD exitCode = 0;
    std::string out;                        // the program's own report lines
    std::string err;                        // its standard error stream, as bytes
    std::vector<std::string> debugStrings;  // OutputDebugString texts, 8-bit
    std::vector<int> results;               // the "r=" values, in order
    std::vector<std::string> values(const std::string& key) const;  // "key=" values
};

// A fresh, empty folder C:\dbglog\<name>\ (removed first if it exists).
class CaseDir {
public:
    explicit CaseDir(const std::string& name);
    const std::wstring& path() const { return m_path; }  // ends in a backslash
    std::wstring operator/(const std::wstring& relative) const { return m_path + relative; }

private:
    std::wstring m_path;
};

std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

// Files on the Windows side.
void writeFile(const std::wstring& path, const std::string& bytes);  // creates parents
bool readFile(const std::wstring& path, std::string* bytes);
bool fileExists(const std::wstring& path);
void removeFile(const std::wstring& path);
void makeDirs(const std::wstring& path);

// Copies the host program into `dir` (created as needed) and returns its path.
std::wstring installChild(const std::wstring& dir);
// Copies the probe DLL into `dir` and returns its path.
std::wstring installProbeDll(const std::wstring& dir);

// Runs `exe` with `args`, current folder = the exe's folder. With
// `underDebugger` the program runs as a debuggee and its debugger output is
// collected.
ChildRun runChild(const std::wstring& exe, const std::vector<std::wstring>& args,
                  bool underDebugger = false);

std::wstring expandEnv(const std::wstring& text);

}  // namespace dbglog_test

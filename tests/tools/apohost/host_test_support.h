// What the apohost tests need of Windows beside apohost itself: starting a
// program with its standard handles on files, files of floats, the settings
// key, and a deterministic test signal.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace apohost_test {

// A Unix path (as CTest passes it) becomes a path on Wine's Z: drive;
// Windows paths stay as they are.
std::wstring windowsPath(const std::string& path);

struct RunResult {
    DWORD exitCode = 0xFFFFFFFF;  // 0xFFFFFFFF also when the program did not start
    std::string out;              // what it wrote to standard output
    std::string err;              // what it wrote to standard error
};

// Runs commandLine with standard input from stdinPath (or an empty input when
// none is named) and standard output and error captured through files in
// scratchDir. Waits at most two minutes.
RunResult runProgram(const std::wstring& commandLine, const std::wstring& scratchDir,
                     const std::wstring& stdinPath = std::wstring());

// A program whose standard input is a pipe the test writes into while it
// runs; standard output and error go to files in scratchDir as above.
class PipedProgram {
public:
    PipedProgram(const std::wstring& commandLine, const std::wstring& scratchDir);
    PipedProgram(const PipedProgram&) = delete;
    PipedProgram& operator=(const PipedProgram&) = delete;
    ~PipedProgram();

    bool started() const { return m_process != nullptr; }
    bool write(const std::string& bytes);
    // Closes the pipe (the end of the program's input) and waits for it.
    RunResult finish();

private:
    std::wstring m_dir;
    HANDLE m_process = nullptr;
    HANDLE m_input = nullptr;
};

// The command line of a program and its arguments, each quoted.
std::wstring commandLine(const std::wstring& program, const std::vector<std::wstring>& args);

// A fresh, empty folder under the temporary folder.
std::wstring makeScratchDir(const wchar_t* name);

bool writeBytes(const std::wstring& path, const std::string& bytes);
std::optional<std::string> readBytes(const std::wstring& path);
bool fileExists(const std::wstring& path);

std::string floatsToBytes(const std::vector<float>& samples);
std::vector<float> bytesToFloats(const std::string& bytes);

// Interleaved stereo at 48000 Hz, the same for the same arguments: tones and
// noise at changing low levels (material the effect lifts), a stretch of
// exact silence, and from its first frame samples whose bytes include LF, CR
// and 0x1A so that any text-mode stream shows. With overPeak, a short burst
// above 2.0 near the end, beyond the 16-bit headroom that a full-scale signal
// keeps.
std::vector<float> testSignal(std::size_t frames, std::uint32_t seed, bool overPeak);

// The parameter file: 1024 ceilings in fixed point with 20 fractional bits,
// each from 1.0 to 1.5, followed by the 7168 words the core does not read.
std::string testParameterFile();

// The settings key of the effect under HKLM: "BrightwaveEnabled" set to a
// REG_DWORD, or removed with the whole key (nullopt).
bool setEnableSwitch(std::optional<DWORD> value);

// regsvr32 /s of the DLL; true when it reports success.
bool registerServer(const std::wstring& dllPath, const std::wstring& scratchDir);

}  // namespace apohost_test

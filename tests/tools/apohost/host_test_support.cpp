/*
 * Runs programs for the apohost tests and makes the data they work on. A program's output goes to
 * stdout.txt and stderr.txt in a scratch folder and is read back after the wait, so runs that
 * share a folder overwrite each other's text and must follow one another. Input comes from a file
 * or, with PipedProgram, from a pipe the test feeds until finish() closes it. The signal and
 * parameter file are computed, the same on each run.
 */
#include "tests/tools/apohost/host_test_support.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/support/process.h"
#include "tests/support/settings_key.h"

namespace apohost_test {
namespace {

// A child can use a handle as a standard stream only if it is inheritable, which the security
// attributes ask for. Writing truncates an older file, so text from an earlier run does not
// remain. Returns INVALID_HANDLE_VALUE on failure, not null.
HANDLE inheritable(const std::wstring& path, bool write) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

std::wstring windowsPath(const std::string& path) { return testsupport::windowsPath(path); }

std::wstring commandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
    return testsupport::commandLine(program, args);
}

RunResult runProgram(const std::wstring& commandLineText, const std::wstring& scratchDir,
                     const std::wstring& stdinPath) {
    RunResult result;
    const std::wstring outPath = scratchDir + L"\\stdout.txt";
    const std::wstring errPath = scratchDir + L"\\stderr.txt";
    std::wstring inPath = stdinPath;
    // Without an input file the child gets an empty one, so it reads end-of-file at once instead
    // of waiting on the test's own input.
    if (inPath.empty()) {
        inPath = scratchDir + L"\\empty-stdin";
        writeBytes(inPath, std::string());
    }
    HANDLE in = inheritable(inPath, false);
    HANDLE out = inheritable(outPath, true);
    HANDLE err = inheritable(errPath, true);
    // If one of the files could not be opened, the program is not started and the exit code keeps
    // its initial value.
    if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE) {
        testsupport::Launch launch;
        launch.commandLine = commandLineText;
        launch.in = in;
        launch.out = out;
        launch.err = err;
        result.exitCode = testsupport::runProcess(launch, 120000).exitCode;
    }
    for (HANDLE h : {in, out, err}) {
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
    result.out = readBytes(outPath).value_or(std::string());
    result.err = readBytes(errPath).value_or(std::string());
    return result;
}

PipedProgram::PipedProgram(const std::wstring& commandLineText, const std::wstring& scratchDir)
    : m_dir(scratchDir) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    HANDLE readEnd = nullptr;
    // The attributes make both ends inheritable, so the write end has to be taken back below. A
    // child holding a copy of it would never see end-of-file when the test closes its own.
    if (!CreatePipe(&readEnd, &m_input, &sa, 0)) {
        m_input = nullptr;
        return;
    }
    // Only the child's end is inherited.
    SetHandleInformation(m_input, HANDLE_FLAG_INHERIT, 0);
    HANDLE out = inheritable(scratchDir + L"\\stdout.txt", true);
    HANDLE err = inheritable(scratchDir + L"\\stderr.txt", true);
    testsupport::Launch launch;
    launch.commandLine = commandLineText;
    launch.in = readEnd;
    launch.out = out;
    launch.err = err;
    PROCESS_INFORMATION pi{};
    if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
        testsupport::startProcess(launch, &pi)) {
        CloseHandle(pi.hThread);
        m_process = pi.hProcess;
    }
    // The child has its own copies by now. Keeping the read end here would let writes go on
    // filling the pipe after the child has gone, instead of failing.
    for (HANDLE h : {readEnd, out, err}) {
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
        }
    }
}

// Does nothing after finish(), which clears both members. Otherwise, closing the input lets a
// child that reads to the end leave by itself, and after ten seconds it is terminated.
PipedProgram::~PipedProgram() {
    if (m_input != nullptr) {
        CloseHandle(m_input);
    }
    if (m_process != nullptr) {
        if (WaitForSingleObject(m_process, 10000) != WAIT_OBJECT_0) {
            TerminateProcess(m_process, 0xFFFFFFFF);
        }
        CloseHandle(m_process);
    }
}

// Loops because one WriteFile may take only part of the bytes. Without a pipe the result is false,
// except for empty input, which has nothing left to write.
bool PipedProgram::write(const std::string& bytes) {
    std::size_t done = 0;
    while (m_input != nullptr && done < bytes.size()) {
        DWORD n = 0;
        if (!WriteFile(m_input, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n,
                       nullptr)) {
            return false;
        }
        done += n;
    }
    return done == bytes.size();
}

RunResult PipedProgram::finish() {
    RunResult result;
    // The input must be closed before the wait: a child that reads until end-of-file would
    // otherwise use up the whole 120 seconds and be terminated.
    if (m_input != nullptr) {
        CloseHandle(m_input);
        m_input = nullptr;
    }
    if (m_process != nullptr) {
        if (WaitForSingleObject(m_process, 120000) == WAIT_OBJECT_0) {
            GetExitCodeProcess(m_process, &result.exitCode);
        } else {
            TerminateProcess(m_process, 0xFFFFFFFF);
        }
        CloseHandle(m_process);
        // Cleared so that the destructor does not wait on or close the handle again.
        m_process = nullptr;
    }
    result.out = readBytes(m_dir + L"\\stdout.txt").value_or(std::string());
    result.err = readBytes(m_dir + L"\\stderr.txt").value_or(std::string());
    return result;
}

// The process id keeps parallel test programs apart, and the counter separates folders within one
// program. Creation fails on an existing name, so a taken "-0" leads on to "-1" and a leftover
// folder is not reused.
std::wstring makeScratchDir(const wchar_t* name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring base = std::wstring(temp) + L"apohost-" + name;
    for (unsigned n = 0;; ++n) {
        std::wstring dir =
            base + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(n);
        if (CreateDirectoryW(dir.c_str(), nullptr)) {
            return dir;
        }
    }
}

bool writeBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    // Empty content skips the write, as creating the file already left it empty. A short write
    // counts as failure.
    const bool ok = bytes.empty() || (WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()),
                                                &written, nullptr) &&
                                      written == bytes.size());
    CloseHandle(h);
    return ok;
}

std::optional<std::string> readBytes(const std::wstring& path) {
    // Sharing for writing lets the file be opened while another process still has it open for
    // output.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string bytes;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got != 0) {
        bytes.append(buf, got);
    }
    CloseHandle(h);
    return bytes;
}

bool fileExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string floatsToBytes(const std::vector<float>& samples) {
    std::string bytes(samples.size() * sizeof(float), '\0');
    // The data pointer of an empty vector may be null, which memcpy does not accept even for zero
    // bytes.
    if (!samples.empty()) {
        std::memcpy(bytes.data(), samples.data(), bytes.size());
    }
    return bytes;
}

std::vector<float> bytesToFloats(const std::string& bytes) {
    // Bytes that do not fill a whole float are dropped: 10 bytes give 2 samples.
    std::vector<float> samples(bytes.size() / sizeof(float));
    if (!samples.empty()) {
        std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    }
    return samples;
}

// Returns interleaved stereo, left sample first. The silence, peaks and byte patterns overwrite
// the computed signal, so they have to come after the main loop.
std::vector<float> testSignal(std::size_t frames, std::uint32_t seed, bool overPeak) {
    std::vector<float> s(frames * 2);
    std::uint32_t lcg = seed;
    auto noise = [&lcg]() {
        // The unsigned product wraps modulo 2^32, which makes the sequence the same everywhere for
        // a given seed.
        lcg = lcg * 1664525u + 1013904223u;
        // The upper 24 bits divided by 2^24 give a value from 0 up to but not including 1, shifted
        // to the range from -0.5 to just below 0.5.
        return static_cast<double>(lcg >> 8) / 16777216.0 - 0.5;
    };
    const double kTwoPi = 6.283185307179586;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        // Level steps every half second between about -46 and -14 dBFS.
        static const double kLevels[] = {0.02, 0.005, 0.1, 0.04, 0.2, 0.01};
        // Frame 60000 gives index 2 and level 0.1; after six steps, at frame 144000, the list
        // starts over.
        const double level = kLevels[(i / 24000) % std::size(kLevels)];
        const double tone = std::sin(kTwoPi * 220.0 * t) + 0.5 * std::sin(kTwoPi * 1870.0 * t) +
                            0.25 * std::sin(kTwoPi * 7300.0 * t);
        // Each frame draws noise twice, left before right. Another order or an extra draw would
        // change the samples that follow.
        const double left = level * (0.6 * tone + 0.4 * noise());
        const double right = level * (0.5 * std::sin(kTwoPi * 330.0 * t + 1.0) + 0.5 * noise());
        s[2 * i] = static_cast<float>(left);
        s[2 * i + 1] = static_cast<float>(right);
    }
    // Exact silence over a stretch longer than one block.
    if (frames > 40000) {
        for (std::size_t i = 30000; i < 33000; ++i) {
            s[2 * i] = 0.0f;
            s[2 * i + 1] = 0.0f;
        }
    }
    if (overPeak && frames > 10000) {
        // The computed signal stays well below 1.0, so these are its only samples beyond full
        // scale: the left one of this frame and, at offset 3, the right one of the next.
        const std::size_t at = frames - 6000;
        s[2 * at] = 2.5f;
        s[2 * at + 3] = -2.25f;
    }
    // Bytes 0A 0D 1A (LF, CR, end-of-file in text mode) in the first frames.
    const std::uint32_t patterns[] = {0x3C1A0D0Au, 0xBC0A1A0Du, 0x3B0D0A1Au, 0x3C0A0D1Au};
    // Stored little-endian, 0x3C1A0D0A becomes the bytes 0A 0D 1A 3C. The four patterns fill the
    // first two frames, or fewer samples when the signal is shorter.
    for (std::size_t k = 0; k < std::size(patterns) && k < s.size(); ++k) {
        std::memcpy(&s[k], &patterns[k], sizeof(float));
    }
    return s;
}

// Builds 8192 words of 4 bytes, 32768 bytes in all, of which the first 1024 hold a smooth curve
// between 1.0 and 1.5.
std::string testParameterFile() {
    std::string bytes(8192 * 4, '\0');
    for (std::uint32_t k = 0; k < 8192; ++k) {
        std::uint32_t word = 0;
        if (k < 1024) {
            const double c = 1.0 + 0.5 * std::pow(std::sin(static_cast<double>(k) / 40.0), 2.0);
            // Fixed point with 20 fractional bits: 1.0 is stored as 1048576, so word 0 becomes the
            // bytes 00 00 10 00.
            word = static_cast<std::uint32_t>(std::lround(c * 1048576.0));
        } else {
            word = 0xDEADBEEFu;  // never decoded
        }
        // Writes the lowest byte first, whatever the byte order of the machine.
        for (int b = 0; b < 4; ++b) {
            bytes[4 * k + b] = static_cast<char>((word >> (8 * b)) & 0xFFu);
        }
    }
    return bytes;
}

// No value means deleting the whole settings key, with other settings in it, and a key already
// missing counts as done. A given value changes only the switch.
bool setEnableSwitch(std::optional<DWORD> value) {
    if (!value) {
        const LSTATUS rc = testsupport::deleteSettingsKey();
        return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
    }
    return testsupport::setSettingsDword(testsupport::kSwitchValue, *value) == ERROR_SUCCESS;
}

bool registerServer(const std::wstring& dllPath, const std::wstring& scratchDir) {
    // The /s switch suppresses message boxes, which would hold up an unattended run. The quotes
    // keep a path with spaces as one argument.
    const RunResult r = runProgram(L"regsvr32.exe /s \"" + dllPath + L"\"", scratchDir);
    return r.exitCode == 0;
}

}  // namespace apohost_test

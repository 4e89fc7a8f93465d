// Native stand-ins for the fixed Windows locations: a scratch folder of this
// test program, whose paths the bridge's system layer is given.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "apo/bridge/engine_bridge.h"
#include "tests/apo/bridge/test_env.h"

namespace fs = std::filesystem;

namespace testenv {
namespace {

// Gives the tests one temporary folder per process in place of the fixed locations, and hands its
// paths to the bridge's system layer. The helpers below reach it through scratch(), which creates
// it on first use, and work on its files directly, while "Log" is passed to the system layer as a
// value and not kept in a file. The fixture calls reset() around each test, so nothing carries
// over.
class Scratch {
public:
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "bw-bridge-XXXXXX").string();
        // mkdtemp replaces the six X in place, hence the writable buffer. Without a folder no test
        // could run, so failure ends the program.
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        m_root = pattern;
        m_input = m_root / "pcm" / "kordex_i.raw";
        m_output = m_root / "pcm" / "kordex_o.raw";
        m_parameters = m_root / "UlmMaxParam.dat";
        bridgeOsSetCapturePaths(m_input.c_str(), m_output.c_str());
        bridgeOsSetParameterFilePath(m_parameters.c_str());
    }
    ~Scratch() {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(m_root, ignored);
    }
    const fs::path& file(CaptureFile which) const {
        return which == CaptureFile::Input ? m_input : m_output;
    }
    fs::path folder() const { return m_root / "pcm"; }
    const fs::path& parameters() const { return m_parameters; }

private:
    fs::path m_root;
    fs::path m_input;
    fs::path m_output;
    fs::path m_parameters;
};

// Built on the first call and destroyed at normal program exit, which removes the folder.
Scratch& scratch() {
    static Scratch instance;
    return instance;
}

}  // namespace

void reset() {
    // Undoes setCapturePaths. The removals below use the scratch paths, so a device set there is
    // not touched.
    bridgeOsSetCapturePaths(scratch().file(CaptureFile::Input).c_str(),
                            scratch().file(CaptureFile::Output).c_str());
    std::error_code ignored;
    fs::remove_all(scratch().folder(), ignored);
    fs::remove(scratch().parameters(), ignored);
    removeLog();
}

void setLogDword(uint32_t value) { bridgeOsSetLogValue(&value); }

// Null stands for an absent value, distinct from a pointer to 0.
void removeLog() { bridgeOsSetLogValue(nullptr); }

void createCaptureFolder() { fs::create_directories(scratch().folder()); }

bool captureFolderExists() { return fs::exists(scratch().folder()); }

// Does not create the folder: without createCaptureFolder the stream fails to open and the
// assertion reports it.
void writeCaptureFile(CaptureFile which, const std::vector<int16_t>& content) {
    std::ofstream out(scratch().file(which), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size() * sizeof(int16_t)));
    ASSERT_TRUE(out.good());
}

bool captureFileExists(CaptureFile which) { return fs::exists(scratch().file(which)); }

int64_t captureFileSize(CaptureFile which) {
    std::error_code error;
    const auto size = fs::file_size(scratch().file(which), error);
    return error ? -1 : static_cast<int64_t>(size);
}

std::vector<int16_t> readCaptureFile(CaptureFile which) {
    std::ifstream in(scratch().file(which), std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Rounds down, so an odd last byte is dropped: 5 bytes give 2 samples. A file that cannot be
    // opened gives an empty result.
    std::vector<int16_t> samples(bytes.size() / sizeof(int16_t));
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(samples.size() * 2),
              reinterpret_cast<char*>(samples.data()));
    return samples;
}

bool captureFileHeldOpen(CaptureFile which) {
    std::error_code error;
    // The links under /proc/self/fd show resolved paths, so the target must be resolved too, or a
    // symlinked temporary folder would never match. A missing file counts as not held.
    const fs::path target = fs::canonical(scratch().file(which), error);
    if (error) {
        return false;
    }
    for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
        std::error_code linkError;
        const fs::path link = fs::read_symlink(entry.path(), linkError);
        if (!linkError && link == target) {
            return true;
        }
    }
    return false;
}

void writeParameterFile(const std::vector<uint8_t>& bytes) {
    std::ofstream out(scratch().parameters(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good());
}

// Changes only what the bridge opens; the size, read and held-open helpers still look at the
// scratch files.
void setCapturePaths(const char* input, const char* output) {
    bridgeOsSetCapturePaths(input, output);
}

}  // namespace testenv

// The fixed locations themselves, inside this test program's own prefix:
// HKLM "SOFTWARE\Ulmaren\Sonavire\Brightwave", C:\pcm and
// C:\ProgramData\Ulmaren\APO.
#include <windows.h>
#include <gtest/gtest.h>

#include "apo/bridge/engine_bridge.h"
#include "tests/apo/bridge/test_env.h"
#include "tests/support/settings_key.h"

namespace testenv {
namespace {

// Puts in place, inspects and removes the real files and the registry value that the bridge tests
// work with. That state lives on disk and in the settings key, so it outlasts a test until reset()
// clears it. Both file writers go through writeWholeFile, which replaces earlier content and
// reports failure through gtest, while the query helpers mostly answer with plain values. A
// capture file needs createCaptureFolder first; writeParameterFile makes its own folders.
const wchar_t kCaptureFolder[] = L"C:\\pcm";
const wchar_t kInputFile[] = L"C:\\pcm\\kordex_i.raw";
const wchar_t kOutputFile[] = L"C:\\pcm\\kordex_o.raw";
const wchar_t kParameterFile[] = L"C:\\ProgramData\\Ulmaren\\APO\\UlmMaxParam.dat";

const wchar_t* path(CaptureFile which) {
    return which == CaptureFile::Input ? kInputFile : kOutputFile;
}

// A failed ASSERT returns from this helper only, so the calling test carries on unless it checks
// for a fatal failure itself.
void writeWholeFile(const wchar_t* name, const void* data, DWORD bytes) {
    HANDLE file =
        CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "cannot create test file, error " << GetLastError();
    DWORD written = 0;
    // An empty vector may hand over a null pointer, so zero bytes skip WriteFile; written stays 0,
    // still matches, and the file is left empty.
    const BOOL ok = bytes == 0 || WriteFile(file, data, bytes, &written, nullptr);
    CloseHandle(file);
    ASSERT_TRUE(ok && written == bytes);
}

}  // namespace

void setLogRaw(DWORD type, const void* data, DWORD bytes) {
    ASSERT_EQ(testsupport::setSettingsValue(testsupport::kCaptureValue, type, data, bytes),
              ERROR_SUCCESS);
}

void removeSettingsKey() { testsupport::deleteSettingsKey(); }

// RemoveDirectoryW removes only an empty folder, so both capture files have to go first. Results
// are ignored because any of these may be absent already.
void reset() {
    DeleteFileW(kInputFile);
    DeleteFileW(kOutputFile);
    RemoveDirectoryW(kCaptureFolder);
    DeleteFileW(kParameterFile);
    removeLog();
}

void setLogDword(uint32_t value) {
    const DWORD dword = value;
    setLogRaw(REG_DWORD, &dword, sizeof dword);
}

void removeLog() { testsupport::removeSettingsValue(testsupport::kCaptureValue); }

void createCaptureFolder() {
    ASSERT_TRUE(CreateDirectoryW(kCaptureFolder, nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS);
}

bool captureFolderExists() {
    const DWORD attributes = GetFileAttributesW(kCaptureFolder);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void writeCaptureFile(CaptureFile which, const std::vector<int16_t>& content) {
    writeWholeFile(path(which), content.data(),
                   static_cast<DWORD>(content.size() * sizeof(int16_t)));
}

bool captureFileExists(CaptureFile which) {
    return GetFileAttributesW(path(which)) != INVALID_FILE_ATTRIBUTES;
}

int64_t captureFileSize(CaptureFile which) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path(which), GetFileExInfoStandard, &data)) {
        return -1;
    }
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 0 give 4294967296.
    return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::vector<int16_t> readCaptureFile(CaptureFile which) {
    std::vector<int16_t> samples;
    HANDLE file = CreateFileW(path(which), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot read capture file, error " << GetLastError();
        return samples;
    }
    const int64_t size = captureFileSize(which);
    // Whole samples only: a file of 7 bytes gives 3, and a failed size query (-1) gives none.
    samples.resize(static_cast<size_t>(size > 0 ? size / 2 : 0));
    DWORD read = 0;
    if (!samples.empty()) {
        EXPECT_TRUE(
            ReadFile(file, samples.data(), static_cast<DWORD>(samples.size() * 2), &read, nullptr));
    }
    CloseHandle(file);
    // Cuts the vector to what was really read, so a short read leaves no zero samples at the end.
    samples.resize(read / 2);
    return samples;
}

bool captureFileHeldOpen(CaptureFile which) {
    // The bridge shares its handles for writing only, so a reader is turned
    // away exactly while one of them is open.
    HANDLE file = CreateFileW(path(which), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    // Any other error, such as a missing file, counts as not held open.
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

void writeParameterFile(const std::vector<uint8_t>& bytes) {
    // CreateDirectoryW makes one level at a time, so parents come first. Failures are ignored here
    // since the folders may exist; a folder that is really missing shows up when the file is
    // created.
    CreateDirectoryW(L"C:\\ProgramData", nullptr);
    CreateDirectoryW(L"C:\\ProgramData\\Ulmaren", nullptr);
    CreateDirectoryW(L"C:\\ProgramData\\Ulmaren\\APO", nullptr);
    writeWholeFile(kParameterFile, bytes.data(), static_cast<DWORD>(bytes.size()));
}

}  // namespace testenv

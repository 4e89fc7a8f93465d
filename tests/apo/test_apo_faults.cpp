// What the object meets on a real machine and must survive: a broken or
// unreadable parameter file, a capture folder that is missing or files that
// cannot be opened for writing (a write that fails once open is a row of the
// bridge's native capture tests: Wine does not refuse a write under another
// handle's lock), a settings key that is missing, deleted or recreated
// under the watcher. Each row sets the fault up, then an object is created,
// initialised, locked and run over a signal: every call succeeds, every
// output sample is written and finite, and the object releases cleanly.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/apo/apo_test_support.h"

using namespace apotest;

namespace {

const wchar_t kParamFolder[] = L"C:\\ProgramData\\Ulmaren\\APO";
const wchar_t kParamFile[] = L"C:\\ProgramData\\Ulmaren\\APO\\UlmMaxParam.dat";
const wchar_t kCaptureFolder[] = L"C:\\pcm";
const wchar_t kCaptureIn[] = L"C:\\pcm\\kordex_i.raw";
const wchar_t kCaptureOut[] = L"C:\\pcm\\kordex_o.raw";

void makeFolders(const std::wstring& path) {
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1))
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    CreateDirectoryW(path.c_str(), nullptr);
}

void writeBytes(const wchar_t* path, size_t size, BYTE value = 0x10) {
    SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    HANDLE file =
        CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::vector<BYTE> bytes(size, value);
    DWORD written = 0;
    if (size > 0) {
        EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(size), &written, nullptr));
    }
    CloseHandle(file);
}

void removePath(const wchar_t* path) {
    SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    if (!DeleteFileW(path))
        RemoveDirectoryW(path);
}

// One object's whole life over two seconds of a sine in 480-frame periods;
// the checks of every row.
void expectProcessingGoesOn() {
    Apo object;
    ASSERT_EQ(object.initialize(), S_OK);
    ASSERT_EQ(object.lock(48000), S_OK);
    const std::vector<float> input = sine(96000, 440.0, 48000.0, 0.5f);
    const std::vector<float> output = object.run(input, 480);
    size_t stale = 0;
    size_t bad = 0;
    for (float v : output) {
        stale += v == kStale;
        bad += !std::isfinite(v) || std::fabs(v) > 2.0f;
    }
    EXPECT_EQ(stale, 0u) << "output samples left unwritten";
    EXPECT_EQ(bad, 0u) << "output samples not finite or out of range";
    EXPECT_EQ(object.unlock(), S_OK);
    EXPECT_EQ(object.release(), 0u);
}

struct FaultRow {
    const char* name;
    std::function<void()> setUp;
    std::function<void()> tearDown;
};

// Holds a handle that the row's tear-down closes.
HANDLE g_held = INVALID_HANDLE_VALUE;
void closeHeld() {
    if (g_held != INVALID_HANDLE_VALUE)
        CloseHandle(g_held);
    g_held = INVALID_HANDLE_VALUE;
}

void runRows(const std::vector<FaultRow>& rows) {
    for (const FaultRow& row : rows) {
        SCOPED_TRACE(row.name);
        row.setUp();
        expectProcessingGoesOn();
        if (row.tearDown)
            row.tearDown();
    }
}

TEST(Faults, ParameterFile) {
    setSwitch(1);
    makeFolders(kParamFolder);
    const auto removeFile = [] { removePath(kParamFile); };
    runRows({
        {"missing", removeFile, nullptr},
        {"empty", [] { writeBytes(kParamFile, 0); }, removeFile},
        {"3 bytes", [] { writeBytes(kParamFile, 3); }, removeFile},
        {"one byte short of a word", [] { writeBytes(kParamFile, 32767); }, removeFile},
        {"one byte short of the ceilings", [] { writeBytes(kParamFile, 4095); }, removeFile},
        {"1 MiB", [] { writeBytes(kParamFile, 1 << 20, 0xFF); }, removeFile},
        {"held open without sharing",
         [] {
             writeBytes(kParamFile, 32768);
             g_held = CreateFileW(kParamFile, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
             ASSERT_NE(g_held, INVALID_HANDLE_VALUE);
         },
         [&] {
             closeHeld();
             removeFile();
         }},
        {"locked against reading",
         [] {
             writeBytes(kParamFile, 32768);
             g_held = CreateFileW(kParamFile, GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
             ASSERT_NE(g_held, INVALID_HANDLE_VALUE);
             OVERLAPPED at{};
             ASSERT_TRUE(LockFileEx(g_held, LOCKFILE_EXCLUSIVE_LOCK, 0, 0x10000, 0, &at));
         },
         [&] {
             closeHeld();
             removeFile();
         }},
        {"a folder", [] { ASSERT_TRUE(CreateDirectoryW(kParamFile, nullptr)); },
         [] { RemoveDirectoryW(kParamFile); }},
    });
}

TEST(Faults, CaptureFiles) {
    setSwitch(1);
    setLogValue(1);
    const auto removeAll = [] {
        closeHeld();
        removePath(kCaptureIn);
        removePath(kCaptureOut);
        RemoveDirectoryW(kCaptureFolder);
    };
    const auto makeFiles = [] {
        makeFolders(kCaptureFolder);
        writeBytes(kCaptureIn, 0);
        writeBytes(kCaptureOut, 0);
    };
    runRows({
        {"folder missing", removeAll, nullptr},
        {"folder without the files", [] { makeFolders(kCaptureFolder); }, removeAll},
        {"files read-only",
         [&] {
             // Wine maps the attribute to mode bits, which do not stop root;
             // a handle sharing only reading stops every writer, as the
             // attribute does on Windows.
             makeFiles();
             SetFileAttributesW(kCaptureIn, FILE_ATTRIBUTE_READONLY);
             SetFileAttributesW(kCaptureOut, FILE_ATTRIBUTE_READONLY);
             g_held = CreateFileW(kCaptureOut, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
             ASSERT_NE(g_held, INVALID_HANDLE_VALUE);
         },
         removeAll},
        {"a folder in place of a file",
         [] {
             makeFolders(kCaptureFolder);
             CreateDirectoryW(kCaptureIn, nullptr);
             writeBytes(kCaptureOut, 0);
         },
         removeAll},
    });
    setLogValue(0);
}

TEST(Faults, SettingsKey) {
    runRows({
        {"missing at start", [] { deleteSettingsKey(); }, nullptr},
        {"a subkey in place of the switch",
         [] {
             deleteSettingsKey();
             createSubkey(L"BrightwaveEnabled");
         },
         [] { deleteSettingsKey(); }},
    });

    // Deleted while the worker watches it, then made again: the object goes
    // on processing through both (the watch ends with the key it was on; the
    // object keeps the switch it last read) and its release does not hang.
    setSwitch(1);
    Apo object;
    ASSERT_EQ(object.initialize(), S_OK);
    ASSERT_EQ(object.lock(48000), S_OK);
    letWorkerArm();
    const std::vector<float> input = sine(4800, 440.0, 48000.0, 0.5f);
    const auto runChecked = [&](const char* when) {
        SCOPED_TRACE(when);
        const std::vector<float> output = object.run(input, 480);
        size_t bad = 0;
        for (float v : output)
            bad += v == kStale || !std::isfinite(v);
        EXPECT_EQ(bad, 0u);
    };
    runChecked("before");
    deleteSettingsKey();
    Sleep(kWorkerArmMs);
    runChecked("key deleted");
    setSwitch(1);
    createSubkey(L"again");
    Sleep(kWorkerArmMs);
    runChecked("key recreated");
    EXPECT_EQ(object.unlock(), S_OK);
    EXPECT_EQ(object.release(), 0u);
}

}  // namespace

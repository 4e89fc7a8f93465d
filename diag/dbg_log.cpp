// Debug log: settings, line composition and the four destinations.
//
// Every piece of process-wide state comes into being on first need through its
// own INIT_ONCE, so two threads making their first call at the same moment
// still read each setting once, take the start tick once and open the kept-open
// file once. All of it is constant-initialised: loading the module reads and
// opens nothing. The state is never torn down; the C run-time closes the
// kept-open log file when the process ends.
#include "diag/dbg_log.h"

#include <windows.h>
#include <shlobj.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cwchar>

namespace {

constexpr size_t kLineChars = DBGLOG_LINE_CHARS;
// A line holds at most this many characters before its line feed; a longer
// one is cut so that the line feed lands here and the terminator after it.
constexpr size_t kCutAt = kLineChars - 2;
// Paths of the settings file and the log file (terminator included).
constexpr size_t kPathChars = MAX_PATH;

const wchar_t* textOrEmpty(const wchar_t* text) { return text ? text : L""; }

// ---------------------------------------------------------------------------
// Line composition

// A line being composed into a zeroed buffer of `cap` characters. Each piece
// goes at the current end with the space that is left; once a piece did not
// fit the line is marked cut and nothing more is appended.
struct LineBuffer {
    wchar_t* text;
    size_t cap;
    size_t len;
    bool cut;
};

// Appends one printf-style piece, keeping `reserve` characters of the space
// back. The C run-time's _vsnwprintf fills the whole count when the piece is
// too long and then reports -1 (or the count), which is exactly the "cut at
// the end of the buffer" that the line needs.
void appendV(LineBuffer& line, size_t reserve, const wchar_t* format, va_list args) {
    if (line.cut) {
        return;
    }
    const size_t room = line.cap - line.len;
    if (room <= reserve) {
        line.cut = true;
        return;
    }
    const size_t count = room - reserve;
    wchar_t* at = line.text + line.len;
    const int written = _vsnwprintf(at, count, format, args);
    if (written >= 0 && static_cast<size_t>(written) < count) {
        line.len += static_cast<size_t>(written);
        return;
    }
    // -1 also stands for a malformed format. Only a filled count is an overflow;
    // otherwise keep whatever the run-time managed to write before it gave up.
    const size_t got = wcsnlen(at, count);
    if (got == count) {
        line.cut = true;
    } else {
        line.len += got;
    }
}

void appendF(LineBuffer& line, size_t reserve, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    appendV(line, reserve, format, args);
    va_end(args);
}

// Appends the text that a system formatting call wrote at the current end.
// `result` is that call's count including the terminator, 0 when it failed: a
// failed piece is simply left out.
void takeSystemPiece(LineBuffer& line, int result) {
    if (result > 0) {
        line.len += static_cast<size_t>(result) - 1;
    } else {
        line.text[line.len] = L'\0';
    }
}

int systemRoom(const LineBuffer& line) { return static_cast<int>(line.cap - line.len); }

void appendElapsed(LineBuffer& line, uint32_t startTick, uint32_t nowTick) {
    const uint32_t elapsedMs = nowTick - startTick;
    appendF(line, 0, L"%d.%03d: ", static_cast<int>(elapsedMs / 1000u),
            static_cast<int>(elapsedMs % 1000u));
}

// The start tick of "TimeDateFormat" 3 is taken at the first such stamp. The
// thread that takes it uses that very tick, so the first line shows 0.000;
// every other thread reads the counter only after the start tick exists and
// therefore never sees a time before it.
INIT_ONCE g_startTickOnce = INIT_ONCE_STATIC_INIT;
DWORD g_startTick = 0;

struct StartTickRequest {
    DWORD tick;
    bool tookIt;
};

BOOL CALLBACK takeStartTick(PINIT_ONCE, PVOID param, PVOID*) {
    auto* request = static_cast<StartTickRequest*>(param);
    g_startTick = request->tick;
    request->tookIt = true;
    return TRUE;
}

void appendTimeStamp(LineBuffer& line, uint32_t timeDateFormat) {
    if (line.cut) {
        return;
    }
    switch (timeDateFormat) {
    case 1:
    case 2: {
        SYSTEMTIME now;
        GetLocalTime(&now);
        if (timeDateFormat == 2) {
            takeSystemPiece(line, GetDateFormatW(LOCALE_USER_DEFAULT, 0, &now, L"MM/dd ",
                                                 line.text + line.len, systemRoom(line)));
        }
        takeSystemPiece(line, GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &now, L"HH:mm:ss",
                                             line.text + line.len, systemRoom(line)));
        appendF(line, 0, L".%03d: ", static_cast<int>(now.wMilliseconds));
        break;
    }
    case 3: {
        StartTickRequest request{GetTickCount(), false};
        InitOnceExecuteOnce(&g_startTickOnce, takeStartTick, &request, nullptr);
        const DWORD now = request.tookIt ? g_startTick : GetTickCount();
        appendElapsed(line, g_startTick, now);
        break;
    }
    default:
        break;
    }
}

const wchar_t* kindText(int32_t kind) {
    static const wchar_t* const kTexts[] = {L"ERR", L"WRN", L"INF", L"TRC"};
    if (kind < 0 || kind > DBGLOG_TRC) {
        return L"???";
    }
    return kTexts[kind];
}

// Ends the line with its line feed and terminator, or cuts it so that the line
// feed stands at position 510. A text that reached 511 characters leaves no
// room for both and is cut as well.
int32_t finishLine(LineBuffer& line) {
    if (!line.cut && line.len > kCutAt) {
        line.cut = true;
    }
    if (line.cut) {
        line.text[kCutAt] = L'\n';
        line.text[kCutAt + 1] = L'\0';
        return static_cast<int32_t>(kLineChars);
    }
    line.text[line.len] = L'\n';
    line.text[line.len + 1] = L'\0';
    return static_cast<int32_t>(line.len + 1);
}

// ---------------------------------------------------------------------------
// Settings

// Splits `path` the way the C run-time's path splitter does: the drive is
// "X:" when the second character is a colon, the directory runs up to and
// including the last separator. Returns false when either part is longer than
// the given limits.
bool splitDriveDir(const wchar_t* path, wchar_t* drive, size_t driveMax, wchar_t* dir,
                   size_t dirMax) {
    size_t driveLen = 0;
    if (path[0] != L'\0' && path[1] == L':') {
        driveLen = 2;
    }
    const wchar_t* rest = path + driveLen;
    const wchar_t* lastSep = nullptr;
    for (const wchar_t* p = rest; *p != L'\0'; ++p) {
        if (*p == L'\\' || *p == L'/') {
            lastSep = p;
        }
    }
    const size_t dirLen = lastSep ? static_cast<size_t>(lastSep - rest) + 1 : 0;
    if (driveLen > driveMax || dirLen > dirMax) {
        return false;
    }
    wmemcpy(drive, path, driveLen);
    drive[driveLen] = L'\0';
    wmemcpy(dir, rest, dirLen);
    dir[dirLen] = L'\0';
    return true;
}

INIT_ONCE g_settingsPathOnce = INIT_ONCE_STATIC_INIT;
wchar_t g_settingsPath[kPathChars];

bool isExistingFile(const wchar_t* path) {
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The settings file sits beside the executable of the process (for the APO
// that is the audio engine's host, never the DLL), else at the fixed fallback.
BOOL CALLBACK findSettingsFile(PINIT_ONCE, PVOID, PVOID*) {
    // Room for a directory of 259 characters plus a file name of 255: anything
    // longer cannot pass the limits of dbgLogSettingsFileFor anyway.
    wchar_t exePath[600];
    const DWORD got = GetModuleFileNameW(nullptr, exePath, ARRAYSIZE(exePath));
    dbgLogSettingsFileFor(got > 0 && got < ARRAYSIZE(exePath) ? exePath : L"", g_settingsPath,
                          ARRAYSIZE(g_settingsPath));
    return TRUE;
}

const wchar_t* settingsPath() {
    InitOnceExecuteOnce(&g_settingsPathOnce, findSettingsFile, nullptr, nullptr);
    return g_settingsPath;
}

constexpr int32_t kUnread = -1;

// A numeric setting, read on first need. Values are compared as unsigned, so
// a negative number in the file is out of range like any other.
struct IntSetting {
    const wchar_t* key;
    uint32_t defaultValue;
    uint32_t maxAccepted;  // accepted values are 0 .. maxAccepted
    uint32_t outOfRange;   // what any other value counts as
    INIT_ONCE once;
    std::atomic<int32_t> value;
};

IntSetting g_level{L"Level", 0, 3, 0, INIT_ONCE_STATIC_INIT, {kUnread}};
IntSetting g_destination{L"Destination", 0, 4, 0, INIT_ONCE_STATIC_INIT, {kUnread}};
IntSetting g_sourceFileFormat{L"SourceFileFormat", 0, 1, 0, INIT_ONCE_STATIC_INIT, {kUnread}};
IntSetting g_timeDateFormat{L"TimeDateFormat", 1, 3, 1, INIT_ONCE_STATIC_INIT, {kUnread}};
IntSetting g_flush{L"Flush", 0, 1, 0, INIT_ONCE_STATIC_INIT, {kUnread}};

BOOL CALLBACK readIntSetting(PINIT_ONCE, PVOID param, PVOID*) {
    auto* setting = static_cast<IntSetting*>(param);
    const UINT raw =
        GetPrivateProfileIntW(L"LOG", setting->key, setting->defaultValue, settingsPath());
    const uint32_t accepted = raw <= setting->maxAccepted ? raw : setting->outOfRange;
    setting->value.store(static_cast<int32_t>(accepted), std::memory_order_release);
    return TRUE;
}

int32_t settingValue(IntSetting& setting) {
    int32_t value = setting.value.load(std::memory_order_acquire);
    if (value == kUnread) {
        InitOnceExecuteOnce(&setting.once, readIntSetting, &setting, nullptr);
        value = setting.value.load(std::memory_order_acquire);
    }
    return value;
}

INIT_ONCE g_logFileOnce = INIT_ONCE_STATIC_INIT;
wchar_t g_logFile[kPathChars];

BOOL CALLBACK readLogFile(PINIT_ONCE, PVOID, PVOID*) {
    dbgLogFileSetting(settingsPath(), g_logFile, ARRAYSIZE(g_logFile));
    return TRUE;
}

const wchar_t* logFileSetting() {
    InitOnceExecuteOnce(&g_logFileOnce, readLogFile, nullptr, nullptr);
    return g_logFile;
}

// ---------------------------------------------------------------------------
// Log file destinations

// Creates the drive-and-directory part of `path` with every missing parent.
void createDirectoryChain(const wchar_t* path) {
    wchar_t drive[8];
    wchar_t dir[kPathChars];
    if (!splitDriveDir(path, drive, ARRAYSIZE(drive) - 1, dir, ARRAYSIZE(dir) - 1)) {
        return;
    }
    wchar_t chain[kPathChars + 8];
    const size_t driveLen = wcslen(drive);
    size_t dirLen = wcslen(dir);
    if (dirLen == 0) {
        return;
    }
    // "C:\a\b\" names the same folder as "C:\a\b"; keep a lone root as it is.
    if (dirLen > 1) {
        --dirLen;
    }
    wmemcpy(chain, drive, driveLen);
    wmemcpy(chain + driveLen, dir, dirLen);
    chain[driveLen + dirLen] = L'\0';
    SHCreateDirectoryExW(nullptr, chain, nullptr);
}

// Expands "LogFile" and opens it with `mode`; a path that does not exist gets
// its directory chain and one more try. Null when the file cannot be opened.
FILE* openLogFile(const wchar_t* mode) {
    wchar_t path[kPathChars];
    const DWORD needed = ExpandEnvironmentStringsW(logFileSetting(), path, ARRAYSIZE(path));
    if (needed == 0 || needed > ARRAYSIZE(path)) {
        return nullptr;
    }
    FILE* file = _wfopen(path, mode);
    if (file == nullptr && errno == ENOENT) {
        createDirectoryChain(path);
        file = _wfopen(path, mode);
    }
    return file;
}

// "Destination" 2: opened (and emptied) once, at the first written line; when
// that fails every line of the process is dropped.
INIT_ONCE g_keptFileOnce = INIT_ONCE_STATIC_INIT;
FILE* g_keptFile = nullptr;
bool g_keptFileFlush = false;

BOOL CALLBACK openKeptFile(PINIT_ONCE, PVOID, PVOID*) {
    g_keptFile = openLogFile(L"w");
    g_keptFileFlush = settingValue(g_flush) == 1;
    return TRUE;
}

void writeKeptFile(const wchar_t* text) {
    InitOnceExecuteOnce(&g_keptFileOnce, openKeptFile, nullptr, nullptr);
    if (g_keptFile == nullptr) {
        return;
    }
    // One put-string per line: the run-time's stream lock keeps it whole.
    fputws(text, g_keptFile);
    if (g_keptFileFlush) {
        fflush(g_keptFile);
    }
}

// "Destination" 3: the file is opened, written and closed per line inside one
// process-wide critical section, so lines never interleave and the file is
// never open twice.
INIT_ONCE g_perLineLockOnce = INIT_ONCE_STATIC_INIT;
CRITICAL_SECTION g_perLineLock;
// After a failed open the lines of the next second are dropped without
// another open: a path that cannot be opened (a missing drive, say) would
// otherwise cost a file-system round trip on every line, on whatever thread
// writes it, the audio engine's included. A file that was only briefly
// locked, or a folder that appears later, gets its lines again after that:
// the first line written a second after the failure tries again. The cost of
// a dropped line is one tick-count read.
constexpr DWORD kPerLineRetryMs = 1000;
std::atomic<bool> g_perLineFailed{false};
std::atomic<DWORD> g_perLineFailedAt{0};

bool perLineResting() {
    return g_perLineFailed.load(std::memory_order_acquire) &&
           GetTickCount() - g_perLineFailedAt.load(std::memory_order_relaxed) < kPerLineRetryMs;
}

BOOL CALLBACK initPerLineLock(PINIT_ONCE, PVOID, PVOID*) {
    InitializeCriticalSection(&g_perLineLock);
    return TRUE;
}

void writePerLineFile(const wchar_t* text) {
    if (perLineResting()) {
        return;
    }
    InitOnceExecuteOnce(&g_perLineLockOnce, initPerLineLock, nullptr, nullptr);
    // Settings first: their first reading must not happen under the lock.
    const bool flush = settingValue(g_flush) == 1;
    logFileSetting();
    EnterCriticalSection(&g_perLineLock);
    // Another thread may have failed while this one waited for the lock.
    FILE* file = perLineResting() ? nullptr : openLogFile(L"a");
    if (file == nullptr) {
        if (!perLineResting()) {
            g_perLineFailedAt.store(GetTickCount(), std::memory_order_relaxed);
            g_perLineFailed.store(true, std::memory_order_release);
        }
    } else {
        g_perLineFailed.store(false, std::memory_order_release);
        fputws(text, file);
        if (flush) {
            fflush(file);
        }
        fclose(file);
    }
    LeaveCriticalSection(&g_perLineLock);
}

void sendLine(int32_t destination, const wchar_t* text) {
    switch (destination) {
    case 1:
        OutputDebugStringW(text);
        break;
    case 2:
        writeKeptFile(text);
        break;
    case 3:
        writePerLineFile(text);
        break;
    case 4:
        fputws(text, stderr);
        break;
    default:
        break;
    }
}

}  // namespace

namespace dbglog_detail {

int32_t composeLine(wchar_t (&text)[DBGLOG_LINE_CHARS], const DbgLogSite& site,
                    uint32_t sourceFileFormat, uint32_t timeDateFormat, const wchar_t* format,
                    va_list args) {
    wmemset(text, L'\0', kLineChars);
    LineBuffer line{text, kLineChars, 0, false};

    appendF(line, 0, L" [TID: %d] ", static_cast<int>(GetCurrentThreadId()));
    appendTimeStamp(line, timeDateFormat);

    const wchar_t* file = textOrEmpty(site.file);
    if (sourceFileFormat != 1) {
        if (const wchar_t* lastBackslash = wcsrchr(file, L'\\')) {
            file = lastBackslash + 1;
        }
    }
    appendF(line, 0, L"%ls(%d): %ls [%ls]%ls: ", file, static_cast<int>(site.line),
            textOrEmpty(site.context), kindText(site.kind), textOrEmpty(site.function));

    // The message keeps one character back for the line feed.
    if (format != nullptr) {
        appendV(line, 1, format, args);
    }
    return finishLine(line);
}

int formatElapsed(uint32_t startTick, uint32_t nowTick, wchar_t* out, size_t room) {
    if (out == nullptr || room == 0) {
        return -1;
    }
    wmemset(out, L'\0', room);
    LineBuffer line{out, room, 0, false};
    appendElapsed(line, startTick, nowTick);
    if (line.cut) {
        out[room - 1] = L'\0';
        return -1;
    }
    return static_cast<int>(line.len);
}

}  // namespace dbglog_detail

bool dbgLogSettingsFileFor(const wchar_t* hostExecutable, wchar_t* out, size_t outChars) {
    static const wchar_t kFallback[] = L"C:\\DbgLog.ini";
    static const wchar_t kFileName[] = L"DbgLog.ini";
    if (outChars < ARRAYSIZE(kFallback)) {
        return false;
    }
    wchar_t drive[8];
    wchar_t dir[kPathChars];
    if (hostExecutable[0] != L'\0' &&
        splitDriveDir(hostExecutable, drive, ARRAYSIZE(drive) - 1, dir, ARRAYSIZE(dir) - 1)) {
        const size_t driveLen = wcslen(drive);
        const size_t dirLen = wcslen(dir);
        const size_t nameLen = ARRAYSIZE(kFileName) - 1;
        if (driveLen + dirLen + nameLen < kPathChars && driveLen + dirLen + nameLen < outChars) {
            // The name copied last ends the string.
            // NOLINTBEGIN(bugprone-not-null-terminated-result)
            wmemcpy(out, drive, driveLen);
            wmemcpy(out + driveLen, dir, dirLen);
            // NOLINTEND(bugprone-not-null-terminated-result)
            wmemcpy(out + driveLen + dirLen, kFileName, nameLen + 1);
            if (isExistingFile(out)) {
                return true;
            }
        }
    }
    wmemcpy(out, kFallback, ARRAYSIZE(kFallback));
    return true;
}

void dbgLogFileSetting(const wchar_t* settingsFile, wchar_t* out, size_t outChars) {
    // A longer value comes back cut to the buffer, which is the rule.
    GetPrivateProfileStringW(L"LOG", L"LogFile", DBGLOG_DEFAULT_LOG_FILE, out,
                             static_cast<DWORD>(outChars), settingsFile);
}

void dbgLogLoadSettings() {
    (void)settingValue(g_destination);
    (void)settingValue(g_level);
    (void)settingValue(g_sourceFileFormat);
    (void)settingValue(g_timeDateFormat);
    (void)settingValue(g_flush);
    (void)logFileSetting();
}

int32_t dbgLogWriteV(const DbgLogSite& site, const wchar_t* format, va_list args) {
    const int32_t destination = settingValue(g_destination);
    if (destination == 0) {
        return 0;
    }
    if (site.kind > settingValue(g_level)) {
        return 0;
    }
    wchar_t text[DBGLOG_LINE_CHARS];
    const int32_t result = dbglog_detail::composeLine(
        text, site, static_cast<uint32_t>(settingValue(g_sourceFileFormat)),
        static_cast<uint32_t>(settingValue(g_timeDateFormat)), format, args);
    sendLine(destination, text);
    return result;
}

int32_t dbgLogWrite(const DbgLogSite& site, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int32_t result = dbgLogWriteV(site, format, args);
    va_end(args);
    return result;
}

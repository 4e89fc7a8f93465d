// Debug log: trace lines of the APO object, switched off unless "DbgLog.ini"
// says otherwise.
//
// The settings file is looked for beside the executable of the process (the
// audio engine's host, not this DLL), else at "C:\DbgLog.ini". Its section
// "LOG" chooses the level, the destination (debugger output, a log file kept
// open, a log file opened per line, or stderr), the time stamp, the source
// position and the log file. Everything is read once per process, on first
// need, so a change to the file takes effect only in a new process.
//
// dbgLogWrite may be called from any thread. Once the settings are known, a
// call that they filter out only compares the cached "Destination" and
// "Level"; a written line is composed in a 512-character buffer on the
// caller's stack, without a lock and without allocating. The site is passed
// by reference.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum DbgLogKind : int32_t {
    DBGLOG_ERR = 0,
    DBGLOG_WRN = 1,
    DBGLOG_INF = 2,
    DBGLOG_TRC = 3,
};

// Where a message comes from. `function` is written right after the kind text
// and carries its own leading blank and parentheses, e.g.
// L" (CUlmKORDEXAPO::APOProcess)". A null text counts as "".
struct DbgLogSite {
    const wchar_t* file;
    int32_t line;
    const wchar_t* function;
    const wchar_t* context;
    int32_t kind;  // a DbgLogKind
};

// Composes one line from `site` and the printf-style wide `format` (the C
// run-time's wide conventions: %s and %ls take wide text) and sends it to the
// destination chosen by the settings.
// Returns the number of characters of the line including its line feed,
// DBGLOG_LINE_CHARS (512) when the line had to be cut to 510 characters plus
// the line feed, and 0 when the settings filtered the line out.
int32_t dbgLogWrite(const DbgLogSite& site, const wchar_t* format, ...);
int32_t dbgLogWriteV(const DbgLogSite& site, const wchar_t* format, va_list args);

constexpr int32_t DBGLOG_LINE_CHARS = 512;

// Reads the settings file now, if nothing has read it yet (every setting is
// still read once per process). The APO object calls it from its first
// Initialize, so that no trace line of the audio thread is the first need and
// pays for finding and reading the file there.
void dbgLogLoadSettings();

// The settings file that a process whose executable is hostExecutable reads:
// "DbgLog.ini" beside the executable when that file exists, else
// "C:\DbgLog.ini" (whether or not it exists). false when out (of outChars
// characters) is too small even for the fallback. brightwave-config asks it
// for the audio engine's host.
bool dbgLogSettingsFileFor(const wchar_t* hostExecutable, wchar_t* out, size_t outChars);

// The log file when the settings file names none, as the account of the
// process that loads the DLL expands it; for the audio engine's host that is
// the local service account.
#define DBGLOG_DEFAULT_LOG_FILE L"%LocalAppData%\\ULMAREN\\log.txt"

// "LogFile" of a settings file as written there, not yet expanded (the
// default DBGLOG_DEFAULT_LOG_FILE when the file or the key is missing), cut
// to outChars characters.
void dbgLogFileSetting(const wchar_t* settingsFile, wchar_t* out, size_t outChars);

// The pure steps of a line, exposed so that the layout can be checked without
// a settings file. dbgLogWrite uses exactly these.
namespace dbglog_detail {

// Composes the line into `line` with the given (already validated) settings
// "SourceFileFormat" and "TimeDateFormat". Same result as dbgLogWrite for a
// line that passed the filter.
int32_t composeLine(wchar_t (&line)[DBGLOG_LINE_CHARS], const DbgLogSite& site,
                    uint32_t sourceFileFormat, uint32_t timeDateFormat, const wchar_t* format,
                    va_list args);

// Writes the "TimeDateFormat" 3 stamp "<s>.<ms>: " for the milliseconds from
// `startTick` to `nowTick` (unsigned 32-bit difference, so a wrapped tick
// counter still counts forward) into `out`, which has room for `room`
// characters including the terminator. Returns the characters written, or -1
// when the stamp does not fit.
int formatElapsed(uint32_t startTick, uint32_t nowTick, wchar_t* out, size_t room);

}  // namespace dbglog_detail

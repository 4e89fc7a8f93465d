// The debug log as a host process sees it. The settings are read once per
// process, so every case installs the host program in a fresh folder under
// C:\dbglog with its own "DbgLog.ini" and runs it: destinations, levels,
// out-of-range values, time stamps, the source position, the cut line, the two
// log-file modes, where the settings file is found, and simultaneous first
// calls from several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/diag/child_harness.h"

namespace {

using dbglog_test::CaseDir;
using dbglog_test::ChildRun;
using dbglog_test::fileExists;
using dbglog_test::installChild;
using dbglog_test::readFile;
using dbglog_test::runChild;
using dbglog_test::widen;
using dbglog_test::writeFile;

// Indexed by the kind number that the host's "w" step takes, 0 to 3.
const char* const kKindText[] = {"ERR", "WRN", "INF", "TRC"};

// Makes a folder name from the running test and an optional suffix, so it must be called from
// inside a test. Other characters become underscores: "2_a read-only log file" ends as
// "2_a_read_only_log_file". Rows of one test need different suffixes, because a CaseDir empties a
// folder of the same name.
std::string caseName(const std::string& suffix = std::string()) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info->name();
    if (!suffix.empty())
        name += "_" + suffix;
    for (char& c : name) {
        // The cast keeps isalnum defined for characters with a negative value.
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_')
            c = '_';
    }
    return name;
}

// The line that the host program writes from its site, as composed.
std::string expectedLine(const std::string& tid, const std::string& stamp, int kind,
                         const std::string& message, const std::string& file = "CUlmKORDEXAPO") {
    // The position 252 and the function text repeat what the host program puts in its site. The
    // stamp carries its own trailing colon and space, so an empty one leaves no gap. The length of
    // this string, line feed included, is also what the log returns for an uncut line.
    return " [TID: " + tid + "] " + stamp + file + "(252):  [" + kKindText[kind] +
           "] (CUlmKORDEXAPO::APOProcess): " + message + "\n";
}

// What a text-mode stream makes of a line.
std::string textMode(const std::string& text) {
    // Adds one byte per line feed. Tests therefore compare the returned results with the
    // untranslated line, and the bytes in stderr or in a log file with this form.
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// The body must end each of its own lines with CR LF, as nothing is added here.
std::string ini(const std::string& body) { return "[LOG]\r\n" + body; }

// A host program in C:\dbglog\<case>\ with `settings` (if any) beside it.
struct Host {
    // Installs the program into the emptied folder and then puts the settings beside it. Null
    // writes no file at all, which is not the same case as an empty one.
    explicit Host(const std::string& name, const char* settings)
        : dir(name), exe(installChild(dir.path())) {
        if (settings != nullptr)
            writeFile(dir / L"DbgLog.ini", settings);
    }
    // Each call starts a new process, so the settings are read again while the folder and its
    // files stay. EXPECT is used because ASSERT cannot return from a function with a result. Exit
    // code 0 also shows that the host understood its steps: it ends with 2 on an unknown step or a
    // missing argument.
    ChildRun run(const std::vector<std::wstring>& args, bool underDebugger = false) const {
        ChildRun result = runChild(exe, args, underDebugger);
        EXPECT_TRUE(result.started) << "could not start " << dbglog_test::narrow(exe);
        EXPECT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 0u) << result.out;
        return result;
    }
    // Must stay declared before exe: members are initialised in this order, and exe is installed
    // into dir's path.
    CaseDir dir;
    std::wstring exe;
};

// The thread id printed by the host's "tid" step, which runs on the same thread as its "w" steps.
// If the step was left out, "?" makes the line comparison fail instead of reading from an empty
// vector.
std::string tidOf(const ChildRun& run) {
    const auto tids = run.values("tid");
    return tids.empty() ? std::string("?") : tids.front();
}

// Writes one line of every kind, ERR first.
std::vector<std::wstring> allKinds(const std::wstring& message = L"hello") {
    // Starts with "tid", so that the caller can compose the expected lines from the same run.
    return {L"tid", L"w", L"0",    message, L"w", L"1",   message,
            L"w",   L"2", message, L"w",    L"3", message};
}

// Expanded with the environment of the test process; the name stays between percent signs if the
// variable is not set.
std::wstring defaultLogFile() {
    return dbglog_test::expandEnv(L"%LocalAppData%\\ULMAREN\\log.txt");
}

// ---------------------------------------------------------------------------

TEST(DbgLogSettings, NothingIsWrittenWithoutAnEnabledDestination) {
    // The rows that have settings ask for Level=3, which lets all four kinds through, so a silent
    // run can only come from the destination or the section.
    const struct {
        const char* name;
        const char* settings;  // null: no settings file at all
    } cases[] = {
        {"no_file", nullptr},
        {"no_section", "[OTHER]\r\nDestination=4\r\nLevel=3\r\n"},
        {"destination_0", "[LOG]\r\nDestination=0\r\nLevel=3\r\n"},
        {"destination_5", "[LOG]\r\nDestination=5\r\nLevel=3\r\n"},
        {"destination_minus_1", "[LOG]\r\nDestination=-1\r\nLevel=3\r\n"},
        {"destination_text", "[LOG]\r\nDestination=stderr\r\nLevel=3\r\n"},
    };
    // A settings file left at the fallback place would serve the row that has none and spoil its
    // result.
    ASSERT_FALSE(fileExists(L"C:\\DbgLog.ini"));
    const std::wstring logFile = defaultLogFile();
    ASSERT_FALSE(logFile.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Host host(caseName(c.name), c.settings);
        // Run under the debugger loop so that a line sent to destination 1 would be noticed as
        // well; stderr and the default log file are checked beside it.
        const ChildRun run = host.run(allKinds(), /*underDebugger=*/true);
        EXPECT_EQ(run.results, (std::vector<int>{0, 0, 0, 0}));
        EXPECT_EQ(run.err, "");
        // The message is evaluated only when the check fails, and then the vector has a first
        // element.
        EXPECT_TRUE(run.debugStrings.empty()) << run.debugStrings.front();
        // DefaultLogFileUnderLocalAppData creates this same file and removes it again, so that
        // this check can hold.
        EXPECT_FALSE(fileExists(logFile));
    }
}

// "Level" is the highest kind written; out-of-range values count as 0.
TEST(DbgLogSettings, LevelFiltersKinds) {
    // The rows 7, 4 and -1 show that a value outside 0 to 3 is not brought to the nearest limit:
    // "4" writes ERR alone, not all four kinds.
    const struct {
        const char* name;
        const char* level;  // null: no "Level" key
        int highest;
    } cases[] = {
        {"0", "0", 0}, {"1", "1", 1},        {"2", "2", 2}, {"3", "3", 3},
        {"7", "7", 0}, {"minus_1", "-1", 0}, {"4", "4", 0}, {"missing", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = "Destination=4\r\nTimeDateFormat=0\r\n";
        if (c.level)
            body += std::string("Level=") + c.level + "\r\n";
        Host host(caseName(c.name), ini(body).c_str());
        const ChildRun run = host.run(allKinds());
        const std::string tid = tidOf(run);
        std::string expectedErr;
        std::vector<int> expectedResults;
        // Builds both expectations in the order in which the host writes. For Level=1 the results
        // are two line lengths and then 0, 0, while stderr holds just the first two lines.
        for (int kind = 0; kind <= 3; ++kind) {
            const std::string line = expectedLine(tid, "", kind, "hello");
            if (kind <= c.highest) {
                expectedErr += textMode(line);
                // The returned length counts the line feed but not the carriage return that the
                // stream adds.
                expectedResults.push_back(static_cast<int>(line.size()));
            } else {
                expectedResults.push_back(0);
            }
        }
        EXPECT_EQ(run.results, expectedResults);
        EXPECT_EQ(run.err, expectedErr);
    }
}

// The debugger gets the line as composed, without a carriage return, and one string per line: a
// line sent in two pieces would make the vectors differ. Level=2 holds back the fourth kind, whose
// result must be 0.
TEST(DbgLogSettings, DebuggerOutputGetsWholeLinesWithTheirLineFeed) {
    Host host(caseName(), ini("Destination=1\r\nLevel=2\r\nTimeDateFormat=0\r\n").c_str());
    const ChildRun run = host.run(allKinds(L"to the debugger"), /*underDebugger=*/true);
    const std::string tid = tidOf(run);
    const std::vector<std::string> expected = {
        expectedLine(tid, "", 0, "to the debugger"),
        expectedLine(tid, "", 1, "to the debugger"),
        expectedLine(tid, "", 2, "to the debugger"),
    };
    EXPECT_EQ(run.debugStrings, expected);
    // Stops here if a result is absent, before the indexing below.
    ASSERT_EQ(run.results.size(), 4u);
    EXPECT_EQ(run.results[0], static_cast<int>(expected[0].size()));
    EXPECT_EQ(run.results[3], 0);
    EXPECT_EQ(run.err, "");
}

TEST(DbgLogSettings, TimeDateFormats) {
    // The hour-to-millisecond part shared by several rows. Values 9 and -1 fall back to this
    // format, the default, and not to 0. The row for 3 can ask for exactly 0.000 because its
    // single line is the first stamp of the process.
    const std::string time = R"(\d\d:\d\d:\d\d\.\d\d\d: )";
    const struct {
        const char* name;
        const char* value;  // null: no key, the default 1
        std::string stamp;  // regular expression
    } cases[] = {
        {"0", "0", ""},
        {"1", "1", time},
        {"2", "2", R"(\d\d/\d\d )" + time},
        {"3", "3", R"(0\.000: )"},
        {"9", "9", time},
        {"minus_1", "-1", time},
        {"missing", nullptr, time},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = "Destination=4\r\nLevel=3\r\n";
        if (c.value)
            body += std::string("TimeDateFormat=") + c.value + "\r\n";
        Host host(caseName(c.name), ini(body).c_str());
        const ChildRun run = host.run({L"w", L"0", L"stamped"});
        // The thread id is matched as any number, since these runs have no "tid" step. The pattern
        // ends in CR LF because stderr is collected as raw bytes.
        const std::regex shape(
            R"( \[TID: \d+\] )" + c.stamp +
            R"(CUlmKORDEXAPO\(252\):  \[ERR\] \(CUlmKORDEXAPO::APOProcess\): stamped\r\n)");
        EXPECT_TRUE(std::regex_match(run.err, shape)) << run.err;
        ASSERT_EQ(run.results.size(), 1u);
        // For one line, the stream holds a single byte more than the log reported.
        EXPECT_EQ(run.results[0] + 1, static_cast<int>(run.err.size()));  // + CR
    }
}

// The start tick is the first "TimeDateFormat" 3 stamp of the process, not
// its start: the host idles first, and the first line still shows 0.000.
TEST(DbgLogSettings, SecondsSinceTheFirstLine) {
    Host host(caseName(), ini("Destination=4\r\nLevel=3\r\nTimeDateFormat=3\r\n").c_str());
    // The 300 ms before the first line would show in its stamp if time were counted from the start
    // of the process. The second line follows a pause of its own, the third follows at once.
    const ChildRun run = host.run({L"sleep", L"300", L"w", L"0", L"first", L"sleep", L"400", L"w",
                                   L"0", L"second", L"w", L"0", L"third"});
    // Ends in a carriage return because the loop below cuts each line just before its line feed.
    const std::regex stamp(
        R"( \[TID: \d+\] (\d+)\.(\d\d\d): CUlmKORDEXAPO\(252\):  \[ERR\] \(CUlmKORDEXAPO::APOProcess\): (\w+)\r)");
    std::vector<long> elapsed;
    std::vector<std::string> messages;
    size_t start = 0;
    while (start < run.err.size()) {
        const size_t end = run.err.find('\n', start);
        // A tail without a line feed would be a line that was not written whole.
        ASSERT_NE(end, std::string::npos);
        const std::string line = run.err.substr(start, end - start);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, stamp)) << line;
        // Joins both groups into milliseconds: "1.025" gives 1 * 1000 + 25 = 1025.
        elapsed.push_back(std::stol(match[1].str()) * 1000 + std::stol(match[2].str()));
        messages.push_back(match[3].str());
        start = end + 1;
    }
    // Proves the order and also the count, which the indexing of elapsed relies on, since both
    // vectors grow together.
    ASSERT_EQ(messages, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(elapsed[0], 0);
    // A sleep of 400 ms, give or take the scheduler.
    EXPECT_GE(elapsed[1], 350);
    // A wide upper limit for a busy machine that still rejects a stamp taken from some other
    // starting point.
    EXPECT_LT(elapsed[1], 5000);
    // No pause lies between these two lines, so they may show the same millisecond.
    EXPECT_GE(elapsed[2], elapsed[1]);
}

// A value of 1 keeps the path as the site gives it. The other rows, out of range or without the
// key, keep the part after the last backslash, extension included.
TEST(DbgLogSettings, SourceFileFormat) {
    const char* const full = "C:\\src\\apo\\CUlmKORDEXAPO.cpp";
    const struct {
        const char* name;
        const char* value;
        const char* written;
    } cases[] = {
        {"0", "0", "CUlmKORDEXAPO.cpp"},           {"1", "1", full},
        {"2", "2", "CUlmKORDEXAPO.cpp"},           {"minus_1", "-1", "CUlmKORDEXAPO.cpp"},
        {"missing", nullptr, "CUlmKORDEXAPO.cpp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = "Destination=4\r\nLevel=3\r\nTimeDateFormat=0\r\n";
        if (c.value)
            body += std::string("SourceFileFormat=") + c.value + "\r\n";
        Host host(caseName(c.name), ini(body).c_str());
        // The "site" step comes before the write, because it changes the file text for later lines
        // only.
        const ChildRun run = host.run({L"tid", L"site", widen(full), L"w", L"2", L"where"});
        EXPECT_EQ(run.err, textMode(expectedLine(tidOf(run), "", 2, "where", c.written)));
    }
}

// The cut applies to the whole composed line, prefix included, and not to the message. The short
// second line shows that the next call is not affected.
TEST(DbgLogSettings, SixHundredCharacterMessageIsCutTo510PlusLineFeed) {
    Host host(caseName(), ini("Destination=4\r\nLevel=3\r\nTimeDateFormat=0\r\n").c_str());
    const ChildRun run = host.run({L"tid", L"long", L"0", L"600", L"w", L"0", L"after"});
    std::string message;
    for (int i = 0; i < 600; ++i)
        message.push_back(static_cast<char>('0' + i % 10));
    const std::string full = expectedLine(tidOf(run), "", 0, message);
    const std::string after = expectedLine(tidOf(run), "", 0, "after");
    // A cut line returns 512, although 510 characters and a line feed are written.
    // ThousandsOfLinesFromEightThreads uses this number to recognise a cut.
    EXPECT_EQ(run.results, (std::vector<int>{512, static_cast<int>(after.size())}));
    // The first 510 characters, counted from the leading space, then a line feed that replaces the
    // rest.
    EXPECT_EQ(run.err, textMode(full.substr(0, 510) + "\n" + after));
}

// ---------------------------------------------------------------------------
// "Destination" 2: the log file kept open.

TEST(DbgLogKeptOpenFile, CreatesMissingDirectoryChain) {
    // The log folder and the host's folder have different names on purpose: Host makes a CaseDir
    // of its own, and with the same name that would wipe what the test had prepared. The tests
    // below keep this pattern with the "_host" suffix.
    CaseDir dir(caseName());
    const std::wstring log = dir / L"a\\b\\c\\log.txt";
    Host host(caseName() + "_host", ini("Destination=2\r\nLevel=3\r\nTimeDateFormat=0\r\nLogFile=" +
                                        dbglog_test::narrow(log) + "\r\n")
                                        .c_str());
    // Two lines through one open file: the second must follow the first and not replace it.
    const ChildRun run = host.run({L"tid", L"w", L"0", L"one", L"w", L"3", L"two"});
    std::string content;
    ASSERT_TRUE(readFile(log, &content));
    const std::string tid = tidOf(run);
    EXPECT_EQ(content, textMode(expectedLine(tid, "", 0, "one") + expectedLine(tid, "", 3, "two")));
}

TEST(DbgLogKeptOpenFile, EmptiedByEachNewProcess) {
    CaseDir dir(caseName());
    const std::wstring log = dir / L"log.txt";
    // Must be gone after the first run, which tells emptying from appending.
    writeFile(log, "stale line of an earlier session\r\n");
    Host host(caseName() + "_host", ini("Destination=2\r\nLevel=3\r\nTimeDateFormat=0\r\nLogFile=" +
                                        dbglog_test::narrow(log) + "\r\n")
                                        .c_str());
    std::string content;
    const ChildRun first = host.run({L"tid", L"w", L"1", L"first process"});
    // Read between the two runs, because the second one empties the file again.
    ASSERT_TRUE(readFile(log, &content));
    EXPECT_EQ(content, textMode(expectedLine(tidOf(first), "", 1, "first process")));

    // The same folder, settings and log path as before; only the process is new.
    const ChildRun second = host.run({L"tid", L"w", L"1", L"second process"});
    ASSERT_TRUE(readFile(log, &content));
    EXPECT_EQ(content, textMode(expectedLine(tidOf(second), "", 1, "second process")));
}

// The file is opened (and emptied) at the first written line, not at load
// and not by a filtered call; "Flush" decides whether a line reaches the
// file before the process ends.
TEST(DbgLogKeptOpenFile, OpenedAtFirstWrittenLineAndFlushedOnRequest) {
    // The row with 2 shows that an out-of-range Flush counts as off.
    const struct {
        const char* flush;
        bool flushed;
    } cases[] = {{"0", false}, {"1", true}, {"2", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("Flush=") + c.flush);
        CaseDir dir(caseName(c.flush));
        const std::wstring log = dir / L"log.txt";
        writeFile(log, "stale\r\n");
        Host host(caseName(c.flush) + "_host",
                  ini("Destination=2\r\nLevel=0\r\nTimeDateFormat=0\r\nFlush=" +
                      std::string(c.flush) + "\r\nLogFile=" + dbglog_test::narrow(log) + "\r\n")
                      .c_str());
        // Level=0 filters the TRC line, so the first peek sees the file before any written line
        // and the second sees it right after one, with the process still running.
        const ChildRun run = host.run(
            {L"tid", L"w", L"3", L"filtered", L"peek", log, L"w", L"0", L"kept", L"peek", log});
        const std::string line = textMode(expectedLine(tidOf(run), "", 0, "kept"));
        const auto peeks = run.values("peek");
        ASSERT_EQ(peeks.size(), 2u);
        // "stale" with CR LF is 5 + 2 = 7 bytes, so the filtered call has neither opened nor
        // emptied the file.
        EXPECT_EQ(peeks[0], "7");  // still the stale content
        // A size of 0 shows that the file has been opened and emptied while the line still waits
        // in the buffer.
        EXPECT_EQ(peeks[1], c.flushed ? std::to_string(line.size()) : "0");
        std::string content;
        ASSERT_TRUE(readFile(log, &content));
        EXPECT_EQ(content, line);  // closed and flushed when the process ended
    }
}

// Without "Flush" the lines wait in the stream's buffer; they reach the file
// when the process ends, whether it returns from main or calls ExitProcess.
TEST(DbgLogKeptOpenFile, ClosedWhenTheProcessEnds) {
    // An empty ending lets the host run off the end of its step list and return from main.
    const struct {
        const char* name;
        std::vector<std::wstring> ending;
    } cases[] = {{"return", {}}, {"exit_process", {L"exit"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaseDir dir(caseName(c.name));
        const std::wstring log = dir / L"log.txt";
        Host host(caseName(c.name) + "_host",
                  ini("Destination=2\r\nLevel=3\r\nTimeDateFormat=0\r\nLogFile=" +
                      dbglog_test::narrow(log) + "\r\n")
                      .c_str());
        std::vector<std::wstring> steps = {L"tid", L"w", L"0", L"one", L"w", L"1", L"two"};
        // The ending goes last, since "exit" stops the host without looking at any further step.
        steps.insert(steps.end(), c.ending.begin(), c.ending.end());
        const ChildRun run = host.run(steps);
        std::string content;
        ASSERT_TRUE(readFile(log, &content));
        EXPECT_EQ(content, textMode(expectedLine(tidOf(run), "", 0, "one") +
                                    expectedLine(tidOf(run), "", 1, "two")));
    }
}

// A first open that fails drops every line of the process: the open is not
// tried again, even once the path would work.
TEST(DbgLogKeptOpenFile, FailedOpenDropsTheWholeProcess) {
    CaseDir dir(caseName());
    // A plain file takes the place of the folder, so a path that runs through it cannot be
    // created.
    writeFile(dir / L"blocker", "a file where a folder would have to be");
    const std::wstring good = dir / L"good";
    Host host(
        caseName() + "_host",
        ini("Destination=2\r\nLevel=3\r\nTimeDateFormat=0\r\nLogFile=%BW_LOG_DIR%\\log.txt\r\n")
            .c_str());
    // The settings name a variable, so the path can change inside one process: first through the
    // blocker, then to a folder that could be made.
    const ChildRun run = host.run({L"setenv", L"BW_LOG_DIR", dir / L"blocker", L"w", L"0", L"lost",
                                   L"setenv", L"BW_LOG_DIR", good, L"w", L"0", L"lost too"});
    ASSERT_EQ(run.results.size(), 2u);
    EXPECT_GT(run.results[0], 0);  // composed all the same
    // The log creates folders it needs, as CreatesMissingDirectoryChain shows, so a second attempt
    // would have left this file behind.
    EXPECT_FALSE(fileExists(good + L"\\log.txt"));
    EXPECT_FALSE(fileExists(dir / L"blocker\\log.txt"));
}

// ---------------------------------------------------------------------------
// "Destination" 3: the log file opened for each line.

TEST(DbgLogPerLineFile, AppendsAcrossProcesses) {
    CaseDir dir(caseName());
    const std::wstring log = dir / L"log.txt";
    // Must still be at the head of the file at the end: this destination appends, where
    // destination 2 empties.
    writeFile(log, "earlier\r\n");
    Host host(caseName() + "_host", ini("Destination=3\r\nLevel=3\r\nTimeDateFormat=0\r\nLogFile=" +
                                        dbglog_test::narrow(log) + "\r\n")
                                        .c_str());
    const ChildRun first = host.run({L"tid", L"w", L"0", L"one", L"w", L"2", L"two"});
    const ChildRun second = host.run({L"tid", L"w", L"1", L"three"});
    std::string content;
    ASSERT_TRUE(readFile(log, &content));
    // Each line is composed with the thread id of its own run, since the two processes report
    // different ones.
    EXPECT_EQ(content, "earlier\r\n" + textMode(expectedLine(tidOf(first), "", 0, "one") +
                                                expectedLine(tidOf(first), "", 2, "two") +
                                                expectedLine(tidOf(second), "", 1, "three")));
}

// Each line is closed before the call returns, so it is in the file at once
// even without "Flush".
TEST(DbgLogPerLineFile, EachLineIsInTheFileWhenTheCallReturns) {
    CaseDir dir(caseName());
    // Neither folder exists yet, so opening per line has to create the chain too.
    const std::wstring log = dir / L"x\\y\\log.txt";
    Host host(caseName() + "_host", ini("Destination=3\r\nLevel=3\r\nTimeDateFormat=0\r\nLogFile=" +
                                        dbglog_test::narrow(log) + "\r\n")
                                        .c_str());
    const ChildRun run = host.run(
        {L"tid", L"peek", log, L"w", L"0", L"one", L"peek", log, L"w", L"0", L"two", L"peek", log});
    const std::string one = textMode(expectedLine(tidOf(run), "", 0, "one"));
    const std::string two = textMode(expectedLine(tidOf(run), "", 0, "two"));
    // The three sizes are taken while the host runs: -1 before any line, then one line, then the
    // sum of both. A buffered line would leave a size behind.
    EXPECT_EQ(run.values("peek"),
              (std::vector<std::string>{"-1", std::to_string(one.size()),
                                        std::to_string(one.size() + two.size())}));
    std::string content;
    ASSERT_TRUE(readFile(log, &content));
    EXPECT_EQ(content, one + two);
}

// A failed open drops that line and the lines of the next second without
// another open (a log path that cannot work costs the audio thread one tick
// read per line); the first line after that second tries again, so a file
// that was briefly locked or a folder made later gets its lines again.
TEST(DbgLogPerLineFile, AFailedOpenIsRetriedAtMostOnceASecond) {
    CaseDir dir(caseName());
    writeFile(dir / L"blocker", "a file where a folder would have to be");
    // Not created here: the log makes the folder itself when the later attempt succeeds.
    const std::wstring good = dir / L"good";
    Host host(
        caseName() + "_host",
        ini("Destination=3\r\nLevel=3\r\nTimeDateFormat=0\r\nLogFile=%BW_LOG_DIR%\\log.txt\r\n")
            .c_str());
    // "dropped" already has a usable path but falls within the second after the failure. The pause
    // of 1100 ms passes that second, so "found" opens the file, and "kept" shows that a success
    // brings no new wait.
    const ChildRun run = host.run({L"tid",        L"setenv", L"BW_LOG_DIR", dir / L"blocker",
                                   L"w",          L"0",      L"lost",       L"setenv",
                                   L"BW_LOG_DIR", good,      L"w",          L"0",
                                   L"dropped",    L"sleep",  L"1100",       L"w",
                                   L"0",          L"found",  L"w",          L"0",
                                   L"kept"});
    std::string content;
    ASSERT_TRUE(readFile(good + L"\\log.txt", &content));
    EXPECT_EQ(content, textMode(expectedLine(tidOf(run), "", 0, "found") +
                                expectedLine(tidOf(run), "", 0, "kept")));
    // Every line is still composed and its length returned.
    const std::vector<std::string> results = run.values("r");
    // Four writes, four results: "lost" and "dropped" return a length like the others, so a caller
    // cannot tell from the result that a line did not reach the file.
    ASSERT_EQ(results.size(), 4u);
    for (const std::string& r : results) {
        EXPECT_NE(r, "0");
    }
}

TEST(DbgLogPerLineFile, DefaultLogFileUnderLocalAppData) {
    const std::wstring log = defaultLogFile();
    ASSERT_FALSE(log.empty());
    // A percent sign left in the path means that the variable was not expanded, and the test would
    // look in the wrong place.
    ASSERT_EQ(log.find(L'%'), std::wstring::npos) << "LocalAppData is not set";
    // Lines are appended here, so a file from an earlier run would put its content before the
    // expected line.
    dbglog_test::removeFile(log);
    Host host(caseName(), ini("Destination=3\r\nLevel=3\r\nTimeDateFormat=0\r\n").c_str());
    const ChildRun run = host.run({L"tid", L"w", L"0", L"default place"});
    std::string content;
    ASSERT_TRUE(readFile(log, &content)) << dbglog_test::narrow(log);
    EXPECT_EQ(content, textMode(expectedLine(tidOf(run), "", 0, "default place")));
    // Leaves the place empty for NothingIsWrittenWithoutAnEnabledDestination, which requires that
    // this file does not exist.
    dbglog_test::removeFile(log);
}

// "LogFile" holds at most 259 characters; a longer value is cut there.
TEST(DbgLogPerLineFile, LongLogFileValueIsCutAt259Characters) {
    CaseDir dir(caseName());
    std::wstring path = dir.path();
    // Pads the path to exactly 259 characters. The folder name takes 47 here, so 212 letters are
    // added; a folder path beyond 259 would make the subtraction wrap.
    path.append(259 - path.size(), L'n');
    // Four characters over the limit, so the cut takes off exactly the extension and leaves path.
    const std::wstring value = path + L".txt";
    Host host(caseName() + "_host", ini("Destination=3\r\nLevel=3\r\nTimeDateFormat=0\r\nLogFile=" +
                                        dbglog_test::narrow(value) + "\r\n")
                                        .c_str());
    host.run({L"w", L"0", L"cut path"});
    EXPECT_TRUE(fileExists(path));
    // Together with the check above it shows that the value was shortened, not refused and not
    // used in full.
    EXPECT_FALSE(fileExists(value));
}

// An expanded path longer than 259 characters is not opened, even where the
// folder exists.
TEST(DbgLogPerLineFile, OverlongExpandedPathIsNotOpened) {
    CaseDir dir(caseName());
    // The folder path has 42 characters, so deep has 42 + 120 + 1 + 120 = 283. The LogFile value
    // itself stays short, which keeps the cut of the previous test out of play.
    const std::wstring deep =
        dir.path() + std::wstring(120, L'd') + L"\\" + std::wstring(120, L'e');
    // The prefix lifts the usual path length limit. The two levels are made one after the other
    // because CreateDirectoryW creates only the last part of a path.
    ASSERT_TRUE(
        CreateDirectoryW((L"\\\\?\\" + dir.path() + std::wstring(120, L'd')).c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + deep).c_str(), nullptr));
    // The 8 characters are the file name with its backslash: 283 + 8 = 291.
    ASSERT_GT(deep.size() + 8, 259u);
    Host host(caseName() + "_host",
              ini("Destination=3\r\nLevel=3\r\nTimeDateFormat=0\r\nLogFile=%BW_DEEP%\\log.txt\r\n")
                  .c_str());
    const ChildRun run = host.run({L"setenv", L"BW_DEEP", deep, L"w", L"0", L"too long"});
    ASSERT_EQ(run.results.size(), 1u);
    EXPECT_GT(run.results[0], 0);
    // The prefix is needed here as well; without it a file that did exist could be reported as
    // absent because of the length of its path.
    EXPECT_FALSE(fileExists(L"\\\\?\\" + deep + L"\\log.txt"));
}

// ---------------------------------------------------------------------------
// Where the settings file is found.

struct FallbackIni {
    // Holds the settings file at the root of C: for as long as the object lives. The place is
    // shared by every host on the machine, so tests that rely on it being empty must not run at
    // the same time.
    explicit FallbackIni(const std::string& body) { writeFile(L"C:\\DbgLog.ini", body); }
    // Removes the file also when a failed assertion leaves the test early; otherwise later cases
    // without settings of their own would pick it up.
    ~FallbackIni() { dbglog_test::removeFile(L"C:\\DbgLog.ini"); }
};

// The two settings differ in what can be seen from outside, so the outcome tells which file was
// read.
const char* const kWriteToStderr = "[LOG]\r\nDestination=4\r\nLevel=3\r\nTimeDateFormat=0\r\n";
const char* const kWriteNothing = "[LOG]\r\nDestination=0\r\nLevel=3\r\n";

TEST(DbgLogSettingsFile, BesideTheExecutableElseAtTheRootOfC) {
    // The last row matters most: a file beside the host that switches the log off is still the one
    // that counts, and the fallback is not consulted because nothing was written.
    const struct {
        const char* name;
        const char* beside;    // null: none beside the host
        const char* fallback;  // null: no C:\DbgLog.ini
        bool written;
    } cases[] = {
        {"beside_only", kWriteToStderr, nullptr, true},
        {"fallback_only", nullptr, kWriteToStderr, true},
        {"beside_wins", kWriteToStderr, kWriteNothing, true},
        {"beside_wins_off", kWriteNothing, kWriteToStderr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so the fallback file of one row is gone before the next row
        // starts.
        std::unique_ptr<FallbackIni> fallback;
        if (c.fallback)
            fallback = std::make_unique<FallbackIni>(c.fallback);
        Host host(caseName(c.name), c.beside);
        const ChildRun run = host.run({L"tid", L"w", L"0", L"found"});
        const std::string line = expectedLine(tidOf(run), "", 0, "found");
        // The result and the stream have to agree: a full line with its length, or 0 and nothing.
        EXPECT_EQ(run.results, (std::vector<int>{c.written ? static_cast<int>(line.size()) : 0}));
        EXPECT_EQ(run.err, c.written ? textMode(line) : "");
    }
}

// Loaded into a host from another folder, the log reads the settings beside
// the host's executable, never beside its own DLL.
TEST(DbgLogSettingsFile, DllReadsTheSettingsBesideTheHost) {
    // Starts without settings, so that the only ones present in the first run are those beside the
    // DLL.
    Host host(caseName(), nullptr);
    const std::wstring dll = dbglog_test::installProbeDll(host.dir / L"lib");
    ASSERT_FALSE(dll.empty());
    writeFile(host.dir / L"lib\\DbgLog.ini", kWriteToStderr);

    const ChildRun beside_dll = host.run({L"dll", dll, L"0", L"from the dll"});
    // Exactly one 0 also proves that the DLL was loaded and called, since the host reports -1 when
    // it cannot load it or find the export.
    EXPECT_EQ(beside_dll.results, (std::vector<int>{0}));
    EXPECT_EQ(beside_dll.err, "");

    // Added between the runs, with the file beside the DLL left in place. The second process
    // differs from the first in this file alone.
    writeFile(host.dir / L"DbgLog.ini", kWriteToStderr);
    const ChildRun beside_host = host.run({L"tid", L"dll", dll, L"0", L"from the dll"});
    const std::string line = expectedLine(tidOf(beside_host), "", 0, "from the dll");
    // The DLL's site has the same text and position as the host's own, so the usual expected line
    // fits.
    EXPECT_EQ(beside_host.results, (std::vector<int>{static_cast<int>(line.size())}));
    EXPECT_EQ(beside_host.err, textMode(line));
}

// ---------------------------------------------------------------------------
// Several threads making their first call at the same moment: the settings,
// the start tick and the kept-open file come into being once, every line is
// whole and none is lost.

TEST(DbgLogThreads, SimultaneousFirstCalls) {
    const int kThreads = 8;
    const int kLines = 40;
    // The same checks run for each destination that leaves text behind; only the source of that
    // text differs.
    const struct {
        const char* name;
        const char* destination;
    } cases[] = {{"kept_open", "2"}, {"per_line", "3"}, {"stderr", "4"}};
    const std::regex shape(
        R"( \[TID: (\d+)\] (\d+)\.(\d\d\d): CUlmKORDEXAPO\(252\):  \[ERR\] \(CUlmKORDEXAPO::APOProcess\): thread (\d+) line (\d+)\r)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaseDir dir(caseName(c.name));
        const std::wstring log = dir / L"log.txt";
        // Time format 3 is chosen because its start tick is set by the first stamped line, which
        // several threads reach together here.
        Host host(caseName(c.name) + "_host", ini(std::string("Destination=") + c.destination +
                                                  "\r\nLevel=0\r\nTimeDateFormat=3\r\nLogFile=" +
                                                  dbglog_test::narrow(log) + "\r\n")
                                                  .c_str());
        const ChildRun run =
            host.run({L"threads", std::to_wstring(kThreads), std::to_wstring(kLines)});
        // One result per line, 8 * 40 = 320, printed by the host after its threads have ended.
        ASSERT_EQ(run.results.size(), static_cast<size_t>(kThreads * kLines));
        for (int result : run.results)
            EXPECT_GT(result, 0);

        // For destination 4 the text is the error stream itself. For the file destinations that
        // stream must be empty and the text comes from the log.
        std::string content = run.err;
        if (std::string(c.destination) != "4") {
            EXPECT_EQ(run.err, "");
            ASSERT_TRUE(readFile(log, &content));
        }
        // Thread and line number of each line read. A failed insertion means that the same line
        // was written twice.
        std::set<std::pair<int, int>> seen;
        std::map<std::string, int> threadOfTid;
        long smallest = -1;
        size_t start = 0;
        int lines = 0;
        while (start < content.size()) {
            const size_t end = content.find('\n', start);
            ASSERT_NE(end, std::string::npos) << "unterminated tail";
            const std::string line = content.substr(start, end - start);
            start = end + 1;
            ++lines;
            std::smatch match;
            ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
            const long ms = std::stol(match[2].str()) * 1000 + std::stol(match[3].str());
            EXPECT_LT(ms, 60000) << line;  // a start tick taken late would wrap around
            // -1 stands for no line yet, since 0 is a real stamp and the very one expected at the
            // end.
            smallest = smallest < 0 ? ms : std::min(smallest, ms);
            const int thread = std::stoi(match[4].str());
            EXPECT_TRUE(seen.insert({thread, std::stoi(match[5].str())}).second)
                << "twice: " << line;
            // emplace keeps an existing entry and returns it, so the comparison is with the thread
            // first seen under this id. The ids cannot repeat: the host releases its threads only
            // when all of them exist.
            const auto known = threadOfTid.emplace(match[1].str(), thread);
            EXPECT_EQ(known.first->second, thread) << "one thread id per thread: " << line;
        }
        // The line count and the number of different pairs must both be 320; together they exclude
        // lost, doubled and foreign lines.
        EXPECT_EQ(lines, kThreads * kLines);
        EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
        EXPECT_EQ(smallest, 0);  // the thread that took the start tick shows 0.000
    }
}

// Eight threads writing thousands of long lines each, to the kept-open file
// and to the file opened per line: every line arrives once, whole, in its
// thread's order, never mixed with another.
TEST(DbgLogThreads, ThousandsOfLinesFromEightThreads) {
    // 8 * 2000 = 16000 lines for each destination.
    const int kThreads = 8;
    const int kLines = 2000;
    const int kPad = 300;  // lines of about 400 characters, below the cut
    const struct {
        const char* name;
        const char* destination;
    } cases[] = {{"kept_open", "2"}, {"per_line", "3"}};
    // There is no stamp in this format, and the letters at the end are a group of their own, so
    // that the padding can be checked against the thread number.
    const std::regex shape(
        R"( \[TID: (\d+)\] CUlmKORDEXAPO\(252\):  \[ERR\] \(CUlmKORDEXAPO::APOProcess\): thread (\d+) line (\d+) ([a-z]+)\r)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaseDir dir(caseName(c.name));
        const std::wstring log = dir / L"log.txt";
        Host host(caseName(c.name) + "_host", ini(std::string("Destination=") + c.destination +
                                                  "\r\nLevel=0\r\nTimeDateFormat=0\r\nLogFile=" +
                                                  dbglog_test::narrow(log) + "\r\n")
                                                  .c_str());
        // "pad" has to come before "threads", because the host applies its steps in order.
        const ChildRun run = host.run({L"pad", std::to_wstring(kPad), L"threads",
                                       std::to_wstring(kThreads), std::to_wstring(kLines)});
        ASSERT_EQ(run.results.size(), static_cast<size_t>(kThreads * kLines));
        int refused = 0;
        // Counts results that mean not written or cut: 0 or less, or the 512 that a cut line
        // returns. A padded line stays below that.
        for (int result : run.results)
            refused += result <= 0 || result == 512;
        EXPECT_EQ(refused, 0) << "lines not written whole";

        std::string content;
        ASSERT_TRUE(readFile(log, &content));
        // The line number expected next from each thread. The threads may interleave in any way,
        // but each one's own lines must come in order.
        std::vector<int> nextLine(kThreads, 0);
        int lines = 0;
        int bad = 0;
        size_t start = 0;
        while (start < content.size()) {
            // An unterminated tail is taken as a line here, so that it is counted and reported and
            // does not end the test.
            size_t end = content.find('\n', start);
            if (end == std::string::npos)
                end = content.size();
            const std::string line = content.substr(start, end - start);
            start = end + 1;
            ++lines;
            std::smatch match;
            if (!std::regex_match(line, match, shape)) {
                // Only the first three bad lines are printed, while the count goes on; with
                // thousands of lines the report would be unreadable.
                if (++bad <= 3)
                    ADD_FAILURE() << "cut or mixed line: " << line.substr(0, 200);
                continue;
            }
            const int thread = std::stoi(match[2].str());
            const std::string pad = match[4].str();
            // The range test comes first because the last condition indexes with the thread
            // number. Thread 3, for example, must bring 300 times the letter d, and one foreign
            // letter gives a mixed line away.
            if (thread < 0 || thread >= kThreads ||
                pad != std::string(kPad, static_cast<char>('a' + thread)) ||
                std::stoi(match[3].str()) != nextLine[static_cast<size_t>(thread)]) {
                if (++bad <= 3)
                    ADD_FAILURE() << "out of order or mixed: " << line.substr(0, 120);
                // The expected number does not advance here, so a single lost line makes the later
                // lines of that thread count as bad too.
                continue;
            }
            ++nextLine[static_cast<size_t>(thread)];
        }
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(lines, kThreads * kLines);
        // Finds a thread whose last lines are absent, which the order check alone would not
        // notice.
        for (int t = 0; t < kThreads; ++t)
            EXPECT_EQ(nextLine[static_cast<size_t>(t)], kLines) << "lines of thread " << t;
    }
}

// Settings and log files a machine can hold, each a row: the host writes
// lines from one thread and then from several, and goes on (every call
// returns, the program ends normally); a log file that may not be written
// stays as it was.
TEST(DbgLogFaults, TheHostGoesOnWhateverTheSettingsAndTheFile) {
    std::string garbage;
    for (int i = 0; i < 65536; ++i)
        garbage += static_cast<char>((i * 7919) % 251);
    // Far beyond the 259 characters that the log keeps of a LogFile value.
    const std::string longValue(100000, 'x');
    struct Row {
        const char* name;
        std::string settings;
        bool readOnlyLog;
    };
    // All kinds are let through and the stamp is off, so the rows built with it differ only in the
    // destination and the log path.
    const auto fileRow = [](const char* destination, const std::string& logFile) {
        return ini(std::string("Destination=") + destination +
                   "\r\nLevel=3\r\nTimeDateFormat=0\r\nLogFile=" + logFile + "\r\n");
    };
    for (const char* destination : {"2", "3"}) {
        SCOPED_TRACE(destination);
        CaseDir dir(caseName(std::string("files_") + destination));
        writeFile(dir / L"blocker", "a file where a folder would have to be");
        const std::string logPath = dbglog_test::narrow(dir / L"readonly.txt");
        // Built anew for each destination, since the settings texts contain its number and paths
        // in its folder.
        const std::vector<Row> rows = {
            {"garbage", garbage, false},
            {"garbage after the section",
             "[LOG]\r\nDestination=" + std::string(destination) + "\r\nLevel=3\r\n" + garbage,
             false},
            {"a 100000-character LogFile", fileRow(destination, longValue), false},
            {"a 100000-character line", fileRow(destination, "C:\\x.txt") + longValue, false},
            {"a log path that cannot be created",
             fileRow(destination, dbglog_test::narrow(dir / L"blocker\\sub\\log.txt")), false},
            {"a read-only log file", fileRow(destination, logPath), true},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const std::wstring log = dir / L"readonly.txt";
            // Stays invalid for the rows that lock nothing, which the clean-up below uses to know
            // whether there is a handle to close.
            HANDLE holder = INVALID_HANDLE_VALUE;
            if (row.readOnlyLog) {
                // Wine maps the attribute to the file's mode bits, which do not
                // stop root; a handle that shares only reading stops every
                // writer, as the attribute does on Windows.
                writeFile(log, "kept\r\n");
                // Set after the content is written, because the attribute would stop this write as
                // well.
                ASSERT_TRUE(SetFileAttributesW(log.c_str(), FILE_ATTRIBUTE_READONLY));
                holder = CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
                ASSERT_NE(holder, INVALID_HANDLE_VALUE);
            }
            // The name starts with the destination and so differs from the "files_" folder that
            // holds the blocker and the log; creating the host must not empty that one.
            Host host(caseName(std::string(destination) + "_" + row.name), row.settings.c_str());
            // One thread first, then four at once, then one line more, to show that the log can
            // still be called after the threads have met the fault.
            const ChildRun run = host.run({L"w", L"0", L"one", L"w", L"3", L"two", L"threads", L"4",
                                           L"50", L"w", L"1", L"end"});
            // 2 + 4 * 50 + 1 = 203 results, so every call has returned. Their values are left
            // open, because they depend on what the row's settings allow.
            EXPECT_EQ(run.values("r").size(), 3u + 4u * 50u);
            // Released only after the run, since the handle has to block writers for as long as
            // the host is working.
            if (holder != INVALID_HANDLE_VALUE)
                CloseHandle(holder);
            if (row.readOnlyLog) {
                std::string content;
                EXPECT_TRUE(readFile(log, &content));
                // Neither emptied nor appended to, whichever of the two file modes the row used.
                EXPECT_EQ(content, "kept\r\n");
                // Windows does not delete a file with the read-only attribute, so it is cleared to
                // let the next run remove this folder.
                SetFileAttributesW(log.c_str(), FILE_ATTRIBUTE_NORMAL);
            }
        }
    }
}

}  // namespace

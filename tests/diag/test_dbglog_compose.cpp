// The line layout of the debug log, composed in this process without any
// settings file: the position, kind and message pieces, the cut at 510
// characters plus the line feed, the time stamps and the elapsed-time stamp.
#include "diag/dbg_log.h"

#include <windows.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <regex>
#include <string>

namespace {

// Hands sites and printf arguments straight to the composer and compares the result and the text
// with what the rules predict. The compose helper makes the call. A case then builds the expected
// line from threadTag and digits, or matches a pattern where a clock takes part. The elapsed stamp
// is also checked on its own through dbglog_detail::formatElapsed. Expected texts must be built on
// the thread that composes, because that thread's id stands in the line.
const wchar_t kFunction[] = L" (CUlmKORDEXAPO::APOProcess)";

// Both values are needed to recognise a cut. A whole line has a result equal to the text's length,
// line feed included, while a cut line has 511 characters and the result 512.
struct Composed {
    int32_t result;
    std::wstring text;
};

// The format must stay the last named parameter, since va_start takes the variable arguments from
// behind it. It may be null, which NullTextsCountAsEmpty uses.
Composed compose(const DbgLogSite& site, uint32_t sourceFileFormat, uint32_t timeDateFormat,
                 const wchar_t* format, ...) {
    wchar_t line[DBGLOG_LINE_CHARS];
    // Garbage beforehand: the composer must start from a zeroed buffer itself.
    wmemset(line, L'#', DBGLOG_LINE_CHARS);
    va_list args;
    va_start(args, format);
    const int32_t result =
        dbglog_detail::composeLine(line, site, sourceFileFormat, timeDateFormat, format, args);
    va_end(args);
    // The length search stops at the buffer's end, so a line left without a terminator comes back
    // with '#' filling in it and fails the comparison instead of being read past the buffer.
    return {result, std::wstring(line, wcsnlen(line, DBGLOG_LINE_CHARS))};
}

// The tag's length follows the number of digits in the id: 1234 gives 13 characters. Cases near
// the limit therefore subtract the measured header size and don't count on a fixed one.
std::wstring threadTag() { return L" [TID: " + std::to_wstring(GetCurrentThreadId()) + L"] "; }

// The repeating digits make a cut visible by its last character; digits(12) is "012345678901".
std::wstring digits(size_t count) {
    std::wstring text;
    for (size_t i = 0; i < count; ++i) {
        text.push_back(static_cast<wchar_t>(L'0' + i % 10));
    }
    return text;
}

// Each wide character gives exactly one byte, with '?' for anything beyond ASCII, so lengths and
// positions stay the same for the patterns.
std::string narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

// The two spaces after "(252):" are the places before and after an empty context. The function
// text brings its own leading space and is followed by ": ".
TEST(DbgLogCompose, LineLayoutOfTheApoTraceLine) {
    const DbgLogSite site{L"CUlmKORDEXAPO", 252, kFunction, L"", DBGLOG_TRC};
    const Composed line = compose(site, 0, 0, L"processUlmAPO !!!!!");
    const std::wstring expected =
        threadTag() +
        L"CUlmKORDEXAPO(252):  [TRC] (CUlmKORDEXAPO::APOProcess): processUlmAPO !!!!!\n";
    EXPECT_EQ(line.text, expected);
    EXPECT_EQ(line.result, static_cast<int32_t>(expected.size()));
}

TEST(DbgLogCompose, ContextStandsBetweenPositionAndKind) {
    // The site's initialiser names the function before the context, but the line prints the
    // context first, ahead of the kind. The line number is signed, so -7 is printed as it is.
    const DbgLogSite site{L"worker", -7, L"", L"ctx", DBGLOG_WRN};
    const Composed line = compose(site, 0, 0, L"m");
    EXPECT_EQ(line.text, threadTag() + L"worker(-7): ctx [WRN]: m\n");
}

TEST(DbgLogCompose, KindTexts) {
    const struct {
        int32_t kind;
        const wchar_t* text;
    } cases[] = {
        {DBGLOG_ERR, L"[ERR]"}, {DBGLOG_WRN, L"[WRN]"}, {DBGLOG_INF, L"[INF]"},
        {DBGLOG_TRC, L"[TRC]"}, {4, L"[???]"},          {-1, L"[???]"},
    };
    for (const auto& c : cases) {
        const DbgLogSite site{L"f", 1, L"", L"", c.kind};
        const Composed line = compose(site, 0, 0, L"x");
        EXPECT_EQ(line.text, threadTag() + L"f(1):  " + c.text + L": x\n") << "kind " << c.kind;
    }
}

TEST(DbgLogCompose, SourceFileFormatCutsAtTheLastBackslash) {
    const struct {
        const wchar_t* file;
        uint32_t format;
        const wchar_t* written;
    } cases[] = {
        {L"C:\\src\\apo\\CUlmKORDEXAPO.cpp", 0, L"CUlmKORDEXAPO.cpp"},
        {L"C:\\src\\apo\\CUlmKORDEXAPO.cpp", 1, L"C:\\src\\apo\\CUlmKORDEXAPO.cpp"},
        {L"CUlmKORDEXAPO", 0, L"CUlmKORDEXAPO"},
        {L"CUlmKORDEXAPO", 1, L"CUlmKORDEXAPO"},
        // Only a backslash separates: a forward slash stays part of the name.
        {L"src/apo/CUlmKORDEXAPO.cpp", 0, L"src/apo/CUlmKORDEXAPO.cpp"},
        {L"a\\b/c\\d.cpp", 0, L"d.cpp"},
        {L"dir\\", 0, L""},
        {nullptr, 0, L""},
    };
    for (const auto& c : cases) {
        // The last two rows leave nothing before "(10)": a path that ends in a backslash has an
        // empty name, and a null file counts as empty.
        const DbgLogSite site{c.file, 10, L"", L"", DBGLOG_ERR};
        const Composed line = compose(site, c.format, 0, L"x");
        EXPECT_EQ(line.text, threadTag() + c.written + L"(10):  [ERR]: x\n")
            << narrow(c.file ? c.file : L"(null)") << " format " << c.format;
    }
}

// In wide formats of the Microsoft runtime, %s takes wide text just as %ls does, so both arguments
// here are wide. The %% takes no argument, which leaves 255 for %x, printed as ff.
TEST(DbgLogCompose, MessageTakesPrintfArguments) {
    const DbgLogSite site{L"f", 1, L"", L"", DBGLOG_ERR};
    const Composed line =
        compose(site, 0, 0, L"%d|%ls|%s|%03u|%%|%x", 42, L"wide", L"also wide", 7u, 255u);
    EXPECT_EQ(line.text, threadTag() + L"f(1):  [ERR]: 42|wide|also wide|007|%|ff\n");
}

TEST(DbgLogCompose, NullTextsCountAsEmpty) {
    const DbgLogSite site{nullptr, 3, nullptr, nullptr, DBGLOG_INF};
    const Composed line = compose(site, 0, 0, nullptr);
    EXPECT_EQ(line.text, threadTag() + L"(3):  [INF]: \n");
    EXPECT_EQ(line.result, static_cast<int32_t>(line.text.size()));
}

// Lines around the limit: up to 510 characters before the line feed stay
// whole; from 511 on the line is cut to its first 510 characters plus the
// line feed, with the result 512.
TEST(DbgLogCompose, CutAt510CharactersPlusLineFeed) {
    const DbgLogSite site{L"CUlmKORDEXAPO", 252, kFunction, L"", DBGLOG_TRC};
    const std::wstring header =
        threadTag() + L"CUlmKORDEXAPO(252):  [TRC] (CUlmKORDEXAPO::APOProcess): ";
    // The limit lies between 510 and 511. The totals 0 and 1 are shorter than the header and are
    // skipped below; without the skip, the unsigned subtraction for the message length would wrap
    // to a huge count.
    const size_t cases[] = {0, 1, 509, 510, 511, 512, 600, 2000};
    for (size_t total : cases) {
        if (total < header.size()) {
            continue;
        }
        const std::wstring message = digits(total - header.size());
        const Composed line = compose(site, 0, 0, L"%ls", message.c_str());
        const std::wstring full = header + message;
        // At a total of 510 the result is 511, and at 511 it is 512, yet both texts are 511
        // characters long. Only the result tells the whole line from the cut one.
        if (total <= 510) {
            EXPECT_EQ(line.text, full + L"\n") << "text of " << total;
            EXPECT_EQ(line.result, static_cast<int32_t>(total + 1)) << "text of " << total;
        } else {
            EXPECT_EQ(line.text, full.substr(0, 510) + L"\n") << "text of " << total;
            EXPECT_EQ(line.result, 512) << "text of " << total;
        }
    }
}

TEST(DbgLogCompose, SixHundredCharacterMessage) {
    const DbgLogSite site{L"CUlmKORDEXAPO", 252, kFunction, L"", DBGLOG_TRC};
    const std::wstring message = digits(600);
    // The digits serve as the format itself here, which works because they contain no percent
    // sign.
    const Composed line = compose(site, 0, 0, message.c_str());
    EXPECT_EQ(line.result, 512);
    ASSERT_EQ(line.text.size(), 511u);
    EXPECT_EQ(line.text.back(), L'\n');
    EXPECT_EQ(line.text.find(L'\n'), 510u);
}

// A header piece that does not fit is cut at the end of the buffer the same
// way, and no message follows.
TEST(DbgLogCompose, OverlongHeaderPiecesAreCut) {
    // At 700 characters the text passes the limit alone, whichever piece carries it. The sites
    // keep bare pointers into this string, so it must outlive the loop.
    const std::wstring longText = digits(700);
    const struct {
        const char* name;
        DbgLogSite site;
        std::wstring before;
    } cases[] = {
        {"file", {longText.c_str(), 5, L"", L"", DBGLOG_ERR}, threadTag() + longText},
        {"context",
         {L"f", 5, L"", longText.c_str(), DBGLOG_ERR},
         threadTag() + L"f(5): " + longText},
        {"function",
         {L"f", 5, longText.c_str(), L"", DBGLOG_ERR},
         threadTag() + L"f(5):  [ERR]" + longText},
    };
    for (const auto& c : cases) {
        const Composed line = compose(c.site, 1, 0, L"MESSAGE");
        EXPECT_EQ(line.result, 512) << c.name;
        EXPECT_EQ(line.text, c.before.substr(0, 510) + L"\n") << c.name;
        EXPECT_EQ(line.text.find(L"MESSAGE"), std::wstring::npos) << c.name;
    }
}

// A header that ends exactly at 511 characters leaves no room for the line
// feed: cut, even with an empty message.
TEST(DbgLogCompose, HeaderReaching511CharactersIsCut) {
    // Everything but the file name is fixed for a given thread. With a 13-character tag this is 26
    // characters, so a name of 485 brings the header to 511 and one of 484 brings it to 510. The
    // first loses its final space to the line feed; the second stays whole with the result 511.
    const std::wstring fixed = threadTag() + L"(1):  [ERR]: ";
    const std::wstring file = digits(511 - fixed.size());
    const DbgLogSite site{file.c_str(), 1, L"", L"", DBGLOG_ERR};
    const Composed line = compose(site, 1, 0, L"");
    EXPECT_EQ(line.result, 512);
    EXPECT_EQ(line.text, (threadTag() + file + L"(1):  [ERR]: ").substr(0, 510) + L"\n");

    const std::wstring shorter = digits(510 - fixed.size());
    const DbgLogSite fits{shorter.c_str(), 1, L"", L"", DBGLOG_ERR};
    const Composed whole = compose(fits, 1, 0, L"");
    EXPECT_EQ(whole.result, 511);
    EXPECT_EQ(whole.text, threadTag() + shorter + L"(1):  [ERR]: \n");
}

// Milliseconds are left out because the clock readings around the call can differ in them.
std::string clockText(const SYSTEMTIME& t, bool withDate) {
    char text[32];
    if (withDate) {
        std::snprintf(text, sizeof text, "%02u/%02u %02u:%02u:%02u", t.wMonth, t.wDay, t.wHour,
                      t.wMinute, t.wSecond);
    } else {
        std::snprintf(text, sizeof text, "%02u:%02u:%02u", t.wHour, t.wMinute, t.wSecond);
    }
    return text;
}

// The stamps show the local clock: the time in the line is the one read just
// before or just after composing it (to the second).
TEST(DbgLogCompose, LocalTimeStamps) {
    const struct {
        uint32_t format;
        bool withDate;
    } cases[] = {{1, false}, {2, true}};
    const DbgLogSite site{L"f", 1, L"", L"", DBGLOG_ERR};
    for (const auto& c : cases) {
        SYSTEMTIME before;
        SYSTEMTIME after;
        // The second may change while the line is composed, so the stamp may equal either reading:
        // with 12:00:00 before and 12:00:01 after, both are accepted.
        GetLocalTime(&before);
        const Composed line = compose(site, 0, c.format, L"x");
        GetLocalTime(&after);
        const std::string text = narrow(line.text);
        const std::regex shape(
            c.withDate
                ? R"( \[TID: \d+\] (\d\d/\d\d \d\d:\d\d:\d\d)\.(\d\d\d): f\(1\):  \[ERR\]: x\n)"
                : R"( \[TID: \d+\] (\d\d:\d\d:\d\d)\.(\d\d\d): f\(1\):  \[ERR\]: x\n)");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, shape)) << text;
        const std::string clock = match[1].str();
        EXPECT_TRUE(clock == clockText(before, c.withDate) || clock == clockText(after, c.withDate))
            << clock << " vs " << clockText(before, c.withDate);
        EXPECT_EQ(line.result, static_cast<int32_t>(line.text.size()));
    }
}

TEST(DbgLogCompose, ElapsedStampIsSecondsAndMilliseconds) {
    const struct {
        uint32_t start;
        uint32_t now;
        const wchar_t* text;
    } cases[] = {
        {0, 0, L"0.000: "},
        {5000, 5000, L"0.000: "},
        {1000, 62234, L"61.234: "},
        {0, 999, L"0.999: "},
        {0, 1000, L"1.000: "},
        {0, 10, L"0.010: "},
        // The tick counter wraps after 49.7 days; the difference still counts on.
        {0xFFFFFF00u, 0x100u, L"0.512: "},
        {1, 0, L"4294967.295: "},
    };
    // Seconds aren't split into minutes: 62234 - 1000 = 61234 ms gives "61.234: ". Across the
    // wrap, 0x100 - 0xFFFFFF00 is 0x200 in 32 bits, or 512 ms, and from 1 to 0 the difference is
    // the largest value, 4294967295 ms.
    for (const auto& c : cases) {
        wchar_t out[32];
        const int written = dbglog_detail::formatElapsed(c.start, c.now, out, 32);
        EXPECT_STREQ(out, c.text) << c.start << " -> " << c.now;
        EXPECT_EQ(written, static_cast<int>(wcslen(c.text)));
    }
}

TEST(DbgLogCompose, ElapsedStampNeedsRoomForItsTerminator) {
    // Eight places hold seven characters and the terminator. "1.234: " just fits and returns 7,
    // whereas "61.234: " would need nine places and returns -1.
    wchar_t out[8];
    EXPECT_EQ(dbglog_detail::formatElapsed(0, 61234, out, 8), -1);  // "61.234: " is 8
    EXPECT_EQ(dbglog_detail::formatElapsed(0, 1234, out, 8), 7);
    EXPECT_STREQ(out, L"1.234: ");
}

TEST(DbgLogCompose, ElapsedStampInTheLine) {
    const DbgLogSite site{L"f", 1, L"", L"", DBGLOG_ERR};
    // Only the shape is checked, because the start tick belongs to the process and an earlier
    // stamp may already have set it.
    const Composed line = compose(site, 0, 3, L"x");
    const std::regex shape(R"( \[TID: \d+\] \d+\.\d\d\d: f\(1\):  \[ERR\]: x\n)");
    EXPECT_TRUE(std::regex_match(narrow(line.text), shape)) << narrow(line.text);
}

}  // namespace

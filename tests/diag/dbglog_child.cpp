// A small host program for the debug-log tests. The settings are read once
// per process, so every case runs this program afresh in a folder of its own
// with its own "DbgLog.ini" beside it. The command line is a list of steps:
//   site <file>              use <file> as the site's file text from now on
//   w <kind> <message>       write one line, print "r=<result>"
//   long <kind> <count>      write a message of <count> digits 0123456789...
//   sleep <ms>
//   setenv <name> <value>    "-" removes the variable
//   peek <path>              print "peek=<size>" of the file, -1 if missing
//   tid                      print "tid=<this thread's id>"
//   threads <n> <lines>      <n> threads released at once, each writing
//                            <lines> ERR lines "thread <t> line <i>"; prints
//                            "r=<result>" for every line, after all joined
//   pad <count>              thread lines from now on end in " " and <count>
//                            letters (one per thread: 'a' + t)
//   dll <path> <kind> <message>  write through a DLL that holds its own copy
//                            of the log (its settings belong to this process)
//   exit                     ExitProcess(0) on the spot
// Results go to stdout; stderr belongs to the log's destination 4.
#include "diag/dbg_log.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::wstring g_siteFile = L"CUlmKORDEXAPO";
int g_pad = 0;

int32_t writeLine(int32_t kind, const wchar_t* message) {
    const DbgLogSite site{g_siteFile.c_str(), 252, L" (CUlmKORDEXAPO::APOProcess)", L"", kind};
    return dbgLogWrite(site, L"%ls", message);
}

void printResult(int32_t result) {
    std::printf("r=%d\n", static_cast<int>(result));
    std::fflush(stdout);
}

struct ThreadJob {
    HANDLE go;
    HANDLE ready;  // signalled once every thread is about to wait for go
    LONG* waiting;
    int count;
    int thread;
    int lines;
    std::vector<int32_t> results;
};

DWORD WINAPI threadMain(LPVOID param) {
    auto* job = static_cast<ThreadJob*>(param);
    if (InterlockedIncrement(job->waiting) == job->count)
        SetEvent(job->ready);
    WaitForSingleObject(job->go, INFINITE);
    for (int i = 0; i < job->lines; ++i) {
        wchar_t message[600];
        int n = std::swprintf(message, 64, L"thread %d line %d", job->thread, i);
        if (g_pad > 0 && n > 0) {
            message[n++] = L' ';
            for (int k = 0; k < g_pad && n < 599; ++k)
                message[n++] = static_cast<wchar_t>(L'a' + job->thread % 26);
            message[n] = L'\0';
        }
        job->results[static_cast<size_t>(i)] = writeLine(DBGLOG_ERR, message);
    }
    return 0;
}

void runThreads(int count, int lines) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    LONG waiting = 0;
    std::vector<ThreadJob> jobs(static_cast<size_t>(count));
    std::vector<HANDLE> threads;
    for (int t = 0; t < count; ++t) {
        ThreadJob& job = jobs[static_cast<size_t>(t)];
        job.go = go;
        job.ready = ready;
        job.waiting = &waiting;
        job.count = count;
        job.thread = t;
        job.lines = lines;
        job.results.assign(static_cast<size_t>(lines), -1);
        threads.push_back(CreateThread(nullptr, 0, threadMain, &job, 0, nullptr));
    }
    // Every thread is at the event before it opens, so the first calls coincide.
    if (count > 0)
        WaitForSingleObject(ready, INFINITE);
    SetEvent(go);
    WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, INFINITE);
    for (HANDLE thread : threads) {
        CloseHandle(thread);
    }
    CloseHandle(go);
    CloseHandle(ready);
    for (const ThreadJob& job : jobs) {
        for (int32_t result : job.results) {
            printResult(result);
        }
    }
}

long long fileSize(const wchar_t* path) {
    HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return -1;
    }
    LARGE_INTEGER size{};
    GetFileSizeEx(file, &size);
    CloseHandle(file);
    return size.QuadPart;
}

using ProbeWrite = int (*)(int, const wchar_t*);

int32_t writeThroughDll(const wchar_t* path, int32_t kind, const wchar_t* message) {
    HMODULE module = LoadLibraryW(path);
    if (module == nullptr) {
        std::printf("dll=missing\n");
        return -1;
    }
    auto probe = reinterpret_cast<ProbeWrite>(
        reinterpret_cast<void*>(GetProcAddress(module, "dbglogProbeWrite")));
    if (probe == nullptr) {
        std::printf("dll=noexport\n");
        return -1;
    }
    return probe(kind, message);
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) {
        return 3;
    }
    for (int i = 1; i < argc; ++i) {
        const std::wstring step = argv[i];
        auto need = [&](int n) {
            if (i + n >= argc) {
                std::printf("bad=missing arguments\n");
                std::exit(2);
            }
        };
        if (step == L"site") {
            need(1);
            g_siteFile = argv[++i];
        } else if (step == L"w") {
            need(2);
            const int32_t kind = std::wcstol(argv[i + 1], nullptr, 10);
            printResult(writeLine(kind, argv[i + 2]));
            i += 2;
        } else if (step == L"long") {
            need(2);
            const int32_t kind = std::wcstol(argv[i + 1], nullptr, 10);
            const long count = std::wcstol(argv[i + 2], nullptr, 10);
            std::wstring message;
            for (long c = 0; c < count; ++c) {
                message.push_back(static_cast<wchar_t>(L'0' + c % 10));
            }
            printResult(writeLine(kind, message.c_str()));
            i += 2;
        } else if (step == L"sleep") {
            need(1);
            Sleep(static_cast<DWORD>(std::wcstol(argv[++i], nullptr, 10)));
        } else if (step == L"setenv") {
            need(2);
            const wchar_t* value = std::wcscmp(argv[i + 2], L"-") == 0 ? nullptr : argv[i + 2];
            SetEnvironmentVariableW(argv[i + 1], value);
            i += 2;
        } else if (step == L"peek") {
            need(1);
            std::printf("peek=%lld\n", fileSize(argv[++i]));
        } else if (step == L"tid") {
            std::printf("tid=%lu\n", static_cast<unsigned long>(GetCurrentThreadId()));
        } else if (step == L"threads") {
            need(2);
            runThreads(static_cast<int>(std::wcstol(argv[i + 1], nullptr, 10)),
                       static_cast<int>(std::wcstol(argv[i + 2], nullptr, 10)));
            i += 2;
        } else if (step == L"pad") {
            need(1);
            g_pad = static_cast<int>(std::wcstol(argv[++i], nullptr, 10));
        } else if (step == L"dll") {
            need(3);
            const int32_t kind = std::wcstol(argv[i + 2], nullptr, 10);
            printResult(writeThroughDll(argv[i + 1], kind, argv[i + 3]));
            i += 3;
        } else if (step == L"exit") {
            std::fflush(stdout);
            ExitProcess(0);
        } else {
            std::printf("bad=unknown step\n");
            return 2;
        }
        std::fflush(stdout);
    }
    LocalFree(argv);
    return 0;
}

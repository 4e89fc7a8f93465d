/*
 * Writes single lines to the process's standard handles and builds JSON string literals. printLine
 * and printError both go through writeTo, which chooses between the wide console call and UTF-8
 * bytes anew for each line and keeps no state. Output is best effort: a failed write is not
 * reported to the caller.
 */
#include "tools/config/console.h"

#include <windows.h>

#include <cstdio>

namespace bwconfig {

namespace {

void writeTo(DWORD which, const std::wstring& line) {
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::wstring text = line + L"\r\n";
    DWORD mode = 0;
    DWORD written = 0;
    // GetConsoleMode fails on a pipe or file, where WriteConsoleW cannot write either, so its
    // result picks the path.
    if (GetConsoleMode(handle, &mode)) {
        WriteConsoleW(handle, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    // Passing the length explicitly keeps the terminating null out of the count, so none reaches
    // the output.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()),
                                          nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return;
    }
    std::string utf8(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &utf8[0], bytes,
                        nullptr, nullptr);
    WriteFile(handle, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

}  // namespace

void printLine(const std::wstring& line) { writeTo(STD_OUTPUT_HANDLE, line); }

void printError(const std::wstring& line) {
    writeTo(STD_ERROR_HANDLE, L"brightwave-config: " + line);
}

std::wstring jsonString(const std::wstring& text) {
    std::wstring out = L"\"";
    for (const wchar_t c : text) {
        switch (c) {
        case L'"':
            out += L"\\\"";
            break;
        case L'\\':
            out += L"\\\\";
            break;
        case L'\n':
            out += L"\\n";
            break;
        case L'\r':
            out += L"\\r";
            break;
        case L'\t':
            out += L"\\t";
            break;
        default:
            if (c < 0x20) {
                wchar_t escaped[8];
                swprintf(escaped, 8, L"\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + L"\"";
}

}  // namespace bwconfig

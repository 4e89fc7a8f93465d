/*
 * Moves whole files between disk and memory for the parameter tools, reporting each failure as
 * false plus one message. Writing goes through bwtools::OutputFile, whose commit is reached only
 * after the last byte is accepted; reading stops at a byte limit.
 */
#include "tools/params/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/common/output_file.h"
#include "tools/common/quote_text.h"

namespace bwparams {

namespace {

std::string describe(const std::string& path, const char* what, int err) {
    return bwtools::escapeForMessage(path, 200) + ": " + what + ": " + std::strerror(err);
}

}  // namespace

bool writeFileAtomically(const std::string& path, const void* data, std::size_t size,
                         std::string& error) {
    bwtools::OutputFile file;
    if (!file.open(path, &error)) {
        return false;
    }
    const char* p = static_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        // write may take fewer bytes than asked, so p and left advance by what it took. An
        // interrupted call is repeated, and a return of 0 is reported as EIO because errno then
        // says nothing.
        const ssize_t n = write(file.fd(), p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = describe(path, "write failed", n < 0 ? errno : EIO);
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return file.commit(&error);
}

bool readTextFile(const std::string& path, std::string& text, std::string& error,
                  std::size_t maxBytes) {
    const std::string name =
        path == "-" ? std::string("<stdin>") : bwtools::escapeForMessage(path, 200);
    std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = name + ": cannot open: " + std::strerror(errno);
        return false;
    }
    text.clear();
    char buf[65536];
    std::size_t n = 0;
    bool tooLong = false;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) {
        // Tested before appending, so text never exceeds maxBytes. At the default limit of 4194304
        // bytes, 64 full buffers are accepted and one more byte is refused.
        if (text.size() + n > maxBytes) {
            // An endless input (a device, a runaway pipe) stops here.
            tooLong = true;
            break;
        }
        text.append(buf, n);
    }
    // Read before fclose, after which the stream can no longer be asked.
    const bool failed = std::ferror(file) != 0;
    if (file != stdin) {
        std::fclose(file);
    }
    if (failed) {
        error = name + ": read error";
        return false;
    }
    if (tooLong) {
        text.clear();
        error = name + ": longer than " + std::to_string(maxBytes) +
                " bytes, far more than a table of 1024 ceilings needs; not read";
        return false;
    }
    return true;
}

}  // namespace bwparams

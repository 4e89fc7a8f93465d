/*
 * Forks a child that seals itself, runs the body and sends one byte, 'y' or 'n', through a pipe.
 * The parent waits, reads that byte and turns the exit status and answer into an outcome.
 */
#include "tests/support/sealed_child.h"

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sealedchild {

bool sealStrict(void* /*unused*/) { return prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) == 0; }

Outcome run(bool (*seal)(void*), void* sealContext, bool (*body)(void*), void* bodyContext) {
    Outcome outcome;
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        outcome.failure = "no pipe for the child";
        return outcome;
    }
    const pid_t child = fork();
    if (child < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        outcome.failure = "no child process";
        return outcome;
    }
    if (child == 0) {
        close(pipeFds[0]);
        if (!seal(sealContext)) {
            _exit(10);
        }
        const char result = body(bodyContext) ? 'y' : 'n';
        (void)!write(pipeFds[1], &result, 1);
        // The C library's _exit uses exit_group, which strict mode kills; the plain exit call is
        // allowed.
        syscall(SYS_exit, 0);
    }
    // With its own write end open, the parent's read would block forever if the child died
    // silently.
    close(pipeFds[1]);
    int status = 0;
    // Waiting before reading cannot deadlock, as a single byte fits in the pipe's buffer.
    const pid_t waited = waitpid(child, &status, 0);
    char result = 0;
    const ssize_t got = read(pipeFds[0], &result, 1);
    close(pipeFds[0]);
    if (waited != child) {
        outcome.failure = "the child could not be waited for";
    } else if (WIFSIGNALED(status)) {
        // Checked before the missing byte, because a killed child usually leaves none either.
        outcome.failure = "the child was killed by signal " + std::to_string(WTERMSIG(status)) +
                          ": the real-time path made a forbidden system call";
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        outcome.failure = "the child could not be sealed";
    } else if (got != 1) {
        outcome.failure = "the child said nothing";
    } else if (result != 'y') {
        outcome.failure = "the child's results were wrong";
    } else {
        outcome.passed = true;
    }
    return outcome;
}

}  // namespace sealedchild

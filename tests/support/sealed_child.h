// Runs a piece of the real-time path in a child process that is sealed
// against system calls first (the kernel's strict secure-computing mode, or a
// filter the caller installs): a call the path must not make kills the child,
// and the parent says which way it ended. POSIX test programs only.
#pragma once

#include <string>

namespace sealedchild {

// What seal() and body() decide in the child: seal returns false when the
// child could not be sealed; body returns whether every result was right.
// The child writes one byte through a pipe and leaves with the exit system
// call, so nothing but read, write and exit is needed after the seal.
struct Outcome {
    bool passed = false;  // sealed, ran to its end, and body said yes
    std::string failure;  // otherwise what happened, for the test's message
};

Outcome run(bool (*seal)(void* context), void* sealContext, bool (*body)(void* context),
            void* bodyContext);

// The kernel's strict mode: read, write and exit only.
bool sealStrict(void* unused);

}  // namespace sealedchild

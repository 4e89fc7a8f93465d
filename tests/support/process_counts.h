// What a test counts before and after to show that nothing was left behind:
// the handles and the threads of the running process.
#pragma once

#include <windows.h>

namespace testsupport {

// Open handles of this process. Wine answers GetProcessHandleCount with 0;
// there the handle values that name an object are counted instead.
DWORD handleCount();

// Threads of this process, or 0 when no snapshot could be taken.
DWORD threadCount();

}  // namespace testsupport

// A counting allocator for the real-time tests: linked into a test program,
// it replaces malloc and its relatives and operator new and delete with
// wrappers that count the calls made by a thread while it holds an
// AllocationCount, and otherwise pass straight to the C library. A program
// that loads a plugin exports these (ENABLE_EXPORTS), so that the plugin's
// calls are counted too.
#pragma once

#include <atomic>

namespace testalloc {

extern std::atomic<long> allocatorCalls;
extern thread_local bool counting;

// Allocator calls of this thread inside the scope.
class AllocationCount {
public:
    AllocationCount() : m_start(allocatorCalls.load()) { counting = true; }
    ~AllocationCount() { counting = false; }
    AllocationCount(const AllocationCount&) = delete;
    AllocationCount& operator=(const AllocationCount&) = delete;
    long calls() const { return allocatorCalls.load() - m_start; }

private:
    long m_start;
};

}  // namespace testalloc

/*
 * Stands in for the C allocation functions and the C++ new and delete operators, counting a call
 * before handing the work to glibc. The count is one atomic shared by the threads, but a call adds
 * to it only when the calling thread's own flag is set. The C++ operators go straight to the glibc
 * entry points, not through malloc and free here, so one new or delete counts once.
 */
#include "tests/support/counting_allocator.h"

#include <cstddef>
#include <cstdlib>
#include <new>

extern "C" {
// These are glibc's own names for its allocator. Calling malloc from the malloc below would
// recurse without end.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace testalloc {

// Calls of the allocator made by the threads that armed the count.
std::atomic<long> allocatorCalls{0};
thread_local bool counting = false;

}  // namespace testalloc

namespace {

void countCall() {
    if (testalloc::counting) {
        testalloc::allocatorCalls.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
    countCall();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    countCall();
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
    countCall();
    return __libc_realloc(p, size);
}
void free(void* p) {
    // Freeing null does no allocator work, so it is not counted.
    if (p != nullptr) {
        countCall();
    }
    __libc_free(p);
}
void* aligned_alloc(size_t alignment, size_t size) {
    countCall();
    return __libc_memalign(alignment, size);
}
void* memalign(size_t alignment, size_t size) {
    countCall();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
    countCall();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        // The error is the return value, and the caller's pointer stays as it was.
        return 12;  // ENOMEM
    }
    *out = p;
    return 0;
}
}

void* operator new(size_t size) {
    countCall();
    // A request for 0 bytes becomes 1, since malloc(0) may return null and null must mean failure
    // here.
    if (void* p = __libc_malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    countCall();
    return __libc_malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void operator delete(void* p) noexcept {
    if (p != nullptr) {
        countCall();
    }
    __libc_free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

// APOProcess calls no heap function. The program's import table is rewritten
// so that every allocator entry it imports (the C run-time's malloc family,
// which operator new ends in, and the Win32 heap, local, global and virtual
// memory calls) goes through a counting wrapper; the APO class is linked into
// this program, so its calls go through that table too. Only calls made by
// the thread under test count: the object's own worker thread may do what it
// likes.
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/apo/apo_test_support.h"

namespace {

volatile LONG heapCalls = 0;
volatile DWORD countedThread = 0;

void countCall() {
    if (GetCurrentThreadId() == countedThread) {
        InterlockedIncrement(&heapCalls);
    }
}

// The originals, as the import table held them.
void* (*realMalloc)(size_t) = nullptr;
void* (*realCalloc)(size_t, size_t) = nullptr;
void* (*realRealloc)(void*, size_t) = nullptr;
void (*realFree)(void*) = nullptr;
LPVOID(WINAPI* realHeapAlloc)(HANDLE, DWORD, SIZE_T) = nullptr;
LPVOID(WINAPI* realHeapReAlloc)(HANDLE, DWORD, LPVOID, SIZE_T) = nullptr;
BOOL(WINAPI* realHeapFree)(HANDLE, DWORD, LPVOID) = nullptr;
HLOCAL(WINAPI* realLocalAlloc)(UINT, SIZE_T) = nullptr;
HGLOBAL(WINAPI* realGlobalAlloc)(UINT, SIZE_T) = nullptr;
LPVOID(WINAPI* realVirtualAlloc)(LPVOID, SIZE_T, DWORD, DWORD) = nullptr;

void* countingMalloc(size_t n) {
    countCall();
    return realMalloc(n);
}
void* countingCalloc(size_t c, size_t n) {
    countCall();
    return realCalloc(c, n);
}
void* countingRealloc(void* p, size_t n) {
    countCall();
    return realRealloc(p, n);
}
void countingFree(void* p) {
    if (p != nullptr) {
        countCall();
    }
    realFree(p);
}
LPVOID WINAPI countingHeapAlloc(HANDLE h, DWORD f, SIZE_T n) {
    countCall();
    return realHeapAlloc(h, f, n);
}
LPVOID WINAPI countingHeapReAlloc(HANDLE h, DWORD f, LPVOID p, SIZE_T n) {
    countCall();
    return realHeapReAlloc(h, f, p, n);
}
BOOL WINAPI countingHeapFree(HANDLE h, DWORD f, LPVOID p) {
    countCall();
    return realHeapFree(h, f, p);
}
HLOCAL WINAPI countingLocalAlloc(UINT f, SIZE_T n) {
    countCall();
    return realLocalAlloc(f, n);
}
HGLOBAL WINAPI countingGlobalAlloc(UINT f, SIZE_T n) {
    countCall();
    return realGlobalAlloc(f, n);
}
LPVOID WINAPI countingVirtualAlloc(LPVOID p, SIZE_T n, DWORD t, DWORD protect) {
    countCall();
    return realVirtualAlloc(p, n, t, protect);
}

struct Hook {
    const char* name;
    void* wrapper;
    void** original;
};

// Points every import of the given names at its wrapper; returns how many
// entries were rewritten.
int hookImports(const Hook* hooks, size_t count) {
    auto* base = reinterpret_cast<BYTE*>(GetModuleHandleW(nullptr));
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int rewritten = 0;
    for (auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         desc->Name != 0; ++desc) {
        if (desc->OriginalFirstThunk == 0) {
            continue;
        }
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            const char* name = reinterpret_cast<const char*>(byName->Name);
            for (size_t h = 0; h < count; ++h) {
                if (std::strcmp(name, hooks[h].name) != 0) {
                    continue;
                }
                DWORD old = 0;
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                               &old);
                if (*hooks[h].original == nullptr) {
                    *hooks[h].original = reinterpret_cast<void*>(slots->u1.Function);
                }
                slots->u1.Function = reinterpret_cast<ULONG_PTR>(hooks[h].wrapper);
                VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
                ++rewritten;
            }
        }
    }
    return rewritten;
}

int installHooks() {
    static int rewritten = -1;
    if (rewritten >= 0) {
        return rewritten;
    }
    const Hook hooks[] = {
        {"malloc", reinterpret_cast<void*>(countingMalloc), reinterpret_cast<void**>(&realMalloc)},
        {"calloc", reinterpret_cast<void*>(countingCalloc), reinterpret_cast<void**>(&realCalloc)},
        {"realloc", reinterpret_cast<void*>(countingRealloc),
         reinterpret_cast<void**>(&realRealloc)},
        {"free", reinterpret_cast<void*>(countingFree), reinterpret_cast<void**>(&realFree)},
        {"HeapAlloc", reinterpret_cast<void*>(countingHeapAlloc),
         reinterpret_cast<void**>(&realHeapAlloc)},
        {"HeapReAlloc", reinterpret_cast<void*>(countingHeapReAlloc),
         reinterpret_cast<void**>(&realHeapReAlloc)},
        {"HeapFree", reinterpret_cast<void*>(countingHeapFree),
         reinterpret_cast<void**>(&realHeapFree)},
        {"LocalAlloc", reinterpret_cast<void*>(countingLocalAlloc),
         reinterpret_cast<void**>(&realLocalAlloc)},
        {"GlobalAlloc", reinterpret_cast<void*>(countingGlobalAlloc),
         reinterpret_cast<void**>(&realGlobalAlloc)},
        {"VirtualAlloc", reinterpret_cast<void*>(countingVirtualAlloc),
         reinterpret_cast<void**>(&realVirtualAlloc)},
    };
    rewritten = hookImports(hooks, sizeof hooks / sizeof hooks[0]);
    return rewritten;
}

// Heap calls of this thread inside the scope.
class HeapCallCount {
public:
    HeapCallCount() : m_start(heapCalls) { countedThread = GetCurrentThreadId(); }
    ~HeapCallCount() { countedThread = 0; }
    HeapCallCount(const HeapCallCount&) = delete;
    HeapCallCount& operator=(const HeapCallCount&) = delete;
    LONG calls() const { return heapCalls - m_start; }

private:
    LONG m_start;
};

class RealtimeHeap : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_GT(installHooks(), 0) << "no allocator import to count"; }
};

TEST_F(RealtimeHeap, TheWrappersCountTheProgramsAllocations) {
    HeapCallCount count;
    // Through volatile pointers, so that the compiler cannot drop the pairs.
    void* volatile p = std::malloc(32);
    std::free(p);
    int* volatile q = new int(1);
    delete q;
    HANDLE heap = GetProcessHeap();
    HeapFree(heap, 0, HeapAlloc(heap, 0, 64));
    EXPECT_GE(count.calls(), 6);
}

TEST_F(RealtimeHeap, ApoProcessMakesNoHeapCall) {
    apotest::setSwitch(1);
    apotest::Apo object;
    ASSERT_EQ(object.initialize(), S_OK);
    ASSERT_EQ(object.lock(48000, 480), S_OK);
    const std::vector<float> sound = apotest::sine(480, 997, 48000, 0.3f);
    const std::vector<float> silence(sound.size(), 0.0f);
    std::vector<float> out(sound.size());
    std::vector<float> inPlace = sound;
    // The first period of each length configures the core; those calls are
    // made again below under the count.
    for (UINT32 frames : {480u, 441u}) {
        (void)object.process(sound.data(), out.data(), frames);
    }
    HeapCallCount count;
    for (UINT32 frames : {480u, 441u, 480u}) {
        for (int period = 0; period < 300; ++period) {
            const std::vector<float>& in = (period % 50 == 49) ? silence : sound;
            (void)object.process(in.data(), out.data(), frames);
        }
        (void)object.process(inPlace.data(), inPlace.data(), frames);
        (void)object.process(sound.data(), out.data(), frames, BUFFER_SILENT);
    }
    EXPECT_EQ(count.calls(), 0);
    // The periods went through the effect, not around it.
    (void)object.process(sound.data(), out.data(), 480);
    EXPECT_FALSE(apotest::sameBits(out.data(), sound.data(), out.size()));
}

}  // namespace

// A small class of our own for the object and factory tests, with hooks that
// make its construction fail in each way the class library must handle.
#pragma once

#include "platform/comlib/comlib.h"
#include "platform/win32/interface_classes.h"

#include <new>

WIN32_BEGIN_INTERFACE_CLASSES
MIDL_INTERFACE("6A0C1E52-3B7D-4C1A-9E55-0B1D2C3E4F01")
IDummyA : public IUnknown { virtual char STDMETHODCALLTYPE NameA() = 0; };
__CRT_UUID_DECL(IDummyA, 0x6A0C1E52, 0x3B7D, 0x4C1A, 0x9E, 0x55, 0x0B, 0x1D, 0x2C, 0x3E, 0x4F, 0x01)

MIDL_INTERFACE("6A0C1E52-3B7D-4C1A-9E55-0B1D2C3E4F02")
IDummyB : public IUnknown { virtual char STDMETHODCALLTYPE NameB() = 0; };
__CRT_UUID_DECL(IDummyB, 0x6A0C1E52, 0x3B7D, 0x4C1A, 0x9E, 0x55, 0x0B, 0x1D, 0x2C, 0x3E, 0x4F, 0x02)

// Implemented by nobody.
MIDL_INTERFACE("6A0C1E52-3B7D-4C1A-9E55-0B1D2C3E4F03")
IDummyMissing : public IUnknown { virtual void STDMETHODCALLTYPE Nothing() = 0; };
__CRT_UUID_DECL(IDummyMissing, 0x6A0C1E52, 0x3B7D, 0x4C1A, 0x9E, 0x55, 0x0B, 0x1D, 0x2C, 0x3E, 0x4F,
                0x03)
WIN32_END_INTERFACE_CLASSES

// A second IID that the map answers with IDummyA.
inline constexpr IID IID_IDummyAlias = {
    0x6A0C1E52, 0x3B7D, 0x4C1A, {0x9E, 0x55, 0x0B, 0x1D, 0x2C, 0x3E, 0x4F, 0x04}};

inline constexpr CLSID CLSID_Dummy = {
    0x6A0C1E52, 0x3B7D, 0x4C1A, {0x9E, 0x55, 0x0B, 0x1D, 0x2C, 0x3E, 0x4F, 0x10}};

// What the next construction does.
enum class CtorFault { None, ThrowAtl, ThrowBadAlloc, ThrowInt, FailAllocation };

struct DummyHooks {
    static inline LONG constructed = 0;
    static inline LONG destroyed = 0;
    static inline LONG liveAllocations = 0;
    static inline CtorFault ctorFault = CtorFault::None;
    static inline HRESULT rootInitResult = S_OK;
    // The module's lock count as the object's memory is allocated, read
    // through lockCount when a test sets it (-1 until then).
    static inline LONG (*lockCount)() = nullptr;
    static inline LONG locksAtAllocation = -1;

    static void reset() {
        constructed = destroyed = liveAllocations = 0;
        ctorFault = CtorFault::None;
        rootInitResult = S_OK;
        lockCount = nullptr;
        locksAtAllocation = -1;
    }
};

WIN32_BEGIN_INTERFACE_CLASSES
class CDummy : public CComObjectRootEx<CComMultiThreadModel>,
               public CComCoClass<CDummy, &CLSID_Dummy>,
               public IDummyB,
               public IDummyA {
public:
    // IDummyB comes first, so it is the object's IUnknown. The last row can
    // never be reached: a table is walked in order and IDummyB matched above.
    BEGIN_COM_MAP(CDummy)
    COM_INTERFACE_ENTRY(IDummyB)
    COM_INTERFACE_ENTRY(IDummyA)
    COM_INTERFACE_ENTRY_IID(IID_IDummyAlias, IDummyA)
    COM_INTERFACE_ENTRY_IID(__uuidof(IDummyB), IDummyA)
    END_COM_MAP()

    CDummy() {
        switch (DummyHooks::ctorFault) {
        case CtorFault::ThrowAtl:
            AtlThrow(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
        case CtorFault::ThrowBadAlloc:
            throw std::bad_alloc();
        case CtorFault::ThrowInt:
            throw 42;
        default:
            break;
        }
        ::InterlockedIncrement(&DummyHooks::constructed);
    }
    ~CDummy() override { ::InterlockedIncrement(&DummyHooks::destroyed); }

    HRESULT InitialConstruct() noexcept {
        if (FAILED(DummyHooks::rootInitResult))
            return DummyHooks::rootInitResult;
        return CComObjectRootEx<CComMultiThreadModel>::InitialConstruct();
    }

    static void* operator new(size_t size) {
        if (DummyHooks::ctorFault == CtorFault::FailAllocation)
            throw std::bad_alloc();
        ::InterlockedIncrement(&DummyHooks::liveAllocations);
        if (DummyHooks::lockCount != nullptr)
            DummyHooks::locksAtAllocation = DummyHooks::lockCount();
        return ::operator new(size);
    }
    static void operator delete(void* p) {
        ::InterlockedDecrement(&DummyHooks::liveAllocations);
        ::operator delete(p);
    }

    char STDMETHODCALLTYPE NameA() override { return 'A'; }
    char STDMETHODCALLTYPE NameB() override { return 'B'; }

    // The root lock, used as the class would use it.
    void touchRootLock() {
        Lock();
        Unlock();
    }
};
WIN32_END_INTERFACE_CLASSES

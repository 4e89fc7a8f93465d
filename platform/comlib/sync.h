// Locks, threading models and the class library's exception.
//
// Every object root carries a critical section that the creator initialises in
// a separate step after construction, because initialising one can fail (with
// the system's error) and a constructor has no result to report it through.
#pragma once

#include <windows.h>

// The exception the class library raises when construction cannot go on; the
// class factory turns any exception from a constructor into E_OUTOFMEMORY.
class CAtlException {
public:
    explicit CAtlException(HRESULT hr = E_FAIL) noexcept : m_hr(hr) {}
    operator HRESULT() const noexcept { return m_hr; }
    HRESULT m_hr;
};

[[noreturn]] inline void AtlThrow(HRESULT hr) { throw CAtlException(hr); }

// The HRESULT of the calling thread's last system error; never a success code,
// so that a failing call that forgot to set the error still reads as failure.
inline HRESULT AtlHresultFromLastError() noexcept {
    const DWORD err = ::GetLastError();
    return err == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(err);
}

// A critical section with an explicit, failable initialisation. Lock/Unlock
// must only be used between a successful Init and Term.
class CComCriticalSection {
public:
    CComCriticalSection() noexcept : m_sec(), m_isInitialized(false) {}
    CComCriticalSection(const CComCriticalSection&) = delete;
    CComCriticalSection& operator=(const CComCriticalSection&) = delete;

    HRESULT Init() noexcept {
        if (m_isInitialized)
            return S_OK;
        if (!::InitializeCriticalSectionEx(&m_sec, 0, 0))
            return AtlHresultFromLastError();
        m_isInitialized = true;
        return S_OK;
    }
    HRESULT Term() noexcept {
        if (m_isInitialized) {
            ::DeleteCriticalSection(&m_sec);
            m_isInitialized = false;
        }
        return S_OK;
    }
    HRESULT Lock() noexcept {
        ::EnterCriticalSection(&m_sec);
        return S_OK;
    }
    HRESULT Unlock() noexcept {
        ::LeaveCriticalSection(&m_sec);
        return S_OK;
    }

protected:
    CRITICAL_SECTION m_sec;
    bool m_isInitialized;
};

// Same, but deleted by its own destructor: the form an object root keeps.
class CComSafeDeleteCriticalSection : public CComCriticalSection {
public:
    ~CComSafeDeleteCriticalSection() { Term(); }
};

// Stands in for a lock where the threading model needs none.
class CComFakeCriticalSection {
public:
    HRESULT Init() noexcept { return S_OK; }
    HRESULT Term() noexcept { return S_OK; }
    HRESULT Lock() noexcept { return S_OK; }
    HRESULT Unlock() noexcept { return S_OK; }
};

// Free-threaded objects: reference counts change by atomic steps only.
class CComMultiThreadModelNoCS {
public:
    static ULONG WINAPI Increment(LONG* p) noexcept {
        return static_cast<ULONG>(::InterlockedIncrement(p));
    }
    static ULONG WINAPI Decrement(LONG* p) noexcept {
        return static_cast<ULONG>(::InterlockedDecrement(p));
    }
    typedef CComFakeCriticalSection AutoDeleteCriticalSection;
};

class CComMultiThreadModel {
public:
    static ULONG WINAPI Increment(LONG* p) noexcept {
        return static_cast<ULONG>(::InterlockedIncrement(p));
    }
    static ULONG WINAPI Decrement(LONG* p) noexcept {
        return static_cast<ULONG>(::InterlockedDecrement(p));
    }
    typedef CComSafeDeleteCriticalSection AutoDeleteCriticalSection;
};

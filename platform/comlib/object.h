// Object support: the object root, the interface map and the object wrappers
// that add IUnknown to a class (plain, aggregated, cached).
//
// A class of ours derives from CComObjectRootEx<CComMultiThreadModel> and its
// interfaces, lists them in an interface map, and is never created directly:
// the wrappers below (CComObject<T>, CComAggObject<T>) supply AddRef, Release
// and QueryInterface and tie the object's life to the module's lock count.
//
//     class CThing : public CComObjectRootEx<CComMultiThreadModel>,
//                    public CComCoClass<CThing, &CLSID_Thing>,
//                    public IThing, public IOther {
//     public:
//         BEGIN_COM_MAP(CThing)
//             COM_INTERFACE_ENTRY(IThing)     // also answers IUnknown
//             COM_INTERFACE_ENTRY(IOther)
//         END_COM_MAP()
//     };
#pragma once

#include <windows.h>
#include <objbase.h>
#include <unknwn.h>

#include <new>

#include "platform/comlib/sync.h"
#include "platform/win32/interface_classes.h"

namespace comlib {

// Lock and unlock the process's module (no-ops while no module exists, so that
// objects can be used in programs without one). Return the new lock count.
LONG moduleLock() noexcept;
LONG moduleUnlock() noexcept;

// One row of an interface map: the interface's IID and how to reach that
// interface from the object. The table ends with a row whose iid is null.
struct ComInterfaceEntry {
    const IID* iid;
    void* (*cast)(void* object);
};

template <class T, class I>
void* interfaceCast(void* object) noexcept {
    return static_cast<I*>(static_cast<T*>(object));
}

}  // namespace comlib

// Reference count and the helpers shared by every root.
class CComObjectRootBase {
public:
    CComObjectRootBase() noexcept : m_dwRef(0), m_pOuterUnknown(nullptr) {}
    // Virtual so that a class of ours deriving from interfaces (which have no
    // destructor of their own) is always destroyed whole.
    virtual ~CComObjectRootBase() = default;
    CComObjectRootBase(const CComObjectRootBase&) = delete;
    CComObjectRootBase& operator=(const CComObjectRootBase&) = delete;

    // The object-map entry's start and stop notification: nothing to do.
    static void WINAPI ObjectMain(bool /*starting*/) noexcept {}

    // Creator argument that a wrapper passes to objects that want it (the class
    // factory takes its creator operation this way).
    void SetVoid(void* /*pv*/) noexcept {}

    // Walks an interface map in order. IUnknown is answered by the first row,
    // so every object has one identity whichever interface it is asked through.
    static HRESULT WINAPI InternalQueryInterface(void* object,
                                                 const comlib::ComInterfaceEntry* entries,
                                                 REFIID iid, void** ppv) noexcept;

    // The controlling object's IUnknown, for an aggregated object's inner part.
    HRESULT OuterQueryInterface(REFIID iid, void** ppv) noexcept {
        return m_pOuterUnknown->QueryInterface(iid, ppv);
    }
    ULONG OuterAddRef() noexcept { return m_pOuterUnknown->AddRef(); }
    ULONG OuterRelease() noexcept { return m_pOuterUnknown->Release(); }

    LONG m_dwRef;
    IUnknown* m_pOuterUnknown;
};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
public:
    typedef ThreadModel _ThreadModel;

    ULONG InternalAddRef() noexcept { return ThreadModel::Increment(&m_dwRef); }
    ULONG InternalRelease() noexcept { return ThreadModel::Decrement(&m_dwRef); }

    // The creator's step after construction: initialise the root lock. A class
    // may hide this to add its own step, calling this one first.
    HRESULT InitialConstruct() noexcept { return m_critsec.Init(); }

    void Lock() noexcept { m_critsec.Lock(); }
    void Unlock() noexcept { m_critsec.Unlock(); }

private:
    typename ThreadModel::AutoDeleteCriticalSection m_critsec;
};

// The interface map. END_COM_MAP also declares IUnknown's three methods pure
// in the class, so that the class itself can call AddRef() unambiguously and
// can only be instantiated through a wrapper.
#define BEGIN_COM_MAP(x)                                                              \
public:                                                                               \
    typedef x _ComMapClass;                                                           \
    static const ::comlib::ComInterfaceEntry* WINAPI GetInterfaceEntries() noexcept { \
        static const ::comlib::ComInterfaceEntry entries[] = {
#define COM_INTERFACE_ENTRY(I) {&__uuidof(I), &::comlib::interfaceCast<_ComMapClass, I>},

#define COM_INTERFACE_ENTRY_IID(iid, I) {&(iid), &::comlib::interfaceCast<_ComMapClass, I>},

#define END_COM_MAP()                                                         \
    { nullptr, nullptr }                                                      \
    }                                                                         \
    ;                                                                         \
    return entries;                                                           \
    }                                                                         \
    HRESULT _InternalQueryInterface(REFIID iid, void** ppv) noexcept {        \
        return InternalQueryInterface(this, GetInterfaceEntries(), iid, ppv); \
    }                                                                         \
    virtual ULONG STDMETHODCALLTYPE AddRef() override = 0;                    \
    virtual ULONG STDMETHODCALLTYPE Release() override = 0;                   \
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override = 0;

namespace comlib {

// One module lock, taken at construction and given back at destruction. The
// wrappers below inherit it before the class they wrap, so it is destroyed
// after that class: the lock is held until the class's destructor (which may
// wait seconds for a worker thread) has returned, and the module cannot be
// unloaded under code that still runs.
class ModuleLockHolder {
public:
    ModuleLockHolder() noexcept { moduleLock(); }
    ~ModuleLockHolder() { moduleUnlock(); }
    ModuleLockHolder(const ModuleLockHolder&) = delete;
    ModuleLockHolder& operator=(const ModuleLockHolder&) = delete;
};

}  // namespace comlib

// A plain object: holds one module lock for its whole life, its destructor's
// included.
template <class Base>
class CComObject : private comlib::ModuleLockHolder, public Base {
public:
    explicit CComObject(void* /*pv*/ = nullptr) {}
    ~CComObject() override {
        // A stray AddRef/Release from a destructor must not delete us twice.
        this->m_dwRef = -(LONG_MAX / 2);
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return this->InternalAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG count = this->InternalRelease();
        if (count == 0)
            delete this;
        return count;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        return this->_InternalQueryInterface(iid, ppv);
    }

    // Creates an object with reference count 0 (the caller takes the first
    // reference). Failure leaves *pp null.
    static HRESULT WINAPI CreateInstance(CComObject** pp) noexcept;
};

// The inner part of an aggregated object: every IUnknown call goes to the
// controlling outer object.
template <class Base>
class CComContainedObject : public Base {
public:
    explicit CComContainedObject(void* pv) { this->m_pOuterUnknown = static_cast<IUnknown*>(pv); }

    ULONG STDMETHODCALLTYPE AddRef() override { return this->OuterAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return this->OuterRelease(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        return this->OuterQueryInterface(iid, ppv);
    }
};

// An aggregated object. The outer object holds this object's own, non-
// delegating IUnknown (answered for IID_IUnknown); every other interface comes
// from the contained part and so delegates to the outer object.
WIN32_BEGIN_INTERFACE_CLASSES
template <class Contained>
class CComAggObject : private comlib::ModuleLockHolder,
                      public IUnknown,
                      public CComObjectRootEx<CComMultiThreadModelNoCS> {
public:
    explicit CComAggObject(void* pv) : m_contained(pv) {}
    // The contained part (the class's destructor) ends before the module lock.
    ~CComAggObject() override { m_dwRef = -(LONG_MAX / 2); }

    HRESULT InitialConstruct() noexcept {
        HRESULT hr = CComObjectRootEx<CComMultiThreadModelNoCS>::InitialConstruct();
        if (SUCCEEDED(hr))
            hr = m_contained.InitialConstruct();
        return hr;
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return InternalAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG count = InternalRelease();
        if (count == 0)
            delete this;
        return count;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (::IsEqualIID(iid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return m_contained._InternalQueryInterface(iid, ppv);
    }

    CComContainedObject<Contained> m_contained;
};
WIN32_END_INTERFACE_CLASSES

// The wrapper of the module's cached class factories. The cache's own
// reference holds no module lock: only references beyond it (1 -> 2) take one,
// given back when the count falls to 1 again; 0 destroys the object. The
// transitions run under the root lock so that the lock count and the
// reference count cannot be seen out of step.
template <class Base>
class CComObjectCached : public Base {
public:
    explicit CComObjectCached(void* /*pv*/ = nullptr) {}
    ~CComObjectCached() override { this->m_dwRef = -(LONG_MAX / 2); }

    ULONG STDMETHODCALLTYPE AddRef() override {
        this->Lock();
        const ULONG count = this->InternalAddRef();
        if (count == 2)
            comlib::moduleLock();
        this->Unlock();
        return count;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        this->Lock();
        const ULONG count = this->InternalRelease();
        if (count == 1)
            comlib::moduleUnlock();
        this->Unlock();
        if (count == 0)
            delete this;
        return count;
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        return this->_InternalQueryInterface(iid, ppv);
    }
};

// Creation: allocate and construct (any exception, including a failed
// allocation, is E_OUTOFMEMORY and the memory is released by the language),
// hand over the creator argument, initialise the root lock, then ask for the
// interface. A failure after construction destroys the object, which gives
// its module lock back, so a failed creation leaves the lock count unchanged.
typedef HRESULT(WINAPI AtlCreatorFunc)(void* pv, REFIID riid, void** ppv);

template <class T>
class CComCreator {
public:
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, void** ppv) noexcept {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        // The object takes its own module lock only once it is allocated;
        // until then (a large object's allocation can take a while) this one
        // keeps the module from being unloaded under the creation.
        comlib::ModuleLockHolder creating;
        T* object = nullptr;
        try {
            object = new T(pv);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        object->SetVoid(pv);
        HRESULT hr = object->InitialConstruct();
        if (SUCCEEDED(hr))
            hr = object->QueryInterface(riid, ppv);
        if (FAILED(hr)) {
            *ppv = nullptr;
            delete object;
        }
        return hr;
    }
};

// Plain creation without an outer object, aggregated creation with one.
template <class T1, class T2>
class CComCreator2 {
public:
    static HRESULT WINAPI CreateInstance(void* pv, REFIID riid, void** ppv) noexcept {
        return pv == nullptr ? T1::CreateInstance(nullptr, riid, ppv)
                             : T2::CreateInstance(pv, riid, ppv);
    }
};

template <class Base>
HRESULT WINAPI CComObject<Base>::CreateInstance(CComObject** pp) noexcept {
    if (pp == nullptr)
        return E_POINTER;
    *pp = nullptr;
    CComObject* object = nullptr;
    try {
        object = new CComObject();
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    object->SetVoid(nullptr);
    const HRESULT hr = object->InitialConstruct();
    if (FAILED(hr)) {
        delete object;
        // A class's own operator new is paired with its own operator delete,
        // which the analyzer does not follow.
        return hr;  // NOLINT(clang-analyzer-cplusplus.NewDeleteLeaks)
    }
    *pp = object;
    return S_OK;
}

/*
 * Keeps a COM server's lock count, registers and unregisters its classes, and hands out their
 * factories from the object map. The first module constructed is published through one shared
 * pointer, and the free lock functions and the registry macros reach it there. A class-object
 * request walks the map, creates the matching factory on first use and caches it in the map row,
 * where it stays until term releases it. Shared pointers are read and written with interlocked
 * operations, so only the creation of a factory needs the map's lock.
 */
#include "platform/comlib/module.h"

#include <vector>

#include "platform/comlib/typelib.h"
#include "platform/win32/com_ref.h"

// The image this library is linked into (the DLL, or a test program).
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

// Constant-initialised, so it is already null when the constructor of a global module in another
// source file runs.
CAtlModule* volatile g_currentModule = nullptr;

}  // namespace

// The address of __ImageBase is the image's load address, which Windows also uses as its
// HINSTANCE, so no handle has to be passed in.
CAtlModule::CAtlModule() noexcept
    : m_hInstResource(reinterpret_cast<HINSTANCE>(&__ImageBase)),
      m_nLockCnt(0),
      m_isInitFailed(false),
      m_pGIT(nullptr) {
    // The first module is the process's module; others (a test's spare map)
    // answer their own calls but take no part in object locks.
    ::InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&g_currentModule), this,
                                        nullptr);
}

// The exchange clears the pointer only if it still names this module. With A built first and B
// second, destroying B leaves A current; destroying A leaves no current module, even if B is still
// alive, until another one is constructed.
CAtlModule::~CAtlModule() {
    ::InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&g_currentModule),
                                        nullptr, this);
    IGlobalInterfaceTable* git = m_pGIT;
    m_pGIT = nullptr;
    if (git != nullptr)
        git->Release();
}

LONG CAtlModule::Lock() noexcept { return ::InterlockedIncrement(&m_nLockCnt); }

LONG CAtlModule::Unlock() noexcept { return ::InterlockedDecrement(&m_nLockCnt); }

// Exchanging 0 for 0 never changes the count; it serves as an atomic read with a full barrier.
LONG CAtlModule::GetLockCount() noexcept { return ::InterlockedCompareExchange(&m_nLockCnt, 0, 0); }

// Works without a lock: threads that find no table may each create one, and the first to store its
// pointer wins. A failed creation stores nothing, so the next call tries again. The calling thread
// must have COM initialised when the table has yet to be created.
HRESULT CAtlModule::GetGITPtr(IGlobalInterfaceTable** ppGIT) noexcept {
    if (ppGIT == nullptr)
        return E_POINTER;
    *ppGIT = nullptr;
    IGlobalInterfaceTable* git =
        static_cast<IGlobalInterfaceTable*>(::InterlockedCompareExchangePointer(
            reinterpret_cast<void* volatile*>(&m_pGIT), nullptr, nullptr));
    if (git == nullptr) {
        const HRESULT hr =
            ::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&git));
        if (FAILED(hr))
            return hr;
        void* previous = ::InterlockedCompareExchangePointer(
            reinterpret_cast<void* volatile*>(&m_pGIT), git, nullptr);
        if (previous != nullptr) {
            // Another thread stored its table first, so this one is dropped and the stored one is
            // returned; the module keeps exactly one reference to release at its end.
            git->Release();
            git = static_cast<IGlobalInterfaceTable*>(previous);
        }
    }
    *ppGIT = git;
    return S_OK;
}

HRESULT CAtlModule::AddCommonRGSReplacements(CRegistrar* pRegistrar) noexcept {
    return pRegistrar != nullptr ? S_OK : E_POINTER;
}

// Gathers the replacements before running the script, since the script is expanded with them. The
// common ones come through a virtual call, which lets a derived module add its own. The extra
// array must end with a row whose name is null: two named rows and a null one give two
// replacements.
HRESULT CAtlModule::UpdateRegistryFromResource(UINT nResID, BOOL bRegister,
                                               const comlib::RegReplacement* extra) noexcept {
    CRegistrar registrar;
    HRESULT hr = comlib::AddModuleReplacements(registrar, m_hInstResource);
    if (SUCCEEDED(hr))
        hr = AddCommonRGSReplacements(&registrar);
    for (const comlib::RegReplacement* r = extra;
         SUCCEEDED(hr) && r != nullptr && r->name != nullptr; ++r)
        hr = registrar.AddReplacement(r->name, r->value);
    if (FAILED(hr))
        return hr;
    return bRegister ? registrar.ResourceRegister(m_hInstResource, nResID)
                     : registrar.ResourceUnregister(m_hInstResource, nResID);
}

namespace comlib {

CAtlModule* currentModule() noexcept {
    return static_cast<CAtlModule*>(::InterlockedCompareExchangePointer(
        reinterpret_cast<void* volatile*>(&g_currentModule), nullptr, nullptr));
}

LONG moduleLock() noexcept {
    CAtlModule* module = currentModule();
    return module != nullptr ? module->Lock() : 0;
}

LONG moduleUnlock() noexcept {
    CAtlModule* module = currentModule();
    return module != nullptr ? module->Unlock() : 0;
}

namespace {

// The cache is read outside the map's lock, so it is read and written with
// full barriers: a factory is visible only once it is complete.
IUnknown* readCache(AtlObjectMapEntry& entry) noexcept {
    // The null test must be made on the encoded value: null marks an empty cache, and decoding it
    // would not yield null.
    void* encoded = ::InterlockedCompareExchangePointer(&entry.pCF, nullptr, nullptr);
    return encoded != nullptr ? static_cast<IUnknown*>(::DecodePointer(encoded)) : nullptr;
}

// An empty map returns before the category manager is created, so classes without categories don't
// depend on it.
HRESULT updateCategories(const CLSID& clsid, const AtlCategoryMapEntry* categories,
                         bool isRegister) noexcept {
    if (categories == nullptr || categories->iType == ATL_CATMAP_ENTRY_END)
        return S_OK;
    std::vector<CATID> implemented;
    try {
        for (const AtlCategoryMapEntry* c = categories; c->iType != ATL_CATMAP_ENTRY_END; ++c) {
            if (c->iType == ATL_CATMAP_ENTRY_IMPLEMENTED)
                implemented.push_back(*c->pcatid);
        }
    } catch (...) {
        // The vector may throw when it grows, and an exception leaving a noexcept function would
        // end the process.
        return E_OUTOFMEMORY;
    }
    win32::ComRef<ICatRegister> registrar;
    HRESULT hr = ::CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_ICatRegister, registrar.putVoid());
    if (FAILED(hr))
        return hr;
    // The manager's methods take non-const arrays and a non-const CLSID.
    CLSID id = clsid;
    if (!implemented.empty()) {
        hr = isRegister ? registrar->RegisterClassImplCategories(
                              id, static_cast<ULONG>(implemented.size()), implemented.data())
                        : registrar->UnRegisterClassImplCategories(
                              id, static_cast<ULONG>(implemented.size()), implemented.data());
    }
    return hr;
}

const AtlCategoryMapEntry* categoriesOf(const AtlObjectMapEntry& entry) noexcept {
    return entry.pfnGetCategoryMap != nullptr ? entry.pfnGetCategoryMap() : nullptr;
}

}  // namespace

// The caller must pass a valid ppv already set to null, because the check at the end reads it even
// when no row matched. The first row with this CLSID and a class-object creator decides the
// result; rows without a creator are passed over.
HRESULT ObjectMapRunner::getClassObject(AtlObjectMapEntry* map, CComCriticalSection& lock,
                                        REFCLSID rclsid, REFIID riid, void** ppv) noexcept {
    if (map == nullptr)
        return E_UNEXPECTED;
    HRESULT hr = CLASS_E_CLASSNOTAVAILABLE;
    for (AtlObjectMapEntry* entry = map; entry->pclsid != nullptr; ++entry) {
        if (entry->pfnGetClassObject == nullptr || !::IsEqualCLSID(rclsid, *entry->pclsid))
            continue;
        IUnknown* factory = readCache(*entry);
        if (factory == nullptr) {
            // Tested again under the lock: concurrent first calls make one
            // factory.
            lock.Lock();
            factory = readCache(*entry);
            hr = S_OK;
            if (factory == nullptr) {
                void* created = nullptr;
                hr = entry->pfnGetClassObject(reinterpret_cast<void*>(entry->pfnCreateInstance),
                                              IID_IUnknown, &created);
                if (SUCCEEDED(hr)) {
                    factory = static_cast<IUnknown*>(created);
                    ::InterlockedExchangePointer(&entry->pCF, ::EncodePointer(factory));
                }
            }
            // Only creation happens under the lock; the query below runs outside it. On failure
            // the cache stays empty, so a later request tries again.
            lock.Unlock();
            if (FAILED(hr))
                return hr;
        }
        hr = factory->QueryInterface(riid, ppv);
        break;
    }
    // A query that reports S_OK but delivers no pointer is turned into a failure, so S_OK always
    // comes with an interface.
    if (*ppv == nullptr && hr == S_OK)
        hr = CLASS_E_CLASSNOTAVAILABLE;
    return hr;
}

// Stops at the first failure and returns it; rows handled before that stay registered.
HRESULT ObjectMapRunner::registerEntries(AtlObjectMapEntry* map) noexcept {
    if (map == nullptr)
        return E_UNEXPECTED;
    HRESULT hr = S_OK;
    for (AtlObjectMapEntry* entry = map; SUCCEEDED(hr) && entry->pclsid != nullptr; ++entry) {
        hr = entry->pfnUpdateRegistry != nullptr ? entry->pfnUpdateRegistry(TRUE) : S_OK;
        if (SUCCEEDED(hr))
            hr = updateCategories(*entry->pclsid, categoriesOf(*entry), true);
    }
    return hr;
}

HRESULT ObjectMapRunner::unregisterEntries(AtlObjectMapEntry* map) noexcept {
    if (map == nullptr)
        return E_UNEXPECTED;
    HRESULT hr = S_OK;
    for (AtlObjectMapEntry* entry = map; SUCCEEDED(hr) && entry->pclsid != nullptr; ++entry) {
        // Categories go before the script, the reverse of registration, because they are stored
        // under the class's CLSID key, which the script may remove.
        hr = updateCategories(*entry->pclsid, categoriesOf(*entry), false);
        if (SUCCEEDED(hr))
            hr = entry->pfnUpdateRegistry != nullptr ? entry->pfnUpdateRegistry(FALSE) : S_OK;
    }
    return hr;
}

void ObjectMapRunner::start(AtlObjectMapEntry* map) noexcept {
    for (AtlObjectMapEntry* entry = map; entry != nullptr && entry->pclsid != nullptr; ++entry) {
        if (entry->pfnObjectMain != nullptr)
            entry->pfnObjectMain(true);
    }
}

// Called from the derived module's destructor, while the base part still exists, so a factory that
// drops its module lock on release can still reach the current module. Taking the pointer out by
// exchange means a second call finds null and releases nothing twice. Each class gets its stop
// notification after its own factory reference is released.
void ObjectMapRunner::term(AtlObjectMapEntry* map) noexcept {
    for (AtlObjectMapEntry* entry = map; entry != nullptr && entry->pclsid != nullptr; ++entry) {
        void* encoded = ::InterlockedExchangePointer(&entry->pCF, nullptr);
        if (encoded != nullptr)
            static_cast<IUnknown*>(::DecodePointer(encoded))->Release();
        if (entry->pfnObjectMain != nullptr)
            entry->pfnObjectMain(false);
    }
}

HRESULT registerTypeLib(HINSTANCE hInstance) noexcept {
    return RegisterModuleTypeLib(hInstance, 1);
}

HRESULT unregisterTypeLib(HINSTANCE hInstance) noexcept {
    return UnregisterModuleTypeLib(hInstance, 1);
}

}  // namespace comlib

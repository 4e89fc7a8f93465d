// The module: lock count, class-object map, and the helpers behind the four
// DLL exports.
//
// A server declares its map and its module once:
//
//     BEGIN_OBJECT_MAP(ObjectMap)
//         OBJECT_ENTRY(CLSID_Thing, CThing)
//     END_OBJECT_MAP()
//
//     class CThingModule : public CAtlDllModuleT<CThingModule> {
//     public:
//         CThingModule() : CAtlDllModuleT<CThingModule>(ObjectMap) {}
//         DECLARE_LIBID(LIBID_ThingLib)
//         DECLARE_REGISTRY_APPID_RESOURCEID(101, L"{...}")
//     };
//     CThingModule g_module;
//
// and its exports call g_module.DllMain / DllCanUnloadNow / DllGetClassObject
// / DllRegisterServer / DllUnregisterServer.
#pragma once

#include <windows.h>
#include <comcat.h>
#include <objbase.h>
#include <objidl.h>

#include "platform/comlib/factory.h"
#include "platform/comlib/object.h"
#include "platform/comlib/registrar.h"
#include "platform/comlib/sync.h"

// A category map row: a category the class implements; the map ends with an
// ATL_CATMAP_ENTRY_END row.
enum : int { ATL_CATMAP_ENTRY_END = 0, ATL_CATMAP_ENTRY_IMPLEMENTED = 1 };

struct AtlCategoryMapEntry {
    int iType;
    const CATID* pcatid;
};

#define BEGIN_CATEGORY_MAP(x)                                            \
    static const AtlCategoryMapEntry* WINAPI GetCategoryMap() noexcept { \
        static const AtlCategoryMapEntry categories[] = {
#define IMPLEMENTED_CATEGORY(catid) {ATL_CATMAP_ENTRY_IMPLEMENTED, &(catid)},
#define END_CATEGORY_MAP()            \
    { ATL_CATMAP_ENTRY_END, nullptr } \
    }                                 \
    ;                                 \
    return categories;                \
    }

// One entry of the class-object map, in this order: the class's GUID, its
// registry update, its class-object creator (the cached factory), its object
// creator (plain or aggregated), the factory cache (kept encoded), the
// description and category-map operations, and the start/stop notification.
struct AtlObjectMapEntry {
    const CLSID* pclsid;
    HRESULT(WINAPI* pfnUpdateRegistry)(BOOL bRegister);
    AtlCreatorFunc* pfnGetClassObject;
    AtlCreatorFunc* pfnCreateInstance;
    void* pCF;
    LPCWSTR(WINAPI* pfnGetObjectDescription)();
    const AtlCategoryMapEntry*(WINAPI* pfnGetCategoryMap)();
    void(WINAPI* pfnObjectMain)(bool bStarting);
};

#define BEGIN_OBJECT_MAP(name) static AtlObjectMapEntry name[] = {
#define OBJECT_ENTRY(clsid, cls)                      \
    {&(clsid),                                        \
     &cls::UpdateRegistry,                            \
     &cls::_ClassFactoryCreatorClass::CreateInstance, \
     &cls::_CreatorClass::CreateInstance,             \
     nullptr,                                         \
     &cls::GetObjectDescription,                      \
     &cls::GetCategoryMap,                            \
     &cls::ObjectMain},
#define END_OBJECT_MAP()                                                       \
    { nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr } \
    }                                                                          \
    ;

// Registry script of a class: DECLARE_REGISTRY_RESOURCEID(102) in the class.
#define DECLARE_REGISTRY_RESOURCEID(id)                                              \
    static HRESULT WINAPI UpdateRegistry(BOOL bRegister) noexcept {                  \
        CAtlModule* module = ::comlib::currentModule();                              \
        return module != nullptr ? module->UpdateRegistryFromResource(id, bRegister) \
                                 : E_UNEXPECTED;                                     \
    }

class CAtlModule {
public:
    CAtlModule() noexcept;
    virtual ~CAtlModule();
    CAtlModule(const CAtlModule&) = delete;
    CAtlModule& operator=(const CAtlModule&) = delete;

    // Virtual operations in the module's slot order.
    virtual LONG Lock() noexcept;
    virtual LONG Unlock() noexcept;
    virtual LONG GetLockCount() noexcept;
    // The process's global interface table, created on first use; the module
    // keeps the reference (the caller must not release it).
    virtual HRESULT GetGITPtr(IGlobalInterfaceTable** ppGIT) noexcept;
    // Replacements every script of this module gets (the module with an AppID
    // adds "APPID" here).
    virtual HRESULT AddCommonRGSReplacements(CRegistrar* pRegistrar) noexcept;

    // Runs "REGISTRY" resource nResID of this module with "Module",
    // "Module_Raw", the common replacements and the extra ones (may be null).
    HRESULT UpdateRegistryFromResource(UINT nResID, BOOL bRegister,
                                       const comlib::RegReplacement* extra = nullptr) noexcept;

    bool IsInitFailed() const noexcept { return m_isInitFailed; }

    // The image whose resources and path registration uses: the one this
    // library is linked into.
    HINSTANCE m_hInstResource;

protected:
    LONG m_nLockCnt;
    bool m_isInitFailed;

private:
    IGlobalInterfaceTable* volatile m_pGIT;
};

namespace comlib {

// The process's module: the first one constructed (null when there is none).
CAtlModule* currentModule() noexcept;

// The object-map work that does not depend on the module's own type.
class ObjectMapRunner {
public:
    // map null: the module was never given one and is not initialised.
    static HRESULT getClassObject(AtlObjectMapEntry* map, CComCriticalSection& lock,
                                  REFCLSID rclsid, REFIID riid, void** ppv) noexcept;
    static HRESULT registerEntries(AtlObjectMapEntry* map) noexcept;
    static HRESULT unregisterEntries(AtlObjectMapEntry* map) noexcept;
    static void start(AtlObjectMapEntry* map) noexcept;
    static void term(AtlObjectMapEntry* map) noexcept;
};

// Switches the calling thread's locale to LOCALE_SYSTEM_DEFAULT for its
// lifetime, so that scripts read in the ANSI code page convert the same way
// whatever locale the caller runs with.
class SystemLocaleScope {
public:
    SystemLocaleScope() noexcept : m_previous(::GetThreadLocale()) {
        ::SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
    }
    ~SystemLocaleScope() { ::SetThreadLocale(m_previous); }
    SystemLocaleScope(const SystemLocaleScope&) = delete;
    SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

private:
    LCID m_previous;
};

HRESULT registerTypeLib(HINSTANCE hInstance) noexcept;
HRESULT unregisterTypeLib(HINSTANCE hInstance) noexcept;

}  // namespace comlib

// The type library's identifier and the module's AppID script, declared in the
// derived module.
#define DECLARE_LIBID(libid) \
    static const GUID& WINAPI GetLibId() noexcept { return libid; }

#define DECLARE_REGISTRY_APPID_RESOURCEID(resid, appid)                                 \
    static LPCWSTR WINAPI GetAppId() noexcept { return appid; }                         \
    static HRESULT WINAPI UpdateRegistryAppId(BOOL bRegister) noexcept {                \
        CAtlModule* module = ::comlib::currentModule();                                 \
        return module != nullptr ? module->UpdateRegistryFromResource(resid, bRegister) \
                                 : E_UNEXPECTED;                                        \
    }                                                                                   \
    HRESULT AddCommonRGSReplacements(CRegistrar* pRegistrar) noexcept override {        \
        HRESULT hr = CAtlModule::AddCommonRGSReplacements(pRegistrar);                  \
        if (SUCCEEDED(hr))                                                              \
            hr = pRegistrar->AddReplacement(L"APPID", GetAppId());                      \
        return hr;                                                                      \
    }

template <class T>
class CAtlModuleT : public CAtlModule {
public:
    // Defaults for a module without an AppID script or type library; the
    // DECLARE_ macros in T hide them.
    static HRESULT WINAPI UpdateRegistryAppId(BOOL /*bRegister*/) noexcept { return S_OK; }
    static const GUID& WINAPI GetLibId() noexcept { return GUID_NULL; }

    HRESULT RegisterAppId() noexcept { return T::UpdateRegistryAppId(TRUE); }
    HRESULT UnregisterAppId() noexcept { return T::UpdateRegistryAppId(FALSE); }
};

template <class T>
class CAtlDllModuleT : public CAtlModuleT<T> {
public:
    // A module without a map: not initialised (DllGetClassObject answers
    // E_UNEXPECTED).
    CAtlDllModuleT() noexcept : CAtlDllModuleT(nullptr) {}

    // map: BEGIN_OBJECT_MAP ... END_OBJECT_MAP, kept for the module's life.
    explicit CAtlDllModuleT(AtlObjectMapEntry* map) noexcept : m_objectMap(map) {
        if (FAILED(m_csObjMap.Init()))
            this->m_isInitFailed = true;
        comlib::ObjectMapRunner::start(m_objectMap);
    }

    ~CAtlDllModuleT() override {
        comlib::ObjectMapRunner::term(m_objectMap);
        m_csObjMap.Term();
    }

    // The DLL's entry: refuses the load when the module could not initialise.
    BOOL WINAPI DllMain(DWORD dwReason, LPVOID /*lpReserved*/) noexcept {
        if (dwReason == DLL_PROCESS_ATTACH && this->m_isInitFailed)
            return FALSE;
        return TRUE;
    }

    HRESULT DllCanUnloadNow() noexcept { return this->GetLockCount() == 0 ? S_OK : S_FALSE; }

    HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) noexcept {
        if (ppv == nullptr)
            return E_POINTER;
        *ppv = nullptr;
        if (this->m_isInitFailed)
            return E_UNEXPECTED;
        // Until the factory handed out holds its module lock, nothing else
        // may: a DllCanUnloadNow from another thread must not answer S_OK
        // while this call still runs (the first one creates the factory).
        comlib::ModuleLockHolder asking;
        return comlib::ObjectMapRunner::getClassObject(m_objectMap, m_csObjMap, rclsid, riid, ppv);
    }

    // Class registration: AppID script, then each entry's script and
    // categories, then the type library; each step only after the previous
    // one succeeded.
    HRESULT DllRegisterServer(BOOL bRegTypeLib = TRUE) noexcept {
        comlib::SystemLocaleScope locale;
        HRESULT hr = this->RegisterAppId();
        if (SUCCEEDED(hr))
            hr = comlib::ObjectMapRunner::registerEntries(m_objectMap);
        if (SUCCEEDED(hr) && bRegTypeLib)
            hr = comlib::registerTypeLib(this->m_hInstResource);
        return hr;
    }

    // The reverse: each entry's categories and script, the type library, then
    // the AppID script.
    HRESULT DllUnregisterServer(BOOL bUnRegTypeLib = TRUE) noexcept {
        comlib::SystemLocaleScope locale;
        HRESULT hr = comlib::ObjectMapRunner::unregisterEntries(m_objectMap);
        if (SUCCEEDED(hr) && bUnRegTypeLib)
            hr = comlib::unregisterTypeLib(this->m_hInstResource);
        if (SUCCEEDED(hr))
            hr = this->UnregisterAppId();
        return hr;
    }

protected:
    AtlObjectMapEntry* m_objectMap;
    CComCriticalSection m_csObjMap;
};

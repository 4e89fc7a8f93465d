// The class factory and the coclass support that names a class's creators.
#pragma once

#include "platform/comlib/object.h"
#include "platform/win32/interface_classes.h"

struct AtlCategoryMapEntry;

// Makes objects of one class through the creator operation of its object-map
// entry, which it receives as its creator argument.
WIN32_BEGIN_INTERFACE_CLASSES
class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComMultiThreadModel> {
public:
    BEGIN_COM_MAP(CComClassFactory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    CComClassFactory() = default;
    ~CComClassFactory() override = default;

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                             void** ppvObj) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

    void SetVoid(void* pv) noexcept { m_pfnCreateInstance = reinterpret_cast<AtlCreatorFunc*>(pv); }

    AtlCreatorFunc* m_pfnCreateInstance = nullptr;
};
WIN32_END_INTERFACE_CLASSES

// Coclass support: the creators that the object map records for a class
// (plain or aggregated, chosen by the outer unknown). A class with registry
// script id N says DECLARE_REGISTRY_RESOURCEID(N).
template <class T, const CLSID* pclsid = &CLSID_NULL>
class CComCoClass {
public:
    typedef CComCreator<CComObjectCached<CComClassFactory>> _ClassFactoryCreatorClass;
    typedef CComCreator2<CComCreator<CComObject<T>>, CComCreator<CComAggObject<T>>> _CreatorClass;

    static LPCWSTR WINAPI GetObjectDescription() noexcept { return nullptr; }
    static const AtlCategoryMapEntry* WINAPI GetCategoryMap() noexcept { return nullptr; }

    // Registration without a script: nothing to write.
    static HRESULT WINAPI UpdateRegistry(BOOL /*bRegister*/) noexcept { return S_OK; }

    template <class Q>
    static HRESULT CreateInstance(IUnknown* pUnkOuter, Q** pp) noexcept {
        return T::_CreatorClass::CreateInstance(pUnkOuter, __uuidof(Q),
                                                reinterpret_cast<void**>(pp));
    }
    template <class Q>
    static HRESULT CreateInstance(Q** pp) noexcept {
        return CreateInstance(nullptr, pp);
    }
};

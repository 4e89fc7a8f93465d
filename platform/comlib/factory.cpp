#include "platform/comlib/factory.h"

HRESULT STDMETHODCALLTYPE CComClassFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                           void** ppvObj) {
    if (ppvObj == nullptr)
        return E_POINTER;
    *ppvObj = nullptr;
    // An outer object may only ask for the inner object's own IUnknown: any
    // other interface would delegate to an outer that does not yet hold us.
    if (pUnkOuter != nullptr && !::IsEqualIID(riid, IID_IUnknown))
        return CLASS_E_NOAGGREGATION;
    if (m_pfnCreateInstance == nullptr)
        return E_UNEXPECTED;
    return m_pfnCreateInstance(pUnkOuter, riid, ppvObj);
}

HRESULT STDMETHODCALLTYPE CComClassFactory::LockServer(BOOL fLock) {
    if (fLock)
        comlib::moduleLock();
    else
        comlib::moduleUnlock();
    return S_OK;
}

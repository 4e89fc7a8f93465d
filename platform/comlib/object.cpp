/*
 * Resolves an interface request against a null-terminated map, using each row's cast function to
 * reach the interface inside the object, and takes the caller's reference before handing the
 * pointer out.
 */
#include "platform/comlib/object.h"

HRESULT WINAPI CComObjectRootBase::InternalQueryInterface(void* object,
                                                          const comlib::ComInterfaceEntry* entries,
                                                          REFIID iid, void** ppv) noexcept {
    if (ppv == nullptr)
        return E_POINTER;
    *ppv = nullptr;
    if (object == nullptr || entries == nullptr || entries[0].iid == nullptr)
        return E_NOINTERFACE;
    if (::IsEqualIID(iid, IID_IUnknown)) {
        IUnknown* unknown = static_cast<IUnknown*>(entries[0].cast(object));
        unknown->AddRef();
        *ppv = unknown;
        return S_OK;
    }
    for (const comlib::ComInterfaceEntry* entry = entries; entry->iid != nullptr; ++entry) {
        if (::IsEqualIID(iid, *entry->iid)) {
            // COM interfaces begin with IUnknown's methods, so this pointer serves for AddRef
            // whichever interface the row names.
            IUnknown* unknown = static_cast<IUnknown*>(entry->cast(object));
            unknown->AddRef();
            *ppv = unknown;
            return S_OK;
        }
    }
    return E_NOINTERFACE;
}

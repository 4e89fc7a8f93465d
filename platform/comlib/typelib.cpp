/*
 * Builds a path that names one type library resource in a module, loads the library from it, then
 * writes or removes its registration. Both entry points share the path and load steps, so removal
 * also needs the module file to be present and loadable. A failing step's HRESULT goes back to the
 * caller unchanged.
 */
#include "platform/comlib/typelib.h"

#include <oleauto.h>

#include <cwchar>

#include "platform/comlib/module_path.h"
#include "platform/win32/com_ref.h"

namespace comlib {
namespace {

// Module path, with "\N" appended for a resource index other than 1.
HRESULT typeLibPath(HMODULE hModule, UINT nIndex, wchar_t (&path)[MAX_PATH + 16],
                    wchar_t (&folder)[MAX_PATH]) {
    wchar_t modulePath[MAX_PATH];
    const HRESULT hr = GetModulePath(hModule, modulePath);
    if (FAILED(hr))
        return hr;
    // Index 2 of C:\App\x.dll gives C:\App\x.dll\2. The 16 extra characters leave room for the
    // backslash and up to ten digits.
    if (nIndex == 1)
        std::swprintf(path, MAX_PATH + 16, L"%ls", modulePath);
    else
        std::swprintf(path, MAX_PATH + 16, L"%ls\\%u", modulePath, nIndex);
    std::wcscpy(folder, modulePath);
    wchar_t* slash = std::wcsrchr(folder, L'\\');
    if (slash != nullptr)
        slash[1] = L'\0';
    return S_OK;
}

HRESULT loadTypeLib(HMODULE hModule, UINT nIndex, ITypeLib** typeLib,
                    wchar_t (&path)[MAX_PATH + 16], wchar_t (&folder)[MAX_PATH]) {
    *typeLib = nullptr;
    const HRESULT hr = typeLibPath(hModule, nIndex, path, folder);
    if (FAILED(hr))
        return hr;
    // REGKIND_NONE: registration is ours to do, with the plain path.
    return ::LoadTypeLibEx(path, REGKIND_NONE, typeLib);
}

}  // namespace

HRESULT RegisterModuleTypeLib(HMODULE hModule, UINT nIndex) noexcept {
    wchar_t path[MAX_PATH + 16];
    wchar_t folder[MAX_PATH];
    win32::ComRef<ITypeLib> typeLib;
    HRESULT hr = loadTypeLib(hModule, nIndex, typeLib.put(), path, folder);
    if (FAILED(hr))
        return hr;
    return ::RegisterTypeLib(typeLib.get(), path, folder);
}

HRESULT UnregisterModuleTypeLib(HMODULE hModule, UINT nIndex) noexcept {
    wchar_t path[MAX_PATH + 16];
    wchar_t folder[MAX_PATH];
    win32::ComRef<ITypeLib> typeLib;
    HRESULT hr = loadTypeLib(hModule, nIndex, typeLib.put(), path, folder);
    if (FAILED(hr))
        return hr;
    TLIBATTR* attr = nullptr;
    hr = typeLib->GetLibAttr(&attr);
    if (SUCCEEDED(hr)) {
        hr = ::UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid,
                                 attr->syskind);
        // The library allocated attr, so it must be handed back while typeLib still holds its
        // reference; hr keeps the result of the unregistration.
        typeLib->ReleaseTLibAttr(attr);
    }
    return hr;
}

}  // namespace comlib

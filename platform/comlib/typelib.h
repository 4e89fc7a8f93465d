// Registration of the type library that a module carries as a "TYPELIB"
// resource.
#pragma once

#include <windows.h>

namespace comlib {

// Loads type library resource nIndex of hModule (1: the module's path alone,
// others: path\index) without registering it, then registers it with the
// module's folder as its help folder.
HRESULT RegisterModuleTypeLib(HMODULE hModule, UINT nIndex = 1) noexcept;

// Removes the registration that the same resource's library attributes (LIBID,
// version, locale, system kind) name.
HRESULT UnregisterModuleTypeLib(HMODULE hModule, UINT nIndex = 1) noexcept;

}  // namespace comlib

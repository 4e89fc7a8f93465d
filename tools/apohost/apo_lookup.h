// Finding a registered system-effects APO by its friendly name, the way the
// audio engine's registration list presents them: one subkey per class under
// HKEY_CLASSES_ROOT "AudioEngine\AudioProcessingObjects", named by the class
// GUID, with a "FriendlyName" value.
#pragma once

#include <windows.h>

#include <string>

#include "identity/product.h"

namespace apohost {

constexpr wchar_t kApoListKey[] = L"AudioEngine\\AudioProcessingObjects";
constexpr wchar_t kDefaultFriendlyName[] = BW_FRIENDLY_NAME;

// S_OK with the class in *clsid when a subkey's "FriendlyName" equals name
// (without regard to case; the first such subkey wins). REGDB_E_CLASSNOTREG
// when the list key is missing or no entry has the name.
HRESULT findApoByFriendlyName(const std::wstring& name, CLSID* clsid);

}  // namespace apohost

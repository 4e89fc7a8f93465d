// Registration of an APO with the audio engine.
//
// The engine lists the APOs it may load under HKEY_CLASSES_ROOT
// "AudioEngine\AudioProcessingObjects", one subkey per class named by its
// CLSID in registry form ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper
// case). The COM class registration itself is not done here.
#pragma once

#include "platform/audio_engine/apo_types.h"

// Creates the subkey of pRegProperties->clsid afresh (an existing one is
// deleted first) and writes, in this order, stopping at the first failure:
//   "FriendlyName" REG_SZ, "Copyright" REG_SZ (each at most 255 characters,
//   else E_INVALIDARG), "MajorVersion", "MinorVersion", "Flags",
//   "MinInputConnections", "MaxInputConnections", "MinOutputConnections",
//   "MaxOutputConnections", "MaxInstances", "NumAPOInterfaces" (REG_DWORD),
//   and "APOInterface0" ... "APOInterface<n-1>" REG_SZ, the interface IIDs in
//   registry form.
// Returns S_OK, E_POINTER for a null record, E_INVALIDARG, or a registry
// error as HRESULT_FROM_WIN32; values written before a failure stay.
STDAPI RegisterAPO(const APO_REG_PROPERTIES* pProperties);

// Deletes the subkey of clsid; "AudioEngine\AudioProcessingObjects" itself
// stays. Returns S_OK or the registry error as HRESULT_FROM_WIN32 (a missing
// key gives HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)).
STDAPI UnregisterAPO(REFCLSID clsid);

// The server: its module object, the class-object map with its one entry,
// the DLL entry routine and the four exports.
#include <windows.h>

#include "apo/ulm_kordex_apo.h"
#include "identity/UlmKORDEXAPO.h"
#include "identity/registration_record.h"
#include "identity/resource.h"
#include "platform/audio_engine/apo_sdk.h"
#include "platform/comlib/comlib.h"

namespace {

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_UlmKORDEXAPO, CUlmKORDEXAPO)
END_OBJECT_MAP()

}  // namespace

class CUlmKORDEXAPOModule : public CAtlDllModuleT<CUlmKORDEXAPOModule> {
public:
    CUlmKORDEXAPOModule() : CAtlDllModuleT<CUlmKORDEXAPOModule>(ObjectMap) {}
    DECLARE_LIBID(LIBID_UlmKORDEXAPOLib)
    DECLARE_REGISTRY_APPID_RESOURCEID(IDR_ULMKORDEXAPODLL, BW_APPID_TEXT)
};

// Built by a static initialiser at load, before any entry point can run.
CUlmKORDEXAPOModule g_module;

extern "C" BOOL WINAPI DllMain(HINSTANCE /*hInstance*/, DWORD dwReason, LPVOID lpReserved) {
    return g_module.DllMain(dwReason, lpReserved);
}

STDAPI DllCanUnloadNow() { return g_module.DllCanUnloadNow(); }

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
    return g_module.DllGetClassObject(rclsid, riid, ppv);
}

// The APO registration first, then the class; the result is the class
// registration's. A failed APO registration is reported only when the class
// registration itself succeeded, so that regsvr32 does not call a server the
// engine cannot find registered.
STDAPI DllRegisterServer() {
    HRESULT apoResult = S_OK;
    for (const APO_REG_PROPERTIES* record : ulmKordexRegistrationTable) {
        apoResult = RegisterAPO(record);
        if (FAILED(apoResult)) {
            break;
        }
    }
    const HRESULT hr = g_module.DllRegisterServer();
    return FAILED(hr) ? hr : apoResult;
}

// Registration only: the class, its AppID, the type library and the APO
// entries. The settings key (the switches and the device records) belongs
// to the installer and brightwave-config; `regsvr32 /u` and `regsvr32`
// again leave the effect set as it was.
STDAPI DllUnregisterServer() {
    const HRESULT hr = g_module.DllUnregisterServer();
    (void)UnregisterAPO(ulmKordexRegistrationProperties.clsid);
    return hr;
}

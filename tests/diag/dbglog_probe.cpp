// A DLL with its own copy of the debug log, loaded by the test host from
// another folder: the settings file must be found beside the host, not here.
#include "diag/dbg_log.h"

#include <windows.h>

extern "C" __declspec(dllexport) int dbglogProbeWrite(int kind, const wchar_t* message) {
    const DbgLogSite site{L"CUlmKORDEXAPO", 252, L" (CUlmKORDEXAPO::APOProcess)", L"", kind};
    return dbgLogWrite(site, L"%ls", message);
}

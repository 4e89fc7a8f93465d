/*
 * Fetches a module's path through GetModuleFileNameW and leaves the buffer empty when the path
 * does not fit.
 */
#include "platform/comlib/module_path.h"

#include "platform/comlib/sync.h"

namespace comlib {

HRESULT GetModulePath(HMODULE hModule, wchar_t (&path)[MAX_PATH]) noexcept {
    path[0] = L'\0';
    const DWORD length = ::GetModuleFileNameW(hModule, path, MAX_PATH);
    if (length == 0)
        return AtlHresultFromLastError();
    // The returned length excludes the terminator, so 259 characters is the longest path accepted.
    if (length >= MAX_PATH) {
        path[0] = L'\0';
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    return S_OK;
}

}  // namespace comlib

// The full path of a loaded module, within the classic 260-character buffer.
#pragma once

#include <windows.h>

namespace comlib {

// Writes the full path of hModule into path. A path that fills the whole
// buffer may have been cut short, so it is refused with
// HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) rather than used truncated.
HRESULT GetModulePath(HMODULE hModule, wchar_t (&path)[MAX_PATH]) noexcept;

}  // namespace comlib

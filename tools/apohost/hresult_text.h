// HRESULT values as apohost reports them: the number in hex, the symbolic
// name when it is one a host meets here, and what it means.
#pragma once

#include <windows.h>

#include <string>

namespace apohost {

// The symbolic name (L"REGDB_E_CLASSNOTREG", L"APOERR_APO_LOCKED", ...), or
// null for a value without one in the table.
const wchar_t* hresultName(HRESULT hr);

// "0x80040154 REGDB_E_CLASSNOTREG: Class not registered". The meaning of the
// audio engine's own codes comes from a table of ours, since the system's
// message tables do not carry them; every other text is the system's
// (FormatMessageW), or a note that it has none.
std::wstring describeHresult(HRESULT hr);

}  // namespace apohost

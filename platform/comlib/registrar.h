// The registrar: runs registry scripts in registration or removal mode.
//
// Script syntax:
//
//     HKCR
//     {
//         NoRemove CLSID
//         {
//             ForceRemove {guid} = s 'Thing Class'
//             {
//                 InprocServer32 = s '%MODULE%'
//                 {
//                     val ThreadingModel = s 'Both'
//                 }
//             }
//         }
//     }
//
// - Roots: HKCR, HKCU, HKLM, HKU, HKCC or their HKEY_... names.
// - A key is a bare word or a quoted name ('...' with '' for a quote), with
//   an optional default value (= type data) and an optional { body }.
// - In a body, "val name = type data" writes a named value. Types: s (REG_SZ),
//   e (REG_EXPAND_SZ), d (REG_DWORD, decimal or 0x hex), b (REG_BINARY, hex
//   digit pairs).
// - Flags before a key: ForceRemove (deleted with everything under it before
//   it is written, and on removal), NoRemove (never deleted on removal; only
//   what the script puts below it is removed), Delete (deleted on
//   registration, left alone on removal).
// - %NAME% takes the replacement called NAME (matched without regard to case);
//   %% is a literal percent sign.
//
// The whole script is parsed before the registry is touched, so a script with
// an error writes nothing. On removal a plain key is deleted once the values
// and subkeys that the script names are gone and nothing else is left in it;
// keys that are missing are skipped.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace comlib {

// A script that does not follow the syntax above.
constexpr HRESULT REGSCRIPT_E_SYNTAX = static_cast<HRESULT>(0x8007000DL);  // ERROR_INVALID_DATA
// A %NAME% for which no replacement was given.
constexpr HRESULT REGSCRIPT_E_UNKNOWN_REPLACEMENT =
    static_cast<HRESULT>(0x800700CBL);  // ERROR_ENVVAR_NOT_FOUND

// One replacement for RunRegistryScript; a list ends with a null name.
struct RegReplacement {
    const wchar_t* name;
    const wchar_t* value;
};

}  // namespace comlib

class CRegistrar {
public:
    HRESULT AddReplacement(LPCWSTR key, LPCWSTR item) noexcept;

    // Scripts held as resources of a module ("REGISTRY" by default); the bytes
    // are UTF-16 when they start with its byte-order mark, UTF-8 after its
    // mark, and the thread's ANSI code page otherwise.
    HRESULT ResourceRegister(HMODULE hModule, UINT nResID, LPCWSTR szType = L"REGISTRY") noexcept;
    HRESULT ResourceUnregister(HMODULE hModule, UINT nResID, LPCWSTR szType = L"REGISTRY") noexcept;

    HRESULT StringRegister(LPCWSTR script) noexcept;
    HRESULT StringUnregister(LPCWSTR script) noexcept;

private:
    HRESULT runResource(HMODULE hModule, UINT nResID, LPCWSTR szType, bool isRegister) noexcept;
    HRESULT run(LPCWSTR script, bool isRegister) noexcept;

    std::vector<std::pair<std::wstring, std::wstring>> m_replacements;
};

namespace comlib {

// Runs a script given as text, with the listed replacements (may be null).
HRESULT RunRegistryScript(LPCWSTR script, BOOL bRegister,
                          const RegReplacement* replacements = nullptr) noexcept;

// Adds "Module" and "Module_Raw": the module's full path with every single
// quote doubled, ready to stand inside a quoted script string.
HRESULT AddModuleReplacements(CRegistrar& registrar, HMODULE hModule) noexcept;

// Runs registry script nResID of hModule with the module replacements and the
// given extra ones (may be null).
HRESULT UpdateRegistryFromResource(HMODULE hModule, UINT nResID, BOOL bRegister,
                                   const RegReplacement* extra = nullptr) noexcept;

}  // namespace comlib

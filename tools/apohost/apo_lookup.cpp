/*
 * Walks the registered APO list in enumeration order and gives back the class GUID of the first
 * entry whose friendly name matches. Subkeys that do not parse as a GUID are passed over before
 * their name is read. The helper turns a missing or unreadable name into an empty string, so such
 * an entry compares like one without a name.
 */
#include "tools/apohost/apo_lookup.h"

#include <cwchar>
#include <vector>

#include "platform/win32/guid_text.h"
#include "platform/win32/reg_key.h"
#include "tools/apohost/host_options.h"

namespace apohost {
namespace {

using win32::RegKey;

// The REG_SZ "FriendlyName" of one subkey, or empty.
std::wstring friendlyNameOf(HKEY list, const wchar_t* subkey) {
    DWORD bytes = 0;
    if (RegGetValueW(list, subkey, L"FriendlyName", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
            ERROR_SUCCESS ||
        bytes < sizeof(wchar_t)) {
        return {};
    }
    // The first call reports the size in bytes, and the added element keeps a null at the end: 22
    // bytes give 12 elements.
    std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    if (RegGetValueW(list, subkey, L"FriendlyName", RRF_RT_REG_SZ, nullptr, text.data(), &size) !=
        ERROR_SUCCESS) {
        return {};
    }
    return text.data();
}

}  // namespace

HRESULT findApoByFriendlyName(const std::wstring& name, CLSID* clsid) {
    RegKey list;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kApoListKey, 0, KEY_READ, list.put()) != ERROR_SUCCESS) {
        return REGDB_E_CLASSNOTREG;
    }
    for (DWORD index = 0;; ++index) {
        // Subkeys are class GUIDs in braces: 38 characters; anything longer
        // is not an entry of ours to look at.
        wchar_t subkey[64];
        // RegEnumKeyExW overwrites length with the characters it stored, so it must be set back to
        // 64 on every pass.
        DWORD length = static_cast<DWORD>(sizeof subkey / sizeof subkey[0]);
        const LONG rc =
            RegEnumKeyExW(list.get(), index, subkey, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) {
            break;
        }
        if (rc != ERROR_SUCCESS) {
            continue;
        }
        GUID guid{};
        if (!win32::parseGuid(subkey, &guid)) {
            continue;
        }
        if (_wcsicmp(friendlyNameOf(list.get(), subkey).c_str(), name.c_str()) == 0) {
            *clsid = guid;
            return S_OK;
        }
    }
    return REGDB_E_CLASSNOTREG;
}

}  // namespace apohost

/*
 * Writes and removes an APO's registry entry, a key named by the class GUID under the engine's
 * list in HKEY_CLASSES_ROOT. Registration opens or creates the list, drops any old entry, creates
 * a new one and fills it from the record, one value per field and one per interface. Each registry
 * status is turned into an HRESULT, and the first failure that is checked ends the work and
 * becomes the result.
 */
#include "platform/audio_engine/apo_registration.h"

#include <cstddef>
#include <cwchar>

#include "platform/win32/guid_text.h"
#include "platform/win32/reg_key.h"

namespace {

constexpr const wchar_t* kApoRootKey = L"AudioEngine\\AudioProcessingObjects";
constexpr std::size_t kTextFieldChars = 256;  // 255 characters and the terminator

using win32::RegKey;

// "APOInterface" and the decimal index.
void formatInterfaceValueName(wchar_t (&name)[32], UINT32 index) {
    static const wchar_t kPrefix[] = L"APOInterface";
    wchar_t* out = name;
    for (const wchar_t* p = kPrefix; *p != L'\0'; ++p) {
        *out++ = *p;
    }
    // Ten digits hold the largest UINT32, 4294967295. With the 12 characters of the prefix and the
    // terminator a name takes at most 23 of the 32 characters.
    wchar_t digits[10];
    int count = 0;
    // Digits come out lowest first and are copied back in reverse: index 12 gives '2', '1' and so
    // "APOInterface12". Testing after the first pass lets index 0 still yield one digit.
    do {
        digits[count++] = static_cast<wchar_t>(L'0' + index % 10);
        index /= 10;
    } while (index != 0);
    while (count > 0) {
        *out++ = digits[--count];
    }
    *out = L'\0';
}

using win32::fromWin32;

// length excludes the terminator, but the size passed for a REG_SZ must count it, in bytes: the 18
// characters of "ULMAREN Brightwave" are stored as 19 * 2 = 38 bytes.
HRESULT writeString(HKEY key, const wchar_t* name, const wchar_t* text, std::size_t length) {
    const DWORD bytes = static_cast<DWORD>((length + 1) * sizeof(wchar_t));
    return fromWin32(
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes));
}

// The fields are fixed arrays: a text that fills all 256 characters has no
// terminator and is longer than the engine accepts.
HRESULT writeTextField(HKEY key, const wchar_t* name, const WCHAR (&field)[kTextFieldChars]) {
    const std::size_t length = wcsnlen(field, kTextFieldChars);
    if (length >= kTextFieldChars) {
        return E_INVALIDARG;
    }
    return writeString(key, name, field, length);
}

HRESULT writeDword(HKEY key, const wchar_t* name, DWORD value) {
    return fromWin32(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                    sizeof(value)));
}

// Writes the values in a fixed order; after a failure each later step is skipped, so hr keeps the
// first error.
HRESULT writeValues(HKEY key, const APO_REG_PROPERTIES& props) {
    HRESULT hr = writeTextField(key, L"FriendlyName", props.szFriendlyName);
    if (SUCCEEDED(hr))
        hr = writeTextField(key, L"Copyright", props.szCopyrightInfo);
    if (SUCCEEDED(hr))
        hr = writeDword(key, L"MajorVersion", props.u32MajorVersion);
    if (SUCCEEDED(hr))
        hr = writeDword(key, L"MinorVersion", props.u32MinorVersion);
    if (SUCCEEDED(hr))
        hr = writeDword(key, L"Flags", static_cast<DWORD>(props.Flags));
    if (SUCCEEDED(hr))
        hr = writeDword(key, L"MinInputConnections", props.u32MinInputConnections);
    if (SUCCEEDED(hr))
        hr = writeDword(key, L"MaxInputConnections", props.u32MaxInputConnections);
    if (SUCCEEDED(hr))
        hr = writeDword(key, L"MinOutputConnections", props.u32MinOutputConnections);
    if (SUCCEEDED(hr))
        hr = writeDword(key, L"MaxOutputConnections", props.u32MaxOutputConnections);
    if (SUCCEEDED(hr))
        hr = writeDword(key, L"MaxInstances", props.u32MaxInstances);
    if (SUCCEEDED(hr))
        hr = writeDword(key, L"NumAPOInterfaces", props.u32NumAPOInterfaces);
    // The record was allocated with room for all of its interfaces, past the
    // one element that its declaration shows.
    const IID* interfaces = reinterpret_cast<const IID*>(
        reinterpret_cast<const BYTE*>(&props) + offsetof(APO_REG_PROPERTIES, iidAPOInterfaceList));
    // The record's own count sets how far the list is read, so it must not exceed the interfaces
    // the record really has room for.
    for (UINT32 i = 0; SUCCEEDED(hr) && i < props.u32NumAPOInterfaces; ++i) {
        wchar_t name[32];
        formatInterfaceValueName(name, i);
        const win32::GuidText iid = win32::formatGuid(interfaces[i]);
        // A GUID in braces is 38 characters: 32 hex digits, four hyphens and two braces.
        hr = writeString(key, name, iid.text, 38);
    }
    return hr;
}

}  // namespace

STDAPI RegisterAPO(const APO_REG_PROPERTIES* pProperties) {
    if (pProperties == nullptr) {
        return E_POINTER;
    }
    RegKey root;
    HRESULT hr = fromWin32(RegCreateKeyExW(HKEY_CLASSES_ROOT, kApoRootKey, 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, root.put(),
                                           nullptr));
    if (FAILED(hr)) {
        return hr;
    }

    // Deleting first drops the values of an earlier registration that this
    // one would not overwrite (for example a longer interface list).
    const win32::GuidText name = win32::formatGuid(pProperties->clsid);
    // The result is ignored because on a first registration there is nothing to delete.
    // RegDeleteKeyW removes only a key without subkeys, and the entry written here has values
    // alone.
    RegDeleteKeyW(root.get(), name.text);

    RegKey apo;
    hr = fromWin32(RegCreateKeyExW(root.get(), name.text, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_WRITE, nullptr, apo.put(), nullptr));
    if (FAILED(hr)) {
        return hr;
    }
    return writeValues(apo.get(), *pProperties);
}

STDAPI UnregisterAPO(REFCLSID clsid) {
    RegKey root;
    // Opens without creating, so a missing list is returned as an error rather than made anew just
    // to delete from it.
    HRESULT hr = fromWin32(RegOpenKeyExW(HKEY_CLASSES_ROOT, kApoRootKey, 0, KEY_WRITE, root.put()));
    if (FAILED(hr)) {
        return hr;
    }
    const win32::GuidText name = win32::formatGuid(clsid);
    return fromWin32(RegDeleteKeyW(root.get(), name.text));
}

/*
 * Wraps a private copy of a wave format in a reference-counted COM object that can describe it and
 * compare it with another. The creation routine checks the sizes before it copies, and the methods
 * rely on those checks when they read the stored bytes. The helpers above the class reduce plain
 * and extensible formats to the same terms (encoding, valid bits, channel mask, trailing bytes),
 * so that both kinds can be compared. They check the extension size again, since the other format
 * in a comparison may come from a different implementation.
 */
#include "platform/audio_engine/audio_media_type.h"
#include "platform/win32/interface_classes.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

namespace {

constexpr UINT32 kBaseSize = sizeof(WAVEFORMATEX);                // 18
constexpr UINT32 kExtensibleSize = sizeof(WAVEFORMATEXTENSIBLE);  // 40
constexpr UINT32 kExtensionSize = kExtensibleSize - kBaseSize;    // 22
// The largest size a format can describe: 18 + 65535 = 65553 bytes.
constexpr UINT32 kLargestFormat = kBaseSize + 0xFFFFu;            // cbSize is a WORD

// Sub-formats of an extensible format are the format tag set into this
// pattern, so a tag and a sub-format compare as one kind of name.
GUID guidFromTag(WORD tag) {
    // Only Data1 varies with the tag: WAVE_FORMAT_PCM (1) gives
    // 00000001-0000-0010-8000-00AA00389B71, the standard PCM sub-format.
    GUID guid = {0x00000000, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    guid.Data1 = tag;
    return guid;
}

bool isExtensible(const WAVEFORMATEX* format) {
    return format->wFormatTag == WAVE_FORMAT_EXTENSIBLE;
}

// A foreign media type may hand us an extensible format without room for
// the extension; such a format has no readable sub-format.
const WAVEFORMATEXTENSIBLE* extensionOf(const WAVEFORMATEX* format) {
    if (isExtensible(format) && format->cbSize >= kExtensionSize) {
        return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
    }
    return nullptr;
}

// The encoding of a format; false when it cannot be named.
bool formatTypeOf(const WAVEFORMATEX* format, GUID* type) {
    if (!isExtensible(format)) {
        *type = guidFromTag(format->wFormatTag);
        return true;
    }
    const WAVEFORMATEXTENSIBLE* ext = extensionOf(format);
    if (ext == nullptr) {
        return false;
    }
    std::memcpy(type, &ext->SubFormat, sizeof(GUID));  // the record is packed
    return true;
}

// A format whose encoding cannot be named counts as compressed, so callers do not go on to treat
// its data as plain samples.
bool isUncompressed(const WAVEFORMATEX* format) {
    GUID type;
    if (!formatTypeOf(format, &type)) {
        return false;
    }
    return IsEqualGUID(type, guidFromTag(WAVE_FORMAT_PCM)) ||
           IsEqualGUID(type, guidFromTag(WAVE_FORMAT_IEEE_FLOAT));
}

// An extensible format may carry fewer valid bits than its container, such as 24 in 32. A zero
// there, or a format with no extension, falls back to the container size.
WORD validBitsOf(const WAVEFORMATEX* format) {
    const WAVEFORMATEXTENSIBLE* ext = extensionOf(format);
    if (ext != nullptr && ext->Samples.wValidBitsPerSample != 0) {
        return ext->Samples.wValidBitsPerSample;
    }
    return format->wBitsPerSample;
}

// A plain format reports mask 0, so it matches an extensible one only if that also leaves its mask
// at 0.
DWORD channelMaskOf(const WAVEFORMATEX* format) {
    const WAVEFORMATEXTENSIBLE* ext = extensionOf(format);
    return ext != nullptr ? ext->dwChannelMask : 0;
}

// The bytes that follow the format record proper: after the extension of
// an extensible format, after the base record otherwise. WAVE_FORMAT_PCM has
// no extra bytes whatever its cbSize says.
struct UserData {
    const BYTE* bytes;
    std::size_t size;
};

UserData userDataOf(const WAVEFORMATEX* format) {
    const BYTE* base = reinterpret_cast<const BYTE*>(format);
    if (format->wFormatTag == WAVE_FORMAT_PCM) {
        return {base + kBaseSize, 0};
    }
    // An extensible format with cbSize 22 ends at 40 and starts at 40, so it has no user data;
    // cbSize 24 leaves 2 bytes. A plain non-PCM format with cbSize 2 starts at 18 and also has 2.
    const std::size_t end = kBaseSize + format->cbSize;
    const std::size_t start = extensionOf(format) != nullptr ? kExtensibleSize : kBaseSize;
    return {base + start, end > start ? end - start : 0};
}

// Compared field by field, leaving out the tag and cbSize, because plain and extensible records of
// the same audio differ in both.
bool sameFormatData(const WAVEFORMATEX* a, const WAVEFORMATEX* b) {
    return a->nChannels == b->nChannels && a->nSamplesPerSec == b->nSamplesPerSec &&
           a->nAvgBytesPerSec == b->nAvgBytesPerSec && a->nBlockAlign == b->nBlockAlign &&
           a->wBitsPerSample == b->wBitsPerSample && validBitsOf(a) == validBitsOf(b) &&
           channelMaskOf(a) == channelMaskOf(b);
}

bool sameUserData(const WAVEFORMATEX* a, const WAVEFORMATEX* b) {
    const UserData ua = userDataOf(a);
    const UserData ub = userDataOf(b);
    return ua.size == ub.size && (ua.size == 0 || std::memcmp(ua.bytes, ub.bytes, ua.size) == 0);
}

// COM objects end through Release, never through delete on an interface
// pointer, so the interfaces' implicit destructors need not be virtual.
WIN32_BEGIN_INTERFACE_CLASSES
class CAudioMediaType final : public IAudioMediaType {
public:
    // Takes over the format storage (allocated with new[]).
    CAudioMediaType(BYTE* format) : m_format(format) {}

    // A copy would share m_format, and both destructors would free it.
    CAudioMediaType(const CAudioMediaType&) = delete;
    CAudioMediaType& operator=(const CAudioMediaType&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IAudioMediaType)) {
            *ppv = static_cast<IAudioMediaType*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refCount; }

    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because the object, and m_refCount with it, is gone after
        // the delete.
        const ULONG count = --m_refCount;
        if (count == 0) {
            delete this;
        }
        return count;
    }

    HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* pfCompressed) override {
        if (pfCompressed == nullptr) {
            return E_POINTER;
        }
        *pfCompressed = isUncompressed(format()) ? FALSE : TRUE;
        return S_OK;
    }

    // Sets one flag for each aspect that matches and returns S_OK only when all three do. Plain
    // 16-bit stereo PCM against the same format in extensible form with channel mask 3 matches in
    // type and user data but not in format data, so the result is S_FALSE with two flags.
    HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType* pIAudioType, DWORD* pdwFlags) override {
        if (pdwFlags == nullptr) {
            return E_POINTER;
        }
        *pdwFlags = 0;
        if (pIAudioType == nullptr) {
            return E_POINTER;
        }
        const WAVEFORMATEX* other = pIAudioType->GetAudioFormat();
        if (other == nullptr) {
            return S_FALSE;
        }
        const WAVEFORMATEX* mine = format();

        DWORD flags = 0;
        GUID myType;
        GUID otherType;
        // Both encodings must be nameable: two formats with unreadable sub-formats do not count as
        // equal in type.
        if (formatTypeOf(mine, &myType) && formatTypeOf(other, &otherType) &&
            IsEqualGUID(myType, otherType)) {
            flags |= AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES;
        }
        if (sameFormatData(mine, other)) {
            flags |= AUDIOMEDIATYPE_EQUAL_FORMAT_DATA;
        }
        if (sameUserData(mine, other)) {
            flags |= AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
        }
        *pdwFlags = flags;
        constexpr DWORD kAll = AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES |
                               AUDIOMEDIATYPE_EQUAL_FORMAT_DATA |
                               AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
        return flags == kAll ? S_OK : S_FALSE;
    }

    // The pointer leads into the object's own storage, so it is valid only while the caller holds
    // a reference.
    const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() override { return format(); }

    HRESULT STDMETHODCALLTYPE
    GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat) override {
        if (pUncompressedAudioFormat == nullptr) {
            return E_POINTER;
        }
        const WAVEFORMATEX* f = format();
        if (!isUncompressed(f)) {
            return APOERR_FORMAT_NOT_SUPPORTED;
        }
        UNCOMPRESSEDAUDIOFORMAT result;
        // The result needs no check, since isUncompressed has already named this format's
        // encoding. The record is built in a local, so the caller's structure is untouched on
        // failure.
        formatTypeOf(f, &result.guidFormatType);
        result.dwSamplesPerFrame = f->nChannels;
        // wBitsPerSample is the container; the valid bits may be fewer.
        result.dwBytesPerSampleContainer = f->wBitsPerSample / 8u;
        result.dwValidBitsPerSample = validBitsOf(f);
        result.fFramesPerSecond = static_cast<FLOAT>(f->nSamplesPerSec);
        result.dwChannelMask = channelMaskOf(f);
        *pUncompressedAudioFormat = result;
        return S_OK;
    }

private:
    ~CAudioMediaType() { delete[] m_format; }

    const WAVEFORMATEX* format() const { return reinterpret_cast<const WAVEFORMATEX*>(m_format); }

    // Starts at 1: that reference belongs to whoever created the object, which is why creation
    // makes no AddRef call.
    std::atomic<ULONG> m_refCount{1};
    BYTE* const m_format;
};
WIN32_END_INTERFACE_CLASSES

}  // namespace

STDAPI CreateAudioMediaType(const WAVEFORMATEX* pAudioFormat, UINT32 cbAudioFormatSize,
                            IAudioMediaType** ppIAudioMediaType) {
    if (ppIAudioMediaType == nullptr) {
        return E_POINTER;
    }
    *ppIAudioMediaType = nullptr;
    if (pAudioFormat == nullptr) {
        return E_POINTER;
    }
    // The size must be checked before any field is read. A 16-byte PCM record without cbSize is
    // refused here too.
    if (cbAudioFormatSize < kBaseSize || cbAudioFormatSize > kLargestFormat) {
        return E_INVALIDARG;
    }
    // From here on the 18-byte base record may be read.
    if (pAudioFormat->wFormatTag != WAVE_FORMAT_PCM &&
        cbAudioFormatSize < kBaseSize + pAudioFormat->cbSize) {
        return E_INVALIDARG;
    }
    // With the check before it, this guarantees at least 40 bytes for an extensible format, so the
    // stored copy can be read as WAVEFORMATEXTENSIBLE.
    if (isExtensible(pAudioFormat) && pAudioFormat->cbSize < kExtensionSize) {
        return E_INVALIDARG;
    }

    BYTE* copy = new (std::nothrow) BYTE[cbAudioFormatSize];
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    // The whole given size is copied, so bytes after the record stay available for the user data
    // comparison.
    std::memcpy(copy, pAudioFormat, cbAudioFormatSize);
    CAudioMediaType* object = new (std::nothrow) CAudioMediaType(copy);
    if (object == nullptr) {
        // No object has taken over the copy yet, so it must be freed here.
        delete[] copy;
        return E_OUTOFMEMORY;
    }
    *ppIAudioMediaType = object;
    return S_OK;
}

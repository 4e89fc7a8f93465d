/*
 * Builds, describes and compares wave formats, and wraps one in a reference-counted COM object.
 * The helpers at the top hide the difference between a plain format record and an extensible one,
 * so the methods below can treat both alike. They take the record's size along with the pointer:
 * the object passes the length of its stored bytes, while a bare pointer from elsewhere is
 * measured by declaredSize. create checks the record before copying it, and the later casts of the
 * stored bytes rely on that check.
 */
#include "tools/apohost/host_media_type.h"

#include <ks.h>
#include <ksmedia.h>

#include <cstring>
#include <new>

namespace apohost {
namespace {

// 40 - 18 = 22 bytes: the least cbSize that a complete extensible record can declare.
constexpr std::size_t kExtensibleExtra = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);

// The tag alone is not enough: the extension may be read only if cbSize declares it and the size
// at hand covers it.
bool isExtensible(const WAVEFORMATEX* f, std::size_t size) {
    return f->wFormatTag == WAVE_FORMAT_EXTENSIBLE && f->cbSize >= kExtensibleExtra &&
           size >= sizeof(WAVEFORMATEXTENSIBLE);
}

// The encoding of a format: the sub-format of an extensible one, otherwise
// the tag in the base GUID that the sub-formats are built on.
GUID encodingOf(const WAVEFORMATEX* f, std::size_t size) {
    if (isExtensible(f, size)) {
        return reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f)->SubFormat;
    }
    // The sub-formats of plain tags differ from this GUID only in Data1, so tag 1 yields the PCM
    // sub-format and tag 3 the IEEE float one. Plain and extensible records thus compare equal
    // when their encoding is the same.
    GUID g = KSDATAFORMAT_SUBTYPE_PCM;
    g.Data1 = f->wFormatTag;
    return g;
}

struct FormatData {
    WORD channels;
    DWORD rate;
    DWORD avgBytes;
    WORD blockAlign;
    WORD bits;
    WORD validBits;
    DWORD channelMask;
};

// A plain format has no fields for valid bits or channel mask, so all container bits count as
// valid and the mask is 0.
FormatData dataOf(const WAVEFORMATEX* f, std::size_t size) {
    FormatData d{f->nChannels,
                 f->nSamplesPerSec,
                 f->nAvgBytesPerSec,
                 f->nBlockAlign,
                 f->wBitsPerSample,
                 f->wBitsPerSample,
                 0};
    if (isExtensible(f, size)) {
        const auto* x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f);
        d.validBits = x->Samples.wValidBitsPerSample;
        d.channelMask = x->dwChannelMask;
    }
    return d;
}

// Bytes after the format record proper: after the extension of an
// extensible format, after the 18-byte head of any other.
std::size_t userDataOffset(const WAVEFORMATEX* f, std::size_t size) {
    return isExtensible(f, size) ? sizeof(WAVEFORMATEXTENSIBLE) : sizeof(WAVEFORMATEX);
}

// Reads the length from the record itself, so at least the 18-byte head must be readable. cbSize
// is ignored for the plain PCM tag; an extensible record with cbSize 22 gives 18 + 22 = 40.
std::size_t declaredSize(const WAVEFORMATEX* f) {
    return f->wFormatTag == WAVE_FORMAT_PCM ? sizeof(WAVEFORMATEX)
                                            : sizeof(WAVEFORMATEX) + f->cbSize;
}

}  // namespace

WAVEFORMATEXTENSIBLE floatStereoFormat(std::uint32_t rate) {
    WAVEFORMATEXTENSIBLE x{};
    x.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    x.Format.nChannels = 2;
    x.Format.nSamplesPerSec = rate;
    x.Format.wBitsPerSample = 32;
    // 2 channels of 4 bytes make an 8-byte frame, so 48000 Hz gives 384000 bytes per second below.
    x.Format.nBlockAlign = 8;
    x.Format.nAvgBytesPerSec = rate * 8;
    x.Format.cbSize = static_cast<WORD>(kExtensibleExtra);
    x.Samples.wValidBitsPerSample = 32;
    x.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    x.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return x;
}

std::wstring describeFormat(const WAVEFORMATEX* f) {
    if (f == nullptr) {
        return L"no format";
    }
    const std::size_t size = declaredSize(f);
    const GUID enc = encodingOf(f, size);
    std::wstring kind;
    if (IsEqualGUID(enc, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)) {
        kind = L"-bit float";
    } else if (IsEqualGUID(enc, KSDATAFORMAT_SUBTYPE_PCM)) {
        kind = L"-bit PCM";
    } else {
        kind = L"-bit format " + std::to_wstring(f->wFormatTag);
    }
    std::wstring out = std::to_wstring(f->wBitsPerSample) + kind + L", " +
                       std::to_wstring(f->nChannels) + L" channel" +
                       (f->nChannels == 1 ? L"" : L"s") + L", " +
                       std::to_wstring(f->nSamplesPerSec) + L" Hz";
    if (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        out += L" (extensible)";
    }
    return out;
}

HostMediaType::HostMediaType(std::vector<unsigned char> bytes) : m_bytes(std::move(bytes)) {}

HRESULT HostMediaType::create(const WAVEFORMATEX* format, std::uint32_t size,
                              IAudioMediaType** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    // *out is already null here, so a failed call never leaves the caller with a stale pointer.
    if (format == nullptr) {
        return E_POINTER;
    }
    // The order matters: declaredSize reads cbSize, which is only there once size is known to
    // cover the 18-byte head. An extensible tag with a shorter extension is refused, so no stored
    // record claims to be extensible without its sub-format.
    if (size < sizeof(WAVEFORMATEX) || size < declaredSize(format) ||
        (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->cbSize < kExtensibleExtra)) {
        return E_INVALIDARG;
    }
    // An exception must not cross the COM boundary, so a failed allocation of the copy or the
    // object becomes an HRESULT. The new object starts with a count of 1, which belongs to the
    // caller.
    try {
        const auto* p = reinterpret_cast<const unsigned char*>(format);
        *out = new HostMediaType(std::vector<unsigned char>(p, p + size));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT HostMediaType::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IAudioMediaType)) {
        *ppv = static_cast<IAudioMediaType*>(this);
        // The pointer handed out carries its own reference, which the caller must release.
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG HostMediaType::AddRef() { return ++m_refs; }

ULONG HostMediaType::Release() {
    // The result is kept in a local because m_refs is gone after the delete. The atomic decrement
    // lets just one thread see 0.
    const ULONG left = --m_refs;
    if (left == 0) {
        delete this;
    }
    return left;
}

HRESULT HostMediaType::IsCompressedFormat(BOOL* pfCompressed) {
    if (pfCompressed == nullptr) {
        return E_POINTER;
    }
    const GUID enc = encodingOf(GetAudioFormat(), m_bytes.size());
    *pfCompressed = !(IsEqualGUID(enc, KSDATAFORMAT_SUBTYPE_PCM) ||
                      IsEqualGUID(enc, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
    return S_OK;
}

// Checks encoding, numeric fields and trailing bytes separately and sets one flag for each match;
// S_OK needs all three. Plain 32-bit float stereo at 48000 Hz against floatStereoFormat(48000)
// matches in encoding and in its empty user data, but the masks are 0 and 3, so the result is
// S_FALSE with two flags set.
HRESULT HostMediaType::IsEqual(IAudioMediaType* pIAudioType, DWORD* pdwFlags) {
    if (pIAudioType == nullptr || pdwFlags == nullptr) {
        return E_POINTER;
    }
    *pdwFlags = 0;
    const WAVEFORMATEX* mine = GetAudioFormat();
    const WAVEFORMATEX* theirs = pIAudioType->GetAudioFormat();
    if (theirs == nullptr) {
        return S_FALSE;
    }
    const std::size_t mySize = m_bytes.size();
    // The interface hands out a pointer without a length, so the other record is measured by its
    // own cbSize.
    const std::size_t theirSize = declaredSize(theirs);
    if (IsEqualGUID(encodingOf(mine, mySize), encodingOf(theirs, theirSize))) {
        *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES;
    }
    const FormatData a = dataOf(mine, mySize);
    const FormatData b = dataOf(theirs, theirSize);
    if (a.channels == b.channels && a.rate == b.rate && a.avgBytes == b.avgBytes &&
        a.blockAlign == b.blockAlign && a.bits == b.bits && a.validBits == b.validBits &&
        a.channelMask == b.channelMask) {
        *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_DATA;
    }
    const std::size_t myUser = userDataOffset(mine, mySize);
    const std::size_t theirUser = userDataOffset(theirs, theirSize);
    // The test keeps the unsigned subtraction from wrapping round to a huge length.
    const std::size_t myUserLen = mySize > myUser ? mySize - myUser : 0;
    const std::size_t theirUserLen = theirSize > theirUser ? theirSize - theirUser : 0;
    if (myUserLen == theirUserLen &&
        (myUserLen == 0 ||
         std::memcmp(m_bytes.data() + myUser,
                     reinterpret_cast<const unsigned char*>(theirs) + theirUser, myUserLen) == 0)) {
        *pdwFlags |= AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
    }
    const DWORD all = AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_DATA |
                      AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
    return *pdwFlags == all ? S_OK : S_FALSE;
}

// Points into the object's own storage, so the caller must hold a reference for as long as it uses
// the result.
const WAVEFORMATEX* HostMediaType::GetAudioFormat() {
    return reinterpret_cast<const WAVEFORMATEX*>(m_bytes.data());
}

HRESULT HostMediaType::GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    BOOL compressed = TRUE;
    IsCompressedFormat(&compressed);
    if (compressed) {
        return APOERR_FORMAT_NOT_SUPPORTED;
    }
    const WAVEFORMATEX* f = GetAudioFormat();
    const FormatData d = dataOf(f, m_bytes.size());
    out->guidFormatType = encodingOf(f, m_bytes.size());
    out->dwSamplesPerFrame = d.channels;
    // For float stereo, 8 / 2 = 4 bytes. create accepts a record with zero channels, so the
    // division is guarded here.
    out->dwBytesPerSampleContainer = d.channels != 0 ? d.blockAlign / d.channels : 0;
    out->dwValidBitsPerSample = d.validBits;
    out->fFramesPerSecond = static_cast<FLOAT>(d.rate);
    out->dwChannelMask = d.channelMask;
    return S_OK;
}

}  // namespace apohost

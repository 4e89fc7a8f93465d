// CUlmKORDEXAPO's format negotiation: 32-bit float stereo at any rate (the
// lock decides whether the rate is processed), offered back as 48000 Hz.
#include <cstring>

#include "apo/ulm_kordex_apo.h"

const WAVEFORMATEXTENSIBLE& CUlmKORDEXAPO::defaultFormat() {
    static const WAVEFORMATEXTENSIBLE format = [] {
        WAVEFORMATEXTENSIBLE f{};
        f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        f.Format.nChannels = 2;
        f.Format.nSamplesPerSec = 48000;
        f.Format.nAvgBytesPerSec = 384000;
        f.Format.nBlockAlign = 8;
        f.Format.wBitsPerSample = 32;
        f.Format.cbSize = 22;
        f.Samples.wValidBitsPerSample = 32;
        f.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        return f;
    }();
    return format;
}

bool CUlmKORDEXAPO::isSupportedFormat(IAudioMediaType* mediaType) {
    if (mediaType == nullptr) {
        return false;
    }
    const WAVEFORMATEX* format = mediaType->GetAudioFormat();
    if (format == nullptr) {
        return false;
    }
    const bool tagOk = format->wFormatTag == WAVE_FORMAT_EXTENSIBLE ||
                       format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    if (!tagOk || format->nChannels != 2 || format->wBitsPerSample != 32) {
        return false;
    }
    if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // An extensible format too short to carry its sub-format is not one:
        // reading SubFormat would run past what the caller gave us.
        constexpr WORD kExtensionSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        if (format->cbSize < kExtensionSize) {
            return false;
        }
        const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
        return IsEqualGUID(extensible->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) != 0;
    }
    return true;
}

HRESULT CUlmKORDEXAPO::negotiateFormat(IAudioMediaType* pOppositeFormat,
                                       IAudioMediaType* pRequestedFormat,
                                       IAudioMediaType** ppSupportedFormat) {
    if (ppSupportedFormat == nullptr || pRequestedFormat == nullptr) {
        return E_POINTER;
    }
    if (pOppositeFormat != nullptr && !isSupportedFormat(pOppositeFormat)) {
        const HRESULT hr = CreateAudioMediaType(&defaultFormat().Format,
                                                sizeof(WAVEFORMATEXTENSIBLE), ppSupportedFormat);
        return FAILED(hr) ? hr : S_FALSE;
    }
    if (!isSupportedFormat(pRequestedFormat)) {
        return APOERR_FORMAT_NOT_SUPPORTED;
    }
    // Only the record that the tag defines is read and offered back: cbSize
    // is the caller's claim, and a plain format claiming 0xFFFF extra bytes
    // would otherwise make us read that far past its record. The copy says
    // what it holds (cbSize 0 for a plain format, 22 for an extensible one);
    // an extensible format too short for its extension was refused above.
    const WAVEFORMATEX* requested = pRequestedFormat->GetAudioFormat();
    WAVEFORMATEXTENSIBLE copy{};
    UINT32 size = sizeof(WAVEFORMATEX);
    WORD extension = 0;
    if (requested->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        size = sizeof(WAVEFORMATEXTENSIBLE);
        extension = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    }
    std::memcpy(&copy, requested, size);
    copy.Format.cbSize = extension;
    const HRESULT hr = CreateAudioMediaType(&copy.Format, size, ppSupportedFormat);
    return FAILED(hr) ? hr : S_OK;
}

HRESULT STDMETHODCALLTYPE CUlmKORDEXAPO::IsInputFormatSupported(
    IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequestedInputFormat,
    IAudioMediaType** ppSupportedInputFormat) {
    return negotiateFormat(pOppositeFormat, pRequestedInputFormat, ppSupportedInputFormat);
}

HRESULT STDMETHODCALLTYPE CUlmKORDEXAPO::IsOutputFormatSupported(
    IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequestedOutputFormat,
    IAudioMediaType** ppSupportedOutputFormat) {
    return negotiateFormat(pOppositeFormat, pRequestedOutputFormat, ppSupportedOutputFormat);
}

// The host's own IAudioMediaType: what apohost offers in format negotiation
// and names in its connection descriptors, as the audio engine does with
// media types it made itself.
//
// The object keeps a private copy of the format, never changes it and counts
// its references atomically, so an APO may keep and use it from any thread
// until its last Release.
#pragma once

#include <windows.h>
#include <mmreg.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio_engine/apo_types.h"
#include "platform/win32/interface_classes.h"

namespace apohost {

// 32-bit IEEE float stereo at the given rate, as an extensible format with
// the front-left and front-right channel mask.
WAVEFORMATEXTENSIBLE floatStereoFormat(std::uint32_t rate);

// "32-bit float, 2 channels, 48000 Hz (extensible)" and the like, for
// messages about what an APO offered instead.
std::wstring describeFormat(const WAVEFORMATEX* format);

// COM interfaces have no virtual destructor: objects die through Release,
// never through a pointer to the interface.
WIN32_BEGIN_INTERFACE_CLASSES
class HostMediaType final : public IAudioMediaType {
public:
    // Copies size bytes of format. Results: S_OK with one reference in *out;
    // E_POINTER; E_INVALIDARG when size cannot hold the format record and its
    // cbSize extension; E_OUTOFMEMORY.
    static HRESULT create(const WAVEFORMATEX* format, std::uint32_t size, IAudioMediaType** out);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* pfCompressed) override;
    HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType* pIAudioType, DWORD* pdwFlags) override;
    const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() override;
    HRESULT STDMETHODCALLTYPE
    GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* pUncompressedAudioFormat) override;

private:
    explicit HostMediaType(std::vector<unsigned char> bytes);
    ~HostMediaType() = default;

    std::atomic<ULONG> m_refs{1};
    std::vector<unsigned char> m_bytes;  // the format record, never changed
};
WIN32_END_INTERFACE_CLASSES

}  // namespace apohost

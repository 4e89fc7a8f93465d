#include "platform/audio_engine/base_apo.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

CBaseAudioProcessingObject::CBaseAudioProcessingObject(const APO_REG_PROPERTIES* pRegProperties)
    : m_pRegProperties(pRegProperties) {}

CBaseAudioProcessingObject::~CBaseAudioProcessingObject() = default;

HRESULT STDMETHODCALLTYPE CBaseAudioProcessingObject::Reset() { return S_OK; }

HRESULT STDMETHODCALLTYPE CBaseAudioProcessingObject::GetLatency(HNSTIME* pTime) {
    if (pTime == nullptr) {
        return E_POINTER;
    }
    *pTime = 0;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE
CBaseAudioProcessingObject::GetRegistrationProperties(APO_REG_PROPERTIES** ppRegProps) {
    if (ppRegProps == nullptr) {
        return E_POINTER;
    }
    *ppRegProps = nullptr;
    if (m_pRegProperties == nullptr) {
        // Built without a record: there is nothing that could be reported.
        return E_UNEXPECTED;
    }

    // The declared record holds one interface; a record that names more was
    // allocated larger, and the copy must carry all of them.
    const UINT32 count = m_pRegProperties->u32NumAPOInterfaces;
    const std::size_t extra = count > 1 ? static_cast<std::size_t>(count) - 1 : 0;
    if (extra > (SIZE_MAX - sizeof(APO_REG_PROPERTIES)) / sizeof(IID)) {
        return E_UNEXPECTED;  // a count that no allocation could hold
    }
    const std::size_t size = sizeof(APO_REG_PROPERTIES) + extra * sizeof(IID);

    void* copy = CoTaskMemAlloc(size);
    if (copy == nullptr) {
        return E_OUTOFMEMORY;
    }
    std::memcpy(copy, m_pRegProperties, size);
    *ppRegProps = static_cast<APO_REG_PROPERTIES*>(copy);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE
CBaseAudioProcessingObject::GetInputChannelCount(UINT32* pu32ChannelCount) {
    if (pu32ChannelCount == nullptr) {
        return E_POINTER;
    }
    if (!m_isInitialized.load()) {
        return APOERR_NOT_INITIALIZED;
    }
    *pu32ChannelCount = m_u32SamplesPerFrame.load();
    return S_OK;
}

// An APO of this kind neither buffers nor resamples at this level: every
// output frame stands for one input frame.
UINT32 STDMETHODCALLTYPE CBaseAudioProcessingObject::CalcInputFrames(UINT32 u32OutputFrameCount) {
    return u32OutputFrameCount;
}

UINT32 STDMETHODCALLTYPE CBaseAudioProcessingObject::CalcOutputFrames(UINT32 u32InputFrameCount) {
    return u32InputFrameCount;
}

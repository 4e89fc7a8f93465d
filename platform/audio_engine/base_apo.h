// CBaseAudioProcessingObject: the common part of every APO of this system.
//
// It implements the three interfaces that the audio engine drives with the
// defaults that an APO without special needs wants, and holds the state that
// the derived class keeps (locked, initialised, samples per frame). The
// derived class implements Initialize, the two format methods, APOProcess,
// LockForProcess and UnlockForProcess; IUnknown comes from the class
// library's object wrapper.
#pragma once

#include "platform/audio_engine/apo_types.h"
#include "platform/win32/interface_classes.h"

#include <atomic>

// COM objects end through Release, never through delete on an interface
// pointer, so the interfaces' implicit destructors need not be virtual.
WIN32_BEGIN_INTERFACE_CLASSES
class CBaseAudioProcessingObject : public IAudioProcessingObject,
                                   public IAudioProcessingObjectRT,
                                   public IAudioProcessingObjectConfiguration {
public:
    // The record is borrowed: it must outlive the object (the server's
    // registration record lives for the whole process).
    explicit CBaseAudioProcessingObject(const APO_REG_PROPERTIES* pRegProperties);
    virtual ~CBaseAudioProcessingObject();

    CBaseAudioProcessingObject(const CBaseAudioProcessingObject&) = delete;
    CBaseAudioProcessingObject& operator=(const CBaseAudioProcessingObject&) = delete;

    // IAudioProcessingObject
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE GetLatency(HNSTIME* pTime) override;
    HRESULT STDMETHODCALLTYPE GetRegistrationProperties(APO_REG_PROPERTIES** ppRegProps) override;
    HRESULT STDMETHODCALLTYPE Initialize(UINT32 cbDataSize, BYTE* pbyData) override = 0;
    HRESULT STDMETHODCALLTYPE
    IsInputFormatSupported(IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequestedInputFormat,
                           IAudioMediaType** ppSupportedInputFormat) override = 0;
    HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(
        IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequestedOutputFormat,
        IAudioMediaType** ppSupportedOutputFormat) override = 0;
    HRESULT STDMETHODCALLTYPE GetInputChannelCount(UINT32* pu32ChannelCount) override;

    // IAudioProcessingObjectRT
    void STDMETHODCALLTYPE APOProcess(UINT32 u32NumInputConnections,
                                      APO_CONNECTION_PROPERTY** ppInputConnections,
                                      UINT32 u32NumOutputConnections,
                                      APO_CONNECTION_PROPERTY** ppOutputConnections) override = 0;
    UINT32 STDMETHODCALLTYPE CalcInputFrames(UINT32 u32OutputFrameCount) override;
    UINT32 STDMETHODCALLTYPE CalcOutputFrames(UINT32 u32InputFrameCount) override;

    // IAudioProcessingObjectConfiguration
    HRESULT STDMETHODCALLTYPE
    LockForProcess(UINT32 u32NumInputConnections, APO_CONNECTION_DESCRIPTOR** ppInputConnections,
                   UINT32 u32NumOutputConnections,
                   APO_CONNECTION_DESCRIPTOR** ppOutputConnections) override = 0;
    HRESULT STDMETHODCALLTYPE UnlockForProcess() override = 0;

protected:
    // Read by the engine's real-time thread while control threads and the
    // worker may write them, hence atomic.
    std::atomic<bool> m_isLocked{false};
    std::atomic<bool> m_isInitialized{false};
    // The input format's channel count, set by LockForProcess.
    std::atomic<UINT32> m_u32SamplesPerFrame{0};

    const APO_REG_PROPERTIES* const m_pRegProperties;
};
WIN32_END_INTERFACE_CLASSES

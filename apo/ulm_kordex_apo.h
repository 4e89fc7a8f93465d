// CUlmKORDEXAPO: the system-effects APO that the audio engine drives.
//
// The engine creates it through the class factory, calls Initialize,
// negotiates 32-bit float stereo through the format methods, locks it, calls
// APOProcess once per period on its real-time thread, unlocks and releases
// it. A buffer goes through the engine bridge (and so the signal core) only
// while the registry switch is on, the locked rate is 44100 or 48000 Hz and
// the engine did not ask for the RAW mode; otherwise input is copied to
// output unchanged.
//
// Beside the audio path each initialised object runs one worker thread that
// watches "SOFTWARE\Ulmaren\Sonavire\Brightwave" for changes, re-reads the
// switch and signals the event the engine registered through GetEffectsList
// when the switch really changed.
#pragma once

#include <windows.h>

#include <atomic>

#include "apo/bridge/engine_bridge.h"
#include "apo/bridge/stream_driver.h"
#include "identity/UlmKORDEXAPO.h"
#include "identity/resource.h"
#include "platform/audio_engine/apo_sdk.h"
#include "platform/comlib/comlib.h"
#include "platform/win32/interface_classes.h"
#include "platform/win32/reg_key.h"

WIN32_BEGIN_INTERFACE_CLASSES
class CUlmKORDEXAPO : public CComObjectRootEx<CComMultiThreadModel>,
                      public CComCoClass<CUlmKORDEXAPO, &CLSID_UlmKORDEXAPO>,
                      public CBaseAudioProcessingObject,
                      public IAudioSystemEffects2,
                      public IWorkerThreadClient,
                      public IUlmKORDEXAPO {
public:
    DECLARE_REGISTRY_RESOURCEID(IDR_ULMKORDEXAPO)

    BEGIN_COM_MAP(CUlmKORDEXAPO)
    COM_INTERFACE_ENTRY(IUlmKORDEXAPO)
    COM_INTERFACE_ENTRY(IAudioSystemEffects2)
    COM_INTERFACE_ENTRY(IAudioProcessingObjectRT)
    COM_INTERFACE_ENTRY(IAudioProcessingObject)
    COM_INTERFACE_ENTRY(IAudioProcessingObjectConfiguration)
    END_COM_MAP()

    // Throws CAtlException when the effects lock cannot be created; the class
    // factory reports that as E_OUTOFMEMORY.
    CUlmKORDEXAPO();
    ~CUlmKORDEXAPO() override;

    // IAudioProcessingObject
    HRESULT STDMETHODCALLTYPE GetLatency(HNSTIME* pTime) override;
    HRESULT STDMETHODCALLTYPE Initialize(UINT32 cbDataSize, BYTE* pbyData) override;
    HRESULT STDMETHODCALLTYPE
    IsInputFormatSupported(IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequestedInputFormat,
                           IAudioMediaType** ppSupportedInputFormat) override;
    HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(
        IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequestedOutputFormat,
        IAudioMediaType** ppSupportedOutputFormat) override;

    // IAudioProcessingObjectRT
    void STDMETHODCALLTYPE APOProcess(UINT32 u32NumInputConnections,
                                      APO_CONNECTION_PROPERTY** ppInputConnections,
                                      UINT32 u32NumOutputConnections,
                                      APO_CONNECTION_PROPERTY** ppOutputConnections) override;

    // IAudioProcessingObjectConfiguration
    HRESULT STDMETHODCALLTYPE LockForProcess(
        UINT32 u32NumInputConnections, APO_CONNECTION_DESCRIPTOR** ppInputConnections,
        UINT32 u32NumOutputConnections, APO_CONNECTION_DESCRIPTOR** ppOutputConnections) override;
    HRESULT STDMETHODCALLTYPE UnlockForProcess() override;

    // IAudioSystemEffects2
    HRESULT STDMETHODCALLTYPE GetEffectsList(GUID** ppEffectsIds, UINT* pcEffects,
                                             HANDLE Event) override;

    // IWorkerThreadClient: the whole registry watch runs inside one Execute.
    HRESULT Execute(DWORD_PTR dwParam, HANDLE hObject) override;
    HRESULT CloseHandle(HANDLE hHandle) override;

    // The default format the format methods offer back: 48000 Hz float stereo.
    static const WAVEFORMATEXTENSIBLE& defaultFormat();

private:
    // Whether a media type is 32-bit float stereo (the rate is the lock's
    // business).
    static bool isSupportedFormat(IAudioMediaType* mediaType);
    HRESULT negotiateFormat(IAudioMediaType* pOppositeFormat, IAudioMediaType* pRequestedFormat,
                            IAudioMediaType** ppSupportedFormat);

    // One buffer through the bridge (silent: zeros, in is not read); a part it
    // could not write gets the input, or silence for a silent buffer.
    bool processUlmAPO(const float* in, float* out, UINT32 frames, UINT32 channels,
                       bool silent = false);
    void passThrough(const APO_CONNECTION_PROPERTY& in, APO_CONNECTION_PROPERTY& out);

    // Reads "BrightwaveEnabled" into m_isEnableAPO and "Limiter" into the
    // bridge's limiter switch.
    void checkAPOEnable();
    // Signals the engine's effects event when the answer GetEffectsList
    // would give has changed since it was last noted.
    void noteEffectsAnswer();
    // Opens the settings key afresh into `key` and arms a change
    // notification on it; false when the key cannot be watched or the
    // object stops.
    bool armRegistryWatch(win32::RegKey& key);
    // Waits for the change armed on `key` (or a stop) and closes the key.
    bool waitForRegistryChange(win32::RegKey& key);
    void stopWorker();

    bool wouldProcess() const;

    // The bridge holds the object's whole audio path, signal core included
    // (about 300 KiB): the object lives on the heap, created by the class
    // factory, so nothing of it is allocated on the audio thread.
    EngineBridge m_bridge;
    std::atomic<bool> m_isEnableAPO{false};
    std::atomic<bool> m_isSupportedRate{false};
    HANDLE m_hRegChangeEvent = nullptr;
    HANDLE m_hWorkerEvent = nullptr;
    CWorkerThread m_workerThread;
    std::atomic<bool> m_stopWorker{false};
    CRITICAL_SECTION m_effectsLock;
    HANDLE m_hEffectsEvent = nullptr;
    std::atomic<bool> m_isNotRawMode{false};

    // What the lock negotiated and the last period, for the latency the
    // object reports (the route follows the period's length).
    std::atomic<UINT32> m_lockedRate{0};
    std::atomic<UINT32> m_lockedMaxFrames{0};
    std::atomic<UINT32> m_lastPeriodFrames{0};
    // The effects answer last noted (under m_effectsLock).
    bool m_effectsAnswer = false;
};
WIN32_END_INTERFACE_CLASSES

// CUlmKORDEXAPO: the system-effects APO that the audio engine drives.
//
// The engine creates it through the class factory, calls Initialize,
// negotiates 32-bit float stereo through the format methods, locks it, calls
// APOProcess once per period on its real-time thread, unlocks and releases
// it. The object is a thin wrapper around its stream object (AudioStream,
// apo/bridge/audio_stream.h), which owns the whole audio path: the lock
// prepares it, APOProcess hands it every period, GetLatency asks it. The
// stream processes while the registry switch is on, the locked rate is 44100
// or 48000 Hz and the engine did not ask for the RAW mode; otherwise it plays
// the input unchanged, with fades at every change of the switch.
//
// Beside the audio path each initialised object runs one worker thread that
// watches "SOFTWARE\Ulmaren\Sonavire\Brightwave" for changes, re-reads the
// settings and signals the event the engine registered through GetEffectsList
// when the answer it would give really changed.
//
// Control calls (Initialize, the lock, the unlock, GetLatency) are
// serialised by one control lock, whatever threads a host uses; the lock state
// changes by compare-and-set, and UnlockForProcess returns only after a
// period in flight on the audio thread has finished. The audio thread never
// waits.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "apo/bridge/audio_stream.h"
#include "apo/status_publisher.h"
#include "identity/UlmKORDEXAPO.h"
#include "identity/product.h"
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

    // Throws CAtlException when a lock cannot be created; the class factory
    // reports that as E_OUTOFMEMORY.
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

    // The period's two halves: a buffer the engine marked valid, and one it
    // marked silent.
    void processValidPeriod(const APO_CONNECTION_PROPERTY& in, APO_CONNECTION_PROPERTY& out);
    void processSilentPeriod(const APO_CONNECTION_PROPERTY& in, APO_CONNECTION_PROPERTY& out);

    // Reads the settings key: "BrightwaveEnabled" into m_isEnableAPO,
    // "Limiter", "NoiseGuard" and "Strength" into the settings the stream is
    // given (a missing key counts as everything off), and hands the live ones
    // to the stream.
    void checkAPOEnable();
    // The switch as the stream sees it: on, and not in the RAW mode.
    void pushLiveSettings();
    // Whether the key now holds other settings than the object last read
    // (a quiet read: no trace line).
    bool settingsChangedUnseen() const;
    // Signals the engine's effects event when the answer GetEffectsList
    // would give has changed since it was last noted.
    void noteEffectsAnswer();
    // Opens the settings key afresh into `key` and arms a change
    // notification on it; false when the key cannot be watched (it is
    // missing) or the object stops.
    bool armRegistryWatch(win32::RegKey& key);
    void stopWorker();
    // The object's entry in the status record, written by the worker once a
    // tick and after every change it is woken for.
    void publishStatus();
    StatusSnapshot statusSnapshot() const;
    // Wakes the worker to publish now (after a lock or an unlock).
    void requestStatus();

    // What GetEffectsList answers: whether the object applies its effects.
    bool appliesEffects() const;

    // The stream object holds the object's whole audio path, signal core
    // included (about 300 KiB): the object lives on the heap, created by the
    // class factory, so nothing of it is allocated on the audio thread.
    AudioStream m_stream;
    std::atomic<bool> m_isEnableAPO{false};
    std::atomic<bool> m_isSupportedRate{false};
    // Settings read from the key; the limiter is taken at the next lock.
    std::atomic<bool> m_limiterSetting{false};
    std::atomic<bool> m_noiseGuardSetting{false};
    std::atomic<UINT32> m_strengthSetting{BW_STRENGTH_FULL};
    // Serialises the control calls; never taken on the audio thread.
    CRITICAL_SECTION m_controlLock;
    // True while APOProcess runs: UnlockForProcess waits for it to clear.
    std::atomic<bool> m_inPeriod{false};
    HANDLE m_hRegChangeEvent = nullptr;
    HANDLE m_hWorkerEvent = nullptr;
    HANDLE m_hStatusEvent = nullptr;  // auto-reset: publish the status now
    StatusPublisher m_status;         // used by the worker only
    // The endpoint the engine created the object for (from Initialize).
    std::wstring m_deviceId;
    CWorkerThread m_workerThread;
    std::atomic<bool> m_stopWorker{false};
    CRITICAL_SECTION m_effectsLock;
    HANDLE m_hEffectsEvent = nullptr;
    std::atomic<bool> m_isNotRawMode{false};

    // What the lock negotiated, for the latency the object reports and the
    // status record.
    std::atomic<UINT32> m_lockedRate{0};
    // The effects answer last noted (under m_effectsLock).
    bool m_effectsAnswer = false;
};
WIN32_END_INTERFACE_CLASSES

// CUlmKORDEXAPO's life cycle: construction and release (with the worker's
// stop), initialisation, the lock and the latency it reports. The formats,
// the audio path and the switch with its watcher stand in files of their own.
#include "apo/ulm_kordex_apo.h"

#include <mmdeviceapi.h>

#include <cstring>

#include "apo/apo_connections.h"
#include "diag/dbg_log.h"
#include "identity/registration_record.h"

namespace {

// The worker's stop bound: a stop reaches the worker within one registry read.
constexpr DWORD kWorkerStopWaitMs = 10000;

constexpr LONGLONG kHnsPerSecond = 10000000;

const DbgLogSite kParameterFileSite = {L"CUlmKORDEXAPO", 140, L" (CUlmKORDEXAPO::Initialize)", L"",
                                       DBGLOG_ERR};

// The debug log's settings are read at the first Initialize of the process,
// so that the audio thread never pays for finding and reading the file.
INIT_ONCE g_logSettingsOnce = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK loadLogSettings(PINIT_ONCE, PVOID, PVOID*) {
    dbgLogLoadSettings();
    return TRUE;
}

// The id of the endpoint the object was made for: the first device of the
// collection the engine hands to Initialize ("" when there is none).
std::wstring endpointId(IMMDeviceCollection* devices) {
    std::wstring id;
    UINT count = 0;
    if (devices == nullptr || FAILED(devices->GetCount(&count)) || count == 0) {
        return id;
    }
    IMMDevice* device = nullptr;
    if (FAILED(devices->Item(0, &device)) || device == nullptr) {
        return id;
    }
    LPWSTR text = nullptr;
    if (SUCCEEDED(device->GetId(&text)) && text != nullptr) {
        id = text;
        CoTaskMemFree(text);
    }
    device->Release();
    return id;
}

// Holds an object's control lock for a scope.
class ControlSection {
public:
    explicit ControlSection(CRITICAL_SECTION& section) : m_section(section) {
        EnterCriticalSection(&m_section);
    }
    ~ControlSection() { LeaveCriticalSection(&m_section); }
    ControlSection(const ControlSection&) = delete;
    ControlSection& operator=(const ControlSection&) = delete;

private:
    CRITICAL_SECTION& m_section;
};

}  // namespace

CUlmKORDEXAPO::CUlmKORDEXAPO() : CBaseAudioProcessingObject(&ulmKordexRegistrationProperties) {
    if (!InitializeCriticalSectionAndSpinCount(&m_effectsLock, 0)) {
        AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
    }
    if (!InitializeCriticalSectionAndSpinCount(&m_controlLock, 0)) {
        const DWORD error = GetLastError();
        DeleteCriticalSection(&m_effectsLock);
        AtlThrow(HRESULT_FROM_WIN32(error));
    }
}

CUlmKORDEXAPO::~CUlmKORDEXAPO() {
    stopWorker();
    if (m_hEffectsEvent != nullptr) {
        ::CloseHandle(m_hEffectsEvent);
        m_hEffectsEvent = nullptr;
    }
    DeleteCriticalSection(&m_controlLock);
    DeleteCriticalSection(&m_effectsLock);
}

void CUlmKORDEXAPO::stopWorker() {
    if (m_workerThread.GetThreadHandle() == nullptr) {
        return;
    }
    // The stop must be on its way before the worker event is removed: the
    // removal waits, without a time-out, until the worker has left Execute.
    m_stopWorker = true;
    if (m_hRegChangeEvent != nullptr) {
        SetEvent(m_hRegChangeEvent);
    }
    if (m_hWorkerEvent != nullptr) {
        if (m_workerThread.RemoveHandle(m_hWorkerEvent) == E_INVALIDARG) {
            // Never added (Initialize failed after creating it): ours to close.
            // Any other failure means the worker has already closed it.
            ::CloseHandle(m_hWorkerEvent);
        }
        m_hWorkerEvent = nullptr;
    }
    m_workerThread.Shutdown(kWorkerStopWaitMs);
    if (m_hRegChangeEvent != nullptr) {
        ::CloseHandle(m_hRegChangeEvent);
        m_hRegChangeEvent = nullptr;
    }
    if (m_hStatusEvent != nullptr) {
        ::CloseHandle(m_hStatusEvent);
        m_hStatusEvent = nullptr;
    }
    // The worker is gone: the slot is free for another object.
    m_status.release();
}

HRESULT STDMETHODCALLTYPE CUlmKORDEXAPO::GetLatency(HNSTIME* pTime) {
    if (pTime == nullptr) {
        return E_POINTER;
    }
    // The stream's delay, fixed when it was prepared: 1024 frames through
    // the transform, 1024 more through the FIFOs unless the periods are whole
    // blocks, and the limiter's look-ahead when it is on. The engine needs it
    // to keep picture and sound together, so it never changes while locked.
    ControlSection control(m_controlLock);
    const UINT32 rate = m_lockedRate;
    if (!m_isLocked || rate == 0) {
        *pTime = 0;
        return S_OK;
    }
    const LONGLONG frames = static_cast<LONGLONG>(m_stream.latencyFrames());
    *pTime = (frames * kHnsPerSecond + rate / 2) / rate;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CUlmKORDEXAPO::Initialize(UINT32 cbDataSize, BYTE* pbyData) {
    if (pbyData == nullptr) {
        return E_POINTER;
    }
    if (cbDataSize != sizeof(APOInitSystemEffects) && cbDataSize != sizeof(APOInitSystemEffects2)) {
        return E_INVALIDARG;
    }
    ControlSection control(m_controlLock);
    if (m_isInitialized) {
        return APOERR_ALREADY_INITIALIZED;
    }
    m_isNotRawMode = true;
    {
        // An event registered before initialisation is dropped here; close
        // our duplicate rather than lose the handle.
        EnterCriticalSection(&m_effectsLock);
        if (m_hEffectsEvent != nullptr) {
            ::CloseHandle(m_hEffectsEvent);
            m_hEffectsEvent = nullptr;
        }
        LeaveCriticalSection(&m_effectsLock);
    }
    if (cbDataSize == sizeof(APOInitSystemEffects2)) {
        // The engine's record need not be aligned for us: copy it out.
        APOInitSystemEffects2 init;
        std::memcpy(&init, pbyData, sizeof init);
        if (IsEqualGUID(init.AudioProcessingMode, AUDIO_SIGNALPROCESSINGMODE_RAW)) {
            m_isNotRawMode = false;
        }
        m_deviceId = endpointId(init.pDeviceCollection);
        if (init.InitializeForDiscoveryOnly) {
            return S_OK;
        }
    }
    InitOnceExecuteOnce(&g_logSettingsOnce, loadLogSettings, nullptr, nullptr);
    m_isSupportedRate = true;
    const ParameterFileLoad load = m_stream.loadParameters();
    if (load.result == ParameterFileLoad::Result::Refused) {
        dbgLogWrite(kParameterFileSite, L"%hs", m_stream.parameterRefusal());
    }
    if (m_stream.captureRefusal()[0] != '\0') {
        dbgLogWrite(kParameterFileSite, L"%hs", m_stream.captureRefusal());
    }
    if (load.result == ParameterFileLoad::Result::TooShort) {
        dbgLogWrite(kParameterFileSite,
                    L"parameter file %hs holds %u bytes, fewer than the %u of the 1024 ceilings; "
                    L"the built-in ceilings stay",
                    bridgeOsParameterFilePath(), static_cast<unsigned>(load.bytes),
                    static_cast<unsigned>(kParameterFileMinBytes));
    }
    checkAPOEnable();
    {
        // The engine is not told of the first answer; only of changes.
        EnterCriticalSection(&m_effectsLock);
        m_effectsAnswer = appliesEffects();
        LeaveCriticalSection(&m_effectsLock);
    }
    m_stopWorker = false;

    HRESULT hr = m_workerThread.Initialize();
    if (FAILED(hr)) {
        return hr;
    }
    m_hWorkerEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    if (m_hWorkerEvent == nullptr) {
        return E_FAIL;
    }
    m_hRegChangeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (m_hRegChangeEvent == nullptr) {
        return E_FAIL;
    }
    m_hStatusEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (m_hStatusEvent == nullptr) {
        return E_FAIL;
    }
    // The worker event starts signalled, so the worker enters Execute at once.
    hr = m_workerThread.AddHandle(m_hWorkerEvent, this, 0);
    if (SUCCEEDED(hr)) {
        m_isInitialized = true;
    }
    return hr;
}

HRESULT STDMETHODCALLTYPE CUlmKORDEXAPO::LockForProcess(
    UINT32 u32NumInputConnections, APO_CONNECTION_DESCRIPTOR** ppInputConnections,
    UINT32 u32NumOutputConnections, APO_CONNECTION_DESCRIPTOR** ppOutputConnections) {
    if (u32NumInputConnections == 0 || u32NumOutputConnections == 0) {
        return APOERR_NUM_CONNECTIONS_INVALID;
    }
    const APO_CONNECTION_DESCRIPTOR* in =
        firstConnection(u32NumInputConnections, ppInputConnections);
    const APO_CONNECTION_DESCRIPTOR* out =
        firstConnection(u32NumOutputConnections, ppOutputConnections);
    if (in == nullptr || out == nullptr) {
        return E_POINTER;
    }
    ControlSection control(m_controlLock);
    if (m_isLocked) {
        return APOERR_APO_LOCKED;
    }
    if (!isSupportedFormat(in->pFormat) || !isSupportedFormat(out->pFormat)) {
        return APOERR_INVALID_CONNECTION_FORMAT;
    }
    const WAVEFORMATEX* format = in->pFormat->GetAudioFormat();
    const UINT32 rate = format->nSamplesPerSec;
    const bool supportedRate = rate == 48000 || rate == 44100;

    // Nothing of the audio thread runs while unlocked, so the stream is
    // prepared here, whole: the first period costs what every later one does.
    // A rate the object does not process turns processing off for the
    // object's life, later locks included.
    if (!supportedRate) {
        m_isSupportedRate = false;
    }
    StreamSettings settings;
    settings.enabled = appliesEffects();
    settings.limiter = m_limiterSetting;
    settings.noiseGuard = m_noiseGuardSetting;
    settings.strength = m_strengthSetting;
    if (!m_stream.prepare(rate, format->nChannels, in->u32MaxFrameCount, settings)) {
        return E_FAIL;
    }
    m_u32SamplesPerFrame = format->nChannels;
    m_lockedRate = rate;
    bool unlocked = false;
    if (!m_isLocked.compare_exchange_strong(unlocked, true)) {
        return APOERR_APO_LOCKED;
    }
    if (!supportedRate) {
        // Locked, but passing audio through for the rest of the object's
        // life: the effects are off now.
        noteEffectsAnswer();
    }
    requestStatus();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CUlmKORDEXAPO::UnlockForProcess() {
    ControlSection control(m_controlLock);
    bool locked = true;
    if (!m_isLocked.compare_exchange_strong(locked, false)) {
        return APOERR_ALREADY_UNLOCKED;
    }
    // A period that began before the flag fell finishes first; the control
    // thread waits for it, the audio thread never waits for anything.
    while (m_inPeriod.load()) {
        Sleep(0);
    }
    m_stream.unprepare();
    requestStatus();
    return S_OK;
}

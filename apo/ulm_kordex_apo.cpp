// CUlmKORDEXAPO's life cycle: construction and release (with the worker's
// stop), initialisation, the lock and the latency it reports. The formats,
// the audio path and the switch with its watcher stand in files of their own.
#include "apo/ulm_kordex_apo.h"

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

}  // namespace

CUlmKORDEXAPO::CUlmKORDEXAPO() : CBaseAudioProcessingObject(&ulmKordexRegistrationProperties) {
    if (!InitializeCriticalSectionAndSpinCount(&m_effectsLock, 0)) {
        AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
    }
}

CUlmKORDEXAPO::~CUlmKORDEXAPO() {
    // The core is this object's own: clearing it touches no other stream.
    m_bridge.clearCore();
    stopWorker();
    if (m_hEffectsEvent != nullptr) {
        ::CloseHandle(m_hEffectsEvent);
        m_hEffectsEvent = nullptr;
    }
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
}

HRESULT STDMETHODCALLTYPE CUlmKORDEXAPO::GetLatency(HNSTIME* pTime) {
    if (pTime == nullptr) {
        return E_POINTER;
    }
    // 1024 frames through the transform, 1024 more through the FIFOs unless
    // the periods are whole multiples of a block, and the limiter's
    // look-ahead when it is on. The engine needs to know this to keep picture
    // and sound together. Until the first period the lock's maximum stands
    // for the period.
    const UINT32 rate = m_lockedRate;
    if (!m_isLocked || !wouldProcess() || rate == 0) {
        *pTime = 0;
        return S_OK;
    }
    const UINT32 lastPeriod = m_lastPeriodFrames;
    const UINT32 period = lastPeriod != 0 ? lastPeriod : m_lockedMaxFrames.load();
    const LONGLONG frames =
        static_cast<LONGLONG>(streamLatencyFrames(period, m_bridge.limiterRequested()));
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
        if (init.InitializeForDiscoveryOnly) {
            return S_OK;
        }
    }
    InitOnceExecuteOnce(&g_logSettingsOnce, loadLogSettings, nullptr, nullptr);
    m_isSupportedRate = true;
    const ParameterFileLoad load = m_bridge.loadParameterFile();
    if (load.result == ParameterFileLoad::Result::TooShort) {
        dbgLogWrite(kParameterFileSite,
                    L"parameter file %hs holds %u bytes, fewer than the %u of the 1024 ceilings; "
                    L"the built-in ceilings stay",
                    bridgeOsParameterFilePath(), static_cast<unsigned>(load.bytes),
                    static_cast<unsigned>(kParamFileMinBytes));
    }
    checkAPOEnable();
    {
        // The engine is not told of the first answer; only of changes.
        EnterCriticalSection(&m_effectsLock);
        m_effectsAnswer = wouldProcess();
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
    if (m_isLocked) {
        return APOERR_APO_LOCKED;
    }
    if (!isSupportedFormat(in->pFormat) || !isSupportedFormat(out->pFormat)) {
        return APOERR_INVALID_CONNECTION_FORMAT;
    }
    const WAVEFORMATEX* format = in->pFormat->GetAudioFormat();
    m_u32SamplesPerFrame = format->nChannels;
    m_lockedMaxFrames = in->u32MaxFrameCount;
    m_lastPeriodFrames = 0;
    m_lockedRate = format->nSamplesPerSec;

    if (format->nSamplesPerSec != 48000 && format->nSamplesPerSec != 44100) {
        // Locked, but passing audio through for the rest of the object's life:
        // the effects are off now.
        m_isSupportedRate = false;
        m_isLocked = true;
        noteEffectsAnswer();
        return S_OK;
    }
    CoreConfig record = m_bridge.getConfig();
    record.sampleRate = static_cast<int32_t>(format->nSamplesPerSec);
    record.channelCount = format->nChannels;
    // The first period configures the core again for its route.
    record.framesPerCall = 0;
    m_bridge.setConfig(record);
    if (!m_bridge.applyConfig()) {
        return E_FAIL;
    }
    m_isLocked = true;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CUlmKORDEXAPO::UnlockForProcess() {
    if (!m_isLocked) {
        return APOERR_ALREADY_UNLOCKED;
    }
    m_isLocked = false;
    return S_OK;
}

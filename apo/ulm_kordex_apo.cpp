#include "apo/ulm_kordex_apo.h"

#include <cstring>

#include "diag/dbg_log.h"
#include "module/registration_record.h"

namespace {

const wchar_t kSettingsKey[] = L"SOFTWARE\\Ulmaren\\Sonavire\\Brightwave";
const wchar_t kSwitchValue[] = L"BrightwaveEnabled";

// The worker's stop bound: a stop reaches the worker within one registry read.
constexpr DWORD kWorkerStopWaitMs = 10000;

const DbgLogSite kProcessSite = {L"CUlmKORDEXAPO", 252, L" (CUlmKORDEXAPO::APOProcess)", L"",
                                 DBGLOG_TRC};
const DbgLogSite kEnableSite = {L"CUlmKORDEXAPO", 809, L" (CUlmKORDEXAPO::checkAPOEnable)", L"",
                                DBGLOG_TRC};

// The two effects the object applies while it processes, in the order the
// engine is told them.
const GUID kAppliedEffects[2] = {AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER,
                                 AUDIO_EFFECT_TYPE_AUTOMATIC_GAIN_CONTROL};

constexpr LONGLONG kHnsPerSecond = 10000000;

// First connection of a connection array, or null when the array or its
// first entry is missing.
template <class Connection>
Connection* firstConnection(UINT32 count, Connection** connections) {
    return count == 0 || connections == nullptr ? nullptr : connections[0];
}

}  // namespace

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

CUlmKORDEXAPO::CUlmKORDEXAPO() : CBaseAudioProcessingObject(&ulmKordexRegistrationProperties) {
    if (!InitializeCriticalSectionAndSpinCount(&m_effectsLock, 0)) {
        AtlThrow(HRESULT_FROM_WIN32(GetLastError()));
    }
}

CUlmKORDEXAPO::~CUlmKORDEXAPO() {
    {
        // The core is shared by the process: clearing it refuses the other
        // objects' processing until they configure it again.
        CoreLockGuard hold;
        m_bridge.clearCore();
    }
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
    // 1024 frames through the transform, and 1024 more through the FIFOs
    // unless every period is exactly one block. The engine needs to know this
    // to keep picture and sound together.
    const UINT32 rate = m_lockedRate;
    if (!m_isLocked || !wouldProcess() || rate == 0) {
        *pTime = 0;
        return S_OK;
    }
    const LONGLONG frames = m_lockedMaxFrames == kBridgeChunkFrames ? 1024 : 2048;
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
    m_isSupportedRate = true;
    m_bridge.loadParameterFile();
    checkAPOEnable();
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
    const WAVEFORMATEX* requested = pRequestedFormat->GetAudioFormat();
    const HRESULT hr = CreateAudioMediaType(
        requested, static_cast<UINT32>(sizeof(WAVEFORMATEX) + requested->cbSize), ppSupportedFormat);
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

HRESULT STDMETHODCALLTYPE CUlmKORDEXAPO::LockForProcess(
    UINT32 u32NumInputConnections, APO_CONNECTION_DESCRIPTOR** ppInputConnections,
    UINT32 u32NumOutputConnections, APO_CONNECTION_DESCRIPTOR** ppOutputConnections) {
    if (u32NumInputConnections == 0 || u32NumOutputConnections == 0) {
        return APOERR_NUM_CONNECTIONS_INVALID;
    }
    const APO_CONNECTION_DESCRIPTOR* in = firstConnection(u32NumInputConnections, ppInputConnections);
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
    m_lockedRate = format->nSamplesPerSec;

    if (format->nSamplesPerSec != 48000 && format->nSamplesPerSec != 44100) {
        // Locked, but passing audio through for the rest of the object's life.
        m_isSupportedRate = false;
        m_isLocked = true;
        return S_OK;
    }
    CoreConfig record = m_bridge.getConfig();
    record.sampleRate = static_cast<int32_t>(format->nSamplesPerSec);
    record.channelCount = format->nChannels;
    m_bridge.setConfig(record);
    bool configured;
    {
        CoreLockGuard hold;
        configured = m_bridge.applyConfig();
    }
    if (!configured) {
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

bool CUlmKORDEXAPO::wouldProcess() const {
    return m_isEnableAPO && m_isSupportedRate && m_isNotRawMode;
}

bool CUlmKORDEXAPO::processUlmAPO(const float* in, float* out, UINT32 frames, UINT32 channels) {
    uint32_t written = 0;
    if (::processUlmAPO(m_bridge, in, out, frames, channels, &written)) {
        return true;
    }
    // A buffer the bridge refuses outright (no samples, no frames, more
    // channels than it carries) never reached the core: nothing to repair,
    // and configuring the core again would throw away the audio still
    // travelling through its FIFOs.
    if (in == nullptr || out == nullptr || frames == 0 || channels == 0 || channels > 2) {
        return false;
    }
    if (in != out && written < frames) {
        // The rest of this period could not be processed: play the input
        // rather than whatever the buffer held before.
        const size_t offset = static_cast<size_t>(written) * channels;
        std::memcpy(out + offset, in + offset,
                    static_cast<size_t>(frames - written) * channels * sizeof(float));
    }
    // The core refuses calls once another object's release has cleared it (or
    // a configuration failed); configure it again from this object's record so
    // that the next period is processed.
    CoreLockGuard hold;
    m_bridge.applyConfig();
    return false;
}

void CUlmKORDEXAPO::passThrough(const APO_CONNECTION_PROPERTY& in, APO_CONNECTION_PROPERTY& out) {
    if (in.pBuffer == out.pBuffer) {
        return;  // the data passes in place; the core is left as it is
    }
    if (in.pBuffer == 0 || out.pBuffer == 0) {
        return;  // nothing to copy from or to; never fault the engine's process
    }
    {
        CoreLockGuard hold;
        m_bridge.resetCore();
    }
    std::memcpy(reinterpret_cast<void*>(out.pBuffer), reinterpret_cast<const void*>(in.pBuffer),
                static_cast<size_t>(in.u32ValidFrameCount) * m_u32SamplesPerFrame * sizeof(float));
}

void STDMETHODCALLTYPE CUlmKORDEXAPO::APOProcess(UINT32 u32NumInputConnections,
                                                 APO_CONNECTION_PROPERTY** ppInputConnections,
                                                 UINT32 u32NumOutputConnections,
                                                 APO_CONNECTION_PROPERTY** ppOutputConnections) {
    APO_CONNECTION_PROPERTY* in = firstConnection(u32NumInputConnections, ppInputConnections);
    APO_CONNECTION_PROPERTY* out = firstConnection(u32NumOutputConnections, ppOutputConnections);
    if (in == nullptr || out == nullptr || !m_isLocked) {
        return;
    }
    switch (in->u32BufferFlags) {
    case BUFFER_VALID:
        if (wouldProcess()) {
            processUlmAPO(reinterpret_cast<const float*>(in->pBuffer),
                          reinterpret_cast<float*>(out->pBuffer), in->u32ValidFrameCount,
                          m_u32SamplesPerFrame);
            dbgLogWrite(kProcessSite, L"processUlmAPO !!!!!");
        } else {
            passThrough(*in, *out);
        }
        out->u32ValidFrameCount = in->u32ValidFrameCount;
        out->u32BufferFlags = BUFFER_VALID;
        break;
    case BUFFER_SILENT:
        out->u32ValidFrameCount = in->u32ValidFrameCount;
        out->u32BufferFlags = BUFFER_SILENT;
        break;
    default:
        break;
    }
}

void CUlmKORDEXAPO::checkAPOEnable() {
    bool on = false;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD type = 0;
        DWORD value = 0;
        DWORD size = sizeof value;
        if (RegQueryValueExW(key, kSwitchValue, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                             &size) == ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof value && value == 1) {
            on = true;
            dbgLogWrite(kEnableSite, L"m_isEnableAPO = true");
        }
        RegCloseKey(key);
    }
    // One store: until here the previous value stays visible to APOProcess.
    m_isEnableAPO = on;
}

bool CUlmKORDEXAPO::waitForRegistryChange() {
    if (m_stopWorker) {
        return false;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    // The event is manual-reset: clear the last change before arming, or the
    // wait below would return at once for a change already handled. A stop
    // signalled in between is still seen by the test after arming.
    ResetEvent(m_hRegChangeEvent);
    const DWORD filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
    if (RegNotifyChangeKeyValue(key, TRUE, filter, m_hRegChangeEvent, TRUE) != ERROR_SUCCESS) {
        RegCloseKey(key);
        return false;
    }
    if (m_stopWorker) {
        RegCloseKey(key);
        return false;
    }
    bool changed = WaitForSingleObject(m_hRegChangeEvent, INFINITE) == WAIT_OBJECT_0;
    if (RegCloseKey(key) != ERROR_SUCCESS) {
        changed = false;
    }
    return changed;
}

HRESULT CUlmKORDEXAPO::Execute(DWORD_PTR /*dwParam*/, HANDLE /*hObject*/) {
    // Runs once, for the object's life: it returns when the key cannot be
    // watched or the object stops, and nothing signals the worker event again.
    while (waitForRegistryChange()) {
        if (m_stopWorker) {
            break;
        }
        const bool before = m_isEnableAPO;
        checkAPOEnable();
        if (m_isEnableAPO != before) {
            EnterCriticalSection(&m_effectsLock);
            if (m_hEffectsEvent != nullptr) {
                SetEvent(m_hEffectsEvent);
            }
            LeaveCriticalSection(&m_effectsLock);
        }
    }
    return S_OK;
}

HRESULT CUlmKORDEXAPO::CloseHandle(HANDLE hHandle) {
    return ::CloseHandle(hHandle) ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}

HRESULT STDMETHODCALLTYPE CUlmKORDEXAPO::GetEffectsList(GUID** ppEffectsIds, UINT* pcEffects,
                                                        HANDLE Event) {
    if (ppEffectsIds == nullptr || pcEffects == nullptr) {
        return E_POINTER;
    }
    EnterCriticalSection(&m_effectsLock);
    HRESULT hr = S_OK;
    if (m_hEffectsEvent != nullptr) {
        CloseHandle(m_hEffectsEvent);
        m_hEffectsEvent = nullptr;
    }
    if (Event != nullptr &&
        !DuplicateHandle(GetCurrentProcess(), Event, GetCurrentProcess(), &m_hEffectsEvent,
                         EVENT_MODIFY_STATE, FALSE, 0)) {
        m_hEffectsEvent = nullptr;
        hr = HRESULT_FROM_WIN32(GetLastError());
    } else if (m_isEnableAPO) {
        *pcEffects = 2;
        *ppEffectsIds = static_cast<GUID*>(CoTaskMemAlloc(sizeof kAppliedEffects));
        if (*ppEffectsIds == nullptr) {
            hr = E_OUTOFMEMORY;
        } else {
            std::memcpy(*ppEffectsIds, kAppliedEffects, sizeof kAppliedEffects);
        }
    } else {
        *ppEffectsIds = nullptr;
        *pcEffects = 0;
    }
    LeaveCriticalSection(&m_effectsLock);
    return hr;
}

// CUlmKORDEXAPO's enable switch: the registry read, the worker that watches
// the settings key for changes, and the effects list the engine asks for.
#include <cstring>

#include "apo/ulm_kordex_apo.h"
#include "diag/dbg_log.h"
#include "identity/product.h"
#include "platform/win32/reg_key.h"

namespace {

const wchar_t kSettingsKey[] = BW_SETTINGS_KEY;
const wchar_t kSwitchValue[] = BW_SWITCH_VALUE;
const wchar_t kLimiterValue[] = BW_LIMITER_VALUE;
const wchar_t kNoiseGuardValue[] = BW_NOISE_GUARD_VALUE;
const wchar_t kStrengthValue[] = BW_STRENGTH_VALUE;

// How often the worker looks at the key without a notification: a key
// deleted (its watch may end without a signal) or deleted and created again
// (an uninstall and install while audio plays) is followed within this time.
constexpr DWORD kWorkerTickMs = 1000;

const DbgLogSite kEnableSite = {L"CUlmKORDEXAPO", 809, L" (CUlmKORDEXAPO::checkAPOEnable)", L"",
                                DBGLOG_TRC};

// The two effects the object applies while it processes, in the order the
// engine is told them.
const GUID kAppliedEffects[2] = {AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER,
                                 AUDIO_EFFECT_TYPE_AUTOMATIC_GAIN_CONTROL};

// A REG_DWORD's value; false when the value is missing or of another type.
bool readDword(HKEY key, const wchar_t* name, DWORD& value) {
    DWORD type = 0;
    DWORD size = sizeof value;
    return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
               ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof value;
}

// True only for a REG_DWORD holding 1.
bool isDwordOne(HKEY key, const wchar_t* name) {
    DWORD value = 0;
    return readDword(key, name, value) && value == 1;
}

// "Strength" as a share of 100: absent or of another type is the full effect,
// and values above 100 count as 100.
UINT32 readStrength(HKEY key) {
    DWORD value = 0;
    if (!readDword(key, kStrengthValue, value) || value > BW_STRENGTH_FULL) {
        return BW_STRENGTH_FULL;
    }
    return value;
}

}  // namespace

namespace {

// What the settings key holds; a missing key holds everything off.
struct KeySettings {
    bool on = false;
    bool limiter = false;
    bool noiseGuard = false;
    UINT32 strength = BW_STRENGTH_FULL;
    bool operator==(const KeySettings& o) const {
        return on == o.on && limiter == o.limiter && noiseGuard == o.noiseGuard &&
               strength == o.strength;
    }
};

KeySettings readKeySettings() {
    KeySettings read;
    win32::RegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, key.put()) == ERROR_SUCCESS) {
        read.on = isDwordOne(key.get(), kSwitchValue);
        read.limiter = isDwordOne(key.get(), kLimiterValue);
        read.noiseGuard = isDwordOne(key.get(), kNoiseGuardValue);
        read.strength = readStrength(key.get());
    }
    return read;
}

}  // namespace

void CUlmKORDEXAPO::checkAPOEnable() {
    const KeySettings read = readKeySettings();
    if (read.on) {
        dbgLogWrite(kEnableSite, L"m_isEnableAPO = true");
    }
    // One store each: until here the previous values stay visible.
    m_limiterSetting = read.limiter;
    m_noiseGuardSetting = read.noiseGuard;
    m_strengthSetting = read.strength;
    m_isEnableAPO = read.on;
    pushLiveSettings();
}

bool CUlmKORDEXAPO::settingsChangedUnseen() const {
    KeySettings held;
    held.on = m_isEnableAPO;
    held.limiter = m_limiterSetting;
    held.noiseGuard = m_noiseGuardSetting;
    held.strength = m_strengthSetting;
    return !(readKeySettings() == held);
}

void CUlmKORDEXAPO::pushLiveSettings() {
    // A RAW stream, or one at a rate the object does not process, is never
    // processed, whatever the switch says.
    m_stream.setEnabled(appliesEffects());
    m_stream.setNoiseGuard(m_noiseGuardSetting);
    m_stream.setStrength(m_strengthSetting);
}

void CUlmKORDEXAPO::noteEffectsAnswer() {
    EnterCriticalSection(&m_effectsLock);
    const bool answer = appliesEffects();
    if (answer != m_effectsAnswer) {
        m_effectsAnswer = answer;
        if (m_hEffectsEvent != nullptr) {
            SetEvent(m_hEffectsEvent);
        }
    }
    LeaveCriticalSection(&m_effectsLock);
}

bool CUlmKORDEXAPO::armRegistryWatch(win32::RegKey& key) {
    // The last watch's key is closed first (closing a watched key may
    // signal the event). The event is manual-reset: clear the last change
    // before arming, or the wait would return at once for a change already
    // handled. A stop signalled before this is still seen by the test at the
    // end.
    key.close();
    ResetEvent(m_hRegChangeEvent);
    // A fresh handle each time: a key deleted and created again is a new key.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
        return false;
    }
    const DWORD filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
    if (RegNotifyChangeKeyValue(key.get(), TRUE, filter, m_hRegChangeEvent, TRUE) !=
        ERROR_SUCCESS) {
        key.close();
        return false;
    }
    return !m_stopWorker;
}

HRESULT CUlmKORDEXAPO::Execute(DWORD_PTR /*dwParam*/, HANDLE /*hObject*/) {
    // Runs once, for the object's life: it returns only when the object
    // stops, and nothing signals the worker event again.
    //
    // Each round arms the watch before the settings are read, not after: a
    // change that lands while the worker reads and signals then wakes the
    // next wait instead of slipping through unseen, so switching on and off
    // again quickly is followed to the end. A missing key reads as
    // everything off; the worker then looks for it again every second, and
    // follows it once it is back.
    // Initialize has just read the settings: the first round only arms.
    // Between notifications the worker wakes once a tick, arms the watch
    // afresh (a key created again is a new key) and reads the settings
    // quietly; only a difference from what it holds counts as a change.
    win32::RegKey key;
    bool changed = false;
    bool first = true;
    while (!m_stopWorker) {
        (void)armRegistryWatch(key);
        if (m_stopWorker) {
            break;
        }
        if (!first && (changed || settingsChangedUnseen())) {
            checkAPOEnable();
            noteEffectsAnswer();
        }
        first = false;
        publishStatus();
        const HANDLE wakers[] = {m_hRegChangeEvent, m_hStatusEvent};
        changed = WaitForMultipleObjects(2, wakers, FALSE, kWorkerTickMs) == WAIT_OBJECT_0;
    }
    return S_OK;
}

void CUlmKORDEXAPO::requestStatus() {
    if (m_hStatusEvent != nullptr) {
        SetEvent(m_hStatusEvent);
    }
}

StatusSnapshot CUlmKORDEXAPO::statusSnapshot() const {
    StatusSnapshot snapshot;
    snapshot.device = m_deviceId.c_str();
    snapshot.limiter = m_limiterSetting;
    snapshot.noiseGuard = m_noiseGuardSetting;
    snapshot.strength = m_strengthSetting;
    if (!m_isLocked) {
        return snapshot;  // idle: no stream, no format
    }
    snapshot.rate = m_lockedRate;
    snapshot.channels = static_cast<uint16_t>(m_u32SamplesPerFrame.load());
    snapshot.bitsPerSample = 32;
    snapshot.isFloat = true;
    if (appliesEffects()) {
        snapshot.state = BW_STATE_PROCESSING;
    } else {
        snapshot.state = BW_STATE_PASSING_THROUGH;
        snapshot.reason = !m_isNotRawMode      ? BW_REASON_RAW_MODE
                          : !m_isSupportedRate ? BW_REASON_UNSUPPORTED_RATE
                                               : BW_REASON_SWITCH_OFF;
    }
    const StreamActivity activity = m_stream.activity();
    snapshot.periods = activity.periodsHanded;
    snapshot.processed = activity.periodsProcessed;
    // The stream keeps smoothed mean squares: one sample's worth of each.
    snapshot.liftDb = liftDb(0.0, activity.inputPower, 0.0, activity.outputPower, 1);
    return snapshot;
}

void CUlmKORDEXAPO::publishStatus() { (void)m_status.publish(statusSnapshot()); }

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
    // The answer given is the one later changes are measured against.
    const bool applied = appliesEffects();
    if (Event != nullptr && !DuplicateHandle(GetCurrentProcess(), Event, GetCurrentProcess(),
                                             &m_hEffectsEvent, EVENT_MODIFY_STATE, FALSE, 0)) {
        m_hEffectsEvent = nullptr;
        hr = HRESULT_FROM_WIN32(GetLastError());
    } else {
        m_effectsAnswer = applied;
        if (applied) {
            *pcEffects = 2;
            *ppEffectsIds = static_cast<GUID*>(CoTaskMemAlloc(sizeof kAppliedEffects));
            if (*ppEffectsIds == nullptr) {
                hr = E_OUTOFMEMORY;
            } else {
                std::memcpy(*ppEffectsIds, kAppliedEffects, sizeof kAppliedEffects);
            }
        } else {
            // Switched off, RAW, or locked at a rate the object does not
            // process: no effect is applied, so none is named.
            *ppEffectsIds = nullptr;
            *pcEffects = 0;
        }
    }
    LeaveCriticalSection(&m_effectsLock);
    return hr;
}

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

const DbgLogSite kEnableSite = {L"CUlmKORDEXAPO", 809, L" (CUlmKORDEXAPO::checkAPOEnable)", L"",
                                DBGLOG_TRC};

// The two effects the object applies while it processes, in the order the
// engine is told them.
const GUID kAppliedEffects[2] = {AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER,
                                 AUDIO_EFFECT_TYPE_AUTOMATIC_GAIN_CONTROL};

// True only for a REG_DWORD holding 1.
bool isDwordOne(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
               ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof value && value == 1;
}

}  // namespace

void CUlmKORDEXAPO::checkAPOEnable() {
    bool on = false;
    bool limiter = false;
    win32::RegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, key.put()) == ERROR_SUCCESS) {
        if (isDwordOne(key.get(), kSwitchValue)) {
            on = true;
            dbgLogWrite(kEnableSite, L"m_isEnableAPO = true");
        }
        limiter = isDwordOne(key.get(), kLimiterValue);
    }
    // One store each: until here the previous values stay visible to
    // APOProcess.
    m_bridge.requestLimiter(limiter);
    m_isEnableAPO = on;
}

void CUlmKORDEXAPO::noteEffectsAnswer() {
    EnterCriticalSection(&m_effectsLock);
    const bool answer = wouldProcess();
    if (answer != m_effectsAnswer) {
        m_effectsAnswer = answer;
        if (m_hEffectsEvent != nullptr) {
            SetEvent(m_hEffectsEvent);
        }
    }
    LeaveCriticalSection(&m_effectsLock);
}

bool CUlmKORDEXAPO::armRegistryWatch(win32::RegKey& key) {
    if (m_stopWorker) {
        return false;
    }
    // A fresh handle each time: a key deleted and created again is a new key.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
        return false;
    }
    // The event is manual-reset: clear the last change before arming, or the
    // wait would return at once for a change already handled. A stop
    // signalled in between is still seen by the test after arming.
    ResetEvent(m_hRegChangeEvent);
    const DWORD filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;
    if (RegNotifyChangeKeyValue(key.get(), TRUE, filter, m_hRegChangeEvent, TRUE) !=
        ERROR_SUCCESS) {
        return false;
    }
    return !m_stopWorker;
}

bool CUlmKORDEXAPO::waitForRegistryChange(win32::RegKey& key) {
    bool changed = WaitForSingleObject(m_hRegChangeEvent, INFINITE) == WAIT_OBJECT_0;
    if (key.close() != ERROR_SUCCESS) {
        changed = false;
    }
    return changed && !m_stopWorker;
}

HRESULT CUlmKORDEXAPO::Execute(DWORD_PTR /*dwParam*/, HANDLE /*hObject*/) {
    // Runs once, for the object's life: it returns when the key cannot be
    // watched or the object stops, and nothing signals the worker event again.
    //
    // After each change the watch is armed again before the switch is read,
    // not after: a second change that lands while the worker reads and
    // signals then wakes the next wait instead of slipping through unseen,
    // so switching on and off again quickly is followed to the end.
    win32::RegKey key;
    if (!armRegistryWatch(key)) {
        return S_OK;
    }
    while (waitForRegistryChange(key)) {
        const bool watching = armRegistryWatch(key);
        if (m_stopWorker) {
            break;
        }
        checkAPOEnable();
        noteEffectsAnswer();
        if (!watching) {
            break;  // the key is gone: what was read last stays in force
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
    // The answer given is the one later changes are measured against.
    const bool applied = wouldProcess();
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

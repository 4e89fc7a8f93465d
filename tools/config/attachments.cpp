/*
 * Attaches the effect class to an audio endpoint's slot in the registry and undoes it later.
 * Before the endpoint's values change, a record under the settings key notes what each one held,
 * or that it was absent. Detaching replays that record, and repairing first updates it with what
 * the driver has written since. Records are replaced through a pending copy, so the loading side
 * prefers a complete pending record over the plain one. The lock keeps runs apart and is to be
 * held by the caller around changes, as none of the functions here takes it.
 */
#include "tools/config/attachments.h"

#include "identity/product.h"
#include "tools/config/console.h"

namespace bwconfig {

namespace {

// Each record is a subkey of this key named by the endpoint's id, such as "<id>", with
// "<id>.pending" beside it while it is being written.
const std::wstring kDevicesKey = std::wstring(BW_SETTINGS_KEY) + L"\\" + BW_DEVICES_SUBKEY;
// Names the 64-bit registry view, so that a 32-bit process would not be redirected to another copy
// of the keys.
constexpr REGSAM kView = KEY_WOW64_64KEY;
// A record being written; it takes the record's place once it is complete.
const std::wstring kPendingSuffix = L".pending";
const wchar_t kCompleteValue[] = L"Complete";
// How long a command waits for another one that changes records.
constexpr DWORD kLockWaitMs = 120000;

std::wstring recordPath(const std::wstring& id) { return kDevicesKey + L"\\" + id; }

std::wstring endpointPath(const std::wstring& id) {
    return std::wstring(BW_RENDER_KEY) + L"\\" + id;
}

// Ignores case, as registry key names do. The size test comes first because the subtraction would
// wrap around for a text shorter than the tail.
bool endsWith(const std::wstring& text, const std::wstring& tail) {
    return text.size() >= tail.size() && equalsNoCase(text.substr(text.size() - tail.size()), tail);
}

// The endpoint's key with the access that the backup and restore privileges
// give, whatever the key's access list says (the caller enabled them).
LSTATUS openForRestore(const std::wstring& path, RegKey& key, bool create, bool* created) {
    if (!create) {
        // RegCreateKeyExW creates a missing key, so when creation is not wanted a plain open
        // checks first that the key exists. If this fails, created is left unset; the callers that
        // do not create pass null for it.
        RegKey probe;
        const LSTATUS status = openKey(HKEY_LOCAL_MACHINE, path, KEY_READ | kView, probe);
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    DWORD disposition = 0;
    // With REG_OPTION_BACKUP_RESTORE the system ignores the requested access rights and grants
    // those of the caller's enabled privileges.
    const LSTATUS status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_BACKUP_RESTORE,
                        KEY_ALL_ACCESS | kView, nullptr, key.put(), &disposition);
    if (created != nullptr) {
        *created = status == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY;
    }
    return status;
}

// The name under which a value is stored, in its stored spelling when one of
// another case exists (names are case-insensitive; keeping the spelling keeps
// exports identical).
std::wstring storedName(HKEY key, const std::wstring& name) {
    // If "{ABC},5" is stored and "{abc},5" is asked for, the stored "{ABC},5" is returned; a name
    // that is not stored comes back as given.
    for (const std::wstring& existing : valueNames(key)) {
        if (equalsNoCase(existing, name)) {
            return existing;
        }
    }
    return name;
}

// Checks the type before the text, so a value that is not a string never counts as the class.
bool namesClass(const RegValue& value, const std::wstring& clsid) {
    return (value.type == REG_SZ || value.type == REG_EXPAND_SZ) &&
           equalsNoCase(asString(value), clsid);
}

// Deletes a subkey tree of the Devices key; absent counts as done.
LSTATUS deleteUnderDevices(const std::wstring& name) {
    RegKey devices;
    LSTATUS status = openKey(HKEY_LOCAL_MACHINE, kDevicesKey, KEY_ALL_ACCESS | kView, devices);
    if (status == ERROR_FILE_NOT_FOUND) {
        return ERROR_SUCCESS;
    }
    if (status == ERROR_SUCCESS) {
        status = RegDeleteTreeW(devices.get(), name.c_str());
    }
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// Stops at the first failure and returns its status. An empty list of absent names is not written,
// and the reader takes the missing value as an empty list; the Saved subkey is created even when
// nothing goes into it.
LSTATUS writeRecordValues(HKEY key, const Record& record) {
    LSTATUS status = writeValue(key, L"Slot", stringValue(slotInfo(record.slot).name));
    if (status == ERROR_SUCCESS) {
        status = writeValue(key, L"CreatedFxKey", dwordValue(record.createdFxKey ? 1 : 0));
    }
    if (status == ERROR_SUCCESS && !record.absent.empty()) {
        status = writeValue(key, L"Absent", multiStringValue(record.absent));
    }
    RegKey saved;
    if (status == ERROR_SUCCESS) {
        status = createKey(key, L"Saved", KEY_ALL_ACCESS | kView, saved);
    }
    for (size_t i = 0; status == ERROR_SUCCESS && i < record.saved.size(); ++i) {
        status = writeValue(saved.get(), record.saved[i].first, record.saved[i].second);
    }
    return status;
}

// The whole record under the pending name, marked complete last; then the
// old record goes and the pending one is copied into its place. A reader
// takes a complete pending record before the record itself, so every moment
// of this sequence leaves one complete record (or, before the mark, the old
// one).
LSTATUS writeRecord(const Record& record) {
    const std::wstring pendingName = record.id + kPendingSuffix;
    // Leftovers of an unfinished earlier write must go first, or their saved values would mix with
    // the new ones.
    LSTATUS status = deleteUnderDevices(pendingName);
    RegKey pending;
    if (status == ERROR_SUCCESS) {
        status =
            createKey(HKEY_LOCAL_MACHINE, recordPath(pendingName), KEY_ALL_ACCESS | kView, pending);
    }
    if (status == ERROR_SUCCESS) {
        status = writeRecordValues(pending.get(), record);
    }
    if (status == ERROR_SUCCESS) {
        // The mark has to be the last value written: a reader that finds it may rely on everything
        // else being there.
        status = writeValue(pending.get(), kCompleteValue, dwordValue(1));
    }
    if (status != ERROR_SUCCESS) {
        // Without the mark no reader takes this copy, and the old record has not been touched yet.
        pending.close();
        deleteUnderDevices(pendingName);
        return status;
    }
    // The old record is deleted and not overwritten, because the copy would only add to it: a
    // value saved earlier but now absent would survive.
    status = deleteUnderDevices(record.id);
    RegKey target;
    if (status == ERROR_SUCCESS) {
        status =
            createKey(HKEY_LOCAL_MACHINE, recordPath(record.id), KEY_ALL_ACCESS | kView, target);
    }
    if (status == ERROR_SUCCESS) {
        // A null subkey copies the values and subkeys of the pending key itself. The complete mark
        // comes along, but readers check it only on pending names.
        status = RegCopyTreeW(pending.get(), nullptr, target.get());
    }
    if (status != ERROR_SUCCESS) {
        // The complete pending record stays and is what readers take.
        return status;
    }
    pending.close();
    target.close();
    // The record already stands under its own name here, yet a failure to remove the pending copy
    // is still returned as an error.
    return deleteUnderDevices(pendingName);
}

// Drops the record in both its forms, then removes the Devices key once nothing is left in it.
// Results are ignored, so callers cannot tell whether a deletion failed.
void forgetRecord(const std::wstring& id) {
    deleteUnderDevices(id);
    deleteUnderDevices(id + kPendingSuffix);
    RegKey devices;
    if (openKey(HKEY_LOCAL_MACHINE, kDevicesKey, KEY_READ | kView, devices) == ERROR_SUCCESS &&
        isEmptyKey(devices.get())) {
        // An open handle would keep a deleted key alive until it is closed.
        devices.close();
        RegKey settings;
        if (openKey(HKEY_LOCAL_MACHINE, BW_SETTINGS_KEY, KEY_ALL_ACCESS | kView, settings) ==
            ERROR_SUCCESS) {
            RegDeleteKeyExW(settings.get(), BW_DEVICES_SUBKEY, kView, 0);
        }
    }
}

// Reads one record key; sets record.damage when it cannot be read whole.
void readRecordKey(HKEY key, Record& record) {
    RegValue value;
    if (readValue(key, L"Slot", value) != ERROR_SUCCESS ||
        !parseSlot(asString(value), record.slot)) {
        record.damage = L"its \"Slot\" is missing or not a slot name";
        return;
    }
    LSTATUS status = readValue(key, L"CreatedFxKey", value);
    // Stays 0 when the value cannot be read. The record then says that the key was not created by
    // attaching, and detaching leaves even an empty FxProperties in place.
    DWORD created = 0;
    if (status == ERROR_SUCCESS && !asDword(value, created)) {
        record.damage = L"its \"CreatedFxKey\" is not a number";
        return;
    }
    record.createdFxKey = created != 0;
    status = readValue(key, L"Absent", value);
    if (status == ERROR_SUCCESS) {
        if (value.type != REG_MULTI_SZ) {
            record.damage = L"its \"Absent\" is not a list of names";
            return;
        }
        record.absent = asMultiString(value);
    } else if (status != ERROR_FILE_NOT_FOUND) {
        record.damage = L"its \"Absent\" cannot be read: " + errorText(status);
        return;
    }
    RegKey saved;
    status = openKey(key, L"Saved", KEY_READ, saved);
    if (status == ERROR_SUCCESS) {
        for (const std::wstring& name : valueNames(saved.get())) {
            RegValue savedValue;
            status = readValue(saved.get(), name, savedValue);
            if (status != ERROR_SUCCESS) {
                record.damage = L"its saved " + name + L" cannot be read: " + errorText(status);
                return;
            }
            record.saved.emplace_back(name, savedValue);
        }
    } else if (status != ERROR_FILE_NOT_FOUND) {
        record.damage = L"its saved values cannot be read: " + errorText(status);
        return;
    }
    // Attaching always records what the slot's class value was: saved or
    // absent. Without either the record cannot say what to put back.
    const std::wstring classValue = propertyName(BW_FX_CLSID_FMTID, slotInfo(record.slot).clsidPid);
    // One mention in either list is enough. For a slot whose class value was X, the saved list
    // names it; for a slot that had none, the absent list does.
    bool known = false;
    for (const std::wstring& name : record.absent) {
        known = known || equalsNoCase(name, classValue);
    }
    for (const auto& entry : record.saved) {
        known = known || equalsNoCase(entry.first, classValue);
    }
    if (!known) {
        record.damage = L"it holds nothing for the slot's effect class " + classValue;
    }
}

// A mark that is missing, unreadable or other than 1 counts as incomplete, so loading falls back
// to the plain record.
bool isComplete(HKEY key) {
    RegValue value;
    DWORD complete = 0;
    return readValue(key, kCompleteValue, value) == ERROR_SUCCESS && asDword(value, complete) &&
           complete == 1;
}

// Puts the saved values back and removes the ones that did not exist.
LSTATUS restoreInto(HKEY fx, const Record& record) {
    for (const auto& entry : record.saved) {
        const LSTATUS status = writeValue(fx, storedName(fx, entry.first), entry.second);
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    for (const std::wstring& name : record.absent) {
        const LSTATUS status = RegDeleteValueW(fx, storedName(fx, name).c_str());
        // A value that is already gone is in the state wanted, so it does not count as a failure.
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            return status;
        }
    }
    return ERROR_SUCCESS;
}

// Clears away the FxProperties key that attaching created, unless something else has been put into
// it meanwhile. Callers close their own handle to it first and call this only when the key was
// created by attaching.
void removeFxKeyIfEmpty(const std::wstring& id) {
    RegKey endpoint;
    if (openForRestore(endpointPath(id), endpoint, false, nullptr) != ERROR_SUCCESS) {
        return;
    }
    RegKey fx;
    if (openKey(endpoint.get(), L"FxProperties", KEY_READ, fx) == ERROR_SUCCESS &&
        isEmptyKey(fx.get())) {
        fx.close();
        RegDeleteKeyExW(endpoint.get(), L"FxProperties", kView, 0);
    }
}

}  // namespace

// The constructor does not throw: a failure leaves held_ false and a reason in problem_. A Windows
// mutex belongs to the thread that acquired it, so the object has to be destroyed on the same
// thread.
RecordLock::RecordLock() {
    mutex_ = CreateMutexW(nullptr, FALSE, BW_CONFIG_LOCK_NAME);
    if (mutex_ == nullptr) {
        const DWORD error = GetLastError();
        problem_ = L"cannot create the lock that keeps two brightwave-config runs apart: " +
                   errorText(error);
        if (error == ERROR_ACCESS_DENIED) {
            problem_ += L"; run from an elevated command prompt";
        }
        return;
    }
    // A wait of 0 ms only asks whether the lock is free, so the message appears only when there is
    // really something to wait for. The second wait lasts at most 120000 ms, the two minutes named
    // in the problem text.
    DWORD wait = WaitForSingleObject(mutex_, 0);
    if (wait == WAIT_TIMEOUT) {
        printLine(L"another brightwave-config is changing devices; waiting for it");
        wait = WaitForSingleObject(mutex_, kLockWaitMs);
    }
    // An abandoned lock is ours now: its holder ended, and since records are
    // written whole it left each one complete or absent.
    held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    if (!held_) {
        problem_ = wait == WAIT_TIMEOUT
                       ? L"another brightwave-config has been changing devices for two minutes"
                       : L"cannot wait for another brightwave-config: " + errorText(GetLastError());
    }
}

RecordLock::~RecordLock() {
    // Only the owner may release a mutex; after a timeout there is just the handle to close.
    if (held_) {
        ReleaseMutex(mutex_);
    }
    if (mutex_ != nullptr) {
        CloseHandle(mutex_);
    }
}

// Returns an empty list when the Devices key cannot be opened, whatever the reason. Damaged
// records are included with their damage text, so a caller can report them.
std::vector<Record> loadRecords() {
    std::vector<Record> records;
    RegKey devices;
    if (openKey(HKEY_LOCAL_MACHINE, kDevicesKey, KEY_READ | kView, devices) != ERROR_SUCCESS) {
        return records;
    }
    const std::vector<std::wstring> names = subkeyNames(devices.get());
    std::vector<std::wstring> ids;
    for (const std::wstring& name : names) {
        // The suffix is cut off so that both forms lead to one id: "<id>" and "<id>.pending" yield
        // a single entry, and a pending key standing alone still yields its id.
        const std::wstring id = endsWith(name, kPendingSuffix)
                                    ? name.substr(0, name.size() - kPendingSuffix.size())
                                    : name;
        bool seen = false;
        for (const std::wstring& known : ids) {
            seen = seen || equalsNoCase(known, id);
        }
        if (!seen) {
            ids.push_back(id);
        }
    }
    for (const std::wstring& id : ids) {
        Record record;
        record.id = id;
        RegKey pending;
        RegKey key;
        // The complete pending copy wins because a write may have ended after the old record was
        // deleted and before the new one was fully copied.
        if (openKey(devices.get(), id + kPendingSuffix, KEY_READ, pending) == ERROR_SUCCESS &&
            isComplete(pending.get())) {
            readRecordKey(pending.get(), record);
        } else if (openKey(devices.get(), id, KEY_READ, key) == ERROR_SUCCESS) {
            readRecordKey(key.get(), record);
        } else {
            continue;  // only a pending record that was never finished
        }
        records.push_back(std::move(record));
    }
    return records;
}

// On a miss the output record is left unchanged.
bool findRecord(const std::vector<Record>& records, const std::wstring& id, Record& record) {
    for (const Record& candidate : records) {
        if (equalsNoCase(candidate.id, id)) {
            record = candidate;
            return true;
        }
    }
    return false;
}

// The class value comes first, and attachEndpoint depends on that position. The modes value is
// added only for slots that have a property number for it, so the result holds one or two entries.
std::vector<std::pair<std::wstring, RegValue>> effectValues(Slot slot, const std::wstring& clsid) {
    const SlotInfo& info = slotInfo(slot);
    std::vector<std::pair<std::wstring, RegValue>> values;
    values.emplace_back(propertyName(BW_FX_CLSID_FMTID, info.clsidPid), stringValue(clsid));
    if (info.modesPid != 0) {
        values.emplace_back(propertyName(BW_FX_MODES_FMTID, info.modesPid),
                            multiStringValue({defaultProcessingModeText()}));
    }
    return values;
}

// Works in three steps: note the present values, write the record, then write the new values.
// Since the record is complete before the first value changes, a run that ends in between can
// still be undone.
bool attachEndpoint(const std::wstring& id, Slot slot, const std::wstring& clsid,
                    std::wstring& problem) {
    bool created = false;
    RegKey fx;
    // The created flag goes into the record, so that a key made here can be removed again when
    // detaching leaves it empty.
    LSTATUS status = openForRestore(endpointPath(id) + L"\\FxProperties", fx, true, &created);
    if (status != ERROR_SUCCESS) {
        problem = L"cannot open the effect keys of " + id + L": " + errorText(status);
        return false;
    }
    const auto values = effectValues(slot, clsid);
    Record record;
    record.id = id;
    record.slot = slot;
    record.createdFxKey = created;
    // A slot that already names our class (attached by hand) holds nothing
    // of the driver's: neither the class nor the modes we would write.
    bool slotIsOurs = false;
    for (size_t i = 0; i < values.size(); ++i) {
        RegValue current;
        const std::wstring name = storedName(fx.get(), values[i].first);
        status = readValue(fx.get(), name, current);
        // The first entry is the class value, and what it says decides how the modes value after
        // it is judged.
        if (status == ERROR_SUCCESS && i == 0) {
            slotIsOurs = namesClass(current, clsid);
        }
        // Say the class is the driver's X and there are no modes: X goes to saved and the modes to
        // absent, so detaching writes X and deletes the modes. If the class is already ours, it
        // goes to absent, and so do the modes when they equal ours; other modes are saved.
        const bool ours = i == 0 ? slotIsOurs : slotIsOurs && current == values[i].second;
        if (status == ERROR_SUCCESS && !ours) {
            record.saved.emplace_back(name, current);
        } else if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) {
            record.absent.push_back(values[i].first);
        } else {
            problem = L"cannot read " + name + L" of " + id + L": " + errorText(status);
            fx.close();
            if (created) {
                removeFxKeyIfEmpty(id);
            }
            return false;
        }
    }
    status = writeRecord(record);
    if (status != ERROR_SUCCESS) {
        problem = L"cannot save the device's values under the settings key: " + errorText(status);
        // No effect value has been written yet, so only the record and a newly created key have to
        // be cleared away.
        forgetRecord(id);
        fx.close();
        if (created) {
            removeFxKeyIfEmpty(id);
        }
        return false;
    }
    for (const auto& entry : values) {
        status = writeValue(fx.get(), storedName(fx.get(), entry.first), entry.second);
        if (status != ERROR_SUCCESS) {
            problem = L"cannot write " + entry.first + L" of " + id + L": " + errorText(status);
            // Put back what was already written; the record goes with it.
            if (restoreInto(fx.get(), record) == ERROR_SUCCESS) {
                fx.close();
                if (created) {
                    removeFxKeyIfEmpty(id);
                }
                forgetRecord(id);
            }
            return false;
        }
    }
    return true;
}

// Returns true also when there was nothing to restore, because the device is gone or the driver
// has taken the slot over; report then says which. On failure problem is set and the record is
// kept.
bool detachEndpoint(const Record& record, const std::wstring& clsid, std::wstring& report,
                    std::wstring& problem) {
    if (!record.damage.empty()) {
        problem =
            L"its saved values are damaged (" + record.damage + L"), so they cannot be put back";
        return false;
    }
    // The endpoint's own key is opened first to tell a device that is gone from one that merely
    // lacks FxProperties; the second case is handled below as a slot without an effect.
    RegKey endpoint;
    LSTATUS status = openForRestore(endpointPath(record.id), endpoint, false, nullptr);
    if (status == ERROR_FILE_NOT_FOUND) {
        forgetRecord(record.id);
        report = L"the device is no longer present; its record was dropped";
        return true;
    }
    if (status != ERROR_SUCCESS) {
        problem = L"cannot open " + record.id + L": " + errorText(status);
        return false;
    }
    RegKey fx;
    status = openForRestore(endpointPath(record.id) + L"\\FxProperties", fx, false, nullptr);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        problem = L"cannot open the effect keys of " + record.id + L": " + errorText(status);
        return false;
    }
    // Only a slot that still names our class gets the saved values back: a
    // driver that has since written (or removed) the slot's effect keeps
    // what it wrote.
    const std::wstring classValue = propertyName(BW_FX_CLSID_FMTID, slotInfo(record.slot).clsidPid);
    RegValue current;
    // A missing FxProperties key is treated like a missing class value, and fx is not touched in
    // that case.
    const LSTATUS read = status == ERROR_SUCCESS
                             ? readValue(fx.get(), storedName(fx.get(), classValue), current)
                             : ERROR_FILE_NOT_FOUND;
    if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND) {
        problem = L"cannot read " + classValue + L" of " + record.id + L": " + errorText(read);
        return false;
    }
    if (read == ERROR_FILE_NOT_FOUND || !namesClass(current, clsid)) {
        forgetRecord(record.id);
        report = std::wstring(L"the driver has since written the ") + slotInfo(record.slot).name +
                 L" slot itself (" +
                 (read == ERROR_FILE_NOT_FOUND ? std::wstring(L"no effect") : asString(current)) +
                 L"): kept the driver's values and dropped the saved ones";
        return true;
    }
    status = restoreInto(fx.get(), record);
    if (status != ERROR_SUCCESS) {
        problem = L"cannot restore the effect keys of " + record.id + L": " + errorText(status);
        return false;
    }
    fx.close();
    // Closed first, and removed only if attaching made it; a key that was there before stays even
    // when it is empty.
    if (record.createdFxKey) {
        removeFxKeyIfEmpty(record.id);
    }
    forgetRecord(record.id);
    report = record.saved.empty() ? L"removed the effect" : L"restored the device's own values";
    return true;
}

// For an endpoint that names the class but has no record. Each slot is checked by itself and only
// values naming our class are deleted, so other effects stay. With no match the result is still
// true, with a count of 0.
bool removeOurClass(const std::wstring& id, const std::wstring& clsid, std::wstring& report,
                    std::wstring& problem) {
    RegKey fx;
    LSTATUS status = openForRestore(endpointPath(id) + L"\\FxProperties", fx, false, nullptr);
    if (status != ERROR_SUCCESS) {
        problem = L"cannot open the effect keys of " + id + L": " + errorText(status);
        return false;
    }
    int removed = 0;
    for (const SlotInfo& info : allSlots()) {
        const std::wstring name =
            storedName(fx.get(), propertyName(BW_FX_CLSID_FMTID, info.clsidPid));
        RegValue current;
        if (readValue(fx.get(), name, current) != ERROR_SUCCESS || !namesClass(current, clsid)) {
            continue;
        }
        status = RegDeleteValueW(fx.get(), name.c_str());
        if (status != ERROR_SUCCESS) {
            problem = L"cannot remove " + name + L" of " + id + L": " + errorText(status);
            return false;
        }
        ++removed;
    }
    report = L"removed the effect from " + std::to_wstring(removed) +
             L" slot(s) (it was attached without a record; nothing of the driver's to put back)";
    return true;
}

// Writes again only the values that no longer hold what attaching put there. All values are
// examined before anything is written, so an unreadable one ends the repair with neither the
// record nor the values changed.
RepairResult repairEndpoint(const Record& record, const std::wstring& clsid, std::wstring& report,
                            std::wstring& problem) {
    if (!record.damage.empty()) {
        problem = L"its saved values are damaged (" + record.damage + L")";
        return RepairResult::Failed;
    }
    RegKey endpoint;
    LSTATUS status = openForRestore(endpointPath(record.id), endpoint, false, nullptr);
    if (status == ERROR_FILE_NOT_FOUND) {
        forgetRecord(record.id);
        report = L"the device is no longer present; its record was dropped";
        return RepairResult::DeviceGone;
    }
    if (status != ERROR_SUCCESS) {
        problem = L"cannot open " + record.id + L": " + errorText(status);
        return RepairResult::Failed;
    }
    RegKey fx;
    // The driver may have removed the whole key, so it is created when missing; the values then
    // read as absent and are all written again.
    status = openForRestore(endpointPath(record.id) + L"\\FxProperties", fx, true, nullptr);
    if (status != ERROR_SUCCESS) {
        problem = L"cannot open the effect keys of " + record.id + L": " + errorText(status);
        return RepairResult::Failed;
    }
    // Changes go into a copy that is saved only if something in it differs, so a repair that finds
    // nothing new leaves the stored record alone.
    Record updated = record;
    std::vector<std::pair<std::wstring, RegValue>> toWrite;
    bool recordChanged = false;
    for (const auto& entry : effectValues(record.slot, clsid)) {
        RegValue current;
        const std::wstring name = storedName(fx.get(), entry.first);
        status = readValue(fx.get(), name, current);
        // Comparing the class separately accepts our id in another letter case or as an expandable
        // string, which a plain comparison of the values might not.
        if (status == ERROR_SUCCESS && (current == entry.second || namesClass(current, clsid))) {
            continue;
        }
        if (status == ERROR_SUCCESS) {
            // The driver wrote a value of its own again: that is now what
            // detaching must give back.
            bool replaced = false;
            // A name stands in saved or in absent, never both. If the class was absent at
            // attaching and the driver has since written Y, Y is added to saved and the name
            // leaves absent, so detaching writes Y and does not delete it.
            for (auto& saved : updated.saved) {
                if (equalsNoCase(saved.first, name)) {
                    saved.second = current;
                    replaced = true;
                }
            }
            if (!replaced) {
                updated.saved.emplace_back(name, current);
            }
            for (size_t i = 0; i < updated.absent.size(); ++i) {
                if (equalsNoCase(updated.absent[i], name)) {
                    updated.absent.erase(updated.absent.begin() + static_cast<ptrdiff_t>(i));
                    break;
                }
            }
            recordChanged = true;
        } else if (status != ERROR_FILE_NOT_FOUND) {
            problem = L"cannot read " + name + L" of " + record.id + L": " + errorText(status);
            return RepairResult::Failed;
        }
        // Reached for a replaced value and for a missing one. A missing value leaves the record as
        // it was, so detaching still gives back what was saved earlier.
        toWrite.emplace_back(name, entry.second);
    }
    if (recordChanged) {
        // The record must be stored before the loop below overwrites the driver's values, which
        // would otherwise be lost if the run ended in between.
        status = writeRecord(updated);
        if (status != ERROR_SUCCESS) {
            problem = L"cannot update the saved values of " + record.id + L": " + errorText(status);
            return RepairResult::Failed;
        }
    }
    for (const auto& entry : toWrite) {
        status = writeValue(fx.get(), entry.first, entry.second);
        if (status != ERROR_SUCCESS) {
            problem =
                L"cannot write " + entry.first + L" of " + record.id + L": " + errorText(status);
            return RepairResult::Failed;
        }
    }
    // Empty when every value was still in place, so a caller can tell that nothing had to be
    // written. After one value was replaced by the driver, it reads "wrote 1 value(s) again" with
    // the note about the saved values added.
    report =
        toWrite.empty() ? L"" : L"wrote " + std::to_wstring(toWrite.size()) + L" value(s) again";
    if (recordChanged) {
        report += L"; the driver's new values are saved for detaching";
    }
    return RepairResult::Done;
}

}  // namespace bwconfig

#include "tools/config/attachments.h"

#include "identity/product.h"

namespace bwconfig {

namespace {

const std::wstring kDevicesKey = std::wstring(BW_SETTINGS_KEY) + L"\\" + BW_DEVICES_SUBKEY;
constexpr REGSAM kView = KEY_WOW64_64KEY;

std::wstring recordPath(const std::wstring& id) { return kDevicesKey + L"\\" + id; }

std::wstring endpointPath(const std::wstring& id) {
    return std::wstring(BW_RENDER_KEY) + L"\\" + id;
}

// The endpoint's key with the access that the backup and restore privileges
// give, whatever the key's access list says (the caller enabled them).
LSTATUS openForRestore(const std::wstring& path, RegKey& key, bool create, bool* created) {
    if (!create) {
        RegKey probe;
        const LSTATUS status = openKey(HKEY_LOCAL_MACHINE, path, KEY_READ | kView, probe);
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    DWORD disposition = 0;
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
    for (const std::wstring& existing : valueNames(key)) {
        if (equalsNoCase(existing, name)) {
            return existing;
        }
    }
    return name;
}

LSTATUS writeRecord(const Record& record) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, recordPath(record.id).c_str());
    RegKey key;
    LSTATUS status =
        createKey(HKEY_LOCAL_MACHINE, recordPath(record.id), KEY_ALL_ACCESS | kView, key);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    status = writeValue(key.get(), L"Slot", stringValue(slotInfo(record.slot).name));
    if (status == ERROR_SUCCESS) {
        status = writeValue(key.get(), L"CreatedFxKey", dwordValue(record.createdFxKey ? 1 : 0));
    }
    if (status == ERROR_SUCCESS && !record.absent.empty()) {
        status = writeValue(key.get(), L"Absent", multiStringValue(record.absent));
    }
    RegKey saved;
    if (status == ERROR_SUCCESS) {
        status = createKey(key.get(), L"Saved", KEY_ALL_ACCESS | kView, saved);
    }
    for (size_t i = 0; status == ERROR_SUCCESS && i < record.saved.size(); ++i) {
        status = writeValue(saved.get(), record.saved[i].first, record.saved[i].second);
    }
    return status;
}

void forgetRecord(const std::wstring& id) {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, recordPath(id).c_str());
    RegKey devices;
    if (openKey(HKEY_LOCAL_MACHINE, kDevicesKey, KEY_READ | kView, devices) == ERROR_SUCCESS &&
        isEmptyKey(devices.get())) {
        devices.close();
        RegKey settings;
        if (openKey(HKEY_LOCAL_MACHINE, BW_SETTINGS_KEY, KEY_ALL_ACCESS | kView, settings) ==
            ERROR_SUCCESS) {
            RegDeleteKeyExW(settings.get(), BW_DEVICES_SUBKEY, kView, 0);
        }
    }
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
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            return status;
        }
    }
    return ERROR_SUCCESS;
}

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

std::vector<Record> loadRecords() {
    std::vector<Record> records;
    RegKey devices;
    if (openKey(HKEY_LOCAL_MACHINE, kDevicesKey, KEY_READ | kView, devices) != ERROR_SUCCESS) {
        return records;
    }
    for (const std::wstring& id : subkeyNames(devices.get())) {
        RegKey key;
        if (openKey(devices.get(), id, KEY_READ, key) != ERROR_SUCCESS) {
            continue;
        }
        Record record;
        record.id = id;
        RegValue value;
        if (readValue(key.get(), L"Slot", value) != ERROR_SUCCESS ||
            !parseSlot(asString(value), record.slot)) {
            continue;
        }
        DWORD created = 0;
        if (readValue(key.get(), L"CreatedFxKey", value) == ERROR_SUCCESS &&
            asDword(value, created)) {
            record.createdFxKey = created != 0;
        }
        if (readValue(key.get(), L"Absent", value) == ERROR_SUCCESS) {
            record.absent = asMultiString(value);
        }
        RegKey saved;
        if (openKey(key.get(), L"Saved", KEY_READ, saved) == ERROR_SUCCESS) {
            for (const std::wstring& name : valueNames(saved.get())) {
                RegValue savedValue;
                if (readValue(saved.get(), name, savedValue) == ERROR_SUCCESS) {
                    record.saved.emplace_back(name, savedValue);
                }
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

bool findRecord(const std::vector<Record>& records, const std::wstring& id, Record& record) {
    for (const Record& candidate : records) {
        if (equalsNoCase(candidate.id, id)) {
            record = candidate;
            return true;
        }
    }
    return false;
}

std::vector<std::pair<std::wstring, RegValue>> effectValues(Slot slot, const std::wstring& clsid) {
    const SlotInfo& info = slotInfo(slot);
    std::vector<std::pair<std::wstring, RegValue>> values;
    values.emplace_back(propertyName(BW_FX_CLSID_FMTID, info.clsidPid), stringValue(clsid));
    if (info.modesPid != 0) {
        values.emplace_back(propertyName(BW_FX_MODES_FMTID, info.modesPid),
                            multiStringValue({BW_DEFAULT_PROCESSING_MODE}));
    }
    return values;
}

bool attachEndpoint(const std::wstring& id, Slot slot, const std::wstring& clsid,
                    std::wstring& problem) {
    bool created = false;
    RegKey fx;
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
    for (const auto& entry : values) {
        RegValue current;
        const std::wstring name = storedName(fx.get(), entry.first);
        status = readValue(fx.get(), name, current);
        if (status == ERROR_SUCCESS) {
            record.saved.emplace_back(name, current);
        } else if (status == ERROR_FILE_NOT_FOUND) {
            record.absent.push_back(entry.first);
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

bool detachEndpoint(const Record& record, std::wstring& report, std::wstring& problem) {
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
    status = openForRestore(endpointPath(record.id) + L"\\FxProperties", fx, !record.saved.empty(),
                            nullptr);
    if (status == ERROR_SUCCESS) {
        status = restoreInto(fx.get(), record);
        if (status != ERROR_SUCCESS) {
            problem = L"cannot restore the effect keys of " + record.id + L": " + errorText(status);
            return false;
        }
        fx.close();
    } else if (status != ERROR_FILE_NOT_FOUND) {
        problem = L"cannot open the effect keys of " + record.id + L": " + errorText(status);
        return false;
    }
    if (record.createdFxKey) {
        removeFxKeyIfEmpty(record.id);
    }
    forgetRecord(record.id);
    report = record.saved.empty() ? L"removed the effect" : L"restored the device's own values";
    return true;
}

bool repairEndpoint(const Record& record, const std::wstring& clsid, std::wstring& report,
                    std::wstring& problem) {
    RegKey endpoint;
    LSTATUS status = openForRestore(endpointPath(record.id), endpoint, false, nullptr);
    if (status != ERROR_SUCCESS) {
        problem = L"cannot open " + record.id + L": " + errorText(status);
        return false;
    }
    RegKey fx;
    status = openForRestore(endpointPath(record.id) + L"\\FxProperties", fx, true, nullptr);
    if (status != ERROR_SUCCESS) {
        problem = L"cannot open the effect keys of " + record.id + L": " + errorText(status);
        return false;
    }
    Record updated = record;
    std::vector<std::pair<std::wstring, RegValue>> toWrite;
    bool recordChanged = false;
    for (const auto& entry : effectValues(record.slot, clsid)) {
        RegValue current;
        const std::wstring name = storedName(fx.get(), entry.first);
        status = readValue(fx.get(), name, current);
        if (status == ERROR_SUCCESS && current == entry.second) {
            continue;
        }
        if (status == ERROR_SUCCESS) {
            // The driver wrote a value of its own again: that is now what
            // detaching must give back.
            bool replaced = false;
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
            return false;
        }
        toWrite.emplace_back(name, entry.second);
    }
    if (recordChanged) {
        status = writeRecord(updated);
        if (status != ERROR_SUCCESS) {
            writeRecord(record);
            problem = L"cannot update the saved values of " + record.id + L": " + errorText(status);
            return false;
        }
    }
    for (const auto& entry : toWrite) {
        status = writeValue(fx.get(), entry.first, entry.second);
        if (status != ERROR_SUCCESS) {
            problem =
                L"cannot write " + entry.first + L" of " + record.id + L": " + errorText(status);
            return false;
        }
    }
    report =
        toWrite.empty() ? L"" : L"wrote " + std::to_wstring(toWrite.size()) + L" value(s) again";
    if (recordChanged) {
        report += L"; the driver's new values are saved for detaching";
    }
    return true;
}

}  // namespace bwconfig

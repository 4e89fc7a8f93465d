/*
 * Gathers what the control window displays, reading it anew on each call. readSettings turns
 * registry values into switches and a clamped strength. readDevices joins the endpoint list, the
 * saved attachment records and the status record by endpoint id and words the result as table
 * cells. Nothing here changes a setting: setArguments only builds the helper's argument text.
 */
#include "tools/control/control_model.h"

#include "identity/UlmKORDEXAPO.h"
#include "identity/product.h"
#include "tools/config/attachments.h"
#include "tools/config/endpoints.h"
#include "tools/config/registry.h"
#include "tools/config/settings.h"
#include "tools/config/status_reader.h"

namespace bwcontrol {

namespace {

// The audio engine is 64-bit on 64-bit Windows, whatever our own width.
REGSAM engineView() {
    BOOL wow64 = FALSE;
    // A 32-bit build on 64-bit Windows gets wow64 TRUE and so reads the 64-bit view; on 32-bit
    // Windows it stays FALSE.
    const bool wide = sizeof(void*) == 8 || (IsWow64Process(GetCurrentProcess(), &wow64) && wow64);
    return wide ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
}

// Only a stored 1 means on; a failed read or another number, such as 2, reads as off.
bool flag(const wchar_t* name) {
    DWORD value = 0;
    return bwconfig::readSetting(engineView(), name, value) && value == 1;
}

std::wstring classText() {
    wchar_t text[40] = {};
    StringFromGUID2(CLSID_UlmKORDEXAPO, text, 40);
    return text;
}

}  // namespace

Settings readSettings() {
    Settings s;
    s.enabled = flag(BW_SWITCH_VALUE);
    s.limiter = flag(BW_LIMITER_VALUE);
    s.noiseGuard = flag(BW_NOISE_GUARD_VALUE);
    DWORD strength = BW_STRENGTH_FULL;
    if (bwconfig::readSetting(engineView(), BW_STRENGTH_VALUE, strength)) {
        s.strength = strength > BW_STRENGTH_FULL ? BW_STRENGTH_FULL : strength;
    }
    return s;
}

std::vector<DeviceRow> readDevices(std::wstring& problem) {
    std::vector<bwconfig::Endpoint> endpoints;
    const LSTATUS status = bwconfig::listEndpoints(classText(), endpoints);
    std::vector<DeviceRow> rows;
    // ERROR_FILE_NOT_FOUND is not reported as a problem; other errors return no rows.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        problem = L"cannot read the playback devices: " + bwconfig::errorText(status);
        return rows;
    }
    const std::vector<bwconfig::Record> records = bwconfig::loadRecords();
    const bwconfig::StatusRead record = bwconfig::readStatus();
    for (const bool active : {true, false}) {
        for (const bwconfig::Endpoint& e : endpoints) {
            if ((e.state == 1) != active) {
                continue;
            }
            DeviceRow row;
            row.id = e.id;
            row.name = e.name;
            row.active = active;
            row.attached = e.attached;
            bwconfig::Record saved;
            const bool recorded = bwconfig::findRecord(records, e.id, saved);
            // The window compares this text with "not attached" to enable Detach, so both places
            // must change together.
            row.attachment = e.attached ? L"attached"
                             : recorded ? L"reset by the driver: repair"
                                        : L"not attached";
            // Picks the freshest snapshot for this device. With ages 12, 3 and 3 the second entry
            // wins, since a tie keeps the earlier one. At 60 seconds it is still shown, at 61 no
            // longer.
            const bwconfig::StatusEntry* latest = nullptr;
            for (const bwconfig::StatusEntry& entry : record.entries) {
                if (bwconfig::sameDevice(entry.device, e.id) &&
                    (latest == nullptr || entry.secondsAgo < latest->secondsAgo)) {
                    latest = &entry;
                }
            }
            if (!active) {
                row.working = bwconfig::stateName(e.state);
            } else if (latest != nullptr && latest->secondsAgo <= 60) {
                row.working = bwconfig::describeEntry(*latest);
            } else if (e.attached) {
                const std::wstring reason = bwconfig::passThroughReason(e.format);
                row.working = reason.empty()
                                  ? L"no stream in the last minute"
                                  : L"will pass " + bwconfig::formatText(e.format) + L" through";
            } else {
                row.working = L"-";
            }
            rows.push_back(row);
        }
    }
    return rows;
}

std::wstring setArguments(const wchar_t* valueName, unsigned value) {
    return std::wstring(L"set ") + valueName + L"=" + std::to_wstring(value);
}

}  // namespace bwcontrol

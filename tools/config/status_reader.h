// Reading the status record the effect objects publish
// (identity/status_record.h), and saying what it means in words:
// brightwave-config status and doctor and the control window use it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "identity/status_record.h"

namespace bwconfig {

struct StatusEntry {
    std::wstring device;  // the endpoint id as the engine gave it
    uint32_t processId = 0;
    uint32_t rate = 0;
    uint16_t channels = 0;
    uint16_t bitsPerSample = 0;
    bool isFloat = false;
    bool limiter = false;
    bool noiseGuard = false;
    uint32_t strength = 100;
    BwStatusState state = BW_STATE_IDLE;
    BwStatusReason reason = BW_REASON_NONE;
    uint64_t periods = 0;
    uint64_t processed = 0;
    bool liftKnown = false;
    double liftDb = 0.0;
    uint64_t secondsAgo = 0;  // since the last snapshot
};

struct StatusRead {
    enum Kind { Read, NoRecord, WrongVersion } kind = NoRecord;
    std::vector<StatusEntry> entries;  // the slots in use, oldest object first
    uint32_t version = 0;              // of a section that is not ours
};

// Copies every slot in use out of the section (global namespace first, then
// the session's). NoRecord when no effect object has written one since the
// last one closed.
StatusRead readStatus();

// Whether the entry's device is the endpoint whose registry key is keyName
// ("{GUID}"): the engine's id ends with it.
bool sameDevice(const std::wstring& entryDevice, const std::wstring& keyName);

// "processing 48000 Hz, lifting +7 dB", "passing through: the switch is
// off", "idle (no stream)"; with " (12 s ago)" when the snapshot is older
// than a few seconds.
std::wstring describeEntry(const StatusEntry& entry);
std::wstring reasonText(BwStatusReason reason);

}  // namespace bwconfig

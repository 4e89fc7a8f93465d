#include "tools/config/status_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

namespace bwconfig {

namespace {

uint64_t fileTimeNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// A consistent copy of one slot, or false when it is free or kept changing.
bool copySlot(const BwStatusSlot& shared, BwStatusSlot& copy) {
    for (int tries = 0; tries < 100; ++tries) {
        const int32_t before = shared.sequence;
        MemoryBarrier();
        if ((before & 1) != 0) {
            Sleep(0);
            continue;
        }
        std::memcpy(&copy, const_cast<const BwStatusSlot*>(&shared), sizeof copy);
        MemoryBarrier();
        if (shared.sequence == before) {
            return copy.owner != 0 && copy.updated != 0;
        }
    }
    return false;
}

StatusEntry toEntry(const BwStatusSlot& slot, uint64_t now) {
    StatusEntry e;
    for (size_t i = 0; i < BW_STATUS_DEVICE_CHARS && slot.device[i] != 0; ++i) {
        e.device.push_back(static_cast<wchar_t>(slot.device[i]));
    }
    e.processId = slot.processId;
    e.rate = slot.rate;
    e.channels = slot.channels;
    e.bitsPerSample = slot.bitsPerSample;
    e.isFloat = (slot.flags & BW_STATUS_FLAG_FLOAT) != 0;
    e.limiter = (slot.flags & BW_STATUS_FLAG_LIMITER) != 0;
    e.noiseGuard = (slot.flags & BW_STATUS_FLAG_NOISE_GUARD) != 0;
    e.strength = slot.strength;
    e.state = slot.state <= BW_STATE_PASSING_THROUGH ? static_cast<BwStatusState>(slot.state)
                                                     : BW_STATE_IDLE;
    e.reason = slot.reason <= BW_REASON_SHARE_MODE ? static_cast<BwStatusReason>(slot.reason)
                                                   : BW_REASON_NONE;
    e.periods = slot.periods;
    e.processed = slot.processed;
    e.liftKnown = slot.liftCentiDb != BW_STATUS_LIFT_UNKNOWN;
    e.liftDb = e.liftKnown ? slot.liftCentiDb / 100.0 : 0.0;
    e.secondsAgo = now > slot.updated ? (now - slot.updated) / 10000000ull : 0;
    return e;
}

}  // namespace

StatusRead readStatus() {
    StatusRead result;
    for (const wchar_t* name : {BW_STATUS_SECTION_GLOBAL, BW_STATUS_SECTION_LOCAL}) {
        HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, name);
        if (mapping == nullptr) {
            continue;
        }
        const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(BwStatusHeader));
        if (view == nullptr) {
            CloseHandle(mapping);
            continue;
        }
        BwStatusHeader header;
        std::memcpy(&header, view, sizeof header);
        UnmapViewOfFile(view);
        if (header.magic != BW_STATUS_MAGIC || header.version != BW_STATUS_VERSION ||
            header.headerSize != sizeof(BwStatusHeader) ||
            header.slotSize != sizeof(BwStatusSlot) || header.slotCount != BW_STATUS_SLOTS) {
            if (header.magic == BW_STATUS_MAGIC && result.kind == StatusRead::NoRecord) {
                result.kind = StatusRead::WrongVersion;
                result.version = header.version;
            }
            CloseHandle(mapping);
            continue;
        }
        const auto* section = static_cast<const BwStatusSection*>(
            MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(BwStatusSection)));
        CloseHandle(mapping);
        if (section == nullptr) {
            continue;
        }
        result.kind = StatusRead::Read;
        const uint64_t now = fileTimeNow();
        std::vector<std::pair<uint64_t, StatusEntry>> found;
        for (const BwStatusSlot& shared : section->slots) {
            BwStatusSlot copy;
            if (copySlot(shared, copy)) {
                found.emplace_back(copy.created, toEntry(copy, now));
            }
        }
        UnmapViewOfFile(section);
        std::stable_sort(found.begin(), found.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& f : found) {
            result.entries.push_back(std::move(f.second));
        }
    }
    return result;
}

bool sameDevice(const std::wstring& entryDevice, const std::wstring& keyName) {
    if (keyName.empty() || entryDevice.size() < keyName.size()) {
        return false;
    }
    const std::wstring tail = entryDevice.substr(entryDevice.size() - keyName.size());
    return CompareStringOrdinal(tail.c_str(), -1, keyName.c_str(), -1, TRUE) == CSTR_EQUAL;
}

std::wstring reasonText(BwStatusReason reason) {
    switch (reason) {
    case BW_REASON_SWITCH_OFF:
        return L"the switch is off";
    case BW_REASON_RAW_MODE:
        return L"the application asked for the RAW mode";
    case BW_REASON_UNSUPPORTED_RATE:
        return L"the rate is not 44100 or 48000 Hz";
    case BW_REASON_UNSUPPORTED_FORMAT:
        return L"the format is not 32-bit float stereo or mono";
    case BW_REASON_SHARE_MODE:
        return L"an exclusive-mode stream";
    case BW_REASON_NONE:
        break;
    }
    return L"no reason given";
}

std::wstring describeEntry(const StatusEntry& e) {
    std::wstring text;
    if (e.state == BW_STATE_PROCESSING) {
        text = L"processing " + std::to_wstring(e.rate) + L" Hz";
        if (e.liftKnown) {
            const long rounded = std::lround(e.liftDb);
            text += L", lifting " + std::wstring(rounded >= 0 ? L"+" : L"") +
                    std::to_wstring(rounded) + L" dB";
        } else {
            text += L", quiet input (no lift measured)";
        }
    } else if (e.state == BW_STATE_PASSING_THROUGH) {
        text = L"passing through";
        if (e.rate != 0) {
            text += L" " + std::to_wstring(e.rate) + L" Hz";
        }
        text += L": " + reasonText(e.reason);
    } else {
        text = L"idle (no stream)";
    }
    if (e.secondsAgo >= 5) {
        text += L" (" + std::to_wstring(e.secondsAgo) + L" s ago)";
    }
    return text;
}

}  // namespace bwconfig

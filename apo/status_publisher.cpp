#include "apo/status_publisher.h"

#include <sddl.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace {

// Snapshots of one second's -70 dBFS or quieter input carry no lift figure.
constexpr double kQuietMeanSquare = 1e-7;
// A failed open is tried again after this long (100 ns units): 5 s.
constexpr uint64_t kRetryInterval = 50000000ull;
constexpr uint64_t kStaleInterval = BW_STATUS_STALE_SECONDS * 10000000ull;

uint64_t fileTimeNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

HANDLE createMapping(const wchar_t* name) {
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
            BW_STATUS_SECTION_SDDL, SDDL_REVISION_1, &descriptor, nullptr)) {
        attributes.lpSecurityDescriptor = descriptor;
    }
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                        sizeof(BwStatusSection), name);
    if (descriptor != nullptr) {
        LocalFree(descriptor);
    }
    return mapping;
}

// A section made by another writer is used only when its layout is ours. The
// first writer fills the header; a writer that races it waits for the magic.
bool layoutIsOurs(BwStatusSection* section, bool created) {
    BwStatusHeader& h = section->header;
    if (created) {
        h.version = BW_STATUS_VERSION;
        h.headerSize = sizeof(BwStatusHeader);
        h.slotSize = sizeof(BwStatusSlot);
        h.slotCount = BW_STATUS_SLOTS;
        MemoryBarrier();
        InterlockedExchange(reinterpret_cast<volatile LONG*>(&h.magic),
                            static_cast<LONG>(BW_STATUS_MAGIC));
        return true;
    }
    for (int tries = 0; tries < 50 && h.magic != BW_STATUS_MAGIC; ++tries) {
        Sleep(1);
    }
    MemoryBarrier();
    return h.magic == BW_STATUS_MAGIC && h.version == BW_STATUS_VERSION &&
           h.headerSize == sizeof(BwStatusHeader) && h.slotSize == sizeof(BwStatusSlot) &&
           h.slotCount == BW_STATUS_SLOTS;
}

void copyDevice(uint16_t* out, const wchar_t* device) {
    size_t i = 0;
    for (; device != nullptr && device[i] != 0 && i + 1 < BW_STATUS_DEVICE_CHARS; ++i) {
        out[i] = static_cast<uint16_t>(device[i]);
    }
    for (; i < BW_STATUS_DEVICE_CHARS; ++i) {
        out[i] = 0;
    }
}

}  // namespace

StatusPublisher::~StatusPublisher() { release(); }

bool StatusPublisher::open() {
    const uint64_t now = fileTimeNow();
    if (m_lastAttempt != 0 && now - m_lastAttempt < kRetryInterval) {
        return false;
    }
    for (const wchar_t* name : {BW_STATUS_SECTION_GLOBAL, BW_STATUS_SECTION_LOCAL}) {
        HANDLE mapping = createMapping(name);
        if (mapping == nullptr) {
            continue;
        }
        const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
        void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(BwStatusSection));
        if (view != nullptr && layoutIsOurs(static_cast<BwStatusSection*>(view), created)) {
            m_mapping = mapping;
            m_section = static_cast<BwStatusSection*>(view);
            m_lastAttempt = 0;
            return true;
        }
        if (view != nullptr) {
            UnmapViewOfFile(view);
        }
        CloseHandle(mapping);
    }
    m_lastAttempt = now;
    return false;
}

// A free slot, or one whose writer stopped writing long ago (its host died).
bool StatusPublisher::claimSlot() {
    const int32_t token =
        InterlockedIncrement(reinterpret_cast<volatile LONG*>(&m_section->header.nextToken));
    const int32_t claim = token == 0 ? 1 : token;
    const uint64_t now = fileTimeNow();
    for (BwStatusSlot& slot : m_section->slots) {
        const int32_t owner = slot.owner;
        const bool stale = owner != 0 && now - slot.updated > kStaleInterval && slot.updated != 0 &&
                           (slot.sequence & 1) == 0;
        if (owner != 0 && !stale) {
            continue;
        }
        if (InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&slot.owner), claim,
                                       owner) == owner) {
            m_slot = &slot;
            m_token = claim;
            m_created = now;
            return true;
        }
    }
    return false;
}

bool StatusPublisher::publish(const StatusSnapshot& s) {
    if (m_section == nullptr && !open()) {
        return false;
    }
    // A slot taken over by another writer (this one was stale) is given up.
    if (m_slot != nullptr && m_slot->owner != m_token) {
        m_slot = nullptr;
    }
    if (m_slot == nullptr && !claimSlot()) {
        return false;
    }
    BwStatusSlot& slot = *m_slot;
    volatile LONG* sequence = reinterpret_cast<volatile LONG*>(&slot.sequence);
    InterlockedIncrement(sequence);  // odd: being written
    slot.processId = GetCurrentProcessId();
    slot.rate = s.rate;
    slot.channels = s.channels;
    slot.bitsPerSample = s.bitsPerSample;
    slot.state = static_cast<uint8_t>(s.state);
    slot.reason = static_cast<uint8_t>(s.reason);
    slot.strength = static_cast<uint8_t>(s.strength > 100 ? 100 : s.strength);
    slot.flags = static_cast<uint8_t>((s.limiter ? BW_STATUS_FLAG_LIMITER : 0u) |
                                      (s.noiseGuard ? BW_STATUS_FLAG_NOISE_GUARD : 0u) |
                                      (s.isFloat ? BW_STATUS_FLAG_FLOAT : 0u));
    if (std::isfinite(s.liftDb) && std::fabs(s.liftDb) < 1000.0f) {
        slot.liftCentiDb = static_cast<int32_t>(std::lround(s.liftDb * 100.0f));
    } else {
        slot.liftCentiDb = BW_STATUS_LIFT_UNKNOWN;
    }
    slot.reserved0 = 0;
    slot.created = m_created;
    slot.updated = fileTimeNow();
    slot.periods = s.periods;
    slot.processed = s.processed;
    copyDevice(slot.device, s.device);
    InterlockedIncrement(sequence);  // even: stable
    return true;
}

void StatusPublisher::release() {
    if (m_slot != nullptr) {
        // Only our own claim is given back.
        InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&m_slot->owner), 0, m_token);
        m_slot = nullptr;
    }
    if (m_section != nullptr) {
        UnmapViewOfFile(m_section);
        m_section = nullptr;
    }
    if (m_mapping != nullptr) {
        CloseHandle(m_mapping);
        m_mapping = nullptr;
    }
    m_lastAttempt = 0;
}

float liftDb(double inputEnergyBefore, double inputEnergyNow, double outputEnergyBefore,
             double outputEnergyNow, uint64_t samples) {
    const double in = inputEnergyNow - inputEnergyBefore;
    const double out = outputEnergyNow - outputEnergyBefore;
    if (samples == 0 || !(in / static_cast<double>(samples) >= kQuietMeanSquare) || !(out > 0.0)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    return static_cast<float>(10.0 * std::log10(out / in));
}

#include "tools/config/endpoints.h"

#include <cstring>

#include "platform/audio_engine/apo_types.h"
#include "platform/win32/guid_text.h"
#include "tools/config/registry.h"

namespace bwconfig {

// The table is built on the first call and lives until exit, so references into it stay valid. Its
// order is also the order in which listEndpoints records a device's effects.
const std::vector<SlotInfo>& allSlots() {
    static const std::vector<SlotInfo> slots = {
        {Slot::Stream, L"stream", 5, 5},     {Slot::Mode, L"mode", 6, 6},
        {Slot::Endpoint, L"endpoint", 7, 7}, {Slot::PreMix, L"pre-mix", 1, 0},
        {Slot::PostMix, L"post-mix", 2, 0},
    };
    return slots;
}

const SlotInfo& slotInfo(Slot slot) {
    for (const SlotInfo& info : allSlots()) {
        if (info.slot == slot) {
            return info;
        }
    }
    // A slot without a row falls back to the first one, stream, so a new Slot value needs a row in
    // the table.
    return allSlots().front();
}

// On failure slot is left untouched, so the caller's earlier value survives.
bool parseSlot(const std::wstring& text, Slot& slot) {
    for (const SlotInfo& info : allSlots()) {
        if (equalsNoCase(text, info.name)) {
            slot = info.slot;
            return true;
        }
    }
    return false;
}

std::wstring defaultProcessingModeText() {
    return win32::guidText(AUDIO_SIGNALPROCESSINGMODE_DEFAULT);
}

std::wstring propertyName(const wchar_t* fmtid, unsigned pid) {
    return std::wstring(fmtid) + L"," + std::to_wstring(pid);
}

namespace {

#pragma pack(push, 1)
// Without packing the compiler would pad this to 20 bytes, and the offsets computed from its size
// would be wrong.
struct WaveFormat {
    WORD formatTag;
    WORD channels;
    DWORD samplesPerSec;
    DWORD avgBytesPerSec;
    WORD blockAlign;
    WORD bitsPerSample;
    WORD cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WaveFormat) == 18, "WAVEFORMATEX is 18 bytes");

// The IEEE float subformat's first DWORD; the rest of the GUID is the
// common audio-subtype tail shared with PCM.
constexpr DWORD kSubtypeFloat = 3;
constexpr DWORD kSubtypePcm = 1;

// Fills out only after every check has passed, so after a false return the caller can retry the
// same object at another offset.
bool formatAt(const std::vector<BYTE>& data, size_t offset, DeviceFormat& out) {
    if (data.size() < offset + sizeof(WaveFormat)) {
        return false;
    }
    WaveFormat wf;
    memcpy(&wf, data.data() + offset, sizeof wf);
    // These ranges weed out bytes that are not a format at all, before the tag is looked at.
    if (wf.channels == 0 || wf.channels > 64 || wf.samplesPerSec < 1000 ||
        wf.samplesPerSec > 1536000 || wf.bitsPerSample == 0 || wf.bitsPerSample > 64) {
        return false;
    }
    bool isFloat = false;
    if (wf.formatTag == 1 /* WAVE_FORMAT_PCM */) {
        isFloat = false;
    } else if (wf.formatTag == 3 /* WAVE_FORMAT_IEEE_FLOAT */) {
        isFloat = true;
    } else if (wf.formatTag == 0xFFFE /* WAVE_FORMAT_EXTENSIBLE */) {
        // Samples (2), channel mask (4), then the subformat GUID.
        if (wf.cbSize < 22 || data.size() < offset + sizeof(WaveFormat) + 22) {
            return false;
        }
        // The GUID starts 24 bytes past offset: 18 for the base structure, then 2 and 4. With its
        // 16 bytes the extensible form needs 40, which the size check above ensures.
        DWORD subtype = 0;
        memcpy(&subtype, data.data() + offset + sizeof(WaveFormat) + 6, sizeof subtype);
        if (subtype != kSubtypeFloat && subtype != kSubtypePcm) {
            return false;
        }
        isFloat = subtype == kSubtypeFloat;
    } else {
        return false;
    }
    out.known = true;
    out.rate = wf.samplesPerSec;
    out.channels = wf.channels;
    out.bits = wf.bitsPerSample;
    out.isFloat = isFloat;
    return true;
}

}  // namespace

// Accepts a format behind an 8-byte header or one starting at the first byte. Anything else yields
// a default DeviceFormat.
DeviceFormat parseDeviceFormat(const std::vector<BYTE>& data) {
    DeviceFormat format;
    // The header starts with the value type, VT_BLOB (0x41) as a 16-bit word.
    if (data.size() >= 8 && data[0] == 0x41 && data[1] == 0x00 && formatAt(data, 8, format)) {
        return format;
    }
    // Data whose header matched but whose format was rejected fails here too, since 0x41 read as a
    // format tag is not one of the accepted tags.
    if (formatAt(data, 0, format)) {
        return format;
    }
    return DeviceFormat{};
}

namespace {

std::wstring channelText(WORD channels) {
    switch (channels) {
    case 1:
        return L"mono";
    case 2:
        return L"stereo";
    case 6:
        return L"5.1";
    case 8:
        return L"7.1";
    default:
        return std::to_wstring(channels) + L" channels";
    }
}

}  // namespace

std::wstring formatText(const DeviceFormat& format) {
    if (!format.known) {
        return L"unknown";
    }
    return std::to_wstring(format.rate) + L" Hz, " + channelText(format.channels) + L", " +
           std::to_wstring(format.bits) + L"-bit" + (format.isFloat ? L" float" : L"");
}

// Empty means either that the format suits the effect or that it is unknown, so callers must check
// known to tell these apart. A 96000 Hz, six-channel format gives "96000 Hz and 5.1"; bit depth
// plays no part.
std::wstring passThroughReason(const DeviceFormat& format) {
    if (!format.known) {
        return L"";
    }
    std::wstring reason;
    if (format.rate != 44100 && format.rate != 48000) {
        reason = std::to_wstring(format.rate) + L" Hz";
    }
    if (format.channels != 2) {
        reason += (reason.empty() ? L"" : L" and ") + channelText(format.channels);
    }
    if (reason.empty()) {
        return L"";
    }
    return L"the effect passes audio through unchanged at " + reason +
           L" (it processes stereo at 44100 and 48000 Hz); choose such a format in the device's "
           L"Advanced properties";
}

// The state is compared as a whole value, so a combination of bits reads as unknown.
const wchar_t* stateName(DWORD state) {
    switch (state) {
    case 1:
        return L"active";
    case 2:
        return L"disabled";
    case 4:
        return L"not present";
    case 8:
        return L"unplugged";
    default:
        return L"unknown";
    }
}

namespace {

// A value that cannot be read and an empty one look the same to callers.
std::wstring readString(HKEY key, const wchar_t* name) {
    RegValue value;
    if (readValue(key, name, value) != ERROR_SUCCESS) {
        return L"";
    }
    return asString(value);
}

}  // namespace

// Only a failure to open the render key is returned, with the list already emptied. A device whose
// own key cannot be opened is skipped, while one lacking Properties or FxProperties is still
// listed with those fields at their defaults.
LSTATUS listEndpoints(const std::wstring& ourClsid, std::vector<Endpoint>& endpoints) {
    endpoints.clear();
    RegKey render;
    // The 64-bit view is requested explicitly, because a 32-bit process would otherwise be
    // redirected to its own view of the software hive.
    LSTATUS status = openKey(HKEY_LOCAL_MACHINE, BW_RENDER_KEY, KEY_READ | KEY_WOW64_64KEY, render);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    for (const std::wstring& id : subkeyNames(render.get())) {
        Endpoint endpoint;
        endpoint.id = id;
        RegKey device;
        if (openKey(render.get(), id, KEY_READ, device) != ERROR_SUCCESS) {
            continue;
        }
        RegValue stateValue;
        if (readValue(device.get(), L"DeviceState", stateValue) == ERROR_SUCCESS) {
            asDword(stateValue, endpoint.state);
        }
        RegKey properties;
        if (openKey(device.get(), L"Properties", KEY_READ, properties) == ERROR_SUCCESS) {
            endpoint.description = readString(properties.get(), BW_PKEY_DEVICE_DESC);
            endpoint.adapter = readString(properties.get(), BW_PKEY_INTERFACE_FRIENDLY_NAME);
            if (endpoint.adapter.empty()) {
                endpoint.adapter = readString(properties.get(), BW_PKEY_ADAPTER_NAME);
            }
            RegValue format;
            if (readValue(properties.get(), BW_PKEY_DEVICE_FORMAT, format) == ERROR_SUCCESS &&
                format.type == REG_BINARY) {
                endpoint.format = parseDeviceFormat(format.data);
            }
        }
        // The id stands in for a missing description, so the name is not left blank. "Speakers"
        // with adapter "USB Audio" becomes "Speakers (USB Audio)", the text findEndpoint compares.
        endpoint.name = endpoint.description.empty() ? id : endpoint.description;
        if (!endpoint.adapter.empty()) {
            endpoint.name += L" (" + endpoint.adapter + L")";
        }
        RegKey fx;
        if (openKey(device.get(), L"FxProperties", KEY_READ, fx) == ERROR_SUCCESS) {
            for (const SlotInfo& info : allSlots()) {
                // Value names are the format id, a comma and the slot's number, so the one for
                // stream ends in ",5".
                const std::wstring clsid =
                    readString(fx.get(), propertyName(BW_FX_CLSID_FMTID, info.clsidPid).c_str());
                if (!clsid.empty()) {
                    endpoint.effects.push_back({info.slot, clsid});
                    // One matching slot is enough to mark the device attached; the effects list
                    // tells which slot it was.
                    if (equalsNoCase(clsid, ourClsid)) {
                        endpoint.attached = true;
                    }
                }
            }
        }
        endpoints.push_back(std::move(endpoint));
    }
    return ERROR_SUCCESS;
}

namespace {

// A braced GUID is 38 characters, 36 without the braces. Removing them and lowering the case lets
// a query match an id in either form; other text is only lower-cased.
std::wstring bareGuid(std::wstring text) {
    if (text.size() == 38 && text.front() == L'{' && text.back() == L'}') {
        text = text.substr(1, 36);
    }
    return lowerCase(text);
}

}  // namespace

Match findEndpoint(const std::vector<Endpoint>& endpoints, const std::wstring& query) {
    Match match;
    if (query.empty()) {
        return match;
    }
    for (size_t i = 0; i < endpoints.size(); ++i) {
        if (bareGuid(endpoints[i].id) == bareGuid(query)) {
            match.kind = Match::Found;
            match.index = i;
            return match;
        }
    }
    // A number: the device in that place of list's output.
    if (query.find_first_not_of(L"0123456789") == std::wstring::npos && query.size() < 6) {
        const size_t number = std::stoul(query);
        if (number >= 1 && number <= endpoints.size()) {
            match.kind = Match::Found;
            match.index = number - 1;
            return match;
        }
    }
    // The whole name: two devices of one name (and adapter) are told apart
    // by GUID or number only.
    for (size_t i = 0; i < endpoints.size(); ++i) {
        if (equalsNoCase(endpoints[i].name, query)) {
            match.candidates.push_back(i);
        }
    }
    if (!match.candidates.empty()) {
        match.kind = match.candidates.size() == 1 ? Match::Found : Match::Ambiguous;
        match.index = match.candidates.front();
        return match;
    }
    const std::wstring part = lowerCase(query);
    for (size_t i = 0; i < endpoints.size(); ++i) {
        if (lowerCase(endpoints[i].name).find(part) != std::wstring::npos) {
            match.candidates.push_back(i);
        }
    }
    if (match.candidates.size() == 1) {
        match.kind = Match::Found;
        match.index = match.candidates.front();
    } else if (match.candidates.size() > 1) {
        match.kind = Match::Ambiguous;
    }
    return match;
}

}  // namespace bwconfig

// The playback endpoints as the audio endpoint builder keeps them in the
// registry: one key per endpoint under the Render key, its state, its
// property store ("Properties": names, shared-mode format) and its effect
// store ("FxProperties": the effect class of each slot and the processing
// modes the slot's effect supports).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace bwconfig {

#define BW_RENDER_KEY L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render"

// Property keys, spelled as the property store names its values
// ("{format id},property id").
// Device description (PKEY_Device_DeviceDesc) and the adapter's friendly name
// (PKEY_DeviceInterface_FriendlyName); the endpoint builder also keeps the
// adapter's name under {b3f8fa53-...},6, read where the other is missing.
#define BW_PKEY_DEVICE_DESC L"{a45c254e-df1c-4efd-8020-67d146a850e0},2"
#define BW_PKEY_INTERFACE_FRIENDLY_NAME L"{026e516e-b814-414b-83cd-856d6fef4822},2"
#define BW_PKEY_ADAPTER_NAME L"{b3f8fa53-0004-438e-9003-51a46e139bfc},6"
// The shared-mode format the engine mixes in (PKEY_AudioEngine_DeviceFormat).
#define BW_PKEY_DEVICE_FORMAT L"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0"
// Effect classes per slot (PKEY_FX_*EffectClsid) and the processing modes of
// each slot's effect (PKEY_SFX/MFX/EFX_ProcessingModes_Supported_For_Streaming).
#define BW_FX_CLSID_FMTID L"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d}"
#define BW_FX_MODES_FMTID L"{d3993a3f-99c2-4402-b5ec-a92a0367664b}"
// AUDIO_SIGNALPROCESSINGMODE_DEFAULT (the platform's IDL) as the registry
// writes it: the one mode the effect processes in (it passes the RAW mode
// through).
std::wstring defaultProcessingModeText();

enum class Slot { Stream, Mode, Endpoint, PreMix, PostMix };

struct SlotInfo {
    Slot slot;
    const wchar_t* name;
    unsigned clsidPid;
    unsigned modesPid;  // 0: the slot has no list of processing modes
};

const std::vector<SlotInfo>& allSlots();
const SlotInfo& slotInfo(Slot slot);
bool parseSlot(const std::wstring& text, Slot& slot);
std::wstring propertyName(const wchar_t* fmtid, unsigned pid);

struct DeviceFormat {
    bool known = false;
    DWORD rate = 0;
    WORD channels = 0;
    WORD bits = 0;
    bool isFloat = false;
};

// Windows keeps the format behind an 8-byte header (its value type first);
// Wine stores the WAVEFORMATEX alone. Anything else is "unknown".
DeviceFormat parseDeviceFormat(const std::vector<BYTE>& data);
std::wstring formatText(const DeviceFormat& format);
// Why the effect would pass this device's audio through unchanged, or "".
std::wstring passThroughReason(const DeviceFormat& format);

struct SlotEffect {
    Slot slot;
    std::wstring clsid;
};

struct Endpoint {
    std::wstring id;  // the endpoint key's name, "{...}"
    std::wstring description;
    std::wstring adapter;
    std::wstring name;  // as the Sound control panel shows it
    DWORD state = 0;
    DeviceFormat format;
    std::vector<SlotEffect> effects;
    bool attached = false;  // one of the slots names our class
};

const wchar_t* stateName(DWORD state);

// Every endpoint under the Render key, in key order. ourClsid marks
// attachment. ERROR_FILE_NOT_FOUND when the system has no Render key.
LSTATUS listEndpoints(const std::wstring& ourClsid, std::vector<Endpoint>& endpoints);

struct Match {
    enum Kind { Found, Unknown, Ambiguous } kind = Unknown;
    size_t index = 0;
    std::vector<size_t> candidates;
};

// A GUID (braces optional), a number (the endpoint's place in the list,
// from 1) or a part of the name, without regard to case; a name that equals
// one endpoint's whole name picks that one (two of that name are ambiguous).
Match findEndpoint(const std::vector<Endpoint>& endpoints, const std::wstring& query);

}  // namespace bwconfig

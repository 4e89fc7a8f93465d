/*
 * Follows the audio effect from its registered DLL to the running sound as a chain of seven
 * numbered links, printing one line for each link that holds and stopping at the first that does
 * not, with a remedy. Each check returns 0 or a nonzero exit code, which doctorCommand passes
 * straight back. The device links run link by link across the chosen devices, so a break is
 * reported at the lowest link where one of them fails. The same registration and status reads also
 * serve a short registration warning and a list of running streams.
 */
#include "tools/config/doctor.h"

#include <windows.h>

#include <initializer_list>

#include "identity/UlmKORDEXAPO.h"
#include "identity/product.h"
#include "tools/config/attachments.h"
#include "tools/config/config_cli.h"
#include "tools/config/console.h"
#include "tools/config/endpoints.h"
#include "tools/config/privileges.h"
#include "tools/config/registry.h"
#include "tools/config/settings.h"
#include "tools/config/status_reader.h"

namespace bwconfig {

namespace {

// An object that has not written its slot for this long counts as not loaded.
constexpr uint64_t kLoadedWithinSeconds = 60;

// The braced text form of a GUID is 38 characters, so 40 leaves room for the terminator. This text
// is both part of the registry paths looked up here and what a device's effects are compared with.
std::wstring classText() {
    wchar_t text[40] = {};
    StringFromGUID2(CLSID_UlmKORDEXAPO, text, 40);
    return text;
}

// A directory of that name does not count, and neither does a path whose attributes cannot be read
// for whatever reason.
bool fileExists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Prints the lines of the chain and turns a break into an exit code. It keeps no state, so the
// checks must stop by passing the code on.
class Report {
public:
    void ok(int link, const std::wstring& what) {
        printLine(L" " + std::to_wstring(link) + L"  ok      " + what);
    }
    // Returns 10 plus the link number, so a break at link 3 exits with 13. The offset keeps these
    // codes clear of the general ones, 0 to 3.
    int broken(int link, const std::wstring& what, const std::wstring& remedy) {
        printLine(L" " + std::to_wstring(link) + L"  BROKEN  " + what);
        printLine(L"            remedy: " + remedy);
        return 10 + link;
    }
};

// Link 1: the class and the APO registration in the engine's registry view,
// naming a file that exists.
int checkRegistered(Report& report, REGSAM view, const wchar_t* width) {
    const std::wstring clsid = classText();
    const std::wstring server = registeredServer(view, clsid);
    RegKey apoKey;
    // The view flag makes this lookup ask for the same registry view as registeredServer above,
    // whatever the width of this tool's own process. Only the key's presence is tested; its values
    // are not read.
    const bool apoRegistered =
        openKey(HKEY_LOCAL_MACHINE,
                L"SOFTWARE\\Classes\\AudioEngine\\AudioProcessingObjects\\" + clsid,
                KEY_QUERY_VALUE | view, apoKey) == ERROR_SUCCESS;
    const std::wstring regsvr = std::wstring(L"run regsvr32 on the ") + width +
                                L" " BW_MODULE_FILE_NAME L" from an elevated prompt, or run the "
                                L"installer again";
    if (server.empty() || !apoRegistered) {
        return report.broken(1,
                             std::wstring(L"no ") + width +
                                 L" Brightwave DLL is registered (the audio engine is " + width +
                                 L")",
                             regsvr);
    }
    // Reached only with a nonempty server path, so a missing registration and a missing file are
    // told apart although the remedy is the same.
    if (!fileExists(server)) {
        return report.broken(1, L"the registered DLL " + server + L" is missing", regsvr);
    }
    report.ok(
        1, std::wstring(L"DLL registered (") + width + L", the audio engine's width): " + server);
    return 0;
}

struct Checked {
    Endpoint endpoint;
    Slot slot = Slot::Stream;
};

// The pre-mix and post-mix slots are the older pair; any other slot counts as new in checkSlot.
bool isLegacySlot(Slot slot) { return slot == Slot::PreMix || slot == Slot::PostMix; }

// Link 2 for one device: attached, in a slot the engine reads for it. On
// Windows 8.1 and later a device whose driver fills the stream, mode or
// endpoint slots has its pre-mix and post-mix slots ignored, and older
// systems know only those two.
int checkSlot(Report& report, const Endpoint& e, Slot& attachedSlot) {
    // Fills attachedSlot only when the effect is found; otherwise the caller's value is left as it
    // was.
    const std::wstring clsid = classText();
    bool found = false;
    bool driverUsesNewSlots = false;
    for (const SlotEffect& effect : e.effects) {
        if (equalsNoCase(effect.clsid, clsid)) {
            // A new slot wins over an old one in whichever order they are listed. With PreMix then
            // Stream, the second match replaces the first; with Stream then PreMix, found is
            // already true and the old slot is passed over.
            if (!found || !isLegacySlot(effect.slot)) {
                attachedSlot = effect.slot;
            }
            found = true;
        } else if (!isLegacySlot(effect.slot)) {
            // Counts only effects of other classes. Brightwave's own entry in a new slot takes the
            // branch above, so it is not mistaken for the driver's.
            driverUsesNewSlots = true;
        }
    }
    if (!found) {
        return report.broken(2, L"Brightwave is not attached to " + e.name,
                             L"brightwave-config attach \"" + e.name +
                                 L"\" --restart-audio (after a driver update: "
                                 L"brightwave-config repair)");
    }
    const bool newSystem = systemHasStreamSlots();
    // All three conditions are needed: Brightwave in PreMix beside another effect in a stream,
    // mode or endpoint slot is broken, but Brightwave in PreMix beside effects in PostMix alone
    // passes.
    if (newSystem && isLegacySlot(attachedSlot) && driverUsesNewSlots) {
        return report.broken(2,
                             e.name + L" has Brightwave in its " + slotInfo(attachedSlot).name +
                                 L" slot, which this Windows ignores for a driver that fills "
                                 L"the stream, mode or endpoint slots",
                             L"brightwave-config detach \"" + e.name +
                                 L"\", then brightwave-config attach \"" + e.name +
                                 L"\" --restart-audio");
    }
    if (!newSystem && !isLegacySlot(attachedSlot)) {
        return report.broken(2,
                             e.name + L" has Brightwave in its " + slotInfo(attachedSlot).name +
                                 L" slot, which this Windows does not have",
                             L"brightwave-config detach \"" + e.name +
                                 L"\", then brightwave-config attach \"" + e.name +
                                 L"\" --restart-audio");
    }
    report.ok(2, L"attached to " + e.name + L" as its " + slotInfo(attachedSlot).name + L" effect");
    return 0;
}

// A nonzero flag in either of the device's two property stores is enough. A key that does not
// open, a value that is absent or one that does not convert to a DWORD counts as not disabled.
bool enhancementsDisabled(const Endpoint& e) {
    for (const wchar_t* store : {L"\\FxProperties", L"\\Properties"}) {
        RegKey key;
        RegValue value;
        DWORD flag = 0;
        // The conditions run in order: the value is read only from a key that opened, and the flag
        // is tested only after it was converted. The 64-bit view is requested even when this tool
        // is a 32-bit process.
        if (openKey(HKEY_LOCAL_MACHINE, std::wstring(BW_RENDER_KEY L"\\") + e.id + store,
                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, key) == ERROR_SUCCESS &&
            readValue(key.get(), BW_PKEY_DISABLE_SYSFX, value) == ERROR_SUCCESS &&
            asDword(value, flag) && flag != 0) {
            return true;
        }
    }
    return false;
}

int checkEnhancements(Report& report, const Endpoint& e) {
    if (enhancementsDisabled(e)) {
        return report.broken(3, L"audio enhancements are disabled for " + e.name,
                             L"Sound control panel > " + e.name +
                                 L" > Properties > Enhancements (or Advanced): tick \"Enable "
                                 L"audio enhancements\"; on Windows 11 Settings > System > Sound "
                                 L"> the device > Audio enhancements");
    }
    report.ok(3, L"audio enhancements enabled for " + e.name);
    return 0;
}

int checkFormat(Report& report, const Endpoint& e) {
    // An empty reason means the format is processed; any other text is shown to the user after the
    // format itself.
    const std::wstring reason = passThroughReason(e.format);
    if (!reason.empty()) {
        return report.broken(4, e.name + L" mixes at " + formatText(e.format) + L": " + reason,
                             L"Sound control panel > " + e.name +
                                 L" > Properties > Advanced: choose 2 channel, 48000 Hz (or "
                                 L"44100 Hz)");
    }
    report.ok(4, L"shared-mode format of " + e.name + L": " + formatText(e.format));
    return 0;
}

int checkSwitch(Report& report, REGSAM view) {
    DWORD on = 0;
    // Only a stored 1 counts as on. A setting that cannot be read is reported as off, the same as
    // 0 or any other number.
    if (!readSetting(view, BW_SWITCH_VALUE, on) || on != 1) {
        return report.broken(5, L"the switch (\"" BW_SWITCH_VALUE L"\") is off",
                             L"brightwave-config on, or tick \"Brightwave on\" in the "
                             L"Brightwave window");
    }
    report.ok(5, L"the switch is on");
    return 0;
}

int checkService(Report& report) {
    const std::wstring remedy =
        L"brightwave-config restart-audio from an elevated prompt (or: net start audiosrv)";
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return report.broken(
            6, L"cannot ask the service control manager: " + errorText(GetLastError()), remedy);
    }
    // Asks for no more than the right to query the status, as the manager was opened only to
    // connect, so this check does not need the rights that restarting the service does.
    SC_HANDLE service = OpenServiceW(manager, L"Audiosrv", SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    const bool known = service != nullptr;
    // A service that is still starting, stopping or paused counts as not running, since only
    // SERVICE_RUNNING passes.
    const bool running =
        known && QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
    // Both handles are closed before the result is examined, so neither return below has to
    // release them. The service handle is null when the open failed and must not be closed then.
    if (service != nullptr) {
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    if (!running) {
        return report.broken(6,
                             known ? L"the audio service (Audiosrv) is not running"
                                   : L"this system has no audio service (Audiosrv)",
                             remedy);
    }
    report.ok(6, L"the audio service is running");
    return 0;
}

int checkLoaded(Report& report, const Endpoint& e, const StatusRead& record) {
    // Several entries can belong to one device, so the one with the smallest age decides; on a tie
    // the first stays.
    const StatusEntry* latest = nullptr;
    for (const StatusEntry& entry : record.entries) {
        if (sameDevice(entry.device, e.id) &&
            (latest == nullptr || entry.secondsAgo < latest->secondsAgo)) {
            latest = &entry;
        }
    }
    // The null test must come first, as a device may have no entry at all. An age of exactly 60
    // seconds still passes; 61 does not.
    if (latest == nullptr || latest->secondsAgo > kLoadedWithinSeconds) {
        std::wstring what = L"no Brightwave object ran on " + e.name + L" in the last minute";
        if (record.kind == StatusRead::WrongVersion) {
            what +=
                L" (the status record is of another release: install the tools and the DLL "
                L"of one release)";
        }
        return report.broken(7, what,
                             L"play something on " + e.name +
                                 L" (applications in exclusive mode bypass every system "
                                 L"effect); if it stays so, brightwave-config restart-audio, "
                                 L"then restart Windows");
    }
    report.ok(7, L"loaded on " + e.name + L": " + describeEntry(*latest));
    return 0;
}

// The devices doctor follows: the ones named, else every device that has
// the effect or a record of this tool (an active one first).
bool chooseDevices(const std::vector<std::wstring>& queries, const std::vector<Endpoint>& all,
                   std::vector<Endpoint>& chosen) {
    // The first name that is unknown or ambiguous ends the search with an error. Named devices
    // keep the order given, and one named twice is checked twice.
    for (const std::wstring& query : queries) {
        const Match match = findEndpoint(all, query);
        if (match.kind != Match::Found) {
            printError(match.kind == Match::Unknown
                           ? L"no playback device matches '" + query + L"'"
                           : L"'" + query +
                                 L"' matches more than one device; give the GUID "
                                 L"(brightwave-config list)");
            return false;
        }
        chosen.push_back(all[match.index]);
    }
    if (!queries.empty()) {
        return true;
    }
    const std::vector<Record> records = loadRecords();
    // Two passes over the same list put active devices (state 1) ahead of the others while keeping
    // the list's order within each group.
    for (const bool active : {true, false}) {
        for (const Endpoint& e : all) {
            Record record;
            // A device with a record but no effect is included on purpose of the chain: link 2
            // then reports it as not attached instead of passing over it.
            if ((e.state == 1) == active && (e.attached || findRecord(records, e.id, record))) {
                chosen.push_back(e);
            }
        }
    }
    return true;
}

}  // namespace

// A 64-bit process can run only on a 64-bit system. A 32-bit one has to ask whether it runs under
// WOW64, and a failed query is answered with false.
bool systemIs64Bit() {
    if (sizeof(void*) == 8) {
        return true;
    }
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

// Returns an empty string when there is nothing to warn about. It tests the DLL's registration and
// file but, unlike link 1, not the APO key.
std::wstring registrationWarning() {
    const bool wide = systemIs64Bit();
    const std::wstring server =
        registeredServer(wide ? KEY_WOW64_64KEY : KEY_WOW64_32KEY, classText());
    if (!server.empty() && fileExists(server)) {
        return L"";
    }
    return std::wstring(L"no ") + (wide ? L"64-bit" : L"32-bit") +
           L" Brightwave DLL is registered, so the audio engine has nothing to load: run "
           L"regsvr32 on " BW_MODULE_FILE_NAME L" from an elevated prompt (brightwave-config "
           L"doctor checks the whole chain)";
}

// Returns kExitOk for a whole chain, 10 plus the link for a break, kExitFailed when the devices
// cannot be listed and kExitUsage when a named device cannot be resolved.
int doctorCommand(const std::vector<std::wstring>& devices) {
    const bool wide = systemIs64Bit();
    const REGSAM view = wide ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
    const wchar_t* width = wide ? L"64-bit" : L"32-bit";
    Report report;
    printLine(L"Brightwave " BW_VERSION_TEXT_W L" doctor: the chain from the DLL to the sound");
    if (const int code = checkRegistered(report, view, width)) {
        return code;
    }
    std::vector<Endpoint> all;
    const LSTATUS status = listEndpoints(classText(), all);
    // ERROR_FILE_NOT_FOUND is let through as a system without playback devices. With no device
    // named, that leads to the link 2 message below and exit code 12.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        printError(L"cannot read the playback devices: " + errorText(status));
        return kExitFailed;
    }
    std::vector<Endpoint> chosen;
    if (!chooseDevices(devices, all, chosen)) {
        return kExitUsage;
    }
    if (chosen.empty()) {
        return report.broken(2, L"Brightwave is attached to no playback device",
                             L"brightwave-config list, then brightwave-config attach DEVICE "
                             L"--restart-audio");
    }
    std::vector<Slot> slots(chosen.size());
    for (size_t i = 0; i < chosen.size(); ++i) {
        if (const int code = checkSlot(report, chosen[i], slots[i])) {
            return code;
        }
    }
    // Each link is finished for all chosen devices before the next begins. If the first device has
    // an unsuitable format and the second is not attached, the second is reported, at link 2.
    for (const Endpoint& e : chosen) {
        if (const int code = checkEnhancements(report, e)) {
            return code;
        }
    }
    for (const Endpoint& e : chosen) {
        if (const int code = checkFormat(report, e)) {
            return code;
        }
    }
    if (const int code = checkSwitch(report, view)) {
        return code;
    }
    if (const int code = checkService(report)) {
        return code;
    }
    // Read once, so that every device is judged against the same snapshot.
    const StatusRead record = readStatus();
    for (const Endpoint& e : chosen) {
        if (const int code = checkLoaded(report, e, record)) {
            return code;
        }
    }
    printLine(L"every link is whole");
    return kExitOk;
}

void printStreamStatus() {
    const StatusRead record = readStatus();
    // Tested before the empty case, so that a version mismatch is not reported as nothing running.
    if (record.kind == StatusRead::WrongVersion) {
        printLine(L"streams: the status record is version " + std::to_wstring(record.version) +
                  L", these tools read version " + std::to_wstring(BW_STATUS_VERSION));
        return;
    }
    if (record.entries.empty()) {
        printLine(
            L"streams: no Brightwave object is running (play something on an attached "
            L"device; brightwave-config doctor checks the chain)");
        return;
    }
    std::vector<Endpoint> endpoints;
    listEndpoints(classText(), endpoints);
    for (const StatusEntry& entry : record.entries) {
        // The device id stands in as the name when no listed endpoint matches it, so the stream
        // still gets its line. Entries are printed whatever their age; the 60-second limit applies
        // only to link 7.
        std::wstring name = entry.device.empty() ? L"unknown device" : entry.device;
        for (const Endpoint& e : endpoints) {
            if (sameDevice(entry.device, e.id)) {
                name = e.name;
            }
        }
        printLine(name + L": " + describeEntry(entry));
    }
}

}  // namespace bwconfig

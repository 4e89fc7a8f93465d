/*
 * Turns the command line of brightwave-config into an exit code. parseOptions checks the arguments
 * against the command's row in kCommands and fills an Options, and runCommand looks the same row
 * up again and calls its function. attach, detach and repair share one shape: take the RecordLock,
 * read the records, settle what to work on, prepare the process for device writes, then go device
 * by device and end in finish, which restarts the audio service if asked. The remaining commands
 * read or write settings, report, or protect folders, and take no lock here.
 */
#include "tools/config/config_cli.h"

#include <windows.h>

#include "identity/UlmKORDEXAPO.h"
#include "identity/product.h"
#include "platform/win32/file_security.h"
#include "tools/config/attachments.h"
#include "tools/config/audio_service.h"
#include "tools/config/console.h"
#include "tools/config/doctor.h"
#include "tools/config/privileges.h"
#include "tools/config/set_command.h"
#include "tools/config/settings.h"

namespace bwconfig {

namespace {

// What a command accepts on its command line.
enum : unsigned {
    // Each flag is its own bit, so a row joins what it accepts with | and parseOptions tests one
    // with &. A new kind of argument needs a new bit here and a branch in parseOptions.
    kTakesJson = 1u << 0,          // --json
    kTakesAllActive = 1u << 1,     // --all-active
    kTakesAll = 1u << 2,           // --all
    kTakesSlot = 1u << 3,          // --slot NAME
    kTakesRestartAudio = 1u << 4,  // --restart-audio
    kTakesDevices = 1u << 5,       // DEVICE...
    kTakesOnOff = 1u << 6,         // on|off, exactly one
    kTakesPercent = 1u << 7,       // PCT, exactly one
    kTakesPaths = 1u << 8,         // FOLDER..., at least one
};

// Declared ahead of the table because kCommands stores their addresses. The definitions follow in
// later blocks of the same unnamed namespace, so name and signature must stay equal or the link
// fails.
int listCommand(const Options& options);
int attachCommand(const Options& options);
int detachCommand(const Options& options);
int repairCommand(const Options& options);
int switchCommand(const Options& options);
int settingCommand(const Options& options);
int statusCommand(const Options& options);
int restartCommand(const Options& options);
int helpCommand(const Options& options);
int versionCommand(const Options& options);
int protectFolderCommand(const Options& options);
// set and doctor read their own arguments, which parseOptions copies unread into Options::devices.
// These two wrappers give them the signature the table needs.
int setRowCommand(const Options& options) { return setCommand(options.devices); }
int doctorRowCommand(const Options& options) { return doctorCommand(options.devices); }

// A takes of 0 means that parseOptions refuses whatever follows the command's name. set and doctor
// also have 0, but parseOptions returns for them before it looks at the row.
struct CommandSpec {
    const wchar_t* name;
    unsigned takes;
    int (*run)(const Options&);
};

// One row per command; a new command is a new row.
const CommandSpec kCommands[] = {
    {L"list", kTakesJson, listCommand},
    {L"attach", kTakesDevices | kTakesAllActive | kTakesSlot | kTakesRestartAudio, attachCommand},
    {L"detach", kTakesDevices | kTakesAll | kTakesRestartAudio, detachCommand},
    {L"repair", kTakesRestartAudio, repairCommand},
    {L"on", 0, switchCommand},
    {L"off", 0, switchCommand},
    {L"limiter", kTakesOnOff | kTakesRestartAudio, settingCommand},
    {L"noiseguard", kTakesOnOff, settingCommand},
    {L"strength", kTakesPercent, settingCommand},
    {L"status", 0, statusCommand},
    {L"restart-audio", 0, restartCommand},
    {L"help", 0, helpCommand},
    {L"--version", 0, versionCommand},
    {L"protect-folder", kTakesPaths, protectFolderCommand},
    {L"set", 0, setRowCommand},
    {L"doctor", 0, doctorRowCommand},
};

// Exact, case-sensitive match, so "List" is unknown. The pointer leads into the static table and
// stays valid while the program runs; nullptr means no such command.
const CommandSpec* findCommand(const std::wstring& name) {
    for (const CommandSpec& row : kCommands) {
        if (name == row.name) {
            return &row;
        }
    }
    return nullptr;
}

// 0..100, digits only (a trailing % allowed).
bool parsePercent(std::wstring text, unsigned& percent) {
    // One % at most is dropped: "50%" becomes "50", while "50%%" keeps one and fails in the digit
    // loop. A lone "%" becomes empty and is refused below.
    if (!text.empty() && text.back() == L'%') {
        text.pop_back();
    }
    // Three characters cap the number at 999, so the sum below cannot overflow. Leading zeros
    // count towards the three: "007" is read as 7, "0007" is refused.
    if (text.empty() || text.size() > 3) {
        return false;
    }
    unsigned value = 0;
    // Builds the number from the left: "85" gives 8, then 8 * 10 + 5 = 85. A sign, a space or a
    // decimal point ends it with false.
    for (const wchar_t c : text) {
        if (c < L'0' || c > L'9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    if (value > BW_STRENGTH_FULL) {
        return false;
    }
    // Written after every check has passed, so a refused text leaves the caller's percent as it
    // was.
    percent = value;
    return true;
}

}  // namespace

// One literal joined at compile time, so the BW_ names must be macros for string literals, not
// variables. The text is not built from kCommands: a new row or option has to be added here by
// hand.
std::wstring usage() {
    return L"usage: brightwave-config COMMAND [options]\n"
           L"  list [--json]                 playback devices, their formats and effects\n"
           L"  attach DEVICE...|--all-active [--slot stream|mode|endpoint|pre-mix|post-mix]\n"
           L"                                attach the effect (default slot: stream), saving\n"
           L"                                the device's own values first\n"
           L"  detach DEVICE...|--all        put the device's own values back\n"
           L"  repair                        attach again where a driver update reset a device\n"
           L"  on | off                      the switch (\"" BW_SWITCH_VALUE L"\")\n"
           L"  limiter on|off                the output limiter (\"" BW_LIMITER_VALUE L"\"); it\n"
           L"                                changes the delay, so streams take it when they\n"
           L"                                start again (--restart-audio restarts them now)\n"
           L"  noiseguard on|off             hold back the lift of the noise floor (\""
           BW_NOISE_GUARD_VALUE L"\")\n"
           L"  strength PCT                  0..100, the share of the lift (\"" BW_STRENGTH_VALUE
           L"\"; 100 = full)\n"
           L"  status                        settings, attachments, registered DLLs, log\n"
           L"  restart-audio                 restart the audio service\n"
            L"  --version                     the release\n"
            L"  protect-folder FOLDER...      (for the installer) create each folder and let\n"
            L"                                only administrators and SYSTEM change it\n"
            L"  set NAME=VALUE...             several settings at once (the control window's run)\n"
            L"  doctor [DEVICE...]            follow the chain and name the first broken link\n"
            L"                                (exit 11..17: that link; see the guide)\n"
            L"DEVICE is an endpoint GUID, its number in list, or a part of the device's name\n"
            L"that names one device.\n"
           L"--restart-audio after attach, detach or repair restarts the audio service so that\n"
           L"the change takes effect. Changing anything needs an elevated command prompt.\n"
           L"Exit codes: 0 done, 1 refused or failed (a refused command changes nothing),\n"
           L"2 wrong command line, 3 done but the audio service was not restarted.";
}

// Checks the form of the command line without touching the registry or a device; whether a DEVICE
// exists is settled later by the command. ok is set on the two accepting paths, and every other
// return carries the reason in error.
ParseResult parseOptions(const std::vector<std::wstring>& args) {
    ParseResult result;
    Options& o = result.options;
    if (args.empty()) {
        result.error = L"no command";
        return result;
    }
    o.command = args[0];
    if (o.command == L"set" || o.command == L"doctor") {
        // Their arguments are theirs to read (NAME=VALUE pairs, devices).
        o.devices.assign(args.begin() + 1, args.end());
        result.ok = true;
        return result;
    }
    // Both spellings become the table's "help" before the lookup, so runCommand later finds the
    // row by o.command. Further arguments are then refused as they are for help.
    if (o.command == L"--help" || o.command == L"-h") {
        o.command = L"help";
    }
    const CommandSpec* row = findCommand(o.command);
    if (row == nullptr) {
        result.error = L"unknown command '" + o.command + L"'";
        return result;
    }
    const unsigned takes = row->takes;
    size_t values = 0;  // on|off or PCT given
    for (size_t i = 1; i < args.size(); ++i) {
        const std::wstring& a = args[i];
        // Each option is tested together with the row's bit. An option the command does not take
        // matches no branch of its own and ends as an error, so `status --json` is refused rather
        // than ignored.
        if (a == L"--json" && (takes & kTakesJson)) {
            o.json = true;
        } else if (a == L"--all-active" && (takes & kTakesAllActive)) {
            o.allActive = true;
        } else if (a == L"--all" && (takes & kTakesAll)) {
            o.all = true;
        } else if (a == L"--slot" && (takes & kTakesSlot)) {
            // The length test comes first, so args[i + 1] is read only when it exists. parseSlot
            // puts the result straight into o.slot.
            if (i + 1 >= args.size() || !parseSlot(args[i + 1], o.slot)) {
                result.error = L"--slot takes stream, mode, endpoint, pre-mix or post-mix";
                return result;
            }
            // Steps over the slot's name, which would otherwise be read as a DEVICE in the next
            // round.
            ++i;
        } else if (a == L"--restart-audio" && (takes & kTakesRestartAudio)) {
            o.restartAudio = true;
        } else if ((takes & kTakesOnOff) && (a == L"on" || a == L"off") && values == 0) {
            // values == 0 in the condition lets one on or off through. In `limiter on off` the
            // second word falls to the last branch and is refused instead of overriding the first.
            o.switchOn = a == L"on";
            ++values;
        } else if ((takes & kTakesPercent) && values == 0) {
            if (!parsePercent(a, o.percent)) {
                result.error = L"strength takes a whole number from 0 to 100, not '" + a + L"'";
                return result;
            }
            ++values;
        } else if ((takes & kTakesDevices) && !a.empty() && a[0] != L'-') {
            // Words that begin with '-' are kept out, so a mistyped option such as --all-activ is
            // reported and not looked up as a device name. An empty argument is refused too.
            o.devices.push_back(a);
        } else if ((takes & kTakesPaths) && !a.empty() && a[0] != L'-') {
            o.paths.push_back(a);
        } else {
            result.error = L"unexpected argument '" + a + L"' for " + o.command;
            return result;
        }
    }
    // values cannot pass 1 because of the tests in the loop, so this catches the case where none
    // was given.
    if ((takes & kTakesOnOff) && values != 1) {
        result.error = o.command + L" takes on or off";
        return result;
    }
    if ((takes & kTakesPercent) && values != 1) {
        result.error = o.command + L" takes a percentage from 0 to 100";
        return result;
    }
    if ((takes & kTakesPaths) && o.paths.empty()) {
        result.error = o.command + L" needs a FOLDER";
        return result;
    }
    // Guards against a bare `attach`, which names nothing to work on. A DEVICE and --all-active
    // together are accepted; attachCommand merges the two.
    if (o.command == L"attach" && o.devices.empty() && !o.allActive) {
        result.error = L"attach needs a DEVICE or --all-active";
        return result;
    }
    if (o.command == L"detach" && o.devices.empty() && !o.all) {
        result.error = L"detach needs a DEVICE or --all";
        return result;
    }
    // For these two the command's name is the value. They share switchCommand, which looks at
    // switchOn and not at the name.
    if (o.command == L"on" || o.command == L"off") {
        o.switchOn = o.command == L"on";
    }
    result.ok = true;
    return result;
}

namespace {

// The braced registry form of the class id. It has 38 characters and a terminator, 39 in all, so
// the buffer of 40 holds it and the call cannot fall short.
std::wstring ourClsid() {
    wchar_t text[40] = {};
    StringFromGUID2(CLSID_UlmKORDEXAPO, text, 40);
    return text;
}

// Fills the list or prints why it could not, so callers just return kExitFailed.
bool loadEndpoints(std::vector<Endpoint>& endpoints) {
    const LSTATUS status = listEndpoints(ourClsid(), endpoints);
    // A missing key means that there are no playback devices, which is a valid answer and not a
    // failure. The list is cleared so that the caller sees it empty.
    if (status == ERROR_FILE_NOT_FOUND) {
        endpoints.clear();
        return true;
    }
    if (status != ERROR_SUCCESS) {
        printError(L"cannot read the playback devices: " + errorText(status));
        return false;
    }
    return true;
}

// Adds the product's name to our own class for the reader. The comparison ignores case because the
// hex digits of a GUID may be stored in either.
std::wstring effectName(const std::wstring& clsid) {
    return equalsNoCase(clsid, ourClsid()) ? clsid + L" (Brightwave)" : clsid;
}

// Joins two sources: the endpoints say what the device keys name now, the records say what this
// tool attached. Where the two disagree the output shows it.
int listCommand(const Options& options) {
    std::vector<Endpoint> endpoints;
    if (!loadEndpoints(endpoints)) {
        return kExitFailed;
    }
    const std::vector<Record> records = loadRecords();
    if (options.json) {
        // One device per line, so that line-reading scripts (the installer)
        // need no JSON parser.
        printLine(L"{\"version\":\"" BW_VERSION_TEXT_W L"\",\"devices\":[");
        for (size_t i = 0; i < endpoints.size(); ++i) {
            const Endpoint& e = endpoints[i];
            std::wstring line = L"{\"id\":" + jsonString(e.id) + L",\"name\":" +
                                jsonString(e.name) + L",\"description\":" +
                                jsonString(e.description) + L",\"adapter\":" +
                                jsonString(e.adapter) + L",\"state\":" +
                                jsonString(stateName(e.state)) + L",\"format\":";
            // An unknown format becomes a JSON null instead of an object with made-up numbers, so
            // a script can tell the two apart.
            if (e.format.known) {
                line += L"{\"rate\":" + std::to_wstring(e.format.rate) + L",\"channels\":" +
                        std::to_wstring(e.format.channels) + L",\"bits\":" +
                        std::to_wstring(e.format.bits) + L",\"float\":" +
                        (e.format.isFloat ? L"true" : L"false") + L"}";
            } else {
                line += L"null";
            }
            const std::wstring reason = passThroughReason(e.format);
            line += L",\"passThrough\":" +
                    (reason.empty() ? std::wstring(L"null") : jsonString(reason));
            line += L",\"effects\":{";
            for (size_t k = 0; k < e.effects.size(); ++k) {
                line += (k == 0 ? L"" : L",") + jsonString(slotInfo(e.effects[k].slot).name) +
                        L":" + jsonString(e.effects[k].clsid);
            }
            Record record;
            // A damaged record counts as none here, because its slot may not have been read.
            // "attached" comes from the endpoint and "attachedSlot" from the record: false with a
            // slot means that the device was reset, true with null that no usable record stands
            // behind it.
            const bool recorded = findRecord(records, e.id, record) && record.damage.empty();
            line += L"},\"attached\":" + std::wstring(e.attached ? L"true" : L"false") +
                    L",\"attachedSlot\":" +
                    (recorded ? jsonString(slotInfo(record.slot).name) : std::wstring(L"null")) +
                    L"}";
            // JSON allows no comma after the last element, so it is added to all lines but the
            // last. With two devices the first line ends in "}," and the second in "}".
            printLine(line + (i + 1 < endpoints.size() ? L"," : L""));
        }
        printLine(L"]}");
        return kExitOk;
    }
    if (endpoints.empty()) {
        printLine(L"no playback devices");
        return kExitOk;
    }
    for (size_t n = 0; n < endpoints.size(); ++n) {
        const Endpoint& e = endpoints[n];
        // Counts from 1. This is the number a DEVICE argument may give, and resolveDevices prints
        // the same i + 1 for its candidates, so the two must stay in step.
        printLine(std::to_wstring(n + 1) + L". " + e.id + L"  " + e.name);
        printLine(std::wstring(L"    state: ") + stateName(e.state) + L"; format: " +
                  formatText(e.format));
        std::wstring effects = L"    effects:";
        if (e.effects.empty()) {
            effects += L" none";
        }
        for (const SlotEffect& effect : e.effects) {
            effects +=
                std::wstring(L" ") + slotInfo(effect.slot).name + L" " + effectName(effect.clsid);
        }
        printLine(effects);
        Record record;
        // Damage is tested before the slot is printed, since a record that was not read whole
        // cannot vouch for its slot.
        if (findRecord(records, e.id, record) && !record.damage.empty()) {
            printLine(L"    Brightwave: its saved values are damaged (" + record.damage + L")");
        } else if (findRecord(records, e.id, record)) {
            printLine(std::wstring(L"    Brightwave: attached (") + slotInfo(record.slot).name +
                      (e.attached ? L")" : L"), but the device no longer names it: run repair"));
        } else {
            printLine(e.attached ? L"    Brightwave: attached (not by this tool)"
                                 : L"    Brightwave: not attached");
        }
        const std::wstring reason = passThroughReason(e.format);
        if (!reason.empty()) {
            printLine(L"    warning: " + reason);
        }
    }
    return kExitOk;
}

// Device writes need the 64-bit tool on 64-bit Windows and the privileges.
bool prepareDeviceWrites() {
    // A 32-bit process on 64-bit Windows is refused before any device key is written.
    if (runningUnderWow64()) {
        printError(
            L"this is the 32-bit brightwave-config on 64-bit Windows; the audio engine is "
            L"64-bit: use the 64-bit brightwave-config");
        return false;
    }
    std::wstring problem;
    // Called after a command's own checks, so a wrong device or slot is reported first, even from
    // a prompt without the needed rights.
    if (!enableBackupRestore(problem)) {
        printError(problem);
        return false;
    }
    return true;
}

// The common end of commands that may restart the audio service. A code other than kExitOk is
// handed back untouched and without a restart, so when one of several devices failed, the sound is
// not interrupted.
int finish(const Options& options, int code) {
    if (code != kExitOk || !options.restartAudio) {
        return code;
    }
    std::wstring problem;
    if (!restartAudioService(problem)) {
        printError(
            L"the change is made, but the audio service was not restarted: " + problem +
            L". Restart it from an elevated prompt (net stop audiosrv && net start audiosrv) "
            L"or restart Windows.");
        // The change itself has been made by now, so this gets its own exit code and a script can
        // tell it from a refused command.
        return kExitNotRestarted;
    }
    printLine(L"restarted the audio service");
    return kExitOk;
}

// Adds the index of each named endpoint to chosen, which may already hold some from --all-active.
// It goes on after a bad name, so one run reports them all, and returns false if there was one.
// The indices are valid for this endpoints vector only.
bool resolveDevices(const Options& options, const std::vector<Endpoint>& endpoints,
                    std::vector<size_t>& chosen) {
    bool ok = true;
    for (const std::wstring& query : options.devices) {
        const Match match = findEndpoint(endpoints, query);
        if (match.kind == Match::Unknown) {
            printError(L"no playback device matches '" + query +
                       L"' (brightwave-config list shows them)");
            ok = false;
        } else if (match.kind == Match::Ambiguous) {
            printError(L"'" + query +
                       L"' matches more than one device; give more of the name, the number "
                       L"or the GUID:");
            for (const size_t i : match.candidates) {
                printError(L"  " + std::to_wstring(i + 1) + L". " + endpoints[i].id + L"  " +
                           endpoints[i].name);
            }
            ok = false;
        } else {
            // Two queries may name one device, such as its number and its GUID, or --all-active
            // may have picked it already. Its index goes in once, so the device is not worked on
            // twice.
            bool seen = false;
            for (const size_t i : chosen) {
                seen = seen || i == match.index;
            }
            if (!seen) {
                chosen.push_back(match.index);
            }
        }
    }
    return ok;
}

// The lock that keeps record-changing commands apart; taken before the
// devices and records are read, so that what a command decides on is what
// it changes.
bool takeRecordLock(RecordLock& lock) {
    if (!lock.held()) {
        printError(lock.problem() + L"; nothing was changed");
        return false;
    }
    return true;
}

// Everything that can be checked is checked for all chosen devices before the first write, so a
// refusal there leaves them all untouched. After that each device stands alone. The lock is a
// local and is held until the function returns, the restart in finish included.
int attachCommand(const Options& options) {
    RecordLock lock;
    if (!takeRecordLock(lock)) {
        return kExitFailed;
    }
    std::vector<Endpoint> endpoints;
    if (!loadEndpoints(endpoints)) {
        return kExitFailed;
    }
    std::vector<size_t> chosen;
    if (options.allActive) {
        for (size_t i = 0; i < endpoints.size(); ++i) {
            // --all-active takes the endpoints in state 1. One in another state can still be
            // attached by naming it.
            if (endpoints[i].state == 1) {
                chosen.push_back(i);
            }
        }
    }
    if (!resolveDevices(options, endpoints, chosen)) {
        printError(L"nothing was changed");
        return kExitFailed;
    }
    // Reached with --all-active alone: parseOptions demands a DEVICE otherwise, and a resolved one
    // is in chosen.
    if (chosen.empty()) {
        printError(L"no active playback device; nothing was changed");
        return kExitFailed;
    }
    // A copy, because the options are const and the slot may be replaced below. The checks, the
    // attach and the messages after this point use the copy.
    Slot slot = options.slot;
    if (!systemHasStreamSlots() &&
        (slot == Slot::Stream || slot == Slot::Mode || slot == Slot::Endpoint)) {
        if (slot == Slot::Mode) {
            printError(
                L"this Windows has no mode slot (use stream, endpoint, pre-mix or post-mix); "
                L"nothing was changed");
            return kExitFailed;
        }
        // Windows without the newer slots gets the nearest older one: stream becomes pre-mix and
        // endpoint becomes post-mix. Mode has no counterpart and was refused above.
        slot = slot == Slot::Stream ? Slot::PreMix : Slot::PostMix;
        printLine(std::wstring(L"this Windows has no stream, mode or endpoint slots: using ") +
                  slotInfo(slot).name);
    }
    const std::vector<Record> records = loadRecords();
    // Looks at each chosen device before any is changed, so that a conflict on the third does not
    // leave the first two attached.
    for (const size_t i : chosen) {
        Record record;
        if (findRecord(records, endpoints[i].id, record) && !record.damage.empty()) {
            printError(endpoints[i].name + L" " + endpoints[i].id +
                       L": its saved values are damaged (" + record.damage +
                       L"); nothing was changed");
            return kExitFailed;
        }
        // Compares with the slot after the replacement above. On a system without stream slots, a
        // second plain `attach` asks for stream, becomes pre-mix and so agrees with a record that
        // says pre-mix.
        if (findRecord(records, endpoints[i].id, record) && record.slot != slot) {
            printError(L"" + endpoints[i].name + L" has Brightwave attached as its " +
                       slotInfo(record.slot).name +
                       L" effect; detach it first. Nothing was changed");
            return kExitFailed;
        }
    }
    if (!prepareDeviceWrites()) {
        return kExitFailed;
    }
    const std::wstring clsid = ourClsid();
    // Remembers a failure while the loop goes on with the other devices. One failure is enough for
    // kExitFailed at the end, though other devices may have been attached.
    int code = kExitOk;
    for (const size_t i : chosen) {
        const Endpoint& e = endpoints[i];
        Record record;
        std::wstring problem;
        std::wstring report;
        // A device with a record is repaired, not attached again, so the values saved the first
        // time stay the ones that detach puts back.
        if (findRecord(records, e.id, record)) {
            // Anything but Done is a failure here, DeviceGone included, because the user asked for
            // this device to be attached. repairCommand is more lenient.
            if (repairEndpoint(record, clsid, report, problem) != RepairResult::Done) {
                printError(e.name + L": " + problem);
                code = kExitFailed;
                continue;
            }
            printLine(L"already attached to " + e.name +
                      (report.empty() ? L"" : L" (" + report + L")"));
            continue;
        }
        if (!attachEndpoint(e.id, slot, clsid, problem)) {
            printError(e.name + L": " + problem + L"; this device was left as it was");
            code = kExitFailed;
            continue;
        }
        printLine(std::wstring(L"attached to ") + e.name + L" " + e.id + L" as its " +
                  slotInfo(slot).name + L" effect");
        // The effect is attached all the same; the warning tells that this format will not be
        // processed, and the exit code stays as it is.
        const std::wstring reason = passThroughReason(e.format);
        if (!reason.empty()) {
            printLine(L"warning: " + reason);
        }
    }
    // Checked once after the loop because registration concerns the DLL and not a single device.
    // It is a warning and does not undo the attach.
    const std::wstring unregistered = registrationWarning();
    if (!unregistered.empty()) {
        printLine(L"warning: " + unregistered);
    }
    DWORD on = 0;
    // A value that is missing or is not 1 counts as off, the same rule settingText uses. The note
    // is left out after a failure, where the errors matter more.
    if (code == kExitOk && !(readSetting(KEY_WOW64_64KEY, BW_SWITCH_VALUE, on) && on == 1)) {
        printLine(L"note: the switch is off; `brightwave-config on` turns processing on");
    }
    return finish(options, code);
}

// What detach works on: a device's record, or for a device that names our
// class without one (attached by hand), only its id.
struct DetachTarget {
    Record record;
    // Picks the way back in detachCommand: true goes to detachEndpoint with the saved values,
    // false to removeOurClass, which needs the id alone.
    bool recorded = true;
};

// The first target for an id wins, whatever the case of its letters. `detach --all` with a DEVICE
// added therefore handles that device once, not a second time with a record that is already gone.
void addTarget(std::vector<DetachTarget>& targets, const DetachTarget& target) {
    for (const DetachTarget& t : targets) {
        if (equalsNoCase(t.record.id, target.record.id)) {
            return;
        }
    }
    targets.push_back(target);
}

// Falls back to the bare id when the device is not in the list, so a record whose device has gone
// can still be named in a message.
std::wstring deviceLabel(const std::vector<Endpoint>& endpoints, const std::wstring& id) {
    const Match match = findEndpoint(endpoints, id);
    return match.kind == Match::Found ? endpoints[match.index].name + L" " + id : id;
}

// Works in two steps: collect the targets from --all and the named devices, then detach them.
// Nothing is written until every name has been resolved, and the lock covers both steps.
int detachCommand(const Options& options) {
    RecordLock lock;
    if (!takeRecordLock(lock)) {
        return kExitFailed;
    }
    std::vector<Endpoint> endpoints;
    if (!loadEndpoints(endpoints)) {
        return kExitFailed;
    }
    const std::vector<Record> records = loadRecords();
    std::vector<DetachTarget> targets;
    if (options.all) {
        // Starts from the records and not from the endpoints, so that devices which are no longer
        // present are cleared up as well.
        for (const Record& record : records) {
            addTarget(targets, DetachTarget{record, true});
        }
        // Devices that name our class without a record: the DLL is about to
        // go (the uninstaller detaches all), so the class must not stay.
        for (const Endpoint& e : endpoints) {
            Record record;
            if (e.attached && !findRecord(records, e.id, record)) {
                record.id = e.id;
                addTarget(targets, DetachTarget{record, false});
            }
        }
    }
    bool ok = true;
    for (const std::wstring& query : options.devices) {
        Record record;
        // A record whose device has gone is still named by its GUID.
        std::wstring id;
        // The order decides: a device that is present wins, then a record with that id, then the
        // complaint about an ambiguous name. The record is tried as typed and again with braces
        // added, so a GUID may be given without them.
        const Match match = findEndpoint(endpoints, query);
        if (match.kind == Match::Found) {
            id = endpoints[match.index].id;
        } else if (findRecord(records, query, record) ||
                   findRecord(records, L"{" + query + L"}", record)) {
            id = record.id;
        } else if (match.kind == Match::Ambiguous) {
            // resolveDevices is called for its message with the list of candidates; the indices it
            // collects are dropped.
            std::vector<size_t> ignored;
            Options single;
            single.devices = {query};
            resolveDevices(single, endpoints, ignored);
            ok = false;
            continue;
        } else {
            printError(L"no playback device matches '" + query + L"'");
            ok = false;
            continue;
        }
        // Looked up by the endpoint's id, because a match by number or name has not filled the
        // record yet.
        if (findRecord(records, id, record)) {
            addTarget(targets, DetachTarget{record, true});
            continue;
        }
        // The test for Found stands first because match.index may be used only then.
        if (match.kind != Match::Found || !endpoints[match.index].attached) {
            printLine(L"Brightwave is not attached to " + id + L"; nothing to do there");
            continue;
        }
        // Starts from an empty record, so that a target without saved values carries nothing but
        // its id.
        record = Record{};
        record.id = id;
        addTarget(targets, DetachTarget{record, false});
    }
    // One unresolved name stops the whole command, the correctly named devices included.
    if (!ok) {
        printError(L"nothing was changed");
        return kExitFailed;
    }
    if (targets.empty()) {
        printLine(L"nothing to detach");
        return kExitOk;
    }
    if (!prepareDeviceWrites()) {
        return kExitFailed;
    }
    const std::wstring clsid = ourClsid();
    int code = kExitOk;
    for (const DetachTarget& target : targets) {
        std::wstring report;
        std::wstring problem;
        const std::wstring name = deviceLabel(endpoints, target.record.id);
        const bool done = target.recorded
                              ? detachEndpoint(target.record, clsid, report, problem)
                              : removeOurClass(target.record.id, clsid, report, problem);
        // The loop goes on with the next device. A failed one can be tried again later, while the
        // others are already detached.
        if (!done) {
            printError(name + L": " + problem +
                       L"; the device and its record are kept as they are");
            code = kExitFailed;
            continue;
        }
        printLine(L"detached from " + name + L": " + report);
    }
    return finish(options, code);
}

// Goes through the records alone and does not list the endpoints, so its messages show ids and no
// device names.
int repairCommand(const Options& options) {
    RecordLock lock;
    if (!takeRecordLock(lock)) {
        return kExitFailed;
    }
    const std::vector<Record> records = loadRecords();
    if (records.empty()) {
        printLine(L"no device has Brightwave attached by this tool; nothing to repair");
        return kExitOk;
    }
    if (!prepareDeviceWrites()) {
        return kExitFailed;
    }
    const std::wstring clsid = ourClsid();
    int code = kExitOk;
    for (const Record& record : records) {
        std::wstring report;
        std::wstring problem;
        // Only Failed changes the exit code. DeviceGone is a finished case here: the record has
        // been dropped, and the report line says what was done.
        if (repairEndpoint(record, clsid, report, problem) == RepairResult::Failed) {
            printError(record.id + L": " + problem);
            code = kExitFailed;
            continue;
        }
        // An empty report means that nothing had to be written, which is printed as "in place".
        printLine(record.id + L": " + (report.empty() ? L"in place" : report));
    }
    return finish(options, code);
}

// Only the value 1 is on. Another one is shown with its number, so 2 reads "off (2)" and a mistake
// made by hand can be seen.
std::wstring settingText(REGSAM view, const wchar_t* name) {
    DWORD value = 0;
    if (!readSetting(view, name, value)) {
        return L"not set (off)";
    }
    return value == 1 ? L"on" : L"off (" + std::to_wstring(value) + L")";
}

// Unlike the switches, a missing strength means full and not off. A value above full is shown as
// stored and as it counts: 150 reads "150 (counts as 100 %)".
std::wstring strengthText(REGSAM view) {
    DWORD value = 0;
    if (!readSetting(view, BW_STRENGTH_VALUE, value)) {
        return L"not set (" + std::to_wstring(BW_STRENGTH_FULL) + L" %, full)";
    }
    if (value > BW_STRENGTH_FULL) {
        return std::to_wstring(value) + L" (counts as " + std::to_wstring(BW_STRENGTH_FULL) +
               L" %)";
    }
    return std::to_wstring(value) + L" %";
}

// On 64-bit Windows both registry views are read and printed side by side, so a value that differs
// between them shows. text is a plain function pointer, which is why the lambdas passed to it must
// not capture anything.
void printSetting(const wchar_t* label, std::wstring (*text)(REGSAM)) {
    if (!systemIs64Bit()) {
        printLine(std::wstring(label) + text(KEY_WOW64_32KEY));
        return;
    }
    printLine(std::wstring(label) + text(KEY_WOW64_64KEY) + L" (64-bit view), " +
              text(KEY_WOW64_32KEY) + L" (32-bit view)");
}

// Takes no RecordLock, so it does not wait for a running attach or detach and may show a state in
// the middle of one.
int statusCommand(const Options& /*options*/) {
    printLine(L"Brightwave " BW_VERSION_TEXT_W);
    // 32-bit Windows has one registry view.
    const bool wide = systemIs64Bit();
    printSetting(L"switch:      ", [](REGSAM view) { return settingText(view, BW_SWITCH_VALUE); });
    printSetting(L"limiter:     ", [](REGSAM view) { return settingText(view, BW_LIMITER_VALUE); });
    printSetting(L"noise guard: ",
                 [](REGSAM view) { return settingText(view, BW_NOISE_GUARD_VALUE); });
    printSetting(L"strength:    ", strengthText);
    const std::wstring clsid = ourClsid();
    const struct {
        REGSAM view;
        const wchar_t* label;
    } views[] = {{KEY_WOW64_64KEY, L"64-bit"}, {KEY_WOW64_32KEY, L"32-bit"}};
    for (const auto& v : views) {
        // Without this, 32-bit Windows would print a line for a 64-bit view that it does not have.
        if (!wide && v.view == KEY_WOW64_64KEY) {
            continue;
        }
        const std::wstring path = registeredServer(v.view, clsid);
        std::wstring line = std::wstring(L"registered ") + v.label + L" DLL: ";
        if (path.empty()) {
            line += L"none";
        } else {
            line += path;
            // A registration can outlive its file, so the path is checked on disk and not just
            // repeated.
            if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
                line += L" (file missing)";
            }
        }
        printLine(line);
    }
    std::vector<Endpoint> endpoints;
    loadEndpoints(endpoints);
    const std::vector<Record> records = loadRecords();
    if (records.empty()) {
        printLine(L"attached to: no device");
    }
    for (const Record& record : records) {
        const Match match = findEndpoint(endpoints, record.id);
        // Tested before the device is looked at, since the line at the end of the loop prints
        // record.slot, which a damaged record may not hold.
        if (!record.damage.empty()) {
            printLine(L"attached to: " + deviceLabel(endpoints, record.id) +
                      L" (its saved values are damaged: " + record.damage + L")");
            continue;
        }
        if (match.kind != Match::Found) {
            printLine(L"attached to: " + record.id + L" (device no longer present)");
            continue;
        }
        const Endpoint& e = endpoints[match.index];
        printLine(L"attached to: " + e.name + L" " + e.id + L" as " + slotInfo(record.slot).name +
                  (e.attached ? L"" : L" (reset by the driver: run brightwave-config repair)"));
    }
    // The loop above follows the records, so devices that name the class without one would be
    // missed there. This adds them.
    for (const Endpoint& e : endpoints) {
        Record record;
        if (e.attached && !findRecord(records, e.id, record)) {
            printLine(L"attached to: " + e.name + L" " + e.id +
                      L" (by hand, without saved values: detach empties its slot)");
        }
    }
    std::wstring ini;
    std::wstring logFile;
    debugLogLocation(ini, logFile);
    if (ini.empty()) {
        printLine(
            L"debug log: off (no DbgLog.ini beside audiodg.exe or at C:\\DbgLog.ini); with "
            L"one, the audio service's lines go to " +
            logFile);
    } else {
        printLine(L"debug log: settings " + ini + L", lines of the audio service go to " + logFile);
    }
    printStreamStatus();
    return kExitOk;
}

// switchOn was set by parseOptions from the command's name. The switch is a plain setting: no
// record, lock or restart is involved.
int switchCommand(const Options& options) {
    std::wstring problem;
    if (!writeSetting(BW_SWITCH_VALUE, options.switchOn ? 1 : 0, problem)) {
        printError(problem);
        return kExitFailed;
    }
    printLine(std::wstring(L"Brightwave ") + (options.switchOn ? L"on" : L"off"));
    return kExitOk;
}

// limiter, noiseguard and strength: one REG_DWORD in both views.
int settingCommand(const Options& options) {
    // The command's name selects the registry value. strength is the last case of the choice and
    // takes any other name, so a further command routed here needs its own branch, or it would
    // overwrite the strength.
    const std::wstring& c = options.command;
    const wchar_t* name = c == L"limiter"      ? BW_LIMITER_VALUE
                          : c == L"noiseguard" ? BW_NOISE_GUARD_VALUE
                                               : BW_STRENGTH_VALUE;
    const DWORD value = c == L"strength" ? options.percent : (options.switchOn ? 1 : 0);
    std::wstring problem;
    if (!writeSetting(name, value, problem)) {
        printError(problem);
        return kExitFailed;
    }
    if (c == L"strength") {
        printLine(L"strength " + std::to_wstring(value) + L" %");
        return kExitOk;
    }
    printLine(std::wstring(c == L"limiter" ? L"limiter " : L"noise guard ") +
              (options.switchOn ? L"on" : L"off"));
    // noiseguard ends here: its row does not take --restart-audio, and what follows concerns the
    // limiter alone.
    if (c != L"limiter") {
        return kExitOk;
    }
    // The limiter changes the delay the stream reports, so a running stream
    // keeps the old setting until it starts again.
    if (!options.restartAudio) {
        printLine(
            L"note: streams that are playing take this when they start again; "
            L"`brightwave-config restart-audio` restarts them now (sound stops for a moment)");
        return kExitOk;
    }
    return finish(options, kExitOk);
}

// The row for restart-audio takes no options, so the flag is set on a copy. finish then does the
// restart and returns kExitNotRestarted if it fails.
int restartCommand(const Options& options) {
    Options restart = options;
    restart.restartAudio = true;
    return finish(restart, kExitOk);
}

int helpCommand(const Options& /*options*/) {
    printLine(usage());
    return kExitOk;
}

int versionCommand(const Options& /*options*/) {
    printLine(L"brightwave-config " BW_VERSION_TEXT_W);
    return kExitOk;
}

// Each folder in turn (a parent before its child); stops at the first that
// fails, naming it.
int protectFolderCommand(const Options& options) {
    std::wstring problem;
    // Enables the privileges directly instead of through prepareDeviceWrites, whose check for the
    // 64-bit tool concerns device keys and not folders.
    if (!enableBackupRestore(problem)) {
        printError(problem);
        return kExitFailed;
    }
    for (const std::wstring& path : options.paths) {
        const DWORD status = win32::protectFolderForAdministrators(path.c_str());
        if (status != ERROR_SUCCESS) {
            // A link gets its own wording, because the system's text for this code would not tell
            // the user that the path must be a real folder.
            printError(L"cannot protect " + path + L": " +
                       (status == ERROR_REPARSE_TAG_INVALID
                            ? std::wstring(L"it is a link (a reparse point), not a folder")
                            : errorText(status)));
            return kExitFailed;
        }
        printLine(L"only administrators and SYSTEM may change " + path);
    }
    return kExitOk;
}

}  // namespace

// Expects the Options of a successful parseOptions, whose error text the caller has for a wrong
// command line. An unknown name gives kExitUsage here without a message.
int runCommand(const Options& options) {
    const CommandSpec* row = findCommand(options.command);
    return row == nullptr ? kExitUsage : row->run(options);
}

}  // namespace bwconfig

#include "tools/config/config_cli.h"

#include <windows.h>

#include "identity/UlmKORDEXAPO.h"
#include "identity/product.h"
#include "tools/config/attachments.h"
#include "tools/config/audio_service.h"
#include "tools/config/console.h"
#include "tools/config/doctor.h"
#include "tools/config/privileges.h"
#include "tools/config/set_command.h"
#include "tools/config/settings.h"

namespace bwconfig {

std::wstring usage() {
    return L"usage: brightwave-config COMMAND [options]\n"
           L"  list [--json]                 playback devices, their formats and effects\n"
           L"  attach DEVICE...|--all-active [--slot stream|mode|endpoint|pre-mix|post-mix]\n"
           L"                                attach the effect (default slot: stream), saving\n"
           L"                                the device's own values first\n"
           L"  detach DEVICE...|--all        put the device's own values back\n"
           L"  repair                        attach again where a driver update reset a device\n"
           L"  on | off                      the switch (\"" BW_SWITCH_VALUE L"\")\n"
           L"  limiter on|off                the output limiter (\"" BW_LIMITER_VALUE L"\")\n"
           L"  status                        switch, limiter, attachments, registered DLLs, log\n"
           L"  restart-audio                 restart the audio service\n"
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

ParseResult parseOptions(const std::vector<std::wstring>& args) {
    ParseResult result;
    Options& o = result.options;
    if (args.empty()) {
        result.error = L"no command";
        return result;
    }
    o.command = args[0];
    if (o.command == L"set" || o.command == L"doctor") {
        o.devices.assign(args.begin() + 1, args.end());
        result.ok = true;
        return result;
    }
    if (o.command == L"--help" || o.command == L"-h" || o.command == L"help") {
        o.command = L"help";
        result.ok = true;
        return result;
    }
    static const wchar_t* const kCommands[] = {L"list",    L"attach", L"detach",
                                               L"repair",  L"on",     L"off",
                                               L"limiter", L"status", L"restart-audio"};
    bool known = false;
    for (const wchar_t* command : kCommands) {
        known = known || o.command == command;
    }
    if (!known) {
        result.error = L"unknown command '" + o.command + L"'";
        return result;
    }
    bool slotGiven = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::wstring& a = args[i];
        if (a == L"--json" && (o.command == L"list")) {
            o.json = true;
        } else if (a == L"--all-active" && o.command == L"attach") {
            o.allActive = true;
        } else if (a == L"--all" && o.command == L"detach") {
            o.all = true;
        } else if (a == L"--slot" && o.command == L"attach") {
            if (i + 1 >= args.size() || !parseSlot(args[i + 1], o.slot)) {
                result.error = L"--slot takes stream, mode, endpoint, pre-mix or post-mix";
                return result;
            }
            slotGiven = true;
            ++i;
        } else if (a == L"--restart-audio" &&
                   (o.command == L"attach" || o.command == L"detach" || o.command == L"repair")) {
            o.restartAudio = true;
        } else if (o.command == L"limiter" && (a == L"on" || a == L"off") && o.devices.empty()) {
            o.switchOn = a == L"on";
            o.devices.push_back(a);
        } else if ((o.command == L"attach" || o.command == L"detach") && !a.empty() &&
                   a[0] != L'-') {
            o.devices.push_back(a);
        } else {
            result.error = L"unexpected argument '" + a + L"' for " + o.command;
            return result;
        }
    }
    (void)slotGiven;
    if (o.command == L"limiter" && o.devices.size() != 1) {
        result.error = L"limiter takes on or off";
        return result;
    }
    if (o.command == L"attach" && o.devices.empty() && !o.allActive) {
        result.error = L"attach needs a DEVICE or --all-active";
        return result;
    }
    if (o.command == L"detach" && o.devices.empty() && !o.all) {
        result.error = L"detach needs a DEVICE or --all";
        return result;
    }
    if (o.command == L"on" || o.command == L"off") {
        o.switchOn = o.command == L"on";
    }
    result.ok = true;
    return result;
}

namespace {

std::wstring ourClsid() {
    wchar_t text[40] = {};
    StringFromGUID2(CLSID_UlmKORDEXAPO, text, 40);
    return text;
}

bool loadEndpoints(std::vector<Endpoint>& endpoints) {
    const LSTATUS status = listEndpoints(ourClsid(), endpoints);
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

std::wstring effectName(const std::wstring& clsid) {
    return equalsNoCase(clsid, ourClsid()) ? clsid + L" (Brightwave)" : clsid;
}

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
            const bool recorded = findRecord(records, e.id, record);
            line += L"},\"attached\":" + std::wstring(e.attached ? L"true" : L"false") +
                    L",\"attachedSlot\":" +
                    (recorded ? jsonString(slotInfo(record.slot).name) : std::wstring(L"null")) +
                    L"}";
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
        if (findRecord(records, e.id, record)) {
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
    if (runningUnderWow64()) {
        printError(
            L"this is the 32-bit brightwave-config on 64-bit Windows; the audio engine is "
            L"64-bit: use the 64-bit brightwave-config");
        return false;
    }
    std::wstring problem;
    if (!enableBackupRestore(problem)) {
        printError(problem);
        return false;
    }
    return true;
}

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
        return kExitNotRestarted;
    }
    printLine(L"restarted the audio service");
    return kExitOk;
}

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

int attachCommand(const Options& options) {
    std::vector<Endpoint> endpoints;
    if (!loadEndpoints(endpoints)) {
        return kExitFailed;
    }
    std::vector<size_t> chosen;
    if (options.allActive) {
        for (size_t i = 0; i < endpoints.size(); ++i) {
            if (endpoints[i].state == 1) {
                chosen.push_back(i);
            }
        }
    }
    if (!resolveDevices(options, endpoints, chosen)) {
        printError(L"nothing was changed");
        return kExitFailed;
    }
    if (chosen.empty()) {
        printError(L"no active playback device; nothing was changed");
        return kExitFailed;
    }
    Slot slot = options.slot;
    if (!systemHasStreamSlots() &&
        (slot == Slot::Stream || slot == Slot::Mode || slot == Slot::Endpoint)) {
        if (slot == Slot::Mode) {
            printError(
                L"this Windows has no mode slot (use stream, endpoint, pre-mix or post-mix); "
                L"nothing was changed");
            return kExitFailed;
        }
        slot = slot == Slot::Stream ? Slot::PreMix : Slot::PostMix;
        printLine(std::wstring(L"this Windows has no stream, mode or endpoint slots: using ") +
                  slotInfo(slot).name);
    }
    const std::vector<Record> records = loadRecords();
    for (const size_t i : chosen) {
        Record record;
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
    int code = kExitOk;
    for (const size_t i : chosen) {
        const Endpoint& e = endpoints[i];
        Record record;
        std::wstring problem;
        std::wstring report;
        if (findRecord(records, e.id, record)) {
            if (!repairEndpoint(record, clsid, report, problem)) {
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
        const std::wstring reason = passThroughReason(e.format);
        if (!reason.empty()) {
            printLine(L"warning: " + reason);
        }
    }
    const std::wstring unregistered = registrationWarning();
    if (!unregistered.empty()) {
        printLine(L"warning: " + unregistered);
    }
    DWORD on = 0;
    if (code == kExitOk && !(readSetting(KEY_WOW64_64KEY, BW_SWITCH_VALUE, on) && on == 1)) {
        printLine(L"note: the switch is off; `brightwave-config on` turns processing on");
    }
    return finish(options, code);
}

int detachCommand(const Options& options) {
    std::vector<Endpoint> endpoints;
    if (!loadEndpoints(endpoints)) {
        return kExitFailed;
    }
    const std::vector<Record> records = loadRecords();
    std::vector<Record> chosen;
    if (options.all) {
        chosen = records;
    }
    bool ok = true;
    for (const std::wstring& query : options.devices) {
        Record record;
        // A record whose device has gone is still named by its GUID.
        std::wstring id;
        const Match match = findEndpoint(endpoints, query);
        if (match.kind == Match::Found) {
            id = endpoints[match.index].id;
        } else if (findRecord(records, query, record) ||
                   findRecord(records, L"{" + query + L"}", record)) {
            id = record.id;
        } else if (match.kind == Match::Ambiguous) {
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
        if (!findRecord(records, id, record)) {
            // Attached by hand (or by an older release) without a record:
            // our class comes out of the slots that name it; there is
            // nothing of the driver's to put back.
            const Endpoint* endpoint =
                match.kind == Match::Found ? &endpoints[match.index] : nullptr;
            if (endpoint == nullptr || !endpoint->attached) {
                printLine(L"Brightwave is not attached to " + id + L"; nothing to do there");
                continue;
            }
            record = Record{};
            record.id = id;
            for (const SlotEffect& effect : endpoint->effects) {
                if (equalsNoCase(effect.clsid, ourClsid())) {
                    record.absent.push_back(
                        propertyName(BW_FX_CLSID_FMTID, slotInfo(effect.slot).clsidPid));
                }
            }
        }
        bool seen = false;
        for (const Record& r : chosen) {
            seen = seen || equalsNoCase(r.id, id);
        }
        if (!seen) {
            chosen.push_back(record);
        }
    }
    if (!ok) {
        printError(L"nothing was changed");
        return kExitFailed;
    }
    if (chosen.empty()) {
        printLine(L"nothing to detach");
        return kExitOk;
    }
    if (!prepareDeviceWrites()) {
        return kExitFailed;
    }
    int code = kExitOk;
    for (const Record& record : chosen) {
        std::wstring report;
        std::wstring problem;
        std::wstring name = record.id;
        const Match match = findEndpoint(endpoints, record.id);
        if (match.kind == Match::Found) {
            name = endpoints[match.index].name + L" " + record.id;
        }
        if (!detachEndpoint(record, report, problem)) {
            printError(name + L": " + problem + L"; its saved values are kept");
            code = kExitFailed;
            continue;
        }
        printLine(L"detached from " + name + L": " + report);
    }
    return finish(options, code);
}

int repairCommand(const Options& options) {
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
        if (!repairEndpoint(record, clsid, report, problem)) {
            printError(problem);
            code = kExitFailed;
            continue;
        }
        printLine(record.id + L": " + (report.empty() ? L"in place" : report));
    }
    return finish(options, code);
}

std::wstring settingText(REGSAM view, const wchar_t* name) {
    DWORD value = 0;
    if (!readSetting(view, name, value)) {
        return L"not set (off)";
    }
    return value == 1 ? L"on" : L"off (" + std::to_wstring(value) + L")";
}

int statusCommand() {
    printLine(L"Brightwave " BW_VERSION_TEXT_W);
    // 32-bit Windows has one registry view.
    const bool wide = systemIs64Bit();
    const std::pair<const wchar_t*, const wchar_t*> shown[] = {{L"switch:  ", BW_SWITCH_VALUE},
                                                               {L"limiter: ", BW_LIMITER_VALUE}};
    for (const auto& [label, name] : shown) {
        printLine(label + (wide ? settingText(KEY_WOW64_64KEY, name) + L" (64-bit view), " +
                                      settingText(KEY_WOW64_32KEY, name) + L" (32-bit view)"
                                : settingText(KEY_WOW64_32KEY, name)));
    }
    const std::wstring clsid = ourClsid();
    const struct {
        REGSAM view;
        const wchar_t* label;
    } views[] = {{KEY_WOW64_64KEY, L"64-bit"}, {KEY_WOW64_32KEY, L"32-bit"}};
    for (const auto& v : views) {
        if (!wide && v.view == KEY_WOW64_64KEY) {
            continue;
        }
        const std::wstring path = registeredServer(v.view, clsid);
        std::wstring line = std::wstring(L"registered ") + v.label + L" DLL: ";
        if (path.empty()) {
            line += L"none";
        } else {
            line += path;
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
        if (match.kind != Match::Found) {
            printLine(L"attached to: " + record.id + L" (device no longer present)");
            continue;
        }
        const Endpoint& e = endpoints[match.index];
        printLine(L"attached to: " + e.name + L" " + e.id + L" as " + slotInfo(record.slot).name +
                  (e.attached ? L"" : L" (reset by the driver: run brightwave-config repair)"));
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
    return kExitOk;
}

}  // namespace

int runCommand(const Options& options) {
    const std::wstring& c = options.command;
    if (c == L"help") {
        printLine(usage());
        return kExitOk;
    }
    if (c == L"list") {
        return listCommand(options);
    }
    if (c == L"attach") {
        return attachCommand(options);
    }
    if (c == L"detach") {
        return detachCommand(options);
    }
    if (c == L"repair") {
        return repairCommand(options);
    }
    if (c == L"status") {
        const int code = statusCommand();
        printStreamStatus();
        return code;
    }
    if (c == L"set") {
        return setCommand(options.devices);
    }
    if (c == L"doctor") {
        return doctorCommand(options.devices);
    }
    if (c == L"on" || c == L"off" || c == L"limiter") {
        const wchar_t* name = c == L"limiter" ? BW_LIMITER_VALUE : BW_SWITCH_VALUE;
        std::wstring problem;
        if (!writeSetting(name, options.switchOn ? 1 : 0, problem)) {
            printError(problem);
            return kExitFailed;
        }
        printLine(std::wstring(c == L"limiter" ? L"limiter " : L"Brightwave ") +
                  (options.switchOn ? L"on" : L"off"));
        return kExitOk;
    }
    if (c == L"restart-audio") {
        Options restart = options;
        restart.restartAudio = true;
        return finish(restart, kExitOk);
    }
    return kExitUsage;
}

}  // namespace bwconfig

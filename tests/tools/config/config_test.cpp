// brightwave-config run for real under Wine against test devices written in
// the layout the endpoint builder uses (see config_test_support.h).
//
//   config_test BRIGHTWAVE-CONFIG.exe SERVER.dll APOHOST.exe [BRIGHTWAVE-CONFIG-32.exe]
// The last is the win32 preset's build, given to the 64-bit tests.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <fstream>
#include <string>

#include "tests/tools/config/config_test_support.h"

using namespace config_test;

namespace {

// Runs the configuration tool as a child process and judges it by exit code, by output and by what
// it left in the registry. main stores the program paths before the tests start. The ConfigTool
// fixture then builds a fresh set of test devices for each test and removes it afterwards, so the
// registry is the state that commands within one test share. Tests usually take a snapshot, run
// one or more commands and compare, which catches unwanted changes as well as missing ones. Exit
// codes carry meaning: 0 for success, 1 for a refused request, 2 for a wrong command line and 3
// for a failed audio service restart.
std::wstring gTool;
std::wstring gServer;
std::wstring gApohost;
std::wstring gTool32;  // the 32-bit build, in a 64-bit prefix only

// The hive is written out in full because this path goes to regExport as text; the registry calls
// take the hive as a separate handle and a path without it.
const std::wstring kRenderKey =
    L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render";
// The number after the comma ties a slot to its processing modes: the effect in ",5" of the first
// GUID belongs to the mode list in ",5" of the second, and likewise for ",7". The pre-mix slot
// ",1" has no such partner here.
const std::wstring kStream = L"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5";
const std::wstring kStreamModes = L"{d3993a3f-99c2-4402-b5ec-a92a0367664b},5";
const std::wstring kEndpointSlot = L"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},7";
const std::wstring kEndpointModes = L"{d3993a3f-99c2-4402-b5ec-a92a0367664b},7";
const std::wstring kPreMix = L"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},1";

// The program path is quoted for spaces, but the arguments are passed as they are. A test that
// needs a name with spaces as one argument writes the quotes itself.
RunResult tool(const std::wstring& arguments) { return run(inQuotes(gTool) + L" " + arguments); }

// Builds a path in the temporary folder without creating anything. The names are fixed, so a
// second use of the same name within a test refers to the same file.
std::wstring scratch(const wchar_t* name) {
    wchar_t folder[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    return std::wstring(folder) + name;
}

// Everything a command could touch: the devices, and our settings in both
// views. (All of SOFTWARE is compared by the installer's test.)
std::string registryNow() {
    // Joins the dumps into one string, so a plain comparison of two calls shows whether a command
    // changed any of these trees.
    return dumpTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices",
                    KEY_WOW64_64KEY) +
           dumpTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ulmaren", KEY_WOW64_64KEY) +
           dumpTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ulmaren", KEY_WOW64_32KEY);
}

std::string narrowText(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// A missing value, another type or another size counts as a mismatch, just like a different
// number. Tests can therefore use it to check that the value was written as a proper REG_DWORD.
bool settingIs(REGSAM view, const wchar_t* name, DWORD expected) {
    DWORD type = 0;
    std::vector<BYTE> data;
    DWORD value = 0;
    if (!readMachineValue(L"SOFTWARE\\Ulmaren\\Sonavire\\Brightwave", name, view, type, data) ||
        type != REG_DWORD || data.size() != sizeof value) {
        return false;
    }
    // The bytes are copied out because the buffer is a byte vector, not a DWORD object.
    memcpy(&value, data.data(), sizeof value);
    return value == expected;
}

class ConfigTool : public ::testing::Test {
protected:
    // Leftovers of an earlier, aborted run are removed before the devices are written. The Windows
    // version is set here each time because one test switches to win7 and TearDown does not switch
    // it back.
    void SetUp() override {
        removeTestDevicesAndSettings();
        setWineVersion(L"win10");
        writeTestDevices();
    }
    void TearDown() override { removeTestDevicesAndSettings(); }
};

TEST_F(ConfigTool, ListShowsNamesStatesFormatsEffectsAndPassThroughWarnings) {
    const RunResult r = tool(L"list");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    const std::string out = r.out;
    EXPECT_TRUE(contains(out, "Speakers (Brightwave Test Audio)")) << out;
    EXPECT_TRUE(contains(out, "Headphones (Brightwave Test Audio)")) << out;
    EXPECT_TRUE(contains(out, "Speakers (USB Dock)")) << out;
    EXPECT_TRUE(contains(out, "state: active; format: 48000 Hz, stereo, 32-bit float")) << out;
    // The trailing \r pins the end of the line: an integer format must not be followed by more
    // text, such as the "float" that the 32-bit device shows.
    EXPECT_TRUE(contains(out, "state: active; format: 96000 Hz, stereo, 24-bit\r")) << out;
    EXPECT_TRUE(contains(out, "state: disabled; format: 48000 Hz, 5.1, 16-bit\r")) << out;
    EXPECT_TRUE(contains(out, "unchanged at 96000 Hz (")) << out;
    EXPECT_TRUE(contains(out, "unchanged at 5.1 (")) << out;
    EXPECT_TRUE(contains(out, "stream {2E9B6B7A-0C33-4F4B-9E0F-1D2C3B4A5968}")) << out;
    // Nothing has been attached yet, and the foreign effects that the test devices carry must not
    // be taken for ours.
    EXPECT_FALSE(contains(out, "Brightwave: attached")) << out;

    const RunResult json = tool(L"list --json");
    ASSERT_EQ(json.exitCode, 0u) << json.err;
    // One device per line, the order of the keys, what the installer reads.
    const std::string speakers =
        "{\"id\":\"" + narrowText(kSpeakers) +
        "\",\"name\":\"Speakers (Brightwave Test Audio)\",\"description\":\"Speakers\","
        "\"adapter\":\"Brightwave Test Audio\",\"state\":\"active\","
        "\"format\":{\"rate\":48000,\"channels\":2,\"bits\":32,\"float\":true},\"passThrough\":"
        "null,"
        "\"effects\":{\"stream\":\"{2E9B6B7A-0C33-4F4B-9E0F-1D2C3B4A5968}\","
        "\"mode\":\"{0F2B7A11-5B3E-4C1D-8E8F-7A6B5C4D3E2F}\"},\"attached\":false,\"attachedSlot\":"
        "null}";
    // The comma and line break after the object show that it ends its line and that another device
    // follows.
    EXPECT_TRUE(contains(json.out, (speakers + ",\r\n").c_str())) << json.out;
    EXPECT_TRUE(contains(json.out, "\"state\":\"disabled\"")) << json.out;
    // The expected text runs across two neighbouring fields, so the warning is proved to belong to
    // the 96000 Hz device and not to some other one.
    EXPECT_TRUE(contains(json.out,
                         "\"rate\":96000,\"channels\":2,\"bits\":24,\"float\":false},"
                         "\"passThrough\":\"the effect passes"))
        << json.out;
}

TEST_F(ConfigTool, ListOfASystemWithoutPlaybackDevicesOrWithAnUnreadableFormat) {
    // Removes the whole Render key, not just the devices below it. The tool must treat that as an
    // empty list and still succeed.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                   L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render");
    RunResult r = tool(L"list --json");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_TRUE(contains(r.out, "\"devices\":[\r\n]}")) << r.out;

    // Puts the devices back, since the first half of the test deleted them.
    writeTestDevices();
    HKEY key = nullptr;
    const std::wstring properties =
        L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\" +
        std::wstring(kHeadphones) + L"\\Properties";
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, properties.c_str(), 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    const BYTE garbage[] = {0x41, 0x00, 0x01, 0x02, 0x01, 0x00, 0x00, 0x00, 0x07, 0x07};
    // Replaces the format of one device with bytes that do not form one. The listing must still
    // succeed and keep the device's state, with only its format shown as unknown.
    RegSetValueExW(key, L"{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0", 0, REG_BINARY, garbage,
                   sizeof garbage);
    RegCloseKey(key);
    r = tool(L"list");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_TRUE(contains(r.out, "state: active; format: unknown")) << r.out;
}

TEST_F(ConfigTool, AttachByNameAndByGuidSavesTheDriversValuesFirst) {
    // A unique part of the name, in another case.
    RunResult r = tool(L"attach hEADPHONES");
    ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "warning: the effect passes audio through unchanged at 96000 Hz"))
        << r.out;
    EXPECT_EQ(fxString(kHeadphones, kStream), kOurClass);
    DWORD type = 0;
    std::vector<BYTE> data;
    ASSERT_TRUE(readDeviceValue(kHeadphones, L"FxProperties", kStreamModes, type, data));
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
    // A REG_MULTI_SZ ends with two null characters. The explicit \0 is one and the literal's own
    // terminator is the other, and sizeof counts both: 38 characters and 2 nulls make 40 wchar_t,
    // or 80 bytes.
    const wchar_t defaultMode[] = L"{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}\0";
    EXPECT_EQ(std::vector<BYTE>(reinterpret_cast<const BYTE*>(defaultMode),
                                reinterpret_cast<const BYTE*>(defaultMode) + sizeof defaultMode),
              data);

    // The GUID without braces in lower case; the driver's stream effect and
    // its modes are saved exactly before they are replaced.
    std::wstring bare = std::wstring(kSpeakers).substr(1, 36);
    // substr(1, 36) has dropped the braces; with lower case on top, the attach below succeeds only
    // if the tool matches GUIDs regardless of both.
    for (wchar_t& c : bare) {
        c = static_cast<wchar_t>(towlower(c));
    }
    DWORD modesType = 0;
    std::vector<BYTE> driverModes;
    // The driver's modes must be read before the attach, which replaces them; afterwards the saved
    // copy is the only one left to compare.
    ASSERT_TRUE(readDeviceValue(kSpeakers, L"FxProperties", kStreamModes, modesType, driverModes));
    r = tool(L"attach " + bare);
    ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
    EXPECT_EQ(fxString(kSpeakers, kStream), kOurClass);
    // The backup sits under the device's own id and keeps the original value names, so the same
    // constants find a value in the device's key and in the record.
    const std::wstring saved = L"SOFTWARE\\Ulmaren\\Sonavire\\Brightwave\\Devices\\" +
                               std::wstring(kSpeakers) + L"\\Saved";
    DWORD savedType = 0;
    std::vector<BYTE> savedEffect;
    ASSERT_TRUE(readMachineValue(saved, kStream, KEY_WOW64_64KEY, savedType, savedEffect));
    EXPECT_EQ(savedType, static_cast<DWORD>(REG_SZ));
    EXPECT_STREQ(reinterpret_cast<const wchar_t*>(savedEffect.data()), kDriverEffect);
    std::vector<BYTE> savedModes;
    ASSERT_TRUE(readMachineValue(saved, kStreamModes, KEY_WOW64_64KEY, savedType, savedModes));
    // The type is compared along with the bytes, because detach has to give back both.
    EXPECT_EQ(savedType, modesType);
    EXPECT_EQ(savedModes, driverModes);

    r = tool(L"list");
    EXPECT_TRUE(contains(r.out, "Brightwave: attached (stream)")) << r.out;
    r = tool(L"status");
    EXPECT_TRUE(contains(r.out, "attached to: Speakers (Brightwave Test Audio)")) << r.out;
    EXPECT_TRUE(contains(r.out, "ServiceProfiles\\LocalService\\AppData\\Local\\ULMAREN\\log.txt"))
        << r.out;
}

TEST_F(ConfigTool, AttachToTheEndpointSlotAndToAllActiveDevices) {
    RunResult r = tool(L"attach --all-active --slot endpoint");
    ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
    EXPECT_EQ(fxString(kSpeakers, kEndpointSlot), kOurClass);
    EXPECT_EQ(fxString(kHeadphones, kEndpointSlot), kOurClass);
    // --all-active goes by state: the dock is disabled, so its slot must stay empty.
    EXPECT_EQ(fxString(kDock, kEndpointSlot), L"") << "the disabled device is not active";
    EXPECT_EQ(fxString(kSpeakers, kStream), kDriverEffect) << "the stream slot is not ours";
    DWORD type = 0;
    std::vector<BYTE> data;
    // Checks that the modes of the endpoint slot were written along with the effect; their content
    // is not compared here.
    EXPECT_TRUE(readDeviceValue(kSpeakers, L"FxProperties", kEndpointModes, type, data));

    // Another slot while attached would need a second record: refused.
    r = tool(L"attach Headphones --slot stream");
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_TRUE(contains(r.err, "detach it first")) << r.err;
    // The empty slot shows that the refusal came before anything was written.
    EXPECT_EQ(fxString(kHeadphones, kStream), L"");
}

TEST_F(ConfigTool, OlderWindowsGetsThePreMixSlotWithoutProcessingModes) {
    // Overrides the win10 that SetUp chose. The tool then has to pick another default slot and say
    // which one it uses.
    setWineVersion(L"win7");
    const RunResult r = tool(L"attach Headphones");
    ASSERT_EQ(r.exitCode, 0u) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "using pre-mix")) << r.out;
    EXPECT_EQ(fxString(kHeadphones, kPreMix), kOurClass);
    EXPECT_EQ(fxString(kHeadphones, kStream), L"");
    DWORD type = 0;
    std::vector<BYTE> data;
    // The pre-mix slot works without a mode list, so none may be left behind.
    EXPECT_FALSE(readDeviceValue(kHeadphones, L"FxProperties", kStreamModes, type, data));
    // Naming a slot that this Windows version lacks is refused; the tool does not fall back to
    // pre-mix as it does when no slot is given.
    EXPECT_EQ(tool(L"attach Headphones --slot mode").exitCode, 1u);
}

TEST_F(ConfigTool, RefusesUnknownAndAmbiguousDevicesAndChangesNothing) {
    // One snapshot serves all the rows. As none of the commands may change anything, each later
    // state must still equal it.
    const std::string before = registryNow();
    const struct {
        const wchar_t* arguments;
        const char* message;
    } cases[] = {
        {L"attach Loudspeakers", "no playback device matches 'Loudspeakers'"},
        {L"attach Speakers", "'Speakers' matches more than one device"},
        {L"attach \"Brightwave Test\"", "matches more than one device"},
        // One good device beside a bad one: the good one is not attached either.
        {L"attach Headphones Loudspeakers", "nothing was changed"},
        {L"attach {6A1F0B52-0C11-4E7E-9A1B-3C5D7E9F0AFF}", "no playback device matches"},
        {L"detach Loudspeakers", "no playback device matches"},
    };
    for (const auto& c : cases) {
        const RunResult r = tool(c.arguments);
        // The command line itself is well formed, so the code is 1 and not the 2 of a usage error.
        EXPECT_EQ(r.exitCode, 1u) << narrowText(c.arguments);
        EXPECT_TRUE(contains(r.err, c.message)) << narrowText(c.arguments) << ": " << r.err;
        const std::string after = registryNow();
        EXPECT_EQ(before, after) << narrowText(c.arguments) << "\n" << difference(before, after);
    }
    // The ambiguous name lists the candidates.
    const RunResult r = tool(L"attach Speakers");
    // Both candidates have to be listed, so the user can see how to make the name unique.
    EXPECT_TRUE(contains(r.err, "Speakers (USB Dock)")) << r.err;
    EXPECT_TRUE(contains(r.err, "Speakers (Brightwave Test Audio)")) << r.err;
}

TEST_F(ConfigTool, WrongCommandLinesAreRefusedWithUsage) {
    const std::string before = registryNow();
    for (const wchar_t* arguments :
         {L"", L"sideways", L"attach", L"attach Headphones --slot sideways", L"detach", L"limiter",
          L"limiter maybe", L"on now", L"list --all", L"noiseguard", L"noiseguard on off",
          L"strength", L"strength 101", L"strength -1", L"strength half", L"strength 50 60",
          L"status --json", L"protect-folder", L"protect-folder --all"}) {
        const RunResult r = tool(arguments);
        EXPECT_EQ(r.exitCode, 2u) << narrowText(arguments);
        EXPECT_TRUE(contains(r.err, "usage: brightwave-config")) << narrowText(arguments);
    }
    EXPECT_EQ(before, registryNow());
}

TEST_F(ConfigTool, DetachRestoresTheDriversEffectByteForByte) {
    const std::wstring exportFile = scratch(L"render.reg");
    const std::string before = regExport(kRenderKey, exportFile);
    // Two failed exports would both be empty and compare as equal, so the starting one must have
    // content.
    ASSERT_FALSE(before.empty());

    ASSERT_EQ(tool(L"attach Headphones").exitCode, 0u);
    ASSERT_EQ(tool(L"attach \"Speakers (Brightwave\"").exitCode, 0u);
    // Attaching again must not take our own values for the driver's.
    ASSERT_EQ(tool(L"attach \"Speakers (Brightwave\"").exitCode, 0u);
    // Shows that the export does notice an attach. Without this, the equality at the end would
    // prove nothing.
    ASSERT_NE(regExport(kRenderKey, exportFile), before);

    RunResult r = tool(L"detach \"Speakers (Brightwave\"");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_TRUE(contains(r.out, "restored the device's own values")) << r.out;
    EXPECT_EQ(fxString(kSpeakers, kStream), kDriverEffect);
    // Detaching one device must not touch the other, which is still attached at this point.
    EXPECT_EQ(fxString(kHeadphones, kStream), kOurClass);
    r = tool(L"detach --all");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    // With both devices detached, the export must equal the first one, values that attach added
    // included: they have to be gone, not just empty.
    EXPECT_EQ(regExport(kRenderKey, exportFile), before);

    // The backups are forgotten; a second detach has nothing to do.
    EXPECT_EQ(dumpTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Ulmaren\\Sonavire\\Brightwave\\Devices",
                       KEY_WOW64_64KEY),
              "");
    r = tool(L"detach Headphones");
    // Detaching a device that is not attached counts as success, so the command can be repeated
    // without harm to scripts.
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(contains(r.out, "not attached")) << r.out;
    EXPECT_EQ(regExport(kRenderKey, exportFile), before);
}

// A device attached by hand, without a record: detaching takes our class out
// of the slots that name it and leaves everything else.
TEST_F(ConfigTool, DetachOfADeviceAttachedByHandRemovesOnlyOurClass) {
    const std::wstring exportFile = scratch(L"render.reg");
    const std::string before = regExport(kRenderKey, exportFile);
    // Our class is put into two slots directly, so no record with saved values exists for this
    // device.
    setDeviceString(kHeadphones, kStream, kOurClass);
    setDeviceString(kHeadphones, kEndpointSlot, kOurClass);
    RunResult r = tool(L"list");
    EXPECT_TRUE(contains(r.out, "Brightwave: attached (not by this tool)")) << r.out;
    r = tool(L"detach Headphones");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    // Both slots were empty before, so the values must be deleted; an empty string left in their
    // place would show in the export.
    EXPECT_EQ(regExport(kRenderKey, exportFile), before);
}

TEST_F(ConfigTool, DetachRemovesAnEffectStoreThatAttachCreated) {
    // Takes away the dock's whole FxProperties key, so attach has to create it and detach has to
    // know that it did.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                   (L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\" +
                    std::wstring(kDock) + L"\\FxProperties")
                       .c_str());
    // The snapshot is taken after the deletion, so a device without the key is the state to return
    // to.
    const std::string before = registryNow();
    // The dock is disabled, yet an attach by name works; the state matters for --all-active.
    ASSERT_EQ(tool(L"attach dock").exitCode, 0u);
    EXPECT_EQ(fxString(kDock, kStream), kOurClass);
    ASSERT_EQ(tool(L"detach dock").exitCode, 0u);
    const std::string after = registryNow();
    // Only the settings key we created stays (the uninstaller removes it).
    EXPECT_EQ(difference(before, after),
              "+ [SOFTWARE\\Ulmaren\\Sonavire\\Brightwave]\n+ [SOFTWARE\\Ulmaren\\Sonavire]\n"
              "+ [SOFTWARE\\Ulmaren]\n");
}

TEST_F(ConfigTool, RepairReappliesWhatADriverUpdateReset) {
    const std::wstring exportFile = scratch(L"render.reg");
    const std::string before = regExport(kRenderKey, exportFile);
    ASSERT_EQ(tool(L"attach --all-active").exitCode, 0u);

    // A driver update deletes the values of one device ...
    deleteDeviceValue(kSpeakers, kStream);
    // Both the effect and its modes go, while the record made by attach stays. That contradiction
    // between record and device is what list reports and repair resolves.
    deleteDeviceValue(kSpeakers, kStreamModes);
    RunResult r = tool(L"list");
    EXPECT_TRUE(contains(r.out, "no longer names it: run repair")) << r.out;
    r = tool(L"repair");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(fxString(kSpeakers, kStream), kOurClass);
    // The untouched device must come through the repair unchanged.
    EXPECT_EQ(fxString(kHeadphones, kStream), kOurClass);
    // ... and detaching still gives back the values saved at attach time.
    ASSERT_EQ(tool(L"detach --all").exitCode, 0u);
    // The emptied slot must not have been saved as the driver's new state during repair. If it
    // had, detach would restore nothing and the export would differ from the first one.
    EXPECT_EQ(regExport(kRenderKey, exportFile), before);

    // A driver update that writes a new effect of its own: that is what
    // detaching gives back then.
    ASSERT_EQ(tool(L"attach Headphones").exitCode, 0u);
    const wchar_t newDriverEffect[] = L"{7C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F}";
    // This time the slot holds a foreign effect instead of nothing, which is what makes repair
    // replace the saved value before it puts our class back.
    setDeviceString(kHeadphones, kStream, newDriverEffect);
    r = tool(L"repair");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_TRUE(contains(r.out, "driver's new values are saved")) << r.out;
    EXPECT_EQ(fxString(kHeadphones, kStream), kOurClass);
    ASSERT_EQ(tool(L"detach Headphones").exitCode, 0u);
    // The headphones had no stream effect when they were attached, so this value can only come
    // from the record that repair updated.
    EXPECT_EQ(fxString(kHeadphones, kStream), newDriverEffect);
    DWORD type = 0;
    std::vector<BYTE> data;
    EXPECT_FALSE(readDeviceValue(kHeadphones, L"FxProperties", kStreamModes, type, data))
        << "the modes did not exist before and the driver did not write them";

    // All devices are detached by now and have no record left, so repair must succeed without
    // doing anything.
    r = tool(L"repair");
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(contains(r.out, "nothing to repair")) << r.out;
}

std::wstring recordsKey() { return L"SOFTWARE\\Ulmaren\\Sonavire\\Brightwave\\Devices"; }

// Two `attach --all-active` over many devices at once, as two installers or
// an installer and an administrator would run them: each device's record
// holds the driver's effect (never our class), both succeed, and detaching
// gives every device its driver's values back.
TEST_F(ConfigTool, TwoAttachRunsAtOnceKeepEveryDriversValue) {
    const std::vector<std::wstring> many = writeManyDevices(40);
    const std::wstring exportFile = scratch(L"render.reg");
    const std::string before = regExport(kRenderKey, exportFile);
    const std::wstring attach = inQuotes(gTool) + L" attach --all-active";
    const std::vector<RunResult> results = runTogether({attach, attach});
    for (const RunResult& r : results) {
        EXPECT_EQ(r.exitCode, 0u) << r.out << r.err;
    }
    for (const std::wstring& id : many) {
        const std::wstring saved = recordsKey() + L"\\" + id + L"\\Saved";
        DWORD type = 0;
        std::vector<BYTE> data;
        ASSERT_TRUE(readMachineValue(saved, kStream, KEY_WOW64_64KEY, type, data))
            << narrowText(id);
        EXPECT_STREQ(reinterpret_cast<const wchar_t*>(data.data()), kDriverEffect)
            << narrowText(id);
    }
    const RunResult r = tool(L"detach --all");
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    const std::string after = regExport(kRenderKey, exportFile);
    EXPECT_EQ(before, after) << difference(before, after);
}

// A driver update that rewrote the slot after attaching: its value stays,
// the record goes, and detach says so. A slot the driver emptied stays
// empty as well.
TEST_F(ConfigTool, DetachKeepsWhatADriverWroteIntoTheSlotSinceAttaching) {
    ASSERT_EQ(tool(L"attach --all-active").exitCode, 0u);
    const wchar_t newDriverEffect[] = L"{7C1D2E3F-4A5B-4C6D-8E9F-0A1B2C3D4E5F}";
    setDeviceString(kSpeakers, kStream, newDriverEffect);
    deleteDeviceValue(kHeadphones, kStream);
    RunResult r = tool(L"detach --all");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_TRUE(contains(r.out, "kept the driver's values")) << r.out;
    EXPECT_EQ(fxString(kSpeakers, kStream), newDriverEffect);
    EXPECT_EQ(fxString(kHeadphones, kStream), L"");
    EXPECT_EQ(dumpTree(HKEY_LOCAL_MACHINE, recordsKey(), KEY_WOW64_64KEY), "");
}

// Our class already in a slot without a record (attached by hand): attach
// does not take it for the driver's, so detach (and the uninstaller's
// detach --all) empties the slot instead of "restoring" our class.
TEST_F(ConfigTool, OurClassInASlotIsNeverSavedAsTheDriversValue) {
    setDeviceString(kHeadphones, kStream, kOurClass);
    ASSERT_EQ(tool(L"attach Headphones").exitCode, 0u);
    DWORD type = 0;
    std::vector<BYTE> data;
    EXPECT_FALSE(readMachineValue(recordsKey() + L"\\" + kHeadphones + L"\\Saved", kStream,
                                  KEY_WOW64_64KEY, type, data));
    ASSERT_EQ(tool(L"detach Headphones").exitCode, 0u);
    EXPECT_EQ(fxString(kHeadphones, kStream), L"");

    // Attached by hand, never by the tool: detach --all empties it too.
    setDeviceString(kHeadphones, kEndpointSlot, kOurClass);
    const RunResult r = tool(L"detach --all");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(fxString(kHeadphones, kEndpointSlot), L"");
    EXPECT_EQ(fxString(kSpeakers, kStream), kDriverEffect);
}

// A record that cannot be read whole is named, detach exits non-zero, and
// the device and the record are kept for a person to look at.
TEST_F(ConfigTool, ADamagedRecordIsReportedAndDetachFails) {
    ASSERT_EQ(tool(L"attach \"Speakers (Brightwave\"").exitCode, 0u);
    const std::wstring record = recordsKey() + L"\\" + kSpeakers;
    const struct {
        const wchar_t* name;
        bool remove;
    } damages[] = {{L"Slot", true}, {L"Absent", false}};
    for (const auto& d : damages) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, record.c_str(), 0,
                                KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key),
                  ERROR_SUCCESS);
        DWORD type = 0;
        std::vector<BYTE> data;
        const bool had = readMachineValue(record, d.name, KEY_WOW64_64KEY, type, data);
        if (d.remove) {
            RegDeleteValueW(key, d.name);
        } else {
            const DWORD number = 7;
            RegSetValueExW(key, d.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                           sizeof number);
        }
        const std::string recordsBefore =
            dumpTree(HKEY_LOCAL_MACHINE, recordsKey(), KEY_WOW64_64KEY);
        RunResult r = tool(L"detach --all");
        EXPECT_EQ(r.exitCode, 1u) << narrowText(d.name) << r.out;
        EXPECT_TRUE(contains(r.err, narrowText(kSpeakers).c_str())) << r.err;
        EXPECT_TRUE(contains(r.err, "damaged")) << r.err;
        EXPECT_EQ(fxString(kSpeakers, kStream), kOurClass);
        EXPECT_TRUE(contains(tool(L"status").out, "damaged"));
        EXPECT_EQ(tool(L"repair").exitCode, 1u);
        EXPECT_EQ(dumpTree(HKEY_LOCAL_MACHINE, recordsKey(), KEY_WOW64_64KEY), recordsBefore);
        if (had) {
            RegSetValueExW(key, d.name, 0, type, data.data(), static_cast<DWORD>(data.size()));
        } else {
            RegDeleteValueW(key, d.name);
        }
        RegCloseKey(key);
    }
    EXPECT_EQ(tool(L"detach --all").exitCode, 0u);
    EXPECT_EQ(fxString(kSpeakers, kStream), kDriverEffect);
}

// repair reports and drops the record of a device that has gone; the other
// devices' records stay.
TEST_F(ConfigTool, RepairDropsTheRecordOfADeviceThatHasGone) {
    ASSERT_EQ(tool(L"attach --all-active").exitCode, 0u);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                                        L"MMDevices\\Audio\\Render\\" +
                                        std::wstring(kSpeakers))
                                           .c_str());
    RunResult r = tool(L"repair");
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_TRUE(contains(r.out, "no longer present; its record was dropped")) << r.out;
    const std::string records = dumpTree(HKEY_LOCAL_MACHINE, recordsKey(), KEY_WOW64_64KEY);
    EXPECT_FALSE(contains(records, narrowText(kSpeakers).c_str())) << records;
    EXPECT_TRUE(contains(records, narrowText(kHeadphones).c_str())) << records;
}

// A record is written under a pending name and marked complete before it
// takes the record's place. Where a run was stopped, a complete pending
// record is what counts and an unfinished one is ignored.
TEST_F(ConfigTool, ARecordStoppedHalfWrittenIsCompleteOrAbsent) {
    ASSERT_EQ(tool(L"attach \"Speakers (Brightwave\"").exitCode, 0u);
    const std::wstring record = recordsKey() + L"\\" + kSpeakers;
    const std::wstring pending = record + L".pending";
    // Stopped after the pending copy was complete and the old record was
    // deleted: the pending one restores.
    HKEY from = nullptr;
    HKEY to = nullptr;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, record.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &from),
        ERROR_SUCCESS);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, pending.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &to, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCopyTreeW(from, nullptr, to), ERROR_SUCCESS);
    RegCloseKey(from);
    const DWORD complete = 1;
    RegSetValueExW(to, L"Complete", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&complete),
                   sizeof complete);
    RegCloseKey(to);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, record.c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, record.c_str());
    RunResult r = tool(L"detach \"Speakers (Brightwave\"");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(fxString(kSpeakers, kStream), kDriverEffect);
    EXPECT_EQ(dumpTree(HKEY_LOCAL_MACHINE, recordsKey(), KEY_WOW64_64KEY), "");

    // Stopped while the pending copy was being written (no mark): the
    // record as it was counts.
    ASSERT_EQ(tool(L"attach \"Speakers (Brightwave\"").exitCode, 0u);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, pending.c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &to, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(to, L"Slot", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"mode"),
                   5 * sizeof(wchar_t));
    RegCloseKey(to);
    r = tool(L"detach \"Speakers (Brightwave\"");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_EQ(fxString(kSpeakers, kStream), kDriverEffect);
    EXPECT_EQ(dumpTree(HKEY_LOCAL_MACHINE, recordsKey(), KEY_WOW64_64KEY), "");
}

TEST_F(ConfigTool, SwitchAndLimiterAreWrittenInBothViews) {
    const struct {
        const wchar_t* arguments;
        const wchar_t* value;
        DWORD expected;
    } cases[] = {
        {L"on", L"BrightwaveEnabled", 1},     {L"off", L"BrightwaveEnabled", 0},
        {L"limiter on", L"Limiter", 1},       {L"limiter off", L"Limiter", 0},
        {L"noiseguard on", L"NoiseGuard", 1}, {L"noiseguard off", L"NoiseGuard", 0},
        {L"strength 0", L"Strength", 0},      {L"strength 50%", L"Strength", 50},
        {L"strength 100", L"Strength", 100},
    };
    for (const auto& c : cases) {
        const RunResult r = tool(c.arguments);
        ASSERT_EQ(r.exitCode, 0u) << r.err;
        EXPECT_TRUE(settingIs(KEY_WOW64_64KEY, c.value, c.expected)) << narrowText(c.arguments);
        EXPECT_TRUE(settingIs(KEY_WOW64_32KEY, c.value, c.expected)) << narrowText(c.arguments);
    }
    ASSERT_EQ(tool(L"on").exitCode, 0u);
    ASSERT_EQ(tool(L"limiter on").exitCode, 0u);
    const RunResult status = tool(L"status");
    // 32-bit Windows has one registry view, and status speaks of it alone.
    BOOL wow64 = FALSE;
    if (sizeof(void*) == 8 || (IsWow64Process(GetCurrentProcess(), &wow64) && wow64)) {
        EXPECT_TRUE(contains(status.out, "switch:      on (64-bit view), on (32-bit view)"))
            << status.out;
        EXPECT_TRUE(contains(status.out, "limiter:     on (64-bit view)")) << status.out;
        EXPECT_TRUE(contains(status.out, "noise guard: off (0) (64-bit view)")) << status.out;
        EXPECT_TRUE(contains(status.out, "strength:    100 % (64-bit view), 100 % (32-bit view)"))
            << status.out;
    } else {
        EXPECT_TRUE(contains(status.out, "switch:      on\r")) << status.out;
        EXPECT_TRUE(contains(status.out, "limiter:     on\r")) << status.out;
        EXPECT_TRUE(contains(status.out, "noise guard: off (0)\r")) << status.out;
        EXPECT_FALSE(contains(status.out, "64-bit")) << status.out;
    }
    // A limiter change reaches running streams only when they start again:
    // the tool says so and offers the restart (which fails under Wine).
    RunResult r = tool(L"limiter off");
    EXPECT_TRUE(contains(r.out, "when they start again")) << r.out;
    EXPECT_TRUE(contains(r.out, "restart-audio")) << r.out;
    r = tool(L"limiter on --restart-audio");
    EXPECT_EQ(r.exitCode, 3u) << r.out << r.err;
    EXPECT_TRUE(settingIs(KEY_WOW64_64KEY, L"Limiter", 1));
    EXPECT_FALSE(contains(tool(L"noiseguard on").out, "start again"));

    r = tool(L"--version");
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_EQ(r.out, "brightwave-config 1.1.0.0\r\n");
}

// What the installer runs before it installs anything: each folder is made
// (a parent before its child) and protected; one that cannot be made stops
// the command with its name.
TEST_F(ConfigTool, ProtectFolderMakesEachFolderInTurn) {
    RunResult r = tool(L"protect-folder C:\\bw-protect C:\\bw-protect\\inner");
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_TRUE(contains(r.out, "only administrators and SYSTEM may change C:\\bw-protect\\inner"))
        << r.out;
    const DWORD attributes = GetFileAttributesW(L"C:\\bw-protect\\inner");
    EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
    r = tool(L"protect-folder C:\\bw-missing\\inner");
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_TRUE(contains(r.err, "cannot protect C:\\bw-missing\\inner")) << r.err;
    RemoveDirectoryW(L"C:\\bw-protect\\inner");
    RemoveDirectoryW(L"C:\\bw-protect");
}

// Wine has no audio service: the restart fails, the change stays, and the
// exit code and message say so.
TEST_F(ConfigTool, AFailedAudioServiceRestartIsReportedAndKeepsTheChange) {
    const RunResult r = tool(L"attach Headphones --restart-audio");
    // Code 3 sets this case apart from a refusal with 1: the attach itself was carried out, as the
    // slot checked below shows.
    EXPECT_EQ(r.exitCode, 3u) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "the audio service was not restarted")) << r.err;
    EXPECT_TRUE(contains(r.err, "Audiosrv")) << r.err;
    EXPECT_EQ(fxString(kHeadphones, kStream), kOurClass);
    // The restart as a command of its own must report the failure with the same code.
    EXPECT_EQ(tool(L"restart-audio").exitCode, 3u);
}

// The manual way of the README: register the DLL, switch it on, attach it;
// the registered class is then what the engine's side (apohost) finds and
// runs.
TEST_F(ConfigTool, ManualInstallRegistersAttachesAndTheHostFindsTheClass) {
    const RunResult reg = run(L"regsvr32.exe /s " + inQuotes(gServer));
    ASSERT_EQ(reg.exitCode, 0u);
    ASSERT_EQ(tool(L"on").exitCode, 0u);
    ASSERT_EQ(tool(L"attach Headphones").exitCode, 0u);
    const RunResult status = tool(L"status");
    EXPECT_TRUE(contains(status.out, sizeof(void*) == 8 ? "registered 64-bit DLL: " : "registered"))
        << status.out;
    EXPECT_FALSE(contains(status.out, "DLL: none\r\nregistered 32")) << status.out;

    const std::wstring input = scratch(L"silence.f32");
    const std::wstring output = scratch(L"out.f32");
    {
        std::ofstream file(input.c_str(), std::ios::binary);
        const std::string zeros(4800 * 2 * sizeof(float), '\0');
        file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    const RunResult host =
        run(inQuotes(gApohost) + L" --quiet " + inQuotes(input) + L" " + inQuotes(output));
    EXPECT_EQ(host.exitCode, 0u) << host.out << host.err;
    ASSERT_EQ(tool(L"detach --all").exitCode, 0u);
    EXPECT_EQ(run(L"regsvr32.exe /s /u " + inQuotes(gServer)).exitCode, 0u);
}

#ifdef _WIN64
// The 32-bit tool on 64-bit Windows: the devices belong to the 64-bit engine,
// so it refuses to write them and names the 64-bit tool; the switches it
// writes in both views like the 64-bit one.
TEST_F(ConfigTool, The32BitToolOn64BitWindowsLeavesTheDevicesToThe64BitOne) {
    if (gTool32.empty() || GetFileAttributesW(gTool32.c_str()) == INVALID_FILE_ATTRIBUTES) {
        GTEST_SKIP() << "the win32 preset's brightwave-config.exe is not built (configure and "
                        "build the win32 preset, or set BW_WIN32_BIN_DIR, to run this test)";
    }
    const std::string before = registryNow();
    RunResult r = run(inQuotes(gTool32) + L" attach Headphones");
    EXPECT_EQ(r.exitCode, 1u);
    EXPECT_TRUE(contains(r.err, "use the 64-bit brightwave-config")) << r.err;
    EXPECT_EQ(before, registryNow());
    r = run(inQuotes(gTool32) + L" list");
    EXPECT_EQ(r.exitCode, 0u);
    EXPECT_TRUE(contains(r.out, "Headphones (Brightwave Test Audio)")) << r.out;
    ASSERT_EQ(run(inQuotes(gTool32) + L" on").exitCode, 0u);
    EXPECT_TRUE(settingIs(KEY_WOW64_64KEY, L"BrightwaveEnabled", 1));
    EXPECT_TRUE(settingIs(KEY_WOW64_32KEY, L"BrightwaveEnabled", 1));
}
#endif

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already taken its own options out of argv, so the count covers the
    // program name and three or four paths.
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr,
                     "usage: config_test BRIGHTWAVE-CONFIG.exe SERVER.dll APOHOST.exe "
                     "[BRIGHTWAVE-CONFIG-32.exe]\n");
        return 2;
    }
    // Without the fifth argument gTool32 stays empty, which the 32-bit test checks for.
    if (argc == 5) {
        gTool32 = windowsPath(argv[4]);
    }
    gTool = windowsPath(argv[1]);
    gServer = windowsPath(argv[2]);
    gApohost = windowsPath(argv[3]);
    return RUN_ALL_TESTS();
}

// brightwave-config's finishing touches: devices of one name told apart by
// number, a warning from attach when the engine would have nothing to load,
// and status on a 32-bit Windows speaking of its one registry view.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "tests/tools/config/config_test_support.h"

using namespace config_test;

extern std::wstring gStatusTestTool;

namespace {

const wchar_t kDescription[] = L"{a45c254e-df1c-4efd-8020-67d146a850e0},2";
const wchar_t kAdapter[] = L"{026e516e-b814-414b-83cd-856d6fef4822},2";
const std::wstring kStreamSlot = L"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5";

RunResult tool(const std::wstring& arguments) {
    return run(inQuotes(gStatusTestTool) + L" " + arguments);
}

// A text property of a test device (its Properties store).
void setProperty(const wchar_t* device, const wchar_t* name, const std::wstring& text) {
    const std::wstring path =
        std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\") +
        device + L"\\Properties";
    HKEY key = nullptr;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key),
        ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

bool is64BitSystem() {
    BOOL wow64 = FALSE;
    return sizeof(void*) == 8 || (IsWow64Process(GetCurrentProcess(), &wow64) && wow64);
}

class ConfigFinishing : public ::testing::Test {
protected:
    void SetUp() override {
        removeTestDevicesAndSettings();
        writeTestDevices();
        setWineVersion(L"win10");
    }
    void TearDown() override {
        tool(L"detach --all");
        removeTestDevicesAndSettings();
    }
};

// The dock's speakers renamed to exactly the first speakers' name and
// adapter: the whole name is ambiguous, and list's number picks one.
TEST_F(ConfigFinishing, TwoDevicesOfOneNameAreChosenByNumber) {
    setProperty(kDock, kDescription, L"Speakers");
    setProperty(kDock, kAdapter, L"Brightwave Test Audio");
    const RunResult list = tool(L"list");
    ASSERT_EQ(list.exitCode, 0u);
    // Numbered in list's order; the test devices are written in this order.
    EXPECT_TRUE(contains(
        list.out, "1. {6A1F0B52-0C11-4E7E-9A1B-3C5D7E9F0A01}  Speakers (Brightwave Test Audio)"))
        << list.out;
    EXPECT_TRUE(contains(
        list.out, "3. {6A1F0B52-0C11-4E7E-9A1B-3C5D7E9F0A03}  Speakers (Brightwave Test Audio)"))
        << list.out;

    const RunResult byName = tool(L"attach \"Speakers (Brightwave Test Audio)\"");
    EXPECT_EQ(byName.exitCode, 1u);
    EXPECT_TRUE(contains(byName.err, "matches more than one device")) << byName.err;
    EXPECT_TRUE(contains(byName.err, "  1. {6A1F0B52-0C11-4E7E-9A1B-3C5D7E9F0A01}")) << byName.err;
    EXPECT_TRUE(contains(byName.err, "  3. {6A1F0B52-0C11-4E7E-9A1B-3C5D7E9F0A03}")) << byName.err;
    EXPECT_EQ(fxString(kSpeakers, kStreamSlot), std::wstring(kDriverEffect));

    const RunResult byNumber = tool(L"attach 1");
    EXPECT_EQ(byNumber.exitCode, 0u) << byNumber.err;
    EXPECT_EQ(fxString(kSpeakers, kStreamSlot), std::wstring(kOurClass));
    EXPECT_EQ(fxString(kDock, kStreamSlot), L"");
    // A number beyond the list names no device.
    const RunResult beyond = tool(L"attach 4");
    EXPECT_EQ(beyond.exitCode, 1u);
    EXPECT_TRUE(contains(beyond.err, "no playback device matches '4'")) << beyond.err;
}

TEST_F(ConfigFinishing, AttachWarnsWhenNoDllIsRegistered) {
    const RunResult attach = tool(std::wstring(L"attach ") + kSpeakers);
    EXPECT_EQ(attach.exitCode, 0u) << attach.err;
    EXPECT_TRUE(contains(attach.out, "warning: no ")) << attach.out;
    EXPECT_TRUE(contains(attach.out, "Brightwave DLL is registered")) << attach.out;
    EXPECT_TRUE(contains(attach.out, is64BitSystem() ? "no 64-bit" : "no 32-bit")) << attach.out;
}

TEST_F(ConfigFinishing, StatusSpeaksOfTheViewsTheSystemHas) {
    const RunResult status = tool(L"status");
    EXPECT_EQ(status.exitCode, 0u);
    EXPECT_TRUE(contains(status.out, "registered 32-bit DLL: none")) << status.out;
    EXPECT_EQ(contains(status.out, "64-bit"), is64BitSystem()) << status.out;
    EXPECT_EQ(contains(status.out, "(32-bit view)"), is64BitSystem()) << status.out;
}

}  // namespace

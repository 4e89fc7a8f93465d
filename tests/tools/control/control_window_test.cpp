// The control window run for real under Wine on an X server, driven with
// messages as a user's clicks would send them: after each control the
// registry is checked, and a screenshot of the state is asked for.
//
//   control_window_test BRIGHTWAVE.exe BRIGHTWAVE-CONFIG.exe SHOTS-DIR DPI
// The screenshots are taken outside Wine (run_window_test.sh): this program
// writes SHOTS-DIR/NAME.request holding the window's rectangle on the screen
// and waits for SHOTS-DIR/NAME.png.
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include <string>

#include "apo/status_publisher.h"
#include "identity/product.h"
#include "tests/support/test_main.h"
#include "tests/tools/config/config_test_support.h"
#include "tools/control/control_ids.h"

using namespace config_test;

namespace {

std::wstring gWindowExe;
std::wstring gConfigExe;
std::wstring gShots;
int gDpi = 96;
std::wstring gInstall;  // where the test puts the window and its helper
HWND gWindow = nullptr;
PROCESS_INFORMATION gProcess{};

const wchar_t kSettingsKey[] = BW_SETTINGS_KEY;
const std::wstring kStreamSlot = L"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5";

bool setting(REGSAM view, const wchar_t* name, DWORD& value) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!readMachineValue(kSettingsKey, name, view, type, data) || type != REG_DWORD ||
        data.size() != sizeof value) {
        return false;
    }
    memcpy(&value, data.data(), sizeof value);
    return true;
}

// Both registry views hold the value (a 32-bit prefix has one).
void expectSetting(const wchar_t* name, DWORD expected) {
    for (const REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
        DWORD value = 0xFFFF;
        EXPECT_TRUE(setting(view, name, value))
            << "no value " << std::string(name, name + wcslen(name));
        EXPECT_EQ(value, expected) << std::string(name, name + wcslen(name));
    }
}

void writeFile(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

HWND control(int id) { return GetDlgItem(gWindow, id); }

std::string text(int id) {
    wchar_t buffer[1024] = {};
    SendMessageW(control(id), WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer));
    std::string out;
    for (const wchar_t* p = buffer; *p != 0; ++p) {
        out += *p < 128 ? static_cast<char>(*p) : '?';
    }
    return out;
}

bool checked(int id) { return SendMessageW(control(id), BM_GETCHECK, 0, 0) == BST_CHECKED; }

// A click, as the button sends it: BM_CLICK returns once the window has
// handled the click, elevated helper run included.
void click(int id) {
    DWORD_PTR ignored = 0;
    ASSERT_NE(SendMessageTimeoutW(control(id), BM_CLICK, 0, 0, SMTO_NORMAL, 150000, &ignored), 0)
        << "the window did not answer a click within 150 s";
}

// The window's rectangle, or with wholeScreen the top left of the screen
// (where Wine without a window manager keeps the notification icons).
void screenshot(const std::string& state, bool wholeScreen = false) {
    Sleep(800);  // let the window paint what changed
    RECT r{};
    GetWindowRect(gWindow, &r);
    if (wholeScreen) {
        r = {0, 0, r.right + 40, r.bottom + 40};
    }
    const std::wstring name = gShots + L"\\" + std::to_wstring(gDpi * 100 / 96) + L"-" +
                              std::wstring(state.begin(), state.end());
    const std::wstring png = name + L".png";
    DeleteFileW(png.c_str());
    writeFile(name + L".request.tmp", std::to_string(r.right - r.left) + "x" +
                                          std::to_string(r.bottom - r.top) + "+" +
                                          std::to_string(r.left) + "+" + std::to_string(r.top));
    MoveFileW((name + L".request.tmp").c_str(), (name + L".request").c_str());
    for (int i = 0; i < 600 && GetFileAttributesW(png.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
        Sleep(100);
    }
    EXPECT_NE(GetFileAttributesW(png.c_str()), INVALID_FILE_ATTRIBUTES)
        << "no screenshot for " << state;
}

void setDpi(DWORD dpi) {
    HKEY key = nullptr;
    const BYTE* data = reinterpret_cast<const BYTE*>(&dpi);
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &key, nullptr) == ERROR_SUCCESS) {
        RegSetValueExW(key, L"LogPixels", 0, REG_DWORD, data, sizeof dpi);
        RegCloseKey(key);
    }
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                        L"System\\CurrentControlSet\\Hardware Profiles\\Current\\Software\\Fonts",
                        0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
        RegSetValueExW(key, L"LogPixels", 0, REG_DWORD, data, sizeof dpi);
        RegCloseKey(key);
    }
}

void install() {
    wchar_t programs[MAX_PATH];
    ExpandEnvironmentStringsW(L"%ProgramFiles%\\Brightwave", programs, MAX_PATH);
    gInstall = programs;
    CreateDirectoryW(gInstall.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(gWindowExe.c_str(), (gInstall + L"\\Brightwave.exe").c_str(), FALSE));
    ASSERT_TRUE(
        CopyFileW(gConfigExe.c_str(), (gInstall + L"\\brightwave-config.exe").c_str(), FALSE));
    writeFile(gInstall + L"\\README.md", "# Brightwave on Windows\n");
}

class ControlWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        removeTestDevicesAndSettings();
        writeTestDevices();
        // A Windows with the stream slot, where attach uses it.
        setWineVersion(L"win10");
        setDpi(static_cast<DWORD>(gDpi));
        install();
        STARTUPINFOW si{};
        si.cb = sizeof si;
        std::wstring commandLine = L"\"" + gInstall + L"\\Brightwave.exe\"";
        ASSERT_TRUE(CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                                   gInstall.c_str(), &si, &gProcess));
        for (int i = 0; i < 300 && gWindow == nullptr; ++i) {
            Sleep(100);
            gWindow = FindWindowW(BW_CONTROL_CLASS, nullptr);
        }
        ASSERT_NE(gWindow, nullptr) << "the window did not appear";
        SetWindowPos(gWindow, HWND_TOP, 40, 60, 0, 0, SWP_NOSIZE);
        Sleep(1500);
    }
    static void TearDownTestSuite() {
        if (gWindow != nullptr) {
            PostMessageW(gWindow, WM_COMMAND, IDM_BW_QUIT, 0);
        }
        if (gProcess.hProcess != nullptr) {
            if (WaitForSingleObject(gProcess.hProcess, 20000) != WAIT_OBJECT_0) {
                ADD_FAILURE() << "the window did not quit from its tray menu command";
                TerminateProcess(gProcess.hProcess, 1);
            }
            CloseHandle(gProcess.hProcess);
            CloseHandle(gProcess.hThread);
        }
        removeTestDevicesAndSettings();
    }
};

// The tests run in this order and build on each other, as a user's session
// would.
TEST_F(ControlWindowTest, StartsShowingTheRegistryAndTheDevices) {
    EXPECT_FALSE(checked(IDC_BW_ENABLED));
    EXPECT_FALSE(checked(IDC_BW_LIMITER));
    EXPECT_FALSE(checked(IDC_BW_NOISE_GUARD));
    EXPECT_EQ(SendMessageW(control(IDC_BW_STRENGTH), TBM_GETPOS, 0, 0), BW_STRENGTH_FULL);
    EXPECT_EQ(text(IDC_BW_STRENGTH_TEXT), "100 %");
    // The three test devices, the active two first.
    EXPECT_EQ(SendMessageW(control(IDC_BW_DEVICES), LVM_GETITEMCOUNT, 0, 0), 3);
    EXPECT_FALSE(IsWindowEnabled(control(IDC_BW_RESTART)));
    screenshot("initial");
    screenshot("initial-screen", true);
}

TEST_F(ControlWindowTest, SwitchNoiseGuardAndLimiterWriteBothViews) {
    click(IDC_BW_ENABLED);
    expectSetting(BW_SWITCH_VALUE, 1);
    EXPECT_TRUE(checked(IDC_BW_ENABLED));
    EXPECT_EQ(text(IDC_BW_MESSAGE), "Brightwave is on.");
    // The notification icon shows the switch: blue here, grey in "initial".
    screenshot("switched-on-screen", true);

    click(IDC_BW_NOISE_GUARD);
    expectSetting(BW_NOISE_GUARD_VALUE, 1);
    EXPECT_TRUE(checked(IDC_BW_NOISE_GUARD));

    click(IDC_BW_LIMITER);
    expectSetting(BW_LIMITER_VALUE, 1);
    EXPECT_TRUE(checked(IDC_BW_LIMITER));
    // The limiter changes at the next stream: said, and the restart offered.
    EXPECT_NE(text(IDC_BW_NOTE).find("next stream"), std::string::npos) << text(IDC_BW_NOTE);
    EXPECT_TRUE(IsWindowEnabled(control(IDC_BW_RESTART)));
    screenshot("limiter-on");

    click(IDC_BW_ENABLED);
    expectSetting(BW_SWITCH_VALUE, 0);
    EXPECT_FALSE(checked(IDC_BW_ENABLED));
    click(IDC_BW_ENABLED);
    expectSetting(BW_SWITCH_VALUE, 1);
}

TEST_F(ControlWindowTest, StrengthIsWrittenWhenTheSliderIsLetGo) {
    HWND track = control(IDC_BW_STRENGTH);
    SendMessageW(track, TBM_SETPOS, TRUE, 40);
    // While dragging nothing is written (no prompt per step).
    SendMessageW(gWindow, WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, 40),
                 reinterpret_cast<LPARAM>(track));
    DWORD value = 0;
    EXPECT_FALSE(setting(KEY_WOW64_64KEY, BW_STRENGTH_VALUE, value));
    EXPECT_EQ(text(IDC_BW_STRENGTH_TEXT), "40 %");
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(gWindow, WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0),
                        reinterpret_cast<LPARAM>(track), SMTO_NORMAL, 150000, &ignored);
    expectSetting(BW_STRENGTH_VALUE, 40);
    EXPECT_EQ(SendMessageW(track, TBM_GETPOS, 0, 0), 40);
    screenshot("strength-40");
}

TEST_F(ControlWindowTest, AttachShowsWorkingFromTheStatusRecordAndDetachRestores) {
    const std::wstring driverEffect = fxString(kSpeakers, kStreamSlot);
    HWND list = control(IDC_BW_DEVICES);
    SetFocus(list);
    SendMessageW(list, WM_KEYDOWN, VK_HOME, 0);
    SendMessageW(list, WM_KEYUP, VK_HOME, 0);
    EXPECT_EQ(SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED), 0);
    ASSERT_TRUE(IsWindowEnabled(control(IDC_BW_ATTACH)));
    EXPECT_FALSE(IsWindowEnabled(control(IDC_BW_DETACH)));
    click(IDC_BW_ATTACH);
    EXPECT_EQ(fxString(kSpeakers, kStreamSlot), std::wstring(kOurClass));
    EXPECT_NE(text(IDC_BW_MESSAGE).find("Attached to Speakers"), std::string::npos)
        << text(IDC_BW_MESSAGE);
    EXPECT_TRUE(IsWindowEnabled(control(IDC_BW_DETACH)));
    screenshot("attached");

    // An effect object on the device publishes its status; the window shows
    // it at its next refresh.
    StatusPublisher publisher;
    StatusSnapshot s;
    const std::wstring device = std::wstring(L"{0.0.0.00000000}.") + kSpeakers;
    s.device = device.c_str();
    s.rate = 48000;
    s.channels = 2;
    s.bitsPerSample = 32;
    s.isFloat = true;
    s.state = BW_STATE_PROCESSING;
    s.periods = 500;
    s.processed = 500;
    s.liftDb = 7.2f;
    ASSERT_TRUE(publisher.publish(s));
    click(IDC_BW_REFRESH);
    screenshot("working");
    publisher.release();

    click(IDC_BW_DETACH);
    EXPECT_EQ(fxString(kSpeakers, kStreamSlot), driverEffect);
    EXPECT_FALSE(IsWindowEnabled(control(IDC_BW_DETACH)));
}

TEST_F(ControlWindowTest, AFailedHelperRunIsSaidAndChangesNothing) {
    const std::wstring helper = gInstall + L"\\brightwave-config.exe";
    const std::wstring aside = gInstall + L"\\brightwave-config.aside";
    ASSERT_TRUE(MoveFileW(helper.c_str(), aside.c_str()));
    click(IDC_BW_NOISE_GUARD);
    MoveFileW(aside.c_str(), helper.c_str());
    expectSetting(BW_NOISE_GUARD_VALUE, 1);
    EXPECT_TRUE(checked(IDC_BW_NOISE_GUARD));
    EXPECT_NE(text(IDC_BW_MESSAGE).find("Not changed"), std::string::npos) << text(IDC_BW_MESSAGE);
    EXPECT_NE(text(IDC_BW_MESSAGE).find("missing"), std::string::npos) << text(IDC_BW_MESSAGE);
    screenshot("helper-missing");

    // A helper that runs and fails: restarting the audio service, which this
    // prefix does not have (brightwave-config's exit code 3).
    click(IDC_BW_RESTART);
    EXPECT_NE(text(IDC_BW_MESSAGE).find("did not restart"), std::string::npos)
        << text(IDC_BW_MESSAGE);
    EXPECT_TRUE(IsWindowEnabled(control(IDC_BW_RESTART)));
}

// The links say what is missing rather than open nothing.
TEST_F(ControlWindowTest, LogAndGuideLinksSayWhatIsMissing) {
    click(IDC_BW_LOG);
    EXPECT_NE(text(IDC_BW_MESSAGE).find("The debug log is off"), std::string::npos)
        << text(IDC_BW_MESSAGE);
    const std::wstring guide = gInstall + L"\\README.md";
    ASSERT_TRUE(DeleteFileW(guide.c_str()));
    click(IDC_BW_GUIDE);
    writeFile(guide, "# Brightwave on Windows\n");
    EXPECT_NE(text(IDC_BW_MESSAGE).find("README.md is missing"), std::string::npos)
        << text(IDC_BW_MESSAGE);
}

TEST_F(ControlWindowTest, ClosingHidesToTheTrayAndASecondStartShowsIt) {
    SendMessageW(gWindow, WM_CLOSE, 0, 0);
    Sleep(300);
    EXPECT_FALSE(IsWindowVisible(gWindow));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION second{};
    std::wstring commandLine = L"\"" + gInstall + L"\\Brightwave.exe\"";
    ASSERT_TRUE(CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                               gInstall.c_str(), &si, &second));
    EXPECT_EQ(WaitForSingleObject(second.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(second.hProcess);
    CloseHandle(second.hThread);
    for (int i = 0; i < 50 && !IsWindowVisible(gWindow); ++i) {
        Sleep(100);
    }
    EXPECT_TRUE(IsWindowVisible(gWindow));
}

}  // namespace

int testProgramSetUp(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr,
                "usage: control_window_test BRIGHTWAVE.exe BRIGHTWAVE-CONFIG.exe SHOTS DPI\n");
        return 2;
    }
    gWindowExe = windowsPath(argv[1]);
    gConfigExe = windowsPath(argv[2]);
    gShots = windowsPath(argv[3]);
    gDpi = atoi(argv[4]);
    return 0;
}

// "Is it working?" under Wine: the status record written by one process and
// read by another (also across widths in a 64-bit prefix), what
// brightwave-config status says of it, and doctor on a prefix whose chain is
// whole, then broken one link at a time.
//
//   status_test BRIGHTWAVE-CONFIG.exe SERVER.dll STATUS-WRITER.exe FAKE-AUDIO-SERVICE.exe
//               [STATUS-WRITER-32.exe]
#include <gtest/gtest.h>

#include <windows.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "apo/status_publisher.h"
#include "identity/product.h"
#include "tests/support/test_main.h"
#include "tests/tools/config/config_test_support.h"
#include "tools/config/status_reader.h"

using namespace config_test;

// brightwave-config, for the tests of config_finishing_test.cpp.
std::wstring gStatusTestTool;

namespace {

// testProgramSetUp fills these from the command line. gWriter32 stays empty when no 32-bit writer
// is given, and WrittenByTheOtherWidth skips on that.
std::wstring gTool;
std::wstring gServer;
std::wstring gWriter;
std::wstring gService;
std::wstring gWriter32;

// Attached speakers hold kOurClass in this slot. The doctor cases put kDriverEffect there to undo
// the attachment.
const std::wstring kStreamSlot = L"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5";
const std::wstring kPreMixSlot = L"{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},1";
// Store and value name in one string, parted by the backslash. setDeviceBinary splits it there
// itself, while readDeviceValue takes the two apart, so its callers cut the store off first.
const std::wstring kFormat = L"Properties\\{f19f064d-082c-4e27-bc73-6882a1bb8e4c},0";
// A DWORD in the FxProperties store: 1 breaks doctor's link 3 and 0 mends it.
const wchar_t kDisableSysFx[] = L"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},5";

// The registry names a playback device by its bare GUID, but the status record holds the audio
// engine's endpoint id, which has this prefix for render devices. What is published or looked up
// in the record must go through here.
std::wstring engineId(const wchar_t* device) { return std::wstring(L"{0.0.0.00000000}.") + device; }

RunResult tool(const std::wstring& arguments) { return run(inQuotes(gTool) + L" " + arguments); }

// A writer process that publishes until stopped.
class Writer {
public:
    // The event's name joins this process's id and a counter, so neither a second Writer nor a
    // parallel run of the tests can stop this one. A failed start is not reported here; callers
    // ask started().
    Writer(const std::wstring& exe, const std::wstring& device, int state, int reason, int rate,
           const wchar_t* lift, const wchar_t* periods) {
        static int counter = 0;
        m_event = L"Local\\BwStatusWriterStop" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                  std::to_wstring(++counter);
        // This handle stays open until the writer has ended, so a stop signalled before the writer
        // has even opened the event is still there when it does.
        m_stop = CreateEventW(nullptr, TRUE, FALSE, m_event.c_str());
        // The words follow status_writer's argv[1] to argv[7] in order. Only the program's path is
        // quoted, so device, lift and periods must hold no spaces.
        std::wstring line = inQuotes(exe) + L" " + m_event + L" " + device + L" " +
                            std::to_wstring(state) + L" " + std::to_wstring(reason) + L" " +
                            std::to_wstring(rate) + L" " + lift + L" " + periods;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        // CreateProcessW may change the command line in place, so it gets the string's own
        // writable buffer and not c_str().
        m_started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &si, &m_process) != FALSE;
    }
    // Ends the writer also when a failed ASSERT leaves the test early. After an explicit stop() it
    // does nothing more.
    ~Writer() { stop(); }
    bool started() const { return m_started; }
    // Sets the event and waits for the writer's end; its exit code.
    DWORD stop() {
        // Returned when the writer never started or was already stopped. status_writer itself ends
        // with 0, 1 or 2, so this value cannot be mistaken for its result.
        DWORD code = 0xFFFFFFFF;
        if (m_started) {
            SetEvent(m_stop);
            // The exit code means something only once the process has ended. If the 30 seconds run
            // out, GetExitCodeProcess gives STILL_ACTIVE (259), which fails a caller that expects
            // 0.
            WaitForSingleObject(m_process.hProcess, 30000);
            GetExitCodeProcess(m_process.hProcess, &code);
            CloseHandle(m_process.hProcess);
            CloseHandle(m_process.hThread);
            m_started = false;
        }
        if (m_stop != nullptr) {
            CloseHandle(m_stop);
            m_stop = nullptr;
        }
        return code;
    }

private:
    std::wstring m_event;
    HANDLE m_stop = nullptr;
    PROCESS_INFORMATION m_process{};
    bool m_started = false;
};

// Waits until the record holds an entry for the device (or 20 s pass).
bool waitForEntry(const std::wstring& device, bwconfig::StatusEntry& found) {
    // CreateProcessW returns before the writer has published anything, so the first looks may find
    // nothing. On a timeout found is left as it was.
    for (int i = 0; i < 200; ++i) {
        for (const bwconfig::StatusEntry& e : bwconfig::readStatus().entries) {
            if (e.device == device) {
                found = e;
                return true;
            }
        }
        Sleep(100);
    }
    return false;
}

// A single look without waiting, for use once the writer is known to have ended.
bool hasEntry(const std::wstring& device) {
    for (const bwconfig::StatusEntry& e : bwconfig::readStatus().entries) {
        if (e.device == device) {
            return true;
        }
    }
    return false;
}

// Each test gets freshly written devices, because status reports an object by its device's name
// and needs the registry entries to find it.
class StatusRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        removeTestDevicesAndSettings();
        writeTestDevices();
    }
    void TearDown() override { removeTestDevicesAndSettings(); }

    // Besides the five values passed here, the checks rely on what status_writer sets itself: 2
    // channels, 32-bit float, limiter on and strength 80.
    void roundTrip(const std::wstring& writer) {
        const std::wstring device = engineId(kSpeakers);
        Writer w(writer, device, BW_STATE_PROCESSING, BW_REASON_NONE, 48000, L"7.24", L"1000");
        ASSERT_TRUE(w.started());
        bwconfig::StatusEntry e;
        ASSERT_TRUE(waitForEntry(device, e));
        EXPECT_EQ(e.state, BW_STATE_PROCESSING);
        EXPECT_EQ(e.reason, BW_REASON_NONE);
        EXPECT_EQ(e.rate, 48000u);
        EXPECT_EQ(e.channels, 2u);
        EXPECT_EQ(e.bitsPerSample, 32u);
        EXPECT_TRUE(e.isFloat);
        EXPECT_TRUE(e.limiter);
        EXPECT_FALSE(e.noiseGuard);
        EXPECT_EQ(e.strength, 80u);
        EXPECT_TRUE(e.liftKnown);
        // The writer holds the lift as a float, and 7.24 as a float is about 2.3e-7 too small to
        // equal the double. The comparison holds only because the value is rounded to a decimal
        // step on its way through the record.
        EXPECT_DOUBLE_EQ(e.liftDb, 7.24);
        // The count starts at 1000 and grows with each publication, so the reader may see any
        // later value.
        EXPECT_GE(e.periods, 1000u);
        // The writer raises both counts together and keeps processed one behind, as in 999 and
        // 1000. A reading that mixed two publications would break this.
        EXPECT_EQ(e.processed + 1, e.periods);
        // The writer publishes every 200 ms, so a live entry is well under two seconds old.
        EXPECT_LE(e.secondsAgo, 2u);
        EXPECT_NE(e.processId, GetCurrentProcessId());

        const RunResult status = tool(L"status");
        EXPECT_EQ(status.exitCode, 0u);
        // Status shows whole decibels: 7.24 becomes +7.
        EXPECT_TRUE(contains(
            status.out, "Speakers (Brightwave Test Audio): processing 48000 Hz, lifting +7 dB"))
            << status.out;
        // A writer's end frees its slot.
        EXPECT_EQ(w.stop(), 0u);
        // stop() has waited for the process to end, and the writer releases its slot before that,
        // so no polling is needed.
        EXPECT_FALSE(hasEntry(device));
    }
};

TEST_F(StatusRecordTest, WrittenByOneProcessReadByAnother) { roundTrip(gWriter); }

// The same checks with the 32-bit writer: a field whose size or place depended on the pointer
// width would come back wrong.
TEST_F(StatusRecordTest, WrittenByTheOtherWidth) {
    if (gWriter32.empty()) {
        GTEST_SKIP() << "a 32-bit prefix has one width";
    }
    roundTrip(gWriter32);
}

// What status says of each state, the objects listed by device name.
TEST_F(StatusRecordTest, StatusNamesWhyAStreamPassesThrough) {
    // Lifts are rounded to the nearest decibel, so -1.6 reads -2. The quiet case takes its lift
    // from liftDb itself, which gives NaN for so little input, and status puts that into words
    // instead of a number.
    const struct {
        BwStatusState state;
        BwStatusReason reason;
        uint32_t rate;
        float lift;
        const char* text;
    } cases[] = {
        {BW_STATE_PASSING_THROUGH, BW_REASON_SWITCH_OFF, 48000, 0.0f,
         "passing through 48000 Hz: the switch is off"},
        {BW_STATE_PASSING_THROUGH, BW_REASON_RAW_MODE, 48000, 0.0f,
         "passing through 48000 Hz: the application asked for the RAW mode"},
        {BW_STATE_PASSING_THROUGH, BW_REASON_UNSUPPORTED_RATE, 96000, 0.0f,
         "passing through 96000 Hz: the rate is not 44100 or 48000 Hz"},
        {BW_STATE_PASSING_THROUGH, BW_REASON_SHARE_MODE, 48000, 0.0f,
         "passing through 48000 Hz: an exclusive-mode stream"},
        {BW_STATE_PROCESSING, BW_REASON_NONE, 44100, -1.6f, "processing 44100 Hz, lifting -2 dB"},
        {BW_STATE_PROCESSING, BW_REASON_NONE, 44100, liftDb(0, 1e-9, 0, 1e-9, 48000),
         "processing 44100 Hz, quiet input (no lift measured)"},
        {BW_STATE_IDLE, BW_REASON_NONE, 0, 0.0f, "idle (no stream)"},
    };
    const std::wstring device = engineId(kHeadphones);
    for (const auto& c : cases) {
        // One publisher per case, alive while the tool runs. It goes at the end of the round, so
        // the next case starts with no entry left over, and after the last one status finds no
        // object at all.
        StatusPublisher publisher;
        StatusSnapshot s;
        s.device = device.c_str();
        s.state = c.state;
        s.reason = c.reason;
        s.rate = c.rate;
        s.liftDb = c.lift;
        ASSERT_TRUE(publisher.publish(s));
        const RunResult status = tool(L"status");
        EXPECT_TRUE(contains(
            status.out, (std::string("Headphones (Brightwave Test Audio): ") + c.text).c_str()))
            << c.text << "\n"
            << status.out;
    }
    EXPECT_TRUE(contains(tool(L"status").out, "streams: no Brightwave object is running"));
}

// The arguments are input energy before and after, output energy before and after, and the number
// of frames. The first line has input growing by 1 and output by 10, a ratio of 10 or 10 dB; the
// second has 1 against 4, about -6.02 dB.
TEST(StatusLift, ComesFromThePowerOfOutputAgainstInput) {
    EXPECT_FLOAT_EQ(liftDb(1.0, 2.0, 3.0, 13.0, 1000), 10.0f);
    EXPECT_FLOAT_EQ(liftDb(0.0, 4.0, 0.0, 1.0, 1000), -6.0206f);
    // Near silence and a stream that did not move say nothing.
    EXPECT_TRUE(std::isnan(liftDb(0.0, 1e-5, 0.0, 1.0, 1000)));
    EXPECT_TRUE(std::isnan(liftDb(5.0, 5.0, 5.0, 5.0, 0)));
    // Output that gained nothing would give the logarithm of zero, minus infinity; NaN is expected
    // instead.
    EXPECT_TRUE(std::isnan(liftDb(0.0, 4.0, 0.0, 0.0, 1000)));
}

// ---------------------------------------------------------------- doctor

void setDeviceDword(const wchar_t* device, const wchar_t* store, const wchar_t* name, DWORD v) {
    HKEY key = nullptr;
    const std::wstring path =
        std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\") +
        device + L"\\" + store;
    // Creates the store if the device has none yet, where setDeviceBinary needs it to exist. The
    // 64-bit view is named so that a 32-bit build writes to the same keys and is not redirected.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(key);
}

// The name must have the form of kFormat, store, backslash, value: the part before the first
// backslash picks the key, the rest is the value's name.
void setDeviceBinary(const wchar_t* device, const std::wstring& name,
                     const std::vector<BYTE>& data) {
    const size_t slash = name.find(L'\\');
    HKEY key = nullptr;
    const std::wstring path =
        std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\") +
        device + L"\\" + name.substr(0, slash);
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key),
        ERROR_SUCCESS);
    RegSetValueExW(key, name.substr(slash + 1).c_str(), 0, REG_BINARY, data.data(),
                   static_cast<DWORD>(data.size()));
    RegCloseKey(key);
}

// Returns true only once the service has reached the wanted state. It is false if there is no such
// service, if the request is refused, as when starting one that already runs, or if the state is
// not reached in time.
bool serviceControl(bool start) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(manager, L"Audiosrv", SERVICE_ALL_ACCESS);
    bool ok = false;
    SERVICE_STATUS status{};
    if (service != nullptr) {
        ok = start ? StartServiceW(service, 0, nullptr) != FALSE
                   : ControlService(service, SERVICE_CONTROL_STOP, &status) != FALSE;
        const DWORD wanted = start ? SERVICE_RUNNING : SERVICE_STOPPED;
        // Both requests return while the service may still be pending, and doctor could then meet
        // a state in between. 100 looks 100 ms apart allow about 10 seconds.
        for (int i = 0; ok && i < 100; ++i) {
            if (QueryServiceStatus(service, &status) && status.dwCurrentState == wanted) {
                break;
            }
            Sleep(100);
        }
        ok = ok && status.dwCurrentState == wanted;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return ok;
}

// The chain is built once for the suite and shared, so a test that breaks a link must mend it
// before it ends.
class DoctorTest : public ::testing::Test {
protected:
    static std::wstring installedDll() {
        wchar_t folder[MAX_PATH];
        ExpandEnvironmentStringsW(L"%ProgramFiles%\\Brightwave", folder, MAX_PATH);
        // The two literals are joined at compile time, so BW_WIDE must yield a string literal.
        return std::wstring(folder) + L"\\" BW_WIDE(BW_MODULE_FILE_NAME);
    }
    static void SetUpTestSuite() {
        removeTestDevicesAndSettings();
        writeTestDevices();
        setWineVersion(L"win10");
        const std::wstring dll = installedDll();
        // The result is ignored because an existing folder also counts as failure. If the folder
        // is really absent, the copy below fails.
        CreateDirectoryW(dll.substr(0, dll.find_last_of(L'\\')).c_str(), nullptr);
        // The copy is what gets registered, so the case for link 1 can move it aside without
        // touching the built DLL.
        ASSERT_TRUE(CopyFileW(gServer.c_str(), dll.c_str(), FALSE));
        ASSERT_EQ(run(L"regsvr32.exe /s " + inQuotes(dll)).exitCode, 0u);
        const RunResult attach = tool(std::wstring(L"attach ") + kSpeakers);
        ASSERT_EQ(attach.exitCode, 0u) << attach.err;
        ASSERT_EQ(tool(L"on").exitCode, 0u);
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = CreateServiceW(
            manager, L"Audiosrv", L"Windows Audio (test stand-in)", SERVICE_ALL_ACCESS,
            SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
            inQuotes(gService).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        // CreateServiceW fails if the prefix already has a service of this name, and the suite's
        // setup stops here.
        ASSERT_NE(service, nullptr) << GetLastError();
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        ASSERT_TRUE(serviceControl(true));
        publisher = new StatusPublisher();
        publishSpeakers();
    }
    static void TearDownTestSuite() {
        delete publisher;
        publisher = nullptr;
        // Stopped before it is deleted: a running service is only marked for deletion and keeps
        // its name, which would make the next CreateServiceW fail.
        serviceControl(false);
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = OpenServiceW(manager, L"Audiosrv", DELETE);
        DeleteService(service);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        // Detaching comes while the test devices and the registered DLL are still there.
        tool(L"detach --all");
        run(L"regsvr32.exe /s /u " + inQuotes(installedDll()));
        removeTestDevicesAndSettings();
    }
    // Serves both the setup and the mending of link 7, where it publishes again after release()
    // gave the slot up.
    static void publishSpeakers() {
        // Static, so that the pointer passed in the snapshot stays valid after this returns.
        static const std::wstring device = engineId(kSpeakers);
        StatusSnapshot s;
        s.device = device.c_str();
        s.state = BW_STATE_PROCESSING;
        s.rate = 48000;
        s.liftDb = 6.6f;
        ASSERT_TRUE(publisher->publish(s));
    }
    static StatusPublisher* publisher;
};

StatusPublisher* DoctorTest::publisher = nullptr;

TEST_F(DoctorTest, AWholeChainPassesEveryLink) {
    const RunResult doctor = tool(L"doctor");
    EXPECT_EQ(doctor.exitCode, 0u) << doctor.out << doctor.err;
    EXPECT_TRUE(contains(doctor.out, "every link is whole")) << doctor.out;
    EXPECT_TRUE(contains(doctor.out,
                         " 7  ok      loaded on Speakers (Brightwave Test Audio): "
                         "processing 48000 Hz, lifting +7 dB"))
        << doctor.out;
}

// Each link broken in turn: doctor stops at it with its exit code, names it
// with a remedy, and passes again once it is mended.
TEST_F(DoctorTest, NamesTheFirstBrokenLinkWithItsRemedy) {
    const std::wstring dll = installedDll();
    // Both formats are read while the chain is whole: the headphones' 96000 Hz one breaks link 4
    // on the speakers, and the speakers' own bytes mend it.
    std::vector<BYTE> speakersFormat;
    std::vector<BYTE> headphonesFormat;
    DWORD type = 0;
    ASSERT_TRUE(readDeviceValue(kSpeakers, L"Properties", kFormat.substr(kFormat.find(L'\\') + 1),
                                type, speakersFormat));
    ASSERT_TRUE(readDeviceValue(kHeadphones, L"Properties", kFormat.substr(kFormat.find(L'\\') + 1),
                                type, headphonesFormat));
    const struct {
        int link;
        const char* named;   // in the BROKEN line
        const char* remedy;  // in the remedy line
        std::function<void()> breakIt;
        std::function<void()> mend;
    } cases[] = {
        {1, "is missing", "regsvr32", [&] { MoveFileW(dll.c_str(), (dll + L".aside").c_str()); },
         [&] { MoveFileW((dll + L".aside").c_str(), dll.c_str()); }},
        {2, "Brightwave is not attached to Speakers", "brightwave-config attach",
         [] { setDeviceString(kSpeakers, kStreamSlot, kDriverEffect); },
         [] { setDeviceString(kSpeakers, kStreamSlot, kOurClass); }},
        {2, "pre-mix slot", "detach",
         [] {
             // The stream slot must lose the class too, so that the pre-mix slot is the only place
             // where doctor can find it.
             setDeviceString(kSpeakers, kStreamSlot, kDriverEffect);
             setDeviceString(kSpeakers, kPreMixSlot, kOurClass);
         },
         [] {
             deleteDeviceValue(kSpeakers, kPreMixSlot);
             setDeviceString(kSpeakers, kStreamSlot, kOurClass);
         }},
        {3, "audio enhancements are disabled", "Enable audio enhancements",
         [] { setDeviceDword(kSpeakers, L"FxProperties", kDisableSysFx, 1); },
         [] { setDeviceDword(kSpeakers, L"FxProperties", kDisableSysFx, 0); }},
        {4, "96000 Hz", "48000 Hz", [&] { setDeviceBinary(kSpeakers, kFormat, headphonesFormat); },
         [&] { setDeviceBinary(kSpeakers, kFormat, speakersFormat); }},
        {5, "the switch", "brightwave-config on", [] { tool(L"off"); }, [] { tool(L"on"); }},
        {6, "the audio service (Audiosrv) is not running", "restart-audio",
         [] { ASSERT_TRUE(serviceControl(false)); }, [] { ASSERT_TRUE(serviceControl(true)); }},
        {7, "no Brightwave object ran on Speakers", "exclusive mode", [] { publisher->release(); },
         [] { publishSpeakers(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("link " + std::to_string(c.link) + ": " + c.named);
        c.breakIt();
        const RunResult doctor = tool(L"doctor");
        // Mended before anything is checked, because a failing ASSERT below would leave the chain
        // broken for the tests that follow.
        c.mend();
        // The exit code is 10 plus the link's number, so a break at link 4 ends with 14.
        EXPECT_EQ(doctor.exitCode, static_cast<DWORD>(10 + c.link)) << doctor.out << doctor.err;
        const std::string broken = " " + std::to_string(c.link) + "  BROKEN  ";
        // The name and the remedy are searched from this line on, so text in the lines of earlier
        // links cannot satisfy them.
        const size_t at = doctor.out.find(broken);
        ASSERT_NE(at, std::string::npos) << doctor.out;
        EXPECT_NE(doctor.out.find(c.named, at), std::string::npos) << doctor.out;
        EXPECT_NE(doctor.out.find("remedy:", at), std::string::npos) << doctor.out;
        EXPECT_NE(doctor.out.find(c.remedy, at), std::string::npos) << doctor.out;
        // Every link before it was checked and whole; none after it was.
        for (int link = 1; link < c.link; ++link) {
            EXPECT_TRUE(contains(doctor.out, (" " + std::to_string(link) + "  ok").c_str()))
                << doctor.out;
        }
        EXPECT_FALSE(contains(doctor.out, (" " + std::to_string(c.link + 1) + "  ").c_str()))
            << doctor.out;
        // Shows that the next case starts from a whole chain, so a poor mend is blamed on its own
        // link.
        EXPECT_EQ(tool(L"doctor").exitCode, 0u) << "not mended after link " << c.link;
    }
}

TEST_F(DoctorTest, NoDeviceAttachedAndAnUnknownDevice) {
    // An unknown name ends with 2, outside the 11 to 17 of the links, so a script can tell it from
    // a broken chain.
    const RunResult unknown = tool(L"doctor Nowhere");
    EXPECT_EQ(unknown.exitCode, 2u);
    EXPECT_TRUE(contains(unknown.err, "no playback device matches 'Nowhere'")) << unknown.err;
    // A device named that has no Brightwave: link 2.
    const RunResult headphones = tool(L"doctor Headphones");
    EXPECT_EQ(headphones.exitCode, 12u) << headphones.out;
}

}  // namespace

int testProgramSetUp(int argc, char** argv) {
    // argc counts the program's own name, so this means four or five paths.
    if (argc != 5 && argc != 6) {
        fprintf(
            stderr,
            "usage: status_test CONFIG.exe SERVER.dll WRITER.exe SERVICE.exe [WRITER-32.exe]\n");
        return 2;
    }
    gTool = windowsPath(argv[1]);
    // gTool has internal linkage, so config_finishing_test.cpp cannot see it and reads this copy.
    gStatusTestTool = gTool;
    gServer = windowsPath(argv[2]);
    gWriter = windowsPath(argv[3]);
    gService = windowsPath(argv[4]);
    if (argc == 6) {
        gWriter32 = windowsPath(argv[5]);
    }
    return 0;
}

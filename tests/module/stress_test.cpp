// The registered server under load, created through COM the way the audio
// engine creates it: several threads create, initialise, lock, process and
// release objects for a fixed number of rounds, while others rewrite the
// settings key (the enable switch, "Log", "Limiter", unrelated values,
// subkeys made and deleted) and one asks COM to unload unused libraries
// without delay, over and over. COM unloads the DLL whenever DllCanUnloadNow
// answers S_OK, so a release whose code still runs after the module's lock
// count reached zero crashes the program here.
//
// Checked: every buffer comes out written (processed or passed through, never
// the stale fill it went in with) and finite; every call succeeds; nothing
// (thread, handle, object) is left afterwards and the server can unload.
// Printed: the worst release, the worst APOProcess with several streams at
// once, how often the library was unloaded.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/audio_engine/apo_sdk.h"
#include "tests/module/server_test_support.h"
#include "tests/support/process_counts.h"

using namespace server_test;
using testsupport::handleCount;
using testsupport::threadCount;

namespace {

constexpr wchar_t kModuleName[] = L"UlmKORDEXAPODLL.dll";
constexpr wchar_t kSettingsKey[] = L"SOFTWARE\\Ulmaren\\Sonavire\\Brightwave";
// The test's load; BW_STRESS_THREADS and BW_STRESS_ROUNDS raise it for a long
// run by hand.
int fromEnvironment(const char* name, int fallback) {
    const char* text = getenv(name);
    const int value = text != nullptr ? atoi(text) : 0;
    return value > 0 ? value : fallback;
}
const int kObjectThreads = fromEnvironment("BW_STRESS_THREADS", 4);
const int kRounds = fromEnvironment("BW_STRESS_ROUNDS", 12);
constexpr UINT32 kPeriodFrames = 480;
constexpr int kPeriodsPerRound = 24;
constexpr float kStale = 9.0f;
constexpr DWORD kSystemHandleSlack = 2;

const GUID kDefaultMode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;

using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();

// COM itself has a race that no server can close: it looks the library up
// under the apartment's lock but calls DllGetClassObject after leaving it,
// while CoFreeUnusedLibrariesEx asks DllCanUnloadNow and frees the library
// under that lock. A creation that starts just as the last object has gone
// can therefore meet an unloaded library (the server's lock count was zero,
// and rightly so, when it was asked). Creations hold this shared and the
// unloader holds it alone, so that only that race is kept out: every other
// call, and each release above all, still meets the unloader.
SRWLOCK g_creation = SRWLOCK_INIT;

double nowMs() {
    static const double ticksPerMs = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart) / 1000.0;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / ticksPerMs;
}

// Raises `worst` to `value` if it is larger.
void raise(std::atomic<double>& worst, double value) {
    double seen = worst.load();
    while (value > seen && !worst.compare_exchange_weak(seen, value)) {
    }
}

WAVEFORMATEXTENSIBLE floatStereo(DWORD rate) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = 2;
    f.Format.nSamplesPerSec = rate;
    f.Format.nBlockAlign = 8;
    f.Format.nAvgBytesPerSec = rate * 8;
    f.Format.wBitsPerSample = 32;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 32;
    f.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return f;
}

template <class I>
void release(I*& p) {
    if (p != nullptr)
        p->Release();
    p = nullptr;
}

struct Totals {
    std::atomic<int> objects{0};
    std::atomic<int> buffers{0};
    std::atomic<int> failures{0};
    std::atomic<int> staleSamples{0};
    std::atomic<int> badSamples{0};
    std::atomic<double> worstReleaseMs{0.0};
    std::atomic<double> worstProcessMs{0.0};
    std::atomic<int> streamsNow{0};
    std::atomic<int> mostStreams{0};
};

void fail(Totals& totals, const char* what, HRESULT hr) {
    if (totals.failures.fetch_add(1) < 10)
        std::fprintf(stderr, "%s failed: 0x%08lx\n", what, static_cast<unsigned long>(hr));
}

// One object's life: create, initialise, negotiate, lock, process periods of
// a sine (in place on odd rounds), unlock, release.
void objectLife(Totals& totals, int thread, int round) {
    IAudioProcessingObject* apo = nullptr;
    AcquireSRWLockShared(&g_creation);
    HRESULT hr = CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER,
                                  __uuidof(IAudioProcessingObject), reinterpret_cast<void**>(&apo));
    ReleaseSRWLockShared(&g_creation);
    if (FAILED(hr)) {
        fail(totals, "CoCreateInstance", hr);
        return;
    }
    totals.objects.fetch_add(1);
    IAudioProcessingObjectRT* rt = nullptr;
    IAudioProcessingObjectConfiguration* config = nullptr;
    apo->QueryInterface(__uuidof(IAudioProcessingObjectRT), reinterpret_cast<void**>(&rt));
    apo->QueryInterface(__uuidof(IAudioProcessingObjectConfiguration),
                        reinterpret_cast<void**>(&config));

    APOInitSystemEffects2 record{};
    record.APOInit.cbSize = sizeof record;
    record.APOInit.clsid = kClsid;
    record.AudioProcessingMode = kDefaultMode;
    hr = apo->Initialize(sizeof record, reinterpret_cast<BYTE*>(&record));
    if (FAILED(hr))
        fail(totals, "Initialize", hr);

    const DWORD rate = (thread + round) % 2 == 0 ? 48000 : 44100;
    const WAVEFORMATEXTENSIBLE format = floatStereo(rate);
    IAudioMediaType* type = nullptr;
    CreateAudioMediaType(&format.Format, sizeof format, &type);
    IAudioMediaType* supported = nullptr;
    hr = apo->IsInputFormatSupported(nullptr, type, &supported);
    if (hr != S_OK)
        fail(totals, "IsInputFormatSupported", hr);
    release(supported);

    APO_CONNECTION_DESCRIPTOR in{};
    in.Type = APO_CONNECTION_BUFFER_TYPE_EXTERNAL;
    in.u32MaxFrameCount = kPeriodFrames;
    in.pFormat = type;
    APO_CONNECTION_DESCRIPTOR out = in;
    APO_CONNECTION_DESCRIPTOR* ins[] = {&in};
    APO_CONNECTION_DESCRIPTOR* outs[] = {&out};
    const bool locked = config != nullptr && rt != nullptr &&
                        SUCCEEDED(hr = config->LockForProcess(1, ins, 1, outs));
    if (!locked)
        fail(totals, "LockForProcess", hr);

    if (locked) {
        const int streams = totals.streamsNow.fetch_add(1) + 1;
        int most = totals.mostStreams.load();
        while (streams > most && !totals.mostStreams.compare_exchange_weak(most, streams)) {
        }
        const bool inPlace = round % 2 == 1;
        std::vector<float> input(kPeriodFrames * 2);
        std::vector<float> output(kPeriodFrames * 2);
        double phase = 0.0;
        for (int period = 0; period < kPeriodsPerRound; ++period) {
            for (size_t i = 0; i < input.size(); i += 2) {
                input[i] = input[i + 1] = static_cast<float>(0.5 * std::sin(phase));
                phase += 2.0 * 3.14159265358979 * 440.0 / rate;
            }
            float* outBuffer = output.data();
            if (inPlace)
                outBuffer = input.data();
            else
                std::fill(output.begin(), output.end(), kStale);
            APO_CONNECTION_PROPERTY inProp{};
            inProp.pBuffer = reinterpret_cast<UINT_PTR>(input.data());
            inProp.u32ValidFrameCount = kPeriodFrames;
            inProp.u32BufferFlags = BUFFER_VALID;

            APO_CONNECTION_PROPERTY outProp{};
            outProp.pBuffer = reinterpret_cast<UINT_PTR>(outBuffer);
            outProp.u32ValidFrameCount = 0;
            outProp.u32BufferFlags = BUFFER_INVALID;

            APO_CONNECTION_PROPERTY* inProps[] = {&inProp};
            APO_CONNECTION_PROPERTY* outProps[] = {&outProp};
            const double start = nowMs();
            rt->APOProcess(1, inProps, 1, outProps);
            raise(totals.worstProcessMs, nowMs() - start);
            totals.buffers.fetch_add(1);
            if (outProp.u32ValidFrameCount != kPeriodFrames ||
                outProp.u32BufferFlags != BUFFER_VALID)
                fail(totals, "APOProcess output connection", E_FAIL);
            int stale = 0;
            int bad = 0;
            for (float v : std::vector<float>(outBuffer, outBuffer + output.size())) {
                if (v == kStale)
                    ++stale;
                else if (!std::isfinite(v) || std::fabs(v) > 2.0f)
                    ++bad;
            }
            totals.staleSamples.fetch_add(stale);
            totals.badSamples.fetch_add(bad);
        }
        totals.streamsNow.fetch_sub(1);
        hr = config->UnlockForProcess();
        if (FAILED(hr))
            fail(totals, "UnlockForProcess", hr);
    }
    release(type);
    release(rt);
    release(config);
    const double start = nowMs();
    apo->Release();
    raise(totals.worstReleaseMs, nowMs() - start);
}

// Rewrites the settings key until told to stop: the switch on and off,
// "Log" on and off (the capture folder is missing, so no file opens),
// "Limiter", a value nobody reads, a subkey made and deleted.
void settingsWriter(const std::atomic<bool>& stop, int seed, std::atomic<int>& writes) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return;
    DWORD n = static_cast<DWORD>(seed);
    while (!stop.load()) {
        n = n * 1103515245u + 12345u;
        const DWORD on = (n >> 16) & 1;
        const DWORD other = n >> 8;
        switch ((n >> 20) % 5) {
        case 0:
            RegSetValueExW(key, L"BrightwaveEnabled", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&on), sizeof on);
            break;
        case 1:
            RegSetValueExW(key, L"Log", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on),
                           sizeof on);
            break;
        case 2:
            RegSetValueExW(key, L"Limiter", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on),
                           sizeof on);
            break;
        case 3:
            RegSetValueExW(key, L"Unrelated", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&other),
                           sizeof other);
            break;
        default: {
            wchar_t name[32];
            swprintf(name, 32, L"sub%d", seed);
            HKEY sub = nullptr;
            if (RegCreateKeyExW(key, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr) ==
                ERROR_SUCCESS)
                RegCloseKey(sub);
            RegDeleteKeyW(key, name);
            break;
        }
        }
        writes.fetch_add(1);
        Sleep(1);
    }
    const DWORD on = 1;
    RegSetValueExW(key, L"BrightwaveEnabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&on),
                   sizeof on);
    RegCloseKey(key);
}

struct PhaseResult {
    Totals totals;
    int writes = 0;
    int unloads = 0;
};

// objectThreads threads run `rounds` object lives each, beside two settings
// writers and one thread that asks COM to unload unused libraries at once,
// in a loop (pausing `unloaderPauseMs` between calls, 0: only yielding).
void runPhase(PhaseResult& result, int objectThreads, int rounds, DWORD unloaderPauseMs) {
    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::atomic<int> unloads{0};
    std::vector<std::thread> helpers;
    for (int i = 0; i < 2; ++i)
        helpers.emplace_back(settingsWriter, std::cref(stop), 17 + i, std::ref(writes));
    helpers.emplace_back([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        bool loaded = false;
        while (!stop.load()) {
            AcquireSRWLockExclusive(&g_creation);
            CoFreeUnusedLibrariesEx(0, 0);
            ReleaseSRWLockExclusive(&g_creation);
            const bool now = GetModuleHandleW(kModuleName) != nullptr;
            if (loaded && !now)
                unloads.fetch_add(1);
            loaded = now;
            Sleep(unloaderPauseMs);
        }
        CoUninitialize();
    });
    std::vector<std::thread> workers;
    Totals& totals = result.totals;
    for (int t = 0; t < objectThreads; ++t) {
        workers.emplace_back([&totals, t, rounds] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            for (int round = 0; round < rounds; ++round)
                objectLife(totals, t, round);
            CoUninitialize();
        });
    }
    for (std::thread& w : workers)
        w.join();
    stop.store(true);
    for (std::thread& h : helpers)
        h.join();
    result.writes = writes.load();
    result.unloads = unloads.load();
}

void expectClean(const PhaseResult& result, int objects) {
    const Totals& totals = result.totals;
    EXPECT_EQ(totals.failures.load(), 0);
    EXPECT_EQ(totals.objects.load(), objects);
    EXPECT_EQ(totals.buffers.load(), objects * kPeriodsPerRound);
    EXPECT_EQ(totals.staleSamples.load(), 0) << "output samples left unwritten";
    EXPECT_EQ(totals.badSamples.load(), 0) << "output samples not finite or out of range";
    // A release waits for its worker thread to stop; a generous bound that
    // only a hung worker (the 10 s time-out) would cross.
    EXPECT_LT(totals.worstReleaseMs.load(), 5000.0);
}

// Nothing of the server lives: a loaded server must say so, and COM (which
// asks it the same) must then drop it.
void expectUnloadable() {
    if (HMODULE module = GetModuleHandleW(kModuleName)) {
        auto canUnloadNow = exportOf<CanUnloadNowFn>(module, "DllCanUnloadNow");
        ASSERT_NE(canUnloadNow, nullptr);
        EXPECT_EQ(canUnloadNow(), S_OK);
    }
    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_EQ(GetModuleHandleW(kModuleName), nullptr) << "the server did not unload";
}

class Stress : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Every run starts from no settings at all.
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kSettingsKey);
        ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        ASSERT_EQ(regsvr32(dllPath()), 0u) << "regsvr32 failed";
        // One short run of the same shape first: what the system creates
        // once per process on first use (COM's apartment, Wine's lazily made
        // wait events and cached keys) then exists before anything is
        // counted.
        PhaseResult warm;
        runPhase(warm, kObjectThreads, 1, 1);
        expectClean(warm, kObjectThreads);
        expectUnloadable();
    }
    static void TearDownTestSuite() { CoUninitialize(); }
};

// One object at a time, so that every release is of the last object and
// the module's lock count reaches zero in it, while COM tries to unload the
// library as fast as it can: a release still running its code with the lock
// given back (its destructor waits for the worker thread) dies here.
TEST_F(Stress, TheLastObjectsReleaseKeepsTheLibraryLoaded) {
    PhaseResult result;
    runPhase(result, 1, 40, 0);
    std::printf(
        "last-object releases: %d objects, %d unloads between them, worst release "
        "%.2f ms\n",
        result.totals.objects.load(), result.unloads, result.totals.worstReleaseMs.load());
    expectClean(result, 40);
    expectUnloadable();
}

TEST_F(Stress, ObjectsLiveAndDieWhileSettingsChangeAndCOMUnloads) {
    ASSERT_EQ(GetModuleHandleW(kModuleName), nullptr) << "an idle server stays loaded";
    // A short run first, so that what Wine creates once per process when
    // threads first meet (see below) exists before the count is taken.
    PhaseResult warmUp;
    runPhase(warmUp, kObjectThreads, 1, 1);
    expectUnloadable();
    const DWORD handlesBefore = handleCount();
    const DWORD threadsBefore = threadCount();

    PhaseResult result;
    runPhase(result, kObjectThreads, kRounds, 1);
    expectUnloadable();
    const DWORD handlesAfter = handleCount();
    const DWORD threadsAfter = threadCount();

    const Totals& totals = result.totals;
    std::printf("stress: %d objects, %d buffers, %d settings writes, %d unloads while running\n",
                totals.objects.load(), totals.buffers.load(), result.writes, result.unloads);
    std::printf(
        "stress: worst release %.2f ms, worst APOProcess %.3f ms with up to %d streams "
        "at once (period %.1f ms)\n",
        totals.worstReleaseMs.load(), totals.worstProcessMs.load(), totals.mostStreams.load(),
        kPeriodFrames * 1000.0 / 48000);
    std::printf("stress: handles %lu before, %lu after; threads %lu before, %lu after\n",
                static_cast<unsigned long>(handlesBefore), static_cast<unsigned long>(handlesAfter),
                static_cast<unsigned long>(threadsBefore),
                static_cast<unsigned long>(threadsAfter));

    expectClean(result, kObjectThreads * kRounds);
    EXPECT_EQ(threadsAfter, threadsBefore) << "threads left behind";
    // Wine makes the wait event of a process-wide critical section only when
    // two threads first meet at it, and keeps it: one or two such handles can
    // appear during any run with threads, even after the short run above. A leak of ours is per
    // object or per buffer and would show by the dozen.
    EXPECT_LE(handlesAfter, handlesBefore + kSystemHandleSlack) << "handles left behind";
}

}  // namespace

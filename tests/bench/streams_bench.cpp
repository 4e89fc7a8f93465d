// The Windows half of `make bench` for many streams, run under Wine:
//   streams_bench SERVER.dll STREAMS PERIODS
// Loads the DLL and, through its class factory, makes STREAMS objects,
// initialises and locks them all (float stereo, 48000 Hz, 480-frame
// periods), then runs PERIODS engine periods in which every object processes
// one period of a changing signal, as streams that start together do. It
// prints one line of JSON: the committed private bytes each object adds
// (counted from the process's address space, creation to lock), the time of
// the first period of all streams together, the worst and the mean period.
// Timing is never a test: this program only measures.
#include <windows.h>
#include <mmreg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "identity/UlmKORDEXAPO.h"
#include "identity/product.h"
#include "platform/audio_engine/apo_types.h"
#include "platform/win32/com_ref.h"
#include "tools/apohost/host_media_type.h"

namespace {

using win32::ComRef;

// 480 frames at 48000 Hz last 10 ms, so the summed time of all streams in one period can be read
// against 10000 microseconds.
constexpr UINT32 kPeriod = 480;
constexpr UINT32 kRate = 48000;

const GUID kModeDefault = {
    0xC18E2F7E, 0x933D, 0x4965, {0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D, 0x2A, 0xF3}};

// Errors go to stderr, which leaves stdout to the JSON line. The constant 1 lets main return the
// call directly; wrong arguments end with 2 instead.
int fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "streams_bench: %s (0x%08lX)\n", what, static_cast<unsigned long>(hr));
    return 1;
}

// Committed private memory of the whole process: heap, thread stacks and
// every other private allocation.
SIZE_T committedPrivateBytes() {
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION info{};
    const char* at = nullptr;
    // Walks the address space region by region from address zero. VirtualQuery returns 0 once the
    // address lies past the user range, which ends the loop.
    while (::VirtualQuery(at, &info, sizeof info) == sizeof info) {
        // Reserved but uncommitted ranges, loaded images and mapped files are left out, so the
        // DLL's own code does not count.
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) {
            total += info.RegionSize;
        }
        // The next query starts where this region ends. An end that does not lie above the current
        // address means the sum wrapped round, and going on would loop for ever.
        const char* next = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
        if (next <= at) {
            break;
        }
        at = next;
    }
    return total;
}

// Creates the key if it is missing and writes the DWORD 1. The key is under HKEY_LOCAL_MACHINE, so
// the process needs the right to write there.
bool switchOn() {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, BW_SETTINGS_KEY, 0, nullptr, 0, KEY_SET_VALUE,
                          nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const DWORD one = 1;
    const LONG r = ::RegSetValueExW(key, BW_SWITCH_VALUE, 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&one), sizeof one);
    ::RegCloseKey(key);
    return r == ERROR_SUCCESS;
}

// Three interfaces of one object, each held by its own reference: apo creates and initialises,
// config locks and unlocks, rt processes.
struct Stream {
    ComRef<IAudioProcessingObject> apo;
    ComRef<IAudioProcessingObjectRT> rt;
    ComRef<IAudioProcessingObjectConfiguration> config;
    // 480 stereo frames are 960 floats. The buffer's address is given to LockForProcess and again
    // to every APOProcess call, so the vector must not be resized in between.
    std::vector<float> out = std::vector<float>(kPeriod * 2);
};

using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, LPVOID*);

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: streams_bench SERVER.dll STREAMS PERIODS\n");
        return 2;
    }
    const int streams = std::atoi(argv[2]);
    const int periods = std::atoi(argv[3]);
    // atoi gives 0 for text that is no number, so this check refuses that too. Later code relies
    // on both counts being at least 1.
    if (streams < 1 || periods < 1) {
        std::fprintf(stderr, "streams_bench: STREAMS and PERIODS are counts above 0\n");
        return 2;
    }
    // Set before the server is loaded, so the value is already there when any of its code runs.
    if (!switchOn()) {
        return fail("cannot set the switch", E_FAIL);
    }
    (void)::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const HMODULE dll = ::LoadLibraryA(argv[1]);
    if (dll == nullptr) {
        return fail("cannot load the server", HRESULT_FROM_WIN32(::GetLastError()));
    }
    const auto getClassObject = reinterpret_cast<GetClassObject>(
        reinterpret_cast<void*>(::GetProcAddress(dll, "DllGetClassObject")));
    if (getClassObject == nullptr) {
        return fail("the server has no DllGetClassObject", E_FAIL);
    }
    ComRef<IClassFactory> factory;
    // The factory comes straight from the DLL's export, so the class need not be registered with
    // COM.
    HRESULT hr = getClassObject(CLSID_UlmKORDEXAPO, IID_IClassFactory, factory.putVoid());
    if (FAILED(hr)) {
        return fail("DllGetClassObject", hr);
    }
    const WAVEFORMATEXTENSIBLE format = apohost::floatStereoFormat(kRate);
    ComRef<IAudioMediaType> type;
    hr = apohost::HostMediaType::create(reinterpret_cast<const WAVEFORMATEX*>(&format),
                                        sizeof format, type.put());
    if (FAILED(hr)) {
        return fail("media type", hr);
    }
    // 100 periods of 960 floats: 96000 values, one second of stereo.
    std::vector<float> in(kPeriod * 2 * 100);
    for (size_t i = 0; i < in.size() / 2; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // A 220 Hz tone whose level swings three times a second between 0 and 0.4 (0.2 times at
        // most 2). The right channel is the left one negated.
        const float v = static_cast<float>(0.2 * std::sin(6.283185307179586 * 220.0 * t) *
                                           (1.0 + std::sin(6.28 * 3.0 * t)));
        in[2 * i] = v;
        in[2 * i + 1] = -v;
    }

    // All Stream entries and their output buffers exist before the first memory reading, so
    // bytes_per_object leaves them out.
    std::vector<Stream> all(static_cast<size_t>(streams));
    const SIZE_T before = committedPrivateBytes();
    for (Stream& s : all) {
        hr = factory->CreateInstance(nullptr, IID_IAudioProcessingObject, s.apo.putVoid());
        if (SUCCEEDED(hr)) {
            hr = s.apo->QueryInterface(IID_IAudioProcessingObjectRT, s.rt.putVoid());
        }
        // Each step runs only if the one before succeeded, so hr keeps the first failure; a failed
        // QueryInterface is also reported as CreateInstance.
        if (SUCCEEDED(hr)) {
            hr = s.apo->QueryInterface(IID_IAudioProcessingObjectConfiguration, s.config.putVoid());
        }
        if (FAILED(hr)) {
            return fail("CreateInstance", hr);
        }
        APOInitSystemEffects2 init{};
        init.APOInit.cbSize = sizeof init;
        init.APOInit.clsid = CLSID_UlmKORDEXAPO;
        init.AudioProcessingMode = kModeDefault;
        hr = s.apo->Initialize(sizeof init, reinterpret_cast<BYTE*>(&init));
        if (FAILED(hr)) {
            return fail("Initialize", hr);
        }
        APO_CONNECTION_DESCRIPTOR inDesc{};
        inDesc.Type = APO_CONNECTION_BUFFER_TYPE_EXTERNAL;
        inDesc.pBuffer = reinterpret_cast<UINT_PTR>(in.data());
        inDesc.u32MaxFrameCount = kPeriod;
        inDesc.pFormat = type.get();
        // The output takes over the input's type, format and frame limit; only the buffer differs.
        // All streams share one input buffer, but each writes to its own output.
        APO_CONNECTION_DESCRIPTOR outDesc = inDesc;
        outDesc.pBuffer = reinterpret_cast<UINT_PTR>(s.out.data());
        APO_CONNECTION_DESCRIPTOR* ins[1] = {&inDesc};
        APO_CONNECTION_DESCRIPTOR* outs[1] = {&outDesc};
        hr = s.config->LockForProcess(1, ins, 1, outs);
        if (FAILED(hr)) {
            return fail("LockForProcess", hr);
        }
    }
    const SIZE_T after = committedPrivateBytes();

    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    std::vector<double> periodUs;
    periodUs.reserve(static_cast<size_t>(periods));
    for (int p = 0; p < periods; ++p) {
        // Period p starts at float (p % 100) * 960: period 37 at 35520, and period 100 at 0 again.
        float* period = in.data() + static_cast<size_t>(p % 100) * kPeriod * 2;
        LARGE_INTEGER t0;
        LARGE_INTEGER t1;
        ::QueryPerformanceCounter(&t0);
        // The streams run one after another on this thread, so the measured time is their sum,
        // including the filling of the small property structures.
        for (Stream& s : all) {
            APO_CONNECTION_PROPERTY inProp{};
            inProp.pBuffer = reinterpret_cast<UINT_PTR>(period);
            inProp.u32ValidFrameCount = kPeriod;
            inProp.u32BufferFlags = BUFFER_VALID;
            APO_CONNECTION_PROPERTY outProp{};
            outProp.pBuffer = reinterpret_cast<UINT_PTR>(s.out.data());
            outProp.u32BufferFlags = BUFFER_INVALID;
            APO_CONNECTION_PROPERTY* ins[1] = {&inProp};
            APO_CONNECTION_PROPERTY* outs[1] = {&outProp};
            s.rt->APOProcess(1, ins, 1, outs);
        }
        ::QueryPerformanceCounter(&t1);
        // Ticks to microseconds: 25000 ticks at 10 MHz give 2500.
        periodUs.push_back(static_cast<double>(t1.QuadPart - t0.QuadPart) * 1e6 /
                           static_cast<double>(frequency.QuadPart));
    }
    double sum = 0.0;
    for (double us : periodUs) {
        sum += us;
    }
    // periods is at least 1, so the list is not empty here, nor for periodUs[0] and the mean
    // below. The first period also counts in the worst and the mean.
    const double worst = *std::max_element(periodUs.begin(), periodUs.end());
    std::printf(
        "{\"streams\": %d, \"periods\": %d, \"bytes_per_object\": %.0f, "
        "\"first_period_us\": %.1f, \"worst_period_us\": %.1f, \"mean_period_us\": %.1f}\n",
        streams, periods, static_cast<double>(after - before) / static_cast<double>(streams),
        periodUs[0], worst, sum / static_cast<double>(periodUs.size()));
    for (Stream& s : all) {
        (void)s.config->UnlockForProcess();
    }
    // Objects, factory and media type are released by hand because the locals' destructors would
    // run only after CoUninitialize.
    all.clear();
    factory = ComRef<IClassFactory>();
    type = ComRef<IAudioMediaType>();
    ::CoUninitialize();
    return 0;
}

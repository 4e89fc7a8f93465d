#include "tests/apo/apo_test_support.h"
#include "platform/win32/interface_classes.h"
#include "tests/support/process_counts.h"

#include "tests/support/settings_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace apotest {

const GUID kDefaultProcessingMode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;

namespace {

// The size is in bytes, also for string data. A failed write is recorded as a test failure, but
// the caller runs on with the old value in place.
void setValue(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    EXPECT_EQ(testsupport::setSettingsValue(name, type, data, bytes), ERROR_SUCCESS)
        << "cannot set a value of the settings key";
}

// An IAudioMediaType that returns exactly the bytes it holds. It ends
// through Release, never through delete on the interface.
WIN32_BEGIN_INTERFACE_CLASSES
class RawMediaType : public IAudioMediaType {
public:
    // The bytes end right where a page that cannot be read begins, so that
    // reading one byte past what the caller gave (a cbSize taken at its word)
    // faults at once instead of reading whatever happens to follow.
    explicit RawMediaType(const std::vector<BYTE>& bytes) : m_size(bytes.size()) {
        // With no bytes there is no region to allocate, and the zero m_size is what makes
        // GetAudioFormat return null.
        if (bytes.empty())
            return;
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        const SIZE_T page = info.dwPageSize;
        // Rounds up to whole pages: with 4096-byte pages, 40 bytes need 4096 and 4097 bytes need
        // 8192. One more page is allocated behind them as the barrier.
        const SIZE_T readable = (bytes.size() + page - 1) / page * page;
        m_region = static_cast<BYTE*>(
            VirtualAlloc(nullptr, readable + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (m_region == nullptr)
            return;
        // VirtualProtect fails without a place for the old protection, so this variable is needed
        // although nobody reads it.
        DWORD previous = 0;
        VirtualProtect(m_region + readable, page, PAGE_NOACCESS, &previous);
        // Places the data against the barrier: 40 bytes in a 4096-byte page start at offset 4056,
        // and offset 4096 already faults.
        m_bytes = m_region + readable - bytes.size();
        std::memcpy(m_bytes, bytes.data(), bytes.size());
    }
    // MEM_RELEASE takes the base address of the allocation and a size of 0. That is why m_region
    // is kept beside m_bytes, which usually points into the middle.
    virtual ~RawMediaType() {
        if (m_region != nullptr)
            VirtualFree(m_region, 0, MEM_RELEASE);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
        if (ppv == nullptr)
            return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(IAudioMediaType))) {
            *ppv = static_cast<IAudioMediaType*>(this);
            // The pointer handed out carries its own reference, which the caller must release.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        return static_cast<ULONG>(InterlockedIncrement(&m_refs));
    }
    ULONG STDMETHODCALLTYPE Release() override {
        // The result is kept in a local because m_refs is gone once the object has deleted itself.
        const LONG count = InterlockedDecrement(&m_refs);
        if (count == 0)
            delete this;
        return static_cast<ULONG>(count);
    }
    HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* compressed) override {
        if (compressed == nullptr)
            return E_POINTER;
        *compressed = FALSE;
        return S_OK;
    }
    // Reports every comparison as unequal with no matching aspect, even one with itself, so code
    // under test cannot take a shortcut through IsEqual and has to read the bytes.
    HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType*, DWORD* flags) override {
        if (flags == nullptr)
            return E_POINTER;
        *flags = 0;
        return S_FALSE;
    }
    const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() override {
        return m_size == 0 ? nullptr : reinterpret_cast<const WAVEFORMATEX*>(m_bytes);
    }
    HRESULT STDMETHODCALLTYPE GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT*) override {
        return E_NOTIMPL;
    }

private:
    // Starts at one for the creator's reference; an AddRef after new would leave the object alive
    // for good.
    LONG m_refs = 1;
    size_t m_size;
    BYTE* m_region = nullptr;
    BYTE* m_bytes = nullptr;
};
WIN32_END_INTERFACE_CLASSES

template <class I>
Ref<I> query(IUnknown* unknown) {
    // Starts as null so that a refused query yields an empty Ref. The failure is recorded, and the
    // caller has to cope with the empty result.
    I* p = nullptr;
    const HRESULT hr = unknown->QueryInterface(__uuidof(I), reinterpret_cast<void**>(&p));
    EXPECT_EQ(hr, S_OK) << "QueryInterface refused an interface the object must answer";
    return Ref<I>(p);
}

}  // namespace

// ---------------------------------------------------------------------------

std::vector<BYTE> initRecord(InitRecord kind) {
    if (kind == InitRecord::Effects) {
        APOInitSystemEffects record{};
        // cbSize covers the whole record, not just the APOInit header that contains it. The longer
        // record below follows the same rule.
        record.APOInit.cbSize = sizeof record;
        record.APOInit.clsid = CLSID_UlmKORDEXAPO;
        return bytesOf(record);
    }
    APOInitSystemEffects2 record{};
    record.APOInit.cbSize = sizeof record;
    record.APOInit.clsid = CLSID_UlmKORDEXAPO;
    // Raw mode and discovery are separate choices, and DiscoveryRaw sets both. Fields not assigned
    // here stay zero from the initialiser.
    const bool raw = kind == InitRecord::Effects2Raw || kind == InitRecord::DiscoveryRaw;
    record.AudioProcessingMode = raw ? AUDIO_SIGNALPROCESSINGMODE_RAW : kDefaultProcessingMode;
    record.InitializeForDiscoveryOnly =
        kind == InitRecord::Discovery || kind == InitRecord::DiscoveryRaw;
    return bytesOf(record);
}

WAVEFORMATEXTENSIBLE floatExtensible(DWORD rate, WORD channels) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    // A frame holds one 4-byte sample per channel. Stereo at 48000 Hz gives a block of 8 bytes and
    // 384000 bytes per second.
    f.Format.nBlockAlign = static_cast<WORD>(channels * 4);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.wBitsPerSample = 32;
    // Counts the bytes that follow the 18-byte WAVEFORMATEX, which makes 40 for the whole
    // structure. formatBytes relies on this sum.
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 32;
    // Only mono gets the centre speaker; any other channel count takes the front left and right
    // mask.
    f.dwChannelMask =
        channels == 1 ? SPEAKER_FRONT_CENTER : SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    return f;
}

WAVEFORMATEX floatPlain(DWORD rate, WORD channels) {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.nBlockAlign = static_cast<WORD>(channels * 4);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    f.wBitsPerSample = 32;
    // The plain tag has no extension, so the format ends after its 18 bytes.
    f.cbSize = 0;
    return f;
}

WAVEFORMATEX pcm16(DWORD rate, WORD channels) {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    // Two bytes per sample: stereo at 48000 Hz gives a block of 4 bytes and 192000 bytes per
    // second.
    f.nBlockAlign = static_cast<WORD>(channels * 2);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    f.wBitsPerSample = 16;
    f.cbSize = 0;
    return f;
}

WAVEFORMATEXTENSIBLE pcmExtensible(DWORD rate, WORD bits) {
    WAVEFORMATEXTENSIBLE f = floatExtensible(rate, 2);
    f.Format.wBitsPerSample = bits;
    f.Samples.wValidBitsPerSample = bits;
    // The sizes taken over from the 32-bit float format must be worked out again for the new
    // width. With 24 bits the block is 2 * 24 / 8 = 6 bytes, so 44100 Hz gives 264600 bytes per
    // second.
    f.Format.nBlockAlign = static_cast<WORD>(2 * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

// The byte count is separate from the structure because the reference may be the head of a longer
// format, or a test may want to state a size that does not fit it.
Ref<IAudioMediaType> mediaType(const WAVEFORMATEX& format, UINT32 bytes) {
    Ref<IAudioMediaType> type;
    EXPECT_EQ(CreateAudioMediaType(&format, bytes, type.put()), S_OK);
    return type;
}

Ref<IAudioMediaType> mediaType(const WAVEFORMATEXTENSIBLE& format) {
    // Format is the first member, so its address is that of the whole structure, and the size of
    // 40 tells the callee that the extension follows.
    return mediaType(format.Format, sizeof format);
}

Ref<IAudioMediaType> mediaType(const WAVEFORMATEX& plain18) {
    return mediaType(plain18, sizeof plain18);
}

Ref<IAudioMediaType> rawMediaType(const std::vector<BYTE>& bytes) {
    return Ref<IAudioMediaType>(new RawMediaType(bytes));
}

std::vector<BYTE> formatBytes(IAudioMediaType* type) {
    if (type == nullptr)
        return {};
    const WAVEFORMATEX* format = type->GetAudioFormat();
    if (format == nullptr)
        return {};
    // The type must really hold the cbSize bytes it announces. A raw media type that claims more
    // than it was given faults here at its barrier page.
    return bytesOf(*format, sizeof(WAVEFORMATEX) + format->cbSize);
}

// ---------------------------------------------------------------------------

Apo::Apo() {
    CComObject<CUlmKORDEXAPO>* object = nullptr;
    const HRESULT hr = CComObject<CUlmKORDEXAPO>::CreateInstance(&object);
    EXPECT_EQ(hr, S_OK);
    if (object == nullptr)
        return;
    // CreateInstance returns an object with a count of zero. Without this temporary reference, an
    // AddRef and Release pair inside QueryInterface could destroy it; afterwards the reference
    // from QueryInterface alone keeps it alive.
    object->AddRef();
    IUnknown* unknown = nullptr;
    EXPECT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    object->Release();
    m_unknown = Ref<IUnknown>(unknown);
    // After a failed creation the refs stay empty, and calls such as initialize or lock must not
    // be made on this holder.
    if (!m_unknown)
        return;
    m_apo = query<IAudioProcessingObject>(unknown);
    m_rt = query<IAudioProcessingObjectRT>(unknown);
    m_config = query<IAudioProcessingObjectConfiguration>(unknown);
    m_effects = query<IAudioSystemEffects2>(unknown);
}

Apo::~Apo() { release(); }

ULONG Apo::release() {
    // The media types and the specific interfaces go first, so that m_unknown holds this object's
    // last reference. A second call finds it empty and returns 0, which lets a test release early
    // and the destructor run later.
    m_inType.reset();
    m_outType.reset();
    m_apo.reset();
    m_rt.reset();
    m_config.reset();
    m_effects.reset();
    if (!m_unknown)
        return 0;
    IUnknown* last = m_unknown.get();
    // The extra reference survives the reset, so the final Release is made by hand and its count
    // can be returned. A result of 1 means that someone else still holds the object.
    last->AddRef();
    m_unknown.reset();
    return last->Release();
}

HRESULT Apo::initialize(InitRecord kind) {
    // The record lives only until this method returns, so the object cannot rely on a pointer into
    // it later.
    std::vector<BYTE> record = initRecord(kind);
    return m_apo->Initialize(static_cast<UINT32>(record.size()), record.data());
}

HRESULT Apo::lock(DWORD rate, UINT32 maxFrames, WORD channels) {
    // Input and output get separate media types with equal contents, so the object has to compare
    // formats by value. The members keep them alive after the call, since the descriptors hold
    // bare pointers; another lock replaces them.
    m_inType = mediaType(floatExtensible(rate, channels));
    m_outType = mediaType(floatExtensible(rate, channels));
    APO_CONNECTION_DESCRIPTOR in{};
    in.Type = APO_CONNECTION_BUFFER_TYPE_EXTERNAL;
    in.u32MaxFrameCount = maxFrames;
    in.pFormat = m_inType.get();
    APO_CONNECTION_DESCRIPTOR out = in;
    out.pFormat = m_outType.get();
    APO_CONNECTION_DESCRIPTOR* ins[] = {&in};
    APO_CONNECTION_DESCRIPTOR* outs[] = {&out};
    return m_config->LockForProcess(1, ins, 1, outs);
}

HRESULT Apo::unlock() { return m_config->UnlockForProcess(); }

APO_CONNECTION_PROPERTY Apo::process(const float* in, float* out, UINT32 frames, UINT32 inFlags) {
    APO_CONNECTION_PROPERTY input{};
    // The connection stores the address as an integer, which drops the const. That allows run to
    // pass one buffer as both input and output.
    input.pBuffer = reinterpret_cast<UINT_PTR>(in);
    input.u32ValidFrameCount = frames;
    input.u32BufferFlags = static_cast<APO_BUFFER_FLAGS>(inFlags);
    APO_CONNECTION_PROPERTY output{};
    output.pBuffer = reinterpret_cast<UINT_PTR>(out);
    output.u32ValidFrameCount = kUntouchedFrames;
    output.u32BufferFlags = BUFFER_INVALID;
    APO_CONNECTION_PROPERTY* ins[] = {&input};
    APO_CONNECTION_PROPERTY* outs[] = {&output};
    m_rt->APOProcess(1, ins, 1, outs);
    return output;
}

// The period must not be zero, or the loop would never advance. With 1000 frames and a period of
// 480, the calls carry 480, 480 and 40 frames.
std::vector<float> Apo::run(const std::vector<float>& input, UINT32 period, bool inPlace) {
    std::vector<float> output(input.size(), kStale);
    const size_t frames = input.size() / 2;
    std::vector<float> in(static_cast<size_t>(period) * 2);
    std::vector<float> out(in.size());
    for (size_t at = 0; at < frames; at += period) {
        const UINT32 n = static_cast<UINT32>(std::min<size_t>(period, frames - at));
        std::copy(input.begin() + at * 2, input.begin() + (at + n) * 2, in.begin());
        // Refilled before each call, since results of the previous period would otherwise hide
        // samples that the object failed to write.
        std::fill(out.begin(), out.end(), kStale);
        const APO_CONNECTION_PROPERTY result =
            inPlace ? process(in.data(), in.data(), n) : process(in.data(), out.data(), n);
        EXPECT_EQ(result.u32ValidFrameCount, n);
        EXPECT_EQ(result.u32BufferFlags, BUFFER_VALID);
        const std::vector<float>& produced = inPlace ? in : out;
        std::copy(produced.begin(), produced.begin() + n * 2, output.begin() + at * 2);
    }
    return output;
}

HNSTIME Apo::latency() {
    // Negative, so that a method which reports success without writing a latency can be noticed.
    HNSTIME time = -1;
    EXPECT_EQ(m_apo->GetLatency(&time), S_OK);
    return time;
}

std::vector<GUID> Apo::effectsList(HANDLE event) {
    // Both outputs start with values no correct answer leaves behind. An object that sets a zero
    // count but forgets the pointer then fails the null check below.
    GUID* ids = reinterpret_cast<GUID*>(static_cast<UINT_PTR>(1));
    UINT count = 12345;
    const HRESULT hr = m_effects->GetEffectsList(&ids, &count, event);
    EXPECT_EQ(hr, S_OK);
    std::vector<GUID> list;
    // Returns before touching ids, which may still be the made-up address 1 and must not be read
    // or freed.
    if (hr != S_OK)
        return list;
    if (count == 0) {
        EXPECT_EQ(ids, nullptr) << "an empty list comes with a null array";
        return list;
    }
    EXPECT_NE(ids, nullptr);
    if (ids != nullptr) {
        list.assign(ids, ids + count);
        // The array comes from the COM task allocator and belongs to the caller once the call has
        // succeeded.
        CoTaskMemFree(ids);
    }
    return list;
}

// ---------------------------------------------------------------------------

std::vector<float> sine(size_t frames, double hz, double rate, float amplitude) {
    std::vector<float> s(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const float v = static_cast<float>(amplitude * std::sin(2.0 * 3.14159265358979323846 * hz *
                                                                static_cast<double>(i) / rate));
        s[2 * i] = v;
        // The right channel has half the level of the left, so swapped or merged channels change
        // the output.
        s[2 * i + 1] = 0.5f * v;
    }
    return s;
}

std::vector<float> constant(size_t frames, float value) {
    return std::vector<float>(frames * 2, value);
}

std::vector<float> left(const std::vector<float>& stereo) {
    std::vector<float> l(stereo.size() / 2);
    for (size_t i = 0; i < l.size(); ++i)
        l[i] = stereo[2 * i];
    return l;
}

bool sameBits(const float* a, const float* b, size_t count) {
    // Stricter than comparing floats in one way and looser in another: 0.0 and -0.0 differ, while
    // two NaNs with the same bits are equal.
    return std::memcmp(a, b, count * sizeof(float)) == 0;
}

// ---------------------------------------------------------------------------

void setSwitch(DWORD value) {
    setValue(testsupport::kSwitchValue, REG_DWORD, &value, sizeof value);
}

std::vector<float> streamSignal(const std::string& name, size_t frames) {
    if (name == "tone440") {
        return sine(frames, 440, 48000, 0.22f);
    }
    if (name == "tone3000peak") {
        std::vector<float> out = sine(frames, 3000, 48000, 0.01f);
        // Index 10001 is the right sample of frame 5000, so this signal needs more than 5000
        // frames.
        out[2 * 5000 + 1] = 3.5f;
        return out;
    }
    // Every name not matched above ends up here, including a misspelt one.
    std::vector<float> out(frames * 2, 0.0f);
    uint32_t x = 12345;
    for (size_t i = 0; i < out.size(); ++i) {
        // Unsigned arithmetic wraps at 32 bits, and the seed is fixed, so separate processes build
        // identical noise. The generator also steps through the gap, frames 15000 to 23999.
        x = x * 1664525u + 1013904223u;
        const size_t frame = i / 2;
        const bool gap = frame >= 15000 && frame < 24000;
        // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^24 gives 0 up to
        // but not including 1, and the rest maps that to -0.1 up to 0.1.
        out[i] = gap ? 0.0f : (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.2f;
    }
    return out;
}

int runAlone(const char* scenario, const char* outFile) {
    char name[64] = {};
    unsigned period = 0;
    unsigned periods = 0;
    // "tone440,480,100" means 100 periods of 480 frames, one second at 48000 Hz. The width of 63
    // leaves room for the terminator. A malformed scenario or a zero period returns 2, while a
    // failure in the run itself returns 1.
    if (std::sscanf(scenario, "%63[^,],%u,%u", name, &period, &periods) != 3 || period == 0) {
        return 2;
    }
    const std::vector<float> in = streamSignal(name, static_cast<size_t>(period) * periods);
    std::vector<float> out;
    {
        Apo object;
        if (object.initialize() != S_OK || object.lock(48000, period) != S_OK) {
            return 1;
        }
        out = object.run(in, period);
    }
    FILE* f = std::fopen(outFile, "wb");
    // The result of fclose counts too, because buffered samples may reach the disk only then.
    if (f == nullptr || std::fwrite(out.data(), sizeof(float), out.size(), f) != out.size() ||
        std::fclose(f) != 0) {
        return 1;
    }
    return 0;
}

void setLimiter(DWORD value) { setValue(L"Limiter", REG_DWORD, &value, sizeof value); }

// Unlike setSwitch, this can store the switch with another type or length, for tests of how the
// object treats such a value.
void setSwitchRaw(DWORD type, const void* data, DWORD bytes) {
    setValue(testsupport::kSwitchValue, type, data, bytes);
}

void removeSwitch() { testsupport::removeSettingsValue(testsupport::kSwitchValue); }

void setLogValue(DWORD value) {
    setValue(testsupport::kCaptureValue, REG_DWORD, &value, sizeof value);
}

void createSubkey(const wchar_t* name) {
    EXPECT_EQ(testsupport::createSettingsSubkey(name), ERROR_SUCCESS);
}

void deleteSettingsKey() {
    const LONG result = testsupport::deleteSettingsKey();
    // A key that was already missing is as good as one deleted now; the check after it confirms
    // the outcome.
    EXPECT_TRUE(result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND) << result;
    EXPECT_FALSE(settingsKeyExists());
}

bool settingsKeyExists() { return testsupport::settingsKeyExists(); }

// ---------------------------------------------------------------------------

namespace {

void writeLogSettings(const char* logFile) {
    const std::string settings = std::string("[LOG]\r\nLevel=3\r\nDestination=3\r\n") +
                                 "TimeDateFormat=0\r\nFlush=1\r\nLogFile=" + logFile + "\r\n";
    // CREATE_ALWAYS empties an existing file, so a shorter text leaves no tail of the old
    // settings.
    HANDLE file = CreateFileW(kLogSettingsFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, settings.data(), static_cast<DWORD>(settings.size()), &written, nullptr);
    CloseHandle(file);
}

// A missing file counts as not holding the text, which suits a log that may not have been created
// yet. The content is gathered first, so a match across two reads is still found.
bool fileHolds(const wchar_t* path, const char* text) {
    FILE* f = _wfopen(path, L"rb");
    if (f == nullptr)
        return false;
    std::string content;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        content.append(buffer, got);
    std::fclose(f);
    return content.find(text) != std::string::npos;
}

}  // namespace

int runLogAtInit() {
    // The settings name file A when the first object is initialised (with the
    // switch off, so Initialize itself writes no line) and file B from then
    // on; every line of this process must still go to A.
    DeleteFileW(kLogAtInitFileA);
    DeleteFileW(kLogAtInitFileB);
    writeLogSettings("C:\\bwtest\\log_at_init_a.txt");
    setSwitch(0);
    // Becomes 0 once the sequence has run through. It does not say which file received the lines;
    // that has to be read from the files.
    int result = 1;
    {
        Apo object;
        if (object.initialize() == S_OK && object.lock(48000) == S_OK) {
            writeLogSettings("C:\\bwtest\\log_at_init_b.txt");
            letWorkerArm();
            setSwitch(1);
            // The worker's read that finds the switch on writes a line.
            for (int i = 0; i < 100 && !fileHolds(kLogAtInitFileA, "m_isEnableAPO = true") &&
                            !fileHolds(kLogAtInitFileB, "m_isEnableAPO = true");
                 ++i)
                Sleep(50);
            // 960 floats are 480 stereo frames, the maximum that lock sets by default.
            std::vector<float> in(960, 0.1f);
            std::vector<float> out(960);
            object.process(in.data(), out.data(), 480);
            result = 0;
        }
    }
    // The parent's settings again, for whatever starts after this.
    writeLogSettings("C:\\bwtest\\apo_trace.txt");
    return result;
}

void configureTraceLog() {
    CreateDirectoryW(L"C:\\bwtest", nullptr);
    // Removes the trace of an earlier run, which would otherwise be included in the counts of
    // traceLines.
    DeleteFileW(kTraceFile);
    const char settings[] =
        "[LOG]\r\n"
        "Level=3\r\n"
        "Destination=3\r\n"
        "TimeDateFormat=0\r\n"
        "Flush=1\r\n"
        "LogFile=C:\\bwtest\\apo_trace.txt\r\n";
    HANDLE file = CreateFileW(kLogSettingsFile, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    // The array's size includes the terminating zero, which must not end up in the file.
    WriteFile(file, settings, sizeof settings - 1, &written, nullptr);
    CloseHandle(file);
}

int traceLines(const char* text) {
    // Sharing for writing is needed because the log may still have the file open; without it the
    // open would fail and the count would read 0.
    HANDLE file = CreateFileW(kTraceFile, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    std::string content;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) {
        content.append(buffer, read);
    }
    CloseHandle(file);
    int count = 0;
    // Counts occurrences, so a text found twice in one line counts twice. kSwitchReadLine includes
    // the line end and therefore matches only completed lines.
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) {
        ++count;
    }
    return count;
}

bool waitForTraceLines(const char* text, int count, DWORD timeoutMs) {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    for (;;) {
        // The count is compared with the total since the trace began, so callers add the new lines
        // they expect to an earlier reading. Looking before checking the clock gives even a
        // timeout of 0 one attempt.
        if (traceLines(text) >= count)
            return true;
        if (GetTickCount64() >= end)
            return false;
        Sleep(10);
    }
}

int waitForWorkerToCatchUp(DWORD timeoutMs) {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    // Must be read before the first write, or a quick re-read would already be in the baseline and
    // be missed.
    const int before = traceLines(kSwitchReadLine);
    // Each write stores a value the key has not held yet, so that no system
    // drops it as a write of the same data.
    static DWORD stamp = 0x5EED0000;
    for (int writes = 1;; ++writes) {
        setLogValue(++stamp);
        // Gives each write up to 250 ms before trying the next. The deadline is checked only after
        // that wait, so at least one write is made and the total may run slightly past timeoutMs.
        if (waitForTraceLines(kSwitchReadLine, before + 1, 250))
            return writes;
        if (GetTickCount64() >= end)
            return 0;
    }
}

// ---------------------------------------------------------------------------

DWORD handleCount() { return testsupport::handleCount(); }

DWORD threadCount() {
    const DWORD count = testsupport::threadCount();
    // The calling thread itself always exists, so zero can only mean that the count failed.
    EXPECT_NE(count, 0u) << "no thread snapshot";
    return count;
}

void letWorkerArm() { Sleep(kWorkerArmMs); }

bool signalled(HANDLE event, DWORD timeoutMs) {
    // A timeout of 0 just polls. A failed wait also returns false, and waiting on an auto-reset
    // event would consume its signal, unlike the manual-reset Event.
    return WaitForSingleObject(event, timeoutMs) == WAIT_OBJECT_0;
}

}  // namespace apotest

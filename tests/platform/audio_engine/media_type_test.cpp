// CreateAudioMediaType and the media-type object it returns.
#include "platform/audio_engine/apo_sdk.h"
#include "platform/win32/com_ref.h"
#include "platform/win32/interface_classes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using TypeRef = win32::ComRef<IAudioMediaType>;

// Builds the sub-format GUID that stands for a wave format tag: the tag fills Data1 and the rest
// is the fixed base shared by such GUIDs. WAVE_FORMAT_IEEE_FLOAT, which is 3, gives a GUID
// starting 00000003.
GUID subtype(WORD tag) {
    GUID g = {0x00000000, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    g.Data1 = tag;
    return g;
}

const GUID kSubPcm = subtype(WAVE_FORMAT_PCM);
const GUID kSubFloat = subtype(WAVE_FORMAT_IEEE_FLOAT);
const GUID kSubAc3 = subtype(0x0092);

// A plain format: the 18-byte record and `extra` bytes announced by cbSize.
std::vector<BYTE> plain(WORD tag, WORD channels, DWORD rate, WORD bits,
                        std::vector<BYTE> extra = {}) {
    WAVEFORMATEX f{};
    f.wFormatTag = tag;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    // Multiplying before dividing keeps formats below 8 bits right: 2 channels of 4 bits give 8 /
    // 8 = 1 byte, where 4 / 8 first would give 0. Stereo at 16 bits gives 4.
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    // Counts the bytes after the record and not the record itself, so it is 0 for a format without
    // extra data.
    f.cbSize = static_cast<WORD>(extra.size());
    std::vector<BYTE> bytes(sizeof(f));
    std::memcpy(bytes.data(), &f, sizeof(f));
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    return bytes;
}

// An extensible format, with `user` bytes after the extension.
std::vector<BYTE> extensible(const GUID& sub, WORD channels, DWORD rate, WORD bits, WORD validBits,
                             DWORD mask, std::vector<BYTE> user = {}) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = bits;
    f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    // The extension takes 22 bytes: 2 for the valid bits, 4 for the mask and 16 for the
    // sub-format. User bytes count on top, so four of them make cbSize 26 and the whole format 18
    // + 26 = 44 bytes.
    f.Format.cbSize = static_cast<WORD>(22 + user.size());
    f.Samples.wValidBitsPerSample = validBits;
    f.dwChannelMask = mask;
    f.SubFormat = sub;
    std::vector<BYTE> bytes(sizeof(f));
    std::memcpy(bytes.data(), &f, sizeof(f));
    bytes.insert(bytes.end(), user.begin(), user.end());
    return bytes;
}

// The result points into the vector, so it must not be used after the vector is resized or
// destroyed.
const WAVEFORMATEX* wf(const std::vector<BYTE>& bytes) {
    return reinterpret_cast<const WAVEFORMATEX*>(bytes.data());
}

// Passes the vector's real size, which may be more than the format's own cbSize accounts for.
HRESULT create(const std::vector<BYTE>& bytes, TypeRef& type) {
    return CreateAudioMediaType(wf(bytes), static_cast<UINT32>(bytes.size()), type.put());
}

TEST(CreateAudioMediaType, RefusesBadArguments) {
    const std::vector<BYTE> pcm = plain(WAVE_FORMAT_PCM, 2, 48000, 16);
    std::vector<BYTE> floatShort = plain(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);
    reinterpret_cast<WAVEFORMATEX*>(floatShort.data())->cbSize = 22;  // announces bytes it lacks
    std::vector<BYTE> extShortCb = extensible(kSubFloat, 2, 48000, 32, 32, 3);
    reinterpret_cast<WAVEFORMATEX*>(extShortCb.data())->cbSize = 10;  // no room for the extension
    const std::vector<BYTE> ext = extensible(kSubFloat, 2, 48000, 32, 32, 3);

    // The size is given apart from the buffer so that the two can disagree. In the last case
    // cbSize, a 16-bit field, can announce at most 0xFFFF bytes after the 18, so 18 + 0x10000 is
    // one byte too many. The buffer behind it has just 18 bytes, so the refusal has to come before
    // the given size is copied.
    struct Case {
        const char* what;
        const WAVEFORMATEX* format;
        UINT32 size;
        HRESULT expected;
    } cases[] = {
        {"null format", nullptr, 18, E_POINTER},
        {"size 0", wf(pcm), 0, E_INVALIDARG},
        {"size 17", wf(pcm), 17, E_INVALIDARG},
        {"float announcing more than the size holds", wf(floatShort), 18, E_INVALIDARG},
        {"extensible cut short", wf(ext), 39, E_INVALIDARG},
        {"extensible with cbSize below 22", wf(extShortCb), 40, E_INVALIDARG},
        {"more than any format can describe", wf(pcm), 18 + 0x10000, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        // The address serves as a non-null marker and is never used as an object.
        IAudioMediaType* type = reinterpret_cast<IAudioMediaType*>(&cases);  // must be cleared
        EXPECT_EQ(CreateAudioMediaType(c.format, c.size, &type), c.expected) << c.what;
        EXPECT_EQ(type, nullptr) << c.what;
    }
    // Tested outside the loop because the loop needs an output pointer to look at afterwards.
    EXPECT_EQ(CreateAudioMediaType(wf(pcm), 18, nullptr), E_POINTER);
}

TEST(CreateAudioMediaType, PcmIgnoresItsCbSize) {
    // WAVE_FORMAT_PCM has no extension; old callers leave cbSize undefined.
    std::vector<BYTE> pcm = plain(WAVE_FORMAT_PCM, 2, 44100, 16);
    // Taken at its word, this would announce 4660 bytes after an 18-byte buffer, so success shows
    // that the field does not count for the PCM tag.
    reinterpret_cast<WAVEFORMATEX*>(pcm.data())->cbSize = 0x1234;
    TypeRef type;
    EXPECT_EQ(create(pcm, type), S_OK);
}

TEST(CreateAudioMediaType, HoldsItsOwnCopyOfEveryByte) {
    // An extensible format with four bytes after the extension and two more
    // beyond what cbSize announces: all of the given size is kept.
    std::vector<BYTE> source = extensible(kSubFloat, 2, 48000, 32, 32, 3, {1, 2, 3, 4});
    // cbSize stays at 26, which describes 44 bytes, while the vector now has 46.
    source.push_back(0xEE);
    source.push_back(0xFF);
    const std::vector<BYTE> original = source;

    TypeRef type;
    ASSERT_EQ(create(source, type), S_OK);
    // Wiping the source exposes an object that kept the caller's pointer, since the comparison
    // below would then read zeros.
    std::fill(source.begin(), source.end(), 0);

    const WAVEFORMATEX* format = type->GetAudioFormat();
    ASSERT_NE(format, nullptr);
    EXPECT_NE(static_cast<const void*>(format), static_cast<const void*>(source.data()));
    // Compares all 46 bytes, so the two beyond cbSize must have been kept as well.
    EXPECT_EQ(std::memcmp(format, original.data(), original.size()), 0);
    EXPECT_EQ(type->GetAudioFormat(), format) << "the pointer stays the same for the object's life";
}

TEST(AudioMediaType, CompressedOrNot) {
    // A plain format is judged by its tag and an extensible one by its sub-format. The plain rows
    // with extra bytes carry a matching cbSize, as creation would refuse a cbSize larger than the
    // data. The MPEG row has 0 bits and so a block size of 0, which creation accepts.
    struct Case {
        const char* what;
        std::vector<BYTE> format;
        BOOL compressed;
    } cases[] = {
        {"PCM tag", plain(WAVE_FORMAT_PCM, 2, 48000, 16), FALSE},
        {"float tag", plain(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32), FALSE},
        {"extensible PCM", extensible(kSubPcm, 2, 48000, 32, 24, 3), FALSE},
        {"extensible float", extensible(kSubFloat, 2, 48000, 32, 32, 3), FALSE},
        {"extensible AC-3", extensible(kSubAc3, 2, 48000, 16, 0, 3), TRUE},
        {"ADPCM tag", plain(0x0002, 2, 44100, 4, {0, 0}), TRUE},
        {"MPEG layer 3 tag", plain(0x0055, 2, 44100, 0, std::vector<BYTE>(12)), TRUE},
        {"A-law tag", plain(0x0006, 1, 8000, 8), TRUE},
    };
    for (const Case& c : cases) {
        TypeRef type;
        ASSERT_EQ(create(c.format, type), S_OK) << c.what;
        // 77 is neither TRUE nor FALSE, so an answer that was never written cannot match by
        // chance.
        BOOL compressed = 77;
        EXPECT_EQ(type->IsCompressedFormat(&compressed), S_OK) << c.what;
        EXPECT_EQ(compressed, c.compressed) << c.what;
    }
    TypeRef type;
    ASSERT_EQ(create(plain(WAVE_FORMAT_PCM, 2, 48000, 16), type), S_OK);
    EXPECT_EQ(type->IsCompressedFormat(nullptr), E_POINTER);
}

// Each flag reports one aspect of the comparison, and they combine freely: an equal type with a
// different rate still sets the type and user data flags.
constexpr DWORD kTypes = AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES;
constexpr DWORD kData = AUDIOMEDIATYPE_EQUAL_FORMAT_DATA;
constexpr DWORD kUser = AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;

TEST(AudioMediaType, IsEqualComparesTypeDataAndUserDataSeparately) {
    const std::vector<BYTE> floatExt = extensible(kSubFloat, 2, 48000, 32, 32, 3);
    // An odd cbSize on a PCM tag with no bytes behind it, to show that the comparison ignores the
    // field just as creation does.
    std::vector<BYTE> pcmOddCb = plain(WAVE_FORMAT_PCM, 2, 48000, 16);
    reinterpret_cast<WAVEFORMATEX*>(pcmOddCb.data())->cbSize = 7;

    // flags is the exact set expected, not a minimum. A plain tag and an extensible sub-format can
    // name the same type, and a plain format counts as having mask 0. So float tag against
    // extensible float with mask 3 differs in data, while the PCM pair with mask 0 on the
    // extensible side is equal throughout.
    struct Case {
        const char* what;
        std::vector<BYTE> a;
        std::vector<BYTE> b;
        DWORD flags;
    } cases[] = {
        {"identical", floatExt, floatExt, kTypes | kData | kUser},
        {"other rate", floatExt, extensible(kSubFloat, 2, 44100, 32, 32, 3), kTypes | kUser},
        {"other channel count", floatExt, extensible(kSubFloat, 1, 48000, 32, 32, 4),
         kTypes | kUser},
        {"other channel mask", floatExt, extensible(kSubFloat, 2, 48000, 32, 32, 0x30),
         kTypes | kUser},
        {"other valid bits", extensible(kSubPcm, 2, 48000, 32, 24, 3),
         extensible(kSubPcm, 2, 48000, 32, 32, 3), kTypes | kUser},
        {"other sub-format, same numbers", floatExt, extensible(kSubPcm, 2, 48000, 32, 32, 3),
         kData | kUser},
        {"other user data", extensible(kSubFloat, 2, 48000, 32, 32, 3, {1, 2}),
         extensible(kSubFloat, 2, 48000, 32, 32, 3, {1, 3}), kTypes | kData},
        {"user data only on one side", extensible(kSubFloat, 2, 48000, 32, 32, 3, {1, 2}), floatExt,
         kTypes | kData},
        {"float tag against extensible float", plain(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32),
         floatExt, kTypes | kUser},  // the extensible one names a channel mask
        {"PCM tag against extensible PCM without mask", plain(WAVE_FORMAT_PCM, 2, 48000, 16),
         extensible(kSubPcm, 2, 48000, 16, 16, 0), kTypes | kData | kUser},
        {"PCM cbSize is not user data", plain(WAVE_FORMAT_PCM, 2, 48000, 16), pcmOddCb,
         kTypes | kData | kUser},
        {"plain user data", plain(0x0002, 2, 44100, 4, {9, 9}), plain(0x0002, 2, 44100, 4, {9, 8}),
         kTypes | kData},
        {"nothing alike", plain(WAVE_FORMAT_PCM, 1, 8000, 8),
         extensible(kSubFloat, 2, 48000, 32, 32, 3, {5}), 0},
    };
    for (const Case& c : cases) {
        TypeRef a;
        TypeRef b;
        ASSERT_EQ(create(c.a, a), S_OK) << c.what;
        ASSERT_EQ(create(c.b, b), S_OK) << c.what;
        // S_OK is reserved for a match in all three aspects; a partial match is S_FALSE, with the
        // flags telling which parts agree.
        const HRESULT expectedHr = c.flags == (kTypes | kData | kUser) ? S_OK : S_FALSE;
        // Swapping the two objects checks that the answer does not depend on which side is asked,
        // which matters most where one side is plain and the other extensible.
        for (int direction = 0; direction < 2; ++direction) {
            IAudioMediaType* self = direction == 0 ? a.get() : b.get();
            IAudioMediaType* other = direction == 0 ? b.get() : a.get();
            // The marker has bits outside the three flags, so the exact comparison fails if the
            // method merely ORs its result into the old value.
            DWORD flags = 0xDEAD;
            EXPECT_EQ(self->IsEqual(other, &flags), expectedHr)
                << c.what << " direction " << direction;
            EXPECT_EQ(flags, c.flags) << c.what << " direction " << direction;
        }
    }
}

// Another implementation of the interface, as the engine may pass one.
// COM objects end through Release, never through delete on an interface
// pointer, so the interfaces' implicit destructors need not be virtual.
WIN32_BEGIN_INTERFACE_CLASSES
class ForeignType final : public IAudioMediaType {
public:
    // The format is borrowed, so the vector behind it must outlive this object.
    explicit ForeignType(const WAVEFORMATEX* format) : m_format(format) {}
    virtual ~ForeignType() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // Instances sit on the stack, so the count is constant and Release frees nothing.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL*) override { return E_NOTIMPL; }
    // The object under test has to do the comparison itself from GetAudioFormat; handing the
    // question over to this method would bring back E_NOTIMPL.
    HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType*, DWORD*) override { return E_NOTIMPL; }
    const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() override { return m_format; }
    HRESULT STDMETHODCALLTYPE GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT*) override {
        return E_NOTIMPL;
    }

private:
    const WAVEFORMATEX* m_format;
};
WIN32_END_INTERFACE_CLASSES

TEST(AudioMediaType, IsEqualWithForeignOrMissingTypes) {
    const std::vector<BYTE> floatExt = extensible(kSubFloat, 2, 48000, 32, 32, 3);
    TypeRef type;
    ASSERT_EQ(create(floatExt, type), S_OK);

    // The same bytes behind a different class must compare as fully equal, so the comparison
    // cannot rely on the other object being of its own class.
    ForeignType same(wf(floatExt));
    DWORD flags = 0;
    EXPECT_EQ(type->IsEqual(&same, &flags), S_OK);
    EXPECT_EQ(flags, kTypes | kData | kUser);

    // A foreign object without a format is a plain mismatch and not an error: S_FALSE with no flag
    // set.
    ForeignType empty(nullptr);
    flags = 0xDEAD;
    EXPECT_EQ(type->IsEqual(&empty, &flags), S_FALSE);
    EXPECT_EQ(flags, 0u);

    // An extensible format without room for its extension names no type.
    std::vector<BYTE> cut = floatExt;
    // GetAudioFormat returns no size, so cbSize is the sole statement of how far a foreign format
    // may be read. With 0 the sub-format is out of bounds, even though the bytes are still in this
    // buffer.
    reinterpret_cast<WAVEFORMATEX*>(cut.data())->cbSize = 0;
    ForeignType truncated(wf(cut));
    EXPECT_EQ(type->IsEqual(&truncated, &flags), S_FALSE);
    // Just the type flag is checked; the test leaves open what the other two say about such a
    // format.
    EXPECT_EQ(flags & kTypes, 0u);

    // A null partner is an error, yet the flags are still cleared. A missing flags pointer is
    // refused even when the object is compared with itself.
    flags = 0xDEAD;
    EXPECT_EQ(type->IsEqual(nullptr, &flags), E_POINTER);
    EXPECT_EQ(flags, 0u);
    EXPECT_EQ(type->IsEqual(type.get(), nullptr), E_POINTER);
}

TEST(AudioMediaType, UncompressedDescription) {
    // containerBytes is the bits per sample divided by 8, and validBits comes from the extension
    // if there is one: 24 valid bits in a 32-bit container give 4 and 24. A plain format has no
    // separate figure, so its bits per sample serve for both, as in 2 and 16 for the mono row, and
    // its mask is 0.
    struct Case {
        const char* what;
        std::vector<BYTE> format;
        GUID type;
        DWORD samplesPerFrame;
        DWORD containerBytes;
        DWORD validBits;
        FLOAT framesPerSecond;
        DWORD mask;
    } cases[] = {
        {"float stereo 48000", extensible(kSubFloat, 2, 48000, 32, 32, 3), kSubFloat, 2, 4, 32,
         48000.0f, 3},
        {"24 bits in 32, 5.1", extensible(kSubPcm, 6, 96000, 32, 24, 0x3F), kSubPcm, 6, 4, 24,
         96000.0f, 0x3F},
        {"PCM tag mono 44100", plain(WAVE_FORMAT_PCM, 1, 44100, 16), kSubPcm, 1, 2, 16, 44100.0f,
         0},
        {"float tag stereo", plain(WAVE_FORMAT_IEEE_FLOAT, 2, 32000, 32), kSubFloat, 2, 4, 32,
         32000.0f, 0},
    };
    for (const Case& c : cases) {
        TypeRef type;
        ASSERT_EQ(create(c.format, type), S_OK) << c.what;
        UNCOMPRESSEDAUDIOFORMAT u;
        // Filling the structure first makes a field that was not written stand out, above all the
        // masks that are expected to be 0.
        std::memset(&u, 0xCC, sizeof(u));
        ASSERT_EQ(type->GetUncompressedAudioFormat(&u), S_OK) << c.what;
        EXPECT_TRUE(IsEqualGUID(u.guidFormatType, c.type)) << c.what;
        EXPECT_EQ(u.dwSamplesPerFrame, c.samplesPerFrame) << c.what;
        EXPECT_EQ(u.dwBytesPerSampleContainer, c.containerBytes) << c.what;
        EXPECT_EQ(u.dwValidBitsPerSample, c.validBits) << c.what;
        // An exact comparison is fine here because a FLOAT holds whole numbers of this size
        // without rounding.
        EXPECT_EQ(u.fFramesPerSecond, c.framesPerSecond) << c.what;
        EXPECT_EQ(u.dwChannelMask, c.mask) << c.what;
    }

    // A compressed format can be held by a media type, but it has no uncompressed description to
    // give.
    TypeRef ac3;
    ASSERT_EQ(create(extensible(kSubAc3, 2, 48000, 16, 0, 3), ac3), S_OK);
    UNCOMPRESSEDAUDIOFORMAT u;
    EXPECT_EQ(ac3->GetUncompressedAudioFormat(&u), APOERR_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(ac3->GetUncompressedAudioFormat(nullptr), E_POINTER);
}

TEST(AudioMediaType, AnswersOnlyIUnknownAndIAudioMediaType) {
    TypeRef type;
    ASSERT_EQ(create(plain(WAVE_FORMAT_PCM, 2, 48000, 16), type), S_OK);

    struct Case {
        const char* what;
        const IID& iid;
        HRESULT expected;
    } cases[] = {
        {"IUnknown", IID_IUnknown, S_OK},
        {"IAudioMediaType", IID_IAudioMediaType, S_OK},
        {"IAudioProcessingObject", IID_IAudioProcessingObject, E_NOINTERFACE},
        {"IAudioSystemEffects", IID_IAudioSystemEffects, E_NOINTERFACE},
        {"IMarshal", IID_IMarshal, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        // A non-null start value shows that a refused request clears the pointer.
        void* p = &type;
        EXPECT_EQ(type->QueryInterface(c.iid, &p), c.expected) << c.what;
        if (c.expected == S_OK) {
            // One object, one identity; the answer holds a reference.
            EXPECT_EQ(p, static_cast<void*>(type.get())) << c.what;
            // The count was 1 before the query and 2 after it, so 1 here proves that exactly one
            // reference was added. Releasing it also leaves the object as it was for the next row.
            EXPECT_EQ(static_cast<IUnknown*>(p)->Release(), 1u) << c.what;
        } else {
            EXPECT_EQ(p, nullptr) << c.what;
        }
    }
    // A known interface is asked for, so the error can come from nothing but the missing output
    // pointer.
    EXPECT_EQ(type->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

TEST(AudioMediaType, ReferenceCountIsSafeAcrossThreads) {
    // A raw pointer is used because the test must see what each Release returns, down to the last
    // one.
    IAudioMediaType* type = nullptr;
    const std::vector<BYTE> format = plain(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);
    ASSERT_EQ(CreateAudioMediaType(wf(format), 18, &type), S_OK);
    EXPECT_EQ(type->AddRef(), 2u);
    EXPECT_EQ(type->Release(), 1u);

    // A count that is not updated atomically loses steps here and ends
    // away from 1 (or frees the object early).
    constexpr int kThreads = 4;
    // Four threads make 800,000 pairs in all, enough for lost updates to become likely if the
    // count were not atomic.
    constexpr int kRounds = 200000;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // Threads wait for the flag so that they run their loops at the same time; otherwise
            // the first might finish before the last has started.
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kRounds; ++i) {
                // Each pair leaves the count unchanged, and the reference held by the test keeps
                // it at 1 or more, so no thread's Release can be the last.
                type->AddRef();
                type->Release();
            }
        });
    }
    go = true;
    // All threads must be done before the count is read and the last reference dropped. They also
    // use locals of this function by reference.
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(type->AddRef(), 2u);
    EXPECT_EQ(type->Release(), 1u);
    // 0 means that the object has ended, so the pointer must not be used after this line.
    EXPECT_EQ(type->Release(), 0u);
}

}  // namespace

// The host's own media type: the format it offers, the comparisons an APO
// may make with it, and its COM manners.
#include <gtest/gtest.h>

#include "platform/win32/com_ref.h"
#include "tools/apohost/host_media_type.h"

#include <ks.h>
#include <ksmedia.h>

#include <cstring>
#include <string>

namespace {

using apohost::HostMediaType;

using TypeRef = win32::ComRef<IAudioMediaType>;

// Wraps create for formats that are expected to be accepted. The check is an EXPECT because ASSERT
// can only return from a void function, so a refusal is recorded here and the caller still gets a
// reference back. The size is passed apart from the pointer so that records of 18, 22 and 40 bytes
// can share this helper.
TypeRef make(const void* format, std::uint32_t size) {
    TypeRef t;
    EXPECT_EQ(HostMediaType::create(static_cast<const WAVEFORMATEX*>(format), size, t.put()), S_OK);
    return t;
}

// Derives the two dependent fields from the others: 2 channels of 32 bits give a block of 2 * 32 /
// 8 = 8 bytes, and 48000 Hz then gives 384000 bytes a second. With 0 bits, as the 0x0055 formats
// below use, both come out as 0.
WAVEFORMATEX plainFormat(WORD tag, WORD channels, DWORD rate, WORD bits) {
    WAVEFORMATEX f{};
    f.wFormatTag = tag;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    f.cbSize = 0;
    return f;
}

TEST(HostMediaType, FloatStereoFormatIsTheEnginesOwnShape) {
    const WAVEFORMATEXTENSIBLE x = apohost::floatStereoFormat(44100);
    EXPECT_EQ(x.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(x.Format.nChannels, 2);
    EXPECT_EQ(x.Format.nSamplesPerSec, 44100u);
    // 44100 frames of 8 bytes each, 2 channels times 4 bytes.
    EXPECT_EQ(x.Format.nAvgBytesPerSec, 352800u);
    EXPECT_EQ(x.Format.nBlockAlign, 8);
    EXPECT_EQ(x.Format.wBitsPerSample, 32);
    // The extensible record is 40 bytes and the WAVEFORMATEX at its head 18, which leaves 22 for
    // the extension.
    EXPECT_EQ(x.Format.cbSize, 22);
    EXPECT_EQ(x.Samples.wValidBitsPerSample, 32);
    // Front left (1) plus front right (2).
    EXPECT_EQ(x.dwChannelMask, 3u);
    EXPECT_TRUE(IsEqualGUID(x.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
}

TEST(HostMediaType, KeepsAPrivateCopyOfTheFormat) {
    WAVEFORMATEXTENSIBLE x = apohost::floatStereoFormat(48000);
    TypeRef t = make(&x, sizeof x);
    ASSERT_NE(t.get(), nullptr);
    const WAVEFORMATEX* held = t.get()->GetAudioFormat();
    ASSERT_NE(held, nullptr);
    EXPECT_NE(static_cast<const void*>(held), static_cast<const void*>(&x));
    EXPECT_EQ(std::memcmp(held, &x, sizeof x), 0);
    // Changing the source after creation must not show through the object, which the differing
    // address alone would not prove.
    x.Format.nSamplesPerSec = 8000;
    EXPECT_EQ(t.get()->GetAudioFormat()->nSamplesPerSec, 48000u);
    // Starts at the opposite of the expected answer, so the call has to write it.
    BOOL compressed = TRUE;
    EXPECT_EQ(t.get()->IsCompressedFormat(&compressed), S_OK);
    EXPECT_FALSE(compressed);
}

TEST(HostMediaType, CreateRefusesRecordsThatDoNotHoldTheirFormat) {
    // A non-null marker that is never dereferenced. It lets the null check below prove that a
    // refused create clears the output.
    IAudioMediaType* out = reinterpret_cast<IAudioMediaType*>(1);
    const WAVEFORMATEXTENSIBLE x = apohost::floatStereoFormat(48000);
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(&x);
    // One byte short of the 18 that a WAVEFORMATEX takes.
    EXPECT_EQ(HostMediaType::create(wfx, 17, &out), E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(HostMediaType::create(wfx, 39, &out), E_INVALIDARG);  // cbSize says 22 more
    WAVEFORMATEXTENSIBLE shortExt = x;
    // All 40 bytes are present here, but the record itself claims no extension. The extensible tag
    // needs both, so this is refused too.
    shortExt.Format.cbSize = 0;
    EXPECT_EQ(HostMediaType::create(&shortExt.Format, sizeof shortExt, &out), E_INVALIDARG);
    EXPECT_EQ(HostMediaType::create(nullptr, 40, &out), E_POINTER);
    EXPECT_EQ(HostMediaType::create(wfx, 40, nullptr), E_POINTER);
    // PCM has no extension whatever cbSize holds.
    WAVEFORMATEX pcm = plainFormat(WAVE_FORMAT_PCM, 2, 48000, 16);
    // Taken at its word this would need 18 + 99 = 117 bytes, while only 18 are handed over.
    pcm.cbSize = 99;
    TypeRef t = make(&pcm, sizeof pcm);
    EXPECT_NE(t.get(), nullptr);
}

TEST(HostMediaType, IsEqualReportsEachPartThatMatches) {
    const WAVEFORMATEXTENSIBLE base = apohost::floatStereoFormat(48000);
    // IsEqual returns S_OK only when all three bits are set; with any of them missing it returns
    // S_FALSE and the flags tell which parts did match.
    const DWORD all = AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_DATA |
                      AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA;
    WAVEFORMATEXTENSIBLE otherRate = apohost::floatStereoFormat(44100);
    WAVEFORMATEXTENSIBLE pcmExt = base;
    // Only the encoding changes, so only the type bit drops out; rate, channels and sizes still
    // match.
    pcmExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    WAVEFORMATEXTENSIBLE otherMask = base;
    // The channel mask counts as format data and not as user data, although it lies in the
    // extension behind the WAVEFORMATEX.
    otherMask.dwChannelMask = 0;
    WAVEFORMATEX plainFloat = plainFormat(WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 32);

    // The format is an untyped pointer with its own size because the cases mix 40-byte extensible
    // records with an 18-byte plain one.
    struct Case {
        const char* name;
        const void* format;
        std::uint32_t size;
        DWORD flags;
    };
    const Case cases[] = {
        {"same", &base, sizeof base, all},
        {"other rate", &otherRate, sizeof otherRate,
         AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA},
        {"PCM sub-format", &pcmExt, sizeof pcmExt,
         AUDIOMEDIATYPE_EQUAL_FORMAT_DATA | AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA},
        {"other channel mask", &otherMask, sizeof otherMask,
         AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA},
        // Float by tag is the same encoding, but has no channel mask.
        {"float by tag", &plainFloat, sizeof plainFloat,
         AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA},
    };
    TypeRef mine = make(&base, sizeof base);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TypeRef theirs = make(c.format, c.size);
        // Every bit starts set, so a comparison that only added bits to the old value would fail.
        DWORD flags = 0xFFFFFFFF;
        const HRESULT hr = mine.get()->IsEqual(theirs.get(), &flags);
        EXPECT_EQ(flags, c.flags);
        EXPECT_EQ(hr, c.flags == all ? S_OK : S_FALSE);
        // The comparison is symmetric.
        DWORD back = 0xFFFFFFFF;
        theirs.get()->IsEqual(mine.get(), &back);
        EXPECT_EQ(back, c.flags);
    }
    DWORD flags = 0;
    EXPECT_EQ(mine.get()->IsEqual(nullptr, &flags), E_POINTER);
    EXPECT_EQ(mine.get()->IsEqual(mine.get(), nullptr), E_POINTER);
}

TEST(HostMediaType, UserDataAfterTheRecordTakesPart) {
    // WAVEFORMATEX is packed to 18 bytes and the tail needs no alignment, so the tail follows at
    // offset 18 without padding, just where cbSize says the extra bytes are.
    struct WithTail {
        WAVEFORMATEX f;
        unsigned char tail[4];
    };
    WithTail a{plainFormat(0x0055, 2, 44100, 0), {1, 2, 3, 4}};
    // plainFormat leaves cbSize at 0. It must name the 4 tail bytes for them to belong to the
    // format; 18 + 4 is the 22 passed to make below.
    a.f.cbSize = 4;
    WithTail b = a;
    // A difference in the very last byte shows that the whole tail is compared.
    b.tail[3] = 9;
    TypeRef ta = make(&a, 22);
    TypeRef tb = make(&b, 22);
    DWORD flags = 0;
    EXPECT_EQ(ta.get()->IsEqual(tb.get(), &flags), S_FALSE);
    EXPECT_EQ(flags, AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES | AUDIOMEDIATYPE_EQUAL_FORMAT_DATA);
    // A separate object with the same bytes: equality goes by content, not by identity.
    TypeRef ta2 = make(&a, 22);
    EXPECT_EQ(ta.get()->IsEqual(ta2.get(), &flags), S_OK);
}

TEST(HostMediaType, UncompressedDescriptionAndCompressedRefusal) {
    const WAVEFORMATEXTENSIBLE x = apohost::floatStereoFormat(48000);
    TypeRef t = make(&x, sizeof x);
    UNCOMPRESSEDAUDIOFORMAT u{};
    ASSERT_EQ(t.get()->GetUncompressedAudioFormat(&u), S_OK);
    EXPECT_TRUE(IsEqualGUID(u.guidFormatType, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
    EXPECT_EQ(u.dwSamplesPerFrame, 2u);
    EXPECT_EQ(u.dwBytesPerSampleContainer, 4u);
    EXPECT_EQ(u.dwValidBitsPerSample, 32u);
    EXPECT_EQ(u.fFramesPerSecond, 48000.0f);
    EXPECT_EQ(u.dwChannelMask, 3u);

    const WAVEFORMATEX pcm = plainFormat(WAVE_FORMAT_PCM, 1, 44100, 16);
    TypeRef tp = make(&pcm, sizeof pcm);
    // The same structure is filled again. Its mask still holds 3 from the stereo format, so the 0
    // expected below shows that the call writes the field even when the format has no mask.
    ASSERT_EQ(tp.get()->GetUncompressedAudioFormat(&u), S_OK);
    EXPECT_TRUE(IsEqualGUID(u.guidFormatType, KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_EQ(u.dwSamplesPerFrame, 1u);
    EXPECT_EQ(u.dwBytesPerSampleContainer, 2u);
    EXPECT_EQ(u.dwValidBitsPerSample, 16u);
    EXPECT_EQ(u.dwChannelMask, 0u);

    // A tag that is neither PCM nor float counts as compressed, and no uncompressed description
    // can be given for it.
    const WAVEFORMATEX mp3 = plainFormat(0x0055, 2, 44100, 0);
    TypeRef tc = make(&mp3, sizeof mp3);
    BOOL compressed = FALSE;
    EXPECT_EQ(tc.get()->IsCompressedFormat(&compressed), S_OK);
    EXPECT_TRUE(compressed);
    EXPECT_EQ(tc.get()->GetUncompressedAudioFormat(&u), APOERR_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(tc.get()->GetUncompressedAudioFormat(nullptr), E_POINTER);
    EXPECT_EQ(tc.get()->IsCompressedFormat(nullptr), E_POINTER);
}

TEST(HostMediaType, AnswersItsInterfacesAndCountsReferences) {
    const WAVEFORMATEXTENSIBLE x = apohost::floatStereoFormat(48000);
    // A raw pointer instead of TypeRef, so that each reference is taken and released in plain
    // sight and the counts below are exact.
    IAudioMediaType* t = nullptr;
    ASSERT_EQ(HostMediaType::create(&x.Format, sizeof x, &t), S_OK);
    void* p = nullptr;
    EXPECT_EQ(t->QueryInterface(IID_IUnknown, &p), S_OK);
    // COM identity: asking for IUnknown must give the same address each time, and here both
    // interfaces share it.
    EXPECT_EQ(p, static_cast<void*>(t));
    EXPECT_EQ(t->QueryInterface(IID_IAudioMediaType, &p), S_OK);
    EXPECT_EQ(p, static_cast<void*>(t));
    // Not null beforehand, so the check after the refused query proves that the output was
    // cleared.
    p = reinterpret_cast<void*>(1);
    EXPECT_EQ(t->QueryInterface(IID_IAudioProcessingObject, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(t->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    // One reference from create, two from the successful queries.
    EXPECT_EQ(t->AddRef(), 4u);
    EXPECT_EQ(t->Release(), 3u);
    EXPECT_EQ(t->Release(), 2u);
    EXPECT_EQ(t->Release(), 1u);
    // The last reference is gone with this call, so t and p must not be used after it.
    EXPECT_EQ(t->Release(), 0u);
}

TEST(HostMediaType, DescribesFormatsForMessages) {
    const WAVEFORMATEXTENSIBLE x = apohost::floatStereoFormat(48000);
    // The encoding comes from the sub-format here, since the tag only says that the record is
    // extensible; the suffix keeps that visible.
    EXPECT_EQ(apohost::describeFormat(&x.Format),
              L"32-bit float, 2 channels, 48000 Hz (extensible)");
    const WAVEFORMATEX pcm = plainFormat(WAVE_FORMAT_PCM, 1, 44100, 16);
    EXPECT_EQ(apohost::describeFormat(&pcm), L"16-bit PCM, 1 channel, 44100 Hz");
    // Null gives a text of its own, so a message can be built even when there is no format to
    // show.
    EXPECT_EQ(apohost::describeFormat(nullptr), L"no format");
}

}  // namespace

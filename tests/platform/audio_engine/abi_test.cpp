// The binary interface that the audio engine calls through: record layouts,
// identifiers, numbers, and the slot order and calling convention of every
// interface table.
#include "platform/audio_engine/apo_sdk.h"
#include "platform/win32/interface_classes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A pointer takes 4 bytes in a 32-bit build and 8 in a 64-bit one, so this picks the column of
// expected layouts that applies. A run checks one column only; covering both takes a build for
// each width.
constexpr bool kIs64 = sizeof(void*) == 8;

// ---------------------------------------------------------------------------
// Record layouts

struct FieldCase {
    // Text put together by the macros, such as "APO_CONNECTION_PROPERTY.pBuffer" or "sizeof
    // HNSTIME", so that a mismatch names its field.
    const char* field;
    // Worked out by the compiler from the headers in use, through offsetof or sizeof.
    std::size_t actual;
    // Written out as a number and not computed from the headers; otherwise a changed declaration
    // would move both sides of the comparison together and go unnoticed.
    std::size_t expected32;
    std::size_t expected64;
};

// The # operator turns both macro arguments into literals that join with the dot between them. The
// offsets come in the order 32-bit, 64-bit; swapping them compiles but checks each build against
// the other's layout.
#define BW_FIELD(record, member, off32, off64) \
    FieldCase { #record "." #member, offsetof(record, member), off32, off64 }
// A size is checked beside the offsets because padding after the last field moves no offset:
// APO_CONNECTION_PROPERTY ends its fields at byte 20 on 64-bit, yet takes 24.
#define BW_SIZE(record, size32, size64) \
    FieldCase { "sizeof " #record, sizeof(record), size32, size64 }

// Where the two columns differ, pointer width and alignment are the cause. In
// APO_CONNECTION_DESCRIPTOR on 64-bit, Type ends at 4, pBuffer is aligned to 8, the frame count
// sits at 16, pFormat is aligned to 24, the signature is at 32 and padding fills up to 40. With
// 4-byte pointers the same fields lie at 0, 4, 8, 12 and 16, and the record takes 20.
TEST(RecordLayout, FieldOffsetsAndSizesMatchTheEngine) {
    // Some rows also pin array lengths and packing. szFriendlyName runs from 20 to 532, which is
    // 512 bytes or 256 two-byte characters. WAVEFORMATEX is 18 bytes and Samples follows at 18,
    // which holds only while the wave format records are packed without padding.
    const FieldCase cases[] = {
        BW_FIELD(APO_CONNECTION_PROPERTY, pBuffer, 0, 0),
        BW_FIELD(APO_CONNECTION_PROPERTY, u32ValidFrameCount, 4, 8),
        BW_FIELD(APO_CONNECTION_PROPERTY, u32BufferFlags, 8, 12),
        BW_FIELD(APO_CONNECTION_PROPERTY, u32Signature, 12, 16),
        BW_SIZE(APO_CONNECTION_PROPERTY, 16, 24),

        BW_FIELD(APO_CONNECTION_DESCRIPTOR, Type, 0, 0),
        BW_FIELD(APO_CONNECTION_DESCRIPTOR, pBuffer, 4, 8),
        BW_FIELD(APO_CONNECTION_DESCRIPTOR, u32MaxFrameCount, 8, 16),
        BW_FIELD(APO_CONNECTION_DESCRIPTOR, pFormat, 12, 24),
        BW_FIELD(APO_CONNECTION_DESCRIPTOR, u32Signature, 16, 32),
        BW_SIZE(APO_CONNECTION_DESCRIPTOR, 20, 40),

        BW_FIELD(APOInitBaseStruct, cbSize, 0, 0),
        BW_FIELD(APOInitBaseStruct, clsid, 4, 4),
        BW_SIZE(APOInitBaseStruct, 20, 20),

        BW_FIELD(APOInitSystemEffects, APOInit, 0, 0),
        BW_FIELD(APOInitSystemEffects, pAPOEndpointProperties, 20, 24),
        BW_FIELD(APOInitSystemEffects, pAPOSystemEffectsProperties, 24, 32),
        BW_FIELD(APOInitSystemEffects, pReserved, 28, 40),
        BW_FIELD(APOInitSystemEffects, pDeviceCollection, 32, 48),
        BW_SIZE(APOInitSystemEffects, 36, 56),

        BW_FIELD(APOInitSystemEffects2, APOInit, 0, 0),
        BW_FIELD(APOInitSystemEffects2, pAPOEndpointProperties, 20, 24),
        BW_FIELD(APOInitSystemEffects2, pAPOSystemEffectsProperties, 24, 32),
        BW_FIELD(APOInitSystemEffects2, pReserved, 28, 40),
        BW_FIELD(APOInitSystemEffects2, pDeviceCollection, 32, 48),
        BW_FIELD(APOInitSystemEffects2, nSoftwareIoDeviceInCollection, 36, 56),
        BW_FIELD(APOInitSystemEffects2, nSoftwareIoConnectorIndex, 40, 60),
        BW_FIELD(APOInitSystemEffects2, AudioProcessingMode, 44, 64),
        BW_FIELD(APOInitSystemEffects2, InitializeForDiscoveryOnly, 60, 80),
        BW_SIZE(APOInitSystemEffects2, 64, 88),

        BW_FIELD(APO_REG_PROPERTIES, clsid, 0, 0),
        BW_FIELD(APO_REG_PROPERTIES, Flags, 16, 16),
        BW_FIELD(APO_REG_PROPERTIES, szFriendlyName, 20, 20),
        BW_FIELD(APO_REG_PROPERTIES, szCopyrightInfo, 532, 532),
        BW_FIELD(APO_REG_PROPERTIES, u32MajorVersion, 1044, 1044),
        BW_FIELD(APO_REG_PROPERTIES, u32MinorVersion, 1048, 1048),
        BW_FIELD(APO_REG_PROPERTIES, u32MinInputConnections, 1052, 1052),
        BW_FIELD(APO_REG_PROPERTIES, u32MaxInputConnections, 1056, 1056),
        BW_FIELD(APO_REG_PROPERTIES, u32MinOutputConnections, 1060, 1060),
        BW_FIELD(APO_REG_PROPERTIES, u32MaxOutputConnections, 1064, 1064),
        BW_FIELD(APO_REG_PROPERTIES, u32MaxInstances, 1068, 1068),
        BW_FIELD(APO_REG_PROPERTIES, u32NumAPOInterfaces, 1072, 1072),
        BW_FIELD(APO_REG_PROPERTIES, iidAPOInterfaceList, 1076, 1076),
        BW_SIZE(APO_REG_PROPERTIES, 1092, 1092),

        BW_FIELD(UNCOMPRESSEDAUDIOFORMAT, guidFormatType, 0, 0),
        BW_FIELD(UNCOMPRESSEDAUDIOFORMAT, dwSamplesPerFrame, 16, 16),
        BW_FIELD(UNCOMPRESSEDAUDIOFORMAT, dwBytesPerSampleContainer, 20, 20),
        BW_FIELD(UNCOMPRESSEDAUDIOFORMAT, dwValidBitsPerSample, 24, 24),
        BW_FIELD(UNCOMPRESSEDAUDIOFORMAT, fFramesPerSecond, 28, 28),
        BW_FIELD(UNCOMPRESSEDAUDIOFORMAT, dwChannelMask, 32, 32),
        BW_SIZE(UNCOMPRESSEDAUDIOFORMAT, 36, 36),

        BW_FIELD(WAVEFORMATEX, nSamplesPerSec, 4, 4),
        BW_FIELD(WAVEFORMATEX, cbSize, 16, 16),
        BW_SIZE(WAVEFORMATEX, 18, 18),
        BW_FIELD(WAVEFORMATEXTENSIBLE, Samples, 18, 18),
        BW_FIELD(WAVEFORMATEXTENSIBLE, dwChannelMask, 20, 20),
        BW_FIELD(WAVEFORMATEXTENSIBLE, SubFormat, 24, 24),
        BW_SIZE(WAVEFORMATEXTENSIBLE, 40, 40),

        BW_SIZE(HNSTIME, 8, 8),
        BW_SIZE(APO_FLAG, 4, 4),
        BW_SIZE(APO_BUFFER_FLAGS, 4, 4),
        BW_SIZE(APO_CONNECTION_BUFFER_TYPE, 4, 4),
    };
    // EXPECT rather than ASSERT keeps the loop going, so one shifted field shows together with the
    // fields it pushed along.
    for (const FieldCase& c : cases) {
        EXPECT_EQ(c.actual, kIs64 ? c.expected64 : c.expected32) << c.field;
    }
}

#undef BW_FIELD
#undef BW_SIZE

// ---------------------------------------------------------------------------
// Identifiers

// The 16 bytes of a GUID as it lies in memory, from its text form: the first
// three groups little-endian, the last two as written.
std::vector<unsigned char> guidBytes(const char* text) {
    // Holds digit values from 0 to 15, one for each hex digit, not characters and not yet bytes.
    std::vector<unsigned char> hex;
    // Braces and hyphens match none of the ranges and drop out, so the text may be written with or
    // without them.
    for (const char* p = text; *p != '\0'; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9')
            hex.push_back(static_cast<unsigned char>(c - '0'));
        else if (c >= 'A' && c <= 'F')
            hex.push_back(static_cast<unsigned char>(c - 'A' + 10));
        else if (c >= 'a' && c <= 'f')
            hex.push_back(static_cast<unsigned char>(c - 'a' + 10));
    }
    // An EXPECT in a helper that returns a value only records the failure and carries on, so the
    // code below still has to cope with text of the wrong length.
    EXPECT_EQ(hex.size(), 32u) << text;
    // Keeps byteAt inside the vector when the text was too short, by filling up with zeros;
    // surplus digits are cut off.
    hex.resize(32);
    // Joins digits 2i and 2i+1 into byte i as the text shows it: F and D give 15 << 4 | 13, which
    // is 0xFD.
    auto byteAt = [&](int i) {
        return static_cast<unsigned char>(hex[2 * i] << 4 | hex[2 * i + 1]);
    };
    // Position in the text for each byte in memory. For FD7F2B29-24D0-4B5C the first eight bytes
    // come out as 29 2B 7F FD, D0 24, 5C 4B; from index 8 on the order stays as written.
    const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::vector<unsigned char> bytes;
    for (int i : order)
        bytes.push_back(byteAt(i));
    return bytes;
}

// Looking at an object through unsigned char is allowed for any type. A GUID is 4 + 2 + 2 + 8
// bytes with no padding, so all 16 copied bytes carry meaning.
std::vector<unsigned char> bytesOf(const GUID& guid) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&guid);
    return std::vector<unsigned char>(p, p + sizeof(GUID));
}

// Both helpers are held against an array written out by hand, not against each other, so an error
// they shared could not cancel out. The fourth group, C000, has to appear as C0 00.
TEST(Identifiers, GuidTextConversionUsedByTheseTestsIsLittleEndian) {
    // Guards the helper itself: IUnknown's identifier is known to everyone.
    const std::vector<unsigned char> expected = {0,    0, 0, 0, 0, 0, 0, 0,
                                                 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    EXPECT_EQ(guidBytes("{00000000-0000-0000-C000-000000000046}"), expected);
    EXPECT_EQ(bytesOf(IID_IUnknown), expected);
}

// The IID_ constant and the value that __uuidof yields can be declared in separate places and
// drift apart. Both are therefore compared with the text form, each with its own message.
TEST(Identifiers, InterfaceIdentifiersAreByteExact) {
    struct Case {
        const char* name;
        // Held by reference, so the bytes compared are those of the constant itself.
        const GUID& iid;
        const GUID& uuidOf;
        const char* text;
    } cases[] = {
        {"IAudioProcessingObject", IID_IAudioProcessingObject, __uuidof(IAudioProcessingObject),
         "{FD7F2B29-24D0-4B5C-B177-592C39F9CA10}"},
        {"IAudioProcessingObjectRT", IID_IAudioProcessingObjectRT,
         __uuidof(IAudioProcessingObjectRT), "{9E1D6A6D-DDBC-4E95-A4C7-AD64BA37846C}"},
        {"IAudioProcessingObjectConfiguration", IID_IAudioProcessingObjectConfiguration,
         __uuidof(IAudioProcessingObjectConfiguration), "{0E5ED805-ABA6-49C3-8F9A-2B8C889C4FA8}"},
        {"IAudioSystemEffects", IID_IAudioSystemEffects, __uuidof(IAudioSystemEffects),
         "{5FA00F27-ADD6-499A-8A9D-6B98521FA75B}"},
        {"IAudioSystemEffects2", IID_IAudioSystemEffects2, __uuidof(IAudioSystemEffects2),
         "{BAFE99D2-7436-44CE-9E0E-4D89AFBFFF56}"},
        {"IAudioMediaType", IID_IAudioMediaType, __uuidof(IAudioMediaType),
         "{4E997F73-B71F-4798-873B-ED7DFCF15B4D}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bytesOf(c.iid), guidBytes(c.text)) << c.name;
        EXPECT_EQ(bytesOf(c.uuidOf), guidBytes(c.text)) << "__uuidof " << c.name;
    }
}

TEST(Identifiers, NamedGuidsAreByteExact) {
    struct Case {
        const char* name;
        const GUID& guid;
        const char* text;
    } cases[] = {
        {"AUDIO_SIGNALPROCESSINGMODE_DEFAULT", AUDIO_SIGNALPROCESSINGMODE_DEFAULT,
         "{C18E2F7E-933D-4965-B7D1-1EEF228D2AF3}"},
        {"AUDIO_SIGNALPROCESSINGMODE_RAW", AUDIO_SIGNALPROCESSINGMODE_RAW,
         "{9E90EA20-B493-4FD1-A1A8-7E1361A956CF}"},
        {"AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER", AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER,
         "{6F64ADC4-8211-11E2-8C70-2C27D7F001FA}"},
        {"AUDIO_EFFECT_TYPE_AUTOMATIC_GAIN_CONTROL", AUDIO_EFFECT_TYPE_AUTOMATIC_GAIN_CONTROL,
         "{6F64ADC0-8211-11E2-8C70-2C27D7F001FA}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bytesOf(c.guid), guidBytes(c.text)) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Numbers

TEST(Constants, ResultCodesFlagsAndEnumerationsHaveTheEngineValues) {
    // Result codes, flags and enumerators have different types; one unsigned 32-bit type for both
    // sides lets them share a table.
    struct Case {
        const char* name;
        // Failure codes are negative as HRESULT, and a negative constant may not be narrowed to
        // unsigned inside braces, hence the casts in those rows. The bit pattern survives, so
        // 0x887D0001 compares as written. The enumerators are small non-negative constants and
        // need no cast.
        unsigned long actual;
        // Literal numbers, also for combined flags: APO_FLAG_DEFAULT is 14, that is 2 + 4 + 8, the
        // three MUST_MATCH flags without APO_FLAG_INPLACE.
        unsigned long expected;
    } cases[] = {
        {"APOERR_ALREADY_INITIALIZED", static_cast<unsigned long>(APOERR_ALREADY_INITIALIZED),
         0x887D0001},
        {"APOERR_NOT_INITIALIZED", static_cast<unsigned long>(APOERR_NOT_INITIALIZED), 0x887D0002},
        {"APOERR_FORMAT_NOT_SUPPORTED", static_cast<unsigned long>(APOERR_FORMAT_NOT_SUPPORTED),
         0x887D0003},
        {"APOERR_INVALID_APO_CLSID", static_cast<unsigned long>(APOERR_INVALID_APO_CLSID),
         0x887D0004},
        {"APOERR_BUFFERS_OVERLAP", static_cast<unsigned long>(APOERR_BUFFERS_OVERLAP), 0x887D0005},
        {"APOERR_ALREADY_UNLOCKED", static_cast<unsigned long>(APOERR_ALREADY_UNLOCKED),
         0x887D0006},
        {"APOERR_NUM_CONNECTIONS_INVALID",
         static_cast<unsigned long>(APOERR_NUM_CONNECTIONS_INVALID), 0x887D0007},
        {"APOERR_INVALID_OUTPUT_MAXFRAMECOUNT",
         static_cast<unsigned long>(APOERR_INVALID_OUTPUT_MAXFRAMECOUNT), 0x887D0008},
        {"APOERR_INVALID_CONNECTION_FORMAT",
         static_cast<unsigned long>(APOERR_INVALID_CONNECTION_FORMAT), 0x887D0009},
        {"APOERR_APO_LOCKED", static_cast<unsigned long>(APOERR_APO_LOCKED), 0x887D000A},
        {"AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES", AUDIOMEDIATYPE_EQUAL_FORMAT_TYPES, 2},
        {"AUDIOMEDIATYPE_EQUAL_FORMAT_DATA", AUDIOMEDIATYPE_EQUAL_FORMAT_DATA, 4},
        {"AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA", AUDIOMEDIATYPE_EQUAL_FORMAT_USER_DATA, 8},
        {"APO_FLAG_NONE", APO_FLAG_NONE, 0},
        {"APO_FLAG_INPLACE", APO_FLAG_INPLACE, 1},
        {"APO_FLAG_SAMPLESPERFRAME_MUST_MATCH", APO_FLAG_SAMPLESPERFRAME_MUST_MATCH, 2},
        {"APO_FLAG_FRAMESPERSECOND_MUST_MATCH", APO_FLAG_FRAMESPERSECOND_MUST_MATCH, 4},
        {"APO_FLAG_BITSPERSAMPLE_MUST_MATCH", APO_FLAG_BITSPERSAMPLE_MUST_MATCH, 8},
        {"APO_FLAG_MIXER", APO_FLAG_MIXER, 16},
        {"APO_FLAG_DEFAULT", APO_FLAG_DEFAULT, 14},
        {"APO_CONNECTION_BUFFER_TYPE_ALLOCATED", APO_CONNECTION_BUFFER_TYPE_ALLOCATED, 0},
        {"APO_CONNECTION_BUFFER_TYPE_EXTERNAL", APO_CONNECTION_BUFFER_TYPE_EXTERNAL, 1},
        {"APO_CONNECTION_BUFFER_TYPE_DEPENDANT", APO_CONNECTION_BUFFER_TYPE_DEPENDANT, 2},
        {"BUFFER_INVALID", BUFFER_INVALID, 0},
        {"BUFFER_VALID", BUFFER_VALID, 1},
        {"BUFFER_SILENT", BUFFER_SILENT, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.actual, c.expected) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Interface tables
//
// One object implements every interface and records which method ran and
// with which arguments. Each case calls a slot of the raw table with the
// signature that the engine uses for that slot, so a method declared out of
// order, a wrong return type or a wrong calling convention shows up as the
// wrong method, garbled arguments or a broken stack.

struct Call {
    // Stays empty as long as no recording method has run, which differs from the name in each
    // case.
    std::string method;
    // Integers and pointers are widened to one pointer-sized type, so that a single vector
    // comparison covers the number of arguments, their order and their values.
    std::vector<UINT_PTR> args;
};

// Accepts any object pointer, including a HANDLE, and keeps only its address; nothing is read
// through it.
UINT_PTR u(const void* p) { return reinterpret_cast<UINT_PTR>(p); }

// COM objects end through Release, never through delete on an interface
// pointer, so the interfaces' implicit destructors need not be virtual.
WIN32_BEGIN_INTERFACE_CLASSES
class EveryInterface final : public IAudioProcessingObject,
                             public IAudioProcessingObjectRT,
                             public IAudioProcessingObjectConfiguration,
                             public IAudioSystemEffects2,
                             public IAudioMediaType {
public:
    // New in this class, so it comes after the inherited slots in the table and does not shift the
    // positions under test.
    virtual ~EveryInterface() = default;

    // Only the latest call is kept. runSlotCases clears it before a call and reads it after.
    Call last;

    // IUnknown, reached through IAudioProcessingObject's table in the tests.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        // A reference parameter travels as an address, so &riid is the pointer the caller passed.
        // Nothing is stored through ppv: the test hands in the address of gData, whose four bytes
        // could not hold a 64-bit pointer.
        record("QueryInterface", {u(&riid), u(ppv)});
        // Each numeric result in this class is used by one method only, so the number alone tells
        // which one answered. The values are positive as HRESULT too: a failure code such as
        // 0x80004005 would be sign-extended when a slot case widens it to 64 bits.
        return static_cast<HRESULT>(0x100);
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        // No reference count is kept, since the object is a local variable of each test and its
        // lifetime does not depend on these calls.
        record("AddRef", {});
        return 0x101;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        // Must not delete the object: the test calls this slot and goes on using the same object
        // for the cases that follow.
        record("Release", {});
        return 0x102;
    }

    // IAudioProcessingObject
    HRESULT STDMETHODCALLTYPE Reset() override {
        record("Reset", {});
        return 0x200;
    }
    HRESULT STDMETHODCALLTYPE GetLatency(HNSTIME* pTime) override {
        record("GetLatency", {u(pTime)});
        return 0x201;
    }
    HRESULT STDMETHODCALLTYPE GetRegistrationProperties(APO_REG_PROPERTIES** pp) override {
        record("GetRegistrationProperties", {u(pp)});
        return 0x202;
    }
    HRESULT STDMETHODCALLTYPE Initialize(UINT32 cb, BYTE* data) override {
        // A 32-bit count followed by a pointer: a table entry with another parameter width or
        // order would garble one of the two recorded values.
        record("Initialize", {cb, u(data)});
        return 0x203;
    }
    HRESULT STDMETHODCALLTYPE IsInputFormatSupported(IAudioMediaType* a, IAudioMediaType* b,
                                                     IAudioMediaType** c) override {
        // The first two parameters have the same type, so swapping them would still compile. Only
        // the recorded values can show it.
        record("IsInputFormatSupported", {u(a), u(b), u(c)});
        return 0x204;
    }
    HRESULT STDMETHODCALLTYPE IsOutputFormatSupported(IAudioMediaType* a, IAudioMediaType* b,
                                                      IAudioMediaType** c) override {
        // Same signature as IsInputFormatSupported, which means exchanged slots would still call
        // cleanly. The name, the result code and the argument order used by the test tell the two
        // apart.
        record("IsOutputFormatSupported", {u(a), u(b), u(c)});
        return 0x205;
    }
    HRESULT STDMETHODCALLTYPE GetInputChannelCount(UINT32* p) override {
        record("GetInputChannelCount", {u(p)});
        return 0x206;
    }

    // IAudioProcessingObjectRT
    void STDMETHODCALLTYPE APOProcess(UINT32 ni, APO_CONNECTION_PROPERTY** in, UINT32 no,
                                      APO_CONNECTION_PROPERTY** out) override {
        // There is no result to check here, so the name and the four arguments carry the whole
        // proof.
        record("APOProcess", {ni, u(in), no, u(out)});
    }
    UINT32 STDMETHODCALLTYPE CalcInputFrames(UINT32 n) override {
        // CalcOutputFrames has an identical signature; the differing results, 0x301 and 0x302, and
        // the inputs 480 and 441 reveal an exchange.
        record("CalcInputFrames", {n});
        return 0x301;
    }
    UINT32 STDMETHODCALLTYPE CalcOutputFrames(UINT32 n) override {
        record("CalcOutputFrames", {n});
        return 0x302;
    }

    // IAudioProcessingObjectConfiguration
    HRESULT STDMETHODCALLTYPE LockForProcess(UINT32 ni, APO_CONNECTION_DESCRIPTOR** in, UINT32 no,
                                             APO_CONNECTION_DESCRIPTOR** out) override {
        record("LockForProcess", {ni, u(in), no, u(out)});
        return 0x400;
    }
    HRESULT STDMETHODCALLTYPE UnlockForProcess() override {
        record("UnlockForProcess", {});
        return 0x401;
    }

    // IAudioSystemEffects2
    HRESULT STDMETHODCALLTYPE GetEffectsList(GUID** ids, UINT* count, HANDLE event) override {
        // The event is recorded as the handle value itself, while the other two are the addresses
        // of the caller's variables.
        record("GetEffectsList", {u(ids), u(count), u(event)});
        return 0x500;
    }

    // IAudioMediaType
    HRESULT STDMETHODCALLTYPE IsCompressedFormat(BOOL* p) override {
        record("IsCompressedFormat", {u(p)});
        return 0x600;
    }
    HRESULT STDMETHODCALLTYPE IsEqual(IAudioMediaType* other, DWORD* flags) override {
        record("IsEqual", {u(other), u(flags)});
        return 0x601;
    }
    const WAVEFORMATEX* STDMETHODCALLTYPE GetAudioFormat() override {
        record("GetAudioFormat", {});
        // The method returns a pointer, so the address of this object's own member takes the place
        // of a result number.
        return &format;
    }
    HRESULT STDMETHODCALLTYPE GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT* p) override {
        record("GetUncompressedAudioFormat", {u(p)});
        return 0x603;
    }

    // Only its address matters to the tests; the content stays zero and is not read. It is public
    // so that the expected result can name it.
    WAVEFORMATEX format{};

private:
    // Replaces both parts of the last call, so no argument of an earlier call can linger in a
    // later comparison.
    void record(const char* method, std::vector<UINT_PTR> args) {
        last.method = method;
        last.args = std::move(args);
    }
};
WIN32_END_INTERFACE_CLASSES

// Calls slot `slot` of the table of `itf` as a __stdcall function with the
// given signature.
template <typename R, typename... A>
R callSlot(void* itf, int slot, A... args) {
    using Fn = R(STDMETHODCALLTYPE*)(void*, A...);
    // The first word of a COM interface pointer's target is the address of its method table. itf
    // must therefore have been converted to the wanted interface before it became void*: with
    // several bases, each interface lies at its own offset with its own table, and the plain
    // object address would reach the first one.
    void** table = *static_cast<void***>(itf);
    Fn fn;
    // Copying the bits avoids a cast from an object pointer to a function pointer, which the
    // language supports only conditionally. Both have the same size on Windows.
    std::memcpy(&fn, &table[slot], sizeof(fn));
    // The interface pointer goes in as an explicit first argument, as COM callers in C pass it.
    // For an interface that is not the first base, the table entry adjusts it back to the whole
    // object. A... is deduced from the arguments, so callers have to pass the exact types of the
    // real signature.
    return fn(itf, args...);
}

struct SlotCase {
    const char* method;
    // Counted from 0 at the start of the table. IUnknown takes 0 to 2, so an interface derived
    // directly from it starts its own methods at 3.
    int slot;
    // Calls the slot; returns the result as a number (0 for void).
    UINT_PTR (*call)(void* itf, int slot);
    // Expected arguments in declaration order, without the interface pointer; it is not recorded.
    std::vector<UINT_PTR> args;
    UINT_PTR result;
};

// Distinct argument values, so that a swapped or shifted argument shows.
BYTE gData[4];
// The calls are stored as plain function pointers, so the lambdas cannot capture anything. What
// they pass has to be reachable without a capture, as these variables at namespace scope are, and
// the expected lists name the same variables.
APO_CONNECTION_PROPERTY* gInProps[1];
APO_CONNECTION_PROPERTY* gOutProps[1];
APO_CONNECTION_DESCRIPTOR* gInDescs[1];
APO_CONNECTION_DESCRIPTOR* gOutDescs[1];
// Serves as an output address only; the recording methods leave it untouched.
IAudioMediaType* gTypeOut;
HNSTIME gTime;
APO_REG_PROPERTIES* gProps;
UINT32 gCount;
GUID* gIds;
UINT gEffects;
BOOL gCompressed;
DWORD gFlags;
UNCOMPRESSEDAUDIOFORMAT gUncompressed;
// Made-up addresses that are passed and compared but must not be dereferenced, AddRef included.
// Two different values are needed to notice swapped format arguments.
IAudioMediaType* const gTypeA = reinterpret_cast<IAudioMediaType*>(static_cast<UINT_PTR>(0x1110));
IAudioMediaType* const gTypeB = reinterpret_cast<IAudioMediaType*>(static_cast<UINT_PTR>(0x2220));
// Not a real event: it may be recorded but not waited on or closed.
const HANDLE gEvent = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(0x3330));

// itf and object must belong to the same instance: calls go in through the raw table of itf, and
// the record is read back from object.
void runSlotCases(void* itf, EveryInterface& object, const std::vector<SlotCase>& cases) {
    for (const SlotCase& c : cases) {
        // Without this, a slot that ran no recording method would be judged by the call before it,
        // and could even pass if that one had looked the same.
        object.last = Call{};
        // A wrong calling convention can damage the stack in this call, in which case the program
        // may crash here instead of failing an expectation.
        const UINT_PTR result = c.call(itf, c.slot);
        EXPECT_EQ(object.last.method, c.method) << "slot " << c.slot;
        EXPECT_EQ(object.last.args, c.args) << c.method;
        EXPECT_EQ(result, c.result) << c.method;
    }
}

TEST(InterfaceTables, IAudioProcessingObjectSlots) {
    EveryInterface object;
    // This conversion selects the interface's part of the object and so its table. Passing &object
    // straight to the void* parameter would skip it.
    IAudioProcessingObject* itf = &object;
    // The table is covered without a gap from slot 0 to 9. IUnknown's three methods are called
    // here only; the other interface tests start at slot 3.
    const std::vector<SlotCase> cases = {
        {"QueryInterface",
         0,
         [](void* p, int s) {
             // Passes the address of the identifier where the method declares a reference, which
             // is the same thing at the binary level.
             return static_cast<UINT_PTR>(callSlot<HRESULT>(p, s, &IID_IUnknown, &gData));
         },
         {u(&IID_IUnknown), u(&gData)},
         0x100},
        {"AddRef",
         1,
         [](void* p, int s) { return static_cast<UINT_PTR>(callSlot<ULONG>(p, s)); },
         {},
         0x101},
        {"Release",
         2,
         [](void* p, int s) { return static_cast<UINT_PTR>(callSlot<ULONG>(p, s)); },
         {},
         0x102},
        {"Reset",
         3,
         [](void* p, int s) { return static_cast<UINT_PTR>(callSlot<HRESULT>(p, s)); },
         {},
         0x200},
        {"GetLatency",
         4,
         [](void* p, int s) { return static_cast<UINT_PTR>(callSlot<HRESULT>(p, s, &gTime)); },
         {u(&gTime)},
         0x201},
        {"GetRegistrationProperties",
         5,
         [](void* p, int s) { return static_cast<UINT_PTR>(callSlot<HRESULT>(p, s, &gProps)); },
         {u(&gProps)},
         0x202},
        {"Initialize",
         6,
         [](void* p, int s) {
             // The cast fixes the deduced type: a bare 64 would be passed as int, not as the
             // UINT32 of the real signature.
             return static_cast<UINT_PTR>(
                 callSlot<HRESULT>(p, s, static_cast<UINT32>(64), &gData[0]));
         },
         {64, u(&gData[0])},
         0x203},
        {"IsInputFormatSupported",
         7,
         [](void* p, int s) {
             return static_cast<UINT_PTR>(callSlot<HRESULT>(p, s, gTypeA, gTypeB, &gTypeOut));
         },
         {u(gTypeA), u(gTypeB), u(&gTypeOut)},
         0x204},
        {"IsOutputFormatSupported",
         8,
         [](void* p, int s) {
             // Passes the two formats in the opposite order to the input case, so the recorded
             // arguments differ between these twin methods as well.
             return static_cast<UINT_PTR>(callSlot<HRESULT>(p, s, gTypeB, gTypeA, &gTypeOut));
         },
         {u(gTypeB), u(gTypeA), u(&gTypeOut)},
         0x205},
        {"GetInputChannelCount",
         9,
         [](void* p, int s) { return static_cast<UINT_PTR>(callSlot<HRESULT>(p, s, &gCount)); },
         {u(&gCount)},
         0x206},
    };
    runSlotCases(itf, object, cases);
}

TEST(InterfaceTables, IAudioProcessingObjectRTSlots) {
    EveryInterface object;
    IAudioProcessingObjectRT* itf = &object;
    const std::vector<SlotCase> cases = {
        {"APOProcess",
         3,
         [](void* p, int s) {
             // Counts 1 and 2 differ so that exchanged connection lists show. With the interface
             // pointer this makes five arguments; on 64-bit Windows the first four travel in
             // registers and the last on the stack, so both ways are exercised.
             callSlot<void>(p, s, static_cast<UINT32>(1), &gInProps[0], static_cast<UINT32>(2),
                            &gOutProps[0]);
             // Stands in for the missing result and matches the 0 expected below, which makes the
             // result check trivially true for this slot.
             return static_cast<UINT_PTR>(0);
         },
         {1, u(&gInProps[0]), 2, u(&gOutProps[0])},
         0},
        {"CalcInputFrames",
         4,
         [](void* p, int s) {
             return static_cast<UINT_PTR>(callSlot<UINT32>(p, s, static_cast<UINT32>(480)));
         },
         {480},
         0x301},
        {"CalcOutputFrames",
         5,
         [](void* p, int s) {
             return static_cast<UINT_PTR>(callSlot<UINT32>(p, s, static_cast<UINT32>(441)));
         },
         {441},
         0x302},
    };
    runSlotCases(itf, object, cases);
}

TEST(InterfaceTables, IAudioProcessingObjectConfigurationSlots) {
    EveryInterface object;
    IAudioProcessingObjectConfiguration* itf = &object;
    const std::vector<SlotCase> cases = {
        {"LockForProcess",
         3,
         [](void* p, int s) {
             // The output count is 3 here, unlike the 2 given to APOProcess, which has the same
             // shape of parameters in the same slot of another table.
             return static_cast<UINT_PTR>(callSlot<HRESULT>(p, s, static_cast<UINT32>(1),
                                                            &gInDescs[0], static_cast<UINT32>(3),
                                                            &gOutDescs[0]));
         },
         {1, u(&gInDescs[0]), 3, u(&gOutDescs[0])},
         0x400},
        {"UnlockForProcess",
         4,
         [](void* p, int s) { return static_cast<UINT_PTR>(callSlot<HRESULT>(p, s)); },
         {},
         0x401},
    };
    runSlotCases(itf, object, cases);
}

TEST(InterfaceTables, IAudioSystemEffects2Slots) {
    EveryInterface object;
    IAudioSystemEffects2* itf = &object;
    // IAudioSystemEffects adds no slot, so GetEffectsList follows IUnknown.
    const std::vector<SlotCase> cases = {
        {"GetEffectsList",
         3,
         [](void* p, int s) {
             // gEvent goes in by value and the other two by address, matching how GetEffectsList
             // declares them.
             return static_cast<UINT_PTR>(callSlot<HRESULT>(p, s, &gIds, &gEffects, gEvent));
         },
         {u(&gIds), u(&gEffects), u(gEvent)},
         0x500},
    };
    runSlotCases(itf, object, cases);
    // The same table serves as IAudioSystemEffects.
    EXPECT_EQ(static_cast<void*>(static_cast<IAudioSystemEffects*>(itf)), static_cast<void*>(itf));
}

TEST(InterfaceTables, IAudioMediaTypeSlots) {
    // Has to be declared before the cases, because one expected result is the address of its
    // format member.
    EveryInterface object;
    IAudioMediaType* itf = &object;
    const std::vector<SlotCase> cases = {
        {"IsCompressedFormat",
         3,
         [](void* p, int s) {
             return static_cast<UINT_PTR>(callSlot<HRESULT>(p, s, &gCompressed));
         },
         {u(&gCompressed)},
         0x600},
        {"IsEqual",
         4,
         [](void* p, int s) {
             // Flags are an output here, so the address of gFlags is expected and not a value.
             return static_cast<UINT_PTR>(callSlot<HRESULT>(p, s, gTypeA, &gFlags));
         },
         {u(gTypeA), u(&gFlags)},
         0x601},
        {"GetAudioFormat",
         5,
         [](void* p, int s) { return u(callSlot<const WAVEFORMATEX*>(p, s)); },
         {},
         u(&object.format)},
        {"GetUncompressedAudioFormat",
         6,
         [](void* p, int s) {
             return static_cast<UINT_PTR>(callSlot<HRESULT>(p, s, &gUncompressed));
         },
         {u(&gUncompressed)},
         0x603},
    };
    // IsEqual and the two format getters run on the same object as the other cases; since the
    // methods change nothing but the last record, their order does not matter.
    runSlotCases(itf, object, cases);
}

}  // namespace

// Format negotiation and the lock: which formats the two format methods
// accept, what they hand back, and the result codes of LockForProcess and
// UnlockForProcess.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "tests/apo/apo_test_support.h"

using namespace apotest;

namespace {

// The 48000 Hz float stereo format offered back, byte for byte.
std::vector<BYTE> defaultFormatBytes() {
    // Every field is written out here instead of being taken from floatExtensible, so the expected
    // bytes do not depend on the helper that builds the requests. The braces zero the rest, which
    // matters because the test compares whole records.
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = 0xFFFE;
    f.Format.nChannels = 2;
    f.Format.nSamplesPerSec = 48000;
    // 48000 frames per second times 8 bytes per frame gives 384000; the 8 of nBlockAlign is 2
    // channels of 4 bytes each. The three fields have to change together.
    f.Format.nAvgBytesPerSec = 384000;
    f.Format.nBlockAlign = 8;
    f.Format.wBitsPerSample = 32;
    // The 22 bytes that an extensible record adds to the 18 of WAVEFORMATEX: valid bits (2),
    // channel mask (4) and sub-format (16).
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 32;
    f.dwChannelMask = 3;
    f.SubFormat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
    return bytesOf(f);
}

// An extensible float stereo format whose cbSize is too small to carry the
// sub-format, although the bytes after it (which the caller never promised)
// do hold the float sub-format.
std::vector<BYTE> shortExtensible(WORD cbSize) {
    // Starts from a format that is accepted elsewhere in the table and changes cbSize alone. All
    // the record's bytes are still returned, so code that went by the tag and read the sub-format
    // without checking cbSize would accept it and fail the row.
    WAVEFORMATEXTENSIBLE f = floatExtensible(48000);
    f.Format.cbSize = cbSize;
    return bytesOf(f);
}

// A format whose cbSize claims more bytes than the caller gave (only the
// record itself, `given` bytes, is readable).
template <class Record>
Ref<IAudioMediaType> overclaiming(Record record, WORD cbSize, size_t given = sizeof(Record)) {
    // The cast serves both record types because WAVEFORMATEXTENSIBLE begins with a WAVEFORMATEX.
    // The record came in by value, so the caller's format keeps its own cbSize.
    reinterpret_cast<WAVEFORMATEX*>(&record)->cbSize = cbSize;
    return rawMediaType(bytesOf(record, given));
}

// Unlike overclaiming, this returns the bytes and not a media type, so that a row can append the
// extra bytes its cbSize announces before wrapping them.
template <class Record>
std::vector<BYTE> withCbSize(Record record, WORD cbSize) {
    reinterpret_cast<WAVEFORMATEX*>(&record)->cbSize = cbSize;
    return bytesOf(record);
}

// What the out pointer must hold after the call: a format equal to the request, the 48000 Hz
// default, the caller's own value left as it was, or the bytes listed in the row.
enum class Answer { Requested, Default, Untouched, Bytes };

// The formats are given as factories, not as media types, so each row builds new ones for each of
// the two methods and nothing carries over from one call to the next.
struct FormatCase {
    const char* name;
    std::function<Ref<IAudioMediaType>()> requested;
    std::function<Ref<IAudioMediaType>()> opposite;  // empty: none
    HRESULT expected;
    Answer answer;
    std::vector<BYTE> bytes = {};  // the answer's bytes for Answer::Bytes
};

// These two are plain functions so that their names can stand directly in the table as factories,
// without a lambda around them.
Ref<IAudioMediaType> float48() { return mediaType(floatExtensible(48000)); }
Ref<IAudioMediaType> pcm48() { return mediaType(pcm16(48000)); }

// Without an opposite format the request alone decides: S_OK or a refusal. An unsupported opposite
// outweighs the request: the answer is S_FALSE with the default format, even when the request is
// 16-bit PCM and would be refused by itself. A supported opposite does not have to share the
// request's rate, as the row asking for 44100 against 48000 shows. The table is built once and
// shared by both methods.
const std::vector<FormatCase>& formatCases() {
    static const std::vector<FormatCase> cases = {
        {"float stereo 48000", float48, {}, S_OK, Answer::Requested},
        {"float stereo 44100",
         [] { return mediaType(floatExtensible(44100)); },
         {},
         S_OK,
         Answer::Requested},
        {"float stereo 96000 (the rate is the lock's business)",
         [] { return mediaType(floatExtensible(96000)); },
         {},
         S_OK,
         Answer::Requested},
        {"float stereo 8000",
         [] { return mediaType(floatExtensible(8000)); },
         {},
         S_OK,
         Answer::Requested},
        {"plain float tag, 18 bytes",
         [] { return mediaType(floatPlain(48000)); },
         {},
         S_OK,
         Answer::Requested},
        {"16-bit PCM", pcm48, {}, APOERR_FORMAT_NOT_SUPPORTED, Answer::Untouched},
        {"float mono",
         [] { return mediaType(floatExtensible(48000, 1)); },
         {},
         APOERR_FORMAT_NOT_SUPPORTED,
         Answer::Untouched},
        {"plain float mono",
         [] { return mediaType(floatPlain(48000, 1)); },
         {},
         APOERR_FORMAT_NOT_SUPPORTED,
         Answer::Untouched},
        {"float six channels",
         [] { return mediaType(floatExtensible(48000, 6)); },
         {},
         APOERR_FORMAT_NOT_SUPPORTED,
         Answer::Untouched},
        {"extensible with the PCM sub-format, 32 bits",
         [] { return mediaType(pcmExtensible(48000)); },
         {},
         APOERR_FORMAT_NOT_SUPPORTED,
         Answer::Untouched},
        {"extensible with the PCM sub-format, 16 bits",
         [] { return mediaType(pcmExtensible(48000, 16)); },
         {},
         APOERR_FORMAT_NOT_SUPPORTED,
         Answer::Untouched},
        {"plain float tag with 64-bit samples",
         [] {
             // Differs from the accepted plain float row in the sample size alone, so a check of
             // nothing but tag and channel count would let it through.
             WAVEFORMATEX f = floatPlain(48000);
             f.wBitsPerSample = 64;
             return mediaType(f);
         },
         {},
         APOERR_FORMAT_NOT_SUPPORTED,
         Answer::Untouched},
        {"extensible float whose cbSize (0) leaves out the sub-format",
         [] { return rawMediaType(shortExtensible(0)); },
         {},
         APOERR_FORMAT_NOT_SUPPORTED,
         Answer::Untouched},
        {"extensible float whose cbSize (21) cuts the sub-format",
         [] { return rawMediaType(shortExtensible(21)); },
         {},
         APOERR_FORMAT_NOT_SUPPORTED,
         Answer::Untouched},
        // Only the record the tag defines is read and handed back, saying
        // what it holds: never the bytes a cbSize claims beyond it.
        {"plain float claiming cbSize 0xFFFF",
         [] { return overclaiming(floatPlain(48000), 0xFFFF); },
         {},
         S_OK,
         Answer::Bytes,
         bytesOf(floatPlain(48000))},
        {"plain float claiming cbSize 4 and giving them",
         [] {
             // 18 bytes of record plus 4 of filler make 22, so here the claim is true and reading
             // the extra bytes would be in bounds. The expected answer is still the bare record,
             // without the filler.
             std::vector<BYTE> bytes = withCbSize(floatPlain(48000), 4);
             bytes.resize(bytes.size() + 4, 0xAB);
             return rawMediaType(bytes);
         },
         {},
         S_OK,
         Answer::Bytes,
         bytesOf(floatPlain(48000))},
        {"extensible float claiming cbSize 0xFFFF",
         [] { return overclaiming(floatExtensible(48000), 0xFFFF); },
         {},
         S_OK,
         Answer::Bytes,
         bytesOf(floatExtensible(48000))},
        {"supported opposite claiming cbSize 0xFFFF", float48,
         [] { return overclaiming(floatPlain(44100), 0xFFFF); }, S_OK, Answer::Requested},
        {"unsupported opposite claiming cbSize 0xFFFF", float48,
         [] { return overclaiming(pcm16(44100), 0xFFFF); }, S_FALSE, Answer::Default},
        {"a media type without a format",
         [] { return rawMediaType({}); },
         {},
         APOERR_FORMAT_NOT_SUPPORTED,
         Answer::Untouched},
        {"supported opposite at another rate", [] { return mediaType(floatExtensible(44100)); },
         float48, S_OK, Answer::Requested},
        {"unsupported opposite, supported request", float48, pcm48, S_FALSE, Answer::Default},
        {"unsupported opposite at 96000", [] { return mediaType(floatExtensible(96000)); },
         [] { return mediaType(floatExtensible(96000, 1)); }, S_FALSE, Answer::Default},
        {"unsupported opposite, unsupported request", pcm48, pcm48, S_FALSE, Answer::Default},
        {"opposite without a format", float48, [] { return rawMediaType({}); }, S_FALSE,
         Answer::Default},
    };
    return cases;
}

// The calling convention is part of the member pointer's type and has to match the interface's
// declaration, or the entries of kMethods would not convert. Calls through it still dispatch
// virtually to the object under test.
typedef HRESULT (STDMETHODCALLTYPE IAudioProcessingObject::*FormatMethod)(IAudioMediaType*,
                                                                          IAudioMediaType*,
                                                                          IAudioMediaType**);
struct Method {
    const char* name;
    FormatMethod method;
};
const Method kMethods[] = {
    {"IsInputFormatSupported", &IAudioProcessingObject::IsInputFormatSupported},
    {"IsOutputFormatSupported", &IAudioProcessingObject::IsOutputFormatSupported},
};

// Runs the whole table through both methods on one initialised object, so the rows also show that
// an answer does not depend on the calls before it. Results are compared by their bytes, not by
// pointer.
TEST(FormatMethods, AnswerEveryFormatAsTheEngineExpects) {
    Apo object;
    ASSERT_EQ(object.initialize(), S_OK);
    IAudioProcessingObject* apo = object.apo();
    const std::vector<BYTE> fallback = defaultFormatBytes();
    for (const Method& m : kMethods) {
        SCOPED_TRACE(m.name);
        for (const FormatCase& c : formatCases()) {
            SCOPED_TRACE(c.name);
            Ref<IAudioMediaType> requested = c.requested();
            // Calling an empty std::function throws, so rows without an opposite are caught here
            // and pass a null pointer instead.
            Ref<IAudioMediaType> opposite = c.opposite ? c.opposite() : Ref<IAudioMediaType>();
            // A non-null value that is no real object, so that a method which writes null on
            // refusal can be told from one that writes nothing. It must not be dereferenced or
            // released.
            IAudioMediaType* sentinel =
                reinterpret_cast<IAudioMediaType*>(static_cast<UINT_PTR>(8));
            IAudioMediaType* answer = sentinel;
            // The opposite format goes first and the requested one second, the reverse of their
            // order in FormatCase.
            EXPECT_EQ((apo->*m.method)(opposite.get(), requested.get(), &answer), c.expected);
            // Leaves before the pointer is put into a Ref, since in these rows it should still be
            // the sentinel.
            if (c.answer == Answer::Untouched) {
                EXPECT_EQ(answer, sentinel);
                continue;
            }
            // If a method wrongly left the pointer alone, the sentinel is swapped for null here.
            // The row then fails on the next line instead of treating address 8 as an object.
            Ref<IAudioMediaType> held(answer == sentinel ? nullptr : answer);
            ASSERT_TRUE(held) << "no media type handed back";
            EXPECT_NE(held.get(), requested.get()) << "the answer is a media type of its own";
            if (c.answer == Answer::Default) {
                EXPECT_EQ(formatBytes(held.get()), fallback);
            } else if (c.answer == Answer::Bytes) {
                EXPECT_EQ(formatBytes(held.get()), c.bytes);
            } else {
                EXPECT_EQ(formatBytes(held.get()), formatBytes(requested.get()));
            }
        }
    }
}

// The object is not initialised, so the pointer checks have to work without Initialize. Each call
// has at least one null among the request and the answer pointer; a null opposite is no error by
// itself, as the format table shows.
TEST(FormatMethods, NullPointersAreRefusedFirst) {
    Apo object;
    IAudioProcessingObject* apo = object.apo();
    Ref<IAudioMediaType> good = float48();
    Ref<IAudioMediaType> bad = pcm48();
    for (const Method& m : kMethods) {
        SCOPED_TRACE(m.name);
        IAudioMediaType* answer = nullptr;
        EXPECT_EQ((apo->*m.method)(nullptr, good.get(), nullptr), E_POINTER);
        // Even an unsupported opposite format, which would be answered with
        // the default, comes after the pointer checks.
        EXPECT_EQ((apo->*m.method)(bad.get(), good.get(), nullptr), E_POINTER);
        EXPECT_EQ((apo->*m.method)(bad.get(), nullptr, &answer), E_POINTER);
        EXPECT_EQ((apo->*m.method)(nullptr, nullptr, &answer), E_POINTER);
        // Still null after the two calls that had somewhere to write, so a refused call hands back
        // no media type.
        EXPECT_EQ(answer, nullptr);
    }
}

// ---------------------------------------------------------------------------
// LockForProcess and UnlockForProcess

enum class Fmt { Float48, Float44, Float96, Plain48, Pcm16, Mono, NoType, NoFormat };

// NoType and NoFormat are different faults: the first leaves the descriptor's pFormat null, the
// second gives it a real media type with no format behind it. The lock must survive both.
Ref<IAudioMediaType> makeType(Fmt f) {
    switch (f) {
    case Fmt::Float48:
        return mediaType(floatExtensible(48000));
    case Fmt::Float44:
        return mediaType(floatExtensible(44100));
    case Fmt::Float96:
        return mediaType(floatExtensible(96000));
    case Fmt::Plain48:
        return mediaType(floatPlain(48000));
    case Fmt::Pcm16:
        return mediaType(pcm16(48000));
    case Fmt::Mono:
        return mediaType(floatExtensible(48000, 1));
    case Fmt::NoType:
        return Ref<IAudioMediaType>();
    case Fmt::NoFormat:
        return rawMediaType({});
    }
    return Ref<IAudioMediaType>();
}

// Null makes the array pointer itself null, while NullFirst passes a real array whose first entry
// is null.
enum class Array { Valid, Null, NullFirst };

// The count is passed to the lock as it stands and does not affect what Built prepares, so a row
// can pair a count of 0 with a valid array, or a null array with a count of 1.
struct Side {
    UINT32 count;
    Array array;
    Fmt first;
    Fmt second;  // used when count is 2
};

struct LockCase {
    const char* name;
    Side in;
    Side out;
    HRESULT expected;
};

// The descriptors and media types of one side, alive for the call.
struct Built {
    // These references keep the media types alive, because the descriptors hold bare pointers to
    // them. The pointers array in turn points into this same object, so a Built must not be copied
    // or moved once build has run.
    Ref<IAudioMediaType> types[2];
    APO_CONNECTION_DESCRIPTOR descriptors[2] = {};
    APO_CONNECTION_DESCRIPTOR* pointers[2] = {};

    APO_CONNECTION_DESCRIPTOR** build(const Side& side) {
        types[0] = makeType(side.first);
        types[1] = makeType(side.second);
        // Both descriptors are filled whatever the count, so a lock that did look at the second
        // connection would find a readable descriptor with a bad format and fail the row by its
        // result code.
        for (int i = 0; i < 2; ++i) {
            descriptors[i].Type = APO_CONNECTION_BUFFER_TYPE_EXTERNAL;
            descriptors[i].u32MaxFrameCount = 480;
            descriptors[i].pFormat = types[i].get();
            pointers[i] = &descriptors[i];
        }
        // Tested after the filling, so a null array differs from a valid one in the returned
        // pointer alone.
        if (side.array == Array::Null)
            return nullptr;
        if (side.array == Array::NullFirst)
            pointers[0] = nullptr;
        return pointers;
    }
};

const Side kGood = {1, Array::Valid, Fmt::Float48, Fmt::Float48};

// Rows with two faults at once fix the order of the checks. Counts of 0 with null arrays must give
// the connection-count error, so counts come first; a null array with 16-bit PCM must give
// E_POINTER, so pointers come before formats. Reordering the checks in LockForProcess breaks these
// rows even though each fault is still caught.
TEST(Lock, ResultCodesInTheirOrder) {
    const LockCase cases[] = {
        {"float stereo 48000", kGood, kGood, S_OK},
        {"float stereo 44100",
         {1, Array::Valid, Fmt::Float44, Fmt::Float44},
         {1, Array::Valid, Fmt::Float44, Fmt::Float44},
         S_OK},
        {"96000 locks and only disables processing",
         {1, Array::Valid, Fmt::Float96, Fmt::Float96},
         {1, Array::Valid, Fmt::Float96, Fmt::Float96},
         S_OK},
        {"plain float tag",
         {1, Array::Valid, Fmt::Plain48, Fmt::Plain48},
         {1, Array::Valid, Fmt::Plain48, Fmt::Plain48},
         S_OK},
        {"input and output rates need not agree",
         kGood,
         {1, Array::Valid, Fmt::Float44, Fmt::Float44},
         S_OK},
        {"a second connection is not examined",
         {2, Array::Valid, Fmt::Float48, Fmt::Pcm16},
         {2, Array::Valid, Fmt::Float48, Fmt::NoType},
         S_OK},
        {"no input connection",
         {0, Array::Valid, Fmt::Float48, Fmt::Float48},
         kGood,
         APOERR_NUM_CONNECTIONS_INVALID},
        {"no output connection",
         kGood,
         {0, Array::Valid, Fmt::Float48, Fmt::Float48},
         APOERR_NUM_CONNECTIONS_INVALID},
        {"zero counts come before null arrays",
         {0, Array::Null, Fmt::Float48, Fmt::Float48},
         {0, Array::Null, Fmt::Float48, Fmt::Float48},
         APOERR_NUM_CONNECTIONS_INVALID},
        {"null input array", {1, Array::Null, Fmt::Float48, Fmt::Float48}, kGood, E_POINTER},
        {"null output array", kGood, {1, Array::Null, Fmt::Float48, Fmt::Float48}, E_POINTER},
        {"null first input connection",
         {1, Array::NullFirst, Fmt::Float48, Fmt::Float48},
         kGood,
         E_POINTER},
        {"null first output connection",
         kGood,
         {1, Array::NullFirst, Fmt::Float48, Fmt::Float48},
         E_POINTER},
        {"null arrays come before formats",
         {1, Array::Null, Fmt::Pcm16, Fmt::Pcm16},
         {1, Array::Valid, Fmt::Pcm16, Fmt::Pcm16},
         E_POINTER},
        {"16-bit PCM input",
         {1, Array::Valid, Fmt::Pcm16, Fmt::Pcm16},
         kGood,
         APOERR_INVALID_CONNECTION_FORMAT},
        {"mono output",
         kGood,
         {1, Array::Valid, Fmt::Mono, Fmt::Mono},
         APOERR_INVALID_CONNECTION_FORMAT},
        {"input without a media type",
         {1, Array::Valid, Fmt::NoType, Fmt::NoType},
         kGood,
         APOERR_INVALID_CONNECTION_FORMAT},
        {"output media type without a format",
         kGood,
         {1, Array::Valid, Fmt::NoFormat, Fmt::NoFormat},
         APOERR_INVALID_CONNECTION_FORMAT},
    };
    for (const LockCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each row, since a lock left by one row would make the next answer
        // APOERR_APO_LOCKED.
        Apo object;
        ASSERT_EQ(object.initialize(), S_OK);
        // Declared outside the call so that descriptors and media types outlive both the lock and
        // the unlock that follows.
        Built in;
        Built out;
        APO_CONNECTION_DESCRIPTOR** ins = in.build(c.in);
        APO_CONNECTION_DESCRIPTOR** outs = out.build(c.out);
        EXPECT_EQ(object.config()->LockForProcess(c.in.count, ins, c.out.count, outs), c.expected);
        // Only a successful lock locks.
        EXPECT_EQ(object.unlock(), c.expected == S_OK ? S_OK : APOERR_ALREADY_UNLOCKED);
    }
}

// Walks one object through unlocked, locked, unlocked and locked again. Locks do not nest: after
// one success and three refusals, a single unlock frees the object and the next one is refused.
TEST(Lock, LockingTwiceAndUnlockingTwice) {
    Apo object;
    ASSERT_EQ(object.initialize(), S_OK);
    EXPECT_EQ(object.unlock(), APOERR_ALREADY_UNLOCKED);
    ASSERT_EQ(object.lock(48000), S_OK);
    EXPECT_EQ(object.lock(48000), APOERR_APO_LOCKED);
    // Another rate makes no difference: a locked object must be unlocked before it can take a new
    // format.
    EXPECT_EQ(object.lock(44100), APOERR_APO_LOCKED);
    // The lock is tested before the formats.
    Built in;
    APO_CONNECTION_DESCRIPTOR** ins = in.build({1, Array::Valid, Fmt::Pcm16, Fmt::Pcm16});
    // On an unlocked object 16-bit PCM gives APOERR_INVALID_CONNECTION_FORMAT, so getting
    // APOERR_APO_LOCKED here shows which check ran first. One array serves as both input and
    // output.
    EXPECT_EQ(object.config()->LockForProcess(1, ins, 1, ins), APOERR_APO_LOCKED);
    EXPECT_EQ(object.unlock(), S_OK);
    EXPECT_EQ(object.unlock(), APOERR_ALREADY_UNLOCKED);
    // The second lock uses a different rate from the first, so unlocking must not tie the object
    // to 48000.
    EXPECT_EQ(object.lock(44100), S_OK);
    EXPECT_EQ(object.unlock(), S_OK);
}

TEST(Lock, RefusedCoreConfigurationFailsTheLockAndLeavesItUnlocked) {
    // Without Initialize the object's configuration is all zero, which the
    // core refuses; a lock at a rate that is never processed configures
    // nothing and succeeds.
    Apo object;
    EXPECT_EQ(object.lock(48000), E_FAIL);
    // The failed lock must not leave the object half locked; otherwise the 44100 attempt below
    // would answer APOERR_APO_LOCKED instead of E_FAIL.
    EXPECT_EQ(object.unlock(), APOERR_ALREADY_UNLOCKED);
    EXPECT_EQ(object.lock(44100), E_FAIL);
    EXPECT_EQ(object.lock(96000), S_OK);
    // Needed before the last step: the 96000 lock did take hold, and with it in place the final
    // lock would be refused.
    EXPECT_EQ(object.unlock(), S_OK);
    // Once initialised the same object locks.
    ASSERT_EQ(object.initialize(), S_OK);
    EXPECT_EQ(object.lock(48000), S_OK);
}

}  // namespace

// A hostile or careless engine must not crash the audio service: periods
// longer than the lock allowed, with the output buffer ending at the locked
// maximum (a no-access page right after it); the lock and the unlock called
// on other threads while a period runs, and two locks at once; the settings
// key deleted and created again while the object runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/apo/apo_test_support.h"

using namespace apotest;

namespace {

constexpr UINT32 kMaxFrames = 480;

// Stereo float frames that end exactly where a no-access page begins: a
// write past the last frame faults.
class GuardedFrames {
public:
    explicit GuardedFrames(UINT32 frames) : m_bytes(frames * 2 * sizeof(float)) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        const size_t page = info.dwPageSize;
        const size_t span = (m_bytes + page - 1) / page * page;
        m_base = static_cast<BYTE*>(
            VirtualAlloc(nullptr, span + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        EXPECT_NE(m_base, nullptr);
        EXPECT_TRUE(VirtualProtect(m_base + span, page, PAGE_NOACCESS, &old));
        m_frames = reinterpret_cast<float*>(m_base + span - m_bytes);
        for (size_t i = 0; i < m_bytes / sizeof(float); ++i) {
            m_frames[i] = kStale;
        }
    }
    ~GuardedFrames() { VirtualFree(m_base, 0, MEM_RELEASE); }
    GuardedFrames(const GuardedFrames&) = delete;
    GuardedFrames& operator=(const GuardedFrames&) = delete;
    float* data() { return m_frames; }
    bool untouched() const {
        for (size_t i = 0; i < m_bytes / sizeof(float); ++i) {
            if (m_frames[i] != kStale) {
                return false;
            }
        }
        return true;
    }

private:
    size_t m_bytes;
    BYTE* m_base = nullptr;
    float* m_frames = nullptr;
};

// LockForProcess with media types made once, so that threads may lock at
// the same time without sharing the test's own holders.
HRESULT lockWith(Apo& object, IAudioMediaType* type, UINT32 maxFrames) {
    APO_CONNECTION_DESCRIPTOR in{};
    in.Type = APO_CONNECTION_BUFFER_TYPE_EXTERNAL;
    in.u32MaxFrameCount = maxFrames;
    in.pFormat = type;
    APO_CONNECTION_DESCRIPTOR out = in;
    APO_CONNECTION_DESCRIPTOR* ins[] = {&in};
    APO_CONNECTION_DESCRIPTOR* outs[] = {&out};
    return object.config()->LockForProcess(1, ins, 1, outs);
}

class HostileTest : public testing::Test {
protected:
    void SetUp() override { deleteSettingsKey(); }
    void TearDown() override { deleteSettingsKey(); }
};

// A period one frame or many frames above the lock's maximum is refused as a
// whole, switched on or off, valid or silent (the drain path), in place or
// not: nothing is written and the output is marked silent.
TEST_F(HostileTest, PeriodsAboveTheLockedMaximumTouchNothing) {
    for (DWORD on : {1u, 0u}) {
        for (UINT32 flags : {UINT32{BUFFER_VALID}, UINT32{BUFFER_SILENT}}) {
            for (bool inPlace : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << (on ? "on" : "off") << (flags == BUFFER_SILENT ? ", silent" : "")
                             << (inPlace ? ", in place" : ""));
                setSwitch(on);
                Apo object;
                ASSERT_EQ(object.initialize(), S_OK);
                ASSERT_EQ(object.lock(48000, kMaxFrames), S_OK);
                // Sound first, so that a silent period would have a tail to
                // drain.
                const std::vector<float> sound = sine(kMaxFrames, 500, 48000, 0.3f);
                std::vector<float> sink(sound.size());
                object.process(sound.data(), sink.data(), kMaxFrames);
                for (UINT32 extra : {1u, 7u, 4000u}) {
                    GuardedFrames out(kMaxFrames);
                    std::vector<float> in(static_cast<size_t>(kMaxFrames + extra) * 2, 0.25f);
                    float* source = inPlace ? out.data() : in.data();
                    const APO_CONNECTION_PROPERTY result =
                        object.process(source, out.data(), kMaxFrames + extra, flags);
                    EXPECT_TRUE(out.untouched()) << extra << " frames too many";
                    EXPECT_EQ(result.u32BufferFlags, BUFFER_SILENT);
                }
                // The stream goes on with periods it was locked for.
                const APO_CONNECTION_PROPERTY next =
                    object.process(sound.data(), sink.data(), kMaxFrames);
                EXPECT_EQ(next.u32BufferFlags, BUFFER_VALID);
                EXPECT_EQ(next.u32ValidFrameCount, kMaxFrames);
            }
        }
    }
}

// Control calls from other threads while the audio thread runs periods
// back to back: no crash, the lock state stays consistent, and of two locks
// at once exactly one succeeds.
TEST_F(HostileTest, ControlCallsRacingThePeriodsAndEachOther) {
    setSwitch(1);
    Apo object;
    ASSERT_EQ(object.initialize(), S_OK);
    const Ref<IAudioMediaType> type = mediaType(floatExtensible(48000));
    ASSERT_EQ(lockWith(object, type.get(), 2048), S_OK);
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        std::vector<float> in = sine(2048, 300, 48000, 0.2f);
        std::vector<float> out(in.size());
        while (!stop.load()) {
            object.process(in.data(), out.data(), 2048);
        }
    });
    int bothLocked = 0;
    for (int round = 0; round < 300; ++round) {
        EXPECT_EQ(object.unlock(), S_OK);
        std::atomic<int> ok{0};
        std::atomic<int> go{0};
        auto lockOnce = [&] {
            go.fetch_add(1);
            while (go.load() < 2) {
            }
            if (lockWith(object, type.get(), round % 2 ? 2048 : 1500) == S_OK) {
                ok.fetch_add(1);
            }
        };
        std::thread a(lockOnce);
        std::thread b(lockOnce);
        a.join();
        b.join();
        bothLocked += ok.load() == 2;
        ASSERT_GE(ok.load(), 1);
    }
    stop = true;
    audio.join();
    EXPECT_EQ(bothLocked, 0) << "two locks at once both succeeded";
    EXPECT_EQ(object.unlock(), S_OK);
    EXPECT_EQ(object.unlock(), APOERR_ALREADY_UNLOCKED);
}

// The settings key deleted while the object runs counts as switched off;
// created again, it is followed again.
TEST_F(HostileTest, ARecreatedSettingsKeyIsFollowedAgain) {
    setSwitch(1);
    Apo object;
    ASSERT_EQ(object.initialize(), S_OK);
    ASSERT_EQ(object.lock(48000), S_OK);
    letWorkerArm();
    const auto settlesTo = [&](size_t effects) {
        for (int i = 0; i < 100; ++i) {
            if (object.effectsList(nullptr).size() == effects) {
                return true;
            }
            Sleep(50);
        }
        return false;
    };
    ASSERT_TRUE(settlesTo(2));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        deleteSettingsKey();
        EXPECT_TRUE(settlesTo(0)) << "a missing key counts as off";
        setSwitch(1);
        EXPECT_TRUE(settlesTo(2)) << "the recreated key was not followed";
    }
}

}  // namespace

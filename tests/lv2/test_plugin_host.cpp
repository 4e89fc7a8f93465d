// brightwave.lv2 as a host loads it: the built shared object is opened with
// dlopen and driven through its descriptor only.
//
// - instantiate refuses the rates it cannot serve, saying why in the host's
//   log;
// - the latency port reports the stream's delay, and the limiter port is
//   taken up at the next activate only;
// - any block lengths, in place or not, and live control changes give what
//   the stream object gives for the same periods and changes;
// - activate and run allocate nothing (this program counts every call of
//   the allocator, as the bridge's real-time test does), and run makes no
//   system call but a clock read (a child runs it under a secure-computing
//   filter that kills it for any other call).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/urid/urid.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "apo/bridge/audio_stream.h"
#include "lv2/brightwave_ports.h"
#include "tests/support/counting_allocator.h"
#include "tests/support/sealed_child.h"

namespace {

using testalloc::AllocationCount;

// The host's side: a URI map and a log that keeps what it is told.
struct HostFeatures {
    std::vector<std::string> uris;
    std::string logText;
    LV2_URID_Map map{this, &HostFeatures::mapUri};
    LV2_Log_Log log{this, &HostFeatures::logPrintf, &HostFeatures::logVprintf};
    LV2_Feature mapFeature{LV2_URID__map, &map};
    LV2_Feature logFeature{LV2_LOG__log, &log};
    const LV2_Feature* list[3] = {&mapFeature, &logFeature, nullptr};

    static LV2_URID mapUri(LV2_URID_Map_Handle handle, const char* uri) {
        auto& self = *static_cast<HostFeatures*>(handle);
        for (size_t i = 0; i < self.uris.size(); ++i) {
            if (self.uris[i] == uri) {
                return static_cast<LV2_URID>(i + 1);
            }
        }
        self.uris.emplace_back(uri);
        return static_cast<LV2_URID>(self.uris.size());
    }
    static int logVprintf(LV2_Log_Handle handle, LV2_URID, const char* fmt, va_list args) {
        char line[512];
        const int n = std::vsnprintf(line, sizeof line, fmt, args);
        static_cast<HostFeatures*>(handle)->logText += line;
        return n;
    }
    static int logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        const int n = logVprintf(handle, type, fmt, args);
        va_end(args);
        return n;
    }
};

const LV2_Descriptor* descriptor() {
    static const LV2_Descriptor* found = [] {
        void* library = dlopen(BW_LV2_BINARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            ADD_FAILURE() << dlerror();
            return static_cast<const LV2_Descriptor*>(nullptr);
        }
        auto entry = reinterpret_cast<LV2_Descriptor_Function>(dlsym(library, "lv2_descriptor"));
        return entry != nullptr ? entry(0) : nullptr;
    }();
    return found;
}

std::vector<float> noiseChannel(size_t frames, uint32_t seed, float level) {
    std::vector<float> out(frames);
    for (size_t i = 0; i < frames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const float tone = std::sin(static_cast<float>(i) * 0.031f * static_cast<float>(seed & 3u));
        out[i] = level * (0.7f * tone + 0.3f * (static_cast<float>(seed >> 9) / 8388608.0f - 1.0f));
    }
    return out;
}

// One plugin instance with its port buffers. Controls are set before the
// runs they should reach.
class Instance {
public:
    explicit Instance(double rate, HostFeatures* host = nullptr) {
        const LV2_Feature* const none[] = {nullptr};
        m_handle =
            descriptor()->instantiate(descriptor(), rate, ".", host != nullptr ? host->list : none);
        if (m_handle == nullptr) {
            return;
        }
        for (uint32_t port = 4; port < kBrightwavePortCount; ++port) {
            descriptor()->connect_port(m_handle, port, &m_controls[port]);
        }
    }
    ~Instance() {
        if (m_handle != nullptr) {
            if (m_active) {
                descriptor()->deactivate(m_handle);
            }
            descriptor()->cleanup(m_handle);
        }
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    bool valid() const { return m_handle != nullptr; }
    void set(BrightwavePort port, float value) { m_controls[static_cast<uint32_t>(port)] = value; }
    float latency() const { return m_controls[static_cast<uint32_t>(BrightwavePort::Latency)]; }
    void activate() {
        if (m_active) {
            descriptor()->deactivate(m_handle);
        }
        descriptor()->activate(m_handle);
        m_active = true;
    }
    // frames of each channel from inL/inR at `at` into outL/outR at `at`.
    void run(const float* inL, const float* inR, float* outL, float* outR, uint32_t frames) {
        descriptor()->connect_port(m_handle, 0, const_cast<float*>(inL));
        descriptor()->connect_port(m_handle, 1, const_cast<float*>(inR));
        descriptor()->connect_port(m_handle, 2, outL);
        descriptor()->connect_port(m_handle, 3, outR);
        descriptor()->run(m_handle, frames);
    }

private:
    LV2_Handle m_handle = nullptr;
    bool m_active = false;
    float m_controls[kBrightwavePortCount] = {0, 0, 0, 0, 1, 0, 0, 100, -1};
};

constexpr uint32_t kFrames = 48000 * 3;

struct Stereo {
    std::vector<float> left, right;
    explicit Stereo(size_t frames) : left(frames), right(frames) {}
    Stereo(std::vector<float> l, std::vector<float> r) : left(std::move(l)), right(std::move(r)) {}
};

Stereo testInput() {
    Stereo in(noiseChannel(kFrames, 11, 0.01f), noiseChannel(kFrames, 12, 0.004f));
    // A loud stretch and a long silence, so that the limiter and the
    // effect's rest both take part.
    for (uint32_t i = 60000; i < 80000; ++i) {
        in.left[i] *= 60.0f;
        in.right[i] *= 90.0f;
    }
    std::fill(in.left.begin() + 90000, in.left.begin() + 110000, 0.0f);
    std::fill(in.right.begin() + 90000, in.right.begin() + 110000, 0.0f);
    return in;
}

// A live change of one control at a frame of the stream.
struct Change {
    uint32_t frame;
    BrightwavePort port;
    float value;
};

// Block lengths from a seed: 1 to 3000 frames, longer than the plugin's
// scratch now and then.
std::vector<uint32_t> blockLengths(uint32_t seed, uint32_t total) {
    std::vector<uint32_t> out;
    for (uint32_t done = 0; done < total;) {
        seed = seed * 1103515245u + 12345u;
        uint32_t n = 1 + (seed >> 8) % 3000;
        n = std::min(n, total - done);
        out.push_back(n);
        done += n;
    }
    return out;
}

// The plugin over the whole input in these blocks, the changes applied
// before the block that holds their frame.
Stereo runPlugin(Instance& plugin, const Stereo& in, const std::vector<uint32_t>& blocks,
                 const std::vector<Change>& changes, bool inPlace) {
    Stereo out = inPlace ? in : Stereo(kFrames);
    size_t next = 0;
    uint32_t at = 0;
    for (uint32_t n : blocks) {
        while (next < changes.size() && changes[next].frame < at + n) {
            plugin.set(changes[next].port, changes[next].value);
            ++next;
        }
        const float* inL = inPlace ? out.left.data() + at : in.left.data() + at;
        const float* inR = inPlace ? out.right.data() + at : in.right.data() + at;
        plugin.run(inL, inR, out.left.data() + at, out.right.data() + at, n);
        at += n;
    }
    return out;
}

// The stream object itself, fed the same pieces the plugin cuts its blocks
// into (at most 1024 frames), with the same changes.
Stereo runStream(const Stereo& in, const std::vector<uint32_t>& blocks,
                 const std::vector<Change>& changes, const StreamSettings& settings) {
    // On the heap: the stream holds its whole audio path.
    const auto owned = std::make_unique<AudioStream>();
    AudioStream& stream = *owned;
    stream.loadParameters();
    EXPECT_TRUE(stream.prepare(48000, 2, 1024, settings));
    Stereo out(kFrames);
    std::vector<float> scratch(2048);
    size_t next = 0;
    uint32_t at = 0;
    for (uint32_t n : blocks) {
        while (next < changes.size() && changes[next].frame < at + n) {
            const Change& c = changes[next++];
            if (c.port == BrightwavePort::Enabled) {
                stream.setEnabled(c.value > 0.5f);
            } else if (c.port == BrightwavePort::NoiseGuard) {
                stream.setNoiseGuard(c.value > 0.5f);
            } else if (c.port == BrightwavePort::Strength) {
                stream.setStrength(static_cast<uint32_t>(c.value));
            }
        }
        for (uint32_t done = 0; done < n;) {
            const uint32_t piece = std::min(1024u, n - done);
            for (uint32_t i = 0; i < piece; ++i) {
                scratch[2 * i] = in.left[at + done + i];
                scratch[2 * i + 1] = in.right[at + done + i];
            }
            stream.process(scratch.data(), scratch.data(), piece);
            for (uint32_t i = 0; i < piece; ++i) {
                out.left[at + done + i] = scratch[2 * i];
                out.right[at + done + i] = scratch[2 * i + 1];
            }
            done += piece;
        }
        at += n;
    }
    return out;
}

// The first frame at which two signals' bits differ, or -1.
long firstDifference(const Stereo& a, const Stereo& b) {
    for (size_t i = 0; i < a.left.size(); ++i) {
        if (std::memcmp(&a.left[i], &b.left[i], sizeof(float)) != 0 ||
            std::memcmp(&a.right[i], &b.right[i], sizeof(float)) != 0) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

TEST(Lv2Plugin, InstantiateRefusesWhatItCannotServeInTheHostsLog) {
    ASSERT_NE(descriptor(), nullptr);
    EXPECT_STREQ(descriptor()->URI, BW_LV2_URI);
    const double refused[] = {0.0,
                              -48000.0,
                              44100.5,
                              std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              1e12};
    for (double rate : refused) {
        HostFeatures host;
        Instance plugin(rate, &host);
        EXPECT_FALSE(plugin.valid()) << rate;
        EXPECT_NE(host.logText.find("refused the sample rate"), std::string::npos)
            << rate << ": " << host.logText;
    }
    // Rates it does not process are served, as a plain copy, and said so.
    HostFeatures host;
    Instance plugin(96000, &host);
    EXPECT_TRUE(plugin.valid());
    EXPECT_NE(host.logText.find("passes through unchanged"), std::string::npos) << host.logText;
}

TEST(Lv2Plugin, LatencyPortAndTheLimiterTakenUpAtTheNextActivate) {
    const Stereo in = testInput();
    Stereo out(kFrames);
    Instance plugin(48000);
    ASSERT_TRUE(plugin.valid());
    plugin.activate();
    plugin.run(in.left.data(), in.right.data(), out.left.data(), out.right.data(), 480);
    EXPECT_EQ(plugin.latency(), 2048.0f);
    // Switched on while running: the delay must not change until the next
    // activation.
    plugin.set(BrightwavePort::Limiter, 1);
    plugin.run(in.left.data(), in.right.data(), out.left.data(), out.right.data(), 480);
    EXPECT_EQ(plugin.latency(), 2048.0f);
    plugin.activate();
    plugin.run(in.left.data(), in.right.data(), out.left.data(), out.right.data(), 480);
    EXPECT_EQ(plugin.latency(), 2112.0f);

    // Another rate: latency 0, the exact input.
    Instance other(96000);
    ASSERT_TRUE(other.valid());
    other.activate();
    const std::vector<uint32_t> blocks = blockLengths(5, kFrames);
    const Stereo passed = runPlugin(other, in, blocks, {}, false);
    EXPECT_EQ(other.latency(), 0.0f);
    EXPECT_EQ(firstDifference(passed, in), -1);
}

// Block lengths of 1 to 3000 frames, in place or not, with every live
// control changed along the way: the plugin plays what the stream object
// plays for the same pieces and changes. And the pieces themselves do not
// matter: blocks of 480 give the same bits.
TEST(Lv2Plugin, AnyBlocksInPlaceAndLiveChangesPlayWhatTheStreamPlays) {
    const Stereo in = testInput();
    const std::vector<Change> changes = {
        {20000, BrightwavePort::Strength, 40},   {30000, BrightwavePort::NoiseGuard, 1},
        {45000, BrightwavePort::Enabled, 0},     {70000, BrightwavePort::Enabled, 1},
        {100000, BrightwavePort::Strength, 100}, {120000, BrightwavePort::NoiseGuard, 0},
    };
    StreamSettings settings;
    settings.variablePeriods = true;
    const std::vector<uint32_t> varied = blockLengths(9, kFrames);
    const Stereo want = runStream(in, varied, changes, settings);
    EXPECT_NE(firstDifference(want, in), -1);
    for (bool inPlace : {false, true}) {
        Instance plugin(48000);
        ASSERT_TRUE(plugin.valid());
        plugin.activate();
        const Stereo got = runPlugin(plugin, in, varied, changes, inPlace);
        EXPECT_EQ(firstDifference(got, want), -1) << (inPlace ? "in place" : "separate buffers");
    }
    // Without changes, and without digital silence (after which the effect
    // starts its block grid anew with the period that brings sound back),
    // the output does not depend on the blocks, with or without the limiter.
    Stereo gapless = in;
    for (uint32_t i = 90000; i < 110000; ++i) {
        gapless.left[i] = (i % 2 == 0 ? 1e-5f : -1e-5f);
        gapless.right[i] = gapless.left[i];
    }
    for (float limiter : {0.0f, 1.0f}) {
        Instance a(48000), b(48000);
        a.set(BrightwavePort::Limiter, limiter);
        b.set(BrightwavePort::Limiter, limiter);
        a.activate();
        b.activate();
        const Stereo inVaried = runPlugin(a, gapless, varied, {}, false);
        const Stereo inFixed =
            runPlugin(b, gapless, std::vector<uint32_t>(kFrames / 480, 480), {}, false);
        EXPECT_NE(firstDifference(inVaried, gapless), -1);
        EXPECT_EQ(firstDifference(inVaried, inFixed), -1) << "limiter " << limiter;
    }
}

TEST(Lv2Plugin, ActivateAndRunAllocateNothing) {
    const Stereo in = testInput();
    Stereo out(kFrames);
    long instantiateCalls = 0;
    std::unique_ptr<Instance> owned;
    {
        AllocationCount count;
        owned = std::make_unique<Instance>(48000);
        instantiateCalls = count.calls();
    }
    Instance& plugin = *owned;
    ASSERT_TRUE(plugin.valid());
    // The count reaches the plugin's own calls: instantiate allocates the
    // instance (and this test its holder).
    EXPECT_GE(instantiateCalls, 2);
    const std::vector<uint32_t> blocks = blockLengths(3, kFrames);
    AllocationCount count;
    plugin.activate();
    uint32_t at = 0;
    int step = 0;
    for (uint32_t n : blocks) {
        ++step;
        plugin.set(BrightwavePort::Enabled, (step / 20) % 2 == 0 ? 1.0f : 0.0f);
        plugin.set(BrightwavePort::NoiseGuard, (step / 7) % 2 == 0 ? 0.0f : 1.0f);
        plugin.set(BrightwavePort::Strength, static_cast<float>((step * 13) % 101));
        plugin.set(BrightwavePort::Limiter, (step / 30) % 2 == 0 ? 0.0f : 1.0f);
        if (step % 50 == 0) {
            plugin.activate();  // deactivate and activate again, with the limiter as it is
        }
        plugin.run(in.left.data() + at, in.right.data() + at, out.left.data() + at,
                   out.right.data() + at, n);
        at += n;
    }
    EXPECT_EQ(count.calls(), 0);
}

// Only read, write, exit and the monotonic clock from here on; any other
// system call kills the process with SIGSYS. The clock is the bridge's idle
// time stamp: the bridge's own test replaces it with a fake, which cannot
// reach the bridge sealed inside the plugin (and the kernel's strict mode
// also refuses the clock's fast path).
bool enterRealtimeFilter() {
#define BW_ALLOW(nr) \
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1), BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BW_ALLOW(SYS_read),
        BW_ALLOW(SYS_write),
        BW_ALLOW(SYS_exit),
        BW_ALLOW(SYS_exit_group),
        BW_ALLOW(SYS_rt_sigreturn),
        BW_ALLOW(SYS_clock_gettime),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    };
#undef BW_ALLOW
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(Lv2Plugin, RunMakesNoSystemCall) {
    const Stereo in = testInput();
    Stereo out(kFrames);
    Instance plugin(48000);
    ASSERT_TRUE(plugin.valid());
    plugin.activate();
    const std::vector<uint32_t> blocks = blockLengths(4, kFrames);
    struct Run {
        Instance* plugin;
        const Stereo* in;
        Stereo* out;
        const std::vector<uint32_t>* blocks;
    } run{&plugin, &in, &out, &blocks};
    const sealedchild::Outcome outcome = sealedchild::run(
        [](void*) { return enterRealtimeFilter(); }, nullptr,
        [](void* context) {
            Run& r = *static_cast<Run*>(context);
            uint32_t at = 0;
            int step = 0;
            for (uint32_t n : *r.blocks) {
                r.plugin->set(BrightwavePort::Enabled, (++step / 20) % 2 == 0 ? 1.0f : 0.0f);
                r.plugin->run(r.in->left.data() + at, r.in->right.data() + at,
                              r.out->left.data() + at, r.out->right.data() + at, n);
                at += n;
            }
            return true;
        },
        &run);
    EXPECT_TRUE(outcome.passed) << outcome.failure;
}

}  // namespace

// bw-quality-render: the effect's chain (the stream object, as brightwave-
// render and the APO drive it) over raw mono 32-bit float at 48000 Hz, for
// `make quality`. Mono goes in as stereo with both channels alike; the left
// channel comes out, aligned with the input (the chain's latency dropped, its
// tail flushed with silence).
//
//   bw-quality-render IN.f32 OUT.f32 [--noise-guard] [--strength PCT] [--limiter]
//
// Exit codes: 0 done, 1 a file error, 2 a wrong command line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/render/engine_chain.h"

namespace {

// Appends the file's floats to out in the machine's own byte order. fread counts whole floats, so
// a 10-byte file gives two values and its last two bytes are ignored; an empty file succeeds and
// adds nothing.
bool readMono(const char* path, std::vector<float>& out) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return false;
    }
    float buf[4096];
    size_t got = 0;
    while ((got = std::fread(buf, sizeof(float), 4096, f)) > 0) {
        out.insert(out.end(), buf, buf + got);
    }
    // A zero count from fread means either the end or a failure; ferror tells them apart, and has
    // to be asked before fclose.
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// Writes beside the target and renames, so a failed write leaves a file already at path as it was.
bool writeMono(const std::string& path, const std::vector<float>& data) {
    const std::string part = path + ".part";
    FILE* f = std::fopen(part.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(data.data(), sizeof(float), data.size(), f) == data.size();
    // fclose stands first so the stream is closed whichever test fails, and because buffered data
    // may only meet a full disk there.
    if (std::fclose(f) != 0 || !ok || std::rename(part.c_str(), path.c_str()) != 0) {
        std::remove(part.c_str());
        return false;
    }
    return true;
}

int usage(const char* why) {
    std::fprintf(stderr,
                 "bw-quality-render: %s\nusage: bw-quality-render IN.f32 OUT.f32 "
                 "[--noise-guard] [--strength PCT] [--limiter]\n",
                 why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage("IN and OUT are needed");
    }
    bwrender::ChainSettings settings;
    settings.periodFrames = bwrender::kDefaultPeriodFrames;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--noise-guard") == 0) {
            settings.noiseGuard = true;
        } else if (std::strcmp(argv[i], "--limiter") == 0) {
            settings.limiter = true;
        } else if (std::strcmp(argv[i], "--strength") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const long pct = std::strtol(argv[++i], &end, 10);
            // end == argv[i] catches a word without a number and *end catches trailing characters:
            // "80" passes, "80%" does not. A --strength with no word after it skips this branch
            // and ends as an unknown option.
            if (end == argv[i] || *end != '\0' || pct < 0 || pct > 100) {
                return usage("--strength takes 0..100");
            }
            settings.strength = static_cast<uint32_t>(pct);
        } else {
            return usage("unknown option");
        }
    }
    std::vector<float> in;
    if (!readMono(argv[1], in)) {
        std::fprintf(stderr, "bw-quality-render: cannot read %s\n", argv[1]);
        return 1;
    }
    bwrender::EngineChain chain;
    std::string error;
    if (!chain.open(settings, &error)) {
        std::fprintf(stderr, "bw-quality-render: %s\n", error.c_str());
        return 1;
    }
    const size_t latency =
        static_cast<size_t>(bwrender::chainLatencyFrames(settings.periodFrames, settings.limiter));
    const size_t period = settings.periodFrames;
    // The output lags the input by latency frames, so that many extra frames are run. With 1000
    // samples and a latency of 300, 1300 frames go through, the first 300 results are erased and
    // 1000 remain.
    const size_t total = in.size() + latency;
    std::vector<float> stereoIn(period * 2);
    std::vector<float> stereoOut(period * 2);
    std::vector<float> out;
    out.reserve(total);
    for (size_t at = 0; at < total; at += period) {
        // The last period may be short: 1300 frames in periods of 480 go as 480, 480 and 340.
        const size_t frames = total - at < period ? total - at : period;
        for (size_t i = 0; i < frames; ++i) {
            const float v = at + i < in.size() ? in[at + i] : 0.0f;
            stereoIn[2 * i] = v;
            stereoIn[2 * i + 1] = v;
        }
        chain.processPeriod(stereoIn.data(), stereoOut.data(), static_cast<uint32_t>(frames));
        for (size_t i = 0; i < frames; ++i) {
            out.push_back(stereoOut[2 * i]);
        }
    }
    out.erase(out.begin(), out.begin() + static_cast<long>(latency));
    if (!writeMono(argv[2], out)) {
        std::fprintf(stderr, "bw-quality-render: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}

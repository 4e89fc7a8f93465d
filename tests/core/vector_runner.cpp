// Replays one recorded scenario of core calls (scenario.txt) against the core
// and compares every result code and output buffer with expected.bin exactly.
// Each scenario runs in a fresh process: it starts from the state at load.
// Under BRIGHTWAVE_KERNEL=<form> it runs in that kernel form (and fails if the
// variable did not put it in force), or ends with 77 (skipped) where this
// processor does not run the form.
//
//   core_vectors SCENARIO_DIR
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/kernel_forms.h"
#include "core/signal_core.h"

namespace {

// Reads the whole file in binary mode, so that no byte is translated. An open failure ends the
// process with 2 on the spot, which spares the callers any check; an empty file simply gives an
// empty vector.
std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(2);
    }
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A read cursor over expected.bin. It starts at byte 8, behind the header that main checks before
// the first read, and moves only forward: next32 takes the record fields and main takes the
// samples through pos itself.
struct Expected {
    std::vector<char> data;
    size_t pos = 8;

    // Checks that four whole bytes remain before touching them. The value is copied with memcpy
    // because pos need not be a multiple of 4: a record with an odd number of 16-bit samples
    // leaves the next one two bytes off.
    int32_t next32() {
        if (pos + 4 > data.size()) {
            std::fprintf(stderr, "expected.bin ends early\n");
            std::exit(2);
        }
        int32_t v;
        std::memcpy(&v, data.data() + pos, 4);
        pos += 4;
        return v;
    }
};

// Converts to the 16-bit frame count without saturating, whatever the name suggests: 480 stays
// 480, while 40000 would wrap to -25536.
int16_t clampFrames(int frames) { return static_cast<int16_t>(frames); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: core_vectors SCENARIO_DIR\n");
        return 2;
    }
    // With the variable unset, the scenario runs in whatever form the core has chosen and none of
    // the checks below apply.
    const char* asked = std::getenv("BRIGHTWAVE_KERNEL");
    if (asked != nullptr) {
        int form = 0;
        while (form < kKernelFormCount &&
               std::strcmp(asked, kernelFormName(static_cast<KernelForm>(form))) != 0) {
            ++form;
        }
        // The search ran through every form index without a match, so the name is unknown. That is
        // a usage error (2), kept apart from the skip code.
        if (form == kKernelFormCount) {
            std::fprintf(stderr, "BRIGHTWAVE_KERNEL=%s names no kernel form\n", asked);
            return 2;
        }
        if (!kernelFormSupported(static_cast<KernelForm>(form))) {
            std::fprintf(stderr, "the %s kernel form does not run on this processor: skipped\n",
                         asked);
            return 77;
        }
        // Without this comparison a run could pass in another form and be taken as proof for the
        // one that was asked for.
        if (kernelForm() != static_cast<KernelForm>(form)) {
            std::fprintf(stderr, "BRIGHTWAVE_KERNEL=%s asked, the %s form is in force\n", asked,
                         kernelFormName(kernelForm()));
            return 1;
        }
    }
    const std::string dir = argv[1];
    // Both temporary vectors live until the end of this full expression, so the pointer into the
    // first stays valid while the string copies the text.
    std::istringstream script(std::string(readFile(dir + "/scenario.txt").data(),
                                          readFile(dir + "/scenario.txt").size()));
    Expected expected{readFile(dir + "/expected.bin")};
    if (expected.data.size() < 8 || std::memcmp(expected.data.data(), "BREF", 4) != 0) {
        std::fprintf(stderr, "expected.bin: bad header\n");
        return 2;
    }

    std::vector<int16_t> input;
    // Counted in samples, not frames. Each process variant advances it, also the one that hands
    // the core a null input, so the order of the steps decides which samples a step gets.
    size_t inputPos = 0;
    // Parameter blocks by their scenario id. They outlive the configure call that receives their
    // address, and a map leaves existing entries in place when others are added.
    std::map<std::string, std::vector<int32_t>> blocks;
    std::vector<int16_t> inBuf;
    std::vector<int16_t> outBuf;

    std::string line;
    // Counts core calls only. The input and param steps continue the loop before the increment and
    // have no record in expected.bin.
    int step = 0;
    int failures = 0;
    bool header = true;
    while (std::getline(script, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) {
            line.erase(hash);
        }
        std::istringstream words(line);
        std::string op;
        if (!(words >> op)) {
            continue;
        }
        if (header) {
            header = false;
            if (op != "core-vectors") {
                std::fprintf(stderr, "not a scenario file\n");
                return 2;
            }
            continue;
        }
        if (op == "input") {
            std::string name;
            words >> name;
            const std::vector<char> raw = readFile(dir + "/" + name);
            // Two bytes make one sample in the machine's own byte order; an odd last byte is
            // dropped.
            input.resize(raw.size() / 2);
            std::memcpy(input.data(), raw.data(), input.size() * 2);
            continue;
        }
        if (op == "param") {
            std::string id, name;
            words >> id >> name;
            const std::vector<char> raw = readFile(dir + "/" + name);
            std::vector<int32_t>& block = blocks[id];
            block.resize(raw.size() / 4);
            std::memcpy(block.data(), raw.data(), block.size() * 4);
            continue;
        }

        int32_t result = 0;
        std::vector<int16_t> produced;
        bool hasOutput = false;
        if (op == "configure") {
            CoreConfig config{};
            std::string id;
            // The order of the words is fixed: five scalars, the block id, then the control words.
            // Words left off the end of the line leave the value-initialised fields as they are.
            words >> config.sampleRate >> config.channelCount >> config.framesPerCall >>
                config.mode >> config.paramWordCount >> id;
            for (int32_t& w : config.controlWords) {
                words >> w;
            }
            // The id "null" passes a null pointer on purpose. An id that no param step has loaded
            // makes at() throw, which ends the run.
            config.paramBlock = id == "null" ? nullptr : blocks.at(id).data();
            result = coreConfigure(&config);
            // The caller's record may change once the call has returned.
            std::memset(&config, 0x5A, sizeof config);
        } else if (op == "configure_null") {
            result = coreConfigure(nullptr);
        } else if (op == "reset") {
            result = coreReset();
        } else if (op == "clear") {
            // A prefix test, so all process variants share the parsing and the buffers; an unknown
            // name with this prefix is refused further down.
            result = coreClear();
        } else if (op.rfind("process", 0) == 0) {
            int frames = 0, channels = 0;
            words >> frames >> channels;
            // Interleaved samples: 480 frames of 2 channels take 960 from the input.
            const size_t count = static_cast<size_t>(frames) * static_cast<size_t>(channels);
            if (inputPos + count > input.size()) {
                std::fprintf(stderr, "step %d: input stream exhausted\n", step);
                return 2;
            }
            inBuf.assign(input.begin() + static_cast<long>(inputPos),
                         input.begin() + static_cast<long>(inputPos + count));
            inputPos += count;
            // A recognisable fill, so that samples the core leaves untouched show up in the
            // comparison instead of passing as silence.
            outBuf.assign(count, static_cast<int16_t>(0xAAAA));
            if (op == "process") {
                result = coreProcess(inBuf.data(), outBuf.data(), clampFrames(frames));
                hasOutput = true;
            } else if (op == "process_inplace") {
                // Input and output are the same buffer here, so the copy replaces the fill.
                outBuf = inBuf;
                result = coreProcess(outBuf.data(), outBuf.data(), clampFrames(frames));
                hasOutput = true;
            } else if (op == "process_null_in") {
                result = coreProcess(nullptr, outBuf.data(), clampFrames(frames));
                hasOutput = true;
            } else if (op == "process_null_out") {
                // There is no buffer to look at, so produced stays empty and the record must
                // announce 0 samples.
                result = coreProcess(inBuf.data(), nullptr, clampFrames(frames));
            } else {
                std::fprintf(stderr, "unknown step '%s'\n", op.c_str());
                return 2;
            }
            if (hasOutput) {
                produced = outBuf;
            }
        } else {
            std::fprintf(stderr, "unknown step '%s'\n", op.c_str());
            return 2;
        }

        // A record is step index, result code, flags and sample count, followed by the samples. It
        // is read in full before anything is compared, so a mismatch does not shift the records
        // after it.
        const int32_t index = expected.next32();
        const int32_t code = expected.next32();
        const int32_t flags = expected.next32();
        const int32_t count = expected.next32();
        if (index != step || flags != 0) {
            std::fprintf(stderr, "step %d: expected.bin out of step (index %d)\n", step, index);
            return 2;
        }
        std::vector<int16_t> want(static_cast<size_t>(count));
        for (int16_t& v : want) {
            if (expected.pos + 2 > expected.data.size()) {
                std::fprintf(stderr, "expected.bin ends early\n");
                return 2;
            }
            std::memcpy(&v, expected.data.data() + expected.pos, 2);
            expected.pos += 2;
        }
        // A mismatch is counted and the replay goes on. One step can add two failures, one for its
        // code and one for its output.
        if (code != result) {
            std::fprintf(stderr, "step %d (%s): result %d, expected %d\n", step, line.c_str(),
                         result, code);
            ++failures;
        }
        if (produced.size() != want.size()) {
            std::fprintf(stderr, "step %d (%s): %zu output samples, expected %zu\n", step,
                         line.c_str(), produced.size(), want.size());
            ++failures;
        } else {
            size_t diffs = 0;
            size_t first = 0;
            for (size_t i = 0; i < want.size(); ++i) {
                // The increment runs only for a differing sample, and its old value is 0 only
                // once: differences at 3 and 9 give diffs 2 and first 3.
                if (want[i] != produced[i] && diffs++ == 0) {
                    first = i;
                }
            }
            if (diffs != 0) {
                std::fprintf(stderr,
                             "step %d (%s): %zu samples differ, first at %zu: %d, expected %d\n",
                             step, line.c_str(), diffs, first, produced[first], want[first]);
                ++failures;
            }
        }
        ++step;
    }
    // Catches leftover records. The opposite case, more steps than records, has already ended the
    // process in next32.
    if (expected.pos != expected.data.size()) {
        std::fprintf(stderr, "expected.bin holds more records than the scenario has steps\n");
        ++failures;
    }
    std::printf("%s: %d steps, %d mismatches\n", dir.c_str(), step, failures);
    // 0 means that everything matched and 1 that something differed; 2 and 77 above mean that the
    // comparison was not completed or not begun.
    return failures == 0 ? 0 : 1;
}

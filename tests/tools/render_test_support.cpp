/*
 * Starts the two programs under test as child processes, generates and transports the audio they
 * work on, and reads their JSON report. A typical test builds samples with one of the generators,
 * writes them to a scratch file, runs a program and reads its output back as floats, with the exit
 * code and both text streams in a RunResult. The generators depend on nothing but their arguments,
 * so two runs can be compared sample by sample. Raw floats and parameter files are put together
 * byte by byte, which fixes their layout whatever the host. Failures in the plumbing are reported
 * through gtest, mostly without stopping the caller.
 */
#include "tests/tools/render_test_support.h"

#include <fcntl.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

extern char** environ;

namespace fs = std::filesystem;

namespace rendertest {

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The child's streams go to temporary files rather than pipes, so a child that prints a lot cannot
// block on a full pipe while this side waits for its exit. The exit code keeps its initial -1 when
// the program never started.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args) {
    RunResult result;
    std::string outPattern = (fs::temp_directory_path() / "bw-render-out-XXXXXX").string();
    std::string errPattern = (fs::temp_directory_path() / "bw-render-err-XXXXXX").string();
    // mkstemp replaces the X characters in place, so from here on the pattern strings hold the
    // real file names.
    const int outFd = mkstemp(outPattern.data());
    const int errFd = mkstemp(errPattern.data());
    if (outFd < 0 || errFd < 0) {
        ADD_FAILURE() << "cannot create capture files";
        return result;
    }
    std::vector<std::string> all;
    all.push_back(program);
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer to the strings in all, so that vector has to be complete before the first
    // one is taken; a later push_back could move the strings.
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, which is why strerror gets spawned and not
    // errno. It takes program as a path and does not search PATH.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outFd);
    close(errFd);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
    } else {
        int status = 0;
        // A signal can interrupt the wait before the child has ended; only that case is tried
        // again.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Death by a signal is mapped as shells do it: signal 11 gives 139, which a test can tell
        // from an ordinary small exit code.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    result.out = slurp(outPattern);
    result.err = slurp(errPattern);
    std::remove(outPattern.c_str());
    std::remove(errPattern.c_str());
    return result;
}

// A small linear congruential generator: the same noise on every machine.
class Noise {
public:
    explicit Noise(uint32_t seed) : m_state(seed) {}
    float next() {  // uniform in [-1, 1)
        // Unsigned arithmetic wraps modulo 2^32, which is the generator's modulus, so no explicit
        // reduction is needed.
        m_state = m_state * 1664525u + 1013904223u;
        // Reading the state as signed spreads it over both signs: 0x40000000 gives 0.5 and
        // 0x80000000 gives -1.
        return static_cast<float>(static_cast<int32_t>(m_state)) / 2147483648.0f;
    }

private:
    uint32_t m_state;
};

}  // namespace

RunResult runRender(const std::vector<std::string>& args) {
    return runProgram(BW_RENDER_TOOL, args);
}

RunResult runReference(const std::vector<std::string>& args) {
    return runProgram(BW_RENDER_REFERENCE, args);
}

// Shifting the bit pattern out lowest byte first makes the file little-endian on any host: 1.0f is
// 0x3F800000 and is stored as 00 00 80 3F.
void writeF32(const std::string& path, const Samples& samples) {
    std::vector<uint8_t> bytes(samples.size() * 4);
    for (size_t i = 0; i < samples.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &samples[i], 4);
        for (int b = 0; b < 4; ++b) {
            bytes[i * 4 + static_cast<size_t>(b)] = static_cast<uint8_t>(bits >> (8 * b));
        }
    }
    writeBytes(path, bytes);
}

Samples readF32(const std::string& path) {
    const std::vector<uint8_t> bytes = readBytes(path);
    // A stereo frame takes 8 bytes. A broken length marks the test as failed but reading goes on,
    // and the division below drops an incomplete last sample.
    EXPECT_EQ(bytes.size() % 8, 0u) << path;
    Samples samples(bytes.size() / 4);
    for (size_t i = 0; i < samples.size(); ++i) {
        uint32_t bits = 0;
        for (int b = 0; b < 4; ++b) {
            bits |= static_cast<uint32_t>(bytes[i * 4 + static_cast<size_t>(b)]) << (8 * b);
        }
        std::memcpy(&samples[i], &bits, 4);
    }
    return samples;
}

void writeAudio(const std::string& path, int format, int rate, int channels,
                const Samples& samples) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
    // The writef and readf calls of libsndfile count frames, not single samples, hence the
    // division by channels above.
    EXPECT_EQ(sf_writef_float(file, samples.data(), frames), frames);
    sf_close(file);
}

Samples readAudio(const std::string& path, int* rate, int* channels) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    // A gtest ASSERT can only be used in a function returning void, so this one records the
    // failure with EXPECT and has to return by itself.
    if (file == nullptr) {
        return {};
    }
    Samples samples(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    EXPECT_EQ(sf_readf_float(file, samples.data(), info.frames), info.frames);
    sf_close(file);
    if (rate != nullptr) {
        *rate = info.samplerate;
    }
    if (channels != nullptr) {
        *channels = info.channels;
    }
    return samples;
}

Samples programme(size_t frames, int rate, bool withSilence) {
    Samples s(frames * 2);
    Noise noise(12345);
    const double pi = 3.14159265358979323846;
    for (size_t i = 0; i < frames; ++i) {
        // Half-second steps 1, 4, 7 and so on are the loud ones, that is 0.5 to 1.0 s, 2.0 to 2.5
        // s and onwards. The tones and noise add up to at most 1.3 on the left and 1.0 on the
        // right, so the peaks stay below 0.65 and 0.5.
        const double t = static_cast<double>(i) / rate;
        // The level moves between quiet (-46 dBFS) and loud (-6 dBFS) in
        // half-second steps, so the gain stage sees both.
        const double level = (static_cast<size_t>(t * 2.0) % 3 == 1) ? 0.5 : 0.005;
        const double tone = std::sin(2 * pi * 220.0 * t) + 0.5 * std::sin(2 * pi * 3150.0 * t);
        // Left and right draw from one generator in turn, so the order of these two statements is
        // part of the signal.
        const double left = level * (0.6 * tone + 0.4 * noise.next());
        const double right = level * (0.6 * std::sin(2 * pi * 440.0 * t) + 0.4 * noise.next());
        s[i * 2] = static_cast<float>(left);
        s[i * 2 + 1] = static_cast<float>(right);
    }
    if (withSilence) {
        // The silence runs from 1.1 s to 1.4 s, frames 52800 to 67200 at 48000, inside a quiet
        // step. It is cut out after the noise has been drawn, so everything around it is the same
        // with and without it. A programme shorter than 1.1 s has no silence.
        const size_t from = static_cast<size_t>(rate) * 11 / 10;
        const size_t to = std::min(frames, static_cast<size_t>(rate) * 14 / 10);
        for (size_t i = from; i < to; ++i) {
            s[i * 2] = 0.0f;
            s[i * 2 + 1] = 0.0f;
        }
    }
    return s;
}

// clickFrame must be below frames. The click is added to the noise rather than replacing it, so
// its peak lies within 0.004 of 0.5.
Samples clickOnNoise(size_t frames, size_t clickFrame) {
    Samples s(frames * 2);
    Noise noise(777);
    for (size_t i = 0; i < s.size(); ++i) {
        s[i] = 0.004f * noise.next();
    }
    s[clickFrame * 2] += 0.5f;
    s[clickFrame * 2 + 1] += 0.5f;
    return s;
}

Samples sine(size_t frames, int rate, double hz, double amplitude) {
    Samples s(frames * 2);
    const double pi = 3.14159265358979323846;
    for (size_t i = 0; i < frames; ++i) {
        const float v = static_cast<float>(amplitude * std::sin(2 * pi * hz * i / rate));
        s[i * 2] = v;
        s[i * 2 + 1] = v;
    }
    return s;
}

int16_t to16Bits(float x) {
    // Dividing by the peak of 2.0 maps +-2 to full scale, and adding half a step before truncation
    // rounds half away from zero. An input of 1.0 becomes 16384; 2.0 reaches 32768.5, is truncated
    // to 32768 and then limited to 32767.
    float v = x / 2.0f;
    v = v * 32768.0f;
    v = x < 0.0f ? v - 0.5f : v + 0.5f;
    v = std::trunc(v);
    // The limit has to come before the cast, because converting a float outside the range of
    // int16_t is undefined.
    v = std::min(32767.0f, std::max(-32768.0f, v));
    return static_cast<int16_t>(v);
}

float through16Bits(float x) { return static_cast<float>(to16Bits(x)) * 2.0f * 0.000030517578125f; }

void writeParameterFile(const std::string& path, const std::vector<double>& ceilings) {
    std::vector<uint8_t> bytes(32768, 0);
    // Each ceiling is a signed little-endian word with 20 fractional bits: 1.5 becomes 0x00180000,
    // stored as 00 00 18 00. Values have to fit 32 bits, so their magnitude stays below 2048.
    // Words without a value remain zero, and values past the 1024th are ignored.
    for (size_t k = 0; k < ceilings.size() && k < 1024; ++k) {
        const uint32_t word =
            static_cast<uint32_t>(static_cast<int32_t>(std::lround(ceilings[k] * 1048576.0)));
        for (int b = 0; b < 4; ++b) {
            bytes[k * 4 + static_cast<size_t>(b)] = static_cast<uint8_t>(word >> (8 * b));
        }
    }
    writeBytes(path, bytes);
}

size_t frameOfLargest(const Samples& samples, int channel) {
    size_t best = 0;
    // Starting below zero lets even a silent first sample count. The strict comparison keeps the
    // earliest of equal peaks, and an empty input gives frame 0.
    float bestValue = -1.0f;
    for (size_t i = static_cast<size_t>(channel); i < samples.size(); i += 2) {
        if (std::fabs(samples[i]) > bestValue) {
            bestValue = std::fabs(samples[i]);
            best = i / 2;
        }
    }
    return best;
}

namespace {

// A recursive descent parser with a single cursor into the text. Apart from literal, which leaves
// the cursor alone on a mismatch, a method that returns false does not step back, so one failure
// ends the whole parse.
class JsonReader {
public:
    explicit JsonReader(const std::string& text) : m_s(text) {}

    bool document(Json* value) {
        space();
        if (!parse(value, 0)) {
            return false;
        }
        space();
        return m_pos == m_s.size();
    }

private:
    void space() {
        while (m_pos < m_s.size() && (m_s[m_pos] == ' ' || m_s[m_pos] == '\n' ||
                                      m_s[m_pos] == '\r' || m_s[m_pos] == '\t')) {
            ++m_pos;
        }
    }

    bool literal(const char* word) {
        const size_t n = std::strlen(word);
        // compare shortens its range at the end of the text, so a cut-off word such as "tru" is
        // simply unequal.
        if (m_s.compare(m_pos, n, word) != 0) {
            return false;
        }
        m_pos += n;
        return true;
    }

    bool parse(Json* v, int depth) {
        // The outermost value has depth 0, so depth 32 is still read and 33 refused, which bounds
        // the recursion. The second test protects the character access below.
        if (depth > 32 || m_pos >= m_s.size()) {
            return false;
        }
        const char c = m_s[m_pos];
        if (c == '{') {
            v->kind = Json::Kind::Object;
            ++m_pos;
            space();
            // The empty object is settled before the loop because the loop insists on a key. That
            // also refuses a trailing comma: in {"a":1,} the next key would have to start at the
            // brace.
            if (m_pos < m_s.size() && m_s[m_pos] == '}') {
                ++m_pos;
                return true;
            }
            for (;;) {
                space();
                std::string key;
                if (!string(&key)) {
                    return false;
                }
                space();
                if (m_pos >= m_s.size() || m_s[m_pos] != ':') {
                    return false;
                }
                ++m_pos;
                space();
                Json member;
                // A repeated key is an error here, so a report that writes a field twice cannot
                // pass with one of the two values.
                if (!parse(&member, depth + 1) || v->members.count(key) != 0) {
                    return false;
                }
                v->members[key] = member;
                space();
                if (m_pos < m_s.size() && m_s[m_pos] == ',') {
                    ++m_pos;
                    continue;
                }
                if (m_pos < m_s.size() && m_s[m_pos] == '}') {
                    ++m_pos;
                    return true;
                }
                return false;
            }
        }
        if (c == '[') {
            v->kind = Json::Kind::Array;
            ++m_pos;
            space();
            if (m_pos < m_s.size() && m_s[m_pos] == ']') {
                ++m_pos;
                return true;
            }
            for (;;) {
                space();
                Json item;
                if (!parse(&item, depth + 1)) {
                    return false;
                }
                v->items.push_back(item);
                space();
                if (m_pos < m_s.size() && m_s[m_pos] == ',') {
                    ++m_pos;
                    continue;
                }
                if (m_pos < m_s.size() && m_s[m_pos] == ']') {
                    ++m_pos;
                    return true;
                }
                return false;
            }
        }
        if (c == '"') {
            v->kind = Json::Kind::String;
            return string(&v->text);
        }
        if (literal("true")) {
            v->kind = Json::Kind::Bool;
            v->boolean = true;
            return true;
        }
        // boolean is not set because each value parsed into is freshly constructed and already
        // holds false.
        if (literal("false")) {
            v->kind = Json::Kind::Bool;
            return true;
        }
        if (literal("null")) {
            v->kind = Json::Kind::Null;
            return true;
        }
        return number(v);
    }

    bool number(Json* v) {
        // The JSON grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
        const size_t start = m_pos;
        if (m_pos < m_s.size() && m_s[m_pos] == '-') {
            ++m_pos;
        }
        auto digits = [&]() {
            const size_t from = m_pos;
            while (m_pos < m_s.size() && m_s[m_pos] >= '0' && m_s[m_pos] <= '9') {
                ++m_pos;
            }
            return m_pos - from;
        };
        const size_t intStart = m_pos;
        const size_t intDigits = digits();
        // Refuses a lone minus sign and leading zeros such as 01, while 0 and 0.5 pass.
        if (intDigits == 0 || (intDigits > 1 && m_s[intStart] == '0')) {
            return false;
        }
        if (m_pos < m_s.size() && m_s[m_pos] == '.') {
            ++m_pos;
            if (digits() == 0) {
                return false;
            }
        }
        if (m_pos < m_s.size() && (m_s[m_pos] == 'e' || m_s[m_pos] == 'E')) {
            ++m_pos;
            if (m_pos < m_s.size() && (m_s[m_pos] == '+' || m_s[m_pos] == '-')) {
                ++m_pos;
            }
            if (digits() == 0) {
                return false;
            }
        }
        v->kind = Json::Kind::Number;
        // strtod sees only the stretch checked above; by itself it would also take forms JSON does
        // not have, such as hexadecimal or inf.
        v->number = std::strtod(m_s.substr(start, m_pos - start).c_str(), nullptr);
        return true;
    }

    bool string(std::string* out) {
        if (m_pos >= m_s.size() || m_s[m_pos] != '"') {
            return false;
        }
        ++m_pos;
        while (m_pos < m_s.size()) {
            const char c = m_s[m_pos++];
            if (c == '"') {
                return true;
            }
            // The cast keeps bytes of 0x80 and above from counting as negative where char is
            // signed, so UTF-8 text passes through unchanged.
            if (static_cast<unsigned char>(c) < 0x20) {
                return false;
            }
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (m_pos >= m_s.size()) {
                return false;
            }
            const char e = m_s[m_pos++];
            switch (e) {
            case '"':
                *out += '"';
                break;
            case '\\':
                *out += '\\';
                break;
            case '/':
                *out += '/';
                break;
            case 'b':
                *out += '\b';
                break;
            case 'f':
                *out += '\f';
                break;
            case 'n':
                *out += '\n';
                break;
            case 'r':
                *out += '\r';
                break;
            case 't':
                *out += '\t';
                break;
            case 'u': {
                if (m_pos + 4 > m_s.size()) {
                    return false;
                }
                const std::string hex = m_s.substr(m_pos, 4);
                m_pos += 4;
                char* end = nullptr;
                const long code = std::strtol(hex.c_str(), &end, 16);
                // An end before the fourth character means strtol met something it could not read.
                // Codes up to 0x7F are one byte in UTF-8, so a single char holds the result: 001b
                // gives byte 0x1B.
                if (end != hex.c_str() + 4 || code > 0x7F) {
                    return false;  // the report only escapes control characters
                }
                *out += static_cast<char>(code);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    // Held by reference, so the text has to outlive the reader.
    const std::string& m_s;
    size_t m_pos = 0;
};

}  // namespace

// The value is reset first, so a reused one keeps no old members; after a failure it may hold what
// was read up to that point.
bool parseJson(const std::string& text, Json* value) {
    *value = Json();
    return JsonReader(text).document(value);
}

}  // namespace rendertest

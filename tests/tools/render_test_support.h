// Helpers for the brightwave-render tests: a scratch folder per test, the
// renderer and the direct bridge drive run as programs of their own (each
// stream needs a fresh process), audio written and read with libsndfile, the
// bridge's 16-bit conversion, and a small JSON reader for the report.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/tools/scratch_files.h"

namespace rendertest {

using Samples = std::vector<float>;  // interleaved

// The scratch folder of every renderer test.
using RenderDir = ::ScratchDir;

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// brightwave-render with these arguments (the program name is added).
RunResult runRender(const std::vector<std::string>& args);
// The direct bridge drive: IN.f32 OUT.f32 RATE PERIOD [PARAMS].
RunResult runReference(const std::vector<std::string>& args);

using ::fileExists;
using ::readBytes;
using ::writeBytes;

// Raw interleaved little-endian float stereo.
void writeF32(const std::string& path, const Samples& samples);
Samples readF32(const std::string& path);

// With libsndfile: format is an SF_FORMAT_ major | subtype combination.
void writeAudio(const std::string& path, int format, int rate, int channels,
                const Samples& samples);
// What libsndfile decodes (as floats), as the renderer reads it.
Samples readAudio(const std::string& path, int* rate = nullptr, int* channels = nullptr);

// A deterministic stereo programme of frames at the rate: quiet and loud
// passages of tones and noise, different in the two channels, with a stretch
// of exact digital silence in the middle when withSilence is set.
Samples programme(size_t frames, int rate, bool withSilence);
// Low-level noise in both channels (never an all-zero chunk), with a click
// of amplitude 0.5 on both channels at clickFrame.
Samples clickOnNoise(size_t frames, size_t clickFrame);
Samples sine(size_t frames, int rate, double hz, double amplitude);

// The bridge's float -> 16 bits -> float round trip while its running peak is
// at its initial 2.0 (inputs within +-2): half away from zero at a step of
// 1/16384.
float through16Bits(float x);
int16_t to16Bits(float x);

// A parameter file of 32768 bytes whose 1024 ceilings are the given values.
void writeParameterFile(const std::string& path, const std::vector<double>& ceilings);

size_t frameOfLargest(const Samples& samples, int channel);

struct Json {
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    double number = 0.0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> members;
    bool has(const std::string& key) const { return members.count(key) != 0; }
    const Json& at(const std::string& key) const { return members.at(key); }
};
// False when text is not exactly one JSON value (whitespace around it aside).
bool parseJson(const std::string& text, Json* value);

}  // namespace rendertest

// From a file's channels to the stereo pair the effect processes, and back.
//
// Mixdown folds every channel into two with the usual coefficients: the
// fronts stay on their side, the centre goes to both sides at -3 dB, each
// surround or back channel to its own side at -3 dB (a back centre to both),
// and the LFE channel is left out, as a stereo playback of the same material
// leaves it out. Front mode instead processes the front left and right and
// passes every other channel through, delayed like the processed pair.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bwrender {

enum class ChannelMode { Mixdown, Front };

struct ChannelPlan {
    int sourceChannels = 2;
    int outputChannels = 2;  // 1 for a mono source, 2 mixed down, all in front mode
    // Mixdown: the weight of each source channel in the left and right sum.
    std::vector<float> toLeft;
    std::vector<float> toRight;
    // Front mode: where the pair sits, and the channels passed through.
    int leftIndex = 0;
    int rightIndex = 1;
    std::vector<int> passThrough;
    // The layout used (SF_CHANNEL_MAP_* per source channel), for the output's
    // header in front mode.
    std::vector<int> layout;
    bool identity = true;     // stereo in, stereo out: nothing to do
    std::string description;  // "5.1 mixed down to stereo", for the report
};

// The plan for a source of channels channels. map is the file's own layout
// (empty when it has none: then the usual order for that count is assumed,
// the WAV order, or the Vorbis order when vorbisOrder is set). False with a
// message when the layout cannot be told or has no front pair.
bool planChannels(int channels, const std::vector<int>& map, bool vorbisOrder, ChannelMode mode,
                  ChannelPlan* plan, std::string* error);

// Source frames to interleaved stereo; in front mode the other channels go
// to rest (passThrough.size() floats a frame, appended).
void splitFrames(const ChannelPlan& plan, const float* source, int64_t frames, float* stereo,
                 std::vector<float>* rest);

// Processed stereo (and rest frames, front mode) to the output's channels.
void joinFrames(const ChannelPlan& plan, const float* stereo, const float* rest, int64_t frames,
                float* output);

}  // namespace bwrender

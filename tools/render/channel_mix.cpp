/*
 * Works out how a source's channels map onto the stereo pair the effect processes, then applies
 * that mapping to blocks of samples. planChannels runs first and records the routing in a
 * ChannelPlan; splitFrames and joinFrames only read that plan, so one plan has to serve both ends
 * of a stream. Mono, stereo, mixdown and front mode each fill the plan differently, and the two
 * frame functions tell them apart by its fields, not by a mode value. No state is kept between
 * calls beyond the plan and the caller's buffers.
 */
#include "tools/render/channel_mix.h"

#include <sndfile.h>

#include <cstring>

namespace bwrender {

namespace {

// -3 dB: the share of a channel that goes to both sides, or a surround's
// share of its side.
constexpr float kMinus3Db = 0.70710678f;

// Supplies channel roles in file order when the file names none. The order matters: with six
// channels the centre is index 2 and the LFE index 3 in WAV order, but 1 and 5 in Vorbis order, so
// the wrong table would send the LFE into the mix. Counts outside 3 to 8 give an empty vector,
// which planChannels turns into an error.
std::vector<int> defaultLayout(int channels, bool vorbisOrder) {
    enum {
        L = SF_CHANNEL_MAP_FRONT_LEFT,
        R = SF_CHANNEL_MAP_FRONT_RIGHT,
        C = SF_CHANNEL_MAP_FRONT_CENTER,
        LFE = SF_CHANNEL_MAP_LFE,
        BL = SF_CHANNEL_MAP_REAR_LEFT,
        BR = SF_CHANNEL_MAP_REAR_RIGHT,
        BC = SF_CHANNEL_MAP_REAR_CENTER,
        SL = SF_CHANNEL_MAP_SIDE_LEFT,
        SR = SF_CHANNEL_MAP_SIDE_RIGHT,
    };
    if (vorbisOrder) {
        switch (channels) {
        case 3:
            return {L, C, R};
        case 4:
            return {L, R, BL, BR};
        case 5:
            return {L, C, R, BL, BR};
        case 6:
            return {L, C, R, BL, BR, LFE};
        case 7:
            return {L, C, R, SL, SR, BC, LFE};
        case 8:
            return {L, C, R, SL, SR, BL, BR, LFE};
        default:
            return {};
        }
    }
    switch (channels) {
    case 3:
        return {L, R, C};
    case 4:
        return {L, R, BL, BR};
    case 5:
        return {L, R, C, BL, BR};
    case 6:
        return {L, R, C, LFE, BL, BR};
    case 7:
        return {L, R, C, LFE, BC, SL, SR};
    case 8:
        return {L, R, C, LFE, BL, BR, SL, SR};
    default:
        return {};
    }
}

enum class Side { Left, Right, Both, Centre, None };

// Where a channel of this role goes in the mixdown, and at what weight.
Side sideOf(int role, float* weight) {
    *weight = 1.0f;
    switch (role) {
    case SF_CHANNEL_MAP_LEFT:
    case SF_CHANNEL_MAP_FRONT_LEFT:
    case SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER:
        return Side::Left;
    case SF_CHANNEL_MAP_RIGHT:
    case SF_CHANNEL_MAP_FRONT_RIGHT:
    case SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER:
        return Side::Right;
    case SF_CHANNEL_MAP_MONO:
        return Side::Both;
    case SF_CHANNEL_MAP_CENTER:
    case SF_CHANNEL_MAP_FRONT_CENTER:
    case SF_CHANNEL_MAP_REAR_CENTER:
    case SF_CHANNEL_MAP_TOP_CENTER:
    case SF_CHANNEL_MAP_TOP_FRONT_CENTER:
    case SF_CHANNEL_MAP_TOP_REAR_CENTER:
        *weight = kMinus3Db;
        return Side::Both;
    case SF_CHANNEL_MAP_REAR_LEFT:
    case SF_CHANNEL_MAP_SIDE_LEFT:
    case SF_CHANNEL_MAP_TOP_FRONT_LEFT:
    case SF_CHANNEL_MAP_TOP_REAR_LEFT:
        *weight = kMinus3Db;
        return Side::Left;
    case SF_CHANNEL_MAP_REAR_RIGHT:
    case SF_CHANNEL_MAP_SIDE_RIGHT:
    case SF_CHANNEL_MAP_TOP_FRONT_RIGHT:
    case SF_CHANNEL_MAP_TOP_REAR_RIGHT:
        *weight = kMinus3Db;
        return Side::Right;
    // Roles not listed above are dropped from the mixdown just as the LFE is.
    case SF_CHANNEL_MAP_LFE:
    default:
        *weight = 0.0f;
        return Side::None;
    }
}

bool isFrontLeft(int role) {
    return role == SF_CHANNEL_MAP_FRONT_LEFT || role == SF_CHANNEL_MAP_LEFT;
}

bool isFrontRight(int role) {
    return role == SF_CHANNEL_MAP_FRONT_RIGHT || role == SF_CHANNEL_MAP_RIGHT;
}

// Returns nullptr when no common name fits, and the caller then falls back to the bare count: six
// channels without an LFE are reported as "6 channels", not "5.1".
const char* layoutName(int channels, const std::vector<int>& layout) {
    bool lfe = false;
    for (const int role : layout) {
        lfe = lfe || role == SF_CHANNEL_MAP_LFE;
    }
    if (channels == 6 && lfe) {
        return "5.1";
    }
    if (channels == 8 && lfe) {
        return "7.1";
    }
    return nullptr;
}

}  // namespace

bool planChannels(int channels, const std::vector<int>& map, bool vorbisOrder, ChannelMode mode,
                  ChannelPlan* plan, std::string* error) {
    // Built in a local and copied out only on success, so a failed call leaves the caller's plan
    // untouched.
    ChannelPlan p;
    p.sourceChannels = channels;
    if (channels == 1) {
        p.outputChannels = 1;
        // With weight 1 on both sides, splitFrames' weighted sum duplicates the single channel
        // into left and right.
        p.toLeft = {1.0f};
        p.toRight = {1.0f};
        p.identity = false;
        p.leftIndex = p.rightIndex = 0;
        p.description = "mono, processed as stereo";
        *plan = p;
        return true;
    }
    // The plan's default values already describe stereo in and out, so only the description and
    // layout need setting. The mode plays no part for one or two channels.
    if (channels == 2 && (map.empty() || map.size() == 2)) {
        p.description = "stereo";
        p.layout = map;
        *plan = p;
        return true;
    }
    // A map whose length differs from the channel count can't be matched to channels and is
    // treated as absent.
    std::vector<int> layout = static_cast<int>(map.size()) == channels ? map : std::vector<int>();
    bool known = !layout.empty();
    for (const int role : layout) {
        // One invalid role discards the whole map in favour of the default order, rather than
        // mixing the two sources.
        known = known && role != SF_CHANNEL_MAP_INVALID;
    }
    if (!known) {
        layout = defaultLayout(channels, vorbisOrder);
    }
    if (layout.empty()) {
        *error = std::to_string(channels) +
                 " channels without a layout in the file: cannot tell which are the fronts";
        return false;
    }
    p.layout = layout;
    p.identity = false;
    const char* name = layoutName(channels, layout);
    const std::string what = name != nullptr ? name : std::to_string(channels) + " channels";
    if (mode == ChannelMode::Mixdown) {
        p.outputChannels = 2;
        // Channels that feed neither side keep weight 0. The weights are not normalised: a 5.1
        // frame with every channel at 1.0 gives 1 + 0.707 + 0.707, about 2.41, on each side.
        p.toLeft.assign(static_cast<size_t>(channels), 0.0f);
        p.toRight.assign(static_cast<size_t>(channels), 0.0f);
        for (int c = 0; c < channels; ++c) {
            float weight = 0.0f;
            const Side side = sideOf(layout[static_cast<size_t>(c)], &weight);
            if (side == Side::Left || side == Side::Both) {
                p.toLeft[static_cast<size_t>(c)] = weight;
            }
            if (side == Side::Right || side == Side::Both) {
                p.toRight[static_cast<size_t>(c)] = weight;
            }
        }
        p.description = what + " mixed down to stereo";
        *plan = p;
        return true;
    }
    p.outputChannels = channels;
    // -1 marks a side not found yet; the defaults of 0 and 1 would look like valid positions.
    p.leftIndex = p.rightIndex = -1;
    for (int c = 0; c < channels; ++c) {
        const int role = layout[static_cast<size_t>(c)];
        // The first channel with each front role wins; a repeated one is passed through, so each
        // source channel lands in exactly one place. 5.1 in Vorbis order gives left 0, right 2 and
        // passThrough {1, 3, 4, 5}.
        if (p.leftIndex < 0 && isFrontLeft(role)) {
            p.leftIndex = c;
        } else if (p.rightIndex < 0 && isFrontRight(role)) {
            p.rightIndex = c;
        } else {
            p.passThrough.push_back(c);
        }
    }
    if (p.leftIndex < 0 || p.rightIndex < 0) {
        *error = what + " without a front left and right pair to process";
        return false;
    }
    p.description = what + ", front left and right processed, the others passed through";
    *plan = p;
    return true;
}

// Overwrites stereo from its start but appends to rest, so the caller must remove the rest frames
// it has consumed. The stereo buffer needs room for two floats per frame.
void splitFrames(const ChannelPlan& plan, const float* source, int64_t frames, float* stereo,
                 std::vector<float>* rest) {
    const size_t n = static_cast<size_t>(plan.sourceChannels);
    if (plan.identity) {
        std::memcpy(stereo, source, static_cast<size_t>(frames) * 2 * sizeof(float));
        return;
    }
    if (!plan.passThrough.empty() || (plan.toLeft.empty() && !plan.identity)) {
        const size_t restChannels = plan.passThrough.size();
        // Earlier frames may still be waiting in rest, so new ones go after them. The data pointer
        // is fetched after the resize, which may move the storage.
        const size_t base = rest->size();
        rest->resize(base + static_cast<size_t>(frames) * restChannels);
        for (int64_t f = 0; f < frames; ++f) {
            const float* in = source + static_cast<size_t>(f) * n;
            stereo[f * 2] = in[plan.leftIndex];
            stereo[f * 2 + 1] = in[plan.rightIndex];
            float* out = rest->data() + base + static_cast<size_t>(f) * restChannels;
            for (size_t r = 0; r < restChannels; ++r) {
                out[r] = in[plan.passThrough[r]];
            }
        }
        return;
    }
    // Reached by mixdown and by mono, the plans that carry weights.
    for (int64_t f = 0; f < frames; ++f) {
        const float* in = source + static_cast<size_t>(f) * n;
        float left = 0.0f;
        float right = 0.0f;
        for (size_t c = 0; c < n; ++c) {
            left += plan.toLeft[c] * in[c];
            right += plan.toRight[c] * in[c];
        }
        stereo[f * 2] = left;
        stereo[f * 2 + 1] = right;
    }
}

// Undoes splitFrames' routing with the same indices, restoring the source's channel order in front
// mode. There, stereo and rest must be aligned by the caller: frame f of both is written to the
// same output frame.
void joinFrames(const ChannelPlan& plan, const float* stereo, const float* rest, int64_t frames,
                float* output) {
    if (plan.outputChannels == 1) {
        // Both channels carried the same samples through the chain, so
        // either one is the processed mono signal.
        for (int64_t f = 0; f < frames; ++f) {
            // Reading index 2f while writing f stays at or ahead of the write position, so output
            // may be the stereo buffer itself.
            output[f] = stereo[f * 2];
        }
        return;
    }
    // Covers stereo and mixdown; nothing is written to output here, so the caller has to pass or
    // use the stereo buffer as the result.
    if (plan.passThrough.empty()) {
        return;  // the output is the stereo buffer itself
    }
    const size_t n = static_cast<size_t>(plan.outputChannels);
    const size_t restChannels = plan.passThrough.size();
    for (int64_t f = 0; f < frames; ++f) {
        float* out = output + static_cast<size_t>(f) * n;
        out[plan.leftIndex] = stereo[f * 2];
        out[plan.rightIndex] = stereo[f * 2 + 1];
        const float* r = rest + static_cast<size_t>(f) * restChannels;
        for (size_t i = 0; i < restChannels; ++i) {
            out[plan.passThrough[i]] = r[i];
        }
    }
}

}  // namespace bwrender

#include "core/noise_guard.h"

#include <cmath>

namespace {

// The floor never goes below a sixteenth of the power a bin holds from the
// 16-bit rounding alone (variance 1/12 per sample through the 2048-point Hann
// window: 2048 * 0.375 / 12 = 64): digital silence gives a floor, but one low
// enough that quiet sound after it keeps its whole lift.
constexpr float kLowestFloor = 64.0f * 0.05f;
// The tracker's smoothing of the power adapts per bin: up to kSmoothKeep where
// the power sits at its floor, down to kSmoothLeast where sound stands well
// above it, so that the smoothed power falls into the short pauses of speech
// within a block or two while steady noise gives a steady minimum.
constexpr float kSmoothKeep = 0.96f;
constexpr float kSmoothLeast = 0.3f;
// The detector's power is smoothed lightly over time (and over three bins).
constexpr float kQuickKeep = 0.7f;
// Headroom, as log2 of a gain: none until the detector's power stands
// kHeadroomMargin above the floor (6.6 dB, where steady noise hardly ever
// reaches: the floor is a minimum, some 3 dB under the noise's mean), then
// kHeadroomSlope times the excess, up to kMaxHeadroom (an unlimited lift).
constexpr float kHeadroomMargin = 1.1f;
constexpr float kHeadroomSlope = 5.0f;
// Bins 1..3 carry the analysis window's leakage of bin 0, a real value that
// swings twice as wide as the others and wanders with the slowest parts of
// rumble: their margin is 6 dB larger. Speech hardly reaches down there (a
// voice's fundamental lies above 80 Hz).
constexpr int kLeakyBins = 3;
constexpr float kLeakyMargin = 1.0f;
constexpr float kMaxHeadroom = 12.0f;
// The headroom's time smoothing: a rise takes a block or two, a fall about
// three blocks (60 ms).
constexpr float kRiseShare = 0.6f;
constexpr float kFallShare = 0.4f;
constexpr float kLn2 = 0.6931472f;
constexpr float kInvLn2 = 1.442695f;

// log2 of x > 0 from its exponent and a series in (m - 1) / (m + 1), with m
// in [0.707, 1.414): the error is below 1e-7.
float log2Plain(float x) {
    int e = 0;
    float m = std::frexp(x, &e);
    if (m < 0.70710678f) {
        m = m * 2.0f;
        e = e - 1;
    }
    const float t = (m - 1.0f) / (m + 1.0f);
    const float t2 = t * t;
    const float series = t * (2.0f + t2 * (0.6666667f + t2 * (0.4f + t2 * 0.2857143f)));
    return static_cast<float>(e) + series * kInvLn2;
}

// 2^y from the nearest integer and a Taylor series of e^z, |z| <= 0.347.
float exp2Plain(float y) {
    const float clamped = y < -120.0f ? -120.0f : (y > 120.0f ? 120.0f : y);
    const float whole = std::floor(clamped + 0.5f);
    const float z = (clamped - whole) * kLn2;
    const float p =
        1.0f +
        z * (1.0f +
             z * (0.5f + z * (0.16666667f +
                              z * (0.041666668f +
                                   z * (0.008333334f + z * (0.0013888889f + z * 0.0001984127f))))));
    return std::ldexp(p, static_cast<int>(whole));
}

void resetChannel(NoiseGuardChannel& ch) {
    for (int k = 0; k < kGuardBins; ++k) {
        ch.smoothed[k] = 0.0f;
        ch.quick[k] = 0.0f;
        ch.lastFloor[k] = 0.0f;
        ch.held[k] = kMaxHeadroom;
        ch.runMin[k] = 0.0f;
    }
    for (auto& sub : ch.subMin) {
        for (float& v : sub) {
            v = 0.0f;
        }
    }
    ch.blocksInSub = 0;
    ch.subFilled = 0;
    ch.subNext = 0;
}

// The block's power smoothed over three bins (the window's neighbours are
// correlated anyway; this takes the spikiness out of single bins).
void binPowers(const float* re, const float* im, float* power) {
    float raw[kGuardBins + 1];
    for (int k = 0; k <= kGuardBins; ++k) {
        raw[k] = re[k] * re[k] + im[k] * im[k];
    }
    // Bin 0 is never lifted, and a real bin has half the degrees of freedom
    // of the others (it swings twice as wide): its neighbour stands in for it.
    raw[0] = raw[1];
    power[0] = raw[1];
    for (int k = 1; k < kGuardBins; ++k) {
        power[k] = 0.25f * raw[k - 1] + 0.5f * raw[k] + 0.25f * raw[k + 1];
    }
}

// Minimum statistics: the smoothed power's running minimum per sub-window;
// the floor is the smallest of the current and the finished sub-windows.
void trackFloor(NoiseGuardChannel& ch, const float* power, float* floorOut) {
    const bool first = ch.blocksInSub == 0 && ch.subFilled == 0;
    for (int k = 0; k < kGuardBins; ++k) {
        // The smoothing adapts to how far the power stands above the last
        // floor: heavy where the bin is at its floor (a steady minimum),
        // light where sound stands above it, so that the smoothed power drops
        // into the short pauses of speech within a block or two.
        const float last = ch.lastFloor[k] > kLowestFloor ? ch.lastFloor[k] : kLowestFloor;
        const float over = ch.smoothed[k] / last - 1.0f;
        float keep = kSmoothKeep / (1.0f + over * over);
        keep = keep < kSmoothLeast ? kSmoothLeast : keep;
        const float s = first ? power[k] : keep * ch.smoothed[k] + (1.0f - keep) * power[k];
        ch.smoothed[k] = s;
        ch.runMin[k] = (ch.blocksInSub == 0 || s < ch.runMin[k]) ? s : ch.runMin[k];
    }
    for (int k = 0; k < kGuardBins; ++k) {
        floorOut[k] = ch.runMin[k];
    }
    for (int w = 0; w < ch.subFilled; ++w) {
        const float* sub = ch.subMin[w];
        for (int k = 0; k < kGuardBins; ++k) {
            floorOut[k] = sub[k] < floorOut[k] ? sub[k] : floorOut[k];
        }
    }
    for (int k = 0; k < kGuardBins; ++k) {
        ch.lastFloor[k] = floorOut[k];
    }
    ch.blocksInSub += 1;
    if (ch.blocksInSub == kGuardSubBlocks) {
        float* slot = ch.subMin[ch.subNext];
        for (int k = 0; k < kGuardBins; ++k) {
            slot[k] = ch.runMin[k];
        }
        ch.subNext = (ch.subNext + 1) % kGuardSubWindows;
        ch.subFilled = ch.subFilled < kGuardSubWindows ? ch.subFilled + 1 : kGuardSubWindows;
        ch.blocksInSub = 0;
    }
}

// The headroom of each bin (the most it may be lifted, log2 of a gain): its
// power over the floor less a margin, followed with a quick rise and a slower
// fall.
void followHeadroom(NoiseGuardChannel& ch, const float* power, const float* floorPower) {
    for (int k = 0; k < kGuardBins; ++k) {
        const float floorK = floorPower[k] > kLowestFloor ? floorPower[k] : kLowestFloor;
        const float q = kQuickKeep * ch.quick[k] + (1.0f - kQuickKeep) * power[k];
        ch.quick[k] = q;
        const float ratio = q / floorK;
        float target = 0.0f;
        if (ratio > 1.0f) {
            // Power ratio to amplitude ratio: half the log2.
            const float margin = k <= kLeakyBins ? kHeadroomMargin + kLeakyMargin : kHeadroomMargin;
            target = (0.5f * log2Plain(ratio) - margin) * kHeadroomSlope;
            target = target < 0.0f ? 0.0f : (target > kMaxHeadroom ? kMaxHeadroom : target);
        }
        const float h = ch.held[k];
        const float share = target > h ? kRiseShare : kFallShare;
        ch.held[k] = h + share * (target - h);
    }
}

}  // namespace

void noiseGuardInit(NoiseGuard& guard) {
    guard.enabled = false;
    guard.strength = kStrengthFull;
    noiseGuardReset(guard);
}

void noiseGuardReset(NoiseGuard& guard) {
    for (NoiseGuardChannel& ch : guard.channel) {
        resetChannel(ch);
    }
    for (float& x : guard.headroom) {
        x = kNoLimit;
    }
}

void noiseGuardSet(NoiseGuard& guard, bool enabled, int32_t strength) {
    if (enabled && !guard.enabled) {
        for (NoiseGuardChannel& ch : guard.channel) {
            resetChannel(ch);
        }
    }
    guard.enabled = enabled;
    guard.strength = strength < 0 ? 0 : (strength > kStrengthFull ? kStrengthFull : strength);
}

bool noiseGuardShapes(const NoiseGuard& guard) {
    return guard.enabled || guard.strength != kStrengthFull;
}

const float* noiseGuardHeadroom(NoiseGuard& guard, int channel, const float* re, const float* im) {
    if (!guard.enabled || channel < 0 || channel >= kGuardChannels) {
        for (float& x : guard.headroom) {
            x = kNoLimit;
        }
        return guard.headroom;
    }
    NoiseGuardChannel& ch = guard.channel[channel];
    float power[kGuardBins];
    float floorPower[kGuardBins];
    binPowers(re, im, power);
    trackFloor(ch, power, floorPower);
    followHeadroom(ch, power, floorPower);
    // Across bins the headroom is smoothed once more, so that a lone bin
    // never stands out of the remaining noise.
    const float* h = ch.held;
    guard.headroom[0] = 0.75f * h[0] + 0.25f * h[1];
    for (int k = 1; k < kGuardBins - 1; ++k) {
        guard.headroom[k] = 0.25f * h[k - 1] + 0.5f * h[k] + 0.25f * h[k + 1];
    }
    guard.headroom[kGuardBins - 1] = 0.25f * h[kGuardBins - 2] + 0.75f * h[kGuardBins - 1];
    return guard.headroom;
}

float strengthShare(const NoiseGuard& guard) { return static_cast<float>(guard.strength) * 0.01f; }

bool shapeLift(float g, float headroom, float share, float& shaped) {
    const float magnitude = g < 0.0f ? -g : g;
    if (!(magnitude > 0.0f)) {
        return false;
    }
    const float lift = log2Plain(magnitude);
    const bool capped = lift > headroom;
    if (!capped && share == 1.0f) {
        return false;
    }
    const float scaled = exp2Plain((capped ? headroom : lift) * share);
    shaped = g < 0.0f ? -scaled : scaled;
    return true;
}

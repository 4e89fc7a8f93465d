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
// The detector's power is smoothed lightly over time (and over three bins):
// it follows the block within two or three blocks, so that the headroom
// rises with a word's first blocks and the balance sees the word as it
// comes.
constexpr float kQuickKeep = 0.6f;
// The boost is chosen from the same power smoothed over about 20 blocks: the
// cross term of speech and noise, whose sign changes from block to block,
// then hardly moves it, so the boost barely differs with the sign in which
// they meet.
constexpr float kSteadyKeep = 0.95f;
// Headroom, as log2 of a gain: none until the detector's power stands
// kHeadroomMargin above the floor (7.8 dB, where steady noise, even as the
// detector follows it from block to block, hardly ever reaches: the floor is
// a minimum, some 3 dB under the noise's mean), then
// kHeadroomSlope times the excess, up to kMaxHeadroom (an unlimited lift):
// 20 dB of lift for every dB above the margin, so that speech just above
// the noise gets its lift back within a dB or two, and few bins lie on the
// slope, where the lift would follow the block's power.
constexpr float kHeadroomMargin = 1.3f;
constexpr float kHeadroomSlope = 20.0f;
// Bins 1..3 carry the analysis window's leakage of bin 0, a real value that
// swings twice as wide as the others and wanders with the slowest parts of
// rumble: their margin is 6 dB larger. Speech hardly reaches down there (a
// voice's fundamental lies above 80 Hz).
constexpr int kLeakyBins = 3;
constexpr float kLeakyMargin = 1.0f;
constexpr float kMaxHeadroom = 12.0f;
// The headroom's time smoothing: a rise takes a block, a fall about two
// blocks (40 ms), so that the short pauses of speech are not lifted.
constexpr float kRiseShare = 0.9f;
constexpr float kFallShare = 0.6f;
// Bins 1..kGuardPriorBins: the decision-directed a-priori speech-to-noise
// ratio xi = kPriorKeep * (last block's speech) / noise + (1 - kPriorKeep) *
// max(power / noise - 1, 0), where the last block's speech is its power
// through the Wiener gain xi / (1 + xi). A bin's lift (log2) is held to
// 0.5 * log2(xi) + kPriorRoom: lifted, its noise stands at most 15 dB above
// its speech.
constexpr float kPriorKeep = 0.96f;
constexpr float kPriorRoom = 2.5f;
// The balance of speech and noise. A bin's noise is kNoiseOverFloor times
// its floor (the floor is a minimum, the noise's mean lies about 3 dB
// above it) and counts only from kLeastNoise up (four times the rounding's
// power: quieter floors are digital silence) and once two sub-windows have
// passed; its speech is whatever power the block holds above that noise.
constexpr float kNoiseOverFloor = 2.0f;
constexpr float kLeastNoise = 256.0f;
constexpr int32_t kNoiseFromSubWindows = 2;
// The speech's lift is followed over about a second (50 blocks).
constexpr double kSpeechKeep = 0.98;
// The balance acts only on a noise that holds its level: the block's noise
// power, in log2, followed with kNoiseLevelKeep, and its swing from that
// level with kNoiseSwingKeep, must stay within kSteadySwing (1.5 dB). A
// floor that swings is the quiet parts of speech or music, not a noise.
constexpr float kNoiseLevelKeep = 0.9f;
constexpr float kNoiseSwingKeep = 0.9f;
constexpr float kSteadySwing = 0.5f;
constexpr float kSwingUnset = 100.0f;
// How steady the noise is goes from full at a swing of kSteadySwing to none
// kSteadyFade (1.5 dB) further: the balance and the raise act in that
// proportion, so a noise near the edge never switches them from block to
// block (which would follow the sign in which speech and noise meet).
constexpr float kSteadyFade = 0.5f;
// The noise may gain kNoiseShare of what the speech gains (7 dB less). The
// balance lowers every headroom by one cut, found in kCutSteps halvings of
// 0..kMostCut (log2 of a gain: 54 dB) and followed over about ten blocks
// (kCutKeep, 0.2 s): it closes the gaps between words, where the speech's
// own lift is small, and it neither flickers from block to block nor
// follows the sign in which speech and noise meet in one block (a cut that
// did would carry part of the speech into what remains of the noise). In a
// steady noise so small a share is seldom met while speech goes on: the cut
// then goes deep, mostly 30 to 54 dB, and only bins that stand well above
// their floor keep a lift. That takes most from the bins the effect lifts
// most, under and around the voice's fundamental, where a fan's noise
// gathers and the speech has least of its own.
constexpr double kNoiseShare = 0.2;
constexpr float kMostCut = 9.0f;
constexpr int kCutSteps = 10;
constexpr float kCutKeep = 0.9f;
// Where a bin carries a larger share of the speech than of the noise (each
// followed over about 10 s, kShareKeep), lifting it more raises the speech
// more than the noise: while the noise holds its level, such a bin gains up
// to kRaiseMost more (log2: 6 dB), in full once its share of the speech
// stands kRaiseSpan (log2 of an amplitude, 0.6 dB) above its share of the
// noise, so that nearly every such bin gets the same raise. The raise is
// followed over about 4 s (kRaiseKeep): it must hardly differ with the sign
// in which speech and noise meet, or part of the speech, raised by a gain
// that differs with that sign, would come out as noise.
// For the same reason a bin's noise, here, is not its floor: a floor is the
// smallest of a power in which speech and noise meet, and in the bins where
// the speech stands some 30 dB over the noise it is mostly the speech's and
// moves with that sign by a third or more. It is the bin's mean power in the
// blocks that hold little but noise, each block weighed by 1 / (1 + r^4), r
// its whole power over kNearNoise times its whole noise (half weight at 3.5
// times): the pauses of speech count, speech does not, and a weight taken
// from the whole block hardly moves with that sign (the cross term averages
// out over the bins), while the pauses hold no speech for it to carry. The
// bin's speech is its power less that noise.
constexpr float kRaiseMost = 1.0f;
constexpr float kRaiseSpan = 0.1f;
constexpr float kShareKeep = 0.998f;
constexpr float kRaiseKeep = 0.995f;
constexpr float kNearNoise = 3.5f;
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
        ch.steady[k] = 0.0f;
        ch.lastFloor[k] = 0.0f;
        ch.held[k] = kMaxHeadroom;
        ch.runMin[k] = 0.0f;
    }
    for (float& p : ch.prior) {
        p = 0.0f;
    }
    for (auto& sub : ch.subMin) {
        for (float& v : sub) {
            v = 0.0f;
        }
    }
    ch.blocksInSub = 0;
    ch.subFilled = 0;
    ch.subNext = 0;
    ch.speechIn = 0.0;
    ch.speechOut = 0.0;
    ch.noiseLevel = 0.0f;
    ch.noiseSwing = kSwingUnset;
    ch.cut = 0.0f;
    ch.heldBlocks = 0.0f;
    for (int k = 0; k < kGuardBins; ++k) {
        ch.powerHeld[k] = 0.0f;
        ch.noiseHeld[k] = 0.0f;
        ch.noiseWeight[k] = 0.0f;
        ch.raise[k] = 0.0f;
    }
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

// The decision-directed a-priori speech-to-noise ratio of a bin from its
// power and noise (n > 0); prior holds the last block's speech estimate and
// takes this block's. Returns the lift (log2) that ratio allows, never below 0.
float priorHeadroom(float& prior, float power, float n) {
    const float gamma = power / n;
    const float excess = gamma > 1.0f ? gamma - 1.0f : 0.0f;
    const float xi = kPriorKeep * prior / n + (1.0f - kPriorKeep) * excess;
    const float wiener = xi / (1.0f + xi);
    prior = wiener * wiener * power;
    if (!(xi > 0.0f)) {
        return 0.0f;
    }
    const float allowed = 0.5f * log2Plain(xi) + kPriorRoom;
    return allowed > 0.0f ? allowed : 0.0f;
}

// The headroom of each bin (the most it may be lifted, log2 of a gain): its
// power over the floor less a margin, followed with a quick rise and a slower
// fall. Beside it, the bin's noise and speech power in this block.
void followHeadroom(NoiseGuardChannel& ch, const float* power, const float* floorPower,
                    float* speech, float* noise, float* blockPower) {
    const bool noiseKnown = ch.subFilled >= kNoiseFromSubWindows;
    for (int k = 0; k < kGuardBins; ++k) {
        const float floorK = floorPower[k] > kLowestFloor ? floorPower[k] : kLowestFloor;
        const float q = kQuickKeep * ch.quick[k] + (1.0f - kQuickKeep) * power[k];
        ch.quick[k] = q;
        ch.steady[k] = kSteadyKeep * ch.steady[k] + (1.0f - kSteadyKeep) * power[k];
        const float ratio = q / floorK;
        const float n = kNoiseOverFloor * floorK;
        noise[k] = (k >= 1 && n > kLeastNoise && noiseKnown) ? n : 0.0f;
        speech[k] = (k >= 1 && power[k] > n) ? power[k] - n : 0.0f;
        blockPower[k] = k >= 1 ? power[k] : 0.0f;
        float target = 0.0f;
        if (ratio > 1.0f) {
            // Power ratio to amplitude ratio: half the log2.
            const float margin = k <= kLeakyBins ? kHeadroomMargin + kLeakyMargin : kHeadroomMargin;
            target = (0.5f * log2Plain(ratio) - margin) * kHeadroomSlope;
            target = target < 0.0f ? 0.0f : (target > kMaxHeadroom ? kMaxHeadroom : target);
        }
        if (k >= 1 && k <= kGuardPriorBins) {
            const float held = priorHeadroom(ch.prior[k], power[k], n);
            target = noise[k] > 0.0f && held < target ? held : target;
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
    for (int k = 0; k < kGuardBins; ++k) {
        guard.headroom[k] = kNoLimit;
        guard.speech[k] = 0.0f;
        guard.noise[k] = 0.0f;
        guard.power[k] = 0.0f;
        guard.extra[k] = 1.0f;
    }
    guard.current = -1;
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
        for (float& x : guard.speech) {
            x = 0.0f;
        }
        for (float& x : guard.noise) {
            x = 0.0f;
        }
        for (float& x : guard.power) {
            x = 0.0f;
        }
        for (float& x : guard.extra) {
            x = 1.0f;
        }
        guard.current = -1;
        return guard.headroom;
    }
    NoiseGuardChannel& ch = guard.channel[channel];
    float power[kGuardBins];
    float floorPower[kGuardBins];
    binPowers(re, im, power);
    trackFloor(ch, power, floorPower);
    guard.current = channel;
    followHeadroom(ch, power, floorPower, guard.speech, guard.noise, guard.power);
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

namespace {

// This block's speech and noise power after lifts of min(lift, headroom);
// each bin's power gain goes into gain2.
void liftedSums(const NoiseGuard& guard, const float* lift, double* gain2, double& speechOut,
                double& noiseOut) {
    speechOut = 0.0;
    noiseOut = 0.0;
    for (int k = 0; k < kGuardBins; ++k) {
        const float h = guard.headroom[k];
        const float l = lift[k] < h ? lift[k] : h;
        const double g2 = static_cast<double>(exp2Plain(2.0f * l));
        gain2[k] = g2;
        speechOut = speechOut + static_cast<double>(guard.speech[k]) * g2;
        noiseOut = noiseOut + static_cast<double>(guard.noise[k]) * g2;
    }
}

// The block's noise power after lifts of min(lift, headroom - cut), cut > 0.
// A bin whose lift stays under its lowered headroom keeps its power gain
// from liftedSums (the same value); only the others are formed anew.
double noiseAfterCut(const NoiseGuard& guard, const float* lift, const double* gain2, float cut) {
    double noiseOut = 0.0;
    for (int k = 0; k < kGuardBins; ++k) {
        const float h = guard.headroom[k] - cut;
        const double g2 = lift[k] < h ? gain2[k] : static_cast<double>(exp2Plain(2.0f * h));
        noiseOut = noiseOut + static_cast<double>(guard.noise[k]) * g2;
    }
    return noiseOut;
}

// Whether the noise holds its level from block to block (noiseIn > 0). The
// level's follower starts from 0 (a power of 1, far under any noise): the
// swing starts large, and the balance waits until the follower has settled
// on a steady noise, some 40 blocks.
float noiseSteadiness(NoiseGuardChannel& ch, double noiseIn) {
    const float level = log2Plain(static_cast<float>(noiseIn));
    const float dev = level > ch.noiseLevel ? level - ch.noiseLevel : ch.noiseLevel - level;
    const bool first = ch.noiseSwing >= kSwingUnset;
    ch.noiseSwing = first ? dev : kNoiseSwingKeep * ch.noiseSwing + (1.0f - kNoiseSwingKeep) * dev;
    ch.noiseLevel = kNoiseLevelKeep * ch.noiseLevel + (1.0f - kNoiseLevelKeep) * level;
    const float w = (kSteadySwing + kSteadyFade - ch.noiseSwing) / kSteadyFade;
    return w < 0.0f ? 0.0f : (w > 1.0f ? 1.0f : w);
}

// The smallest cut (within kCutSteps halvings) that lifts the noise by no
// more than allowedOut.
float balancingCut(const NoiseGuard& guard, const float* lift, const double* gain2,
                   double allowedOut) {
    float low = 0.0f;
    float high = kMostCut;
    for (int step = 0; step < kCutSteps; ++step) {
        const float mid = 0.5f * (low + high);
        if (noiseAfterCut(guard, lift, gain2, mid) <= allowedOut) {
            high = mid;
        } else {
            low = mid;
        }
    }
    return high;
}

// How much a block counts toward each bin's noise: 1 / (1 + r^4), r the
// block's whole power over kNearNoise times its whole noise.
float noiseBlockWeight(const NoiseGuard& guard, double noiseIn) {
    if (!(noiseIn > 0.0)) {
        return 0.0f;
    }
    double powerIn = 0.0;
    for (int k = 1; k < kGuardBins; ++k) {
        powerIn = powerIn + static_cast<double>(guard.power[k]);
    }
    const float r = static_cast<float>(powerIn / (static_cast<double>(kNearNoise) * noiseIn));
    const float r2 = r * r;
    return 1.0f / (1.0f + r2 * r2);
}

// Follows each bin's power and its noise (the mean power of the blocks that
// hold mostly noise) over ~10 s; speechHeld and noiseHeld take each bin's
// speech and noise over that time, on the scale of a sum over the blocks.
void followShares(const NoiseGuard& guard, NoiseGuardChannel& ch, double noiseIn, float* speechHeld,
                  float* noiseHeld) {
    const float w = noiseBlockWeight(guard, noiseIn);
    ch.heldBlocks = kShareKeep * ch.heldBlocks + 1.0f;
    for (int k = 0; k < kGuardBins; ++k) {
        const float p = guard.power[k];
        const float wk = guard.noise[k] > 0.0f ? w : 0.0f;
        ch.powerHeld[k] = kShareKeep * ch.powerHeld[k] + p;
        ch.noiseHeld[k] = kShareKeep * ch.noiseHeld[k] + wk * p;
        ch.noiseWeight[k] = kShareKeep * ch.noiseWeight[k] + wk;
        const float weight = ch.noiseWeight[k];
        const float n = weight > 0.0f ? ch.noiseHeld[k] / weight * ch.heldBlocks : 0.0f;
        noiseHeld[k] = n;
        speechHeld[k] = ch.powerHeld[k] - n;
    }
}

// Each bin's raise, followed toward kRaiseMost times on where its share of
// the speech is above its share of the noise (noiseOverSpeech: the whole
// noise over the whole speech, both followed over ~10 s), toward none
// elsewhere and while off; guard.extra takes it as a gain.
void liftSpeechBins(NoiseGuard& guard, NoiseGuardChannel& ch, const float* speechHeld,
                    const float* noiseHeld, float noiseOverSpeech, float on) {
    for (int k = 1; k < kGuardBins; ++k) {
        const float n = noiseHeld[k];
        const float s = speechHeld[k];
        float target = 0.0f;
        if (on > 0.0f && n > 0.0f && s * noiseOverSpeech > n) {
            const float over = 0.5f * log2Plain(s * noiseOverSpeech / n);
            target = on * (over < kRaiseSpan ? kRaiseMost * over / kRaiseSpan : kRaiseMost);
        }
        const float r = kRaiseKeep * ch.raise[k] + (1.0f - kRaiseKeep) * target;
        ch.raise[k] = r;
        guard.extra[k] = r > 1.0e-4f ? exp2Plain(r) : 1.0f;
    }
}

}  // namespace

void noiseGuardBalance(NoiseGuard& guard, const float* gains) {
    if (guard.current < 0 || guard.current >= kGuardChannels) {
        return;
    }
    NoiseGuardChannel& ch = guard.channel[guard.current];
    for (float& x : guard.extra) {
        x = 1.0f;
    }
    float lift[kGuardBins];
    double speechIn = 0.0;
    double noiseIn = 0.0;
    for (int k = 0; k < kGuardBins; ++k) {
        const float g = gains[k] < 0.0f ? -gains[k] : gains[k];
        lift[k] = g > 0.0f ? log2Plain(g) : -60.0f;
        speechIn = speechIn + static_cast<double>(guard.speech[k]);
        noiseIn = noiseIn + static_cast<double>(guard.noise[k]);
    }
    double gain2[kGuardBins];
    double speechOut = 0.0;
    double noiseOut = 0.0;
    liftedSums(guard, lift, gain2, speechOut, noiseOut);
    ch.speechIn = kSpeechKeep * ch.speechIn + speechIn;
    ch.speechOut = kSpeechKeep * ch.speechOut + speechOut;
    float speechHeld[kGuardBins];
    float noiseHeld[kGuardBins];
    followShares(guard, ch, noiseIn, speechHeld, noiseHeld);
    double heldSpeech = 0.0;
    double heldNoise = 0.0;
    for (int k = 0; k < kGuardBins; ++k) {
        heldSpeech = heldSpeech + static_cast<double>(speechHeld[k]);
        heldNoise = heldNoise + static_cast<double>(noiseHeld[k]);
    }
    if (!(noiseIn > 0.0) || !(speechIn > 0.0)) {
        liftSpeechBins(guard, ch, speechHeld, noiseHeld, 1.0f, 0.0f);
        return;
    }
    // The noise may gain what the speech gains, in this block and over the
    // last second, whichever is less.
    double allowed = ch.speechOut / ch.speechIn;
    const double block = speechOut / speechIn;
    allowed = (block < allowed ? block : allowed) * kNoiseShare;
    const float steady = noiseSteadiness(ch, noiseIn);
    const bool balanced = noiseOut <= allowed * noiseIn || !(steady > 0.0f);
    const float target =
        balanced ? 0.0f : steady * balancingCut(guard, lift, gain2, allowed * noiseIn);
    ch.cut = kCutKeep * ch.cut + (1.0f - kCutKeep) * target;
    const float cut = ch.cut;
    const bool raising = steady > 0.0f && heldNoise > 0.0 && heldSpeech > 0.0;
    liftSpeechBins(guard, ch, speechHeld, noiseHeld,
                   raising ? static_cast<float>(heldNoise / heldSpeech) : 1.0f,
                   raising ? steady : 0.0f);
    if (!(cut > 0.0f)) {
        return;
    }
    for (int k = 0; k < kGuardBins; ++k) {
        const float h = guard.headroom[k] - cut;
        guard.headroom[k] = h > 0.0f ? h : 0.0f;
    }
}

const float* noiseGuardLevel(const NoiseGuard& guard) {
    if (guard.current < 0 || guard.current >= kGuardChannels) {
        return nullptr;
    }
    return guard.channel[guard.current].steady;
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

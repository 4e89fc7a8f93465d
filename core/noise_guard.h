// The noise guard and the strength: what shapes the gain stage's lift.
//
// The gain stage lifts every bin by a level-driven band gain and by up to 2.5
// more when the bin is quiet on its own, which is exactly what a steady noise
// floor is. The guard follows each bin's noise floor per channel (minimum
// statistics: the smallest of an adaptively smoothed power over the last
// 70..80 blocks, about 1.5..1.9 s) and gives each bin a headroom, the most it
// may be lifted: none while the bin's power stands less than 7.8 dB above its
// floor (13.8 dB in bins 1..3), then 20 dB of lift for every dB above that, so
// that a bin is either left alone or given its lift, with few bins in
// between: where the gain follows a bin's power, speech and noise, which add
// in it with either sign, get a gain that depends on that sign, and part of
// the speech comes out as noise. The headroom rises within a block, falls
// over about two blocks and is smoothed across neighbouring bins, so that
// what is left of the noise does not warble.
//
// Under the voice's fundamental (bins 1..6, up to 150 Hz), where pink, brown
// and fan noise are strongest and the effect lifts the most, a bin's lift is
// also held to its speech-to-noise ratio: the a-priori ratio of a
// decision-directed estimate (the speech the last block held, mostly, and
// what this block holds above the noise), so that its noise, lifted, stands
// no more than 15 dB above its speech; the estimate follows the speech over a
// few blocks rather than the block's own swings.
//
// With the guard on, the boost of a quiet bin is chosen from the bin's power
// smoothed over about 20 blocks (and three bins), not from the block's own
// magnitude: the boost falls as a bin grows louder, and taken from one block
// it too would differ with the sign in which speech and noise meet (their
// cross term, whose sign changes from block to block, averages out).
//
// Speech lifts the noise in its own bins with it, and the effect lifts the
// lowest bins (where pink, brown and fan noise sit) and the quiet blocks the
// most: so once the block's gains are known, the guard balances them. From
// each bin's noise (twice its floor) and speech (the power above that), it
// finds the lift the noise would get under the headrooms; where that is more
// than a fifth of what the speech gets (7 dB less), in this block and over
// the last second, every headroom is lowered by the smallest cut that
// restores the balance (the bins nearest their floor go first, up to 54 dB),
// followed over about 0.2 s so that it neither flickers nor differs with the
// sign in which speech and noise meet in one block. So small a share is
// seldom met in steady noise while speech goes on: the cut goes deep, and
// only bins that stand well above their floor keep a lift, which takes most
// from the bins the effect lifts most, where a fan's noise gathers. It acts
// only on a noise that holds its level, so clean speech and music keep their
// lift.
//
// The effect lifts the lowest bins the most, and a noise that sits there (a
// fan's) is lifted more than the speech is on the whole. So, while the noise
// holds its level, bins that carry a larger share of the speech than of the
// noise (both followed over about 10 s) gain up to 6 dB more lift, within
// their headroom: it raises the speech more than the noise. The raise moves
// over some 4 s and is chosen from quantities that hardly differ with the
// sign in which speech and noise meet (a gain that did would carry part of
// the speech into the noise, and at 30 dB SNR a fifth of a dB is enough to
// double the noise of a bin): a bin's noise is its mean power in the blocks
// that hold little but noise, the pauses of speech, weighed by how far the
// whole block's power stands above its whole noise; its speech is its power
// less that noise. Its floor would not do: in the bins where speech stands
// far above the noise, the smallest power is mostly the speech's and moves
// with that sign. How steady the noise is, too, fades the balance and the
// raise in over a swing of 1.5 dB rather than switching them.
//
// The strength (0..100) scales every lift in decibels: a bin's gain G becomes
// sign(G) * 2^(strength / 100 * min(log2|G|, headroom)).
//
// Everything is of fixed size and allocation-free; the tracker runs only
// while the guard is on. Guard off and strength 100 is neutral: the gain stage
// then takes its plain path, bit for bit.
#pragma once

#include <cstdint>

constexpr int kGuardChannels = 2;
constexpr int kGuardBins = 854;      // bins 0..853: every bin the gain stage can lift
constexpr int kGuardSubWindows = 8;  // the floor is the smallest of 8 sub-window minima
constexpr int kGuardSubBlocks = 10;  // blocks per sub-window
constexpr int kGuardPriorBins = 6;   // bins 1..6 also hold their lift to their SNR
constexpr int32_t kStrengthFull = 100;

struct NoiseGuardChannel {
    float smoothed[kGuardBins];  // power smoothed over time and frequency (the tracker's input)
    float quick[kGuardBins];     // power lightly smoothed over time (the headroom's input)
    float steady[kGuardBins];    // the same power smoothed over about 20 blocks (the boost's input)
    float held[kGuardBins];      // the headroom, smoothed over time
    float lastFloor[kGuardBins];       // the floor of the last block
    float prior[kGuardPriorBins + 1];  // bins 1..6: the last block's speech power, estimated
    float runMin[kGuardBins];          // minimum of the sub-window being filled
    float subMin[kGuardSubWindows][kGuardBins];  // minima of the finished sub-windows
    int32_t blocksInSub;          // blocks in the sub-window being filled; 0 right after a reset
    int32_t subFilled;            // finished sub-windows held, up to kGuardSubWindows
    int32_t subNext;              // the slot the next finished sub-window goes into
    double speechIn;              // the speech's power over the last second or so
    double speechOut;             // the same, as lifted
    float noiseLevel;             // log2 of a block's noise power, followed over a few blocks
    float noiseSwing;             // how far it swings from that level
    float cut;                    // the balance's cut, smoothed
    float powerHeld[kGuardBins];  // each bin's power, over about 10 s
    float noiseHeld[kGuardBins];  // its power in blocks that hold mostly noise, weighted, the same
    float noiseWeight[kGuardBins];  // those weights, followed the same way
    float heldBlocks;               // the blocks, followed the same way
    float raise[kGuardBins];        // each bin's added lift (log2), smoothed
};

struct NoiseGuard {
    NoiseGuardChannel channel[kGuardChannels];
    float headroom[kGuardBins];  // the most each bin may be lifted in this block (log2 of a gain)
    float speech[kGuardBins];    // this block's power above its noise: the speech
    float noise[kGuardBins];     // this block's noise (from the floor); 0 where none is known
    float power[kGuardBins];     // this block's power (smoothed over three bins)
    float extra[kGuardBins];     // the gain the balance adds to each bin's lift; 1 for none
    int32_t current;             // the channel whose block was tracked last; -1 for none
    bool enabled;                // the guard is on
    int32_t strength;            // 0..100
};

// Guard off, strength 100, every tracker empty.
void noiseGuardInit(NoiseGuard& guard);
// Empties the trackers (the floor is learnt anew, every headroom starts
// unlimited: the unguarded lift); keeps the settings.
void noiseGuardReset(NoiseGuard& guard);
// Takes the settings: strength clamped to 0..100. Switching the guard on
// starts its trackers empty.
void noiseGuardSet(NoiseGuard& guard, bool enabled, int32_t strength);
// Whether the gain stage must shape its gains (guard on or strength below 100).
bool noiseGuardShapes(const NoiseGuard& guard);
// A headroom that limits nothing.
constexpr float kNoLimit = 1.0e30f;
// From the unprocessed spectrum of one block of channel (bins 0..kGuardBins at
// least): updates that channel's floor and headroom when the guard is on and
// fills guard.headroom (kNoLimit everywhere when it is off). Returns
// guard.headroom.
const float* noiseGuardHeadroom(NoiseGuard& guard, int channel, const float* re, const float* im);
// Once the block's whole gains (band gain times boost, bins 0..kGuardBins-1)
// are known: the balance. The noise may gain no more than a fifth of what
// the speech gains, in this block and over the last second: where, under the
// headrooms, the block's noise (from the floor) would gain more, every
// headroom is lowered by one cut, the smallest that restores the balance,
// which takes the bins nearest their floor down first. It acts only while
// the noise holds its level, so that the quiet parts of speech or music,
// whose floor swings, keep their lift. Changes guard.headroom for the
// channel that noiseGuardHeadroom saw last; nothing when it tracked none.
void noiseGuardBalance(NoiseGuard& guard, const float* gains);
// The power (smoothed over about 20 blocks and over three bins) of each bin
// of the block noiseGuardHeadroom tracked last, on the scale of its
// spectrum: with the guard on, what the boost is chosen from. Null when the
// guard tracked no block.
const float* noiseGuardLevel(const NoiseGuard& guard);
// The strength as the share of the lift in decibels: 0..1.
float strengthShare(const NoiseGuard& guard);
// A bin's whole gain g (band gain times boost) with its lift limited to
// headroom and then scaled by share: sign(g) * 2^(share * min(log2|g|,
// headroom)). False, with shaped untouched, when that is g itself (no limit
// reached and share 1, or g 0): the caller then keeps its plain arithmetic.
// The logarithm and the power of two are plain float arithmetic, the same
// bits on every platform and library.
bool shapeLift(float g, float headroom, float share, float& shaped);

// The plugin's ports, by index: what brightwave.ttl describes and what the
// tests connect. Stereo audio in and out, four controls and the latency
// report.
#pragma once

#include <cstdint>

#define BW_LV2_URI "urn:ulmaren:brightwave"

enum class BrightwavePort : uint32_t {
    InLeft = 0,
    InRight = 1,
    OutLeft = 2,
    OutRight = 3,
    Enabled = 4,     // 1 = processing, followed live with a fade
    Limiter = 5,     // 1 = the -1 dBFS limiter; taken up at the next activate
    NoiseGuard = 6,  // 1 = hold back the lift of bins down at their noise floor; live
    Strength = 7,    // 0..100, the share of the lift in decibels; live, gliding
    Latency = 8,     // output: the frames the path delays
};
constexpr uint32_t kBrightwavePortCount = 9;

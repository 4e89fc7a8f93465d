// brightwave-config set NAME=VALUE...: several settings in one run, so that
// the control window's change costs one administrator prompt.
#pragma once

#include <string>
#include <vector>

namespace bwconfig {

// The settings set takes: BrightwaveEnabled, Limiter, NoiseGuard (0 or 1)
// and Strength (0..100). Every pair is checked before anything is written;
// one bad pair refuses them all.
int setCommand(const std::vector<std::wstring>& pairs);

}  // namespace bwconfig

// The Brightwave icon, drawn at run time for the size asked: a disc with
// three rising bars (quiet sound lifted), blue while the effect is on and
// grey while it is off, so the notification area shows the switch.
#pragma once

#include <windows.h>

namespace bwcontrol {

// The caller destroys it with DestroyIcon.
HICON makeBrightwaveIcon(int size, bool on);

}  // namespace bwcontrol

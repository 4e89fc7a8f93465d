// The Brightwave control window: the switch, the noise guard, the limiter
// and the strength; the playback devices with whether Brightwave is attached
// and working on each, attach and detach; links to the log and the guide.
// It lives behind a tray icon: closing the window hides it, the tray menu
// quits.
//
// Every control shows the registry, never what was clicked: a change runs
// brightwave-config elevated once, and afterwards the controls are read back
// from the registry, so a declined or failed change shows as unchanged,
// with the reason on the message line.
#pragma once

#include <windows.h>

namespace bwcontrol {

// Registers the class and creates the window, shown unless startHidden.
HWND createControlWindow(HINSTANCE instance, bool startHidden);

}  // namespace bwcontrol

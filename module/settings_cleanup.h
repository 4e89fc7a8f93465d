// What unregistration does beyond the class and the APO registration: the
// settings key of this DLL's registry view goes too, unless it still holds
// the records of devices that brightwave-config attached the effect to.
#pragma once

// Removes the settings key and then its parents where nothing else is left
// in them. Keeps everything while a device record remains: the records hold
// the devices' own effect values, which only detaching can put back, and a
// device that still names the class needs them. Failures are not reported;
// unregistration's result is the class unregistration's.
void removeSettingsUnlessDevicesAttached();

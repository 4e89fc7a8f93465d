// Restarting the audio service and its endpoint builder, which read the
// device keys only when they start, through the service control manager.
#pragma once

#include <string>

namespace bwconfig {

// false with the reason when a service could not be stopped or started
// (not elevated, no such service, a time-out); the caller says what to do.
bool restartAudioService(std::wstring& problem);

}  // namespace bwconfig

// What writing the audio service's device keys needs: an elevated process
// whose token holds the backup and restore privileges, enabled. With them a
// key opened with REG_OPTION_BACKUP_RESTORE can be written whatever its
// access list says, so the keys' owner and access list stay as they are.
#pragma once

#include <string>

namespace bwconfig {

// Enables SeBackupPrivilege and SeRestorePrivilege for this process. false,
// with the reason, when the token does not hold them (a prompt that is not
// elevated) or the token cannot be adjusted.
bool enableBackupRestore(std::wstring& problem);

// A 32-bit process on 64-bit Windows: the device keys and the audio engine
// are the 64-bit system's, so the 64-bit tool must do the writing.
bool runningUnderWow64();

// The first Windows with the stream, mode and endpoint slots (8.1, 6.3);
// older systems know only the pre-mix and post-mix slots.
bool systemHasStreamSlots();

}  // namespace bwconfig

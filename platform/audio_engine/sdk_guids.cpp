// The one definition of every GUID that audio_engine_apo.h declares with
// DEFINE_GUID (the interface identifiers and the engine's named GUIDs).
//
// Everything that the generated header includes is included first, while
// DEFINE_GUID still only declares: otherwise this file would also define the
// GUIDs of the system headers, which belong to the system's own libraries.
#include <windows.h>
#include <mmreg.h>
#include <objbase.h>
#include <ole2.h>
#include <rpc.h>
#include <rpcndr.h>
#include <unknwn.h>

#include <initguid.h>

#include "platform/audio_engine/apo_types.h"

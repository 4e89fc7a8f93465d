// The audio engine SDK layer in one include: the engine's interfaces and
// records, the APO base class, the media-type object and the APO
// registration routines.
#pragma once

#include "apo_types.h"
#include "base_apo.h"
#include "audio_media_type.h"
#include "apo_registration.h"

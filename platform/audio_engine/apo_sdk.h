// The audio engine SDK layer in one include: the engine's interfaces and
// records, the APO base class, the media-type object and the APO
// registration routines.
#pragma once

#include "platform/audio_engine/apo_registration.h"
#include "platform/audio_engine/apo_types.h"
#include "platform/audio_engine/audio_media_type.h"
#include "platform/audio_engine/base_apo.h"

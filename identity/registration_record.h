// The product's one APO registration record: what registration writes under
// the engine's APO key and what the object reports through
// GetRegistrationProperties. Filled before any entry point runs and never
// changed afterwards.
#pragma once

#include "identity/product.h"
#include "platform/audio_engine/apo_types.h"

extern const APO_REG_PROPERTIES& ulmKordexRegistrationProperties;

// The table of records that registration walks; it holds exactly this one.
extern const APO_REG_PROPERTIES* const ulmKordexRegistrationTable[1];

// The product's one APO registration record: what registration writes under
// the engine's APO key and what the object reports through
// GetRegistrationProperties. Filled before any entry point runs and never
// changed afterwards.
#pragma once

#include "apo_types.h"

// The friendly name under which the engine and our host tool find the class.
#define BW_FRIENDLY_NAME L"ULMAREN Brightwave"
#define BW_COPYRIGHT L"Copyright (C) 2026 Ulmaren. All rights reserved."

extern const APO_REG_PROPERTIES& ulmKordexRegistrationProperties;

// The table of records that registration walks; it holds exactly this one.
extern const APO_REG_PROPERTIES* const ulmKordexRegistrationTable[1];

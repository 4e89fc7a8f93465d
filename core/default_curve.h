// The per-bin ceilings of the level-driven gains: entry k is the largest gain
// that the band gain may give bin k, as a linear amplitude factor.
//
// The table holds the built-in default curve from the moment the module is
// loaded (it is constant-initialised). Only the parameter-block decode writes
// it, overwriting all 1024 entries; nothing ever restores the default, so
// after the first decoded block the table keeps the last decoded values for
// the life of the process.
#pragma once

extern double binCeilingTable[1024];

// The per-bin ceilings of the level-driven gains: entry k is the largest gain
// that the band gain may give bin k, as a linear amplitude factor.
//
// defaultCeilingCurve is the built-in curve. Every core holds a ceiling table
// of its own that starts as a copy of it; only the parameter-block decode of
// that core writes it, overwriting all 1024 entries, and nothing restores the
// default, so after the first decoded block the table keeps the last decoded
// values for the life of that core.
#pragma once

extern const double defaultCeilingCurve[1024];

// The ceiling table of the process-wide core (core/signal_core.h).
extern double (&binCeilingTable)[1024];

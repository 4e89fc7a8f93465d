// The parameter block: 8192 signed 32-bit words, of which words 0..1023 are
// the per-bin ceilings in fixed point with 20 fractional bits (1.0 is
// 0x00100000). On disk it is the same bytes, little-endian, with no header.
#pragma once

#include <cstdint>

// Decodes words 0..1023 into table (a core's ceiling table of 1024 entries);
// a null block changes nothing. Every word yields a finite value in
// [-2048, 2048]; always returns 0.
int32_t decodeParameterBlock(const int32_t* block, double* table);
// The same into the process-wide core's binCeilingTable.
int32_t decodeParameterBlock(const int32_t* block);

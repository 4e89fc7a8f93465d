// The AVX2 kernel form: this file alone is compiled with -mavx2 (and never
// -mfma), so the build runs anywhere and only the dispatcher enters it, after
// checking that the processor runs AVX2. Its 32-bit build takes the pair
// passes written for eight vector registers (core/kernel_body.h).
#define BW_KERNEL_TABLE kAvx2Kernels
#define BW_KERNEL_VECTOR 1
#include "core/kernel_body.h"

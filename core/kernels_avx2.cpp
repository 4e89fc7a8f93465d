// The AVX2 kernel form: this file alone is compiled with -mavx2 (and never
// -mfma), so the build runs anywhere and only the dispatcher enters it, after
// checking that the processor runs AVX2.
#define BW_KERNEL_TABLE kAvx2Kernels
#define BW_KERNEL_VECTOR 1
#if defined(__i386__)
#define BW_KERNEL_SINGLE_STAGES 1
#endif
#include "core/kernel_body.h"

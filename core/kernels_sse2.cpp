// The SSE2 kernel form: the baseline instruction set of the build, four lanes.
#define BW_KERNEL_TABLE kSse2Kernels
#define BW_KERNEL_VECTOR 1
#if defined(__i386__)
#define BW_KERNEL_SINGLE_STAGES 1
#endif
#include "core/kernel_body.h"

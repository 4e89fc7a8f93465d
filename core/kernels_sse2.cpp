// The SSE2 kernel form: the baseline instruction set of the build, four lanes.
#define BW_KERNEL_TABLE kSse2Kernels
#define BW_KERNEL_VECTOR 1
#include "core/kernel_body.h"

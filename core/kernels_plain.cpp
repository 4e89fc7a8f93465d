// The plain kernel form: scalar code (this file is compiled without the
// vectoriser).
#define BW_KERNEL_TABLE kPlainKernels
#define BW_KERNEL_VECTOR 0
#include "core/kernel_body.h"

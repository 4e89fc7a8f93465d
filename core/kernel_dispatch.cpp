// The choice of kernel form: once per process, from the processor's features
// and BRIGHTWAVE_KERNEL.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core/kernel_forms.h"

// Picks one table of kernel function pointers for the process and hands it out through kernels().
// The default comes from the processor check, and an environment value may replace it if that form
// is supported. The result is kept in two atomics, the table and its form number, which every
// later call reads. Nothing has to be called first, since kernels() and kernelForm() make the
// choice themselves when none is in force.
extern const KernelTable kPlainKernels;
extern const KernelTable kSse2Kernels;
#if defined(BW_HAVE_AVX2_FORM)
extern const KernelTable kAvx2Kernels;
#endif

namespace {

// Indexed by the numeric value of KernelForm, so the order here must follow the enum.
const char* const kFormNames[kKernelFormCount] = {"plain", "sse2", "avx2"};

const KernelTable* tableOf(KernelForm form) {
    switch (form) {
    case KernelForm::Plain:
        return &kPlainKernels;
    case KernelForm::Sse2:
        return &kSse2Kernels;
    case KernelForm::Avx2:
#if defined(BW_HAVE_AVX2_FORM)
        return &kAvx2Kernels;
#else
        // Never reaches putInForce: without this form processorRunsAvx2 is false, so no caller
        // selects it.
        return nullptr;
#endif
    }
    return nullptr;
}

bool processorRunsAvx2() {
#if defined(BW_HAVE_AVX2_FORM) && (defined(__x86_64__) || defined(__i386__))
    // The compiler's check covers the operating system's part too (the
    // processor's extended state saved across thread switches).
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

// Plain is never chosen automatically; it takes the environment variable or forceKernelForm.
KernelForm bestForm() { return processorRunsAvx2() ? KernelForm::Avx2 : KernelForm::Sse2; }

// The form BRIGHTWAVE_KERNEL asks for, if it names one this processor runs.
bool requestedForm(KernelForm& form) {
    const char* value = std::getenv("BRIGHTWAVE_KERNEL");
    if (value == nullptr) {
        return false;
    }
    for (int f = 0; f < kKernelFormCount; ++f) {
        // The match is exact and case-sensitive. With "avx2" on a processor lacking it, f = 2
        // matches but the support test fails, so form stays untouched.
        if (std::strcmp(value, kFormNames[f]) == 0 &&
            kernelFormSupported(static_cast<KernelForm>(f))) {
            form = static_cast<KernelForm>(f);
            return true;
        }
    }
    return false;
}

std::atomic<int32_t> formInForce{-1};
// Null means that no choice has been made yet.
std::atomic<const KernelTable*> tableInForce{nullptr};

void putInForce(KernelForm form) {
    tableInForce.store(tableOf(form), std::memory_order_release);
    formInForce.store(static_cast<int32_t>(form), std::memory_order_release);
}

}  // namespace

void selectKernelForm() {
    if (tableInForce.load(std::memory_order_acquire) != nullptr) {
        return;
    }
    // Computed once here; two first callers at once compute the same answer.
    static const KernelForm chosen = [] {
        // requestedForm writes form only on success, so its result can be ignored and the default
        // stands.
        KernelForm form = bestForm();
        (void)requestedForm(form);
        return form;
    }();
    putInForce(chosen);
}

const KernelTable& kernels() {
    const KernelTable* table = tableInForce.load(std::memory_order_acquire);
    if (table == nullptr) {
        selectKernelForm();
        table = tableInForce.load(std::memory_order_acquire);
    }
    return *table;
}

KernelForm kernelForm() {
    selectKernelForm();
    return static_cast<KernelForm>(formInForce.load(std::memory_order_acquire));
}

bool kernelFormSupported(KernelForm form) {
    switch (form) {
    case KernelForm::Plain:
    case KernelForm::Sse2:
        return true;
    case KernelForm::Avx2:
        return processorRunsAvx2();
    }
    return false;
}

const char* kernelFormName(KernelForm form) {
    const int f = static_cast<int>(form);
    // The range check covers integers cast to KernelForm from outside 0..2.
    return f >= 0 && f < kKernelFormCount ? kFormNames[f] : "unknown";
}

bool forceKernelForm(KernelForm form) {
    if (!kernelFormSupported(form)) {
        return false;
    }
    selectKernelForm();
    // The table is now non-null, so later selectKernelForm calls return early and keep the forced
    // form.
    putInForce(form);
    return true;
}

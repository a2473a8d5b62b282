// kernel.cc: compiled once per target by zem_add_target_variants.
#include "kernel.h"

#if defined(KERNEL_NAMESPACE)
namespace KERNEL_NAMESPACE {
#endif
namespace ZEM_TARGET_NAMESPACE {

int Kernel() { return KERNEL_VALUE + 1; }

}  // namespace ZEM_TARGET_NAMESPACE
#if defined(KERNEL_NAMESPACE)
}  // namespace KERNEL_NAMESPACE
#endif

#include "zem/tuned_dispatch.h"

#include <sched.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/auxv.h>
#include <sys/prctl.h>

#include <atomic>

#include "zem/dispatch.h"
#include "zem/internal/target_detect.h"
#include "zem/internal/tuned_dispatch.h"
#include "zem/target_detect.h"

#ifndef PR_SVE_GET_VL
#define PR_SVE_GET_VL 51
#endif
#ifndef PR_SVE_VL_LEN_MASK
#define PR_SVE_VL_LEN_MASK 0xffff
#endif

namespace zem {
namespace internal {

std::atomic<CoreIdReader> core_id_reader_for_test{nullptr};

namespace {

// The kernel lets user space read the ID registers (and emulates the reads).
constexpr uint64_t kHwcapCpuid = 1ull << 11;

uint64_t ReadMainId() {
  uint64_t midr = 0;
#if defined(__aarch64__)
  asm volatile("mrs %0, midr_el1" : "=r"(midr));
#endif
  return midr;
}

// The main ID register as seen on `cpu`, where the thread runs now.
uint64_t CoreIdOn(int cpu) {
  const CoreIdReader reader =
      core_id_reader_for_test.load(std::memory_order_relaxed);
  if (reader != nullptr) return reader(cpu);
  return ReadMainId();
}

bool HaveCoreIds() {
  return (getauxval(AT_HWCAP) & kHwcapCpuid) != 0 ||
         core_id_reader_for_test.load(std::memory_order_relaxed) != nullptr;
}

// Adds `id` to the ascending, distinct list (at most kMaxCoreKinds, the
// lowest).
void AddCoreKind(ProcessorId* processor, uint64_t id) {
  uint32_t& n = processor->num_core_kinds;
  uint64_t* ids = processor->core_ids;
  uint32_t at = 0;
  while (at < n && ids[at] < id) ++at;
  if (at < n && ids[at] == id) return;
  if (at == ProcessorId::kMaxCoreKinds) return;
  if (n < ProcessorId::kMaxCoreKinds) ++n;
  for (uint32_t i = n - 1; i > at; --i) ids[i] = ids[i - 1];
  ids[at] = id;
}

uint32_t ScalableVectorBytes() {
  if ((getauxval(AT_HWCAP) & kHwcapSve) == 0) return 0;
  const int vl = prctl(PR_SVE_GET_VL, 0, 0, 0, 0);
  return vl < 0 ? 0 : static_cast<uint32_t>(vl & PR_SVE_VL_LEN_MASK);
}

}  // namespace
}  // namespace internal

uint64_t CurrentCoreId() {
  return (getauxval(AT_HWCAP) & internal::kHwcapCpuid) != 0
             ? internal::ReadMainId()
             : 0;
}

ProcessorId IdentifyProcessor() {
  ProcessorId processor{};
  processor.targets = DetectedTargets();
  processor.vector_bytes = internal::ScalableVectorBytes();
  if (!internal::HaveCoreIds()) return processor;
  cpu_set_t original;
  if (sched_getaffinity(0, sizeof(original), &original) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &original)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (sched_setaffinity(0, sizeof(one), &one) == 0) {
        internal::AddCoreKind(&processor, internal::CoreIdOn(cpu));
      }
    }
    sched_setaffinity(0, sizeof(original), &original);
  }
  // Where the thread could not be moved: the core it runs on.
  if (processor.num_core_kinds == 0) {
    internal::AddCoreKind(&processor, internal::CoreIdOn(-1));
  }
  return processor;
}

const char* ChoiceRefusal(int64_t targets, int64_t target) {
  if (internal::VariantSlot(target) <= 0) return "not a target of a variant";
  if ((targets & target) == 0) return "the table has no variant of it";
  if (target == kTargetFallback) return nullptr;
  if ((GetDisabledTargets() & target) != 0) return "disabled here";
  if ((SupportedTargets() & target) == 0) return "not supported here";
  return nullptr;
}

}  // namespace zem

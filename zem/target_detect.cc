#include "zem/target_detect.h"

#include <sys/auxv.h>

#include <atomic>

#include "zem/internal/target_detect.h"

namespace zem {
namespace internal {

ChosenTargetMask chosen_target;
std::atomic<DetectedHook> detected_hook_for_test{nullptr};

}  // namespace internal

// The exported name of the same object (see the declaration of
// internal::chosen_target). Nothing the compiler can see refers to it: the
// application tables reach it from inline assembly only. `used` keeps it
// through link-time optimisation, which would otherwise drop it from a
// program that links the library's objects statically.
extern ChosenTargetMask chosen_target_mask __attribute__((
    alias("_ZN3zem8internal13chosen_targetE"), visibility("default"), used));

namespace internal {

namespace {

// Plain configuration words, kept as relaxed atomics so that the setters may
// run while other threads detect. Each setter writes its word, then
// invalidates the mask, which advances the generation in a read-modify-write
// that releases the word to whoever loads the mask afterwards.
std::atomic<int64_t> enabled_targets{0x7FFFFFFFFFFFFFFF};
std::atomic<int64_t> test_override{0};

void Reconfigured() { chosen_target.Invalidate(); }

constexpr int64_t kScalableTargets = kTargetScalable | kTargetScalable2;
constexpr int64_t kFallbackTargets = kTargetFallback | kTargetFallbackLast;

bool HasAll(uint64_t word, uint64_t bits) { return (word & bits) == bits; }

}  // namespace

int64_t LengthTarget(int64_t targets, uint64_t vector_bytes) {
  if (vector_bytes == 32) return kTargetScalableBytes32;
  if (vector_bytes == 16 && (targets & kTargetScalable2) != 0) {
    return kTargetScalable2Bytes16;
  }
  return 0;
}

int64_t DetectTargets(uint64_t hwcap, uint64_t hwcap2,
                      VectorLengthProbe probe) {
  int64_t targets = kTargetAdvSimd;
  if ((hwcap & kHwcapAes) != 0) {
    targets |= kTargetAdvSimdAes;
    if (HasAll(hwcap, kHwcapAsimdHp | kHwcapAsimdDp) &&
        (hwcap2 & kHwcap2Bf16) != 0) {
      targets |= kTargetAdvSimdDotBf16;
    }
  }
  const bool has_sve = (hwcap & kHwcapSve) != 0;
  if (has_sve) targets |= kTargetScalable;
  // Kernels before 6.14 advertise the SVE2 family in AT_HWCAP2 on processors
  // with the streaming matrix extension but without SVE; there CNTB is
  // undefined. SVE2 counts only together with SVE.
  if (has_sve && HasAll(hwcap2, kHwcap2Sve2 | kHwcap2SveAes)) {
    targets |= kTargetScalable2;
  }
  if ((targets & kScalableTargets) != 0) {
    targets |= probe(targets);
    if (!HasAll(hwcap2, kHwcap2SveI8mm | kHwcap2SveBf16)) {
      targets &= ~kTargetScalable2Bytes16;
    }
  }
  return targets | kFallbackTargets;
}

}  // namespace internal

int64_t DetectedTargets() {
  return internal::DetectTargets(getauxval(AT_HWCAP), getauxval(AT_HWCAP2),
                                 &internal::ProbeVectorLength);
}

int64_t SupportedTargets() {
  int64_t targets = internal::test_override.load(std::memory_order_relaxed);
  if (targets == 0) targets = DetectedTargets();
  targets &= internal::enabled_targets.load(std::memory_order_relaxed);
  return targets != 0 ? targets : kTargetAdvSimd;
}

void DisableTargets(int64_t disabled_targets) {
  internal::enabled_targets.store(~disabled_targets, std::memory_order_relaxed);
  internal::Reconfigured();
}

void SetSupportedTargetsForTest(int64_t targets) {
  internal::test_override.store(targets, std::memory_order_relaxed);
  internal::Reconfigured();
}

int64_t GetDisabledTargets() {
  return ~internal::enabled_targets.load(std::memory_order_relaxed);
}

int64_t GetSupportedTargetsForTest() {
  return internal::test_override.load(std::memory_order_relaxed);
}

ChosenTargetMask& GetChosenTarget() { return internal::chosen_target; }

// Every change of the mask word is a read-modify-write, so each one continues
// the release sequence of every setter's invalidation before it: the acquire
// load of the word below sees the configuration words of every setter whose
// invalidation it follows, and detection reads them (or newer ones). The
// compare-and-swap succeeds only if no setter invalidated in between, so the
// stored mask is never older than its generation's configuration; a thread
// that returned from a setter loads that invalidation or a later word, so it
// never dispatches from an older configuration. When the swap fails because
// another initialiser stored a mask (for the generation that is current), that
// one stands.
void InitChosenTarget() {
  ChosenTargetMask& mask = internal::chosen_target;
  int64_t seen = mask.Word();
  for (;;) {
    const int64_t targets = SupportedTargets();
    const internal::DetectedHook hook =
        internal::detected_hook_for_test.load(std::memory_order_relaxed);
    if (hook != nullptr) hook(targets);
    if (mask.StoreFromTargetsIf(seen, targets)) return;
    if (ChosenTargetMask::Initialised(seen)) return;
  }
}

}  // namespace zem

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
// run while other threads detect. Each setter writes its word, then bumps the
// configuration generation, then invalidates the mask; the generation's
// read-modify-write releases the word to whoever reads the new generation,
// and Invalidate's store releases it to the dispatch paths.
std::atomic<int64_t> enabled_targets{0x7FFFFFFFFFFFFFFF};
std::atomic<int64_t> test_override{0};
std::atomic<uint64_t> configuration_generation{0};

void Reconfigured() {
  configuration_generation.fetch_add(1, std::memory_order_seq_cst);
  chosen_target.Invalidate();
}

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

int64_t SupportedTargets() {
  int64_t targets = internal::test_override.load(std::memory_order_relaxed);
  if (targets == 0) {
    targets = internal::DetectTargets(getauxval(AT_HWCAP), getauxval(AT_HWCAP2),
                                      &internal::ProbeVectorLength);
  }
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

// Without the generation, a setter completing between SupportedTargets() and
// the store would have its "not initialised" overwritten by a mask from the
// old configuration, for good. With it: let a setter bump the generation (B)
// and invalidate (I), and let our store (S) overwrite I, so I comes before S
// in the mask's order. B, I, S and our re-read R are all sequentially
// consistent, and B precedes I and S precedes R in program order, so the one
// total order has B < I < S < R: R sees B's value or a later one. If our first
// read of the generation saw it too, that read synchronised with B (later
// values come from setters' read-modify-writes, which continue B's release
// sequence), and the detection after it read the setter's word; otherwise the
// two reads differ and we detect again. So a store that overwrites an
// invalidation is always computed from that setter's configuration (a store
// before I is overwritten by I and harms nothing). Release stores of the mask
// and acquire loads of the generation would not do: nothing would keep R from
// reading a value older than B. On AArch64 the sequentially consistent forms
// are the same stlr and ldar.
void InitChosenTarget() {
  uint64_t generation =
      internal::configuration_generation.load(std::memory_order_seq_cst);
  for (;;) {
    const int64_t targets = SupportedTargets();
    const internal::DetectedHook hook =
        internal::detected_hook_for_test.load(std::memory_order_relaxed);
    if (hook != nullptr) hook(targets);
    internal::chosen_target.StoreFromTargets(targets);
    const uint64_t now =
        internal::configuration_generation.load(std::memory_order_seq_cst);
    if (now == generation) return;
    generation = now;
  }
}

}  // namespace zem

#ifndef ZEM_TARGET_DETECT_H_
#define ZEM_TARGET_DETECT_H_

// Instruction-set targets, their run-time detection, and the chosen-target
// mask from which every dispatch table picks its variant.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "zem/export.h"

namespace zem {

// A target set has one bit per target; a lower bit is a better target. Bit 63
// never names a target.
//
//  constant                   value                 supported when
constexpr int64_t kTargetScalable2Bytes16 =
    0x40000;  // SVE2 at 16 bytes + I8MM + BF16
constexpr int64_t kTargetScalableBytes32 = 0x80000;   // SVE or SVE2 at 32 bytes
constexpr int64_t kTargetScalable2 = 0x800000;        // SVE + SVE2 + SVE-AES
constexpr int64_t kTargetScalable = 0x1000000;        // SVE
constexpr int64_t kTargetAdvSimdDotBf16 = 0x4000000;  // AES + FP16 + dot + BF16
constexpr int64_t kTargetAdvSimdAes = 0x10000000;     // AES
constexpr int64_t kTargetAdvSimd = 0x20000000;        // always
constexpr int64_t kTargetFallback = 0x2000000000000000;      // always
constexpr int64_t kTargetFallbackLast = 0x4000000000000000;  // always

// The nine targets by name, best first: the names zem-info prints and
// ZEM_DISABLE_TARGETS accepts.
struct TargetName {
  int64_t target;
  const char* name;
};
inline constexpr TargetName kTargetNames[] = {
    {kTargetScalable2Bytes16, "Scalable2Bytes16"},
    {kTargetScalableBytes32, "ScalableBytes32"},
    {kTargetScalable2, "Scalable2"},
    {kTargetScalable, "Scalable"},
    {kTargetAdvSimdDotBf16, "AdvSimdDotBf16"},
    {kTargetAdvSimdAes, "AdvSimdAes"},
    {kTargetAdvSimd, "AdvSimd"},
    {kTargetFallback, "Fallback"},
    {kTargetFallbackLast, "FallbackLast"},
};

// The name of `target`, one of the nine; "?" for any other value.
constexpr const char* NameOfTarget(int64_t target) {
  for (const TargetName& t : kTargetNames) {
    if (t.target == target) return t.name;
  }
  return "?";
}

// The process-wide chosen-target mask: one atomic word. 1 means "not
// initialised" (every dispatch table maps it to its initialiser, slot 0);
// otherwise bit i (1..15) stands for the target at bit 14 + i, bit 16, always
// set, for kTargetFallback, and every other bit is clear.
class ChosenTargetMask {
 public:
  // Release store of the mask for target set `targets`.
  void StoreFromTargets(int64_t targets) {
    mask_.store(WordFromTargets(targets), std::memory_order_release);
  }

  // Release store of "not initialised".
  void Invalidate() { mask_.store(1, std::memory_order_release); }

  // The word (acquire load).
  int64_t Word() const { return mask_.load(std::memory_order_acquire); }

  // The word StoreFromTargets(targets) stores.
  static constexpr int64_t WordFromTargets(int64_t targets) {
    return ((targets >> 14) & 0xFFFE) | 0x10000;
  }

  // Whether `word` holds a mask rather than "not initialised".
  static constexpr bool Initialised(int64_t word) { return (word & 1) == 0; }

  // Acquire load; index of the lowest bit that is also in `compiled_slots`.
  // `compiled_slots` must hold bits 0 and 16, so the result is 0 only while
  // not initialised.
  size_t SlotIndex(int64_t compiled_slots) const {
    return SlotOfWord(mask_.load(std::memory_order_acquire), compiled_slots);
  }

  // The slot SlotIndex gives while the mask holds `word`.
  static size_t SlotOfWord(int64_t word, int64_t compiled_slots) {
    return static_cast<size_t>(
        __builtin_ctzll(static_cast<uint64_t>(word & compiled_slots)));
  }

 private:
  std::atomic<int64_t> mask_{1};
};

// The supported targets (never 0): the test override if one is set, else the
// detected set plus the fallback targets; either restricted to the enabled
// targets, or kTargetAdvSimd when that leaves nothing. While a cap is in
// force (CapSupportedTargets), that set without the targets better than the
// cap.
ZEM_EXPORT int64_t SupportedTargets();

// The targets this processor supports: the detected set plus the fallback
// targets, whatever DisableTargets and SetSupportedTargetsForTest set. Code
// compiled for a target in this set can run here (zem_add_target_variants
// runs a variant's static initialisers only then).
ZEM_EXPORT int64_t DetectedTargets();

// Disables `disabled_targets` (replacing any earlier call; 0 enables all) and
// invalidates the chosen-target mask. From the first call of this, of
// SetSupportedTargetsForTest or of CapSupportedTargets on, a child of fork()
// starts with the mask invalidated and without a cap, so it dispatches by
// the configuration it inherited. Until that handler has run in the child
// (a handler the program registered earlier runs first), the child's
// dispatch is within that configuration as well, capped where the parent
// was.
ZEM_EXPORT void DisableTargets(int64_t disabled_targets);

// Reports `targets` instead of the detected set (0 ends the override) and
// invalidates the chosen-target mask.
ZEM_EXPORT void SetSupportedTargetsForTest(int64_t targets);

// Caps the supported set at `best` (its lowest bit, a target): from then on
// SupportedTargets() reports the set it reports without a cap, less every
// target better than `best` (kTargetFallback when nothing remains), so every
// dispatch table dispatches as on a processor whose best target is `best`,
// and never to a target that DisableTargets or SetSupportedTargetsForTest
// excludes: the cap only ever removes targets, and while it changes,
// dispatch follows the old cap or the new one. 0 lifts the cap. Returns the
// previous cap (0 if none) and invalidates the chosen-target mask.
// GetDisabledTargets and GetSupportedTargetsForTest are unaffected.
// ForEachSupportedVariant (zem/dispatch.h) caps so.
ZEM_EXPORT int64_t CapSupportedTargets(int64_t best);

// The set the last DisableTargets call disabled (before any call: bit 63
// alone, which names no target), so that DisableTargets(GetDisabledTargets())
// restores the configuration exactly.
ZEM_EXPORT int64_t GetDisabledTargets();

// The test override set by the last SetSupportedTargetsForTest call (0 if
// none).
ZEM_EXPORT int64_t GetSupportedTargetsForTest();

// The one process-wide chosen-target mask.
ZEM_EXPORT ChosenTargetMask& GetChosenTarget();

// Stores the chosen-target mask from SupportedTargets(): what a dispatch
// initialiser calls before it reloads the mask. The store happens only if no
// reconfiguration (DisableTargets, SetSupportedTargetsForTest,
// CapSupportedTargets) began since the detection began, so a stale mask never
// replaces a newer one; otherwise detection repeats, unless another
// initialiser has meanwhile stored the mask for the new configuration. While
// a reconfiguration is in progress (also one that a fork interrupted, in the
// child) nothing is stored. Returns the word stored, the one another
// initialiser stored, or, where nothing was stored, the word of the
// configuration detection read: an initialiser that reloads the mask and
// finds it not initialised dispatches by that word. (ChosenTargetMask::
// StoreFromTargets, called directly, stores without that check.)
ZEM_EXPORT int64_t InitChosenTarget();

}  // namespace zem

#endif  // ZEM_TARGET_DETECT_H_

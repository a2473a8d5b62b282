// The slow path of application dispatch tables (zem/dispatch.h): what every
// entry but a variant's runs.

#include "zem/internal/table_word.h"

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "zem/dispatch.h"
#include "zem/internal/target_detect.h"
#include "zem/target_detect.h"

namespace zem {
namespace internal {

std::atomic<TableWordHook> table_word_hook_for_test{nullptr};

namespace {

// The slots of variants: 1 to 16.
constexpr int64_t kVariantSlots = 0x1FFFE;
constexpr int64_t kFallbackSlot = 0x10000;

// Settling a word while the mask keeps changing is tried this often; then
// the call dispatches by the last mask it read (a later reconfiguration
// sends the next call here again).
constexpr int kMaxAttempts = 8;

// The mask to dispatch by now: the stored one, initialised if needed; if
// nothing could be stored (another thread reconfigured again meanwhile, or a
// reconfiguration is in progress), the word of the configuration the
// initialisation read (not stored: the next call initialises).
int64_t CurrentMask() {
  ChosenTargetMask& mask = chosen_target.mask;
  int64_t word = mask.Word();
  if (ChosenTargetMask::Initialised(word)) return word;
  const int64_t detected = InitChosenTarget();
  word = mask.Word();
  return ChosenTargetMask::Initialised(word) ? word : detected;
}

}  // namespace

int64_t SettledWord(int64_t word, int64_t mask, int64_t compiled_slots) {
  const size_t slot = ChoiceSlot(word, compiled_slots);
  if (slot == 0) return compiled_slots;
  return ((mask >> slot) & 1) != 0 ? ActiveWord(slot) : DormantWord(slot);
}

size_t SlotToRun(int64_t word, int64_t mask, int64_t compiled_slots) {
  const size_t slot = ChoiceSlot(word, compiled_slots);
  if (slot != 0 && ((mask >> slot) & 1) != 0) return slot;
  // The fallback's slot is in every mask the library stores; kept here for
  // any other value, so that the answer is always a variant.
  return LowestBit(static_cast<uint64_t>(
      (mask & compiled_slots & kVariantSlots) | kFallbackSlot));
}

// After its store, the word is settled for the mask read before it; the mask
// read again after the store shows whether another thread's reconfiguration
// and call may have come between: then the word is settled again, for the
// newer mask. (The store is a release, the read an acquire: AArch64 never
// lets the read pass the store; a call loads the mask before the word.) A
// reconfiguration after the second read invalidates the mask, which sends
// the next call here.
size_t ResolveTableSlot(int64_t* word, int64_t compiled_slots) {
  int64_t mask = 0;
  int64_t settled = compiled_slots;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    mask = CurrentMask();
    int64_t seen = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    settled = SettledWord(seen, mask, compiled_slots);
    const TableWordHook hook =
        table_word_hook_for_test.load(std::memory_order_relaxed);
    if (hook != nullptr) hook(mask);
    if (settled != seen &&
        !__atomic_compare_exchange_n(word, &seen, settled, false,
                                     __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      continue;  // written meanwhile: settle what it holds now
    }
    if (chosen_target.mask.Word() == mask) break;
  }
  return SlotToRun(settled, mask, compiled_slots);
}

}  // namespace internal
}  // namespace zem

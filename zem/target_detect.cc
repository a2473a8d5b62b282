#include "zem/target_detect.h"

#include <pthread.h>
#include <sys/auxv.h>

#include <atomic>

#include "zem/internal/target_detect.h"

namespace zem {
namespace internal {

ChosenTargetState chosen_target;
std::atomic<DetectedHook> detected_hook_for_test{nullptr};
std::atomic<ReconfiguringHook> reconfiguring_hook_for_test{nullptr};

}  // namespace internal

// The exported name of the mask, the first member of internal::chosen_target
// (see its declaration). Nothing the compiler can see refers to it: the
// application tables reach it from inline assembly only. `used` keeps it
// through link-time optimisation, which would otherwise drop it from a
// program that links the library's objects statically. Its size is the
// mask's: the assembler would give an alias the whole object's.
extern ChosenTargetMask chosen_target_mask __attribute__((
    alias("_ZN3zem8internal13chosen_targetE"), visibility("default"), used));
asm(".size _ZN3zem18chosen_target_maskE, 8");

namespace internal {

namespace {

// Plain configuration words, kept as atomics so that the setters may run
// while other threads detect. Each setter begins (invalidates the mask and
// counts itself in progress, in one store), writes its word, and ends
// (invalidates the mask again, no longer in progress, in one release store,
// which publishes the word to whoever loads the pair afterwards). The cap
// (CapSupportedTargets: a target, or 0) applies after the other two.
std::atomic<int64_t> enabled_targets{0x7FFFFFFFFFFFFFFF};
std::atomic<int64_t> test_override{0};
std::atomic<int64_t> target_cap{0};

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

// The per-target compiler flags of zem_add_target_variants
// (cmake/zemTargetVariants.cmake) enable what every processor that passes
// these checks implements, and rely on them: change the two together.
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

namespace {

// The mask and the generation as one 16-byte value. Its writers below use an
// exclusive pair load and a store-release of the pair: a store-exclusive of
// two words that succeeds writes both as one single-copy-atomic access, on
// every AArch64 processor (the library assumes no LSE, whose CASP would need a
// run-time check). Readers of the mask alone, the dispatch path included,
// keep their one acquire load of the first word.
struct Pair {
  uint64_t mask;
  uint64_t generation;
};

// ThreadSanitizer does not see the stores below; these tell it their ordering,
// on the mask's address, where dispatch loads with acquire ordering.
#if defined(__SANITIZE_THREAD__)
#define ZEM_TSAN_ANNOTATE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEM_TSAN_ANNOTATE 1
#endif
#endif
#if defined(ZEM_TSAN_ANNOTATE)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
void TsanAcquire(ChosenTargetState& state) { __tsan_acquire(&state); }
void TsanRelease(ChosenTargetState& state) { __tsan_release(&state); }
#else
void TsanAcquire(ChosenTargetState&) {}
void TsanRelease(ChosenTargetState&) {}
#endif

// Acquire load of the pair. Not single-copy atomic (no store follows), which
// is enough for an expected value: StoreIfUnchanged compares both words again.
Pair LoadPair(ChosenTargetState& state) {
  Pair pair;
  asm volatile(
      "ldaxp %[mask], %[gen], [%[state]]\n\t"
      "clrex"
      : [mask] "=&r"(pair.mask), [gen] "=&r"(pair.generation)
      : [state] "r"(&state)
      : "memory");
  TsanAcquire(state);
  return pair;
}

// Release store of "not initialised" with the reconfiguration word (R AND
// `keep`) + `add` (the pair loaded with acquire ordering, as every load of
// the mask is).
void InvalidateAndUpdate(ChosenTargetState& state, uint64_t keep,
                         uint64_t add) {
  TsanRelease(state);
  uint64_t mask;
  uint64_t generation;
  uint32_t failed;
  asm volatile(
      "1: ldaxp %[mask], %[gen], [%[state]]\n\t"
      "and %[gen], %[gen], %[keep]\n\t"
      "add %[gen], %[gen], %[add]\n\t"
      "stlxp %w[failed], %[one], %[gen], [%[state]]\n\t"
      "cbnz %w[failed], 1b"
      : [mask] "=&r"(mask), [gen] "=&r"(generation), [failed] "=&r"(failed)
      : [state] "r"(&state), [one] "r"(uint64_t{1}), [keep] "r"(keep),
        [add] "r"(add)
      : "memory");
  static_cast<void>(mask);
}

// A reconfiguration begins: the mask invalidated, the generation advanced,
// one more in progress. It ends: the same, one fewer in progress.
void BeginReconfiguration(ChosenTargetState& state) {
  InvalidateAndUpdate(state, ~uint64_t{0}, kGenerationStep + 1);
}
void EndReconfiguration(ChosenTargetState& state) {
  InvalidateAndUpdate(state, ~uint64_t{0}, kGenerationStep - 1);
}

// If the pair still is `*seen`, release store of `word` as the mask, the
// generation kept, and true. Otherwise nothing is stored, `*seen` becomes the
// pair found (acquire load) and the result is false.
bool StoreIfUnchanged(ChosenTargetState& state, Pair* seen, uint64_t word) {
  TsanRelease(state);
  Pair found;
  uint32_t failed;
  asm volatile(
      "1: ldaxp %[mask], %[gen], [%[state]]\n\t"
      "cmp %[mask], %[seen_mask]\n\t"
      "ccmp %[gen], %[seen_gen], #0, eq\n\t"
      "b.ne 2f\n\t"
      "stlxp %w[failed], %[word], %[gen], [%[state]]\n\t"
      "cbnz %w[failed], 1b\n"
      "2: clrex"
      : [mask] "=&r"(found.mask), [gen] "=&r"(found.generation),
        [failed] "=&r"(failed)
      : [state] "r"(&state), [seen_mask] "r"(seen->mask),
        [seen_gen] "r"(seen->generation), [word] "r"(word)
      : "cc", "memory");
  TsanAcquire(state);
  const bool stored =
      found.mask == seen->mask && found.generation == seen->generation;
  *seen = found;
  return stored;
}

// A child of fork() holds only the thread that forked. Had another thread of
// the parent begun a reconfiguration and not yet ended it, nothing in the
// child would ever end it: the child would never store a mask again (it
// still dispatches correctly, by a detection per call). A cap in force in
// the parent is a comparison's (ForEachSupportedVariant), which does not go
// on in the child. So the child, as it starts, lifts the cap, counts no
// reconfiguration in progress and invalidates the mask: it is alone then,
// so nothing races with it, and its first dispatch detects by the
// configuration it inherited. The cost is one detection in each child, and
// only in processes that reconfigure. A child handler that the program
// registered before this one runs before it: it finds either the mask
// invalidated or one that matches the configuration words (the parent's
// cap included), never a stale one, because a mask is stored only while no
// reconfiguration is in progress and each begins by invalidating it.
//
// The first setter call registers the handler before it writes its word:
// until then the configuration is the one the library was loaded with, which
// every stored mask matches. There is no lock and no once-flag that a fork
// could leave held in the child: each setter call that does not yet see the
// flag registers, so racing first calls may register twice, and a child then
// invalidates twice. A failed registration (no memory) is retried by the next
// call. pthread_atfork records the registering object, so glibc, and bionic
// from Android 6, drop the handler when dlclose unloads the library.
void ResetInChild() {
  target_cap.store(0, std::memory_order_relaxed);
  InvalidateAndUpdate(chosen_target, ~kReconfigurationsInProgress,
                      kGenerationStep);
}

std::atomic<bool> fork_handler_registered{false};

void RegisterForkHandler() {
  if (fork_handler_registered.load(std::memory_order_acquire)) return;
  if (pthread_atfork(nullptr, nullptr, &ResetInChild) == 0) {
    fork_handler_registered.store(true, std::memory_order_release);
  }
}

void RunReconfiguringHook(ReconfiguringStep step) {
  const ReconfiguringHook hook =
      reconfiguring_hook_for_test.load(std::memory_order_relaxed);
  if (hook != nullptr) hook(step);
}

// Begins a reconfiguration, writes a configuration word (the release orders
// the write after the beginning for every observer, a child of fork()
// included) and ends it, so that no initialiser that read the old word can
// store a mask afterwards, and none stores one in between. Returns the
// word's previous value.
int64_t Reconfigure(std::atomic<int64_t>& word, int64_t value) {
  RegisterForkHandler();
  RunReconfiguringHook(ReconfiguringStep::kCalled);
  BeginReconfiguration(chosen_target);
  const int64_t previous = word.exchange(value, std::memory_order_acq_rel);
  RunReconfiguringHook(ReconfiguringStep::kWritten);
  EndReconfiguration(chosen_target);
  return previous;
}

}  // namespace

}  // namespace internal

int64_t DetectedTargets() {
  return internal::DetectTargets(getauxval(AT_HWCAP), getauxval(AT_HWCAP2),
                                 &internal::ProbeVectorLength);
}

int64_t SupportedTargets() {
  int64_t targets = internal::test_override.load(std::memory_order_relaxed);
  if (targets == 0) targets = DetectedTargets();
  targets &= internal::enabled_targets.load(std::memory_order_relaxed);
  if (targets == 0) targets = kTargetAdvSimd;
  const int64_t cap = internal::target_cap.load(std::memory_order_relaxed);
  if (cap != 0) {
    // Neither a better target nor, in place of an empty set, one that the
    // configuration excludes: the fallback, which dispatch always allows.
    targets &= ~(cap - 1);
    if (targets == 0) targets = kTargetFallback;
  }
  return targets;
}

void DisableTargets(int64_t disabled_targets) {
  internal::Reconfigure(internal::enabled_targets, ~disabled_targets);
}

void SetSupportedTargetsForTest(int64_t targets) {
  internal::Reconfigure(internal::test_override, targets);
}

int64_t CapSupportedTargets(int64_t best) {
  return internal::Reconfigure(internal::target_cap, best & -best);
}

int64_t GetDisabledTargets() {
  return ~internal::enabled_targets.load(std::memory_order_relaxed);
}

int64_t GetSupportedTargetsForTest() {
  return internal::test_override.load(std::memory_order_relaxed);
}

ChosenTargetMask& GetChosenTarget() { return internal::chosen_target.mask; }

// The pair is loaded (acquire) before detection reads the configuration, so
// detection sees the words of every setter whose end the pair shows, or
// newer ones. Nothing is stored while a reconfiguration is in progress, and
// the store succeeds only if the pair is unchanged: no setter began or ended
// meanwhile, so the mask is never older than the configuration of its
// generation. A thread that returned from a setter then finds that setter's
// invalidation or a later value in the mask, and every later value the
// library stores comes from its configuration or a newer one: it never
// dispatches by an older one. When the store fails because an initialiser
// stored a mask meanwhile (after any reconfiguration, since each one
// invalidates), that mask stands. Outside code that stores the mask itself
// (ChosenTargetMask::StoreFromTargets) writes the mask alone: it leaves the
// generation as it was, so it changes nothing here but its own store, which
// has no such check.
int64_t InitChosenTarget() {
  internal::ChosenTargetState& state = internal::chosen_target;
  internal::Pair seen = internal::LoadPair(state);
  for (;;) {
    const int64_t targets = SupportedTargets();
    const internal::DetectedHook hook =
        internal::detected_hook_for_test.load(std::memory_order_relaxed);
    if (hook != nullptr) hook(targets);
    const int64_t word = ChosenTargetMask::WordFromTargets(targets);
    if ((seen.generation & internal::kReconfigurationsInProgress) != 0) {
      return word;  // read during the reconfiguration: for this call alone
    }
    if (internal::StoreIfUnchanged(state, &seen, static_cast<uint64_t>(word))) {
      return word;
    }
    if (ChosenTargetMask::Initialised(static_cast<int64_t>(seen.mask))) {
      return static_cast<int64_t>(seen.mask);
    }
  }
}

}  // namespace zem

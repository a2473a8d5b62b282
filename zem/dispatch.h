#ifndef ZEM_DISPATCH_H_
#define ZEM_DISPATCH_H_

// Dispatch tables for application functions (header-only).
//
// An application compiles a function once per target and lists the variants:
//
//   using DotI8Table = zem::DispatchTable<
//       int32_t(const int8_t*, const int8_t*, size_t),
//       zem::Variant<zem::kTargetFallback, &N_Fallback::DotI8>,
//       zem::Variant<zem::kTargetAdvSimd, &N_AdvSimd::DotI8>>;
//   int32_t dot = DotI8Table::Call(a, b, n);
//
// A table behaves like the library's own query tables: it is constant data
// (no work at load, no allocation, no lock) with 17 slots, slot 0 its
// initialiser; every call reads the process-wide chosen-target mask and calls
// the best variant among the targets it holds. The first call, and the first
// after DisableTargets, SetSupportedTargetsForTest or CapSupportedTargets,
// stores the mask again from SupportedTargets(). Calls may run on any number
// of threads.
//
// A table may also be told which of its variants to run (zem/tuned_dispatch.h:
// a choice made by measurement): its one writable word, beside the constant
// table, narrows which of the table's own variants the mask lets it select.
// Whatever that word holds, a call runs a variant of the table whose target
// the mask holds, or the initialiser, which dispatches by targets.
//
// Any target of kTargetNames except kTargetFallbackLast may have a variant
// (kTargetFallback is always available, so a kTargetFallbackLast variant
// could never run); a kTargetFallback variant is required. The other
// mistakes are compile-time errors too: a constant that is not a target, two
// variants for one target, a function whose type differs from the table's.
//
// Also here: DispatchableTargets (the variants dispatch may pick),
// ForEachSupportedVariant (run test code once per variant, under a cap) and
// DisableTargetsFromEnvironment (opt-in: disables the targets that
// ZEM_DISABLE_TARGETS names).

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#if defined(__ANDROID__)
#include <sys/auxv.h>
#endif

#include <type_traits>

#include "zem/error_report.h"
#include "zem/target_detect.h"

namespace zem {

// One variant of a table: `kFunction` (a function pointer) for `kTarget`.
template <int64_t kTarget, auto kFunction>
struct Variant {
  static constexpr int64_t target = kTarget;
  static constexpr auto function = kFunction;
};

namespace internal {

constexpr size_t kDispatchSlots = 17;

// The entries of an application table: one for every value the trailing-zero
// count of a 64-bit word can have, 64 for none.
constexpr size_t kTableEntries = 65;

// The lowest set bit's index, 64 for 0: one reversal and one leading-zero
// count, as AArch64's CLZ gives 64 for 0 (written out: GCC 12 keeps a branch
// for the 0 of the builtin).
inline size_t LowestBit(uint64_t bits) {
#if defined(__aarch64__)
  uint64_t index;
  asm("rbit %0, %1\n\tclz %0, %0" : "=r"(index) : "r"(bits));
  return static_cast<size_t>(index);
#else
  return bits == 0 ? 64 : static_cast<size_t>(__builtin_ctzll(bits));
#endif
}

// A table's word. Untuned it is the table's kCompiledSlots. A choice of the
// variant in `slot` sets bit 32 + `slot` (bits the mask never holds) and,
// while the mask holds that slot (active), slot 0 and that slot alone, else
// (dormant) slot 0 alone: with an initialised mask nothing is then selected,
// so every call reaches the initialiser, which dispatches by targets and
// makes the choice active again on the first call that finds its slot back
// in the mask, whichever table or query stored the mask. Any other value
// selects nothing the mask does not allow, and the initialiser puts back
// kCompiledSlots.
constexpr int kChoiceShift = 32;
constexpr int64_t ActiveWord(size_t slot) {
  return 1 | int64_t{1} << slot | int64_t{1} << (kChoiceShift + slot);
}
constexpr int64_t DormantWord(size_t slot) {
  return 1 | int64_t{1} << (kChoiceShift + slot);
}
// The slot of the choice `word` holds for a table of `compiled_slots`, 0 for
// none (untuned, or a value of no state).
constexpr size_t ChoiceSlot(int64_t word, int64_t compiled_slots) {
  const uint64_t choice = static_cast<uint64_t>(word) >> kChoiceShift;
  if (choice == 0 || (choice & (choice - 1)) != 0) return 0;
  const size_t slot = static_cast<size_t>(__builtin_ctzll(choice));
  if (slot == 0 || slot >= kDispatchSlots ||
      ((compiled_slots >> slot) & 1) == 0) {
    return 0;
  }
  const int64_t low = word & 0xFFFFFFFF;
  return low == (ActiveWord(slot) & 0xFFFFFFFF) || low == 1 ? slot : 0;
}

// The initialiser's work, in the library: the slot of a variant of a table of
// `compiled_slots` (compiled, its target in the mask) that a call should run
// now, after initialising the mask if needed and making `*word` active or
// dormant for it (kCompiledSlots if it held no state).
ZEM_EXPORT size_t ResolveTableSlot(int64_t* word, int64_t compiled_slots);

// A table's word is a plain aligned integer that every access but the call's
// own reads and writes with the compiler's atomic builtins. The call reads it
// as a volatile: a single load all the same, and one that GCC addresses with
// the symbol's low bits where its atomic loads take a register of their own.
// (ThreadSanitizer, which does not see volatile loads as atomic, gets the
// builtin.)
#if defined(__SANITIZE_THREAD__)
#define ZEM_DISPATCH_ATOMIC_WORD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEM_DISPATCH_ATOMIC_WORD 1
#endif
#endif
inline int64_t LoadWordForCall(const int64_t* word) {
#if defined(ZEM_DISPATCH_ATOMIC_WORD)
  return __atomic_load_n(word, __ATOMIC_RELAXED);
#else
  return *static_cast<const volatile int64_t*>(word);
#endif
}

// Access to a table's word, for the choice's functions.
template <typename Table>
struct TableChoice {
  static int64_t* Word() { return &Table::choice_word_; }
};

// Untunes `Table` while it lives and then puts back its word: its variants run
// as dispatch by targets picks them.
template <typename Table>
class SuspendedChoice {
 public:
  SuspendedChoice()
      : saved_(__atomic_exchange_n(TableChoice<Table>::Word(),
                                   Table::kCompiledSlots, __ATOMIC_SEQ_CST)) {}
  ~SuspendedChoice() {
    __atomic_store_n(TableChoice<Table>::Word(), saved_, __ATOMIC_SEQ_CST);
  }
  SuspendedChoice(const SuspendedChoice&) = delete;
  SuspendedChoice& operator=(const SuspendedChoice&) = delete;

 private:
  int64_t saved_;
};

// The slot of a variant for `target`: bit - 14 (1..15) for the targets up to
// kTargetAdvSimd, 16 for kTargetFallback; -1 when `target` cannot have one.
constexpr int VariantSlot(int64_t target) {
  if (target == kTargetFallback) return 16;
  for (const TargetName& t : kTargetNames) {
    if (t.target == target && target != kTargetFallbackLast) {
      const int slot = __builtin_ctzll(static_cast<uint64_t>(target)) - 14;
      return slot >= 1 && slot <= 15 ? slot : -1;
    }
  }
  return -1;
}

constexpr int64_t TargetOfSlot(size_t slot) {
  return slot == 16 ? kTargetFallback : int64_t{1} << (slot + 14);
}

template <typename T>
struct IsVariant : std::false_type {};
template <int64_t kTarget, auto kFunction>
struct IsVariant<Variant<kTarget, kFunction>> : std::true_type {};

template <typename Function, typename NoexceptFunction, typename V>
constexpr bool HasType() {
  if constexpr (IsVariant<V>::value) {
    using Type = std::remove_cv_t<decltype(V::function)>;
    return std::is_same_v<Type, Function> ||
           std::is_same_v<Type, NoexceptFunction>;
  } else {
    return false;
  }
}

template <typename Function, size_t kSlots>
struct SlotTable {
  Function entries[kSlots];
};

// The 65 entries: each variant in its slot, `initialise` in every other (slot
// 0, the slots without a variant, and the indices no mask selects).
template <bool kValid, typename Function, typename... Variants>
constexpr SlotTable<Function, kTableEntries> MakeSlotTable(
    Function initialise) {
  SlotTable<Function, kTableEntries> table{};
  for (Function& entry : table.entries) entry = initialise;
  if constexpr (kValid) {
    ((table.entries[VariantSlot(Variants::target)] = Variants::function), ...);
  }
  return table;
}

// The address of the library's chosen-target mask, loaded from the global
// offset table entry of the exported symbol zem::chosen_target_mask. Always
// through that entry, also in non-PIE code where the compiler would address
// a declared variable directly and the linker would copy it into the
// executable: the library would then keep invalidating its own copy. The load
// is a constant expression for the optimiser, so loops hoist it.
inline ChosenTargetMask& SharedChosenTarget() {
#if defined(__aarch64__)
  ChosenTargetMask* mask;
  asm("adrp %0, :got:_ZN3zem18chosen_target_maskE\n\t"
      "ldr %0, [%0, :got_lo12:_ZN3zem18chosen_target_maskE]"
      : "=r"(mask));
  return *mask;
#else
  return GetChosenTarget();
#endif
}

// The cap of ForEachSupportedVariant: Set caps the supported set at a
// target (CapSupportedTargets); the destructor puts back the cap found
// before the first Set. Each is one reconfiguration, and the program's own
// configuration (the disabled set, the test override) is never touched.
class TargetCap {
 public:
  TargetCap() = default;
  void Set(int64_t target) {
    const int64_t previous = CapSupportedTargets(target);
    if (!capped_) previous_ = previous;
    capped_ = true;
  }
  ~TargetCap() {
    if (capped_) CapSupportedTargets(previous_);
  }
  TargetCap(const TargetCap&) = delete;
  TargetCap& operator=(const TargetCap&) = delete;

 private:
  int64_t previous_ = 0;
  bool capped_ = false;
};

}  // namespace internal

// Signature: the function type, e.g. int32_t(const int8_t*, size_t).
//
// Hidden: every module (the program, each shared library) has its own table,
// which reaches that module's own variants. Two libraries whose variants have
// the same names instantiate the same table type, and a table shared between
// them would run one library's variants in both.
template <typename Signature, typename... Variants>
class __attribute__((visibility("hidden"))) DispatchTable {
  static_assert(std::is_function_v<Signature>,
                "DispatchTable: the first argument must be a function type, "
                "e.g. int32_t(const int8_t*, size_t)");
};

template <typename Result, typename... Args, typename... Variants>
class __attribute__((visibility("hidden")))
DispatchTable<Result(Args...), Variants...> {
 public:
  using Function = Result (*)(Args...);

 private:
  static constexpr bool kAllVariants =
      (internal::IsVariant<Variants>::value && ...);
  static_assert(kAllVariants,
                "DispatchTable: list each variant as zem::Variant<target, "
                "&function>");
  static constexpr bool kAllTargets =
      kAllVariants && ((internal::VariantSlot(Variants::target) > 0) && ...);
  static_assert(!kAllVariants || kAllTargets,
                "DispatchTable: a variant's target must be one of the "
                "kTarget constants other than kTargetFallbackLast");
  static constexpr bool kAllTypes =
      (internal::HasType<Function, Result (*)(Args...) noexcept, Variants>() &&
       ...);
  static_assert(!kAllVariants || kAllTypes,
                "DispatchTable: a variant's function has another type than "
                "the table's signature");

 public:
  // The targets that have a variant.
  static constexpr int64_t kTargets = [] {
    int64_t targets = 0;
    if constexpr (kAllVariants) ((targets |= Variants::target), ...);
    return targets;
  }();

 private:
  static constexpr bool kDistinct =
      __builtin_popcountll(static_cast<uint64_t>(kTargets)) ==
      static_cast<int>(sizeof...(Variants));
  static_assert(!kAllTargets || kDistinct,
                "DispatchTable: two variants for one target");
  static_assert(!kAllTargets || (kTargets & kTargetFallback) != 0,
                "DispatchTable: a kTargetFallback variant is required");
  static constexpr bool kValid = kAllTargets && kAllTypes && kDistinct &&
                                 (kTargets & kTargetFallback) != 0;

 public:
  // Slot 0 and the slots of the variants.
  static constexpr int64_t kCompiledSlots = [] {
    int64_t slots = 1;
    if constexpr (kAllTargets) {
      ((slots |= int64_t{1} << internal::VariantSlot(Variants::target)), ...);
    }
    return slots;
  }();

  // Calls the variant of the best target in the chosen-target mask (or the
  // variant chosen for this table, while the mask holds its target); the
  // first call after load or reconfiguration stores the mask first. Over a
  // direct call of the variant: the mask's address, an acquire load, the
  // table word's address and a load of it, an AND, a trailing-zero count,
  // the table's address, a table load and an indirect call; 12 instructions
  // as the tail call of a function of its own, 12 as a call that is not a
  // tail call (GCC moves the address out of x16 for it; 11 with Clang), 7 in
  // a loop that keeps the addresses in registers (6 with Clang).
  static Result Call(Args... args) {
#if defined(__aarch64__)
    // Straight into x16, the register of indirect tail calls: saves a move
    // where the call is one.
    register Function variant asm("x16") = kTable.entries[Index()];
    asm("" : "+r"(variant));
#else
    const Function variant = kTable.entries[Index()];
#endif
    return variant(static_cast<Args&&>(args)...);
  }

  // The target whose variant Call would run now (initialises the mask if
  // needed, as Call would).
  static int64_t Target() {
    size_t slot = Index();
    if (slot == 0 || slot >= internal::kDispatchSlots ||
        ((kCompiledSlots >> slot) & 1) == 0) {
      slot = Resolve();
    }
    return internal::TargetOfSlot(slot);
  }

 private:
  template <typename>
  friend struct internal::TableChoice;

  // The table's word (see internal::ActiveWord and LoadWordForCall):
  // constant-initialised, so nothing runs at load.
  alignas(8) static inline int64_t choice_word_ = kCompiledSlots;

  // The entry a call takes: the mask (acquire), then the word (unordered: the
  // mask decides what may run, the word only narrows it).
  static size_t Index() {
    const int64_t mask = internal::SharedChosenTarget().Word();
    const int64_t word = internal::LoadWordForCall(&choice_word_);
    return internal::LowestBit(static_cast<uint64_t>(mask & word));
  }

  // The slot the initialiser runs: always one of the table's variants (the
  // library answers one; anything else would run the fallback), so the
  // initialiser never calls itself.
  static size_t Resolve() {
    const size_t slot =
        internal::ResolveTableSlot(&choice_word_, kCompiledSlots);
    return slot > 0 && slot < internal::kDispatchSlots &&
                   ((kCompiledSlots >> slot) & 1) != 0
               ? slot
               : internal::kDispatchSlots - 1;
  }

  // Every entry but the variants': initialises the mask if needed, settles
  // the table's word, and calls the variant that gives.
  static Result Initialise(Args... args) {
    return kTable.entries[Resolve()](static_cast<Args&&>(args)...);
  }

  static constexpr internal::SlotTable<Function, internal::kTableEntries>
      kTable =
          internal::MakeSlotTable<kValid, Function, Variants...>(&Initialise);
};

// The targets of Table's variants that dispatch may pick in the present
// configuration: those SupportedTargets() holds, and kTargetFallback, which
// dispatch always allows.
template <typename Table>
int64_t DispatchableTargets() {
  return (SupportedTargets() | kTargetFallback) & Table::kTargets;
}

namespace internal {

// ForEachSupportedVariant's loop, best target first or (`worst_first`) the
// fallback first.
template <typename Table, typename F>
void ForEachVariantInOrder(bool worst_first, F&& f) {
  uint64_t remaining = static_cast<uint64_t>(DispatchableTargets<Table>());
  TargetCap cap;
  // Put back before the cap is lifted.
  const SuspendedChoice<Table> untuned;
  while (remaining != 0) {
    const uint64_t target =
        worst_first ? uint64_t{1} << (63 - __builtin_clzll(remaining))
                    : remaining & (~remaining + 1);
    remaining &= ~target;
    cap.Set(static_cast<int64_t>(target));
    f(static_cast<int64_t>(target));
  }
}

}  // namespace internal

// Runs f(target) once for each target of DispatchableTargets<Table>(), best
// first. During each run the supported set is capped at that target
// (CapSupportedTargets), so Table::Call, and every other table, dispatches
// as on a processor whose best target it is, in every thread: the cap only
// ever removes targets, so no thread dispatches to one the program's
// configuration excludes, at any instant. Afterwards the cap before it is
// back, also when f returns early or throws. The disabled set and the test
// override are never changed: a reconfiguration meanwhile (by f, or by
// another thread) applies at once, under the cap, and stays. A choice made
// for Table (zem/tuned_dispatch.h) waits until the end: each run measures
// the variant dispatch picks. A child forked meanwhile starts without the
// cap. Calls may nest (the inner one runs within the outer cap); two threads
// running it at once cap each other.
template <typename Table, typename F>
void ForEachSupportedVariant(F&& f) {
  internal::ForEachVariantInOrder<Table>(false, static_cast<F&&>(f));
}

namespace internal {

// ZEM_DISABLE_TARGETS, or null if unset or in a set-user-ID program.
inline const char* DisableTargetsVariable() {
#if defined(__ANDROID__)
  return getauxval(AT_SECURE) ? nullptr : getenv("ZEM_DISABLE_TARGETS");
#else
  return secure_getenv("ZEM_DISABLE_TARGETS");
#endif
}

// Every target of kTargetNames, as one set.
constexpr int64_t kNamedTargets = [] {
  int64_t targets = 0;
  for (const TargetName& t : kTargetNames) targets |= t.target;
  return targets;
}();

// Blanks around an item, line ends included: a value taken from a file or
// from another program's output often ends in one.
inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}

// The bits one item names into `*bits`: a name of kTargetNames (any letter
// case) gives its target, a 0x mask of up to 16 digits its bits, whether they
// name targets or not. False when the item is neither.
inline bool ParseTargetItem(const char* item, size_t length, uint64_t* bits) {
  if (length > 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X')) {
    if (length > 18) return false;
    uint64_t mask = 0;
    for (size_t i = 2; i < length; ++i) {
      const char c = item[i];
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return false;
      }
      mask = mask << 4 | static_cast<uint64_t>(digit);
    }
    *bits = mask;
    return true;
  }
  for (const TargetName& t : kTargetNames) {
    if (strlen(t.name) == length && strncasecmp(t.name, item, length) == 0) {
      *bits = static_cast<uint64_t>(t.target);
      return true;
    }
  }
  return false;
}

// The most items warned about one by one; one more warning counts the rest.
constexpr size_t kMaxItemWarnings = 4;

// The targets named by the comma-separated items of `value`, blanks around
// each ignored. An item that is neither a name nor a mask, and a mask with
// bits that name no target, give a warning naming the item (the bits are
// ignored, the mask's other bits apply); past kMaxItemWarnings such items,
// one last warning gives their number.
inline int64_t ParseDisabledTargets(const char* value) {
  uint64_t disabled = 0;
  size_t faulty = 0;
  const char* p = value;
  for (;;) {
    while (IsBlank(*p)) ++p;
    const char* end = p;
    while (*end != '\0' && *end != ',') ++end;
    const char* last = end;
    while (last > p && IsBlank(last[-1])) --last;
    const size_t length = static_cast<size_t>(last - p);
    const int shown = static_cast<int>(length > 64 ? 64 : length);
    uint64_t bits = 0;
    if (length == 0) {
      // Empty items, as in "a,,b" or a trailing comma, name nothing.
    } else if (!ParseTargetItem(p, length, &bits)) {
      if (++faulty <= kMaxItemWarnings) {
        // The names an item may give, best first.
        char names[160] = "";
        for (const TargetName& t : kTargetNames) {
          const size_t used = strlen(names);
          snprintf(names + used, sizeof(names) - used, "%s%s",
                   used == 0 ? "" : ", ", t.name);
        }
        Warn(__FILE__, __LINE__,
             "ZEM_DISABLE_TARGETS: unknown target '%.*s' ignored (targets: "
             "%s; or a 0x mask of their bits)",
             shown, p, names);
      }
    } else {
      const uint64_t unnamed = bits & ~static_cast<uint64_t>(kNamedTargets);
      if (unnamed != 0 && ++faulty <= kMaxItemWarnings) {
        Warn(__FILE__, __LINE__,
             "ZEM_DISABLE_TARGETS: bits 0x%llx of '%.*s' name no target, "
             "ignored",
             static_cast<unsigned long long>(unnamed), shown, p);
      }
      disabled |= bits & static_cast<uint64_t>(kNamedTargets);
    }
    if (*end == '\0') break;
    p = end + 1;
  }
  if (faulty > kMaxItemWarnings) {
    Warn(__FILE__, __LINE__,
         "ZEM_DISABLE_TARGETS: items that name no target, beyond those "
         "shown: %zu (ignored)",
         faulty - kMaxItemWarnings);
  }
  return static_cast<int64_t>(disabled);
}

}  // namespace internal

// Reads ZEM_DISABLE_TARGETS (comma-separated target names as in kTargetNames,
// or 0x masks of target bits; ignored in set-user-ID programs) and disables
// exactly those targets, in addition to the ones already disabled
// (DisableTargets of the union, so it never enables a target the application
// disabled). A target stays enabled unless named: disabling Scalable leaves
// Scalable2 enabled. Warns about unknown names and mask bits that name no
// target (ignored; see ParseDisabledTargets), and when no supported target
// remains enabled: SupportedTargets then still reports kTargetAdvSimd, so
// dispatch runs AdvSimd variants (or the fallback) anyway. Returns the targets
// the variable names (0 when it is unset or empty, and then changes nothing).
inline int64_t DisableTargetsFromEnvironment() {
  const char* value = internal::DisableTargetsVariable();
  if (value == nullptr || *value == '\0') return 0;
  const int64_t disabled = internal::ParseDisabledTargets(value);
  if (disabled != 0) {
    DisableTargets(GetDisabledTargets() | disabled);
    // Only the substitute for an empty set can hold a disabled target.
    if ((SupportedTargets() & GetDisabledTargets() & internal::kNamedTargets) !=
        0) {
      Warn(__FILE__, __LINE__,
           "ZEM_DISABLE_TARGETS: no supported target is left enabled; "
           "AdvSimd is used anyway");
    }
  }
  return disabled;
}

}  // namespace zem

#endif  // ZEM_DISPATCH_H_

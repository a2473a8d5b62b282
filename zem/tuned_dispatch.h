#ifndef ZEM_TUNED_DISPATCH_H_
#define ZEM_TUNED_DISPATCH_H_

// A dispatch table told which of its variants to run, and the choice kept as
// a short text.
//
// A choice narrows the table's own variants: while the chosen variant's target
// is supported and enabled, Table::Call runs it; while it is not (after
// DisableTargets or SetSupportedTargetsForTest), Call dispatches by targets
// as an untuned table does, through the initialiser (a few dozen
// instructions more per call), and takes the choice up again on its first
// call after the target is back. Choosing costs the call nothing (the same
// instructions tuned or not) and can never make it run a variant of a target
// that is disabled or not supported.
//
//   zem::ChooseVariant<DotI8Table>(zem::kTargetAdvSimd);  // validated
//   zem::UndoChoice<DotI8Table>();                        // by targets again
//
// The text names the processor it was made on and, per table, a name the
// application gives and the chosen target. The library reads no file: the
// application keeps the text where it likes and hands it back at its next
// start, which applies it without measuring:
//
//   const zem::ProcessorId here = zem::IdentifyProcessor();
//   const zem::TunableTable tables[] = {zem::Tunable<DotI8Table>("DotI8")};
//   std::string text = zem::TuningText(here, tables, 1);   // store it
//   zem::ApplyTuningText(text.c_str(), text.size(), here, tables, 1);
//
// The measuring call that makes a choice is zem::Tune (zem/variant_tuning.h).

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "zem/dispatch.h"
#include "zem/export.h"
#include "zem/target_detect.h"

namespace zem {

// What identifies the processor a choice was measured on.
struct ProcessorId {
  static constexpr size_t kMaxCoreKinds = 8;
  // The main ID register (MIDR_EL1) of each kind of core the calling
  // thread may run on, ascending; none (0 kinds) where the kernel does not
  // offer the register to user space. Of more than kMaxCoreKinds kinds, the
  // lowest.
  uint64_t core_ids[kMaxCoreKinds];
  uint32_t num_core_kinds;
  // The scalable vector length in bytes; 0 without SVE.
  uint32_t vector_bytes;
  // DetectedTargets(): what the processor supports, whatever is disabled.
  int64_t targets;
};

// This processor: moves the calling thread over every CPU of its affinity
// mask in turn to read each one's main ID register (the kernel emulates the
// read where it sets HWCAP_CPUID), then gives the thread its mask back. A
// call for the application to make once (say, at start), on a thread it may
// move.
ZEM_EXPORT ProcessorId IdentifyProcessor();

// The main ID register of the core the calling thread runs on now; 0 where
// the kernel does not offer it.
ZEM_EXPORT uint64_t CurrentCoreId();

// Why `target` may not be chosen for a table with variants for `targets`:
// "not a target", "the table has no variant of it", "disabled here" or "not
// supported here"; null when it may. kTargetFallback is always allowed, as
// dispatch always allows it.
ZEM_EXPORT const char* ChoiceRefusal(int64_t targets, int64_t target);

// Makes Table::Call run the variant of `target` (see above). False, with a
// warning that says why, and the table as it was, when ChoiceRefusal refuses
// it.
template <typename Table>
bool ChooseVariant(int64_t target);

// Table::Call dispatches by targets again (nothing chosen).
template <typename Table>
void UndoChoice() {
  __atomic_store_n(internal::TableChoice<Table>::Word(), Table::kCompiledSlots,
                   __ATOMIC_SEQ_CST);
}

// The target chosen for Table (also while it waits for its target to come
// back); 0 when nothing is chosen.
template <typename Table>
int64_t ChosenVariant() {
  const size_t slot = internal::ChoiceSlot(
      __atomic_load_n(internal::TableChoice<Table>::Word(), __ATOMIC_SEQ_CST),
      Table::kCompiledSlots);
  return slot == 0 ? 0 : internal::TargetOfSlot(slot);
}

template <typename Table>
bool ChooseVariant(int64_t target) {
  const char* refusal = ChoiceRefusal(Table::kTargets, target);
  if (refusal != nullptr) {
    Warn(__FILE__, __LINE__,
         "ChooseVariant(%s): %s; the table is left as it was",
         NameOfTarget(target), refusal);
    return false;
  }
  __atomic_store_n(
      internal::TableChoice<Table>::Word(),
      internal::ActiveWord(static_cast<size_t>(internal::VariantSlot(target))),
      __ATOMIC_SEQ_CST);
  return true;
}

// A table under the name the application gives it in the text: 1 to 64
// letters, digits or "_.:/+-".
struct TunableTable {
  const char* name;
  int64_t targets;  // Table::kTargets
  int64_t (*chosen)();
  bool (*choose)(int64_t target);
};

template <typename Table>
TunableTable Tunable(const char* name) {
  return {name, Table::kTargets, &ChosenVariant<Table>, &ChooseVariant<Table>};
}

// The text of the library's own making: its first line "zem-tuning 1", then
// "processor cores=0x410fd0c0,0x410fd440 vector=16 targets=0x..." (cores=none
// where the ID register is not offered), then a line "table NAME TARGET" for
// each table with a choice, all ending in a newline. The processor is
// `here`; the tables' choices are `choices` (0: none, no line). Writes at
// most `capacity` bytes into `out`, the last a NUL, and returns the text's
// length (more than fits: call again with a larger buffer); 0 with a warning
// when a table's name is not as TunableTable asks.
ZEM_EXPORT size_t FormatTuningText(const ProcessorId& here,
                                   const TunableTable* tables,
                                   const int64_t* choices, size_t num_tables,
                                   char* out, size_t capacity);

// Reads a text FormatTuningText made, for `tables` (named as they were
// then), on processor `here`: true with each table's choice in `choices` (0
// for a table the text names not) when every line holds and every choice may
// be made here (ChoiceRefusal). Otherwise false, choices untouched, and one
// warning, "tuning text refused: ..." naming the first fault: not such a text
// or malformed (with its line), made on another processor (both described),
// a name no table of `tables` has or named twice, a target unknown, without a
// variant in that table, or not supported or disabled here. Time linear in
// the length; `length` bytes, NUL bytes included.
ZEM_EXPORT bool ParseTuningText(const char* text, size_t length,
                                const ProcessorId& here,
                                const TunableTable* tables, size_t num_tables,
                                int64_t* choices);

// The text for the current choices of `tables`; empty (with a warning) when
// a name is not as TunableTable asks.
inline std::string TuningText(const ProcessorId& here,
                              const TunableTable* tables, size_t num_tables) {
  std::vector<int64_t> choices(num_tables);
  for (size_t i = 0; i < num_tables; ++i) choices[i] = tables[i].chosen();
  std::vector<char> buffer(256);
  size_t length = FormatTuningText(here, tables, choices.data(), num_tables,
                                   buffer.data(), buffer.size());
  if (length >= buffer.size()) {
    buffer.resize(length + 1);
    length = FormatTuningText(here, tables, choices.data(), num_tables,
                              buffer.data(), buffer.size());
  }
  return std::string(buffer.data(), length);
}

// Applies a text: each table it names runs the variant it names (the others
// are left as they are); or, where ParseTuningText refuses it, changes
// nothing. Measures nothing.
inline bool ApplyTuningText(const char* text, size_t length,
                            const ProcessorId& here, const TunableTable* tables,
                            size_t num_tables) {
  std::vector<int64_t> choices(num_tables);
  bool applied =
      ParseTuningText(text, length, here, tables, num_tables, choices.data());
  for (size_t i = 0; applied && i < num_tables; ++i) {
    if (choices[i] != 0) applied = tables[i].choose(choices[i]);
  }
  return applied;
}

}  // namespace zem

#endif  // ZEM_TUNED_DISPATCH_H_

#ifndef ZEM_INTERNAL_TABLE_WORD_H_
#define ZEM_INTERNAL_TABLE_WORD_H_

// The slow path of application dispatch tables, as pure functions of the
// table's word and the mask, and its test seam. Not installed.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace zem {
namespace internal {

// The word a table of `compiled_slots` should hold while the mask is `mask`:
// a choice active where the mask holds its slot, else dormant;
// `compiled_slots` (untuned) for a word that holds no state.
int64_t SettledWord(int64_t word, int64_t mask, int64_t compiled_slots);

// The slot a call runs for a settled `word` and `mask`: the choice's where
// the mask holds it, else the best compiled slot the mask holds (the
// fallback's at worst).
size_t SlotToRun(int64_t word, int64_t mask, int64_t compiled_slots);

// A seam for white-box tests: when set, ResolveTableSlot calls it with the
// mask it settles the word for, between reading the word and storing the
// settled one. Null otherwise.
using TableWordHook = void (*)(int64_t mask);
extern std::atomic<TableWordHook> table_word_hook_for_test
    __attribute__((visibility("hidden")));

}  // namespace internal
}  // namespace zem

#endif  // ZEM_INTERNAL_TABLE_WORD_H_

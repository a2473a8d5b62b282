#include "zem/dispatch_queries.h"

#include "zem/internal/target_detect.h"

namespace zem {
namespace {

// What each compiled target answers, one row per variant.
struct Variant {
  int64_t target;
  size_t vector_bytes;
  bool integer64;
  bool float16;
  bool float64;
};
//                              target                   bytes  i64   f16    f64
constexpr Variant kScalable2Bytes16{kTargetScalable2Bytes16, 16, true, true,
                                    true};
constexpr Variant kAdvSimdDotBf16{kTargetAdvSimdDotBf16, 16, true, true, true};
constexpr Variant kAdvSimdAes{kTargetAdvSimdAes, 16, true, false, true};
constexpr Variant kAdvSimd{kTargetAdvSimd, 16, true, false, true};
constexpr Variant kFallback{kTargetFallback, 16, true, false, true};

// One function per query and variant, returning the variant's constant.
template <const Variant& kVariant>
struct Answers {
  static int64_t DispatchedTarget() { return kVariant.target; }
  static size_t VectorBytes() { return kVariant.vector_bytes; }
  static bool HaveInteger64() { return kVariant.integer64; }
  static bool HaveFloat16() { return kVariant.float16; }
  static bool HaveFloat64() { return kVariant.float64; }
};

constexpr size_t kNumSlots = 17;

// The dispatch table of query `Query`: slot 0 is the initialiser, the compiled
// slots hold the variants, and every other slot is null (never selected,
// because lookups are restricted to kCompiledSlots).
template <typename Result, Result (*const (&kTable)[kNumSlots])()>
Result Initialise() {
  const int64_t word = InitChosenTarget();
  // Reload rather than reuse the stored value, so that a newer mask wins; if
  // the reload finds the mask not initialised (invalidated again meanwhile,
  // or nothing stored while a reconfiguration is in progress), the word of
  // the detection just made answers.
  size_t slot = internal::chosen_target.mask.SlotIndex(kCompiledSlots);
  if (slot == 0) slot = ChosenTargetMask::SlotOfWord(word, kCompiledSlots);
  return kTable[slot]();
}

// The hot path: one acquire load, the slot mask, a trailing-zero count, one
// table load and an indirect tail call. Loading the entry straight into x16
// (the register GCC uses for indirect tail calls) saves a register move.
template <typename Result, Result (*const (&kTable)[kNumSlots])()>
Result Dispatch() {
  register Result (*variant)() asm("x16") =
      kTable[internal::chosen_target.mask.SlotIndex(kCompiledSlots)];
  asm("" : "+r"(variant));
  return variant();
}

#define ZEM_DISPATCH_TABLE(Result, Query)              \
  extern Result (*const k##Query##Table[kNumSlots])(); \
  Result (*const k##Query##Table[kNumSlots])() = {     \
      &Initialise<Result, k##Query##Table>,            \
      nullptr,                                         \
      nullptr,                                         \
      nullptr,                                         \
      &Answers<kScalable2Bytes16>::Query, /* 4 */      \
      nullptr,                                         \
      nullptr,                                         \
      nullptr,                                         \
      nullptr,                                         \
      nullptr,                                         \
      nullptr,                                         \
      nullptr,                                         \
      &Answers<kAdvSimdDotBf16>::Query, /* 12 */       \
      nullptr,                                         \
      &Answers<kAdvSimdAes>::Query, /* 14 */           \
      &Answers<kAdvSimd>::Query,    /* 15 */           \
      &Answers<kFallback>::Query,   /* 16 */           \
  }

ZEM_DISPATCH_TABLE(int64_t, DispatchedTarget);
ZEM_DISPATCH_TABLE(size_t, VectorBytes);
ZEM_DISPATCH_TABLE(bool, HaveInteger64);
ZEM_DISPATCH_TABLE(bool, HaveFloat16);
ZEM_DISPATCH_TABLE(bool, HaveFloat64);

#undef ZEM_DISPATCH_TABLE

}  // namespace

int64_t DispatchedTarget() {
  return Dispatch<int64_t, kDispatchedTargetTable>();
}
size_t VectorBytes() { return Dispatch<size_t, kVectorBytesTable>(); }
bool HaveInteger64() { return Dispatch<bool, kHaveInteger64Table>(); }
bool HaveFloat16() { return Dispatch<bool, kHaveFloat16Table>(); }
bool HaveFloat64() { return Dispatch<bool, kHaveFloat64Table>(); }

}  // namespace zem

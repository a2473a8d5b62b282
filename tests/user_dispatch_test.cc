// Application dispatch tables (zem/dispatch.h) against the shared object.
// Built as a non-PIE executable: the case where a directly addressed mask
// would be copied into the executable and split from the library's.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/answer_table.h"
#include "tests/support/concurrent_calls.h"
#include "tests/support/warnings.h"
#include "zem/dispatch.h"
#include "zem/dispatch_queries.h"
#include "zem/target_detect.h"

namespace {

using namespace zem;  // NOLINT: the target constants

using zem_test::AnswerTable;

// A variant of every target that may have one, listed worst first.
using FullTable =
    AnswerTable<kTargetFallback, kTargetAdvSimd, kTargetAdvSimdAes,
                kTargetAdvSimdDotBf16, kTargetScalable, kTargetScalable2,
                kTargetScalableBytes32, kTargetScalable2Bytes16>;

// Variants for targets the library's own tables skip and some they have.
using SparseTable = AnswerTable<kTargetFallback, kTargetAdvSimd,
                                kTargetAdvSimdDotBf16, kTargetScalable>;

// Leaves the process as it found it: detection on, nothing disabled.
class UserDispatchTest : public testing::Test {
 protected:
  void TearDown() override {
    SetSupportedTargetsForTest(0);
    DisableTargets(0);
  }
};

TEST_F(UserDispatchTest, TablesReadTheLibrarysMask) {
  EXPECT_EQ(&internal::SharedChosenTarget(), &GetChosenTarget());
  SetSupportedTargetsForTest(0x6000000034000000);
  EXPECT_EQ(SparseTable::Call(), kTargetAdvSimdDotBf16);
  // The table's initialiser stored the mask the library's queries use.
  EXPECT_EQ(GetChosenTarget().Word(), 0x1D000);
  // Overwritten behind the table's back: an initialised table does not detect
  // again, it follows the mask.
  GetChosenTarget().StoreFromTargets(kTargetAdvSimd);
  EXPECT_EQ(SparseTable::Call(), kTargetAdvSimd);
  EXPECT_EQ(DispatchedTarget(), kTargetAdvSimd);
}

// Every variant target has a slot of its own, and the slot is the one
// ChosenTargetMask::StoreFromTargets gives that target.
constexpr bool SlotsAreDistinct() {
  int64_t seen = 0;
  for (const TargetName& t : kTargetNames) {
    const int slot = internal::VariantSlot(t.target);
    if (t.target == kTargetFallbackLast) continue;
    if (slot < 1 || (seen & (int64_t{1} << slot)) != 0) return false;
    if (t.target != kTargetFallback &&
        ((t.target >> 14) & 0xFFFE) != (int64_t{1} << slot)) {
      return false;
    }
    seen |= int64_t{1} << slot;
  }
  return true;
}
static_assert(SlotsAreDistinct(), "each variant target needs its own slot");

TEST_F(UserDispatchTest, EveryTargetHasItsSlot) {
  static_assert(FullTable::kCompiledSlots == 0x1D631);
  static_assert(FullTable::kTargets == 0x20000000358C0000);
  for (const TargetName& t : kTargetNames) {
    SetSupportedTargetsForTest(t.target);
    // kTargetFallbackLast has no variant; the fallback is always allowed.
    const int64_t want =
        t.target == kTargetFallbackLast ? kTargetFallback : t.target;
    EXPECT_EQ(FullTable::Target(), want) << t.name;
    EXPECT_EQ(FullTable::Call(), want) << t.name;
  }
  // Disabling the best supported target each time walks down the list.
  SetSupportedTargetsForTest(0x6000000035880000 | kTargetScalable2Bytes16);
  int64_t disabled = 0;
  for (const TargetName& t : kTargetNames) {
    if (t.target == kTargetFallbackLast) break;
    DisableTargets(disabled);
    EXPECT_EQ(FullTable::Call(), t.target) << t.name;
    disabled |= t.target;
  }
}

TEST_F(UserDispatchTest, BestTargetWithAVariantWins) {
  struct Case {
    int64_t supported;
    int64_t sparse;  // SparseTable's choice
  } cases[] = {
      {0x6000000035800000, kTargetScalable},        // max
      {0x6000000035840000, kTargetScalable},        // max, 16-byte vectors
      {0x6000000034000000, kTargetAdvSimdDotBf16},  // max,sve=off
      {0x6000000031000000, kTargetScalable},        // a64fx
      {0x6000000030000000, kTargetAdvSimd},         // cortex-a72
      {kTargetScalable2 | kTargetAdvSimdAes, kTargetFallback},
      {kTargetFallback, kTargetFallback},
  };
  for (const Case& c : cases) {
    SetSupportedTargetsForTest(c.supported);
    EXPECT_EQ(GetChosenTarget().Word(), 1);
    EXPECT_EQ(SparseTable::Call(), c.sparse) << std::hex << c.supported;
    EXPECT_EQ(SparseTable::Target(), c.sparse) << std::hex << c.supported;
  }
}

TEST_F(UserDispatchTest, ReconfigurationReinitialises) {
  SetSupportedTargetsForTest(0x6000000035800000);
  EXPECT_EQ(SparseTable::Call(), kTargetScalable);
  DisableTargets(kTargetScalable);
  EXPECT_EQ(GetChosenTarget().Word(), 1);
  EXPECT_EQ(SparseTable::Call(), kTargetAdvSimdDotBf16);
  DisableTargets(0);
  SetSupportedTargetsForTest(0x6000000030000000);
  EXPECT_EQ(GetChosenTarget().Word(), 1);
  // Target() initialises as Call would.
  EXPECT_EQ(SparseTable::Target(), kTargetAdvSimd);
  EXPECT_EQ(GetChosenTarget().Word(), 0x1C000);
}

// Arguments and results pass through unchanged, through the initialiser and
// through the initialised path alike.
namespace scaled {
int64_t Fallback(int64_t x, const std::string& s, double* out) {
  *out = 0.5;
  return x * 10 + static_cast<int64_t>(s.size());
}
int64_t AdvSimd(int64_t x, const std::string& s, double* out) noexcept {
  *out = 1.5;
  return x * 100 + static_cast<int64_t>(s.size());
}
}  // namespace scaled

TEST_F(UserDispatchTest, ArgumentsAndResultsPassThrough) {
  using Table = DispatchTable<int64_t(int64_t, const std::string&, double*),
                              Variant<kTargetFallback, &scaled::Fallback>,
                              Variant<kTargetAdvSimd, &scaled::AdvSimd>>;
  const std::string text = "abc";
  for (int64_t supported : {kTargetFallback, kTargetAdvSimd}) {
    SetSupportedTargetsForTest(supported);
    const bool simd = supported == kTargetAdvSimd;
    for (int call = 0; call < 2; ++call) {  // initialiser, then direct
      double out = 0.0;
      EXPECT_EQ(Table::Call(7, text, &out), simd ? 703 : 73);
      EXPECT_EQ(out, simd ? 1.5 : 0.5);
    }
  }
}

// Several threads call while another keeps reconfiguring: every answer is a
// variant that some configuration selects.
TEST_F(UserDispatchTest, ConcurrentCallsAndReconfiguration) {
  const int64_t overrides[] = {0x6000000035800000, 0x6000000034000000,
                               0x6000000030000000, kTargetFallback, 0};
  zem_test::CallWhileReconfiguring(
      [] {
        const int64_t target = SparseTable::Call();
        EXPECT_NE(target & SparseTable::kTargets, 0) << std::hex << target;
        EXPECT_EQ(target & (target - 1), 0) << std::hex << target;
      },
      [&] {
        for (int i = 0; i < 3000; ++i) {
          SetSupportedTargetsForTest(overrides[i % 5]);
          DisableTargets(i % 3 == 0 ? kTargetScalable : 0);
        }
        // The last configuration, set while callers may still be
        // initialising: once they are done, every table answers from it.
        SetSupportedTargetsForTest(0x6000000030000000);
        DisableTargets(0);
      });
  EXPECT_EQ(SparseTable::Call(), SparseTable::Target());
  EXPECT_EQ(SparseTable::Target(), kTargetAdvSimd);
}

// ---------------------------------------------------------------------------
// ForEachSupportedVariant

struct VariantRun {
  int64_t target, called, reported, supported;
};

std::vector<VariantRun> RunAll() {
  std::vector<VariantRun> runs;
  ForEachSupportedVariant<SparseTable>([&](int64_t target) {
    runs.push_back({target, SparseTable::Call(), SparseTable::Target(),
                    SupportedTargets()});
  });
  return runs;
}

TEST_F(UserDispatchTest, EachSupportedVariantRunsOnce) {
  SetSupportedTargetsForTest(0x6000000035800000);
  const std::vector<VariantRun> runs = RunAll();
  const int64_t want[] = {kTargetScalable, kTargetAdvSimdDotBf16,
                          kTargetAdvSimd, kTargetFallback};
  ASSERT_EQ(runs.size(), 4u);
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].target, want[i]);
    EXPECT_EQ(runs[i].called, want[i]);
    EXPECT_EQ(runs[i].reported, want[i]);
    // Capped: the best supported target is the one under test.
    EXPECT_EQ(runs[i].supported & -runs[i].supported, want[i]);
  }
  // The library's own tables are capped as well.
  ForEachSupportedVariant<SparseTable>([](int64_t target) {
    if (target == kTargetAdvSimd) {
      EXPECT_EQ(DispatchedTarget(), target);
    }
  });
}

TEST_F(UserDispatchTest, VariantsOfUnsupportedOrDisabledTargetsDoNotRun) {
  struct Case {
    int64_t supported, disabled;
    std::vector<int64_t> targets;
  } cases[] = {
      {0x6000000030000000, 0, {kTargetAdvSimd, kTargetFallback}},
      {0x6000000035800000,
       kTargetScalable | kTargetAdvSimdDotBf16,
       {kTargetAdvSimd, kTargetFallback}},
      // Dispatch always allows the fallback, also when the set lacks it.
      {kTargetScalableBytes32, 0, {kTargetFallback}},
      // Everything disabled leaves kTargetAdvSimd.
      {0x6000000035800000, -1, {kTargetAdvSimd, kTargetFallback}},
  };
  for (const Case& c : cases) {
    SetSupportedTargetsForTest(c.supported);
    DisableTargets(c.disabled);
    std::vector<int64_t> targets;
    for (const VariantRun& r : RunAll()) {
      targets.push_back(r.target);
      EXPECT_EQ(r.called, r.target);
    }
    EXPECT_EQ(targets, c.targets) << std::hex << c.supported;
  }
}

// The program's configuration is never changed: f sees its disabled set and
// test override, and the cap only in SupportedTargets(). Afterwards the cap
// before the call is back, also after an exception, and a reconfiguration
// that f made stays. A call inside f runs within f's cap and puts it back.
TEST_F(UserDispatchTest, OnlyTheCapChanges) {
  struct Config {
    int64_t override_targets, disabled;
  };
  const Config configs[] = {
      {0x6000000035800000, kTargetAdvSimdDotBf16},
      {0, 0},
      {0, kTargetScalable | kTargetScalable2},
      {kTargetFallback, 0},
  };
  for (const Config& c : configs) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << c.override_targets << " " << c.disabled);
    SetSupportedTargetsForTest(c.override_targets);
    DisableTargets(c.disabled);
    const int64_t supported = SupportedTargets();
    const int64_t before = SparseTable::Call();
    std::vector<int64_t> outer, inner;
    ForEachSupportedVariant<SparseTable>([&](int64_t target) {
      EXPECT_EQ(GetSupportedTargetsForTest(), c.override_targets);
      EXPECT_EQ(GetDisabledTargets(), c.disabled);
      outer.push_back(target);
      if (outer.size() != 1) return;
      ForEachSupportedVariant<SparseTable>(
          [&](int64_t t) { inner.push_back(t); });
      EXPECT_EQ(SparseTable::Call(), target);
    });
    EXPECT_EQ(inner, outer);
    EXPECT_EQ(CapSupportedTargets(0), 0);
    EXPECT_EQ(SupportedTargets(), supported);
    EXPECT_EQ(SparseTable::Call(), before);
    EXPECT_THROW(ForEachSupportedVariant<SparseTable>([&](int64_t) {
                   DisableTargets(kTargetAdvSimd);
                   throw std::runtime_error("stop");
                 }),
                 std::runtime_error);
    EXPECT_EQ(CapSupportedTargets(0), 0);
    EXPECT_EQ(GetSupportedTargetsForTest(), c.override_targets);
    EXPECT_EQ(GetDisabledTargets(), kTargetAdvSimd);
    EXPECT_EQ(SparseTable::Call(), SparseTable::Target());
    EXPECT_NE(SparseTable::Call(), kTargetAdvSimd);
  }
}

// ---------------------------------------------------------------------------
// DisableTargetsFromEnvironment

// Every target of kTargetNames, as a processor with all of them would have.
constexpr int64_t kEveryTarget = 0x60000000358C0000;

// 100 kB of "x,": 51,200 unknown items.
const std::string kManyUnknown = [] {
  std::string value;
  for (int i = 0; i < 51200; ++i) value += "x,";
  return value;
}();

// The warning names the targets an item may name, best first.
std::string Unknown(const std::string& item) {
  return "ZEM_DISABLE_TARGETS: unknown target '" + item +
         "' ignored (targets: Scalable2Bytes16, ScalableBytes32, Scalable2, "
         "Scalable, AdvSimdDotBf16, AdvSimdAes, AdvSimd, Fallback, "
         "FallbackLast; or a 0x mask of their bits)";
}
std::string NoTarget(const std::string& bits, const std::string& item) {
  return "ZEM_DISABLE_TARGETS: bits " + bits + " of '" + item +
         "' name no target, ignored";
}
std::string More(const std::string& count) {
  return "ZEM_DISABLE_TARGETS: items that name no target, beyond those "
         "shown: " +
         count + " (ignored)";
}
const char kNoneLeft[] =
    "ZEM_DISABLE_TARGETS: no supported target is left enabled; AdvSimd is "
    "used anyway";

// What the README promises, case by case, on a processor with every target.
TEST_F(UserDispatchTest, DisableTargetsFromEnvironment) {
  struct Case {
    const char* value;  // null: unset
    int64_t already_disabled;
    int64_t returned;
    int64_t disabled;   // afterwards
    int64_t supported;  // afterwards
    std::vector<std::string> warnings;
  } cases[] = {
      {nullptr,
       kTargetAdvSimdAes,
       0,
       kTargetAdvSimdAes,
       kEveryTarget & ~kTargetAdvSimdAes,
       {}},
      {"",
       kTargetAdvSimdAes,
       0,
       kTargetAdvSimdAes,
       kEveryTarget & ~kTargetAdvSimdAes,
       {}},
      // Exactly the named targets: Scalable2 and the length targets stay.
      {"Scalable",
       0,
       kTargetScalable,
       kTargetScalable,
       kEveryTarget & ~kTargetScalable,
       {}},
      {"Scalable2,AdvSimdDotBf16",
       0,
       kTargetScalable2 | kTargetAdvSimdDotBf16,
       kTargetScalable2 | kTargetAdvSimdDotBf16,
       kEveryTarget & ~(kTargetScalable2 | kTargetAdvSimdDotBf16),
       {}},
      // Blanks and line ends, letter case, empty items, repeated names.
      {" scalable , ,ADVSIMDAES,Scalable \r\n",
       0,
       kTargetScalable | kTargetAdvSimdAes,
       kTargetScalable | kTargetAdvSimdAes,
       kEveryTarget & ~(kTargetScalable | kTargetAdvSimdAes),
       {}},
      {"Scalable\n",
       0,
       kTargetScalable,
       kTargetScalable,
       kEveryTarget & ~kTargetScalable,
       {}},
      {"\tAdvSimdAes\r",
       0,
       kTargetAdvSimdAes,
       kTargetAdvSimdAes,
       kEveryTarget & ~kTargetAdvSimdAes,
       {}},
      {"0x4000000",
       0,
       kTargetAdvSimdDotBf16,
       kTargetAdvSimdDotBf16,
       kEveryTarget & ~kTargetAdvSimdDotBf16,
       {}},
      {"0X1800000,AdvSimdAes",
       0,
       0x11800000,
       0x11800000,
       kEveryTarget & ~0x11800000,
       {}},
      // Added to what the application disabled, never enabling anything.
      {"Scalable",
       kTargetAdvSimdAes,
       kTargetScalable,
       kTargetScalable | kTargetAdvSimdAes,
       kEveryTarget & ~(kTargetScalable | kTargetAdvSimdAes),
       {}},
      {"0x0",
       kTargetAdvSimdAes,
       0,
       kTargetAdvSimdAes,
       kEveryTarget & ~kTargetAdvSimdAes,
       {}},
      // Unknown items: a warning each, the rest still apply.
      {"NoSuchTarget", 0, 0, 0, kEveryTarget, {Unknown("NoSuchTarget")}},
      {"Scalable,NoSuchTarget,AdvSimdAe,0xZZ,0x,Fallback",
       0,
       kTargetScalable | kTargetFallback,
       kTargetScalable | kTargetFallback,
       kEveryTarget & ~(kTargetScalable | kTargetFallback),
       {Unknown("NoSuchTarget"), Unknown("AdvSimdAe"), Unknown("0xZZ"),
        Unknown("0x")}},
      // More than 64 bits is not a mask.
      {"0x10000000000000000",
       0,
       0,
       0,
       kEveryTarget,
       {Unknown("0x10000000000000000")}},
      // Mask bits that name no target: a warning; the other bits apply.
      {"0x1", 0, 0, 0, kEveryTarget, {NoTarget("0x1", "0x1")}},
      {"0xFFFF", 0, 0, 0, kEveryTarget, {NoTarget("0xffff", "0xFFFF")}},
      {"0x8000000000000000",
       0,
       0,
       0,
       kEveryTarget,
       {NoTarget("0x8000000000000000", "0x8000000000000000")}},
      {"0x1000001",
       0,
       kTargetScalable,
       kTargetScalable,
       kEveryTarget & ~kTargetScalable,
       {NoTarget("0x1", "0x1000001")}},
      // Four warnings about items, then one with the number of the rest.
      {kManyUnknown.c_str(),
       0,
       0,
       0,
       kEveryTarget,
       {Unknown("x"), Unknown("x"), Unknown("x"), Unknown("x"), More("51196")}},
      {"a,b,0x1,Scalable,c,d",
       0,
       kTargetScalable,
       kTargetScalable,
       kEveryTarget & ~kTargetScalable,
       {Unknown("a"), Unknown("b"), NoTarget("0x1", "0x1"), Unknown("c"),
        More("1")}},
      // Nothing left: AdvSimd anyway, and a warning that says so; also when
      // the value completes what the application disabled.
      {"0x7FFFFFFFFFFFFFFF",
       0,
       kEveryTarget,
       kEveryTarget,
       kTargetAdvSimd,
       {NoTarget("0x1fffffffca73ffff", "0x7FFFFFFFFFFFFFFF"), kNoneLeft}},
      {"Scalable2Bytes16,ScalableBytes32,Scalable2,Scalable,AdvSimdDotBf16,"
       "AdvSimdAes,AdvSimd,Fallback,FallbackLast",
       0,
       kEveryTarget,
       kEveryTarget,
       kTargetAdvSimd,
       {kNoneLeft}},
      {"AdvSimd",
       kEveryTarget & ~kTargetAdvSimd,
       kTargetAdvSimd,
       kEveryTarget,
       kTargetAdvSimd,
       {kNoneLeft}},
      // Everything but AdvSimd: it is left, no warning.
      {"Scalable2Bytes16,ScalableBytes32,Scalable2,Scalable,AdvSimdDotBf16,"
       "AdvSimdAes,Fallback,FallbackLast",
       0,
       kEveryTarget & ~kTargetAdvSimd,
       kEveryTarget & ~kTargetAdvSimd,
       kTargetAdvSimd,
       {}},
  };
  for (const Case& c : cases) {
    const zem_test::WarningRecorder recorder;
    if (c.value == nullptr) {
      unsetenv("ZEM_DISABLE_TARGETS");
    } else {
      setenv("ZEM_DISABLE_TARGETS", c.value, 1);
    }
    SetSupportedTargetsForTest(kEveryTarget);
    DisableTargets(c.already_disabled);
    const std::string where =
        c.value ? std::string(c.value).substr(0, 40) : "(unset)";
    EXPECT_EQ(DisableTargetsFromEnvironment(), c.returned) << where;
    EXPECT_EQ(GetDisabledTargets(), c.disabled) << where;
    EXPECT_EQ(SupportedTargets(), c.supported) << where;
    EXPECT_EQ(zem_test::warnings, c.warnings) << where;
  }
  unsetenv("ZEM_DISABLE_TARGETS");
}

TEST_F(UserDispatchTest, EnvironmentChangesDispatch) {
  SetSupportedTargetsForTest(0x6000000035800000);
  EXPECT_EQ(SparseTable::Call(), kTargetScalable);
  setenv("ZEM_DISABLE_TARGETS", "Scalable", 1);
  EXPECT_EQ(DisableTargetsFromEnvironment(), kTargetScalable);
  unsetenv("ZEM_DISABLE_TARGETS");
  EXPECT_EQ(SparseTable::Call(), kTargetAdvSimdDotBf16);
}

}  // namespace

// A table told which variant to run (zem/tuned_dispatch.h): the word's states
// and what any value of it may run, the choice validated, undone, set aside
// while its target is disabled or unsupported and taken up again, in a
// forked child, across threads (through the library's seams), and left out
// of ForEachSupportedVariant's runs.

#include "zem/tuned_dispatch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/answer_table.h"
#include "tests/support/concurrent_calls.h"
#include "tests/support/warnings.h"
#include "zem/dispatch.h"
#include "zem/dispatch_queries.h"
#include "zem/internal/table_word.h"
#include "zem/internal/target_detect.h"
#include "zem/target_detect.h"

namespace {

using namespace zem;  // NOLINT: the target constants

using zem_test::AnswerTable;

using Table = AnswerTable<kTargetFallback, kTargetAdvSimd,
                          kTargetAdvSimdDotBf16, kTargetScalable>;
constexpr int64_t kSlots = Table::kCompiledSlots;  // slots 0, 10, 12, 15, 16
static_assert(kSlots == 0x19401);

// max: every target up to Scalable2.
constexpr int64_t kMax = 0x6000000035800000;
constexpr int64_t kNoSve = 0x6000000034000000;

int64_t* WordOf() { return internal::TableChoice<Table>::Word(); }
int64_t Word() { return __atomic_load_n(WordOf(), __ATOMIC_SEQ_CST); }
void SetWord(int64_t word) {
  __atomic_store_n(WordOf(), word, __ATOMIC_SEQ_CST);
}

class TunedDispatchTest : public testing::Test {
 protected:
  void SetUp() override { SetSupportedTargetsForTest(kMax); }
  void TearDown() override {
    internal::table_word_hook_for_test.store(nullptr);
    internal::detected_hook_for_test.store(nullptr);
    UndoChoice<Table>();
    SetSupportedTargetsForTest(0);
    DisableTargets(0);
  }
};

// The word's states for a table of slots 0, 10, 12, 15 and 16, against the
// masks of max and of max without SVE (no slot 10).
TEST(TableWord, SettledWordAndSlot) {
  const int64_t max_mask = ChosenTargetMask::WordFromTargets(kMax);
  const int64_t no_sve = ChosenTargetMask::WordFromTargets(kNoSve);
  const int64_t active12 = internal::ActiveWord(12);
  const int64_t active10 = internal::ActiveWord(10);
  const int64_t dormant10 = internal::DormantWord(10);
  struct Case {
    const char* what;
    int64_t word, mask, settled;
    size_t slot;
  } cases[] = {
      {"untuned", kSlots, max_mask, kSlots, 10},
      {"untuned, no SVE", kSlots, no_sve, kSlots, 12},
      {"active", active12, max_mask, active12, 12},
      {"active, fallback", internal::ActiveWord(16), no_sve,
       internal::ActiveWord(16), 16},
      {"active, its target gone", active10, no_sve, dormant10, 12},
      {"dormant", dormant10, no_sve, dormant10, 12},
      {"dormant, its target back", dormant10, max_mask, active10, 10},
      // No state: untuned again.
      {"zero", 0, max_mask, kSlots, 10},
      {"all ones", -1, max_mask, kSlots, 10},
      {"choice of a slot without a variant", internal::ActiveWord(11), max_mask,
       kSlots, 10},
      {"two choices", active12 | active10, max_mask, kSlots, 10},
      {"choice bits with other low bits", (active12 & ~0xFFFFll) | 0x10,
       max_mask, kSlots, 10},
      {"slot 0 as a choice", 1 | int64_t{1} << 32, max_mask, kSlots, 10},
      // A mask of no stored form (outside stores): still a variant.
      {"mask without the fallback", kSlots, 0x2, kSlots, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::SettledWord(c.word, c.mask, kSlots), c.settled)
        << c.what;
    EXPECT_EQ(internal::SlotToRun(c.settled, c.mask, kSlots), c.slot) << c.what;
  }
}

// Whatever a stray write puts into the word: each call runs a variant of the
// table whose target the mask holds, Target() names the one it runs, and
// afterwards the word holds a state or still selects only such variants.
TEST_F(TunedDispatchTest, AnyWordRunsOnlyAllowedVariants) {
  std::mt19937_64 random(35);
  std::vector<int64_t> words = {0,
                                -1,
                                1,
                                0x10000,
                                0x400,
                                0x800,
                                0x1FFFF,
                                internal::ActiveWord(11),
                                int64_t{1} << 63};
  for (int i = 0; i < 2000; ++i) {
    words.push_back(static_cast<int64_t>(random()));
    // Choice-like words: one high bit, any low bits.
    words.push_back(
        static_cast<int64_t>((random() % 17) << 32 | (random() & 0x1FFFF)));
  }
  for (int64_t supported : {kMax, kNoSve, kTargetAdvSimd, kTargetFallback}) {
    SetSupportedTargetsForTest(supported);
    const int64_t allowed = (supported | kTargetFallback) & Table::kTargets;
    for (int64_t word : words) {
      SetWord(word);
      for (int call = 0; call < 2; ++call) {
        const int64_t ran = Table::Call();
        ASSERT_NE(ran & allowed, 0) << std::hex << word << " " << supported;
        ASSERT_EQ(ran & (ran - 1), 0) << std::hex << word;
        ASSERT_EQ(Table::Target(), ran) << std::hex << word;
      }
    }
  }
}

TEST_F(TunedDispatchTest, ChooseUndoAndRead) {
  EXPECT_EQ(Table::Target(), kTargetScalable);
  EXPECT_EQ(ChosenVariant<Table>(), 0);
  for (int64_t target : {kTargetAdvSimd, kTargetFallback, kTargetAdvSimdDotBf16,
                         kTargetScalable}) {
    EXPECT_TRUE(ChooseVariant<Table>(target));
    EXPECT_EQ(ChosenVariant<Table>(), target);
    EXPECT_EQ(Table::Call(), target);
    EXPECT_EQ(Table::Target(), target);
  }
  UndoChoice<Table>();
  EXPECT_EQ(Word(), kSlots);
  EXPECT_EQ(ChosenVariant<Table>(), 0);
  EXPECT_EQ(Table::Call(), kTargetScalable);
}

TEST_F(TunedDispatchTest, RefusedChoicesChangeNothing) {
  struct Case {
    int64_t supported, disabled, target;
    const char* message;  // null: accepted
  } cases[] = {
      {kMax, 0, kTargetAdvSimdAes,
       "ChooseVariant(AdvSimdAes): the table has no variant of it; the table "
       "is left as it was"},
      {kMax, kTargetAdvSimdDotBf16, kTargetAdvSimdDotBf16,
       "ChooseVariant(AdvSimdDotBf16): disabled here; the table is left as it "
       "was"},
      {kNoSve, 0, kTargetScalable,
       "ChooseVariant(Scalable): not supported here; the table is left as it "
       "was"},
      {kMax, 0, kTargetFallbackLast,
       "ChooseVariant(FallbackLast): not a target of a variant; the table is "
       "left as it was"},
      {kMax, 0, 3,
       "ChooseVariant(?): not a target of a variant; the table is left as it "
       "was"},
      // The fallback, always allowed by dispatch, also when "disabled".
      {kTargetAdvSimd, kTargetFallback, kTargetFallback, nullptr},
      // Everything disabled leaves AdvSimd running, but it is disabled.
      {kMax, -1, kTargetAdvSimd,
       "ChooseVariant(AdvSimd): disabled here; the table is left as it was"},
  };
  for (const Case& c : cases) {
    const zem_test::WarningRecorder recorder;
    SetSupportedTargetsForTest(c.supported);
    DisableTargets(c.disabled);
    ASSERT_TRUE(ChooseVariant<Table>(kTargetFallback));
    const int64_t before = Word();
    EXPECT_EQ(ChooseVariant<Table>(c.target), c.message == nullptr);
    if (c.message == nullptr) {
      EXPECT_TRUE(zem_test::warnings.empty());
    } else {
      EXPECT_EQ(zem_test::warnings, std::vector<std::string>{c.message});
      EXPECT_EQ(Word(), before);
    }
    DisableTargets(0);
  }
}

// A choice whose target is disabled or unsupported gives way to dispatch by
// targets on the next call, and comes back with its target; the choice is
// kept meanwhile.
TEST_F(TunedDispatchTest, ChoiceFollowsTheConfiguration) {
  ASSERT_TRUE(ChooseVariant<Table>(kTargetAdvSimdDotBf16));
  EXPECT_EQ(Table::Call(), kTargetAdvSimdDotBf16);
  struct Step {
    const char* what;
    void (*reconfigure)();
    int64_t runs;
    int64_t word;
  } steps[] = {
      {"disabled", [] { DisableTargets(kTargetAdvSimdDotBf16); },
       kTargetScalable, internal::DormantWord(12)},
      {"enabled again", [] { DisableTargets(0); }, kTargetAdvSimdDotBf16,
       internal::ActiveWord(12)},
      {"not supported", [] { SetSupportedTargetsForTest(0x6000000030000000); },
       kTargetAdvSimd, internal::DormantWord(12)},
      {"supported again", [] { SetSupportedTargetsForTest(kNoSve); },
       kTargetAdvSimdDotBf16, internal::ActiveWord(12)},
      // Capped below it, as ForEachSupportedVariant caps.
      {"capped", [] { SetSupportedTargetsForTest(kTargetAdvSimd); },
       kTargetAdvSimd, internal::DormantWord(12)},
  };
  for (const Step& s : steps) {
    s.reconfigure();
    EXPECT_EQ(Table::Call(), s.runs) << s.what;
    EXPECT_EQ(Word(), s.word) << s.what;
    EXPECT_EQ(Table::Target(), s.runs) << s.what;
    EXPECT_EQ(Table::Call(), s.runs) << s.what;
    EXPECT_EQ(ChosenVariant<Table>(), kTargetAdvSimdDotBf16) << s.what;
  }
}

// The choice comes back with its target whichever call stores the mask
// first: here the library's own query, before the table's next call.
TEST_F(TunedDispatchTest, ChoiceComesBackWhoeverStoresTheMask) {
  ASSERT_TRUE(ChooseVariant<Table>(kTargetAdvSimdDotBf16));
  DisableTargets(kTargetAdvSimdDotBf16);
  EXPECT_EQ(Table::Call(), kTargetScalable);
  DisableTargets(0);
  DispatchedTarget();
  EXPECT_EQ(Table::Call(), kTargetAdvSimdDotBf16);
  EXPECT_EQ(Word(), internal::ActiveWord(12));
}

// An active word whose target a store behind the library's back removed from
// the mask reaches the initialiser, which dispatches by targets.
TEST_F(TunedDispatchTest, OutsideStoreOfTheMask) {
  ASSERT_TRUE(ChooseVariant<Table>(kTargetAdvSimdDotBf16));
  EXPECT_EQ(Table::Call(), kTargetAdvSimdDotBf16);
  GetChosenTarget().StoreFromTargets(kTargetAdvSimd);
  EXPECT_EQ(Table::Call(), kTargetAdvSimd);
  EXPECT_EQ(Word(), internal::DormantWord(12));
}

// ---------------------------------------------------------------------------
// Threads, through the seams.

// A reconfiguration that another thread completes, and dispatches after,
// while a call settles the word for the mask before it: the call looks at
// the mask again and settles the word for the newer one. (Without that, the
// table would stay dormant with its target back in the mask.)
TEST_F(TunedDispatchTest, SettlingRacesAReconfiguration) {
  ASSERT_TRUE(ChooseVariant<Table>(kTargetAdvSimdDotBf16));
  DisableTargets(kTargetAdvSimdDotBf16);
  static std::vector<int64_t> answers;
  static int hooked;
  answers.clear();
  hooked = 0;
  internal::table_word_hook_for_test.store([](int64_t mask) {
    if (hooked++ != 0 || (mask & 0x1000) != 0) return;
    std::thread([] {
      DisableTargets(0);
      answers.push_back(Table::Call());
    }).join();
  });
  // It settled the word for the mask without the target (dormant); the
  // setter returned meanwhile, so this call runs the choice.
  EXPECT_EQ(Table::Call(), kTargetAdvSimdDotBf16);
  EXPECT_EQ(hooked, 3);
  internal::table_word_hook_for_test.store(nullptr);
  EXPECT_EQ(answers, std::vector<int64_t>{kTargetAdvSimdDotBf16});
  EXPECT_EQ(Word(), internal::ActiveWord(12));
  EXPECT_EQ(Table::Call(), kTargetAdvSimdDotBf16);
}

// DisableTargets of the chosen target on another thread, landing while a call
// initialises the mask (the stale-mask method): no call that starts after
// the setter returned runs the disabled target.
TEST_F(TunedDispatchTest, DisabledDuringDetectionNeverRuns) {
  ASSERT_TRUE(ChooseVariant<Table>(kTargetAdvSimdDotBf16));
  SetSupportedTargetsForTest(kNoSve);
  static std::vector<int64_t> answers;
  static int detections;
  answers.clear();
  detections = 0;
  internal::detected_hook_for_test.store([](int64_t) {
    if (detections++ != 0) return;
    std::thread([] {
      DisableTargets(kTargetAdvSimdDotBf16);
      answers.push_back(Table::Call());
    }).join();
  });
  const int64_t first = Table::Call();
  internal::detected_hook_for_test.store(nullptr);
  EXPECT_EQ(answers, std::vector<int64_t>{kTargetAdvSimd});
  EXPECT_EQ(first, kTargetAdvSimd);
  EXPECT_EQ(Table::Call(), kTargetAdvSimd);
  DisableTargets(0);
  EXPECT_EQ(Table::Call(), kTargetAdvSimdDotBf16);
}

// Callers on several threads while another keeps choosing, undoing and
// reconfiguring: every answer is a variant the configuration of some moment
// allowed, never one unsupported in all of them.
TEST_F(TunedDispatchTest, ConcurrentChoicesAndCalls) {
  SetSupportedTargetsForTest(kNoSve);
  bool chosen = false;
  zem_test::CallWhileReconfiguring(
      [] {
        const int64_t target = Table::Call();
        EXPECT_NE(target, kTargetScalable);
        EXPECT_NE(target & Table::kTargets, 0) << std::hex << target;
      },
      [&] {
        for (int i = 0; i < 2000; ++i) {
          ChooseVariant<Table>(i % 2 ? kTargetAdvSimd : kTargetFallback);
          DisableTargets(i % 3 == 0 ? kTargetAdvSimdDotBf16 : 0);
          if (i % 5 == 0) UndoChoice<Table>();
        }
        chosen = ChooseVariant<Table>(kTargetAdvSimd);
        DisableTargets(0);
      });
  ASSERT_TRUE(chosen);
  EXPECT_EQ(Table::Call(), kTargetAdvSimd);
}

// ---------------------------------------------------------------------------
// fork(): a child of a parent that disabled the chosen target, and a child
// that disables it itself, run dispatch's own choice; one that enables it
// again runs the choice. (Each fork under the AddressSanitizer build's
// emulation takes seconds: not there.)
#if !defined(__SANITIZE_ADDRESS__)
int64_t InChild(void (*before)()) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (before != nullptr) before();
    const int64_t answer = Table::Call();
    _exit(write(fds[1], &answer, sizeof answer) == sizeof answer ? 0 : 1);
  }
  close(fds[1]);
  int64_t answer = -1;
  if (pid < 0 || read(fds[0], &answer, sizeof answer) != sizeof answer) {
    answer = -1;
  }
  close(fds[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return answer;
}

TEST_F(TunedDispatchTest, ForkedChild) {
  ASSERT_TRUE(ChooseVariant<Table>(kTargetAdvSimdDotBf16));
  EXPECT_EQ(InChild(nullptr), kTargetAdvSimdDotBf16);
  EXPECT_EQ(InChild([] { DisableTargets(kTargetAdvSimdDotBf16); }),
            kTargetScalable);
  DisableTargets(kTargetAdvSimdDotBf16);
  EXPECT_EQ(InChild(nullptr), kTargetScalable);
  EXPECT_EQ(InChild([] { DisableTargets(0); }), kTargetAdvSimdDotBf16);
  EXPECT_EQ(Table::Call(), kTargetScalable);
}
#endif

// ForEachSupportedVariant runs each variant, a choice notwithstanding, and
// leaves the choice as it was.
TEST_F(TunedDispatchTest, ForEachSupportedVariantRunsUntuned) {
  ASSERT_TRUE(ChooseVariant<Table>(kTargetAdvSimd));
  std::vector<int64_t> ran;
  ForEachSupportedVariant<Table>([&](int64_t target) {
    EXPECT_EQ(Table::Target(), target);
    ran.push_back(Table::Call());
  });
  EXPECT_EQ(ran, (std::vector<int64_t>{kTargetScalable, kTargetAdvSimdDotBf16,
                                       kTargetAdvSimd, kTargetFallback}));
  EXPECT_EQ(ChosenVariant<Table>(), kTargetAdvSimd);
  EXPECT_EQ(Table::Call(), kTargetAdvSimd);
}

}  // namespace

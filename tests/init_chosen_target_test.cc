// A reconfiguration that completes while a dispatch initialiser detects is
// not lost. The window between detection and the store of the mask is a few
// instructions wide, so the test opens it through the initialiser's test seam
// and runs the setter there, on another thread, to completion.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "zem/dispatch_queries.h"
#include "zem/internal/target_detect.h"
#include "zem/target_detect.h"

namespace {

using namespace zem;  // NOLINT: the target constants

using Setter = void (*)();

// The setters still to run, one per detection, and what detection returned.
std::vector<Setter> pending;
std::vector<int64_t> detected;

void RunPendingSetter(int64_t targets) {
  detected.push_back(targets);
  if (pending.empty()) return;
  const Setter setter = pending.front();
  pending.erase(pending.begin());
  std::thread(setter).join();
}

constexpr int64_t kAll = 0x6000000034000000;  // slot 12 and below
constexpr int64_t kNoDot = 0x6000000030000000;

class InitChosenTargetTest : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    internal::detected_hook_for_test.store(nullptr);
    internal::reconfiguring_hook_for_test.store(nullptr);
    SetSupportedTargetsForTest(0);
    DisableTargets(0);
  }

  // Every target up to slot 12, the mask not initialised, the seam set.
  static void Reset() {
    SetSupportedTargetsForTest(kAll);
    DisableTargets(0);
    pending.clear();
    detected.clear();
    internal::detected_hook_for_test.store(&RunPendingSetter);
  }
};

TEST_F(InitChosenTargetTest, SetterDuringDetectionIsNotLost) {
  struct Case {
    const char* what;
    std::vector<Setter> during_detection;
    std::vector<int64_t> detected;
    int64_t stored_mask;
    int64_t answer;
  } cases[] = {
      {"DisableTargets",
       {[] { DisableTargets(kTargetAdvSimdDotBf16); }},
       {kAll, kNoDot},
       0x1C000,
       kTargetAdvSimdAes},
      {"SetSupportedTargetsForTest",
       {[] { SetSupportedTargetsForTest(kNoDot); }},
       {kAll, kNoDot},
       0x1C000,
       kTargetAdvSimdAes},
      // Detection repeats for as long as reconfigurations land during it.
      {"two in a row",
       {[] { DisableTargets(kTargetAdvSimdDotBf16); },
        [] { DisableTargets(kTargetAdvSimdDotBf16 | kTargetAdvSimdAes); }},
       {kAll, kNoDot, 0x6000000020000000},
       0x18000,
       kTargetAdvSimd},
      // Stores of the mask alone, as code built outside the library makes
      // them: one that lands during detection stands, and one that puts back
      // the very word the initialiser loaded does not hide the reconfiguration
      // before it.
      {"outside store",
       {[] { GetChosenTarget().StoreFromTargets(kTargetAdvSimd); }},
       {kAll},
       0x18000,
       kTargetAdvSimd},
      {"outside invalidation after a setter",
       {[] {
         DisableTargets(kTargetAdvSimdDotBf16);
         GetChosenTarget().Invalidate();
       }},
       {kAll, kNoDot},
       0x1C000,
       kTargetAdvSimdAes},
  };
  for (const Case& c : cases) {
    Reset();
    pending = c.during_detection;
    const int64_t first = DispatchedTarget();
    EXPECT_TRUE(pending.empty()) << c.what;
    EXPECT_EQ(detected, c.detected) << c.what;
    EXPECT_EQ(GetChosenTarget().Word(), c.stored_mask) << c.what;
    // Every setter had returned when this call started.
    EXPECT_EQ(DispatchedTarget(), c.answer) << c.what;
    // The initialiser answers from the mask it left.
    EXPECT_EQ(first, c.answer) << c.what;
  }
}

// A detection that began before a reconfiguration never stores its stale
// mask over the one a later initialiser stored for the new configuration:
// every call that starts after DisableTargets returned keeps away from the
// disabled target. On the test's thread, the first detection runs, on
// another thread, a setter that then dispatches; any later detection there
// (after the stale store) dispatches once more on yet another thread.
std::thread::id stale_thread;
std::vector<int64_t> answers;

void DisableDuringStaleDetection(int64_t targets) {
  detected.push_back(targets);
  if (std::this_thread::get_id() != stale_thread) return;
  const bool first = detected.size() == 1;
  std::thread([first] {
    if (first) DisableTargets(kTargetAdvSimdDotBf16);
    answers.push_back(DispatchedTarget());
  }).join();
}

TEST_F(InitChosenTargetTest, StaleDetectionNeverHidesANewerMask) {
  stale_thread = std::this_thread::get_id();
  answers.clear();
  internal::detected_hook_for_test.store(&DisableDuringStaleDetection);
  EXPECT_EQ(DispatchedTarget(), kTargetAdvSimdAes);
  EXPECT_EQ(answers, std::vector<int64_t>{kTargetAdvSimdAes});
  // The setter's own initialiser detected after it; the stale initialiser
  // left the mask it stored.
  EXPECT_EQ(detected, (std::vector<int64_t>{kAll, kNoDot}));
  EXPECT_EQ(GetChosenTarget().Word(), 0x1C000);
}

// While a reconfiguration is in progress (its word written, its end to
// come), a dispatch on another thread answers by the configuration it reads,
// the new one, and stores no mask: a child forked then would keep a mask
// stored from the words before. Before the setter begins, a dispatch stores
// as usual, and the setter's beginning invalidates that.
std::vector<int64_t> words_seen;
std::vector<int64_t> answers_seen;
void DispatchAndLook(internal::ReconfiguringStep) {
  std::thread([] { answers_seen.push_back(DispatchedTarget()); }).join();
  words_seen.push_back(GetChosenTarget().Word());
}

TEST_F(InitChosenTargetTest, NothingStoredWhileReconfiguring) {
  internal::detected_hook_for_test.store(nullptr);
  words_seen.clear();
  answers_seen.clear();
  internal::reconfiguring_hook_for_test.store(&DispatchAndLook);
  DisableTargets(kTargetAdvSimdDotBf16);
  internal::reconfiguring_hook_for_test.store(nullptr);
  EXPECT_EQ(answers_seen,
            (std::vector<int64_t>{kTargetAdvSimdDotBf16, kTargetAdvSimdAes}));
  EXPECT_EQ(words_seen, (std::vector<int64_t>{0x1D000, 1}));
  EXPECT_EQ(GetChosenTarget().Word(), 1);
  EXPECT_EQ(DispatchedTarget(), kTargetAdvSimdAes);
  EXPECT_EQ(GetChosenTarget().Word(), 0x1C000);
}

// Without a reconfiguration, one detection and one store, whose word the
// call returns.
TEST_F(InitChosenTargetTest, DetectsOnceWhenNothingChanges) {
  EXPECT_EQ(InitChosenTarget(), 0x1D000);
  EXPECT_EQ(detected, std::vector<int64_t>{kAll});
  EXPECT_EQ(GetChosenTarget().Word(), 0x1D000);
  EXPECT_EQ(DispatchedTarget(), kTargetAdvSimdDotBf16);
  EXPECT_EQ(detected.size(), 1u);
}

}  // namespace

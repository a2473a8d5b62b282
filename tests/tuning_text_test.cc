// The text that keeps tables' choices (zem/tuned_dispatch.h): the round trip,
// each refusal with its message (and nothing changed), the parser on mutated
// and very long texts, and the processor's identification over the CPUs of
// the thread's affinity mask (through the reading seam).

#include <gtest/gtest.h>
#include <sched.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/answer_table.h"
#include "tests/support/warnings.h"
#include "zem/internal/tuned_dispatch.h"
#include "zem/target_detect.h"
#include "zem/tuned_dispatch.h"

namespace {

using namespace zem;  // NOLINT: the target constants

using zem_test::AnswerTable;

using DotTable = AnswerTable<kTargetFallback, kTargetAdvSimd,
                             kTargetAdvSimdDotBf16, kTargetScalable>;
using CrcTable = AnswerTable<kTargetFallback, kTargetAdvSimdAes>;

constexpr int64_t kMax = 0x6000000035800000;

// A processor with a big and a little kind of core and 16-byte vectors.
ProcessorId Phone() {
  ProcessorId p{};
  p.core_ids[0] = 0x410fd050;
  p.core_ids[1] = 0x410fd410;
  p.num_core_kinds = 2;
  p.vector_bytes = 16;
  p.targets = kMax;
  return p;
}

const TunableTable kTables[] = {Tunable<DotTable>("dot/i8"),
                                Tunable<CrcTable>("crc32")};

class TuningTextTest : public testing::Test {
 protected:
  void SetUp() override { SetSupportedTargetsForTest(kMax); }
  void TearDown() override {
    UndoChoice<DotTable>();
    UndoChoice<CrcTable>();
    SetSupportedTargetsForTest(0);
    DisableTargets(0);
  }
};

const char kPhoneText[] =
    "zem-tuning 1\n"
    "processor cores=0x410fd050,0x410fd410 vector=16 "
    "targets=0x6000000035800000\n";

TEST_F(TuningTextTest, RoundTrip) {
  EXPECT_EQ(TuningText(Phone(), kTables, 2), kPhoneText);
  ASSERT_TRUE(ChooseVariant<DotTable>(kTargetAdvSimd));
  ASSERT_TRUE(ChooseVariant<CrcTable>(kTargetAdvSimdAes));
  const std::string text = TuningText(Phone(), kTables, 2);
  EXPECT_EQ(text, std::string(kPhoneText) +
                      "table dot/i8 AdvSimd\ntable crc32 AdvSimdAes\n");
  UndoChoice<DotTable>();
  UndoChoice<CrcTable>();
  const zem_test::WarningRecorder recorder;
  EXPECT_TRUE(ApplyTuningText(text.data(), text.size(), Phone(), kTables, 2));
  EXPECT_TRUE(zem_test::warnings.empty());
  EXPECT_EQ(DotTable::Call(), kTargetAdvSimd);
  EXPECT_EQ(CrcTable::Call(), kTargetAdvSimdAes);
  // The text again, now of the applied choices; no processor kinds, no
  // vector.
  ProcessorId plain = Phone();
  plain.num_core_kinds = 0;
  plain.vector_bytes = 0;
  EXPECT_EQ(TuningText(plain, kTables, 2),
            "zem-tuning 1\nprocessor cores=none vector=0 "
            "targets=0x6000000035800000\ntable dot/i8 AdvSimd\ntable crc32 "
            "AdvSimdAes\n");
  // A text that names one table leaves the other as it is; blank lines,
  // blanks and carriage returns do not count.
  UndoChoice<DotTable>();
  const std::string one =
      std::string(kPhoneText) + "\r\n  table crc32 Fallback \r\n";
  EXPECT_TRUE(ApplyTuningText(one.data(), one.size(), Phone(), kTables, 2));
  EXPECT_EQ(ChosenVariant<DotTable>(), 0);
  EXPECT_EQ(ChosenVariant<CrcTable>(), kTargetFallback);
}

const std::string kPrefix = "tuning text refused: ";
const std::string kSuffix = "; nothing changed";

TEST_F(TuningTextTest, RefusalsSayWhichAndWhy) {
  const std::string head = kPhoneText;
  struct Case {
    std::string text;
    int64_t disabled;
    std::string why;
  } cases[] = {
      {"", 0, "empty, not a tuning text of this library"},
      {"\n \n", 0, "empty, not a tuning text of this library"},
      {"zem-tuning 2\n", 0,
       "line 1: not a tuning text of this library (its first line is not "
       "'zem-tuning 1')"},
      {"table dot/i8 AdvSimd\n", 0,
       "line 1: not a tuning text of this library (its first line is not "
       "'zem-tuning 1')"},
      {"zem-tuning 1\n", 0, "the text ends before its processor line"},
      {"zem-tuning 1\nprocessor cores=0x410fd050 vector=16\n", 0,
       "line 2: 'processor cores=0x410fd050 vector=16' is not 'processor "
       "cores=... vector=... targets=...'"},
      {"zem-tuning 1\nprocessor cores=0x2,0x1 vector=16 targets=0x1\n", 0,
       "line 2: 'processor cores=0x2,0x1 vector=16 targets=0x1' is not "
       "'processor cores=... vector=... targets=...'"},
      {"zem-tuning 1\nprocessor cores=0x410fd050 vector=16 "
       "targets=0x6000000035800000\n",
       0,
       "made on another processor (cores=0x410fd050 vector=16 "
       "targets=0x6000000035800000; here cores=0x410fd050,0x410fd410 "
       "vector=16 targets=0x6000000035800000)"},
      {"zem-tuning 1\nprocessor cores=0x410fd050,0x410fd410 vector=32 "
       "targets=0x6000000035800000\n",
       0,
       "made on another processor (cores=0x410fd050,0x410fd410 vector=32 "
       "targets=0x6000000035800000; here cores=0x410fd050,0x410fd410 "
       "vector=16 targets=0x6000000035800000)"},
      {head + "table dot/i8\n", 0,
       "line 3: 'table dot/i8' is not 'table NAME TARGET'"},
      {head + "table dot/i8 AdvSimd extra\n", 0,
       "line 3: 'table dot/i8 AdvSimd extra' is not 'table NAME TARGET'"},
      {head + "table sum AdvSimd\n", 0, "line 3: no table named 'sum' here"},
      {head + "table crc32 Fallback\ntable crc32 AdvSimdAes\n", 0,
       "line 4: table 'crc32' named twice"},
      {head + "table dot/i8 advsimd\n", 0,
       "line 3: table 'dot/i8': unknown target 'advsimd'"},
      {head + "table dot/i8 FallbackLast\n", 0,
       "line 3: table 'dot/i8': unknown target 'FallbackLast'"},
      {head + "table dot/i8 AdvSimdAes\n", 0,
       "line 3: table 'dot/i8': AdvSimdAes: the table has no variant of it"},
      {head + "table crc32 AdvSimdAes\n", kTargetAdvSimdAes,
       "line 3: table 'crc32': AdvSimdAes: disabled here"},
      {head + "table dot/i8 Scalable\n\n", kTargetScalable,
       "line 3: table 'dot/i8': Scalable: disabled here"},
      {head + "table dot/i8 AdvSimd\n" + std::string(300, 'x') + "\n", 0,
       "line 4: longer than 256 characters"},
      {head + std::string("table dot/i8 Adv\0Simd\n", 22), 0,
       "line 3: holds a NUL byte"},
      // A fault after a good line: the good one is not applied either.
      {head + "table crc32 AdvSimdAes\ntable dot/i8 \x01\x7f\n", 0,
       "line 4: table 'dot/i8': unknown target '?"
       "?'"},
  };
  for (const Case& c : cases) {
    const zem_test::WarningRecorder recorder;
    DisableTargets(c.disabled);
    ASSERT_TRUE(ChooseVariant<DotTable>(kTargetFallback));
    EXPECT_FALSE(
        ApplyTuningText(c.text.data(), c.text.size(), Phone(), kTables, 2))
        << c.text;
    EXPECT_EQ(zem_test::warnings,
              std::vector<std::string>{kPrefix + c.why + kSuffix})
        << c.text;
    EXPECT_EQ(ChosenVariant<DotTable>(), kTargetFallback) << c.text;
    EXPECT_EQ(ChosenVariant<CrcTable>(), 0) << c.text;
    DisableTargets(0);
  }
  // A target this processor does not support (the text's own processor
  // says it does: a text edited by hand).
  SetSupportedTargetsForTest(0x6000000030000000);
  const zem_test::WarningRecorder recorder;
  const std::string text = head + "table dot/i8 Scalable\n";
  EXPECT_FALSE(ApplyTuningText(text.data(), text.size(), Phone(), kTables, 2));
  EXPECT_EQ(
      zem_test::warnings,
      std::vector<std::string>{
          kPrefix + "line 3: table 'dot/i8': Scalable: not supported here" +
          kSuffix});
}

TEST_F(TuningTextTest, BadTableNames) {
  const TunableTable bad[] = {Tunable<DotTable>("dot i8")};
  const TunableTable twice[] = {Tunable<DotTable>("dot"),
                                Tunable<CrcTable>("dot")};
  const std::string long_name(65, 'a');
  const TunableTable too_long[] = {Tunable<DotTable>(long_name.c_str())};
  struct Case {
    const TunableTable* tables;
    size_t n;
    std::string made, read;
  } cases[] = {
      {bad, 1,
       "tuning text not made: table name 'dot i8' is not 1 to 64 letters, "
       "digits or _.:/+-",
       "tuning text refused: table name 'dot i8' is not 1 to 64 letters, "
       "digits or _.:/+-"},
      {twice, 2, "tuning text not made: two tables are named 'dot'",
       "tuning text refused: two tables are named 'dot'"},
      {too_long, 1,
       "tuning text not made: table name '" + std::string(64, 'a') +
           "...' is not 1 to 64 letters, digits or _.:/+-",
       "tuning text refused: table name '" + std::string(64, 'a') +
           "...' is not 1 to 64 letters, digits or _.:/+-"},
  };
  for (const Case& c : cases) {
    const zem_test::WarningRecorder recorder;
    EXPECT_EQ(TuningText(Phone(), c.tables, c.n), "");
    EXPECT_FALSE(ApplyTuningText(kPhoneText, sizeof(kPhoneText) - 1, Phone(),
                                 c.tables, c.n));
    EXPECT_EQ(zem_test::warnings, (std::vector<std::string>{c.made, c.read}));
  }
}

// Texts mutated at random from good ones (bytes changed, inserted, removed,
// lines repeated or cut): the parser never reads outside the text (the
// sanitizer build runs this too), accepts or refuses with one warning, and
// changes nothing when it refuses.
TEST_F(TuningTextTest, MutatedTexts) {
  const std::string good = std::string(kPhoneText) +
                           "table dot/i8 AdvSimd\ntable crc32 AdvSimdAes\n";
  const char alphabet[] =
      "zem-tuning 1processorcores=0x,vectortargetstable"
      "dot/i8crc32AdvSimdAesFallback \n\r\t\0\xff";
  std::mt19937 random(35);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = good;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = text.empty() ? 0 : random() % text.size();
      const char c = alphabet[random() % (sizeof(alphabet) - 1)];
      switch (random() % 5) {
        case 0:
          if (!text.empty()) text[at] = c;
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        case 2:
          if (!text.empty()) text.erase(at, 1 + random() % 8);
          break;
        case 3:
          text.insert(at, text.substr(at, random() % 40));
          break;
        default:
          text.resize(at);
          break;
      }
    }
    // Into a buffer of its own size: any read past its end is caught.
    std::vector<char> exact(text.begin(), text.end());
    const zem_test::WarningRecorder recorder;
    UndoChoice<DotTable>();
    UndoChoice<CrcTable>();
    const bool ok =
        ApplyTuningText(exact.data(), exact.size(), Phone(), kTables, 2);
    if (ok) {
      ++accepted;
      EXPECT_TRUE(zem_test::warnings.empty()) << text;
    } else {
      ASSERT_EQ(zem_test::warnings.size(), 1u) << text;
      EXPECT_EQ(zem_test::warnings[0].rfind(kPrefix, 0), 0u);
      EXPECT_EQ(ChosenVariant<DotTable>(), 0) << text;
      EXPECT_EQ(ChosenVariant<CrcTable>(), 0) << text;
    }
  }
  // Some mutations keep the text good (a changed blank, a table line cut).
  EXPECT_GT(accepted, 0);
}

// Long texts are read in one pass: megabytes of blank lines before a good
// text, and a table line repeated a hundred thousand times (refused at its
// second appearance).
TEST_F(TuningTextTest, LongTexts) {
  const zem_test::WarningRecorder recorder;
  const std::string blank_lines = std::string(kPhoneText) +
                                  std::string(4 << 20, '\n') +
                                  "table crc32 AdvSimdAes\n";
  EXPECT_TRUE(ApplyTuningText(blank_lines.data(), blank_lines.size(), Phone(),
                              kTables, 2));
  std::string repeated = kPhoneText;
  for (int i = 0; i < 100000; ++i) repeated += "table dot/i8 AdvSimd\n";
  EXPECT_FALSE(
      ApplyTuningText(repeated.data(), repeated.size(), Phone(), kTables, 2));
  EXPECT_EQ(zem_test::warnings,
            std::vector<std::string>{
                kPrefix + "line 4: table 'dot/i8' named twice" + kSuffix});
  // Many tables: the choices of all of them, and the text they make.
  std::vector<std::string> names;
  std::vector<TunableTable> tables;
  for (int i = 0; i < 300; ++i) names.push_back("t" + std::to_string(i));
  for (const std::string& name : names) {
    tables.push_back(Tunable<CrcTable>(name.c_str()));
  }
  const std::string text = std::string(kPhoneText) + "table t299 AdvSimdAes\n";
  EXPECT_TRUE(ApplyTuningText(text.data(), text.size(), Phone(), tables.data(),
                              tables.size()));
  // One table type under 300 names: each line names it. "table t AdvSimdAes"
  // and a newline are 19 characters; the numbers' digits add 790.
  EXPECT_EQ(TuningText(Phone(), tables.data(), tables.size()).size(),
            sizeof(kPhoneText) - 1 + 300 * 19 + 790);
}

// ---------------------------------------------------------------------------
// The processor.

TEST(IdentifyProcessor, ThisProcessor) {
  const ProcessorId p = IdentifyProcessor();
  EXPECT_EQ(p.targets, DetectedTargets());
  EXPECT_LE(p.num_core_kinds, ProcessorId::kMaxCoreKinds);
  // Where the kernel offers the register, the core the thread runs on is one
  // of the kinds.
  const uint64_t here = CurrentCoreId();
  if (here != 0) {
    ASSERT_GE(p.num_core_kinds, 1u);
    bool listed = false;
    for (uint32_t i = 0; i < p.num_core_kinds; ++i) {
      listed |= p.core_ids[i] == here;
    }
    EXPECT_TRUE(listed);
  } else {
    EXPECT_EQ(p.num_core_kinds, 0u);
  }
  // Scalable targets come with a vector length, and only they.
  const bool scalable = (p.targets & (kTargetScalable | kTargetScalable2)) != 0;
  EXPECT_EQ(p.vector_bytes != 0, scalable);
}

// Big and little cores: the reading seam answers by CPU; every kind of the
// CPUs in the affinity mask is listed once, ascending, and the thread gets its
// mask back.
TEST(IdentifyProcessor, EveryKindOfCore) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) cpus.push_back(cpu);
  }
  static std::vector<int> visited;
  visited.clear();
  internal::core_id_reader_for_test.store([](int cpu) -> uint64_t {
    visited.push_back(cpu);
    // Odd CPUs big, even ones little, and CPU 0 of a third kind.
    return cpu == 0 ? 0x410fd030 : cpu % 2 ? 0x410fd440 : 0x410fd050;
  });
  const ProcessorId p = IdentifyProcessor();
  internal::core_id_reader_for_test.store(nullptr);
  EXPECT_EQ(visited, cpus);
  std::vector<uint64_t> want;
  for (uint64_t id :
       {uint64_t{0x410fd030}, uint64_t{0x410fd050}, uint64_t{0x410fd440}}) {
    for (int cpu : cpus) {
      if ((cpu == 0 ? 0x410fd030 : cpu % 2 ? 0x410fd440 : 0x410fd050) == id) {
        want.push_back(id);
        break;
      }
    }
  }
  EXPECT_EQ(std::vector<uint64_t>(p.core_ids, p.core_ids + p.num_core_kinds),
            want);
  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&after, &original));
}

// More kinds than the record holds: the lowest.
TEST(IdentifyProcessor, AtMostEightKinds) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  if (CPU_COUNT(&original) <= 8) GTEST_SKIP() << "8 CPUs or fewer";
  internal::core_id_reader_for_test.store(
      [](int cpu) -> uint64_t { return 1000 - static_cast<uint64_t>(cpu); });
  const ProcessorId p = IdentifyProcessor();
  internal::core_id_reader_for_test.store(nullptr);
  ASSERT_EQ(p.num_core_kinds, 8u);
  std::vector<uint64_t> want;
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && want.size() < 8; --cpu) {
    if (CPU_ISSET(cpu, &original)) want.push_back(1000 - cpu);
  }
  EXPECT_EQ(std::vector<uint64_t>(p.core_ids, p.core_ids + 8), want);
}

}  // namespace

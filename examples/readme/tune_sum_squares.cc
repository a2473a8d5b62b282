// tune_sum_squares.cc: at its first start, measures which SumSquares variant
// is fastest here for the sizes this application uses, lets the table run
// it, and keeps the choice as text; at the next start, applies the text
// without measuring. (With a file name as its argument it keeps the text
// there; without, it shows the next start right away.)
#include <sched.h>
#include <stdio.h>

#include <string>

#include "sum_squares.h"
#include "zem/tuned_dispatch.h"
#include "zem/variant_tuning.h"

int16_t samples[64];

// One call of the table with n elements: the function Tune measures.
size_t CallSumSquares(const void* /*arg*/, size_t n) {
  return static_cast<size_t>(SumSquaresTable::Call(samples, n));
}

std::string Load(const char* path) {
  std::string text;
  if (FILE* f = fopen(path, "r")) {
    char buffer[512];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
      text.append(buffer, n);
    fclose(f);
  }
  return text;
}

void Store(const char* path, const std::string& text) {
  if (FILE* f = fopen(path, "w")) {
    fputs(text.c_str(), f);
    fclose(f);
  }
}

int main(int argc, char** argv) {
  for (int i = 0; i < 64; ++i) samples[i] = static_cast<int16_t>(i - 20);
  // This processor, and the tables under the names the text gives them.
  const zem::ProcessorId here = zem::IdentifyProcessor();
  const zem::TunableTable tables[] = {
      zem::Tunable<SumSquaresTable>("SumSquares")};

  const char* path = argc > 1 ? argv[1] : nullptr;
  std::string text = path != nullptr ? Load(path) : "";
  if (!text.empty() &&
      zem::ApplyTuningText(text.data(), text.size(), here, tables, 1)) {
    printf("applied the kept choice: SumSquares runs %s\n",
           zem::NameOfTarget(SumSquaresTable::Target()));
    return 0;
  }

  // The first start here (or the text was for another processor, which the
  // warn handler said): measure, on the core this thread runs on now (with
  // big and little cores, the figures are those of one kind). Sizes 1, 2
  // and 3 occur 4:2:1.
  cpu_set_t allowed, here_only;
  sched_getaffinity(0, sizeof(allowed), &allowed);
  CPU_ZERO(&here_only);
  CPU_SET(sched_getcpu(), &here_only);
  sched_setaffinity(0, sizeof(here_only), &here_only);
  printf("measuring on CPU %d, core 0x%llx\n", sched_getcpu(),
         static_cast<unsigned long long>(zem::CurrentCoreId()));
  const size_t sizes[] = {1, 2, 3};
  const double weights[] = {4, 2, 1};
  const zem::TuningResult r =
      zem::Tune<SumSquaresTable>(&CallSumSquares, nullptr, sizes, weights, 3);
  sched_setaffinity(0, sizeof(allowed), &allowed);
  r.Print();  // what was measured, what was chosen, and why
  text = zem::TuningText(here, tables, 1);
  printf("kept as:\n%s", text.c_str());
  if (path != nullptr) {
    Store(path, text);
    return 0;
  }

  // What the next start does with the text: no measurement.
  zem::UndoChoice<SumSquaresTable>();
  const bool applied =
      zem::ApplyTuningText(text.data(), text.size(), here, tables, 1);
  printf("next start: %s, SumSquares runs %s\n",
         applied ? "applied" : "refused",
         zem::NameOfTarget(SumSquaresTable::Target()));
  return applied && SumSquaresTable::Call(samples, 3) ==
                        N_Fallback::SumSquares(samples, 3)
             ? 0
             : 1;
}

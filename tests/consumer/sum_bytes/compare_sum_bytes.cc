// compare_sum_bytes.cc: every SumBytes variant this processor runs, side by
// side, through the table.
#include <stdio.h>
#include <string.h>

#include "sum_bytes.h"
#include "zem/variant_comparison.h"

uint8_t bytes[4096];

// One call of the table with n bytes. MeasureVariants makes the table call
// each variant in turn; this function stays the same.
size_t CallSumBytes(const void* /*arg*/, size_t n) {
  return SumBytesTable::Call(bytes, n);
}

int main(int argc, char** argv) {
  const size_t sizes[] = {1, 16, 4096};
  const zem::VariantComparison c = zem::MeasureVariants<SumBytesTable>(
      &CallSumBytes, nullptr, sizes, 3, zem::Params());
  // A figure that could not be measured reads "failed" (the warn handler
  // said why, and what would help).
  if (argc > 1 && strcmp(argv[1], "--json") == 0) {
    fputs(c.Json().c_str(), stdout);  // the same, for scripts
  } else {
    c.Print();
  }
}

// Every DotI8 variant this processor runs, side by side, through the table.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "examples/dot_i8.h"
#include "zem/variant_comparison.h"

std::vector<int8_t> a(1024, 3), b(1024, -2);

// One call of the table with n elements. MeasureVariants makes the table
// call each variant in turn; this function stays the same.
size_t CallDot(const void* /*arg*/, size_t n) {
  return static_cast<uint32_t>(
      dot_example::DotI8Table::Call(a.data(), b.data(), n));
}

int main(int argc, char** argv) {
  const size_t sizes[] = {1, 16, 1024};
  const zem::VariantComparison c =
      zem::MeasureVariants<dot_example::DotI8Table>(&CallDot, nullptr, sizes, 3,
                                                    zem::Params());
  if (argc > 1 && strcmp(argv[1], "--json") == 0) {
    fputs(c.Json().c_str(), stdout);  // the same, for scripts
  } else {
    c.Print();
  }
  for (const zem::VariantFigures& v : c.variants) {
    if (!v.Measured()) return 1;  // the warn handler said why
  }
}

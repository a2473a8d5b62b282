// Which DotI8 variant this processor runs, and its answer against the scalar
// one. Honours ZEM_DISABLE_TARGETS (e.g. ZEM_DISABLE_TARGETS=Scalable).

#include <stdio.h>

#include <vector>

#include "examples/dot_i8.h"
#include "zem/dispatch.h"
#include "zem/target_detect.h"

int main() {
  zem::DisableTargetsFromEnvironment();
  constexpr size_t kN = 1000;
  std::vector<int8_t> a(kN), b(kN);
  for (size_t i = 0; i < kN; ++i) {
    a[i] = static_cast<int8_t>(i * 7);
    b[i] = static_cast<int8_t>(100 - i);
  }
  const int32_t dispatched = dot_example::DotI8(a.data(), b.data(), kN);
  const int32_t scalar = dot_example::N_Fallback::DotI8(a.data(), b.data(), kN);
  printf("DotI8 runs the %s variant: %d on %zu elements (Fallback: %d)\n",
         zem::NameOfTarget(dot_example::DotI8Table::Target()), dispatched, kN,
         scalar);
  return dispatched == scalar ? 0 : 1;
}

// checks.cc: the program's own code (compiled once, for the baseline), which
// uses the same containers and helpers as the variants.
#include <stdio.h>
#include <string.h>

#include <numeric>
#include <vector>

#include "kernels.h"
#include "zem/target_detect.h"

extern "C" int RunIsolationChecks(int expected_variants) {
  using namespace isolation;
  constexpr size_t kN = 1000;
  // The first three elements, 0.5 doubled, give 1 each and the other 997 give 2 each: 3 + 1994 =
  // 1997.
  constexpr float kExpected = 2.0f * kN - 3.0f;
  int failures = 0;
  long calls = 0;
  int variants = 0;
  zem::ForEachSupportedVariant<KernelTable>([&](int64_t target) {
    ++variants;
    const char* name = NameTable::Call();
    const float sum = KernelTable::Call(kN);
    // Kernel and Throw each run CountCall once and Name does not, so a variant adds two.
    ++calls;
    // Stays 0 if nothing is thrown or caught, which then differs from target and marks the variant
    // wrong.
    int64_t thrower = 0;
    try {
      ThrowTable::Call();
    } catch (const KernelError& e) {
      thrower = e.target;
    }
    ++calls;
    const bool right = sum == kExpected && thrower == target &&
                       strcmp(name, zem::NameOfTarget(target)) == 0;
    printf("  %-8s Kernel = %g, threw 0x%llx: %s\n", name, sum,
           static_cast<unsigned long long>(thrower), right ? "ok" : "WRONG");
    failures += !right;
  });
  // The same code outside the variants.
  std::vector<float> v(3, 0.5f);
  v.resize(kN, 1.0f);
  std::vector<float> scaled(kN);
  ScaleInto(scaled.data(), v.data(), kN, 2.0f);
  const float sum = std::accumulate(scaled.begin(), scaled.end(), 0.0f);
  CountCall();
  ++calls;
  // Leaves out this call itself: with two variants calls is 5 and CountCall returns 6. The counter
  // is never reset while calls starts at 0, so the totals agree only on the first run in a
  // process.
  const long counted = CountCall() - 1;
  printf("  program  Kernel = %g; %d variants; CountCall counted %ld of %ld\n",
         sum, variants, counted, calls);
  const bool ramp = kSharedRamp.size() == 64 && kSharedRamp[63] == 63.0f;
  if (!ramp) printf("  program  kSharedRamp WRONG\n");
  failures += sum != kExpected || !ramp;
  // A negative expected_variants turns this check off.
  failures += expected_variants >= 0 && variants != expected_variants;
  failures += counted != calls;
  return failures;
}

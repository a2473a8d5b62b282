// kernels.h: ordinary C++ in per-target variants. Every variant uses a
// standard container and helpers that live outside the target namespaces
// (inline, but not inlined): each variant's object holds its own copy of
// them, compiled with its target's flags, and the program must still run
// only the copy of the variant it dispatched to.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <exception>
#include <vector>

#include "zem/dispatch.h"

namespace isolation {

// out[i] = in[i] * k: a loop every target's compiler vectorises its own way.
__attribute__((noinline)) inline void ScaleInto(float* out, const float* in,
                                                size_t n, float k) {
  for (size_t i = 0; i < n; ++i) out[i] = in[i] * k;
}

// One counter for the whole program, whichever copy of the function runs.
__attribute__((noinline)) inline long CountCall() {
  static long calls = 0;
  return ++calls;
}

// 0, 1, ..., n - 1 as floats: a loop every target's compiler vectorises its
// own way.
__attribute__((noinline)) inline std::vector<float> Ramp(uint32_t n) {
  std::vector<float> ramp(n);
  for (uint32_t i = 0; i < n; ++i) ramp[i] = static_cast<float>(i);
  return ramp;
}

// One table for the whole program with a dynamic initialiser, which every
// unit that uses it (each variant's included) emits as part of its own
// static initialisation; the first to run sets it.
inline const std::vector<float> kSharedRamp = Ramp(64);

// Thrown by a variant, caught by type outside it.
struct KernelError : std::exception {
  explicit KernelError(int64_t thrower) : target(thrower) {}
  const char* what() const noexcept override { return "kernel error"; }
  int64_t target;
};

#define ISOLATION_DECLARE_VARIANT(name) \
  namespace N_##name {                  \
    float Kernel(size_t n);             \
    const char* Name();                 \
    void Throw();                       \
  }
ISOLATION_DECLARE_VARIANT(Scalable)
ISOLATION_DECLARE_VARIANT(AdvSimd)
ISOLATION_DECLARE_VARIANT(Fallback)
#undef ISOLATION_DECLARE_VARIANT

#define ISOLATION_TABLE(function, signature)                                \
  zem::DispatchTable<                                                       \
      signature, zem::Variant<zem::kTargetScalable, &N_Scalable::function>, \
      zem::Variant<zem::kTargetAdvSimd, &N_AdvSimd::function>,              \
      zem::Variant<zem::kTargetFallback, &N_Fallback::function>>
using KernelTable = ISOLATION_TABLE(Kernel, float(size_t));
using NameTable = ISOLATION_TABLE(Name, const char*());
using ThrowTable = ISOLATION_TABLE(Throw, void());
#undef ISOLATION_TABLE

}  // namespace isolation

// Runs every variant this processor supports; 0 when each gave the right
// result and expected_variants ran (any number if negative).
extern "C" int RunIsolationChecks(int expected_variants);

// A vector's lanes on standard error, while debugging.
#include <arm_neon.h>
#include <stdint.h>

#include "zem/print.h"

int main() {
  const float in[4] = {1.0f, 2.5f, -3.0f, 1e-8f};
  float32x4_t v = vmulq_n_f32(vld1q_f32(in), 2.0f);
  float lanes[4];
  vst1q_f32(lanes, v);  // store the vector, then print the array
  // Lane type: bytes per lane, is_float, is_signed, is_bf16.
  const zem::detail::TypeInfo f32 = {sizeof(float), true, false, false};
  zem::detail::PrintArray(f32, "v", lanes, 4, /*focus_lane=*/0,
                          /*max_shown=*/4);

  int32_t counts[100];
  for (int i = 0; i < 100; ++i) counts[i] = i * 3;
  const zem::detail::TypeInfo i32 = {sizeof(int32_t), false, true, false};
  // Up to 6 lanes, from two before lane 40.
  zem::detail::PrintArray(i32, "counts", counts, 100, 40, 6);
}

// 128-byte-aligned buffers: from malloc, and from your own allocator.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "zem/aligned_allocator.h"

struct Stats {  // the `opaque` context of the callbacks below
  size_t blocks = 0, bytes = 0;
};
void* MyAllocate(void* opaque, size_t bytes) {
  static_cast<Stats*>(opaque)->blocks += 1;
  static_cast<Stats*>(opaque)->bytes += bytes;
  return malloc(bytes);
}
void MyFree(void* opaque, void* block) {
  static_cast<Stats*>(opaque)->blocks -= 1;
  free(block);
}

int main() {
  // Arrays and single objects in unique_ptrs that free on destruction.
  zem::AlignedUniquePtr<float[]> floats = zem::AllocateAligned<float>(1000);
  zem::AlignedUniquePtr<Stats> one = zem::MakeUniqueAligned<Stats>();
  if (!floats || !one) return 1;  // allocation failed
  printf("floats %% 128 = %zu\n",
         reinterpret_cast<uintptr_t>(floats.get()) % 128);
  Stats stats;
  {
    auto lanes =
        zem::AllocateAligned<uint16_t>(64, &MyAllocate, &MyFree, &stats);
    void* raw = zem::AllocateAlignedBytes(1000, &MyAllocate, &stats);
    printf("%zu blocks, %zu bytes\n", stats.blocks, stats.bytes);
    zem::FreeAlignedBytes(raw, &MyFree, &stats);  // the matching free
  }
  printf("%zu blocks after release\n", stats.blocks);
}

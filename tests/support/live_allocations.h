#ifndef ZEM_TESTS_SUPPORT_LIVE_ALLOCATIONS_H_
#define ZEM_TESTS_SUPPORT_LIVE_ALLOCATIONS_H_

// Replaces the program's operator new and delete, which the library's
// allocations go through too, to count the allocations alive: what a call
// leaves allocated is the count after it less the count before. Include in
// one source of a test program only (the replacements are not inline).
// Unlike the allocator's own statistics, the count does not move with the
// chunks that the allocator keeps for reuse.

#include <stdlib.h>

#include <atomic>
#include <new>

namespace zem_test {
inline std::atomic<long> live_allocations{0};
}  // namespace zem_test

void* operator new(size_t size) {
  void* memory = malloc(size != 0 ? size : 1);
  if (memory == nullptr) throw std::bad_alloc();
  zem_test::live_allocations.fetch_add(1, std::memory_order_relaxed);
  return memory;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  void* memory = malloc(size != 0 ? size : 1);
  if (memory != nullptr) {
    zem_test::live_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  return memory;
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* memory) noexcept {
  if (memory == nullptr) return;
  zem_test::live_allocations.fetch_sub(1, std::memory_order_relaxed);
  free(memory);
}
void operator delete[](void* memory) noexcept { operator delete(memory); }
void operator delete(void* memory, size_t) noexcept { operator delete(memory); }
void operator delete[](void* memory, size_t) noexcept {
  operator delete(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  operator delete(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  operator delete(memory);
}

#endif  // ZEM_TESTS_SUPPORT_LIVE_ALLOCATIONS_H_

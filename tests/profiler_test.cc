// Profiler::Get hands out one object. The program replaces the global
// operator new, which the library's allocation also goes through, to count
// how many objects the first calls create; main() races those first calls
// before any test runs.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <vector>

#include "zem/profiler_access.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
std::atomic<int> profiler_sized{0};
std::atomic<void*> last_profiler_sized{nullptr};

void* CountedAllocate(size_t size) {
  void* memory = malloc(size == 0 ? 1 : size);
  if (counting.load(std::memory_order_acquire)) {
    allocations.fetch_add(1);
    if (size == sizeof(zem::Profiler)) {
      profiler_sized.fetch_add(1);
      last_profiler_sized.store(memory);
      // A slow allocation holds the first call open, so that every other
      // thread arrives while the object is still being created.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return memory;
}

}  // namespace

void* operator new(size_t size) {
  void* memory = CountedAllocate(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return CountedAllocate(size);
}
void operator delete(void* memory) noexcept { free(memory); }
void operator delete(void* memory, size_t) noexcept { free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  free(memory);
}

namespace {

constexpr int kThreads = 8;

// What the racing first calls saw.
struct FirstCalls {
  std::vector<zem::Profiler*> seen;
  int allocations = 0;
  int profiler_sized = 0;
  void* allocated = nullptr;
};
FirstCalls first_calls;

// Calls `body(i)` on kThreads threads released at the same moment; counts the
// allocations from the release until all threads are joined.
template <typename Body>
void RaceThreads(const Body& body) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      body(i);
    });
  }
  while (ready.load() < kThreads) std::this_thread::yield();
  allocations = 0;
  profiler_sized = 0;
  counting.store(true, std::memory_order_release);
  go.store(true, std::memory_order_release);
  for (std::thread& t : threads) t.join();
  counting.store(false, std::memory_order_release);
}

void RaceFirstCalls() {
  first_calls.seen.assign(kThreads, nullptr);
  RaceThreads([](int i) { first_calls.seen[i] = &zem::Profiler::Get(); });
  first_calls.allocations = allocations.load();
  first_calls.profiler_sized = profiler_sized.load();
  first_calls.allocated = last_profiler_sized.load();
}

TEST(ProfilerTest, ConcurrentFirstCallsCreateOneObject) {
  zem::Profiler* instance = &zem::Profiler::Get();
  for (zem::Profiler* seen : first_calls.seen) EXPECT_EQ(seen, instance);
  EXPECT_EQ(first_calls.profiler_sized, 1);
  EXPECT_EQ(first_calls.allocated, static_cast<void*>(instance));
  EXPECT_EQ(first_calls.allocations, 1) << "other allocations while racing";
}

TEST(ProfilerTest, LaterCallsReturnSameObjectWithoutAllocating) {
  zem::Profiler* instance = &zem::Profiler::Get();
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(&zem::Profiler::Get(), instance);

  std::vector<zem::Profiler*> seen(kThreads, nullptr);
  RaceThreads([&](int i) {
    for (int call = 0; call < 100; ++call) {
      zem::Profiler* p = &zem::Profiler::Get();
      if (call == 0) seen[i] = p;
      if (p != seen[i]) seen[i] = nullptr;  // any change shows as null
    }
  });
  for (zem::Profiler* p : seen) EXPECT_EQ(p, instance);
  EXPECT_EQ(allocations.load(), 0);
}

}  // namespace

int main(int argc, char** argv) {
  RaceFirstCalls();  // before anything else can call Profiler::Get
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

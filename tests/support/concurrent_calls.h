#ifndef ZEM_TESTS_SUPPORT_CONCURRENT_CALLS_H_
#define ZEM_TESTS_SUPPORT_CONCURRENT_CALLS_H_

#include <atomic>
#include <thread>
#include <vector>

namespace zem_test {

// Runs `call()` on three threads while `reconfigure()` runs on this one.
// Each caller calls at least 500 times and goes on until `reconfigure` has
// returned, however the threads are scheduled, so calls overlap the whole
// of it; the callers are joined before this returns.
template <class Call, class Reconfigure>
void CallWhileReconfiguring(Call call, Reconfigure reconfigure) {
  constexpr int kCallers = 3;
  constexpr int kMinCalls = 500;
  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kMinCalls || !done.load(std::memory_order_relaxed);
           ++i) {
        call();
      }
    });
  }
  reconfigure();
  done = true;
  for (std::thread& t : callers) t.join();
}

}  // namespace zem_test

#endif  // ZEM_TESTS_SUPPORT_CONCURRENT_CALLS_H_

#include "base/owned_mutex.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace zerin {
namespace base {
namespace {

// The log's lock excludes under contention (threads that spin, threads that
// sleep) and knows its holder; the fork cases are the LogForkTest ones.
TEST(OwnedMutexTest, ExcludesAndKnowsItsHolder) {
  static logging_internal::OwnedMutex mutex;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  int64_t counter = 0;  // guarded by mutex, deliberately not atomic
  std::atomic<int> not_held{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counter, &not_held] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<logging_internal::OwnedMutex> lock(mutex);
        if (!mutex.HeldByCurrentThread()) ++not_held;
        const int64_t seen = counter;
        if (i % 64 == 0) std::this_thread::yield();  // make others sleep
        counter = seen + 1;
      }
      if (mutex.HeldByCurrentThread()) ++not_held;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
  EXPECT_EQ(not_held.load(), 0);
  EXPECT_FALSE(mutex.HeldByCurrentThread());
}

}  // namespace
}  // namespace base
}  // namespace zerin

// Throughput of the native thread executor.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <random>

#include "client/base/location.h"
#include "client/base/thread_executor.h"

namespace zerin {
namespace {

constexpr int kTasks = 10000;

// Posts kTasks closures with the given delays and waits until all have run.
template <typename DelayFn>
void PostAndWait(ThreadExecutorHandle& handle, DelayFn delay_of) {
  std::atomic<int> left{kTasks};
  std::promise<void> done;
  const Location here = ZERIN_LOCATION();
  for (int i = 0; i < kTasks; ++i) {
    handle.PostDelayedTask(delay_of(i), here, [&] {
      if (left.fetch_sub(1) == 1) done.set_value();
    });
  }
  done.get_future().wait();
}

// 10,000 tasks with delay 0 per iteration.
void BM_ThreadExecutorImmediate(benchmark::State& state) {
  ThreadExecutorHandle handle("BenchImmediate", nullptr);
  for (auto _ : state) {
    PostAndWait(handle, [](int) { return uint64_t{0}; });
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_ThreadExecutorImmediate)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 10,000 tasks queued at once with random delays of 1 to 20 ms; the time is
// bounded below by the longest delay.
void BM_ThreadExecutorRandomDelays(benchmark::State& state) {
  ThreadExecutorHandle handle("BenchDelayed", nullptr);
  std::mt19937 random(42);
  std::uniform_int_distribution<uint64_t> delay(1, 20);
  for (auto _ : state) {
    PostAndWait(handle, [&](int) { return delay(random); });
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_ThreadExecutorRandomDelays)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Immediate tasks while 10,000 far-future tasks wait in the delayed queue: a
// wake-up must not pay for the whole queue.
void BM_ThreadExecutorImmediateWithBacklog(benchmark::State& state) {
  ThreadExecutorHandle handle("BenchBacklog", nullptr);
  const Location here = ZERIN_LOCATION();
  for (int i = 0; i < kTasks; ++i) {
    handle.PostDelayedTask(3600000 + i, here, [] {});
  }
  for (auto _ : state) {
    PostAndWait(handle, [](int) { return uint64_t{0}; });
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_ThreadExecutorImmediateWithBacklog)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace zerin

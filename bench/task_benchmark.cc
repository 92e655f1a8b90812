// Cost of posting work and of a token-bucket take that is granted at once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "client/base/instrumentation.h"
#include "client/base/location.h"
#include "client/base/task_executor.h"
#include "client/common/token_bucket.h"
#include "zerin/client/proto/options.pb.h"

namespace zerin {
namespace {

// Destroys every closure at once: measures wrapping and handing over.
class DroppingExecutor : public TaskExecutor {
 public:
  DroppingExecutor() : TaskExecutor(nullptr) {}
  void ScheduleWork(uint64_t, const Location&, Closure closure) override {
    benchmark::DoNotOptimize(closure);
  }
};

// Runs every closure inside ScheduleWork.
class InlineExecutor : public TaskExecutor {
 public:
  InlineExecutor() : TaskExecutor(nullptr) {}
  void ScheduleWork(uint64_t, const Location&, Closure closure) override {
    closure();
  }
};

// Keeps the last closure, for copying.
class KeepingExecutor : public TaskExecutor {
 public:
  KeepingExecutor() : TaskExecutor(nullptr) {}
  void ScheduleWork(uint64_t, const Location&, Closure closure) override {
    last = std::move(closure);
  }
  Closure last;
};

void BM_PostTask(benchmark::State& state) {
  DroppingExecutor executor;
  const Location here = ZERIN_LOCATION();
  int counter = 0;
  for (auto _ : state) {
    executor.PostTask(here, [&counter] { ++counter; });
  }
}
BENCHMARK(BM_PostTask);

void BM_PostTaskAndRun(benchmark::State& state) {
  InlineExecutor executor;
  const Location here = ZERIN_LOCATION();
  int counter = 0;
  for (auto _ : state) {
    executor.PostTask(here, [&counter] { ++counter; });
  }
  benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_PostTaskAndRun);

// A posted std::function callable (what the backoff timer posts).
void BM_PostStdFunctionAndRun(benchmark::State& state) {
  InlineExecutor executor;
  const Location here = ZERIN_LOCATION();
  int counter = 0;
  std::function<void()> work = [&counter] { ++counter; };
  for (auto _ : state) {
    executor.PostTask(here, work);
  }
  benchmark::DoNotOptimize(counter);
}
BENCHMARK(BM_PostStdFunctionAndRun);

void BM_CopyClosure(benchmark::State& state) {
  KeepingExecutor executor;
  executor.PostTask(ZERIN_LOCATION(), [] {});
  for (auto _ : state) {
    TaskExecutor::Closure copy = executor.last;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyClosure);

// One GetToken whose tokens are all available: state.range(0) tokens per
// request, with a capacity far above what the run takes within a second.
void BM_TokenBucketGrantedAtOnce(benchmark::State& state) {
  // Keeps the bucket's INFO line out of the figures (sites read the level
  // when they are first reached).
  SetLogLevel(static_cast<int>(LogLevel::kError));
  DroppingExecutor executor;
  options::TokenBucketOptions options;
  options.set_min_qps(1.0f / static_cast<float>(state.range(0)));
  options.set_max_qps(1e8f);
  std::unique_ptr<TokenBucket> bucket = TokenBucket::Create(&executor, options);
  int64_t granted = 0;
  for (auto _ : state) {
    bucket->GetToken([&granted] { ++granted; });
  }
  if (granted != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("a take was not granted at once");
  }
}
BENCHMARK(BM_TokenBucketGrantedAtOnce)->Arg(1)->Arg(10)->Arg(11);

}  // namespace
}  // namespace zerin

// Cost of one stack dump from a signal handler (DumpStackTraceFromContext
// on the handler's context, its frames written nowhere) against the C
// library's backtrace(256) from the same handler, side by side, with the
// interrupted code 10, 50, 200 and 1000 calls deep (a dump shows 32 frames
// and counts the rest, up to 256 in all; backtrace walks up to 256). The
// handler times only the
// dump or the backtrace, with the monotonic clock, so the signal's own cost
// is left out; each figure is the best of 5 repetitions, with the worst
// beside it for the spread.

#include <execinfo.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "absl/base/attributes.h"
#include "base/examine_stack.h"
#include "benchmark/benchmark.h"

namespace {

using zerin::base::DumpStackTraceFromContext;
using zerin::base::FLAGS_symbolize_stacktrace;

void Discard(const char*, void*) {}

void Dump(void* context) {
  DumpStackTraceFromContext(context, &Discard, nullptr);
}
void Backtrace256(void*) {
  void* frames[256];
  benchmark::DoNotOptimize(backtrace(frames, 256));
}

void (*timed_work)(void* context) = nullptr;
double timed_seconds = 0;

void TimeInHandler(int, siginfo_t*, void* context) {
  timespec start;
  timespec end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  timed_work(context);
  clock_gettime(CLOCK_MONOTONIC, &end);
  timed_seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                  static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
}

ABSL_ATTRIBUTE_NOINLINE int RaiseFromDepth(int depth) {
  if (depth == 0) return raise(SIGUSR1);
  const int result = RaiseFromDepth(depth - 1);
  asm volatile("" ::: "memory");
  return result;
}

void Run(benchmark::State& state, void (*work)(void*), bool symbolize) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_sigaction = &TimeInHandler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, &previous);
  const bool saved = FLAGS_symbolize_stacktrace;
  FLAGS_symbolize_stacktrace = symbolize;
  timed_work = work;
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(RaiseFromDepth(depth));
    state.SetIterationTime(timed_seconds);
  }
  FLAGS_symbolize_stacktrace = saved;
  sigaction(SIGUSR1, &previous, nullptr);
}

double Best(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}
double Worst(const std::vector<double>& v) {
  return *std::max_element(v.begin(), v.end());
}

void BM_DumpWithoutSymbols(benchmark::State& state) {
  Run(state, &Dump, false);
}
void BM_Backtrace256(benchmark::State& state) {
  Run(state, &Backtrace256, false);
}
void BM_DumpWithSymbols(benchmark::State& state) { Run(state, &Dump, true); }

#define SIDE_BY_SIDE(benchmark_function)                             \
  BENCHMARK(benchmark_function)                                      \
      ->Arg(10)                                                      \
      ->Arg(50)                                                      \
      ->Arg(200)->Arg(1000)                                          \
      ->UseManualTime()                                              \
      ->Unit(benchmark::kMicrosecond)                                \
      ->Repetitions(5)                                               \
      ->ComputeStatistics("best", &Best)                             \
      ->ComputeStatistics("worst", &Worst)                           \
      ->ReportAggregatesOnly(true)

SIDE_BY_SIDE(BM_DumpWithoutSymbols);
SIDE_BY_SIDE(BM_Backtrace256);
BENCHMARK(BM_DumpWithSymbols)
    ->Arg(10)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

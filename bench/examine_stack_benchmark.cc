// Cost of one stack dump from a signal handler (DumpStackTraceFromContext
// on the handler's context), its frames written nowhere: the handler runs
// 24 calls deep, and the dump walks all of them. Without symbols (the walk
// and the lines) and with them; BM_SignalAlone is the signal's own cost, to
// subtract.

#include <signal.h>

#include "absl/base/attributes.h"
#include "base/examine_stack.h"
#include "benchmark/benchmark.h"

namespace {

using zerin::base::DumpStackTraceFromContext;
using zerin::base::FLAGS_symbolize_stacktrace;

void Discard(const char*, void*) {}

void Dump(int, siginfo_t*, void* context) {
  DumpStackTraceFromContext(context, &Discard, nullptr);
}
void Nothing(int, siginfo_t*, void*) {}

ABSL_ATTRIBUTE_NOINLINE int RaiseFromDepth(int depth) {
  if (depth == 0) return raise(SIGUSR1);
  const int result = RaiseFromDepth(depth - 1);
  asm volatile("" ::: "memory");
  return result;
}

void Run(benchmark::State& state, void (*handler)(int, siginfo_t*, void*),
         bool symbolize) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, &previous);
  const bool saved = FLAGS_symbolize_stacktrace;
  FLAGS_symbolize_stacktrace = symbolize;
  for (auto _ : state) benchmark::DoNotOptimize(RaiseFromDepth(24));
  FLAGS_symbolize_stacktrace = saved;
  sigaction(SIGUSR1, &previous, nullptr);
}

void BM_SignalAlone(benchmark::State& state) { Run(state, &Nothing, false); }
void BM_DumpWithoutSymbols(benchmark::State& state) {
  Run(state, &Dump, false);
}
void BM_DumpWithSymbols(benchmark::State& state) { Run(state, &Dump, true); }

BENCHMARK(BM_SignalAlone);
BENCHMARK(BM_DumpWithoutSymbols);
BENCHMARK(BM_DumpWithSymbols);

}  // namespace

// The cost of a verbose-log check: a disabled site should cost a load and two
// compares, without a call; an enabled one with a burst mask one clock read.

#include "base/vlog_is_on.h"
#include "benchmark/benchmark.h"

namespace {

void BM_DisabledVlogSite(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(VLOG_IS_ON(2));
  }
}
BENCHMARK(BM_DisabledVlogSite);

void BM_EnabledVlogSiteWithBurstMask(benchmark::State& state) {
  zerin::base::FLAGS_vlog_burst = 0x1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(VLOG_IS_ON(0));
  }
  zerin::base::FLAGS_vlog_burst = 0;
}
BENCHMARK(BM_EnabledVlogSiteWithBurstMask);

}  // namespace

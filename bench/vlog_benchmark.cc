// The cost of a verbose-log check: a disabled site should cost a load and two
// compares, without a call; an enabled one with a burst mask one clock read.
// And the cost of matching a `vmodule` pattern, which must stay polynomial
// whatever the pattern.

#include <cstring>
#include <string>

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

// A file name against a pattern that ends in a mismatch after many stars: the
// worst case for matching (exponential in the number of stars when every
// split of the text is tried).
void BM_GlobMatchManyStarsNoMatch(benchmark::State& state) {
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const std::string text(static_cast<size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(zerin::base::VlogGlobMatch(
        pattern.data(), pattern.size(), text.data(), text.size()));
  }
}
BENCHMARK(BM_GlobMatchManyStarsNoMatch)->Arg(16)->Arg(40)->Arg(200);

// The common case: a short pattern against a module name.
void BM_GlobMatchTypical(benchmark::State& state) {
  const char* pattern = "commandline*";
  const char* text = "commandlineflags_parse";
  for (auto _ : state) {
    benchmark::DoNotOptimize(zerin::base::VlogGlobMatch(
        pattern, std::strlen(pattern), text, std::strlen(text)));
  }
}
BENCHMARK(BM_GlobMatchTypical);

}  // namespace

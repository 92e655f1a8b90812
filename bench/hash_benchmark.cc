// Throughput of the salted FarmHash family and of the own string hash, beside
// the unsalted published 64-bit FarmHash on the same inputs: the salting
// layer should add no measurable cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <algorithm>

#include "util/hash/farmhash_salted.h"
#include "util/hash/farmhash_variants.h"
#include "util/hash/hasher.h"

namespace zerin::util {
namespace {

// The first `size` bytes of 1 MiB of fixed pseudo-random data.
std::string_view Input(size_t size) {
  // The buffer is built once, on first use, and is never freed, so every benchmark hashes the same
  // bytes.
  static std::string* data = [] {
    auto* s = new std::string(1 << 20, '\0');
    // This is a xorshift generator with a fixed nonzero seed. Each byte takes the low 8 bits of
    // the state after one step, so the data is the same on every run.
    uint64_t x = 0x9e3779b97f4a7c15ULL;
    for (char& c : *s) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    return s;
  }();
  // `size` must not exceed 1 << 20, because the view is not bounds-checked.
  return std::string_view(data->data(), size);
}

template <typename Hash>
void Run(benchmark::State& state, Hash hash) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string_view in = Input(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(hash(in.data(), in.size()));
  }
  // For example, 1000 iterations over a 1 KiB input report 1,024,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

void BM_FarmHash64Unsalted(benchmark::State& state) {
  // This is the baseline that the salted variants are compared with.
  Run(state, [](const char* p, size_t n) { return farmhashxo::Hash64(p, n); });
}
void BM_FarmHash64Salted(benchmark::State& state) {
  Run(state, [](const char* p, size_t n) { return FarmHash64Salted(p, n); });
}
void BM_FarmHash64WithSeedSalted(benchmark::State& state) {
  Run(state, [](const char* p, size_t n) {
    return FarmHash64WithSeedSalted(p, n, 42);
  });
}
void BM_FarmHash32Salted(benchmark::State& state) {
  Run(state, [](const char* p, size_t n) { return FarmHash32Salted(p, n); });
}
void BM_FarmHash128Salted(benchmark::State& state) {
  Run(state, [](const char* p, size_t n) { return FarmHash128Salted(p, n); });
}
void BM_StringHash32(benchmark::State& state) {
  Run(state, [](const char* p, size_t n) { return StringHash32(p, n, 314159265); });
}
void BM_StringHash64(benchmark::State& state) {
  Run(state, [](const char* p, size_t n) { return StringHash64(p, n, 42); });
}
void BM_StringHasher32Incremental(benchmark::State& state) {
  // Fed in 100-byte pieces, so most blocks straddle two calls.
  Run(state, [](const char* p, size_t n) {
    // A fresh hasher per iteration makes each result cover only this input.
    StringHasher32 h(314159265);
    // For n = 1024 the loop makes ten 100-byte calls and then one 24-byte call.
    for (size_t pos = 0; pos < n; pos += 100) {
      // The `min` keeps the last piece within `n`, so the cast to `uint32_t` never exceeds 100.
      h.AddString(p + pos, static_cast<uint32_t>(std::min<size_t>(100, n - pos)));
    }
    return h.Result();
  });
}
void BM_StringFingerprint64(benchmark::State& state) {
  Run(state, [](const char* p, size_t n) { return StringFingerprint64(p, n); });
}

// This yields the sizes 1 KiB and 1 MiB. The larger one is the most that `Input` holds.
#define SIZES Arg(1 << 10)->Arg(1 << 20)
BENCHMARK(BM_FarmHash64Unsalted)->SIZES;
BENCHMARK(BM_FarmHash64Salted)->SIZES;
BENCHMARK(BM_FarmHash64WithSeedSalted)->SIZES;
BENCHMARK(BM_FarmHash32Salted)->SIZES;
BENCHMARK(BM_FarmHash128Salted)->SIZES;
BENCHMARK(BM_StringHash32)->SIZES;
BENCHMARK(BM_StringHash64)->SIZES;
BENCHMARK(BM_StringHasher32Incremental)->SIZES;
BENCHMARK(BM_StringFingerprint64)->SIZES;

}  // namespace
}  // namespace zerin::util

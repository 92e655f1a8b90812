// Log line formatting and masking throughput.
//
// Lines go to a provider that drops them, so the figures are the logger's
// own cost: prefix, formatting, one masking pass and the provider call.

#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "client/base/instrumentation.h"
#include "client/base/logging.h"

namespace {

class DroppingProvider : public zerin::InstrumentationProvider {
 public:
  void Log(zerin::LogLevel, std::unique_ptr<char[]> line) override {
    benchmark::DoNotOptimize(line.get());
  }
  void RecordTraceEvent(const zerin::TraceEvent&) override {}
  void BeginFieldEvent(zerin::FieldEvent, int64_t) override {}
  void EndFieldEvent(zerin::FieldEvent, bool, int64_t) override {}
};

std::shared_ptr<DroppingProvider> InstallProvider() {
  auto provider = std::make_shared<DroppingProvider>();
  zerin::Instrumentation::Initialize(provider);
  return provider;
}

// A message of `length` bytes; with `secrets`, two key=value pairs in it.
std::string Message(size_t length, bool secrets) {
  std::string text = secrets
                         ? "reply access_token=AbCdEfGhIjKlMnOpQrSt&x=1 "
                           "{\"security_token\": \"1234567890123\"} "
                         : "reply status=ok&x=1 {\"sorvik_id\": 1} ";
  while (text.size() < length) text += "lorem ipsum dolor sit amet ";
  text.resize(length);
  return text;
}

void LogLine(benchmark::State& state, size_t length, bool secrets) {
  auto provider = InstallProvider();
  const std::string message = Message(length, secrets);
  for (auto _ : state) {
    ZERIN_LOG_INFO("%s", message.c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(length));
  zerin::Instrumentation::Initialize(nullptr);
}

void BM_Log200BytesNoSecret(benchmark::State& state) {
  LogLine(state, 200, false);
}
BENCHMARK(BM_Log200BytesNoSecret);

void BM_Log200BytesTwoSecrets(benchmark::State& state) {
  LogLine(state, 200, true);
}
BENCHMARK(BM_Log200BytesTwoSecrets);

void BM_Log1MiBLine(benchmark::State& state) {
  LogLine(state, 1 << 20, true);
}
BENCHMARK(BM_Log1MiBLine);

// A formatted line rather than a pre-built string.
void BM_LogFormatted(benchmark::State& state) {
  auto provider = InstallProvider();
  int64_t i = 0;
  for (auto _ : state) {
    ZERIN_LOG_ERROR("Failed to get QMX token with error code %d: %s (%lld)",
                    500, "access_token=abcdef&x", static_cast<long long>(++i));
  }
  state.SetItemsProcessed(state.iterations());
  zerin::Instrumentation::Initialize(nullptr);
}
BENCHMARK(BM_LogFormatted);

// The masking pass alone over a 1 MiB text with a long secret in it.
void BM_ScrubSecrets1MiB(benchmark::State& state) {
  std::string text = "body access_token=" + std::string(1 << 20, 'k');
  for (auto _ : state) {
    state.PauseTiming();
    std::string copy = text;
    state.ResumeTiming();
    zerin::Instrumentation::ScrubSecrets(copy.data());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ScrubSecrets1MiB);

// A FINE site below its level: the arguments are never evaluated.
int g_evaluations = 0;
const char* Expensive() {
  ++g_evaluations;
  return "never";
}

void BM_SuppressedFineSite(benchmark::State& state) {
  auto provider = InstallProvider();
  for (auto _ : state) {
    ZERIN_LOG_FINE("%s", Expensive());
  }
  if (g_evaluations != 0) state.SkipWithError("suppressed site evaluated");
  state.SetItemsProcessed(state.iterations());
  zerin::Instrumentation::Initialize(nullptr);
}
BENCHMARK(BM_SuppressedFineSite);

}  // namespace

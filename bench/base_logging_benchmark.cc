// Costs of the foundation log: a message dropped by `minloglevel` (it still
// allocates and formats), one written to standard error (redirected to
// /dev/null here), and the prefix alone.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/time/clock.h"
#include "base/logging.h"
#include "benchmark/benchmark.h"

namespace {

using zerin::base::LogEntry;

// Points standard error at /dev/null for the life of a benchmark.
class QuietStderr {
 public:
  QuietStderr() : saved_(dup(STDERR_FILENO)) {
    fflush(stderr);
    const int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    close(null_fd);
  }
  ~QuietStderr() {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  const int saved_;
};

void BM_DroppedMessage(benchmark::State& state) {
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_minloglevel, 3);
  for (auto _ : state) {
    LOG(INFO) << "dropped " << 42 << " " << 1.5;
  }
}
BENCHMARK(BM_DroppedMessage);

void BM_MessageToDevNull(benchmark::State& state) {
  QuietStderr quiet;
  for (auto _ : state) {
    LOG(INFO) << "written " << 42 << " " << 1.5;
  }
}
BENCHMARK(BM_MessageToDevNull);

void BM_FormatPrefix(benchmark::State& state) {
  const LogEntry entry("base/widget.cc", 225, zerin::base::WARNING, absl::Now());
  for (auto _ : state) {
    benchmark::DoNotOptimize(zerin::base::FormatPrefix(entry, 4242));
  }
}
BENCHMARK(BM_FormatPrefix);

}  // namespace

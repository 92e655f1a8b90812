// Costs of the foundation log: a message dropped by `minloglevel` (it still
// allocates and formats), one written to standard error (redirected to
// /dev/null here), with and without a sink, from 1 and 8 threads; the
// prefix and the time stamp's breakdown alone; and the log's lock against
// std::mutex from 1 to 8 threads.
// Contended figures move with the machine's load: compare best of several
// repetitions (--benchmark_repetitions=10), with their spread.

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/time/clock.h"
#include "base/local_zone.h"
#include "base/logging.h"
#include "base/owned_mutex.h"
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

// The same line from several threads at once, without and with a sink (a
// sink puts every line under the sink lock).
class CountingSink : public zerin::base::LogSink {
 public:
  void Send(const LogEntry& entry) override {
    bytes_ += entry.text_message.size();
  }
  size_t bytes_ = 0;
};

void LogFromThreads(benchmark::State& state, bool with_sink, bool to_stderr) {
  static QuietStderr* quiet = nullptr;
  static CountingSink sink;
  static bool saved_logtostderr;
  static int32_t saved_threshold;
  if (state.thread_index() == 0) {
    quiet = new QuietStderr;
    if (with_sink) zerin::base::RegisterLogSink(&sink);
    saved_logtostderr = zerin::base::FLAGS_logtostderr;
    saved_threshold = zerin::base::FLAGS_stderrthreshold;
    if (!to_stderr) {
      zerin::base::FLAGS_logtostderr = false;
      zerin::base::FLAGS_stderrthreshold = zerin::base::FATAL;
    }
  }
  for (auto _ : state) {
    LOG(INFO) << "written " << 42 << " " << 1.5;
  }
  if (state.thread_index() == 0) {
    zerin::base::FLAGS_logtostderr = saved_logtostderr;
    zerin::base::FLAGS_stderrthreshold = saved_threshold;
    if (with_sink) zerin::base::UnregisterLogSink(&sink);
    delete quiet;
    quiet = nullptr;
  }
}

void BM_LineFromThreads(benchmark::State& state) {
  LogFromThreads(state, /*with_sink=*/false, /*to_stderr=*/true);
}
BENCHMARK(BM_LineFromThreads)->Threads(1)->Threads(8)->UseRealTime();

void BM_LineThroughSinkFromThreads(benchmark::State& state) {
  LogFromThreads(state, /*with_sink=*/true, /*to_stderr=*/true);
}
BENCHMARK(BM_LineThroughSinkFromThreads)->Threads(1)->Threads(8)->UseRealTime();

// Lines that go to the sink alone: the sink lock is the one shared step.
void BM_LineToSinkOnlyFromThreads(benchmark::State& state) {
  LogFromThreads(state, /*with_sink=*/true, /*to_stderr=*/false);
}
BENCHMARK(BM_LineToSinkOnlyFromThreads)->Threads(1)->Threads(8)->UseRealTime();

// One lock and unlock around a short critical part, as a log line's sink
// call is, from 1 to 8 threads. Time per lock and unlock of one thread.
template <typename Mutex>
void BM_LockUnlock(benchmark::State& state) {
  static Mutex mutex;
  static uint64_t counter = 0;
  for (auto _ : state) {
    std::lock_guard<Mutex> lock(mutex);
    benchmark::DoNotOptimize(++counter);
  }
}
BENCHMARK_TEMPLATE(BM_LockUnlock, zerin::base::logging_internal::OwnedMutex)
    ->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK_TEMPLATE(BM_LockUnlock, std::mutex)
    ->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

void BM_FormatPrefix(benchmark::State& state) {
  const LogEntry entry("base/widget.cc", 225, zerin::base::WARNING, absl::Now());
  for (auto _ : state) {
    benchmark::DoNotOptimize(zerin::base::FormatPrefix(entry, 4242));
  }
}
BENCHMARK(BM_FormatPrefix);

// The breakdown of a time stamp the first line of each second pays, by how
// the zone is followed: a zone file, one with leap seconds, a rule.
void BM_BreakDownTimeStamp(benchmark::State& state) {
  static const char* const kZones[] = {"Europe/Berlin", "right/Europe/Berlin",
                                       "CET-1CEST,M3.5.0,M10.5.0/3"};
  const char* const zone = kZones[state.range(0)];
  const char* const saved = getenv("TZ");
  const std::string saved_tz = saved != nullptr ? saved : "";
  setenv("TZ", zone, 1);
  const auto local = zerin::base::logging_internal::LocalZone::Load();
  if (saved != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  state.SetLabel(zone);
  int64_t second = 1700000000;
  tm civil;
  for (auto _ : state) {
    benchmark::DoNotOptimize(local.BreakDown(second, &civil));
    second += 7919;
  }
}
BENCHMARK(BM_BreakDownTimeStamp)->DenseRange(0, 2);

}  // namespace

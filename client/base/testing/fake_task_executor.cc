/*
 * Runs posted closures on virtual time that only the test moves. `ScheduleWork` records each call
 * and files the closure in a multimap keyed by due nanoseconds. Every run method goes through
 * `RunNextDueBy`, which takes the earliest entry and first moves the clock to its due time.
 * `MoveClockTo` keeps `now_ns_` and the owned `ManualClock` in step, so a `Stopwatch` reads the
 * same time as `Now()`.
 */
#include "client/base/testing/fake_task_executor.h"

#include <utility>

namespace zerin {
namespace {

// The end of virtual time (about 73 years), where delays beyond it are
// parked; far enough from the int64 limit that clock readings cannot
// overflow.
constexpr int64_t kEndOfTimeNanos = int64_t{1} << 61;

}  // namespace

FakeTaskExecutor::FakeTaskExecutor(Tracer* tracer) : TaskExecutor(tracer) {}

// Closures go before the clock, which members destroy last-declared-first.
FakeTaskExecutor::~FakeTaskExecutor() { queue_.clear(); }

void FakeTaskExecutor::MoveClockTo(int64_t ns) {
  const int64_t now = now_ns_.load();
  // Equal or earlier targets are ignored, so the clock never goes back, e.g. after a closure
  // advanced it past `AdvanceBy`'s end.
  if (ns <= now) return;
  clock_.AdvanceNanos(ns - now);
  now_ns_.store(ns);
}

void FakeTaskExecutor::ScheduleWork(uint64_t delay_ms, const Location& location,
                                    Closure closure) {
  postings_.push_back(Posting{delay_ms, location, Now()});
  const int64_t now = now_ns_.load();
  // Delays at or above the room left are parked at the end of time, so `now + delay * 1e6` cannot
  // overflow. At now 0, room is 2305843009213 ms.
  const uint64_t room_ms =
      static_cast<uint64_t>((kEndOfTimeNanos - now) / kNanosPerMilli);
  const int64_t due =
      delay_ms >= room_ms
          ? kEndOfTimeNanos
          : now + static_cast<int64_t>(delay_ms) * kNanosPerMilli;
  // Multimap emplace places an equal key after the existing ones, which keeps ties in posting
  // order.
  queue_.emplace(due, Entry{location, std::move(closure)});
}

bool FakeTaskExecutor::RunNextDueBy(int64_t limit_ns) {
  if (queue_.empty()) return false;
  auto first = queue_.begin();
  if (first->first > limit_ns) return false;
  MoveClockTo(first->first);
  // The closure is moved out and erased before it runs, so whatever it posts cannot disturb the
  // entry being run.
  Closure closure = std::move(first->second.closure);
  queue_.erase(first);
  closure();
  return true;
}

int FakeTaskExecutor::RunUntilIdle() {
  int runs = 0;
  while (RunNextDueBy(now_ns_.load())) ++runs;
  return runs;
}

int FakeTaskExecutor::AdvanceBy(int64_t ms) {
  // The end is fixed from the starting time, so closures posted meanwhile run only if they fall
  // due inside this window.
  const int64_t end = now_ns_.load() + ms * kNanosPerMilli;
  int runs = 0;
  while (RunNextDueBy(end)) ++runs;
  MoveClockTo(end);
  return runs;
}

void FakeTaskExecutor::AdvanceClockMicros(int64_t micros) {
  MoveClockTo(now_ns_.load() + micros * 1000);
}

int FakeTaskExecutor::RunAll(int max_runs) {
  int runs = 0;
  // The limit is the end of time, so parked closures run too, moving the clock to that point.
  while (runs < max_runs && RunNextDueBy(kEndOfTimeNanos)) {
    ++runs;
  }
  return runs;
}

int64_t FakeTaskExecutor::NextDueMs() const {
  if (queue_.empty()) return -1;
  // Integer division truncates, so a due time of 1.5 ms reads as 1.
  return queue_.begin()->first / kNanosPerMilli;
}

}  // namespace zerin

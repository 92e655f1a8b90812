// FakeTaskExecutor: a `TaskExecutor` on virtual time, run by the test.
//
// Posted closures wait in a queue ordered by due time (ties in posting
// order); nothing runs until the test says so. The executor owns a
// `testing::ManualClock`, which replaces the process clocks while it lives, so
// every `Stopwatch` (backoff damping, token-bucket refills, timers) reads the
// same virtual time that orders the queue. Time only moves when the test
// moves it.
//
//   FakeTaskExecutor executor;
//   BackoffTimer backoff(200, 3600000, 2, &executor);
//   backoff.NextDelay();
//   backoff.Schedule(ZERIN_LOCATION(), [&] { ++retries; });
//   executor.AdvanceBy(199);   // Nothing due yet.
//   executor.AdvanceBy(1);     // Runs the retry at Now() == 200.
//   EXPECT_EQ(executor.postings()[0].delay_ms, 200u);
//
// - `RunUntilIdle()` runs what is due now, including closures that those
//   runs post with delay 0, without moving time.
// - `AdvanceBy(ms)` moves time forward to each due closure in turn (so a
//   closure sees `Now()` equal to its due time), runs it, and ends at the old
//   time + ms; closures posted meanwhile run too when they fall due in the
//   window.
// - `RunAll()` jumps from one due time to the next until the queue is empty.
// - `postings()` records every `ScheduleWork` call (delay, location, the
//   virtual time of the call), for checks on what was posted where.
//
// Only one FakeTaskExecutor (or other ManualClock) may exist at a time, since
// it owns the process clock; it is meant for one thread. Closures still queued
// at destruction are destroyed unrun, as a host that drops its queue would.
#ifndef ZERIN_CLIENT_BASE_TESTING_FAKE_TASK_EXECUTOR_H_
#define ZERIN_CLIENT_BASE_TESTING_FAKE_TASK_EXECUTOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "client/base/clock.h"
#include "client/base/location.h"
#include "client/base/task_executor.h"
#include "client/base/testing/manual_clock.h"

namespace zerin {

class FakeTaskExecutor : public TaskExecutor {
 public:
  // One `ScheduleWork` call.
  struct Posting {
    uint64_t delay_ms;
    Location location;
    int64_t posted_at_ms;  // Now() at the call.
  };

  // Installs the virtual clock; `tracer` may be null.
  explicit FakeTaskExecutor(Tracer* tracer = nullptr);
  // Destroys queued closures unrun and restores the system clocks.
  ~FakeTaskExecutor() override;

  void ScheduleWork(uint64_t delay_ms, const Location& location,
                    Closure closure) override;

  // Virtual milliseconds since construction.
  int64_t Now() const { return now_ns_.load() / kNanosPerMilli; }

  // Runs every closure due at Now(), including those posted meanwhile that
  // are due at once. Returns how many ran.
  int RunUntilIdle();
  // Moves time forward by `ms`, running each closure when it falls due.
  // Returns how many ran.
  int AdvanceBy(int64_t ms);
  // Moves time forward by `micros` without running anything, e.g. to model
  // work that takes time inside a closure.
  void AdvanceClockMicros(int64_t micros);
  // Runs closures in due order, moving time to each, until none is left or
  // `max_runs` have run (a guard against closures that repost forever).
  // Returns how many ran.
  int RunAll(int max_runs = 100000);

  // Closures waiting to run.
  size_t pending() const { return queue_.size(); }
  // Due time of the earliest waiting closure, in virtual ms; -1 when none.
  int64_t NextDueMs() const;
  // Every ScheduleWork call so far, in order.
  const std::vector<Posting>& postings() const { return postings_; }
  void ClearPostings() { postings_.clear(); }
  // Destroys every waiting closure unrun, as a host dropping its queue.
  void DropAll() { queue_.clear(); }

  // The process clock while this executor lives.
  testing::ManualClock& clock() { return clock_; }

 private:
  static constexpr int64_t kNanosPerMilli = 1000000;

  struct Entry {
    Location location;
    Closure closure;
  };

  // Runs the earliest closure if it is due at or before `limit_ns`, moving
  // the clock to its due time first. Returns false when none is.
  bool RunNextDueBy(int64_t limit_ns);

  // Moves both `now_ns_` and the clock to `ns`, never backwards.
  void MoveClockTo(int64_t ns);

  testing::ManualClock clock_;
  // Virtual nanoseconds since construction.
  std::atomic<int64_t> now_ns_{0};
  std::multimap<int64_t, Entry> queue_;  // By due time in ns; stable ties.
  std::vector<Posting> postings_;
};

}  // namespace zerin

#endif  // ZERIN_CLIENT_BASE_TESTING_FAKE_TASK_EXECUTOR_H_

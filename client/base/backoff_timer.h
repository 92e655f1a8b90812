// BackoffTimer: exponential backoff for retries, posted through an executor.
//
//   BackoffTimer backoff(/*start_ms=*/200, /*limit_ms=*/3600000,
//                        /*multiplier=*/2, executor);
//   // After a failure:
//   backoff.NextDelay();
//   backoff.Schedule(location, [this] { Retry(); });
//   // After a success or a final failure:
//   backoff.Reset();
//
// The delay starts at `start_ms` and grows by `multiplier` up to `limit_ms`.
// Growth is damped when failures come less than a second apart: the growth is
// divided by max(2, 1000 / ms since the previous NextDelay()), so a burst of
// quick failures does not push the delay straight to the limit.
//
// Settings come from outside: a negative value is taken as 0, and growth that
// would overflow saturates at the limit. A start of 0 means "no delay" (every
// NextDelay() yields 0), which is what unconfigured settings give.
//
// Retries already posted are not cancelled, by Reset() nor when the timer is
// destroyed: an owner that may go first keeps them from running (the push
// manager's executor runs nothing once the manager is gone). The timer takes
// no lock: its calls and its retries come one at a time.
#ifndef ZERIN_CLIENT_BASE_BACKOFF_TIMER_H_
#define ZERIN_CLIENT_BASE_BACKOFF_TIMER_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "client/base/clock.h"
#include "client/base/location.h"
#include "client/base/task_executor.h"

namespace zerin {

class BackoffTimer {
 public:
  // `executor` is not owned and must outlive the timer.
  BackoffTimer(int64_t start_ms, int64_t limit_ms, int64_t multiplier,
               TaskExecutor* executor);
  BackoffTimer(const BackoffTimer&) = delete;
  BackoffTimer& operator=(const BackoffTimer&) = delete;

  // Advances the current delay (see the comment at the top of this file).
  void NextDelay();

  // Posts `closure` with the current delay. Does not advance the delay.
  void Schedule(const Location& location, std::function<void()> closure);

  // Sets the current delay back to 0. Retries already posted still run.
  void Reset() { current_ms_ = 0; }

  int64_t current_ms() const { return current_ms_; }

 private:
  const int64_t start_ms_;
  const int64_t limit_ms_;
  const int64_t multiplier_;
  TaskExecutor* const executor_;
  int64_t current_ms_ = 0;
  // Created by the first NextDelay(); marks the previous NextDelay().
  std::unique_ptr<Stopwatch> stopwatch_;
};

}  // namespace zerin

#endif  // ZERIN_CLIENT_BASE_BACKOFF_TIMER_H_

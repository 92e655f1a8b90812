// One-shot and repeating timers over a `TaskExecutor`.
//
//   OneShotTimer debounce(executor);
//   debounce.ScheduleOnce(500, location, [this] { Flush(); });
//   debounce.ScheduleOnce(500, location, [this] { Flush(); });  // Ignored:
//                                                              // one pending.
//
//   RepeatingTimer poll(executor);
//   poll.Start(60000, location, [this] { Poll(); });  // Now, then every 60 s.
//
// `OneShotTimer` runs its callback once after the delay and ignores further
// requests until that run begins; a request made from inside the callback
// posts a new run. If the executor skips or drops the run, the timer stays
// pending and ignores every later request.
//
// `RepeatingTimer` posts the next run before it calls the callback, so the
// period runs from the start of one run to the posting of the next and a
// slow callback does not push later runs back. Every start begins a chain of
// its own (starting twice gives two chains). Destroying the timer ends every
// chain: runs still queued then do nothing.
//
// Neither timer takes a lock: its calls and its runs come one at a time. A
// negative delay or period counts as 0.
#ifndef ZERIN_CLIENT_BASE_TIMER_H_
#define ZERIN_CLIENT_BASE_TIMER_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "client/base/clock.h"
#include "client/base/location.h"
#include "client/base/task_executor.h"

namespace zerin {

class OneShotTimer {
 public:
  // `executor` is not owned and must outlive the timer.
  explicit OneShotTimer(TaskExecutor* executor);
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Posts `callback` to run after `delay_ms`, unless a run is pending, in
  // which case `callback` is dropped. The posted run holds no pointer to the
  // timer, so the timer may go before it runs.
  void ScheduleOnce(int64_t delay_ms, const Location& location,
                    std::function<void()> callback);

 private:
  TaskExecutor* executor_;
  // True from ScheduleOnce() until the posted run begins.
  std::shared_ptr<bool> scheduled_ = std::make_shared<bool>(false);
  // Shared with every posted run; a set flag makes the runs do nothing.
  std::shared_ptr<bool> cancelled_ = std::make_shared<bool>(false);
};

class RepeatingTimer {
 public:
  // `executor` is not owned and must outlive the timer.
  explicit RepeatingTimer(TaskExecutor* executor);
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;
  // Ends every chain: runs still queued do nothing.
  ~RepeatingTimer();

  // The first run as soon as the executor allows, then one per period.
  void Start(int64_t period_ms, const Location& location,
             std::function<void()> callback);
  // The first run one period from now, then one per period.
  void StartDelayed(int64_t period_ms, const Location& location,
                    std::function<void()> callback);
  // Records that, and when, the timer was started (both starts do this).
  void MarkStarted();

 private:
  void ScheduleNext(int64_t period_ms, const Location& location,
                    std::function<void()> callback);
  void Run(int64_t period_ms, const Location& location,
           std::function<void()> callback);

  TaskExecutor* executor_;
  Stopwatch stopwatch_;
  bool running_ = false;
  std::shared_ptr<bool> cancelled_ = std::make_shared<bool>(false);
};

}  // namespace zerin

#endif  // ZERIN_CLIENT_BASE_TIMER_H_

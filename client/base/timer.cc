/*
 * Timers run by posting closures to a `TaskExecutor` they do not own. Every posted closure is
 * wrapped in `ConditionalCallback` with the timer's shared `cancelled_` flag. A one-shot run
 * tracks its pending state through the shared `scheduled_` flag, while a repeating run posts its
 * successor before calling the callback.
 */
#include "client/base/timer.h"

#include <utility>

namespace zerin {
namespace {

// A negative delay such as -5 becomes 0 instead of wrapping to a huge unsigned delay.
uint64_t DelayOf(int64_t ms) { return ms < 0 ? 0 : static_cast<uint64_t>(ms); }

}  // namespace

OneShotTimer::OneShotTimer(TaskExecutor* executor) : executor_(executor) {}

void OneShotTimer::ScheduleOnce(int64_t delay_ms, const Location& location,
                                std::function<void()> callback) {
  // While a run is pending, the request is dropped. The run clears the flag before calling back,
  // so the callback itself may schedule again.
  if (*scheduled_) return;
  *scheduled_ = true;
  executor_->PostDelayedTask(
      DelayOf(delay_ms), location,
      ConditionalCallback(
          cancelled_, [scheduled = scheduled_, callback = std::move(callback)] {
            *scheduled = false;
            callback();
          }));
}

RepeatingTimer::RepeatingTimer(TaskExecutor* executor) : executor_(executor) {}

// Queued repeating closures capture `this`, so setting the shared flag must stop them before they
// touch a destroyed timer.
RepeatingTimer::~RepeatingTimer() { *cancelled_ = true; }

void RepeatingTimer::MarkStarted() {
  running_ = true;
  stopwatch_.Restart();
}

void RepeatingTimer::Start(int64_t period_ms, const Location& location,
                           std::function<void()> callback) {
  MarkStarted();
  // The immediate run is posted once and does not repost; the chain comes only from
  // `ScheduleNext`.
  executor_->PostTask(location, ConditionalCallback(cancelled_, callback));
  ScheduleNext(period_ms, location, std::move(callback));
}

void RepeatingTimer::StartDelayed(int64_t period_ms, const Location& location,
                                  std::function<void()> callback) {
  MarkStarted();
  ScheduleNext(period_ms, location, std::move(callback));
}

void RepeatingTimer::ScheduleNext(int64_t period_ms, const Location& location,
                                  std::function<void()> callback) {
  executor_->PostDelayedTask(
      DelayOf(period_ms), location,
      ConditionalCallback(cancelled_, [this, period_ms, location,
                                       callback = std::move(callback)] {
        Run(period_ms, location, callback);
      }));
}

void RepeatingTimer::Run(int64_t period_ms, const Location& location,
                         std::function<void()> callback) {
  // Posting first makes the period count from this run's start. For example, a run at 100 with a
  // 100 ms period is due again at 200, however long the callback takes.
  ScheduleNext(period_ms, location, callback);
  callback();
}

}  // namespace zerin

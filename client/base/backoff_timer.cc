/*
 * Turns the settings into a retry delay and posts closures with it through the executor.
 * NextDelay() starts at the start value, then adds (multiplier − 1) × the current delay, divides
 * that growth when calls come under a second apart, and caps at the limit; its stopwatch marks
 * each call so the next one can measure the gap. Schedule() only reads the current delay, so a
 * nonzero delay needs NextDelay() first.
 */
#include "client/base/backoff_timer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "client/base/logging.h"

namespace zerin {
namespace {

int64_t NotNegative(int64_t value) { return value < 0 ? 0 : value; }

}  // namespace

BackoffTimer::BackoffTimer(int64_t start_ms, int64_t limit_ms,
                           int64_t multiplier, TaskExecutor* executor)
    : start_ms_(NotNegative(start_ms)),
      limit_ms_(NotNegative(limit_ms)),
      multiplier_(NotNegative(multiplier)),
      executor_(executor) {}

void BackoffTimer::NextDelay() {
  if (stopwatch_ == nullptr) stopwatch_ = std::make_unique<Stopwatch>();

  // Zero means the first call or a call after Reset(); with a start of 0 the delay therefore stays
  // 0 on every call.
  if (current_ms_ == 0) {
    current_ms_ = start_ms_;
  } else {
    int64_t growth;
    // A product past int64 saturates instead of wrapping, so the sum below overflows and the delay
    // lands on the limit.
    if (__builtin_mul_overflow(multiplier_ - 1, current_ms_, &growth)) {
      growth = std::numeric_limits<int64_t>::max();
    }
    if (growth < 0) growth = 0;

    int64_t elapsed_ms = stopwatch_->ElapsedMicros() / 1000;
    if (elapsed_ms <= 0) elapsed_ms = 1;
    if (elapsed_ms <= 999) {
      // Integer division picks the divisor: 250 ms since the previous call gives 1000 / 250 = 4,
      // so growth 1000 becomes 250; 0 ms is counted as 1 ms, giving a divisor of 1000.
      growth /= std::max<int64_t>(2, 1000 / elapsed_ms);
    }

    // At least 1, so with a multiplier of 0 or 1, or heavy damping, the delay still rises by 1 ms
    // per call until the limit.
    const int64_t step = growth > 0 ? growth : 1;
    int64_t next;
    if (__builtin_add_overflow(current_ms_, step, &next) || next >= limit_ms_) {
      next = limit_ms_;
    }
    current_ms_ = next;
  }

  stopwatch_->Restart();
}

void BackoffTimer::Schedule(const Location& location,
                            std::function<void()> closure) {
  ZERIN_LOG_FINE("Scheduling %s with delay %lld (ms)",
                 location.function != nullptr ? location.function : "",
                 static_cast<long long>(current_ms_));
  executor_->PostDelayedTask(static_cast<uint64_t>(current_ms_), location,
                             std::move(closure));
}

}  // namespace zerin

// Time sources, thread ids and errno/Status translation.
//
//   zerin::Stopwatch watch;                  // starts now (monotonic clock)
//   DoWork();
//   int64_t took_ms = watch.ElapsedMillis();
//   int64_t now_ms = zerin::GetWallTimeMillis();  // since 1970-01-01 UTC
//
// The monotonic clock counts nanoseconds from an arbitrary origin fixed for
// the process; the wall clock counts 100-nanosecond ticks since 1970-01-01
// 00:00:00 UTC. All divisions truncate, and elapsed values follow the clock
// unclamped.
//
// Tests replace both clocks with a `ClockOverride` (see
// client/base/testing/manual_clock.h).

#ifndef ZERIN_CLIENT_BASE_CLOCK_H_
#define ZERIN_CLIENT_BASE_CLOCK_H_

#include <cstdint>
#include <ctime>

#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {

// Elapsed time on the monotonic clock. Copyable; no allocation.
class Stopwatch {
 public:
  Stopwatch();

  // Restarts at the present time and returns the new start mark (ns).
  int64_t Restart();
  // The start mark in microseconds.
  int64_t StartMicros() const { return start_ns_ / 1000; }
  int64_t ElapsedMicros() const;
  int64_t ElapsedMillis() const;

 private:
  int64_t start_ns_;
};

// CPU time of a span. This runtime reads no CPU clock: every reading is 0, so
// every elapsed value is 0.
class CpuStopwatch {
 public:
  CpuStopwatch() = default;
  void Restart() { start_micros_ = 0; }
  int64_t StartMicros() const { return start_micros_; }
  int64_t ElapsedMicros() const { return 0 - start_micros_; }

 private:
  int64_t start_micros_ = 0;
};

int64_t GetWallTimeSeconds();
int64_t GetWallTimeMillis();
int64_t GetWallTimeMicros();
int64_t GetMonotonicSeconds();
int64_t GetMonotonicMillis();
int64_t GetMonotonicMicros();

// Converts seconds since 1970 to local broken-down time.
orvel::ds::Status ToLocalTime(int64_t seconds, struct tm* out);

// The calling thread's operating-system id (what gettid() returns).
uint32_t CurrentThreadId();

// errno value to Status: 0 is SUCCESS, unlisted values GENERIC_ERROR.
orvel::ds::Status StatusFromErrno(int error);
// Status to errno value: unlisted statuses give EIO. Not the inverse of
// StatusFromErrno.
int ErrnoFromStatus(orvel::ds::Status status);

// Replaces the process's clocks, for tests. Install with
// `SetClockOverrideForTesting`; pass nullptr to restore the system clocks.
// The override must outlive its installation.
class ClockOverride {
 public:
  virtual ~ClockOverride() = default;
  // Monotonic nanoseconds.
  virtual int64_t MonotonicNanos() const = 0;
  // Wall-clock 100-nanosecond ticks since 1970-01-01 00:00:00 UTC.
  virtual int64_t WallTimeTicks() const = 0;
};
void SetClockOverrideForTesting(const ClockOverride* clock);

namespace internal {

// The raw clocks (through the override when one is installed).
int64_t MonotonicNanos();
int64_t WallTimeTicks();

}  // namespace internal
}  // namespace zerin

#endif  // ZERIN_CLIENT_BASE_CLOCK_H_

// A clock that moves only when a test says so.
//
//   zerin::testing::ManualClock clock;     // installs itself
//   zerin::Stopwatch watch;
//   clock.AdvanceMillis(250);
//   EXPECT_EQ(watch.ElapsedMillis(), 250);
//   // the system clocks come back when `clock` is destroyed
//
// While it lives it replaces both the monotonic clock and the wall clock of
// the whole process (client/base/clock.h), so at most one may exist at a
// time. The monotonic reading starts at 1 s; the wall clock at
// 2020-01-01 00:00:00 UTC unless set. Advancing moves both clocks together.
// Reads are thread-safe.

#ifndef ZERIN_CLIENT_BASE_TESTING_MANUAL_CLOCK_H_
#define ZERIN_CLIENT_BASE_TESTING_MANUAL_CLOCK_H_

#include <atomic>
#include <cstdint>

#include "client/base/clock.h"

namespace zerin {
namespace testing {

class ManualClock : public ClockOverride {
 public:
  // 2020-01-01 00:00:00 UTC in milliseconds.
  static constexpr int64_t kDefaultWallTimeMillis = 1577836800000;

  ManualClock();
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void AdvanceNanos(int64_t nanos);
  void AdvanceMicros(int64_t micros) { AdvanceNanos(micros * 1000); }
  void AdvanceMillis(int64_t millis) { AdvanceNanos(millis * 1000000); }

  void SetMonotonicNanos(int64_t nanos) { monotonic_nanos_.store(nanos); }
  void SetWallTimeMillis(int64_t millis) { wall_ticks_.store(millis * 10000); }

  int64_t MonotonicNanos() const override { return monotonic_nanos_.load(); }
  int64_t WallTimeTicks() const override { return wall_ticks_.load(); }

 private:
  std::atomic<int64_t> monotonic_nanos_{1000000000};
  std::atomic<int64_t> wall_ticks_{kDefaultWallTimeMillis * 10000};
};

}  // namespace testing
}  // namespace zerin

#endif  // ZERIN_CLIENT_BASE_TESTING_MANUAL_CLOCK_H_

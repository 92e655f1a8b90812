/*
 * Installs itself as the process clock override for its whole lifetime. Advancing moves both
 * readings, with wall ticks of 100 ns each.
 */
#include "client/base/testing/manual_clock.h"

namespace zerin {
namespace testing {

ManualClock::ManualClock() { SetClockOverrideForTesting(this); }

ManualClock::~ManualClock() { SetClockOverrideForTesting(nullptr); }

void ManualClock::AdvanceNanos(int64_t nanos) {
  monotonic_nanos_.fetch_add(nanos);
  wall_ticks_.fetch_add(nanos / 100);
}

}  // namespace testing
}  // namespace zerin

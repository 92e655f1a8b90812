/*
 * Checks BackoffTimer's delays against worked numbers: a full sequence, each damping divisor
 * boundary, limits and degenerate settings, the log line Schedule() writes, and that Reset()
 * leaves posted retries in place. Time passes only through FakeTaskExecutor::AdvanceBy(), and the
 * Delays() helper calls NextDelay() once at once and once after each gap.
 */
#include "client/base/backoff_timer.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "client/base/instrumentation.h"
#include "client/base/testing/fake_task_executor.h"
#include "client/base/testing/recording_instrumentation_provider.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zerin {
namespace {

using ::testing::EndsWith;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Calls NextDelay() `gaps_ms.size()` + 1 times, the first at once and each
// further one after the given gap of virtual time; returns the delays.
std::vector<int64_t> Delays(BackoffTimer& timer, FakeTaskExecutor& executor,
                            const std::vector<int64_t>& gaps_ms) {
  std::vector<int64_t> delays;
  timer.NextDelay();
  delays.push_back(timer.current_ms());
  for (int64_t gap : gaps_ms) {
    executor.AdvanceBy(gap);
    timer.NextDelay();
    delays.push_back(timer.current_ms());
  }
  return delays;
}

// Must run before any other Schedule() of this executable builds the site.
TEST(BackoffTimerTest, ScheduleLogsTheCallersFunctionAtFine) {
  auto logs = std::make_shared<testing::RecordingInstrumentationProvider>();
  Instrumentation::Initialize(logs);
  AddFileLogLevel("backoff_timer", static_cast<int>(LogLevel::kFine));
  FakeTaskExecutor executor;
  BackoffTimer timer(200, 3600000, 2, &executor);
  timer.NextDelay();
  const Location caller("HandleStatus", "push_notification_manager.cc",
                        "push_notification_manager.cc", 45);
  timer.Schedule(caller, [] {});
  RemoveFileLogLevel("backoff_timer");
  Instrumentation::Initialize(nullptr);

  // Exactly one line is expected, the one Schedule() writes at the fine level.
  ASSERT_EQ(logs->lines().size(), 1u);
  EXPECT_THAT(
      logs->lines()[0].line,
      EndsWith(":Schedule Scheduling HandleStatus with delay 200 (ms)"));
}

TEST(BackoffTimerTest, WorkedSequence) {
  FakeTaskExecutor executor;
  BackoffTimer timer(200, 3600000, 2, &executor);
  // Traced: 200; gap 250 gives divisor 4, 200/4 = 50, so 250; gap 300 gives divisor 3, 83, so 333;
  // gaps 400, 550 and 800 give divisor 2, so 499, 748, 1122; gaps of 1200 and 2300 are undamped
  // and double to 2244 and 4488.
  EXPECT_EQ(Delays(timer, executor, {250, 300, 400, 550, 800, 1200, 2300}),
            (std::vector<int64_t>{200, 250, 333, 499, 748, 1122, 2244, 4488}));
}

// Growth 1000 (start 1000, multiplier 2) divided by the damping divisor for
// the time since the previous NextDelay().
TEST(BackoffTimerTest, DampingByTimeSinceThePreviousCall) {
  struct Case {
    int64_t gap_ms;
    int64_t next;
  };
  // Pairs sit on each side of a divisor change: 200 ms gives 1000/200 = 5 and growth 200, 201 ms
  // gives 4 and growth 250; 333 vs 334 moves from 3 to the floor of 2; from 1000 ms on there is no
  // damping.
  const Case cases[] = {
      {0, 1001},   {1, 1001},   {100, 1100},  {200, 1200},
      {201, 1250}, {250, 1250}, {251, 1333},  {333, 1333},
      {334, 1500}, {999, 1500}, {1000, 2000}, {5000, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gap_ms);
    FakeTaskExecutor executor;
    BackoffTimer timer(1000, 3600000, 2, &executor);
    EXPECT_EQ(Delays(timer, executor, {c.gap_ms}).back(), c.next);
  }
}

TEST(BackoffTimerTest, BoundsAndDegenerateSettings) {
  struct Case {
    const char* name;
    int64_t start, limit, multiplier;
    std::vector<int64_t> expected;  // Calls 2 s apart.
  };
  // "negative limit" traced: limit 0, so the second call caps to 0, and the third sees 0 as a
  // fresh start and returns 200 again; "multiplier 0" gives growth −200, clamped to 0, so the step
  // is 1.
  const Case cases[] = {
      {"start above limit", 500, 300, 2, {500, 300, 300}},
      {"stays at limit", 200, 700, 2, {200, 400, 700, 700}},
      {"multiplier 1 grows by 1", 200, 1000, 1, {200, 201, 202}},
      {"multiplier 0 grows by 1", 200, 1000, 0, {200, 201, 202}},
      // Settings from outside: negative values count as 0.
      {"negative multiplier", 200, 1000, -5, {200, 201, 202}},
      {"negative start", -200, 1000, 2, {0, 0}},
      {"zero start", 0, 1000, 2, {0, 0}},
      {"negative limit", 200, -1, 2, {200, 0, 200}},
      // Growth that would overflow saturates at the limit.
      {"overflowing growth", 1000, kMax, kMax, {1000, kMax, kMax}},
      {"overflowing sum", kMax - 1, kMax, 2, {kMax - 1, kMax}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTaskExecutor executor;
    BackoffTimer timer(c.start, c.limit, c.multiplier, &executor);
    // Gaps of 2000 ms keep damping out, so only the bounds shape the values.
    const std::vector<int64_t> gaps(c.expected.size() - 1, 2000);
    EXPECT_EQ(Delays(timer, executor, gaps), c.expected);
  }
}

TEST(BackoffTimerTest, ResetStartsOverButKeepsPostedRetries) {
  FakeTaskExecutor executor;
  BackoffTimer timer(200, 3600000, 2, &executor);
  int retries = 0;
  timer.NextDelay();
  const Location here = ZERIN_LOCATION();
  timer.Schedule(here, [&] { ++retries; });
  timer.Reset();
  EXPECT_EQ(timer.current_ms(), 0);
  timer.Schedule(here, [&] { ++retries; });  // No NextDelay: delay 0.

  ASSERT_EQ(executor.postings().size(), 2u);
  EXPECT_EQ(executor.postings()[0].delay_ms, 200u);
  EXPECT_EQ(executor.postings()[1].delay_ms, 0u);
  EXPECT_EQ(executor.postings()[0].location.line, here.line);
  // The delay-0 retry runs with no time passing; the 200 ms one only after 200 ms, showing Reset()
  // kept it.
  EXPECT_EQ(executor.RunUntilIdle(), 1);
  EXPECT_EQ(executor.AdvanceBy(200), 1);
  EXPECT_EQ(retries, 2);

  // After Reset() the next delay starts again from the start value.
  timer.NextDelay();
  EXPECT_EQ(timer.current_ms(), 200);
}

}  // namespace
}  // namespace zerin

/*
 * Checks both timers against a `FakeTaskExecutor` that keeps a clock in milliseconds and a log of
 * postings, and runs closures only when told to. `Record` tags each callback with the fake clock's
 * time, so a run's timing and order are checked together as `RunAt` pairs.
 */
#include "client/base/timer.h"

#include <memory>
#include <vector>

#include "client/base/testing/fake_task_executor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zerin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TimerTest : public ::testing::Test {
 protected:
  std::function<void()> Record(int tag) {
    return [this, tag] { runs_.push_back({tag, executor_.Now()}); };
  }
  struct RunAt {
    int tag;
    int64_t at_ms;
    bool operator==(const RunAt& other) const {
      return tag == other.tag && at_ms == other.at_ms;
    }
  };

  FakeTaskExecutor executor_;
  std::vector<RunAt> runs_;
  // A fixed location, so the tests can check that postings carry the caller's location through.
  const Location here_{"TimerTest", __FILE__, "timer_test.cc", __LINE__};
};

TEST_F(TimerTest, OneShotIgnoresRequestsWhileARunIsPending) {
  OneShotTimer timer(&executor_);
  timer.ScheduleOnce(100, here_, Record(1));
  // Dropped because the first run is still pending, even though its delay is shorter.
  timer.ScheduleOnce(10, here_, Record(2));  // Dropped, shorter or not.
  EXPECT_EQ(executor_.pending(), 1u);
  executor_.RunAll();
  timer.ScheduleOnce(50, here_, Record(3));  // Idle again: accepted.
  executor_.RunAll();
  // Run 3 lands at 150 because the first `RunAll()` left the clock at 100, and 100 + 50 = 150.
  EXPECT_THAT(runs_, ElementsAre(RunAt{1, 100}, RunAt{3, 150}));
  EXPECT_EQ(executor_.postings()[0].delay_ms, 100u);
  EXPECT_EQ(executor_.postings()[0].location.line, here_.line);
}

TEST_F(TimerTest, OneShotCanRescheduleFromItsOwnCallback) {
  OneShotTimer timer(&executor_);
  int runs = 0;
  std::function<void()> again = [&] {
    // The request is accepted from inside the callback because `scheduled_` was cleared just
    // before it, which gives runs at 20, 40 and 60.
    if (++runs < 3) timer.ScheduleOnce(20, here_, again);
  };
  timer.ScheduleOnce(20, here_, again);
  executor_.RunAll();
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(executor_.Now(), 60);
}

TEST_F(TimerTest, OneShotRunOutlivesTheTimer) {
  {
    OneShotTimer timer(&executor_);
    // The timer is destroyed before its run, yet the run still happens because the posted closure
    // holds no pointer to the timer.
    timer.ScheduleOnce(5, here_, Record(1));
  }
  executor_.RunAll();
  EXPECT_THAT(runs_, ElementsAre(RunAt{1, 5}));
}

TEST_F(TimerTest, OneShotStaysPendingWhenItsRunIsSkipped) {
  OneShotTimer timer(&executor_);
  timer.ScheduleOnce(5, here_, Record(1));
  // The run is skipped, so `scheduled_` is never cleared and the next request is ignored, leaving
  // nothing pending.
  executor_.state()->skip = true;
  executor_.RunAll();
  executor_.state()->skip = false;
  timer.ScheduleOnce(5, here_, Record(2));
  EXPECT_EQ(executor_.pending(), 0u);
  EXPECT_THAT(runs_, IsEmpty());
}

TEST_F(TimerTest, NegativeDelaysCountAsZero) {
  OneShotTimer timer(&executor_);
  timer.ScheduleOnce(-5, here_, Record(1));
  EXPECT_EQ(executor_.postings()[0].delay_ms, 0u);
  // With the delay clamped to 0, the run needs no clock advance, and exactly one closure runs.
  EXPECT_EQ(executor_.RunUntilIdle(), 1);
  EXPECT_EQ(runs_.size(), 1u);
}

TEST_F(TimerTest, RepeatingStartRunsNowAndThenEveryPeriod) {
  RepeatingTimer timer(&executor_);
  timer.Start(100, here_, Record(1));
  // Two postings: the immediate run, and the first delayed one that starts the chain.
  ASSERT_EQ(executor_.postings().size(), 2u);
  EXPECT_EQ(executor_.postings()[0].delay_ms, 0u);
  EXPECT_EQ(executor_.postings()[1].delay_ms, 100u);
  executor_.AdvanceBy(350);
  // Runs at 0, 100, 200 and 300; the clock stops at 350, before 400.
  EXPECT_THAT(runs_, ElementsAre(RunAt{1, 0}, RunAt{1, 100}, RunAt{1, 200},
                                 RunAt{1, 300}));
}

TEST_F(TimerTest, RepeatingPeriodRunsFromRunStartNotFromCallbackEnd) {
  RepeatingTimer timer(&executor_);
  timer.StartDelayed(100, here_, [&] {
    runs_.push_back({1, executor_.Now()});
    // The callback moves the clock on by 30 ms, yet the runs stay at multiples of 100 because each
    // next run was posted at the previous run's start.
    executor_.AdvanceClockMicros(30000);  // A callback that takes 30 ms.
  });
  executor_.AdvanceBy(350);
  EXPECT_THAT(runs_, ElementsAre(RunAt{1, 100}, RunAt{1, 200}, RunAt{1, 300}));
}

TEST_F(TimerTest, StartingTwiceGivesTwoChains) {
  RepeatingTimer timer(&executor_);
  timer.StartDelayed(100, here_, Record(1));
  timer.StartDelayed(100, here_, Record(2));
  executor_.AdvanceBy(200);
  // The two chains run on their own and interleave, with equal due times in posting order.
  EXPECT_THAT(runs_, ElementsAre(RunAt{1, 100}, RunAt{2, 100}, RunAt{1, 200},
                                 RunAt{2, 200}));
}

TEST_F(TimerTest, DestroyingARepeatingTimerEndsItsChains) {
  auto timer = std::make_unique<RepeatingTimer>(&executor_);
  timer->Start(100, here_, Record(1));
  executor_.AdvanceBy(100);
  // One run at 0 and one at 100.
  EXPECT_EQ(runs_.size(), 2u);
  timer.reset();
  const size_t posted = executor_.postings().size();
  executor_.AdvanceBy(1000);
  EXPECT_EQ(runs_.size(), 2u);
  // The queued closures do nothing after the reset, and they post no successors.
  EXPECT_EQ(executor_.postings().size(), posted);  // The chain posts nothing.
  EXPECT_EQ(executor_.pending(), 0u);
}

}  // namespace
}  // namespace zerin

/*
 * Checks the order closures run in, the virtual time they see on the process clock, the record of
 * postings, the destruction of dropped closures and the cap on `RunAll`. Each test makes its own
 * executor, since only one clock override may exist at a time.
 */
#include "client/base/testing/fake_task_executor.h"

#include <string>
#include <vector>

#include "client/base/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zerin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(FakeTaskExecutorTest, RunsInDueOrderWithTiesInPostingOrder) {
  FakeTaskExecutor executor;
  std::vector<std::string> order;
  const Location here = ZERIN_LOCATION();
  executor.PostDelayedTask(20, here, [&] { order.push_back("b@20"); });
  executor.PostDelayedTask(10, here, [&] { order.push_back("a@10"); });
  executor.PostDelayedTask(20, here, [&] { order.push_back("c@20"); });
  executor.PostTask(here, [&] { order.push_back("now"); });
  // The closure posted by `PostTask` is due at once, so the earliest due time is 0 even though it
  // was posted last.
  EXPECT_EQ(executor.NextDueMs(), 0);

  EXPECT_EQ(executor.RunUntilIdle(), 1);
  EXPECT_EQ(executor.Now(), 0);
  // Time goes to 10 to run a@10 and stops at 15. b and c at 20 stay queued.
  EXPECT_EQ(executor.AdvanceBy(15), 1);
  EXPECT_EQ(executor.Now(), 15);
  // Both remaining closures are due at 20 and run in posting order, b before c, with the clock
  // ending at 20.
  EXPECT_EQ(executor.RunAll(), 2);
  EXPECT_EQ(executor.Now(), 20);
  EXPECT_THAT(order, ElementsAre("now", "a@10", "b@20", "c@20"));
  EXPECT_EQ(executor.pending(), 0u);
}

TEST(FakeTaskExecutorTest, ClosuresSeeTheirDueTimeOnTheProcessClock) {
  FakeTaskExecutor executor;
  Stopwatch since_start;
  std::vector<int64_t> seen;
  const Location here = ZERIN_LOCATION();
  executor.PostDelayedTask(30, here, [&] {
    seen.push_back(since_start.ElapsedMillis());
    // Posted during the window and due inside it: runs too.
    executor.PostDelayedTask(
        40, here, [&] { seen.push_back(since_start.ElapsedMillis()); });
    // Due after the window: waits.
    executor.PostDelayedTask(100, here, [&] { seen.push_back(-1); });
  });
  // The closure at 30 posts one due at 30 + 40 = 70, which is inside the window ending at 100, and
  // one due at 130, outside it. Two runs in all.
  EXPECT_EQ(executor.AdvanceBy(100), 2);
  EXPECT_THAT(seen, ElementsAre(30, 70));
  EXPECT_EQ(since_start.ElapsedMillis(), 100);
  EXPECT_EQ(executor.NextDueMs(), 130);

  // 100 ms plus 1500 µs gives 101500 µs. `RunUntilIdle` at 101 ms finds the closure due at 130 not
  // yet due.
  executor.AdvanceClockMicros(1500);
  EXPECT_EQ(since_start.ElapsedMicros(), 101500);
  EXPECT_EQ(executor.RunUntilIdle(), 0);
}

TEST(FakeTaskExecutorTest, RecordsPostingsAndDropsUnrunClosures) {
  FakeTaskExecutor executor;
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  // Moving to 7 first makes `posted_at_ms` differ from the default 0.
  executor.AdvanceBy(7);
  const Location here = ZERIN_LOCATION();
  executor.PostDelayedTask(5, here, [sentinel] { ++*sentinel; });
  // After the reset, the queued closure holds the only reference, so `watch` expires exactly when
  // that closure is destroyed.
  sentinel.reset();

  ASSERT_EQ(executor.postings().size(), 1u);
  EXPECT_EQ(executor.postings()[0].delay_ms, 5u);
  EXPECT_EQ(executor.postings()[0].posted_at_ms, 7);
  EXPECT_EQ(executor.postings()[0].location.line, here.line);
  EXPECT_FALSE(watch.expired());
  executor.DropAll();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(executor.NextDueMs(), -1);
  executor.ClearPostings();
  EXPECT_THAT(executor.postings(), IsEmpty());
}

TEST(FakeTaskExecutorTest, RunAllStopsAtItsLimit) {
  FakeTaskExecutor executor;
  std::function<void()> repost = [&] {
    executor.PostDelayedTask(1, ZERIN_LOCATION(), repost);
  };
  executor.PostTask(ZERIN_LOCATION(), repost);
  // Each run reposts itself 1 ms later, so the cap stops `RunAll` at 50 runs with one closure
  // still queued.
  EXPECT_EQ(executor.RunAll(50), 50);
  EXPECT_EQ(executor.pending(), 1u);
}

}  // namespace
}  // namespace zerin

/*
 * Exercises TaskExecutor posting and running through two executors: KeepingExecutor, which only
 * records what ScheduleWork receives so that tests can copy and run closures by hand, and
 * FakeTaskExecutor, which tests drain with RunUntilIdle. The tests cover delays and locations, the
 * State counters and skip switch, ConditionalCallback cancellation against RunTask's counting and
 * tracing, closure copies sharing one invoker, State outliving its executor, and how the invokers
 * pass bound values.
 */
#include "client/base/task_executor.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/base/testing/fake_task_executor.h"
#include "client/base/testing/recording_instrumentation_provider.h"
#include "client/base/tracing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zerin {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;

// Keeps the closures it is given, unrun, so tests can copy and run them.
class KeepingExecutor : public TaskExecutor {
 public:
  // No tracer, so closures run by hand open no trace span and need only the shared state.
  KeepingExecutor() : TaskExecutor(nullptr) {}
  void ScheduleWork(uint64_t delay_ms, const Location& location,
                    Closure closure) override {
    delays.push_back(delay_ms);
    locations.push_back(location);
    closures.push_back(std::move(closure));
  }
  std::vector<uint64_t> delays;
  std::vector<Location> locations;
  std::vector<Closure> closures;
};

TEST(TaskExecutorTest, PostingPassesDelayAndPosterLocation) {
  KeepingExecutor executor;
  const Location here = ZERIN_LOCATION();
  executor.PostTask(here, [] {});
  executor.PostDelayedTask(1500, here, [] {});
  executor.PostDelayedTask(0, here, [] {});

  // PostTask forwards a delay of 0; each stored location is a copy of `here`, so its line and
  // function match the posting site.
  EXPECT_THAT(executor.delays, ElementsAre(0u, 1500u, 0u));
  for (const Location& location : executor.locations) {
    EXPECT_EQ(location.line, here.line);
    EXPECT_STREQ(location.function, here.function);
    EXPECT_STREQ(location.basename, "task_executor_test.cc");
  }
}

TEST(TaskExecutorTest, RunCountsAndMarksTheTaskWithoutTracer) {
  FakeTaskExecutor executor;
  const std::shared_ptr<TaskExecutor::State>& state = executor.state();
  bool saw_in_task = false;
  executor.PostTask(ZERIN_LOCATION(),
                    [&] { saw_in_task = state->in_task.load(); });
  EXPECT_EQ(state->tasks_run.load(), 0);

  // The single pending closure runs: inside it in_task was true, and afterwards RunTask has
  // cleared it and counted one run.
  EXPECT_EQ(executor.RunUntilIdle(), 1);
  EXPECT_TRUE(saw_in_task);
  EXPECT_FALSE(state->in_task.load());
  EXPECT_EQ(state->tasks_run.load(), 1);
}

TEST(TaskExecutorTest, SkipRunsNothingAndCountsNothing) {
  FakeTaskExecutor executor;
  int runs = 0;
  executor.PostTask(ZERIN_LOCATION(), [&] { ++runs; });
  // Set after posting: RunTask reads skip only when the closure runs, so the posted closure
  // neither calls its callable nor counts.
  executor.state()->skip = true;
  executor.RunUntilIdle();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(executor.state()->tasks_run.load(), 0);
}

TEST(TaskExecutorTest, CancelledConditionalCallbackStillCountsAndTraces) {
  auto recorder =
      std::make_shared<testing::RecordingInstrumentationProvider>();
  std::unique_ptr<Tracer> tracer = Tracer::Create(recorder);
  tracer->EnableTraceEvents();
  FakeTaskExecutor executor(tracer.get());

  auto cancelled = std::make_shared<bool>(false);
  int runs = 0;
  executor.PostTask(ZERIN_LOCATION(),
                    ConditionalCallback(cancelled, [&] { ++runs; }));
  executor.RunUntilIdle();
  // Set between posting and running: the callable is skipped, the run is not.
  executor.PostTask(ZERIN_LOCATION(),
                    ConditionalCallback(cancelled, [&] { ++runs; }));
  *cancelled = true;
  executor.RunUntilIdle();

  EXPECT_EQ(runs, 1);
  // The cancel check sits inside the callable that RunTask calls, so both runs are counted and
  // each opens a span: events 0 and 1 come from the first run, events 2 and 3 from the second.
  EXPECT_EQ(executor.state()->tasks_run.load(), 2);
  const std::vector<TraceEvent> events = recorder->trace_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2].type(), TraceEvent::BEGIN);
  EXPECT_EQ(events[2].name(), "RunTask");
  EXPECT_EQ(events[3].type(), TraceEvent::END);
  EXPECT_EQ(events[3].id(), events[2].id());
}

TEST(TaskExecutorTest, CopiesOfAClosureShareOneInvoker) {
  KeepingExecutor executor;
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  // Moving sentinel into the lambda leaves the stored callable as its only owner, so watch expires
  // once the invoker is destroyed.
  executor.PostTask(ZERIN_LOCATION(),
                    [sentinel = std::move(sentinel)] { ++*sentinel; });
  ASSERT_EQ(executor.closures.size(), 1u);

  TaskExecutor::Closure copy = executor.closures[0];
  executor.closures.clear();
  EXPECT_FALSE(watch.expired());
  // The copy runs the same invoker; the invoker copies its callable for each
  // run, so the shared sentinel sees the run.
  copy();
  EXPECT_EQ(*watch.lock(), 1);
  // Dropping the last copy destroys the invoker, and with it the stored lambda and the sentinel.
  copy = nullptr;
  EXPECT_TRUE(watch.expired());
}

TEST(TaskExecutorTest, StateOutlivesTheExecutor) {
  std::weak_ptr<TaskExecutor::State> state;
  TaskExecutor::Closure closure;
  bool ran = false;
  {
    KeepingExecutor executor;
    state = executor.state();
    executor.PostTask(ZERIN_LOCATION(), [&] { ran = true; });
    closure = executor.closures[0];
  }
  // The closure's invoker holds a shared_ptr to State, so destroying the executor does not free
  // the State.
  ASSERT_FALSE(state.expired());
  closure();
  EXPECT_TRUE(ran);
  EXPECT_EQ(state.lock()->tasks_run.load(), 1);
  closure = nullptr;
  EXPECT_TRUE(state.expired());
}

TEST(TaskExecutorTest, ThrowingCallableLeavesInTaskSet) {
  KeepingExecutor executor;
  executor.PostTask(ZERIN_LOCATION(),
                    [] { throw std::runtime_error("from the task"); });
  EXPECT_THROW(executor.closures[0](), std::runtime_error);
  // RunTask counted the run before the call, and the exception skipped the line that resets
  // in_task.
  EXPECT_TRUE(executor.state()->in_task.load());
  EXPECT_EQ(executor.state()->tasks_run.load(), 1);
}

TEST(TaskExecutorTest, StartTraceWithoutTracerIsEmpty) {
  // With no tracer, StartTrace returns a default-constructed, empty handle.
  EXPECT_EQ(StartTrace(nullptr, ZERIN_LOCATION(), "RunTask", {}), nullptr);
}

// A bound value taken by value is copied for every call; one taken by
// reference is the stored object itself.
int by_value_calls = 0;
// Gets a fresh copy of the stored {1} on each call, so by_value_calls is 2 after both copying(2)
// and copying(3).
void TakesCopy(std::vector<int> values, int extra) {
  values.push_back(extra);
  by_value_calls = static_cast<int>(values.size());
}
// Gets the stored vector itself, so the vector grows: size 2 after referencing(2) and size 3 after
// referencing(3).
void TakesReference(std::vector<int>& values, int extra) {
  values.push_back(extra);
  by_value_calls = static_cast<int>(values.size());
}

TEST(FunctionInvokerTest, BoundValuesFollowTheParameterKind) {
  using internal::Function;
  using internal::FunctionInvoker;
  using internal::FunctionInvokerImpl;

  std::function<void(int)> copying = Function<void(int)>(
      std::make_shared<FunctionInvokerImpl<
          void(int), void (*)(std::vector<int>, int), std::vector<int>>>(
          &TakesCopy, std::vector<int>{1}));
  copying(2);
  copying(3);
  EXPECT_EQ(by_value_calls, 2);

  std::function<void(int)> referencing = Function<void(int)>(
      std::make_shared<FunctionInvokerImpl<
          void(int), void (*)(std::vector<int>&, int), std::vector<int>>>(
          &TakesReference, std::vector<int>{1}));
  referencing(2);
  referencing(3);
  EXPECT_EQ(by_value_calls, 3);
}

struct Receiver {
  void Add(std::string prefix, int value) {
    seen.push_back(prefix + std::to_string(value));
  }
  std::vector<std::string> seen;
};

// The invoker owns the receiver through its shared_ptr and copies the bound "n" into Add's
// by-value prefix on each call, giving "n1" then "n2"; the receiver is destroyed only when add,
// the last owner, is cleared.
TEST(FunctionInvokerTest, MethodInvokerKeepsItsReceiverAlive) {
  using Method = void (Receiver::*)(std::string, int);
  auto receiver = std::make_shared<Receiver>();
  std::weak_ptr<Receiver> watch = receiver;
  std::function<void(int)> add = internal::Function<void(int)>(
      std::make_shared<internal::MethodInvokerImpl<void(int), Receiver, Method,
                                                   std::string>>(
          &Receiver::Add, std::move(receiver), std::string("n")));
  add(1);
  add(2);
  EXPECT_THAT(watch.lock()->seen, ElementsAre(StrEq("n1"), StrEq("n2")));
  add = nullptr;
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace zerin

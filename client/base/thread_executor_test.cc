/*
 * Exercises `ThreadExecutorHandle` end to end: the order of immediate and delayed closures, what
 * `Stop()` runs and drops, logging of closures that throw, closures that end their thread, naming,
 * tracing and detaching. The test thread syncs with the worker through promises and futures, and
 * it uses sleeps only to let a delayed closure fall due. `Journal` collects what ran under a
 * mutex, so the test thread can read it while the worker writes. `RunOn` posts a closure and
 * blocks until the worker has run it. This is how the tests read state that only the worker can
 * see.
 */
#include "client/base/thread_executor.h"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "client/base/clock.h"
#include "client/base/instrumentation.h"
#include "client/base/testing/recording_instrumentation_provider.h"
#include "client/base/tracing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zerin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Thread-safe list of what ran, in order.
class Journal {
 public:
  // The closure copies `what` and holds the journal by pointer, so it must run while the journal
  // still exists.
  std::function<void()> Entry(std::string what) {
    return [this, what] { Add(what); };
  }
  void Add(const std::string& what) {
    // `Add` runs on the worker while `entries()` may be read on the test thread, so both take the
    // same mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(what);
  }
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so the caller can inspect it while further `Add` calls
    // go on.
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// Runs `fn` on the worker and waits for it.
template <typename Fn>
auto RunOn(ThreadExecutorHandle& handle, Fn fn) -> decltype(fn()) {
  // The promise sits behind a shared pointer, so the posted lambda stays copyable and the promise
  // lives as long as either side still holds it.
  auto done = std::make_shared<std::promise<decltype(fn())>>();
  std::future<decltype(fn())> result = done->get_future();
  handle.PostTask(ZERIN_LOCATION(), [done, fn] { done->set_value(fn()); });
  // Blocks until the worker has run `fn`. If the closure is destroyed without running, the last
  // reference to the promise goes with it and `get()` throws a broken-promise error instead of
  // hanging.
  return result.get();
}

// The blocker holds the worker while the delayed closure falls due and a, b and c queue up. On
// release, one pass sees both kinds, and the immediate ones must come first even though the
// delayed one was posted earlier.
TEST(ThreadExecutorTest, ImmediateTasksRunInOrderAndBeforeDueDelayedOnes) {
  ThreadExecutorHandle handle("Ordered", nullptr);
  Journal journal;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Signals that the worker has entered the blocker, so nothing posted afterwards can join the
  // blocker's pass.
  std::promise<void> blocking;
  handle.PostTask(ZERIN_LOCATION(), [&, released] {
    blocking.set_value();
    released.wait();
    journal.Add("blocker");
  });
  // Posted while the worker runs the blocker, so its pass holds only that.
  blocking.get_future().wait();
  handle.PostDelayedTask(1, ZERIN_LOCATION(), journal.Entry("delayed"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // Now due.
  for (const char* name : {"a", "b", "c"}) {
    handle.PostTask(ZERIN_LOCATION(), journal.Entry(name));
  }
  release.set_value();
  // `Stop()` joins here, so every queued closure has run before the journal is read.
  handle.Stop();
  EXPECT_THAT(journal.entries(),
              ElementsAre("blocker", "a", "b", "c", "delayed"));
}

// The delays are posted out of order: 300, 100, 200, 100, 100. The expected order is sorted by due
// time, with the three 100 ms closures kept in posting order.
TEST(ThreadExecutorTest, DelayedTasksRunByDueTimeEqualDelaysInPostingOrder) {
  ThreadExecutorHandle handle("Delays", nullptr);
  Journal journal;
  // Gaps of 100 ms, so that a slow poster cannot reorder them.
  handle.PostDelayedTask(300, ZERIN_LOCATION(), journal.Entry("300"));
  handle.PostDelayedTask(100, ZERIN_LOCATION(), journal.Entry("100a"));
  handle.PostDelayedTask(200, ZERIN_LOCATION(), journal.Entry("200"));
  handle.PostDelayedTask(100, ZERIN_LOCATION(), journal.Entry("100b"));
  handle.PostDelayedTask(100, ZERIN_LOCATION(), journal.Entry("100c"));
  std::promise<void> last;
  // This closure falls due after all the others, so waiting on it means the five recorded closures
  // have run.
  handle.PostDelayedTask(400, ZERIN_LOCATION(), [&] { last.set_value(); });
  last.get_future().wait();
  EXPECT_THAT(journal.entries(),
              ElementsAre("100a", "100b", "100c", "200", "300"));
}

// The sentinel is held only by the 10 s closure, and `watch` tells when that closure has been
// destroyed.
TEST(ThreadExecutorTest, EarlierDelayedTaskWakesTheWorker) {
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  std::promise<void> ran;
  Stopwatch stopwatch;
  {
    ThreadExecutorHandle handle("Wakeup", nullptr);
    handle.PostDelayedTask(10000, ZERIN_LOCATION(),
                           [sentinel] { ++*sentinel; });
    // Drops the test's own reference, so that only the queued closure keeps the sentinel alive.
    sentinel.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The worker is waiting for the 10 s due time. The 5000 ms bound below fails unless posting
    // this earlier closure wakes it.
    handle.PostDelayedTask(20, ZERIN_LOCATION(), [&] { ran.set_value(); });
    ran.get_future().wait();
    EXPECT_LT(stopwatch.ElapsedMillis(), 5000);
  }
  // Not due at the stop: destroyed unrun with the executor.
  EXPECT_TRUE(watch.expired());
}

TEST(ThreadExecutorTest, StopRunsQueuedImmediateTasksThenDropsNewOnes) {
  Journal journal;
  // Records the process-wide count first, since other tests' workers may still be counted.
  const int32_t live = ThreadExecutorHandle::LiveThreadCount();
  ThreadExecutorHandle handle("Stopping", nullptr);
  EXPECT_EQ(ThreadExecutorHandle::LiveThreadCount(), live + 1);
  int exits = 0;
  std::thread::id exit_thread;
  handle.SetOnExit([&] {
    ++exits;
    exit_thread = std::this_thread::get_id();
    journal.Add("exit");
  });
  handle.PostTask(ZERIN_LOCATION(), [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    journal.Add("slow");
  });
  handle.PostTask(ZERIN_LOCATION(), journal.Entry("queued"));
  // Runs after "slow" and "queued" in posting order, so when it returns both have run. It also
  // captures the worker's id to compare with the thread that runs `on_exit`.
  const std::thread::id worker =
      RunOn(handle, [] { return std::this_thread::get_id(); });
  handle.Stop();
  EXPECT_EQ(ThreadExecutorHandle::LiveThreadCount(), live);
  // The id reads 0 once the worker has been joined.
  EXPECT_EQ(handle.ThreadId(), 0u);

  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> watch = sentinel;
  // Posted after the stop, so the closure is destroyed without running and the sentinel expires as
  // soon as the test's copy is reset.
  handle.PostTask(ZERIN_LOCATION(), [sentinel] { ++*sentinel; });
  sentinel.reset();
  EXPECT_TRUE(watch.expired());  // Dropped at once, unrun.

  handle.Stop();  // A second stop does nothing.
  EXPECT_EQ(ThreadExecutorHandle::LiveThreadCount(), live);
  // "exit" comes last: `on_exit` runs on the worker after its final closure, and only once despite
  // the two stops.
  EXPECT_THAT(journal.entries(), ElementsAre("slow", "queued", "exit"));
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(exit_thread, worker);
}

// Installs a recording provider process-wide. The handle is destroyed inside the block, so all
// three closures have run and logged before the provider is removed.
TEST(ThreadExecutorTest, ThrowingTaskIsLoggedAndTheWorkerGoesOn) {
  auto logs = std::make_shared<testing::RecordingInstrumentationProvider>();
  Instrumentation::Initialize(logs);
  Journal journal;
  {
    ThreadExecutorHandle handle("Thrower", nullptr);
    handle.PostTask(ZERIN_LOCATION(),
                    [] { throw std::runtime_error("disk on fire"); });
    // Throws something that is not a `std::exception`. It is still logged, but the check only
    // covers the prefix, since there is no message text to append.
    handle.PostTask(ZERIN_LOCATION(), [] { throw 42; });
    handle.PostTask(ZERIN_LOCATION(), journal.Entry("after"));
  }
  Instrumentation::Initialize(nullptr);
  EXPECT_THAT(journal.entries(), ElementsAre("after"));
  const auto lines = logs->lines();
  // Exactly two lines: one for each throwing closure, and none for the one that ran normally.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0].line,
              HasSubstr("Task on thread Thrower threw an exception: "
                        "disk on fire"));
  EXPECT_EQ(lines[0].level, LogLevel::kError);
  EXPECT_THAT(lines[1].line,
              HasSubstr("Task on thread Thrower threw an exception"));
}

// A task may end its thread (pthread_exit; the interpreter does it to a
// thread at exit): the unwind goes through, the process carries on, and the
// handle's stop joins the ended worker.
TEST(ThreadExecutorTest, TaskThatEndsItsThreadEndsOnlyTheThread) {
  // Runs the block in a child process. It only reaches exit code 7 if `pthread_exit` ended just
  // the worker and the handle's destructor could still join it.
  EXPECT_EXIT(
      {
        {
          ThreadExecutorHandle handle("Ender", nullptr);
          handle.PostTask(ZERIN_LOCATION(), [] { pthread_exit(nullptr); });
        }
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

// The log line of a task that threw may end the thread as well (a provider
// that calls into an interpreter that is exiting): the line is written once
// the exception is no longer being handled, so the unwind ends only the
// thread.
TEST(ThreadExecutorTest, LogOfAThrowingTaskThatEndsTheThreadEndsOnlyTheThread) {
  class EndingProvider : public testing::RecordingInstrumentationProvider {
   public:
    // Ends whichever thread logs. Here that is the worker, while it reports the exception.
    void Log(LogLevel, std::unique_ptr<char[]>) override {
      pthread_exit(nullptr);
    }
  };
  EXPECT_EXIT(
      {
        const auto provider = std::make_shared<EndingProvider>();
        Instrumentation::Initialize(provider);
        {
          ThreadExecutorHandle handle("Ender", nullptr);
          handle.PostTask(ZERIN_LOCATION(),
                          [] { throw std::runtime_error("disk on fire"); });
        }
        Instrumentation::Initialize(nullptr);
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

// A join-mode stop from the worker itself fails with the resource-deadlock
// error; the owner's later stop (here the destructor's) still joins the
// worker, so the failed call leaves nothing behind that ends the process.
TEST(ThreadExecutorTest, FailedStopFromTheWorkerLeavesTheJoinToTheOwner) {
  const int32_t live = ThreadExecutorHandle::LiveThreadCount();
  std::promise<std::error_code> failure;
  Journal journal;
  {
    ThreadExecutorHandle handle("SelfStop", nullptr);
    handle.SetOnExit(journal.Entry("exit"));
    handle.PostTask(ZERIN_LOCATION(), [&] {
      try {
        // In join mode this throws `std::system_error`, because the worker would be joining
        // itself. The code is passed back to the test thread either way.
        handle.Stop();
        failure.set_value(std::error_code());
      } catch (const std::system_error& e) {
        failure.set_value(e.code());
      }
    });
    EXPECT_EQ(failure.get_future().get(),
              std::errc::resource_deadlock_would_occur);
    // The failed stop joined nothing, so the worker is still counted as live.
    EXPECT_EQ(ThreadExecutorHandle::LiveThreadCount(), live + 1);
  }
  // The destructor's `Stop()` joined the worker this time, so the count is back to its starting
  // value.
  EXPECT_EQ(ThreadExecutorHandle::LiveThreadCount(), live);
  EXPECT_THAT(journal.entries(), ElementsAre("exit"));
}

TEST(ThreadExecutorTest, WorkerKnowsItsHandleNameAndThreadId) {
  // Checked on the test thread, which no handle owns.
  EXPECT_EQ(GetCurrentThreadName(), "NonZerinThread");
  EXPECT_EQ(ThreadExecutorHandle::Current(), nullptr);
  // 19 bytes long: `Name()` keeps it whole, while the operating-system name is cut.
  ThreadExecutorHandle handle("AVeryLongWorkerName", nullptr);
  EXPECT_EQ(handle.Name(), "AVeryLongWorkerName");
  EXPECT_EQ(RunOn(handle, [] { return GetCurrentThreadName(); }),
            "AVeryLongWorkerName");
  EXPECT_EQ(RunOn(handle, [] { return ThreadExecutorHandle::Current(); }),
            &handle);
  EXPECT_EQ(RunOn(handle, [] { return CurrentThreadId(); }), handle.ThreadId());
  EXPECT_NE(handle.ThreadId(), CurrentThreadId());
  EXPECT_EQ(RunOn(handle,
                  [] {
                    // The buffer is larger than the 16 bytes the operating system stores for a
                    // name, so the read cannot truncate further.
                    char name[32] = {};
                    pthread_getname_np(pthread_self(), name, sizeof(name));
                    return std::string(name);
                  }),
            "AVeryLongWorker");  // Cut to 15 bytes.
}

TEST(ThreadExecutorTest, TasksRunThroughTheExecutorsStateAndTracer) {
  auto recorder =
      std::make_shared<testing::RecordingInstrumentationProvider>();
  // A `Tracer` emits events only once `EnableTraceEvents()` sees a live recorder; `recorder` stays
  // alive for the whole test.
  std::unique_ptr<Tracer> tracer = Tracer::Create(recorder);
  tracer->EnableTraceEvents();
  ThreadExecutorHandle handle("Traced", tracer.get());
  std::shared_ptr<TaskExecutor> executor = handle.GetTaskExecutor();
  // `in_task` is true while `RunTask` runs the closure, and the closure reads it from inside.
  EXPECT_TRUE(RunOn(handle, [&] { return executor->state()->in_task.load(); }));
  handle.Stop();
  // One task ran: the `RunOn` closure.
  EXPECT_EQ(executor->state()->tasks_run.load(), 1);

  std::vector<std::string> names;
  for (const TraceEvent& event : recorder->trace_events()) {
    // Combines the event type number with the event name. END events carry no name because `End()`
    // sets none, which gives the bare "3:" entry.
    names.push_back(std::to_string(event.type()) + ":" + event.name());
  }
  // The worker's announcement (with the creating thread first), then the
  // task's span.
  EXPECT_THAT(names, ElementsAre("1:Zerin", "1:Traced", "2:RunTask", "3:"));
}

// In detach mode, `Stop()` returns without waiting, yet the worker still finishes its queued
// closure and then calls `on_exit`.
TEST(ThreadExecutorTest, DetachedWorkerOutlivesItsHandle) {
  std::promise<std::string> exited;
  std::future<std::string> exit_name = exited.get_future();
  Journal journal;
  {
    ThreadExecutorHandle handle("Detached", nullptr);
    handle.SetDetach();
    // The promise and journal are declared outside the block because the detached worker uses them
    // after the handle is gone.
    handle.SetOnExit([&] { exited.set_value("done"); });
    handle.PostTask(ZERIN_LOCATION(), [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      journal.Add("task");
    });
    handle.Stop();
    EXPECT_EQ(handle.ThreadId(), 0u);
  }
  // Waits for `on_exit`, which runs after the 20 ms closure, so the journal is complete when it is
  // read.
  EXPECT_EQ(exit_name.get(), "done");
  EXPECT_THAT(journal.entries(), ElementsAre("task"));
}

}  // namespace
}  // namespace zerin

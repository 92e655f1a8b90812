// ThreadExecutorHandle: a `TaskExecutor` with one named worker thread of its
// own.
//
//   ThreadExecutorHandle worker("Indexer", /*tracer=*/nullptr);
//   worker.PostTask(location, [] { IndexAll(); });
//   worker.PostDelayedTask(5000, location, [] { Compact(); });
//   worker.Stop();  // Or let the handle go: its destructor stops too.
//
// The worker runs closures posted with delay 0 in their order of arrival,
// and closures posted with a delay when they fall due (equal due times in
// posting order). Within one pass, the waiting immediate closures run before
// any due delayed one. Closures run inside `RunTask` (client/base/
// task_executor.h) with the executor's state and tracer; a closure that
// throws is logged at ERROR and the worker goes on with the next one.
//
// Stop() joins the worker by default: the worker first runs the immediate
// closures queued before the stop and the delayed ones already due; delayed
// closures not yet due are destroyed unrun, and closures posted after the
// stop are dropped. After SetDetach(), Stop() detaches the worker instead,
// which may then outlive the handle.
//
// Rules for owners:
// - In join mode, never destroy the handle from its own worker. Stop() there
//   fails with the resource-deadlock error (the stop stays requested); the
//   owner's next Stop(), or the destructor, then joins the worker.
// - The worker keeps a pointer to its handle for `Current()` and
//   `GetCurrentThreadName()`: the handle must not move while the worker runs,
//   and a detached worker must not call them after the handle is gone.
//
// Every operation may be called from any thread.
#ifndef ZERIN_CLIENT_BASE_THREAD_EXECUTOR_H_
#define ZERIN_CLIENT_BASE_THREAD_EXECUTOR_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/base/location.h"
#include "client/base/task_executor.h"

namespace zerin {

class ThreadExecutorHandle {
 public:
  // Starts the worker thread, named `name` (cut to 15 bytes for the
  // operating system). `tracer` may be null; when set, the worker announces
  // itself to it. Throws `std::system_error` when no thread can be started.
  ThreadExecutorHandle(const std::string& name, Tracer* tracer);
  ThreadExecutorHandle(const ThreadExecutorHandle&) = delete;
  ThreadExecutorHandle& operator=(const ThreadExecutorHandle&) = delete;
  // Stop(), then releases the handle's reference to the executor.
  ~ThreadExecutorHandle();

  // Stops the worker (see above). Calls after the first do nothing.
  void Stop();
  // Makes Stop() detach the worker instead of joining it.
  void SetDetach();
  // Runs on the worker after its last closure.
  void SetOnExit(std::function<void()> on_exit);

  const std::string& Name() const;

  template <typename Callable>
  void PostTask(const Location& location, Callable callable) {
    executor()->PostTask(location, std::move(callable));
  }
  template <typename Callable>
  void PostDelayedTask(uint64_t delay_ms, const Location& location,
                       Callable callable) {
    executor()->PostDelayedTask(delay_ms, location, std::move(callable));
  }

  // The executor, sharing ownership with the handle.
  std::shared_ptr<TaskExecutor> GetTaskExecutor() const;

  // The worker's operating-system thread id; 0 once it was joined or
  // detached.
  uint32_t ThreadId() const;

  // The handle whose worker is the calling thread, or null.
  static ThreadExecutorHandle* Current();
  // Worker threads started and not yet stopped, in the whole process.
  static int32_t LiveThreadCount();

 private:
  class Impl;

  TaskExecutor* executor() const;

  std::unique_ptr<Impl> impl_;
};

// The name of the calling thread's executor, or "NonZerinThread".
std::string GetCurrentThreadName();

}  // namespace zerin

#endif  // ZERIN_CLIENT_BASE_THREAD_EXECUTOR_H_

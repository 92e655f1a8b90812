// TaskExecutor: where the client runtime sends everything it does later.
//
// An executor runs closures after a delay. The host application implements
// one (in Python, through the bindings); the runtime also ships a native
// thread-backed one. Code that wants work done later posts a callable:
//
//   executor->PostTask(location, [this] { Flush(); });
//   executor->PostDelayedTask(/*delay_ms=*/500, location, std::move(retry));
//
// Each posted callable is wrapped into a closure that runs it through
// `RunTask`, which honours the executor's shared `TaskExecutor::State` (a
// `skip` switch and run counters) and wraps the run in a "RunTask" trace span
// when the executor carries a `Tracer`. A posted closure cannot be withdrawn;
// a poster that may go away before its closure runs wraps the callable in a
// `ConditionalCallback` and sets the shared flag when it goes:
//
//   auto cancelled = std::make_shared<bool>(false);
//   executor->PostDelayedTask(
//       1000, location, ConditionalCallback(cancelled, [this] { Retry(); }));
//   ...
//   *cancelled = true;  // In the destructor: the closure now does nothing.
//
// Implementations of `ScheduleWork` must run each closure at most once and not
// before its delay has passed, and must not throw (python/host_calls.h: how
// the bindings keep a Python host's executor to that).
#ifndef ZERIN_CLIENT_BASE_TASK_EXECUTOR_H_
#define ZERIN_CLIENT_BASE_TASK_EXECUTOR_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "client/base/location.h"
#include "client/base/trace_handle.h"

namespace zerin {
namespace internal {

// A type-erased callable of signature `Signature`, always held by a shared
// pointer so that copies of a closure share one invoker.
template <typename Signature>
class FunctionInvoker;

template <typename R, typename... Args>
class FunctionInvoker<R(Args...)> {
 public:
  virtual ~FunctionInvoker() = default;
  virtual R Invoke(Args... args) = 0;
};

// Binds leading arguments to a plain function. `Invoke` calls `fn` with the
// stored values followed by the call's own arguments: a parameter taken by
// value receives a fresh copy of the stored value on every call, one taken by
// reference receives the stored object itself.
template <typename Signature, typename Fn, typename... Bound>
class FunctionInvokerImpl;

template <typename R, typename... Args, typename Fn, typename... Bound>
class FunctionInvokerImpl<R(Args...), Fn, Bound...> final
    : public FunctionInvoker<R(Args...)> {
 public:
  explicit FunctionInvokerImpl(Fn fn, Bound... bound)
      : fn_(fn), bound_(std::move(bound)...) {}

  R Invoke(Args... args) override {
    return InvokeWith(std::index_sequence_for<Bound...>(),
                      std::forward<Args>(args)...);
  }

 private:
  template <std::size_t... I>
  R InvokeWith(std::index_sequence<I...>, Args&&... args) {
    return fn_(std::get<I>(bound_)..., std::forward<Args>(args)...);
  }

  Fn fn_;
  std::tuple<Bound...> bound_;
};

// Binds a receiver (kept alive by shared ownership) and leading arguments to a
// member function.
template <typename Signature, typename Class, typename Method,
          typename... Bound>
class MethodInvokerImpl;

template <typename R, typename... Args, typename Class, typename Method,
          typename... Bound>
class MethodInvokerImpl<R(Args...), Class, Method, Bound...> final
    : public FunctionInvoker<R(Args...)> {
 public:
  MethodInvokerImpl(Method method, std::shared_ptr<Class> receiver,
                    Bound... bound)
      : method_(method),
        receiver_(std::move(receiver)),
        bound_(std::move(bound)...) {}

  R Invoke(Args... args) override {
    return InvokeWith(std::index_sequence_for<Bound...>(),
                      std::forward<Args>(args)...);
  }

 private:
  template <std::size_t... I>
  R InvokeWith(std::index_sequence<I...>, Args&&... args) {
    return ((*receiver_).*method_)(std::get<I>(bound_)...,
                                   std::forward<Args>(args)...);
  }

  Method method_;
  std::shared_ptr<Class> receiver_;
  std::tuple<Bound...> bound_;
};

// A copyable handle to a shared invoker. It converts to a `std::function` of
// the same signature; every copy of that function shares the invoker, which
// (with its stored values) is destroyed when the last copy goes.
template <typename Signature>
class Function;

template <typename R, typename... Args>
class Function<R(Args...)> {
 public:
  explicit Function(std::shared_ptr<FunctionInvoker<R(Args...)>> invoker)
      : invoker_(std::move(invoker)) {}

  operator std::function<R(Args...)>() const {  // NOLINT: implicit by design
    return Target{invoker_};
  }

 private:
  struct Target {
    R operator()(Args... args) const {
      return invoker->Invoke(std::forward<Args>(args)...);
    }
    std::shared_ptr<FunctionInvoker<R(Args...)>> invoker;
  };

  std::shared_ptr<FunctionInvoker<R(Args...)>> invoker_;
};

}  // namespace internal

// Runs a posted callable only while a shared flag, owned by the poster, is
// false. The flag is read when the closure runs, so setting it switches off
// closures that are already posted. A null flag never cancels.
template <typename Callable>
class ConditionalCallback {
 public:
  ConditionalCallback(std::shared_ptr<bool> cancelled, Callable callback)
      : cancelled_(std::move(cancelled)), callback_(std::move(callback)) {}

  template <typename... Args>
  void operator()(Args&&... args) {
    if (cancelled_ != nullptr && *cancelled_) return;
    callback_(std::forward<Args>(args)...);
  }

 private:
  std::shared_ptr<bool> cancelled_;
  Callable callback_;
};

template <typename Callable>
ConditionalCallback(std::shared_ptr<bool>, Callable)
    -> ConditionalCallback<Callable>;

// The executor interface. See the comment at the top of this file.
class TaskExecutor {
 public:
  // Shared by the executor and every closure posted through it, so it
  // outlives an executor destroyed while closures are pending.
  struct State {
    // While set, `RunTask` runs nothing.
    std::atomic<bool> skip{false};
    // True while `RunTask` is running a callable.
    std::atomic<bool> in_task{false};
    // Number of callables `RunTask` has started.
    std::atomic<int64_t> tasks_run{0};
  };

  using Closure = std::function<void()>;

  // `tracer` may be null (the host's executor has none); it is not owned and
  // must outlive every closure posted through this executor.
  explicit TaskExecutor(Tracer* tracer);
  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;
  virtual ~TaskExecutor();

  // Runs `closure` once, not before `delay_ms` milliseconds have passed
  // (0: as soon as convenient). `location` names the posting site, for
  // diagnostics; the closure carries its own copy.
  virtual void ScheduleWork(uint64_t delay_ms, const Location& location,
                            Closure closure) = 0;

  // An extension point with an empty body; nothing calls it.
  virtual void Reserved();

  // Wraps `callable` so that it runs through `RunTask` with this executor's
  // state and tracer, and hands it to `ScheduleWork`. Returns nothing and
  // keeps nothing.
  template <typename Callable>
  void PostDelayedTask(uint64_t delay_ms, const Location& location,
                       Callable callable);

  // `PostDelayedTask` with delay 0.
  template <typename Callable>
  void PostTask(const Location& location, Callable callable) {
    PostDelayedTask(0, location, std::move(callable));
  }

  Tracer* tracer() const { return tracer_; }
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  Tracer* tracer_;
  std::shared_ptr<State> state_;
};

// The result of `Tracer::StartTrace` when `tracer` is not null, else an empty
// handle.
TraceHandle StartTrace(Tracer* tracer, const Location& location,
                       std::string name, TraceArguments args);

// The runner of every posted callable: unless `skip` is set, counts the run,
// marks the state as in a task and calls `callable` inside a "RunTask" span.
// Exceptions are not caught: a throwing callable leaves `in_task` set.
template <typename Callable>
void RunTask(const std::shared_ptr<TaskExecutor::State>& state,
             const Location& location, Callable callable, Tracer* tracer) {
  if (state->skip.load()) return;
  TraceHandle trace;
  if (tracer != nullptr) {
    trace = StartTrace(tracer, location, "RunTask", TraceArguments());
  }
  state->tasks_run.fetch_add(1);
  state->in_task.exchange(true);
  callable();
  state->in_task.exchange(false);
  trace.reset();
}

namespace internal {

// Builds the closure that `PostDelayedTask` hands to `ScheduleWork`: one
// shared invoker holding `RunTask` for the callable's type, the state, a copy
// of the location, the callable and the tracer.
template <typename Callable>
std::function<void()> MakeTaskClosure(
    std::shared_ptr<TaskExecutor::State> state, const Location& location,
    Callable callable, Tracer* tracer) {
  using Runner = void (*)(const std::shared_ptr<TaskExecutor::State>&,
                          const Location&, Callable, Tracer*);
  using Invoker =
      FunctionInvokerImpl<void(), Runner, std::shared_ptr<TaskExecutor::State>,
                          Location, Callable, Tracer*>;
  std::shared_ptr<FunctionInvoker<void()>> invoker =
      std::make_shared<Invoker>(&RunTask<Callable>, std::move(state), location,
                                std::move(callable), tracer);
  return Function<void()>(std::move(invoker));
}

}  // namespace internal

template <typename Callable>
void TaskExecutor::PostDelayedTask(uint64_t delay_ms, const Location& location,
                                   Callable callable) {
  ScheduleWork(delay_ms, location,
               internal::MakeTaskClosure(state_, location, std::move(callable),
                                         tracer_));
}

}  // namespace zerin

#endif  // ZERIN_CLIENT_BASE_TASK_EXECUTOR_H_

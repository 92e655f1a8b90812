#include "client/base/thread_executor.h"

#include <pthread.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "client/base/logging.h"
#include "client/base/ref_counted.h"
#include "client/base/tracing.h"

namespace zerin {
namespace {

// The handle whose worker is this thread; never cleared.
thread_local ThreadExecutorHandle* current_handle = nullptr;

std::atomic<int32_t> live_thread_count{0};

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Names the calling thread for debuggers and tools; the kernel keeps at most
// 15 bytes.
void SetThreadNameForDebugger(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

struct DelayedTask {
  TaskExecutor::Closure task;
  int64_t due_ns;     // Steady-clock time at which the task falls due.
  uint64_t sequence;  // Posting order, for equal due times.
};

// Heap order: the earliest due time on top, equal ones in posting order.
struct DueLater {
  bool operator()(const DelayedTask& a, const DelayedTask& b) const {
    if (a.due_ns != b.due_ns) return a.due_ns > b.due_ns;
    return a.sequence > b.sequence;
  }
};

class ThreadExecutor : public RefCounted<ThreadExecutor>, public TaskExecutor {
 public:
  ThreadExecutor(const std::string& name, Tracer* tracer)
      : TaskExecutor(tracer), name_(name) {}

  void ScheduleWork(uint64_t delay_ms, const Location& location,
                    Closure closure) override;

  // The worker thread's function; `self` keeps the executor alive until it
  // returns, even when a detached handle is gone.
  static void WorkerLoop(std::shared_ptr<ThreadExecutor> self,
                         ThreadExecutorHandle* handle,
                         std::promise<uint32_t> started);

  void RequestStop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_requested_ = true;
    }
    wakeup_.notify_one();
  }

  void SetDetached() {
    std::lock_guard<std::mutex> lock(mutex_);
    detached_ = true;
  }

  void SetOnExit(Closure on_exit) {
    Closure previous;
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(on_exit_);
    on_exit_ = std::move(on_exit);
  }

  const std::string& name() const { return name_; }

 private:
  void Loop();
  // Runs `task`, logging instead of letting an exception end the thread.
  void RunSafely(Closure& task);

  const std::string name_;
  std::condition_variable wakeup_;
  std::mutex mutex_;
  // Guarded by `mutex_`:
  Closure on_exit_;
  bool stop_requested_ = false;
  bool started_ = false;
  bool detached_ = false;
  std::deque<Closure> immediate_tasks_;
  std::vector<DelayedTask> delayed_tasks_;  // A heap by DueLater.
  uint64_t delayed_posted_ = 0;             // Delayed tasks ever accepted.
};

void ThreadExecutor::ScheduleWork(uint64_t delay_ms, const Location&,
                                  Closure closure) {
  Closure dropped;  // Destroyed after the lock is released.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_requested_) {
      dropped = std::move(closure);
    } else if (delay_ms == 0) {
      immediate_tasks_.push_back(std::move(closure));
    } else {
      const int64_t now = SteadyNanos();
      const uint64_t room_ms = static_cast<uint64_t>(
          (std::numeric_limits<int64_t>::max() - now) / 1000000);
      const int64_t due = delay_ms > room_ms
                              ? std::numeric_limits<int64_t>::max()
                              : now + static_cast<int64_t>(delay_ms) * 1000000;
      delayed_tasks_.push_back(
          DelayedTask{std::move(closure), due, delayed_posted_++});
      std::push_heap(delayed_tasks_.begin(), delayed_tasks_.end(), DueLater());
    }
  }
  wakeup_.notify_one();
}

void ThreadExecutor::WorkerLoop(std::shared_ptr<ThreadExecutor> self,
                                ThreadExecutorHandle* handle,
                                std::promise<uint32_t> started) {
  current_handle = handle;
  SetThreadNameForDebugger(self->name_);
  started.set_value(CurrentThreadId());
  if (self->tracer() != nullptr) self->tracer()->RecordNewThread(self->name_);
  self->Loop();
}

void ThreadExecutor::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    started_ = true;
    const uint64_t posted = delayed_posted_;
    auto ready = [&] {
      return stop_requested_ || !immediate_tasks_.empty() ||
             delayed_posted_ != posted;
    };
    if (delayed_tasks_.empty()) {
      wakeup_.wait(lock, ready);
    } else {
      const std::chrono::steady_clock::time_point due(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::nanoseconds(delayed_tasks_.front().due_ns)));
      wakeup_.wait_until(lock, due, ready);
    }

    // Drain until a pass runs nothing. A pass takes every immediate task
    // waiting and, off the top of the heap, the delayed tasks already due,
    // then runs them in that order without the lock.
    for (;;) {
      std::deque<Closure> immediate;
      immediate.swap(immediate_tasks_);
      std::vector<Closure> due;
      const int64_t now = SteadyNanos();
      while (!delayed_tasks_.empty() && delayed_tasks_.front().due_ns <= now) {
        std::pop_heap(delayed_tasks_.begin(), delayed_tasks_.end(), DueLater());
        due.push_back(std::move(delayed_tasks_.back().task));
        delayed_tasks_.pop_back();
      }
      const bool ran_delayed = !due.empty();
      lock.unlock();
      for (Closure& task : immediate) RunSafely(task);
      for (Closure& task : due) RunSafely(task);
      immediate.clear();
      due.clear();
      lock.lock();
      if (!ran_delayed && immediate_tasks_.empty()) break;
    }

    if (stop_requested_ && immediate_tasks_.empty()) break;
  }
  Closure on_exit = std::move(on_exit_);
  on_exit_ = nullptr;
  lock.unlock();
  if (on_exit) RunSafely(on_exit);
}

// Without UBSan's null check: the forced unwind caught below (pthread_exit)
// has no exception object, so its handler binds a null reference by design.
__attribute__((no_sanitize("null"))) void ThreadExecutor::RunSafely(
    Closure& task) {
  std::exception_ptr failure;
  try {
    task();
    return;
  } catch (abi::__forced_unwind&) {
    // The task ended the thread (pthread_exit, or the interpreter ending a
    // thread at exit): swallowing the unwind would abort the process.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  // Logged once the handler is left: the log calls the host's provider,
  // which may end the thread, and a thread that ends while a handler is
  // active takes the process with it.
  const std::exception* standard = nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    standard = &e;
  } catch (...) {
  }
  if (standard != nullptr) {
    ZERIN_LOG_ERROR("Task on thread %s threw an exception: %s", name_.c_str(),
                    standard->what());
  } else {
    ZERIN_LOG_ERROR("Task on thread %s threw an exception", name_.c_str());
  }
}

}  // namespace

class ThreadExecutorHandle::Impl {
 public:
  std::shared_ptr<ThreadExecutor> executor_;
  std::thread thread_;
  std::mutex mutex_;
  bool detach_ = false;   // Guarded by `mutex_`.
  bool stopped_ = false;  // Guarded by `mutex_`.
  std::atomic<uint32_t> thread_id_{0};
};

ThreadExecutorHandle::ThreadExecutorHandle(const std::string& name,
                                           Tracer* tracer)
    : impl_(std::make_unique<Impl>()) {
  impl_->executor_ = std::make_shared<ThreadExecutor>(name, tracer);
  std::promise<uint32_t> started;
  std::future<uint32_t> thread_id = started.get_future();
  impl_->thread_ = std::thread(&ThreadExecutor::WorkerLoop, impl_->executor_,
                               this, std::move(started));
  impl_->thread_id_ = thread_id.get();
  live_thread_count.fetch_add(1);
}

ThreadExecutorHandle::~ThreadExecutorHandle() { Stop(); }

void ThreadExecutorHandle::Stop() {
  bool detach;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex_);
    if (impl_->stopped_) return;
    impl_->stopped_ = true;
    detach = impl_->detach_;
  }
  if (detach) {
    impl_->thread_.detach();
    impl_->executor_->RequestStop();
  } else {
    impl_->executor_->RequestStop();
    if (impl_->thread_.get_id() == std::this_thread::get_id()) {
      // The worker cannot join itself. It stays joinable, so the owner's
      // next Stop (the destructor's) must still join it: destroying a
      // joinable thread object would end the process.
      {
        std::lock_guard<std::mutex> lock(impl_->mutex_);
        impl_->stopped_ = false;
      }
      throw std::system_error(
          std::make_error_code(std::errc::resource_deadlock_would_occur),
          "ThreadExecutorHandle::Stop on its own worker");
    }
    impl_->thread_.join();
  }
  impl_->thread_id_ = 0;
  live_thread_count.fetch_sub(1);
}

void ThreadExecutorHandle::SetDetach() {
  std::lock_guard<std::mutex> lock(impl_->mutex_);
  impl_->detach_ = true;
  impl_->executor_->SetDetached();
}

void ThreadExecutorHandle::SetOnExit(std::function<void()> on_exit) {
  impl_->executor_->SetOnExit(std::move(on_exit));
}

const std::string& ThreadExecutorHandle::Name() const {
  return impl_->executor_->name();
}

std::shared_ptr<TaskExecutor> ThreadExecutorHandle::GetTaskExecutor() const {
  return impl_->executor_;
}

uint32_t ThreadExecutorHandle::ThreadId() const {
  return impl_->thread_id_.load();
}

TaskExecutor* ThreadExecutorHandle::executor() const {
  return impl_->executor_.get();
}

ThreadExecutorHandle* ThreadExecutorHandle::Current() { return current_handle; }

int32_t ThreadExecutorHandle::LiveThreadCount() {
  return live_thread_count.load();
}

std::string GetCurrentThreadName() {
  ThreadExecutorHandle* handle = ThreadExecutorHandle::Current();
  return handle == nullptr ? "NonZerinThread" : handle->Name();
}

}  // namespace zerin

#include "invalidations/internal/queued_services.h"

#include <string>
#include <utility>

#include "client/common/http_delegate.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

// The host's completion of a flush that waits for the work running: handed
// to the module's delegate when the flush runs, or called here should the
// flush be dropped unrun (the queue closed first). Either way, once.
class Completion {
 public:
  explicit Completion(std::function<void()> callback)
      : callback_(std::move(callback)) {}
  Completion(Completion&& other) : callback_(other.Take()) {}
  Completion& operator=(Completion&&) = delete;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() {
    if (callback_) callback_();
  }

  std::function<void()> Take() { return std::exchange(callback_, nullptr); }

 private:
  std::function<void()> callback_;
};

// The module's delegate of one request, each of its calls an event of the
// queue. An event that waits holds the module's delegate: the host may
// destroy this one as soon as its call returns.
class QueuedDelegate : public HttpDelegate {
 public:
  QueuedDelegate(std::shared_ptr<HostQueue> queue,
                 std::unique_ptr<HttpDelegate> delegate)
      : queue_(std::move(queue)), delegate_(std::move(delegate)) {}
  // A request the host lets go of unanswered fails as a transport error
  // would. Nothing runs now: the host may destroy a delegate anywhere.
  ~QueuedDelegate() override {
    if (completed_) return;
    queue_->Defer([delegate = delegate_] {
      delegate->OnResponseComplete(orvel::ds::GENERIC_ERROR);
    });
  }

  // Data requests only copy the request's body: answered at once.
  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override {
    return queue_->closed() ? 0 : delegate_->OnRequestDataRequested(buffer, size);
  }
  void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size,
      std::function<void(uint64_t)> callback) override {
    if (queue_->closed()) {
      if (callback) callback(0);
      return;
    }
    delegate_->OnRequestDataRequestedAsync(buffer, size, std::move(callback));
  }
  void OnResponseCodeReceived(int http_code) override {
    Deliver([http_code](HttpDelegate& delegate) {
      delegate.OnResponseCodeReceived(http_code);
    });
  }
  void OnResponseHeaderReceived(std::string key, std::string value) override {
    Deliver([key = std::move(key),
             value = std::move(value)](HttpDelegate& delegate) mutable {
      delegate.OnResponseHeaderReceived(std::move(key), std::move(value));
    });
  }
  bool OnResponseDataChunkReceived(ChunkedBuffer&& buffer) override {
    if (queue_->closed()) return false;
    if (queue_->working()) {
      // Taken now, read once the work running is done (see the header).
      Deliver([buffer = std::move(buffer)](HttpDelegate& delegate) mutable {
        delegate.OnResponseDataChunkReceived(std::move(buffer));
      });
      return true;
    }
    bool accepted = false;
    // Runs now: no work is running.
    HostQueue::Run(queue_, [&] {
      accepted = delegate_->OnResponseDataChunkReceived(std::move(buffer));
    });
    return accepted;
  }
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    if (queue_->closed()) {
      if (callback) callback();
      return;
    }
    Deliver([callback = Completion(std::move(callback))](
                HttpDelegate& delegate) mutable {
      delegate.FlushReceivedDataChunksAsync(callback.Take());
    });
  }
  // The two questions only answer, and may be asked on any thread (the
  // bindings allow it): they open no event.
  bool ShouldCancelRequest() override {
    return queue_->closed() || delegate_->ShouldCancelRequest();
  }
  void OnResponseComplete(orvel::ds::Status transport_status) override {
    completed_ = true;
    Deliver([transport_status](HttpDelegate& delegate) {
      delegate.OnResponseComplete(transport_status);
    });
  }
  bool IsOnline() override {
    return !queue_->closed() && delegate_->IsOnline();
  }
  uint64_t RequestDataSizeLimit() const override {
    return queue_->closed() ? 0 : delegate_->RequestDataSizeLimit();
  }

 private:
  // Runs `event` on the module's delegate as an event of the queue: now,
  // or, while the work of another event runs, once it is done, holding the
  // delegate then (nothing is held when it runs now).
  template <typename Event>
  void Deliver(Event&& event) {
    if (!queue_->working()) {
      HostQueue::Run(queue_, [&] { event(*delegate_); });
      return;
    }
    HostQueue::Run(queue_, [delegate = delegate_,
                            event = std::forward<Event>(event)]() mutable {
      event(*delegate);
    });
  }

  const std::shared_ptr<HostQueue> queue_;
  const std::shared_ptr<HttpDelegate> delegate_;
  bool completed_ = false;
};

}  // namespace

void QueuedHttpClient::Execute(RequestContext request_context,
                               std::unique_ptr<HttpDelegate> delegate) {
  // Let go of: nothing more goes out.
  if (queue_->closed()) return;
  http_client_->Execute(
      std::move(request_context),
      std::make_unique<QueuedDelegate>(queue_, std::move(delegate)));
}

QueuedTaskExecutor::QueuedTaskExecutor(std::shared_ptr<HostQueue> queue,
                                       TaskExecutor* task_executor)
    : TaskExecutor(task_executor->tracer()),
      queue_(std::move(queue)),
      task_executor_(task_executor) {
  queue_->set_executor(task_executor_);
}

void QueuedTaskExecutor::ScheduleWork(uint64_t delay_ms,
                                      const Location& location,
                                      Closure closure) {
  if (queue_->closed()) return;
  task_executor_->ScheduleWork(
      delay_ms, location,
      [queue = queue_, closure = std::move(closure)] {
        HostQueue::RunClosure(queue, closure);
      });
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

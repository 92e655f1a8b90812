#include "invalidations/internal/queued_services.h"

#include <string>
#include <utility>

#include "client/common/http_delegate.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

// The module's delegate of one request, each of its calls an event of the
// queue.
class QueuedDelegate : public HttpDelegate {
 public:
  QueuedDelegate(std::shared_ptr<HostQueue> queue,
                 std::unique_ptr<HttpDelegate> delegate)
      : queue_(std::move(queue)), delegate_(std::move(delegate)) {}

  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override {
    uint64_t n = 0;
    HostQueue::Run(queue_,
                   [&] { n = delegate_->OnRequestDataRequested(buffer, size); });
    return n;
  }
  void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size,
      std::function<void(uint64_t)> callback) override {
    if (queue_->closed()) {
      if (callback) callback(0);
      return;
    }
    HostQueue::Run(queue_, [&] {
      delegate_->OnRequestDataRequestedAsync(buffer, size,
                                             std::move(callback));
    });
  }
  void OnResponseCodeReceived(int http_code) override {
    HostQueue::Run(queue_,
                   [&] { delegate_->OnResponseCodeReceived(http_code); });
  }
  void OnResponseHeaderReceived(std::string key, std::string value) override {
    HostQueue::Run(queue_, [&] {
      delegate_->OnResponseHeaderReceived(std::move(key), std::move(value));
    });
  }
  bool OnResponseDataChunkReceived(ChunkedBuffer&& buffer) override {
    bool accepted = false;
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
    HostQueue::Run(queue_, [&] {
      delegate_->FlushReceivedDataChunksAsync(std::move(callback));
    });
  }
  // The two questions only answer, and may be asked on any thread (the
  // bindings allow it): they open no event.
  bool ShouldCancelRequest() override {
    return queue_->closed() || delegate_->ShouldCancelRequest();
  }
  void OnResponseComplete(orvel::ds::Status transport_status) override {
    HostQueue::Run(queue_,
                   [&] { delegate_->OnResponseComplete(transport_status); });
  }
  bool IsOnline() override {
    return !queue_->closed() && delegate_->IsOnline();
  }
  uint64_t RequestDataSizeLimit() const override {
    return queue_->closed() ? 0 : delegate_->RequestDataSizeLimit();
  }

 private:
  const std::shared_ptr<HostQueue> queue_;
  const std::unique_ptr<HttpDelegate> delegate_;
};

}  // namespace

void QueuedHttpClient::Execute(RequestContext request_context,
                               std::unique_ptr<HttpDelegate> delegate) {
  http_client_->Execute(
      std::move(request_context),
      std::make_unique<QueuedDelegate>(queue_, std::move(delegate)));
}

void QueuedTaskExecutor::ScheduleWork(uint64_t delay_ms,
                                      const Location& location,
                                      Closure closure) {
  task_executor_->ScheduleWork(
      delay_ms, location,
      [queue = queue_, closure = std::move(closure)] {
        HostQueue::Run(queue, closure);
      });
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

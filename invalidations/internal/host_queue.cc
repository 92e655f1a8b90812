#include "invalidations/internal/host_queue.h"

#include <algorithm>
#include <utility>

#include "client/base/logging.h"

namespace zerin {
namespace invalidations {
namespace internal {

void HostQueue::Post(Kind kind, std::function<void()> call) {
  if (closed()) return;
  calls_.push_back(Call{kind, std::move(call), nullptr, {}, 0, {}});
}

void HostQueue::PostNotification(
    std::shared_ptr<const NotificationCallback> callback, std::string topic,
    int64_t version, std::string id) {
  if (closed()) {
    // Handed on by the rest of the work after its owner let go.
    NoteLost(id);
    return;
  }
  calls_.push_back(Call{Kind::kAnswer, nullptr, std::move(callback),
                        std::move(topic), version, std::move(id)});
}

void HostQueue::DropNews() {
  const auto begin = calls_.begin() + static_cast<ptrdiff_t>(calls_head_);
  calls_.erase(std::remove_if(begin, calls_.end(),
                              [](const Call& call) {
                                return call.kind == Kind::kNews;
                              }),
               calls_.end());
}

void HostQueue::Close() {
  closed_.store(true, std::memory_order_relaxed);
  // Taken out first: what they hold may be released into host code, which
  // may look at the queue again.
  std::vector<Call> dropped;
  dropped.swap(calls_);
  const size_t head = calls_head_;
  calls_head_ = 0;
  std::vector<absl::AnyInvocable<void()>> later;
  later.swap(later_);
  later_head_ = 0;
  for (size_t i = head; i < dropped.size(); ++i) {
    if (dropped[i].notify != nullptr) NoteLost(dropped[i].id);
  }
  // Inside an event, once it has ended: its work may hand on more.
  if (!working_ && !hearing_) ReportLost();
}

void HostQueue::NoteLost(const std::string& id) {
  // The service took its acknowledgement: it will not send it again.
  if (lost_++ > 0) lost_ids_ += ", ";
  lost_ids_ += id;
}

void HostQueue::ReportLost() {
  if (lost_ == 0) return;
  // Taken first: the log line may reach host code that closes the queue
  // again.
  const std::string ids = std::exchange(lost_ids_, std::string());
  const size_t lost = std::exchange(lost_, 0);
  ZERIN_LOG_ERROR(
      "%zu notifications lost for good, the manager was let go of before "
      "they were heard: %s",
      lost, ids.c_str());
}

void HostQueue::RunLater() {
  while (!closed() && later_head_ < later_.size()) {
    // Taken out before it runs: its own work may leave more waiting.
    absl::AnyInvocable<void()> event = std::move(later_[later_head_++]);
    event();
  }
  if (later_head_ == later_.size()) {
    later_.clear();
    later_head_ = 0;
  }
}

void HostQueue::RunPosted(std::shared_ptr<HostQueue> keep) {
  HostQueue& queue = *keep;
  const Raised hearing(&queue.hearing_);
  while (!queue.closed() && queue.calls_head_ < queue.calls_.size()) {
    // Taken out before it runs: from inside, the host may post more, drop
    // news, or close the queue.
    const Call call = std::move(queue.calls_[queue.calls_head_++]);
    if (call.notify != nullptr) {
      (*call.notify)(call.topic, call.version);
    } else {
      call.run();
    }
  }
  if (queue.calls_head_ == queue.calls_.size()) {
    queue.calls_.clear();
    queue.calls_head_ = 0;
  }
  if (queue.closed()) queue.ReportLost();
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

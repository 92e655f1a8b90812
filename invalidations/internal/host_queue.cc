#include "invalidations/internal/host_queue.h"

#include <algorithm>
#include <utility>

#include "client/base/location.h"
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
  // Events that wait for the work under way (and those its rest makes: the
  // channel's answers) are the rest of that work, which runs them with
  // nothing more sent, posted or heard, so that the notifications their
  // answers hand on (an acknowledgement answered inside its own Execute)
  // are counted below.
  Events later;
  if (!working_) {
    later.swap(later_);
    later_head_ = 0;
  }
  Events due;
  due.swap(due_);
  due_head_ = 0;
  for (size_t i = head; i < dropped.size(); ++i) {
    if (dropped[i].notify != nullptr) NoteLost(dropped[i].id);
  }
  // Inside an event, once it has ended: its work may hand on more.
  if (!working_ && !hearing_) ReportLost();
}

void HostQueue::NoteLost(const std::string& id) {
  // Handed on: the service took its acknowledgement, or keeps the message
  // for data it refused as unauthorized, which is spent; only one whose
  // acknowledgement went unanswered may come again, to the next run.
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

void HostQueue::Defer(absl::AnyInvocable<void()> event) {
  if (closed()) return;
  // A callback being heard has the queue run it once the callback returns
  // (see RunPosted); with nothing running, the next event runs it.
  if (working_ || hearing_) {
    later_.push_back(std::move(event));
  } else {
    due_.push_back(std::move(event));
  }
}

void HostQueue::FinishWork(const std::shared_ptr<HostQueue>& queue) {
  HostQueue& q = *queue;
  while (q.later_head_ < q.later_.size()) {
    // Taken out before it runs: its own work may leave more waiting.
    absl::AnyInvocable<void()> event = std::move(q.later_[q.later_head_++]);
    event();
  }
  if (q.later_head_ == q.later_.size()) {
    q.later_.clear();
    q.later_head_ = 0;
  }
  if (q.closed() || q.due_head_ == q.due_.size() || q.turn_asked_ ||
      q.executor_ == nullptr) {
    return;
  }
  // Still inside the work: should the executor run this closure at once
  // after all (or fail to schedule it), it only comes due itself.
  q.turn_asked_ = true;
  q.executor_->ScheduleWork(kLaterTurnMs, ZERIN_LOCATION(), [queue] {
    RunClosure(queue, [] {});
  });
}

void HostQueue::RunDue() {
  turn_asked_ = false;
  // What this work leaves due is for a later turn again.
  const size_t end = due_.size();
  while (!closed() && due_head_ < end) {
    absl::AnyInvocable<void()> event = std::move(due_[due_head_++]);
    event();
  }
  if (closed()) return;
  due_.erase(due_.begin(), due_.begin() + static_cast<ptrdiff_t>(due_head_));
  due_head_ = 0;
}

void HostQueue::RunPosted(std::shared_ptr<HostQueue> keep) {
  HostQueue& queue = *keep;
  const Raised hearing(&queue.hearing_);
  // On cooperative threads another event's work may be suspended when a
  // callback returns: that event hears the rest once its work is done.
  while (!queue.closed() && !queue.working_) {
    // A request let go of inside the callback (see Defer).
    if (queue.later_head_ != queue.later_.size()) {
      RunEvent(keep, [] {});
      continue;
    }
    if (queue.calls_head_ == queue.calls_.size()) break;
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

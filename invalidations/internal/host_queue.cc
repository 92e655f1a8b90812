#include "invalidations/internal/host_queue.h"

#include <algorithm>

namespace zerin {
namespace invalidations {
namespace internal {

void HostQueue::Post(Kind kind, std::function<void()> call) {
  calls_.push_back(Call{kind, std::move(call)});
}

void HostQueue::DropNews() {
  calls_.erase(std::remove_if(calls_.begin(), calls_.end(),
                              [](const Call& call) {
                                return call.kind == Kind::kNews;
                              }),
               calls_.end());
}

void HostQueue::Close() {
  closed_.store(true, std::memory_order_relaxed);
  // Taken out first: what the calls hold may be released into host code.
  std::deque<Call> dropped;
  dropped.swap(calls_);
}

void HostQueue::RunPosted() {
  while (!closed() && !calls_.empty()) {
    // Taken out before it runs: from inside, the host may post more, drop
    // news, or close the queue.
    const Call call = std::move(calls_.front());
    calls_.pop_front();
    call.run();
  }
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

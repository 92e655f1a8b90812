#include "invalidations/channel/recently_delivered.h"

namespace zerin {
namespace invalidations {
namespace internal {

bool RecentlyDelivered::Add(const std::string& message_id) {
  if (message_id.empty() || capacity_ == 0) return true;
  const auto [it, added] = ids_.insert(message_id);
  if (!added) return false;
  // Elements of an unordered_set keep their address across rehashing.
  order_.push_back(&*it);
  if (order_.size() > capacity_) {
    ids_.erase(*order_.front());
    order_.pop_front();
  }
  return true;
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

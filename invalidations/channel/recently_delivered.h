// RecentlyDelivered: the ids of the messages handed on lately, so that a
// message the service sends again is not handed on twice.
//
//   internal::RecentlyDelivered delivered(1024);
//   if (delivered.Add(message_id)) Deliver(message);  // else: heard already
//
// The service sends a message again at the start of its client's next stream
// when it did not take the acknowledgement, though the channel may have
// handed the message on (its acknowledgement went unanswered, or was refused
// as unauthorized). So only the newest ids matter: the set keeps the last
// `capacity` and forgets the oldest first, which bounds its memory whatever
// the service sends.

#ifndef ZERIN_INVALIDATIONS_CHANNEL_RECENTLY_DELIVERED_H_
#define ZERIN_INVALIDATIONS_CHANNEL_RECENTLY_DELIVERED_H_

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>

namespace zerin {
namespace invalidations {
namespace internal {

class RecentlyDelivered {
 public:
  // `capacity` 0 remembers nothing.
  explicit RecentlyDelivered(size_t capacity) : capacity_(capacity) {}
  RecentlyDelivered(const RecentlyDelivered&) = delete;
  RecentlyDelivered& operator=(const RecentlyDelivered&) = delete;

  // Remembers `message_id`; false when it is remembered already (handed on
  // before). True for an empty id, which names no message and is not kept.
  bool Add(const std::string& message_id);

  size_t size() const { return order_.size(); }

 private:
  const size_t capacity_;
  std::unordered_set<std::string> ids_;
  std::deque<const std::string*> order_;  // Oldest first; points into ids_.
};

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_CHANNEL_RECENTLY_DELIVERED_H_

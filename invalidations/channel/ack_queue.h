// AckQueue: the acknowledgements of one stream, one at a time, the others
// waiting for their turn (see Delivery).
//
//   std::shared_ptr<AckQueue> acks =
//       std::make_shared<AckQueue>(stream, auth_data, handler);
//
// Each stream has its own, so that a stream never waits for, nor loses a
// message to, the acknowledgement of another. Its Connect's authentication
// data and handler are shared by all of its messages, not copied for each.

#ifndef ZERIN_INVALIDATIONS_CHANNEL_ACK_QUEUE_H_
#define ZERIN_INVALIDATIONS_CHANNEL_ACK_QUEUE_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "absl/types/span.h"
#include "invalidations/channel/qmx_implementation.h"
#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {
namespace invalidations {
namespace internal {

// A message handed on: the topic it is heard under, its change-log version
// and its message id.
struct Notification {
  std::string topic;
  int64_t change_log;
  std::string id;
};

// How one acknowledgement ended (SUCCESS, or why not), the number of the
// stream its message came on, and the messages to hand on now, which the
// handler may take (move) from.
using NotificationHandler =
    std::function<void(orvel::ds::Status status, uint64_t stream,
                       absl::Span<Notification> handed_on)>;

// A received message until it is acknowledged.
struct Message {
  std::string id;
  std::string topic;  // The topic it is heard under.
  int64_t change_log;
};

struct AckQueue {
  AckQueue(uint64_t stream, const QmxAuthData& auth_data,
           const NotificationHandler& handler)
      : stream(stream), auth_data(auth_data), handler(handler) {}
  const uint64_t stream;  // The stream's number, which its handler hears.
  const QmxAuthData auth_data;
  const NotificationHandler handler;
  // The flag that lets the acknowledgement at the transport go; null while
  // none is out, and a message that arrives then is acknowledged at once.
  std::shared_ptr<std::atomic<bool>> cancel_out;
  // An acknowledgement has ended and its handler is yet to hear it: a
  // message that arrives meanwhile waits, so that the handler decides
  // before the next acknowledgement goes out.
  bool unheard = false;
  std::deque<Message> waiting;
  // The stream ended without a drain: a message still waiting, or read
  // since, is left to the service at its turn, which sends it again, unless
  // its data is spent by then (Delivery::LeavesWaiting). Judged at the turn,
  // not at the end: an answer that comes later may spend the data.
  bool ended_undrained = false;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_CHANNEL_ACK_QUEUE_H_

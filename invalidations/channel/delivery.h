// Delivery: the channel's acknowledgements and what it hands on.
//
// Each stream's messages are acknowledged one at a time, in the stream's own
// AckQueue, and each acknowledgement's end hands on what the service may not
// send again (the table in QMX::Connect), once per message id. The channel
// (a DeliveryChannel) opens a queue with each stream and ends it with the
// stream; it asks whether a stream may open now, and hears when that may
// have changed (WakeWaitingConnect):
//
//   internal::Delivery delivery(channel, QMX::kRememberedMessages);
//   if (!delivery.MayOpenStream()) {
//     delivery.LetOldestClosedAckGo();  // then wait to be woken
//   }
//   auto acks = delivery.Open(stream, auth_data, handler);
//   delivery.OnNotification(acks, message_id, topic, data);  // each message
//   delivery.End(acks, /*acknowledge_waiting=*/false);        // its end
//
// A stream that ends keeps its acknowledgement out; a stream opens only
// while at most one of a closed stream is out, so a host never has more than
// one of the open stream and one of a closed stream out beside the stream.
// Calls come one at a time. An acknowledgement's end settles its queue
// (also one that ends inside the call that would send it, never sent); the
// handler hears it in an event of its own (DeliveryChannel::Post), and the
// handler's decision stands before the stream's next acknowledgement goes
// out and a stream that waited may open, both in that same event.

#ifndef ZERIN_INVALIDATIONS_CHANNEL_DELIVERY_H_
#define ZERIN_INVALIDATIONS_CHANNEL_DELIVERY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "absl/functional/any_invocable.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/channel/ack_queue.h"
#include "invalidations/channel/qmx_implementation.h"
#include "invalidations/channel/recently_delivered.h"
#include "invalidations/channel/spent_data_guard.h"

namespace Json {
class Value;
}  // namespace Json

namespace zerin {
namespace invalidations {
namespace internal {

// What Delivery needs of the channel that owns it.
class DeliveryChannel {
 public:
  // The transport, through which every acknowledgement takes its data, and
  // which records what is spent (see ServiceSendsAgain).
  virtual SpentDataGuard& transport() = 0;
  virtual MetricsDelegate* metrics() = 0;
  // Runs `event` after the work under way (the owner's host queue).
  virtual void Post(absl::AnyInvocable<void()> event) = 0;
  // Runs once acknowledgements have completed and none of those they handed
  // back is still to go out: a stream that waited may open then, if
  // MayOpenStream says so.
  virtual void WakeWaitingConnect() = 0;

 protected:
  ~DeliveryChannel() = default;
};

class Delivery {
 public:
  using Queue = std::shared_ptr<AckQueue>;

  // `channel` must outlive it. The ids of the last `remembered` messages
  // handed on are kept.
  Delivery(DeliveryChannel* channel, size_t remembered)
      : channel_(channel), delivered_(remembered) {}
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // The queue of stream `stream`, now the live one.
  Queue Open(uint64_t stream, const QmxAuthData& auth_data,
             const NotificationHandler& handler);
  // Whether `stream` is the live one: opened and not ended.
  bool IsLive(uint64_t stream) const { return stream == live_stream_; }
  // The live stream has ended: its acknowledgement out, if any, is now one
  // of a closed stream. Its messages waiting for their turn are acknowledged
  // all the same (a drain), or left to the service at their turn, unless
  // their data is spent by then (see ServiceSendsAgain).
  void End(const Queue& acks, bool acknowledge_waiting);
  // Streams numbered up to `stream` are left by a Disconnect: their
  // messages that wait or arrive are left to the service (see
  // ServiceSendsAgain); of an acknowledgement out, only an answer of 200 is
  // handed on.
  void Leave(uint64_t stream) { left_through_ = stream; }

  // Whether a new stream stays within the bound of acknowledgements out.
  bool MayOpenStream() const { return closed_acks_out_.size() <= 1; }
  // Has the host abort the oldest acknowledgement of a closed stream (at
  // its next cancellation poll; its message is handed on as unanswered).
  void LetOldestClosedAckGo();

  // A message of the stream of `acks`, live or not.
  void OnNotification(const Queue& acks, const std::string& message_id,
                      const std::string& topic, const Json::Value& data);

 private:
  using AckExchange = QmxImplementation::AckExchange;

  bool IsLeft(const AckQueue& acks) const {
    return acks.stream <= left_through_;
  }
  // Whether the service sends again what it keeps of `acks`'s stream (a
  // message never acknowledged, or whose acknowledgement it refused or
  // never answered): only to a stream that carries the same data, so never
  // once that data is spent, when no stream asks with it again and a
  // deletion drops what it keeps. Every place that would leave messages to
  // the service asks this first; where the answer is no, they are heard
  // once, without an acknowledgement.
  bool ServiceSendsAgain(const AckQueue& acks) const;
  // Whether the messages waiting on `acks`'s stream, and those it still
  // reads, are left to the service now: the stream was left by a disconnect
  // or ended without a drain, and the service sends them again.
  bool LeavesWaiting(const AckQueue& acks) const;
  void AckChange(const Queue& acks, Message message);
  void OnAck(const Queue& acks, orvel::ds::Status status, AckExchange exchange,
             const Message& message);

  DeliveryChannel* const channel_;
  // The live stream's number (0: none). A stream's number is never live
  // again once it has ended.
  uint64_t live_stream_ = 0;
  uint64_t left_through_ = 0;  // See Leave.
  // The flags that let go the acknowledgements out for streams that have
  // ended, oldest first.
  std::deque<std::shared_ptr<std::atomic<bool>>> closed_acks_out_;
  RecentlyDelivered delivered_;  // The ids handed on lately.
};

// The change-log version a message announces: its "version" member plus
// one. Sets `*change_log` to 0 and returns false when the message has no
// usable version.
bool ChangeLogFromMessageData(const Json::Value& data, int64_t* change_log);

// The topic a message is delivered under: the compliance topic for a
// message titled "SYNC_WITH_EMM", else `topic` itself.
std::string TopicForMessage(const std::string& topic, const Json::Value& data);

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_CHANNEL_DELIVERY_H_

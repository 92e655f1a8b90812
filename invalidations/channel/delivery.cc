#include "invalidations/channel/delivery.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "client/base/logging.h"
#include "client/common/soft_assert.h"
#include "invalidations/http/qmx_util.h"
#include "json/value.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

using orvel::ds::AUTH_ERROR;
using orvel::ds::Status;
using orvel::ds::SUCCESS;
using AckExchange = QmxImplementation::AckExchange;

constexpr char kComplianceTopic[] = "/topics/private/compliance";
constexpr char kComplianceTitle[] = "SYNC_WITH_EMM";

// What an acknowledgement's end hands on, of its message and of the
// messages waiting behind it on its stream, and whether those stay in line.
struct HandedOn {
  bool message;
  bool waiting;
  bool waiting_stay;
};

// Everything but what the service is sure to send again (`resent`: see
// Delivery::ServiceSendsAgain). An answer of 200 hands on its message; where
// the data is spent, those waiting stay in line, each to be withheld at its
// turn and handed on then. Any other end, where the data is spent (a
// refusal as unauthorized, answered or not, has spent it by now, and so has
// a purge of an acknowledgement withheld, AUTH_ERROR, kWithheld), hands on
// the message and those waiting behind it, heard once, without an
// acknowledgement. Else an acknowledgement that went out unanswered hands on
// its message, which the service may have taken; of a stream `left` by a
// disconnect, only an answer of 200 counts (see Delivery::Leave).
constexpr HandedOn WhatIsHandedOn(Status status, AckExchange exchange,
                                  bool left, bool resent) {
  const bool answered = exchange == AckExchange::kAnswered;
  if (answered && status == SUCCESS) return {true, false, !left || !resent};
  if (!resent) return {true, true, false};
  if (left || exchange == AckExchange::kNotSent) return {false, false, false};
  if (!answered) return {true, false, false};
  return {false, false, false};  // Refused otherwise.
}

}  // namespace

bool ChangeLogFromMessageData(const Json::Value& data, int64_t* change_log) {
  *change_log = 0;
  std::string text;
  // A "version" that is an array or an object, or data that is no object,
  // counts as no version.
  if (!JsonMemberAsText(data, "version", &text) || text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // Out of range either way is rejected; the largest value is also what an
  // overflow would have given, so it is refused as the text of one.
  if (end != text.c_str() + text.size() || end == text.c_str() ||
      errno == ERANGE || value == LLONG_MAX) {
    return false;
  }
  *change_log = static_cast<int64_t>(value) + 1;
  return true;
}

std::string TopicForMessage(const std::string& topic, const Json::Value& data) {
  if (JsonMemberEquals(data, "title", kComplianceTitle)) {
    return kComplianceTopic;
  }
  return topic;
}

Delivery::Queue Delivery::Open(uint64_t stream, const QmxAuthData& auth_data,
                               const NotificationHandler& handler) {
  live_stream_ = stream;
  return std::make_shared<AckQueue>(stream, auth_data, handler);
}

bool Delivery::ServiceSendsAgain(const AckQueue& acks) const {
  return !channel_->transport().spent().Contains(acks.auth_data);
}

bool Delivery::LeavesWaiting(const AckQueue& acks) const {
  return (IsLeft(acks) || acks.ended_undrained) && ServiceSendsAgain(acks);
}

void Delivery::End(const Queue& acks, bool acknowledge_waiting) {
  live_stream_ = 0;
  if (acks->cancel_out != nullptr) closed_acks_out_.push_back(acks->cancel_out);
  // An acknowledgement already sent completes on its own. Those waiting are
  // acknowledged all the same after a drain; else each is left to the
  // service at its turn, unless the data is spent by then (LeavesWaiting).
  if (!acknowledge_waiting) acks->ended_undrained = true;
}

void Delivery::LetOldestClosedAckGo() {
  closed_acks_out_.front()->store(true, std::memory_order_relaxed);
}

void Delivery::OnNotification(const Queue& acks, const std::string& message_id,
                              const std::string& topic,
                              const Json::Value& data) {
  ZERIN_SOFT_ASSERT(channel_->metrics(), !message_id.empty());
  ZERIN_SOFT_ASSERT(channel_->metrics(), !topic.empty());
  ZERIN_SOFT_ASSERT(channel_->metrics(), !data.empty());

  Message message{message_id, TopicForMessage(topic, data), 0};
  if (!ChangeLogFromMessageData(data, &message.change_log)) {
    ZERIN_LOG_ERROR("Notification didn't contain change log, using 0");
  }
  // Messages are handled in every state of the channel, the stream's end
  // included, each in its own stream's queue, one acknowledgement at a time;
  // one read on a stream left or ended is judged at its turn too (AckChange).
  if (acks->cancel_out != nullptr || acks->unheard) {
    acks->waiting.push_back(std::move(message));
    return;
  }
  AckChange(acks, std::move(message));
}

void Delivery::AckChange(const Queue& acks, Message message) {
  // The stream was left by a disconnect, or ended without a drain: the
  // service sends it, and those waiting, again, unless their data is spent
  // (then it goes on, to be withheld and handed on).
  if (LeavesWaiting(*acks)) {
    ZERIN_LOG_INFO("%zu messages of a stream left or ended without a drain, "
                   "left to the service",
                   acks->waiting.size() + 1);
    acks->waiting.clear();
    return;
  }
  // A copy: the closure below takes the message, and may be built first.
  const std::string id = message.id;
  acks->cancel_out = std::make_shared<std::atomic<bool>>(false);
  if (!IsLive(acks->stream)) closed_acks_out_.push_back(acks->cancel_out);
  // The transport does not send it when its data is spent or unusable, and
  // answers inside the call (SpentDataGuard).
  channel_->transport().Ack(
      acks->auth_data, id,
      [this, acks, message = std::move(message)](Status status,
                                                 AckExchange exchange) {
        OnAck(acks, status, exchange, message);
      },
      acks->cancel_out);
}

void Delivery::OnAck(const Queue& acks, Status status, AckExchange exchange,
                     const Message& message) {
  // Settled at once. Out for a closed stream, it held the next stream back
  // no more; a failure leaves what waits behind it on the same stream to the
  // service, unless its data is spent, and nothing of any other.
  const auto closed = std::find(closed_acks_out_.begin(),
                                closed_acks_out_.end(), acks->cancel_out);
  if (closed != closed_acks_out_.end()) closed_acks_out_.erase(closed);
  acks->cancel_out = nullptr;
  acks->unheard = true;
  // A refusal as unauthorized spends the data, from now on.
  channel_->transport().AckAnswered(acks->auth_data, status, exchange);
  const HandedOn what = WhatIsHandedOn(status, exchange, IsLeft(*acks),
                                       ServiceSendsAgain(*acks));
  absl::InlinedVector<Notification, 1> handed_on;
  const auto hand_on = [this, &handed_on](const Message& m) {
    if (delivered_.Add(m.id)) {
      handed_on.push_back(Notification{m.topic, m.change_log, m.id});
    } else {
      ZERIN_LOG_INFO("Message %s was handed on before, not again",
                     m.id.c_str());
    }
  };
  if (what.message) hand_on(message);
  if (what.waiting) {
    // Newest first, as their acknowledgements would have gone.
    for (auto it = acks->waiting.rbegin(); it != acks->waiting.rend(); ++it) {
      hand_on(*it);
    }
  }
  if (!what.waiting_stay) acks->waiting.clear();
  channel_->Post([this, acks, status,
                  handed_on = std::move(handed_on)]() mutable {
    acks->unheard = false;
    acks->handler(status, acks->stream, absl::MakeSpan(handed_on));
    // Then the next message's acknowledgement, newest first (unless the
    // handler's Disconnect left the stream: AckChange checks), and a stream
    // that waited for acknowledgements of closed streams to end: once the
    // next is out, or its end (never sent, or answered inside the Ack) has
    // posted the event that wakes it instead.
    if (!acks->waiting.empty()) {
      Message next = std::move(acks->waiting.back());
      acks->waiting.pop_back();
      AckChange(acks, std::move(next));
    }
    if (!acks->unheard) channel_->WakeWaitingConnect();
  });
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#ifndef ZERIN_INVALIDATIONS_CHANNEL_QMX_H_
#define ZERIN_INVALIDATIONS_CHANNEL_QMX_H_

// QMX: the push-messaging channel, a state machine over one push transport.
//
// The channel registers the device for push messages, keeps the long-lived
// downstream request (the "stream") open, disconnects it before registering
// again or purging the registration, acknowledges each received message (one
// at a time) before handing it on, and subscribes the user to topics at a
// paced rate. Every outcome reaches a continuation of the caller; the channel
// never retries, and the caller reopens a stream that the server ends cleanly
// (a drain) when it chooses. A message is handed on once, whatever becomes of
// its acknowledgement, unless the service is sure to send it again (see
// Connect).
//
// Data it has judged unusable, it never sends again (IsSpent): data a purge
// was asked for, from the call on, and data the service refused as
// unauthorized (AUTH_ERROR), from the moment the answer comes: a refused
// registration's device, a refused stream's or acknowledgement's token, of
// any request, acted on or not. Every request takes its data from one place,
// the transport as the channel uses it (internal::SpentDataGuard), which
// sends none with spent data and records what is spent (the README's "Spent
// data"). The service sends nothing it keeps for spent data again: what the
// channel read on it is handed on, never left to the service (Connect).
//
//   QMX qmx(options.qmx_implementation_type, options.qmx_web_api_key,
//           options.app_identifier, options.qmx_authorized_entity,
//           options.zvt_stream_base_uri, options.zvt_connection_base_uri,
//           options.device_checkin_base_uri,
//           options.device_registration_base_uri, options.qmx_token_ttl_secs,
//           options.velko_base_uri, network_delegate, metrics_delegate,
//           task_executor, http_client, host_queue);
//   qmx.Initialize(stored_auth_data, [&](Status status, const QmxAuthData& a) {
//     if (status == orvel::ds::SUCCESS) {
//       qmx.Connect(a, on_connection,
//                   [](Status s, uint64_t stream,
//                      absl::Span<const QMX::Notification> handed_on) { ... },
//                   [&] { qmx.Connect(a, ...); });  // drained: reopen
//     }
//   });
//   qmx.Subscribe(access_token, subscriber_token, "Orvel", on_subscribed);
//
// Calls and transport events come one at a time, and none in the middle of
// the channel's work: every one is an event of the owner's host queue
// (internal/host_queue.h), which the channel shares. Every answer of the
// channel is an event of that queue too, posted as the channel's work
// settles and run after it, in order: the continuation of each call
// (CANCELLED included), and the channel's own next step after it (what
// waited runs, the next acknowledgement goes out), so that the caller
// decides first. A continuation may call the channel again (a
// registration's answer connects, the drain continuation reopens, an
// acknowledgement's answer registers afresh or disconnects): nothing of the
// channel's own call is left half done below it. The answers a transport
// gives inside the call that asked (the stream transport's deletion, a
// refusal of data it cannot send) only settle the channel's state, and
// what follows is posted likewise. The host's services and continuations
// do not throw, and the host completes every request it takes (see
// client/common/http_client.h): the channel recovers from neither. The
// Python bindings keep that promise at their boundary (python/host_calls.h).
// Every closure handed to the transport, the HTTP client, the token bucket
// or the queue holds a plain pointer to the channel, so the channel must
// outlive them all, or its owner must stop them reaching it (the manager
// closes the queue): nothing in flight is cancelled when it is destroyed.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "absl/functional/any_invocable.h"
#include "absl/types/span.h"
#include "client/base/location.h"
#include "client/base/task_executor.h"
#include "client/common/http_client.h"
#include "client/common/metrics_delegate.h"
#include "client/common/token_bucket.h"
#include "invalidations/channel/delivery.h"
#include "invalidations/channel/qmx_implementation.h"
#include "invalidations/channel/spent_data_guard.h"
#include "invalidations/internal/host_queue.h"
#include "invalidations/network_delegate.h"
#include "zerin/client/proto/invalidations.pb.h"
#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {
namespace invalidations {
namespace internal {

// The channel's events and the cells of its transition table (qmx.cc).
enum class QmxEvent : int;
struct QmxTransition;

}  // namespace internal

class QMX : private internal::DeliveryChannel {
 public:
  enum class State : int32_t {
    kUninitialized = 0,     // No usable registration.
    kInitializing = 1,      // The transport's Initialize is outstanding.
    kInitialized = 2,       // Registered, or the stream ended; nothing runs.
    kConnecting = 3,        // The stream's response code is awaited.
    kConnected = 4,         // The stream is established.
    kDisconnecting = 5,     // A disconnect was requested; awaiting its end.
    kPurgingAuthData = 6,   // The transport's PurgeAuthData is outstanding.
  };

  enum SubscriptionType : int32_t {
    UNSUBSCRIBE = 0,
    SUBSCRIBE = 1,
  };

  using Status = orvel::ds::Status;
  using InitializeCallback = std::function<void(Status, const QmxAuthData&)>;
  using StatusCallback = std::function<void(Status)>;
  // What is handed on, and who hears each acknowledgement's end (Connect).
  using Notification = internal::Notification;
  using NotificationHandler = internal::NotificationHandler;
  using DrainHandler = std::function<void()>;

  // Chooses the transport by `implementation_type` (the stream transport for
  // any value but ZVT_CONNECTION) and builds the subscription token bucket
  // on `task_executor`, which is not kept otherwise. The four pointers are
  // not owned and must outlive the channel. The channel's answers are
  // events of `queue`, its owner's (see above).
  QMX(QmxImplementationType implementation_type,
      const std::string& qmx_web_api_key, const std::string& app_identifier,
      const std::string& qmx_authorized_entity,
      const std::string& zvt_stream_base_uri,
      const std::string& zvt_connection_base_uri,
      const std::string& device_checkin_base_uri,
      const std::string& device_registration_base_uri,
      int64_t qmx_token_ttl_secs, const std::string& velko_base_uri,
      NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
      TaskExecutor* task_executor, HttpClient* http_client,
      std::shared_ptr<internal::HostQueue> queue);

  // The same over a given transport (tests use a scripted one);
  // `implementation_type` is only reported with topic-request errors.
  QMX(QmxImplementationType implementation_type,
      std::unique_ptr<internal::QmxImplementation> qmx_implementation,
      const std::string& qmx_authorized_entity,
      const std::string& velko_base_uri, NetworkDelegate* network_delegate,
      MetricsDelegate* metrics_delegate, TaskExecutor* task_executor,
      HttpClient* http_client, std::shared_ptr<internal::HostQueue> queue);

  QMX(const QMX&) = delete;
  QMX& operator=(const QMX&) = delete;
  // Drops queued acknowledgements, deletions not sent, queued topic requests
  // and a waiting operation without running or reporting them.
  ~QMX();

  // Whether the transport accepts `auth_data` as it is.
  bool CanReuseAuthData(const QmxAuthData& auth_data) const;

  // Whether `auth_data` is spent (see above): no request of the channel
  // carries it, and its caller does not offer it again.
  bool IsSpent(const QmxAuthData& auth_data) const {
    return qmx_implementation_->spent().Contains(auth_data);
  }

  // Obtains a registration; `callback` receives the result and the
  // authentication data the transport produced. Cancels every queued topic
  // request first, and disconnects an open stream before asking the
  // transport.
  //
  // One exchange at a time: Initialize, Connect and PurgeAuthData called
  // while a stream is open, or while a registration or a deletion awaits its
  // answer, wait until that has ended; then the newest of them runs (one
  // replaced meanwhile reports CANCELLED). A registration whose answer a
  // later operation waited for is superseded and reports CANCELLED too,
  // unless the service refused it as unauthorized: a refusal judges the data
  // the registration carried (AUTH_ERROR, with that data), whoever asked
  // since. A
  // deletion is never replaced: every PurgeAuthData is sent and answered, in
  // the order asked, and the other operations wait for the deletions asked
  // before them.
  void Initialize(const QmxAuthData& auth_data,
                  const InitializeCallback& callback);

  // Opens the stream. `on_connection` receives SUCCESS when the stream is
  // established, AUTH_ERROR when the transport or the service refuses
  // `auth_data`, and the failure status whenever the stream ends with an
  // error not asked for. Of a stream closed on request (by Initialize,
  // Connect, PurgeAuthData or Disconnect) it hears only a refusal: the
  // service's judgement on `auth_data`, heard at the stream's end before
  // what waited for that end runs.
  // `notification_handler` hears how each message's acknowledgement ended,
  // with the number of the stream it came on (that of the Connect call that
  // asked for it, kept while the call waits), and the messages to hand on
  // with it, each once in the channel's life, by message id (the ids of the
  // last kRememberedMessages handed on are kept):
  //
  // | the acknowledgement                 | handed on                       |
  // |-------------------------------------|---------------------------------|
  // | answered 200                        | its message                     |
  // | sent, no whole response came        | its message: the service may    |
  // | (timeout, cut, abort)               | have taken it; if not, its      |
  // |                                     | resend is not handed on again   |
  // | refused as unauthorized (AUTH_ERROR)| its message and every one       |
  // |                                     | waiting behind it on its stream:|
  // |                                     | the service keeps them for data |
  // |                                     | the caller stops using          |
  // | refused otherwise (5xx, 4xx)        | nothing: the service sends it,  |
  // |                                     | and those waiting, again        |
  // | never sent (the data is expired)    | nothing, likewise               |
  // | any of these, its data spent by the | its message and every one       |
  // | end (a purge asked, a refusal       | waiting behind it: the service  |
  // | heard; IsSpent), or never sent as   | keeps them for data no request  |
  // | its data is spent                   | carries again                   |
  //
  // Messages waiting behind a failed acknowledgement are dropped from its
  // stream's line, and so are those of a stream that ends without a drain
  // (or is left by Disconnect) as their turn comes, unless their data is
  // spent by then: the service sends them again only to a stream of the
  // same data, which none asks for once it is spent. A stream that ends
  // keeps its acknowledgement out; a Connect made while two acknowledgements of closed
  // streams are out lets the older one go (the host aborts it at its next
  // cancellation poll, and it is handed on as unanswered) and waits until it
  // has ended, as for an exchange (see Initialize). `on_drain` runs when the
  // server ends the stream cleanly; the channel is then without a stream
  // (kInitialized) until the next Connect. Messages of the drained stream
  // still waiting for their acknowledgement are acknowledged all the same.
  void Connect(const QmxAuthData& auth_data, const StatusCallback& on_connection,
               const NotificationHandler& notification_handler,
               const DrainHandler& on_drain);

  // Closes the stream (a stream request still out, too) and cancels the
  // operation that waits (it hears CANCELLED), so that nothing reopens a
  // stream until the next Initialize or Connect. The stream's messages that
  // wait for their acknowledgement, or arrive while it closes, are left to
  // the service, which sends them again: none is acknowledged or handed on,
  // unless their data is spent by their turn (then they are handed on, as
  // in the table at Connect).
  // A registration or deletion out is answered as usual, and deletions
  // asked for are still sent.
  void Disconnect();

  // How many of the newest message ids handed on the channel remembers: a
  // resend comes at the start of the next stream, long before so many
  // further messages.
  static constexpr size_t kRememberedMessages = 1024;

  // Deletes the registration through the transport; `callback` receives the
  // result. Spends `auth_data` at once: from this call on no request but
  // the deletion carries it (a stream being closed hands its messages on
  // unacknowledged). Like Initialize, cancels queued topic requests,
  // disconnects first and replaces an operation waiting from before it; the
  // deletion itself is sent and answered whatever call follows (see
  // Initialize), unless its device is one the service refused: AUTH_ERROR,
  // unsent.
  void PurgeAuthData(const QmxAuthData& auth_data,
                     const StatusCallback& callback);

  // Queue a topic subscription or unsubscription request. `callback` runs
  // once: CANCELLED when the request is cancelled while it waits, else the
  // result of its HTTP request.
  void Subscribe(const std::string& access_token,
                 const std::string& subscriber_token, const std::string& topic,
                 const StatusCallback& callback);
  void Unsubscribe(const std::string& access_token,
                   const std::string& subscriber_token,
                   const std::string& topic, const StatusCallback& callback);

  // The number of the newest Connect call (0: none yet), which its stream
  // is known by. A later Connect's is greater.
  uint64_t newest_stream() const { return newest_stream_; }

  State state() const { return state_; }

 private:
  // A public operation that waits (see Initialize): called with true to run
  // it, with false to report CANCELLED to its caller instead.
  using WaitingOperation = std::function<void(bool run)>;
  // A queued topic request; go false reports CANCELLED instead of sending.
  using PendingSubscription = std::function<void(bool go)>;
  using Event = internal::QmxEvent;
  using Transition = internal::QmxTransition;

  // The cell of `event` in the current state (the table is in qmx.cc). An
  // event that the cell marks unexpected is reported first, as a soft
  // assertion at `handler` (the site of the handler that heard it); the cell
  // is carried out all the same.
  const Transition& Lookup(Event event, const Location& handler);
  // Looks up the cell of an operation's `event`. True when the operation
  // goes to the transport now: the channel is then in the cell's next
  // state, and what waited has heard CANCELLED. Otherwise it waits, as
  // `operation`, for the stream to end (which it asks for) or for the
  // transport's outstanding answer. A deletion (SendDeletion) passes no
  // operation: it stays first in `deletions_` while it waits, and replaces
  // nothing when it goes out.
  bool IssueNow(Event event, WaitingOperation operation);
  // The body of Connect (of stream `stream`). A Connect that waited runs
  // it again, without a new number: its stream is the one it asked for (an
  // Initialize that waited runs Initialize again).
  void IssueConnect(uint64_t stream, const QmxAuthData& auth_data,
                    const StatusCallback& on_connection,
                    const NotificationHandler& notification_handler,
                    const DrainHandler& on_drain);
  // Asks the stream to close (the cell's action) and has `operation` (if
  // any) wait for its end.
  void CloseStream(const Transition& cell, WaitingOperation operation);
  // Sends the oldest deletion that waits, once nothing is out: it closes
  // the stream first, or waits for the answer out, like any operation.
  void SendDeletion();
  // The answers of the transport's Initialize and PurgeAuthData, as events
  // of their own (the transport may answer inside the call).
  void OnInitialized(Status status, const QmxAuthData& auth_data,
                     const InitializeCallback& callback);
  void OnPurged(Status status);
  // The live stream's mapped response code.
  void OnResponseCode(Status status, const QmxAuthData& auth_data,
                      const StatusCallback& on_connection);
  // The stream's end; `acks` is the ended stream's queue.
  void OnConnectDrain(DrainHandler on_drain,
                      const internal::Delivery::Queue& acks);
  void OnConnectError(StatusCallback on_connection, Status status);
  // Delivery's view of the channel. WakeWaitingConnect runs a Connect that
  // waits for acknowledgements of closed streams.
  internal::SpentDataGuard& transport() override {
    return *qmx_implementation_;
  }
  MetricsDelegate* metrics() override { return metrics_delegate_; }
  // Posts `event` to the queue: it runs after the work under way.
  void Post(absl::AnyInvocable<void()> event) override {
    internal::HostQueue::Run(queue_, std::move(event));
  }
  void WakeWaitingConnect() override;

  // Newest wins, among Initialize, Connect, PurgeAuthData and Disconnect;
  // one operation at most waits, in `waiting_`.
  //
  // Makes `operation` the one that waits; the one waiting hears CANCELLED.
  void Wait(WaitingOperation operation);
  // Runs what waited (its wait is over): the oldest deletion first, else
  // the waiting operation, which may wait again (for a stream that still
  // closes). Posted, after the answer its wait was for: the caller hears
  // that answer first. CancelWaiting posts CANCELLED to the waiting
  // operation instead (it will never run); deletions are never cancelled.
  void RunWaiting();
  void CancelWaiting();

  // Topic subscriptions.
  void QueueSubscription(SubscriptionType type, const std::string& access_token,
                         const std::string& subscriber_token,
                         const std::string& topic,
                         const StatusCallback& callback);
  // Reports CANCELLED to every queued request.
  void CancelPendingSubscriptions();
  void ProcessNextSubscription();
  void SubscribeInternal(bool go, SubscriptionType type,
                         const std::string& access_token,
                         const std::string& subscriber_token,
                         const std::string& topic,
                         const StatusCallback& callback);
  void OnSubscriptionResult(Status status, StatusCallback callback);

  QmxImplementationType implementation_type_;
  std::string authorized_entity_;
  std::string velko_base_uri_;
  State state_ = State::kUninitialized;
  WaitingOperation waiting_;
  // Deletions asked for and not answered yet, oldest first, the one out
  // (sent, its answer awaited) first. They go before the waiting operation,
  // and none is replaced.
  struct Deletion {
    QmxAuthData auth_data;
    StatusCallback callback;
  };
  std::deque<Deletion> deletions_;
  uint64_t newest_stream_ = 0;
  bool subscription_in_progress_ = false;
  std::deque<PendingSubscription> pending_subscriptions_;
  std::unique_ptr<TokenBucket> subscription_token_bucket_;
  // The transport, through which every request goes, and what is spent.
  std::unique_ptr<internal::SpentDataGuard> qmx_implementation_;
  NetworkDelegate* network_delegate_;
  MetricsDelegate* metrics_delegate_;
  HttpClient* http_client_;
  const std::shared_ptr<internal::HostQueue> queue_;
  // The acknowledgements and what they hand on.
  internal::Delivery delivery_{this, kRememberedMessages};
};

}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_CHANNEL_QMX_H_

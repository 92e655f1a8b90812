#include "invalidations/qmx.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include "client/base/logging.h"
#include "client/common/soft_assert.h"
#include "client/proto/options.pb.h"
#include "invalidations/qmx_util.h"
#include "invalidations/velko_subscription.h"
#include "invalidations/zvt_connection.h"
#include "invalidations/zvt_stream.h"
#include "json/value.h"

namespace zerin {
namespace invalidations {
namespace {

using orvel::ds::AUTH_ERROR;
using orvel::ds::CANCELLED;
using orvel::ds::INVALID_ARGUMENT;
using orvel::ds::SUCCESS;
using State = QMX::State;

constexpr char kComplianceTopic[] = "/topics/private/compliance";
constexpr char kComplianceTitle[] = "SYNC_WITH_EMM";

const char* StatusName(orvel::ds::Status status) {
  return orvel::ds::Status_Name(status).c_str();
}

// ---------------------------------------------------------------------------
// The state machine.
//
// Public operations and transport events look up what to do in
// `kTransitions` by the current state (the two transport answers, whose
// columns hold one action throughout, need no lookup), and the handlers
// below carry the action out. Where a cell's event is not expected in its state, the handler
// reports a soft assertion first and then carries the action out all the
// same.

enum class Event {
  kInitialize,          // Public Initialize.
  kConnect,             // Public Connect.
  kPurgeAuthData,       // Public PurgeAuthData.
  kInitializeComplete,  // The transport's Initialize answered.
  kConnected,           // The stream's response code arrived.
  kDrain,               // The stream ended cleanly.
  kError,               // The stream ended with a failure or was cancelled.
  kPurgeComplete,       // The transport's PurgeAuthData answered.
  kCount,
};

enum Action {
  // Public operations.
  kIssue,  // Hand the operation to the transport now.
  kDefer,  // Disconnect the stream; run the operation once it has ended.
  kWait,   // Run the operation once the transport's answer is in.
  // Transport events.
  kInitDone,      // kInitialized on SUCCESS, else kUninitialized; callback.
  kOpened,        // SUCCESS: kConnected (a failure is only logged).
  kIgnore,        // Nothing, not even a log line.
  kDrained,       // kDraining while the caller's on_drain runs.
  kDisconnected,  // kInitialized, then the deferred operation runs.
  kFailed,        // kInitialized, then on_connection(status).
  kPurged,        // kUninitialized; callback.
};

constexpr int kStateCount = 8;
constexpr int kEventCount = static_cast<int>(Event::kCount);

// clang-format off
constexpr Action kTransitions[kStateCount][kEventCount] = {
  //                      Initialize Connect  PurgeAuth InitComplete Connected Drain          Error          PurgeComplete
  /* kUninitialized   */ {kIssue,    kIssue,  kIssue,   kInitDone,   kOpened,  kDrained,      kFailed,       kPurged},
  /* kInitializing    */ {kWait,     kWait,   kWait,    kInitDone,   kOpened,  kDrained,      kFailed,       kPurged},
  /* kInitialized     */ {kIssue,    kIssue,  kIssue,   kInitDone,   kOpened,  kDrained,      kFailed,       kPurged},
  /* kConnecting      */ {kDefer,    kDefer,  kDefer,   kInitDone,   kOpened,  kDrained,      kFailed,       kPurged},
  /* kDraining        */ {kIssue,    kIssue,  kIssue,   kInitDone,   kOpened,  kDrained,      kFailed,       kPurged},
  /* kConnected       */ {kDefer,    kDefer,  kDefer,   kInitDone,   kOpened,  kDrained,      kFailed,       kPurged},
  /* kDisconnecting   */ {kDefer,    kDefer,  kDefer,   kInitDone,   kIgnore,  kDisconnected, kDisconnected, kPurged},
  /* kPurgingAuthData */ {kWait,     kWait,   kWait,    kInitDone,   kOpened,  kDrained,      kFailed,       kPurged},
};
// clang-format on
//
// Expected are: operations in every state, InitComplete in kInitializing,
// Connected in kConnecting, Drain in kConnected, Error in the stream states,
// PurgeComplete in kPurgingAuthData. The other cells:
// - An operation in kInitializing or kPurgingAuthData waits for the
//   transport's answer (one registration or deletion at a time, and never
//   a stream beside one), then runs from the state the answer leaves. A
//   registration that a waiting operation supersedes ends CANCELLED: its
//   result is of no use to anyone, and is ignored. A deletion ends with its
//   own result, since it has happened (or not) whatever came after.
// - One operation waits at a time, whatever it waits for: a newer one
//   replaces it, and the replaced one reports CANCELLED.
// - An operation in kDraining comes from inside the drain continuation,
//   where the stream has ended: the caller reopening it, or replacing it
//   (its host, told that the reopening waits, restarts or purges). The
//   caller may also wait: the channel then goes to kInitialized when the
//   continuation returns, and a later Connect is issued from there.
// - kDefer in kDisconnecting: the new operation replaces the one already
//   waiting for the disconnect, and the replaced one reports CANCELLED, so
//   no caller is left without an answer.
// - kIssue while an operation still waits can only come from inside the
//   answer that was about to run it: the newer operation replaces it.
// - Connected in kDisconnecting is ignored: the stream is being cancelled.
//   In the states without a stream it can only follow overlapped calls; the
//   response code is taken as it comes.
// - Drain in kDisconnecting completes the disconnect (the stream is gone)
//   and runs the waiting operation, rather than reconnecting a stream that
//   the caller asked to close.
// - Drain elsewhere than kConnected, and Error outside the stream states:
//   reported by a soft assertion, then handled as in kConnected.
// - InitComplete and PurgeComplete set the state they name whatever it was:
//   the transport's answer is the news.

Action ActionFor(State state, Event event) {
  return kTransitions[static_cast<int>(state)][static_cast<int>(event)];
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction.

namespace {

std::unique_ptr<TokenBucket> CreateSubscriptionTokenBucket(
    TaskExecutor* task_executor) {
  options::TokenBucketOptions options;
  options.set_min_qps(0.09f);
  options.set_max_qps(0.11f);
  return TokenBucket::Create(task_executor, options);
}

}  // namespace

QMX::QMX(QmxImplementationType implementation_type,
         const std::string& qmx_web_api_key, const std::string& app_identifier,
         const std::string& qmx_authorized_entity,
         const std::string& zvt_stream_base_uri,
         const std::string& zvt_connection_base_uri,
         const std::string& device_checkin_base_uri,
         const std::string& device_registration_base_uri,
         int64_t qmx_token_ttl_secs, const std::string& velko_base_uri,
         NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
         TaskExecutor* task_executor, HttpClient* http_client)
    : implementation_type_(implementation_type),
      authorized_entity_(qmx_authorized_entity),
      velko_base_uri_(velko_base_uri),
      network_delegate_(network_delegate),
      metrics_delegate_(metrics_delegate),
      http_client_(http_client) {
  if (implementation_type == ZVT_CONNECTION) {
    ZERIN_LOG_INFO("Using ZVT Connection implementation.");
    qmx_implementation_ = ZvtConnection::Create(
        qmx_web_api_key, app_identifier, qmx_authorized_entity,
        zvt_connection_base_uri, device_checkin_base_uri,
        device_registration_base_uri, qmx_token_ttl_secs, network_delegate,
        metrics_delegate, http_client);
  } else {
    // Anything but the two known transports, the "no choice" value
    // included, falls back to the stream transport.
    if (implementation_type != ZVT_STREAM) {
      ZERIN_LOG_INFO("QMX implementation unknown, defaulting to ZVT Stream.");
    }
    ZERIN_LOG_INFO("Using ZVT Stream implementation.");
    qmx_implementation_ = ZvtStream::Create(
        qmx_authorized_entity, zvt_stream_base_uri, qmx_token_ttl_secs,
        network_delegate, metrics_delegate, http_client);
  }
  ZERIN_SOFT_ASSERT(metrics_delegate_, qmx_implementation_);
  subscription_token_bucket_ = CreateSubscriptionTokenBucket(task_executor);
}

QMX::QMX(QmxImplementationType implementation_type,
         std::unique_ptr<internal::QmxImplementation> qmx_implementation,
         const std::string& qmx_authorized_entity,
         const std::string& velko_base_uri, NetworkDelegate* network_delegate,
         MetricsDelegate* metrics_delegate, TaskExecutor* task_executor,
         HttpClient* http_client)
    : implementation_type_(implementation_type),
      authorized_entity_(qmx_authorized_entity),
      velko_base_uri_(velko_base_uri),
      qmx_implementation_(std::move(qmx_implementation)),
      network_delegate_(network_delegate),
      metrics_delegate_(metrics_delegate),
      http_client_(http_client) {
  ZERIN_SOFT_ASSERT(metrics_delegate_, qmx_implementation_);
  subscription_token_bucket_ = CreateSubscriptionTokenBucket(task_executor);
}

QMX::~QMX() {
  // Members go in reverse order: transport, token bucket, queued topic
  // requests, queued acknowledgements, the deferred operation. None runs.
  *destroyed_ = true;
}

bool QMX::CanReuseAuthData(const QmxAuthData& auth_data) const {
  return qmx_implementation_->CanReuseAuthData(auth_data);
}

// ---------------------------------------------------------------------------
// Public operations.

bool QMX::IssueNow(DeferredOperation operation) {
  // The three operations' columns of the table are alike.
  switch (ActionFor(state_, Event::kInitialize)) {
    case kDefer:
      Disconnect(std::move(operation));
      return false;
    case kWait:
      ZERIN_LOG_INFO("QMX waits for the transport's answer before the next "
                     "operation");
      StoreDeferredOperation(std::move(operation));
      return false;
    default:
      break;
  }
  if (!disconnect_callback_) return true;
  // Called from inside the answer that was about to run the waiting
  // operation: this newer one replaces it. What the replaced one's caller
  // does on hearing so comes later still, and wins in turn.
  const std::shared_ptr<bool> destroyed = destroyed_;
  const State before = state_;
  CancelDeferredOperation();
  if (*destroyed) return false;
  if (state_ != before || disconnect_callback_) {
    operation(/*run=*/false);
    return false;
  }
  return true;
}

void QMX::Initialize(const QmxAuthData& auth_data,
                     const InitializeCallback& callback) {
  const uint64_t operation = ++operations_;
  if (!CancelPendingSubscriptions()) return;
  if (operation != operations_) {
    // A topic request's callback made a newer call, which wins.
    callback(CANCELLED, auth_data);
    return;
  }
  if (!IssueNow([this, auth_data, callback](bool run) {
        if (run) {
          Initialize(auth_data, callback);
        } else {
          callback(CANCELLED, auth_data);
        }
      })) {
    return;
  }
  state_ = State::kInitializing;
  // The transport's answer (kInitDone in every state).
  qmx_implementation_->Initialize(
      auth_data,
      [this, callback](Status status, const QmxAuthData& new_auth_data) {
        // Copies: the callback may start the next Initialize, which can
        // replace what the transport handed over.
        const QmxAuthData result = new_auth_data;
        const InitializeCallback done = callback;
        if (status == SUCCESS) {
          state_ = State::kInitialized;
          ZERIN_LOG_INFO("QMX successfully initiated.");
        } else {
          state_ = State::kUninitialized;
          ZERIN_LOG_ERROR("QMX initialize failure: %s", StatusName(status));
        }
        if (!disconnect_callback_) {
          done(status, result);
          return;
        }
        // A later operation waited for this answer: the registration is
        // superseded, and the newest operation runs.
        ZERIN_LOG_INFO("QMX registration superseded by a later operation");
        const std::shared_ptr<bool> destroyed = destroyed_;
        done(CANCELLED, result);
        if (*destroyed) return;
        RunDeferredOperation();
      });
}

void QMX::Connect(const QmxAuthData& auth_data,
                  const StatusCallback& on_connection,
                  const NotificationHandler& notification_handler,
                  const DrainHandler& on_drain) {
  ++operations_;
  if (!IssueNow([this, auth_data, on_connection, notification_handler,
                 on_drain](bool run) {
        if (run) {
          Connect(auth_data, on_connection, notification_handler, on_drain);
        } else {
          on_connection(CANCELLED);
        }
      })) {
    return;
  }
  state_ = State::kConnecting;

  if (!qmx_implementation_->CanReuseAuthData(auth_data)) {
    ZERIN_LOG_ERROR("QMX connect failure: auth data is not valid");
    OnConnectError(on_connection, AUTH_ERROR);
    return;
  }
  // Events of a stream that has ended (or was never started) are ignored.
  const uint64_t stream = ++streams_opened_;
  live_stream_ = stream;
  // The stream's mapped response code.
  auto on_connected = [this, auth_data, on_connection, stream](Status status) {
    if (stream != live_stream_) return;
    if (ActionFor(state_, Event::kConnected) == kIgnore) return;
    if (status != SUCCESS) {
      // The transport ends the stream through on_error.
      ZERIN_LOG_ERROR("QMX connect failure: %s", StatusName(status));
      return;
    }
    state_ = State::kConnected;
    ZERIN_LOG_INFO("QMX successfully connected.");
    // The registration token is a credential: only its length is logged.
    ZERIN_LOG_FINE(
        "QMX token = %s",
        ("<redacted, " + std::to_string(auth_data.token.value().size()) +
         " bytes>")
            .c_str());
    const StatusCallback report = on_connection;
    report(SUCCESS);
  };
  qmx_implementation_->Connect(
      auth_data, on_connected,
      // A stream the channel no longer follows is cancelled at once.
      [this, stream] { return stream != live_stream_ || ShouldDisconnect(); },
      [this, stream,
       shared_auth_data = std::make_shared<const QmxAuthData>(auth_data),
       shared_handler = std::make_shared<const NotificationHandler>(
           notification_handler)](const std::string& message_id,
                                  const std::string& topic,
                                  const Json::Value& data) {
        if (stream != live_stream_) return;
        OnNotification(shared_auth_data, message_id, topic, data,
                       shared_handler);
      },
      [this, stream, on_drain] {
        if (stream != live_stream_) return;
        live_stream_ = 0;
        OnConnectDrain(on_drain);
      },
      [this, stream, on_connection](Status status) {
        if (stream != live_stream_) return;
        live_stream_ = 0;
        OnConnectError(on_connection, status);
      });
}

void QMX::PurgeAuthData(const QmxAuthData& auth_data,
                        const StatusCallback& callback) {
  const uint64_t operation = ++operations_;
  if (!CancelPendingSubscriptions()) return;
  if (operation != operations_) {
    // A topic request's callback made a newer call, which wins.
    callback(CANCELLED);
    return;
  }
  if (!IssueNow([this, auth_data, callback](bool run) {
        if (run) {
          PurgeAuthData(auth_data, callback);
        } else {
          callback(CANCELLED);
        }
      })) {
    return;
  }
  state_ = State::kPurgingAuthData;
  // The transport's answer (kPurged in every state).
  qmx_implementation_->PurgeAuthData(auth_data, [this, callback](Status status) {
    const StatusCallback done = callback;
    state_ = State::kUninitialized;
    if (status == SUCCESS) {
      ZERIN_LOG_INFO("QMX auth data successfully purged.");
    } else {
      ZERIN_LOG_ERROR("QMX auth data purging failure: %s", StatusName(status));
    }
    // The deletion has happened (or failed) whatever came after it: its
    // caller hears how it ended, then an operation that waited for it runs.
    const std::shared_ptr<bool> destroyed = destroyed_;
    done(status);
    if (*destroyed) return;
    RunDeferredOperation();
  });
}

// ---------------------------------------------------------------------------
// Transport events and the disconnect.

void QMX::Disconnect(DeferredOperation operation) {
  ZERIN_SOFT_ASSERT(metrics_delegate_,
                    state_ == State::kConnecting ||
                        state_ == State::kConnected ||
                        state_ == State::kDisconnecting);
  ZERIN_LOG_INFO("Signaling QMX connection to disconnect");
  state_ = State::kDisconnecting;
  // Nothing goes to the transport: the stream's delegate learns of the
  // disconnect by polling ShouldDisconnect.
  StoreDeferredOperation(std::move(operation));
}

void QMX::StoreDeferredOperation(DeferredOperation operation) {
  // The replaced operation hears CANCELLED before `operation` is stored.
  // What its caller requests from inside that answer comes after
  // `operation` and so replaces it in turn: the newest operation runs, and a
  // caller that repeats itself on CANCELLED cannot keep this call spinning.
  const std::shared_ptr<bool> destroyed = destroyed_;
  CancelDeferredOperation();
  if (*destroyed) return;  // Dropped by the caller that heard CANCELLED.
  if (disconnect_callback_) {
    operation(/*run=*/false);
    return;
  }
  disconnect_callback_ = std::move(operation);
}

bool QMX::ShouldDisconnect() const { return state_ == State::kDisconnecting; }

void QMX::OnConnectDrain(DrainHandler on_drain) {
  if (ActionFor(state_, Event::kDrain) == kDisconnected) {
    // The stream closed by itself while a disconnect was on its way: the
    // disconnect is complete.
    pending_acks_.clear();
    ZERIN_LOG_INFO(
        "QMX connection successfully disconnected, running callback");
    state_ = State::kInitialized;
    RunDeferredOperation();
    return;
  }
  ZERIN_SOFT_ASSERT(metrics_delegate_, state_ == State::kConnected);
  ZERIN_LOG_INFO("QMX connection drained, re-connecting");
  // When to reopen the stream is the caller's choice: its retry policy tells
  // a drain of a stream that served well, which is reopened at once, from a
  // server that ends every stream as soon as it opens.
  state_ = State::kDraining;
  const std::shared_ptr<bool> destroyed = destroyed_;
  if (on_drain) on_drain();
  if (*destroyed) return;
  if (state_ == State::kDraining) state_ = State::kInitialized;
}

void QMX::OnConnectError(StatusCallback on_connection, Status status) {
  ZERIN_SOFT_ASSERT(metrics_delegate_,
                    state_ == State::kConnecting ||
                        state_ == State::kConnected ||
                        state_ == State::kDisconnecting);
  // Messages of the ended stream that wait for their turn are dropped; an
  // acknowledgement already sent completes on its own.
  pending_acks_.clear();

  if (ActionFor(state_, Event::kError) == kDisconnected) {
    ZERIN_LOG_INFO(
        "QMX connection successfully disconnected, running callback");
    state_ = State::kInitialized;
    RunDeferredOperation();
    return;
  }
  ZERIN_LOG_ERROR("QMX connection error: %s", StatusName(status));
  state_ = State::kInitialized;
  // Only an overlapped call can have left an operation waiting here; it
  // will not run, so its caller hears CANCELLED.
  const std::shared_ptr<bool> destroyed = destroyed_;
  CancelDeferredOperation();
  if (*destroyed) return;
  on_connection(status);
}

void QMX::RunDeferredOperation() {
  // Moved out before it runs: it re-enters the channel and may store the
  // next deferred operation, which then stays.
  DeferredOperation operation = std::move(disconnect_callback_);
  disconnect_callback_ = nullptr;
  if (operation) operation(/*run=*/true);
}

void QMX::CancelDeferredOperation() {
  // Moved out first: the answer may store the next deferred operation.
  DeferredOperation operation = std::move(disconnect_callback_);
  disconnect_callback_ = nullptr;
  if (operation) operation(/*run=*/false);
}

// ---------------------------------------------------------------------------
// Delivery and acknowledgement.

namespace internal {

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

std::string TopicForMessage(const std::string& topic,
                            const Json::Value& data) {
  if (JsonMemberEquals(data, "title", kComplianceTitle)) {
    return kComplianceTopic;
  }
  return topic;
}

}  // namespace internal

void QMX::OnNotification(const SharedAuthData& auth_data,
                         const std::string& message_id,
                         const std::string& topic, const Json::Value& data,
                         const SharedHandler& notification_handler) {
  ZERIN_SOFT_ASSERT(metrics_delegate_, !message_id.empty());
  ZERIN_SOFT_ASSERT(metrics_delegate_, !topic.empty());
  ZERIN_SOFT_ASSERT(metrics_delegate_, !data.empty());

  const std::string delivered_topic = internal::TopicForMessage(topic, data);
  int64_t change_log = 0;
  if (!internal::ChangeLogFromMessageData(data, &change_log)) {
    ZERIN_LOG_ERROR("Notification didn't contain change log, using 0");
  }

  // Messages are handled in every state, the stream's end included.
  if (ack_in_progress_) {
    pending_acks_.push_back([this, auth_data, message_id,
                             topic = delivered_topic, change_log,
                             notification_handler] {
      AckChange(auth_data, message_id, topic, change_log,
                notification_handler);
    });
    return;
  }
  AckChange(auth_data, message_id, delivered_topic, change_log,
            notification_handler);
}

void QMX::AckChange(const SharedAuthData& auth_data,
                    const std::string& message_id, const std::string& topic,
                    int64_t change_log, SharedHandler notification_handler) {
  ack_in_progress_ = true;
  if (!qmx_implementation_->CanReuseAuthData(*auth_data)) {
    ZERIN_LOG_ERROR("QMX ack failure: auth data is not valid");
    OnAck(AUTH_ERROR, topic, change_log, std::move(notification_handler));
    return;
  }
  qmx_implementation_->Ack(
      *auth_data, message_id,
      [this, topic, change_log,
       notification_handler = std::move(notification_handler)](Status status) {
        OnAck(status, topic, change_log, notification_handler);
      });
}

void QMX::OnAck(Status status, const std::string& topic, int64_t change_log,
                SharedHandler notification_handler) {
  // The queue is settled before the handler runs: the handler may re-enter
  // the channel, which must then find it consistent.
  ack_in_progress_ = false;
  if (status != SUCCESS) pending_acks_.clear();
  std::function<void()> next;
  if (!pending_acks_.empty()) {
    // Newest first.
    next = std::move(pending_acks_.back());
    pending_acks_.pop_back();
    ack_in_progress_ = true;  // Taken; it starts once the handler is done.
  }
  // Copies: the handler may re-enter the channel and replace what `topic`
  // refers to.
  const std::string delivered_topic = topic;
  // The host may drop the channel from inside the handler; then nothing of
  // it may be touched again.
  const std::shared_ptr<bool> destroyed = destroyed_;
  (*notification_handler)(status, delivered_topic, change_log);
  if (*destroyed) return;
  RunNextAck(std::move(next));
}

void QMX::RunNextAck(std::function<void()> next) {
  if (!next) return;
  if (running_acks_) {
    // An acknowledgement completed inside the one the loop below started;
    // the loop runs this one when that call returns.
    next_ack_ = std::move(next);
    return;
  }
  running_acks_ = true;
  const std::shared_ptr<bool> destroyed = destroyed_;
  while (next) {
    next();
    if (*destroyed) return;  // Dropped by a handler; nothing more to run.
    next = std::move(next_ack_);
    next_ack_ = nullptr;
  }
  running_acks_ = false;
}

// ---------------------------------------------------------------------------
// Topic subscriptions.

void QMX::Subscribe(const std::string& access_token,
                    const std::string& subscriber_token,
                    const std::string& topic, const StatusCallback& callback) {
  QueueSubscription(SUBSCRIBE, access_token, subscriber_token, topic,
                    callback);
}

void QMX::Unsubscribe(const std::string& access_token,
                      const std::string& subscriber_token,
                      const std::string& topic,
                      const StatusCallback& callback) {
  QueueSubscription(UNSUBSCRIBE, access_token, subscriber_token, topic,
                    callback);
}

void QMX::QueueSubscription(SubscriptionType type,
                            const std::string& access_token,
                            const std::string& subscriber_token,
                            const std::string& topic,
                            const StatusCallback& callback) {
  const bool was_in_progress = subscription_in_progress_;
  subscription_in_progress_ = true;
  pending_subscriptions_.push_back(
      [this, type, access_token, subscriber_token, topic, callback](bool go) {
        SubscribeInternal(go, type, access_token, subscriber_token, topic,
                          callback);
      });
  if (!was_in_progress) {
    subscription_token_bucket_->GetToken([this] { ProcessNextSubscription(); });
  }
}

void QMX::ProcessNextSubscription() {
  subscription_in_progress_ = false;
  if (pending_subscriptions_.empty()) return;
  // The most recently queued request goes first.
  PendingSubscription request = std::move(pending_subscriptions_.back());
  pending_subscriptions_.pop_back();
  subscription_in_progress_ = true;
  request(/*go=*/true);
}

bool QMX::CancelPendingSubscriptions() {
  // Only the requests waiting now are cancelled, newest first; one that a
  // callback queues meanwhile stays queued (a caller that queues again on
  // CANCELLED would otherwise never let this loop end).
  std::deque<PendingSubscription> cancelled;
  cancelled.swap(pending_subscriptions_);
  const std::shared_ptr<bool> destroyed = destroyed_;
  while (!cancelled.empty()) {
    PendingSubscription request = std::move(cancelled.back());
    cancelled.pop_back();
    request(/*go=*/false);
    // A callback that dropped the channel also drops the rest unreported,
    // as the channel's destruction does.
    if (*destroyed) return false;
  }
  return true;
}

void QMX::SubscribeInternal(bool go, SubscriptionType type,
                            const std::string& access_token,
                            const std::string& subscriber_token,
                            const std::string& topic,
                            const StatusCallback& callback) {
  if (!go) {
    callback(CANCELLED);
    return;
  }
  ZERIN_SOFT_ASSERT(metrics_delegate_, type == SubscriptionType::SUBSCRIBE ||
                                           type == SubscriptionType::UNSUBSCRIBE);
  internal::VelkoSubscriptionRequest request;
  if (!internal::BuildVelkoSubscriptionRequest(
          type == SUBSCRIBE, velko_base_uri_, authorized_entity_, access_token,
          subscriber_token, topic, &request)) {
    ZERIN_LOG_ERROR(
        "Velko subscription not sent: the access token holds a line break");
    OnSubscriptionResult(INVALID_ARGUMENT, callback);
    return;
  }
  http_client_->Execute(
      request.context,
      std::make_unique<internal::VelkoSubscriptionDelegate>(
          network_delegate_, metrics_delegate_, std::move(request.body),
          implementation_type_, [this, callback](Status status) {
            OnSubscriptionResult(status, callback);
          }));
}

void QMX::OnSubscriptionResult(Status status, StatusCallback callback) {
  if (status != SUCCESS) {
    // After a failure the queue waits for the next Subscribe or Unsubscribe.
    subscription_in_progress_ = false;
    subscription_token_bucket_->DecreaseCapacity();
    callback(status);
    return;
  }
  subscription_token_bucket_->IncreaseCapacity();
  // The callback runs before the next request is let through, so that the
  // host hears the results in order; a retry queued from it finds the queue
  // still busy and waits its turn. The host may also drop the channel from
  // inside the callback, which leaves nothing to let through.
  const std::shared_ptr<bool> destroyed = destroyed_;
  callback(SUCCESS);
  if (*destroyed) return;
  subscription_token_bucket_->GetToken([this] { ProcessNextSubscription(); });
}

}  // namespace invalidations
}  // namespace zerin

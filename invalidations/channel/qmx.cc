#include "invalidations/channel/qmx.h"

#include <string>
#include <utility>

#include "client/base/logging.h"
#include "client/common/soft_assert.h"
#include "invalidations/channel/velko_subscription.h"
#include "invalidations/http/qmx_util.h"
#include "invalidations/transports/zvt_connection.h"
#include "invalidations/transports/zvt_stream.h"
#include "zerin/client/proto/options.pb.h"

namespace zerin {
namespace invalidations {
namespace {

using orvel::ds::AUTH_ERROR;
using orvel::ds::CANCELLED;
using orvel::ds::INVALID_ARGUMENT;
using orvel::ds::SUCCESS;
using State = QMX::State;

}  // namespace

// ---------------------------------------------------------------------------
// The state machine.
//
// Each public operation and each event of the stream is an event of the
// table below; its handler looks the event up in the current state and
// carries out the cell: the next state, and the action. A cell may also mark
// its event unexpected: Lookup reports it as a soft assertion of the
// handler, which then carries the cell out all the same.

namespace internal {

enum class QmxEvent : int {
  kInitialize,         // Public Initialize.
  kConnect,            // Public Connect.
  kPurgeAuthData,      // Public PurgeAuthData.
  kDisconnect,         // Public Disconnect.
  kResponseSucceeded,  // The live stream's response code maps to SUCCESS,
  kResponseFailed,     // or to a failure (its end follows, as an error).
  kDrain,              // The live stream ended cleanly.
  kError,              // The live stream failed, or was cancelled,
  kRefused,            // or was refused as unauthorized (AUTH_ERROR).
  kCount,
};

}  // namespace internal

namespace {

using Event = internal::QmxEvent;

enum Action : int {
  // Public operations.
  kSend,        // Hand the operation to the transport now.
  kWait,        // Wait for the transport's answer, then run.
  kDisconnect,  // Ask the stream to close; run once it has ended (a
                // Disconnect: nothing runs).
  // The stream's events.
  kReport,  // on_connection hears the stream's news.
  kLog,     // Logged, nothing more.
  kDrain,   // The caller's drain continuation runs.
  kResume,  // The disconnect is complete: the operation that waited runs.
  kReportAndResume,  // kReport, then kResume.
  kNone,    // Nothing, not even a log line.
};

}  // namespace

namespace internal {

struct QmxTransition {
  QMX::State next;
  Action action;
  bool unexpected = false;
};

}  // namespace internal

namespace {

using Transition = internal::QmxTransition;

constexpr int kStateCount = 7;
constexpr int kEventCount = static_cast<int>(Event::kCount);
constexpr bool kUnexpected = true;

constexpr State kUninitialized = State::kUninitialized;
constexpr State kInitializing = State::kInitializing;
constexpr State kInitialized = State::kInitialized;
constexpr State kConnecting = State::kConnecting;
constexpr State kConnected = State::kConnected;
constexpr State kDisconnecting = State::kDisconnecting;
constexpr State kPurgingAuthData = State::kPurgingAuthData;

// Whether a stream is live in `state`: asked for and not yet ended. The
// stream's end is expected there, and an operation must close it first.
constexpr bool HasStream(State state) {
  return state == kConnecting || state == kConnected ||
         state == kDisconnecting;
}

// One row per state, one cell per event. A stream event where no stream
// is live, marked (s), cannot come: the channel hears no stream but the
// live one, which lives from kConnecting to its end. Such a cell does what
// its event does where it can come; a stream that ends there is reported
// as unexpected. A stream refused as unauthorized is heard at its end
// (Refused), whatever the host completes it with once the code has come
// (see internal::DownstreamHttpDelegate): its caller hears the refusal in
// every state, a stream it closed included. The answers to the channel's
// own calls are not looked up: a registration leaves kInitialized after
// SUCCESS, else kUninitialized; a deletion leaves kUninitialized.
// clang-format off
constexpr Transition kTransitions[kStateCount][kEventCount] = {
  // kUninitialized: no usable registration.
  {{kInitializing,    kSend},                 // Initialize
   {kConnecting,      kSend},                 // Connect
   {kPurgingAuthData, kSend},                 // PurgeAuthData
   {kUninitialized,   kNone},                 // Disconnect
   {kConnected,       kReport},               // ResponseSucceeded (s)
   {kUninitialized,   kLog},                  // ResponseFailed (s)
   {kInitialized,     kDrain, kUnexpected},   // Drain (s)
   {kInitialized,     kReport, kUnexpected},  // Error (s)
   {kInitialized,     kReport, kUnexpected}}, // Refused (s)
  // kInitializing: the transport's Initialize is out. The operations wait
  // for its answer (one registration or deletion at a time, never a stream
  // beside one), then run from the state the answer leaves.
  {{kInitializing,    kWait},                 // Initialize
   {kInitializing,    kWait},                 // Connect
   {kInitializing,    kWait},                 // PurgeAuthData
   {kInitializing,    kNone},                 // Disconnect
   {kConnected,       kReport},               // ResponseSucceeded (s)
   {kInitializing,    kLog},                  // ResponseFailed (s)
   {kInitialized,     kDrain, kUnexpected},   // Drain (s)
   {kInitialized,     kReport, kUnexpected},  // Error (s)
   {kInitialized,     kReport, kUnexpected}}, // Refused (s)
  // kInitialized: registered, or the stream has ended; nothing runs.
  {{kInitializing,    kSend},                 // Initialize
   {kConnecting,      kSend},                 // Connect
   {kPurgingAuthData, kSend},                 // PurgeAuthData
   {kInitialized,     kNone},                 // Disconnect
   {kConnected,       kReport},               // ResponseSucceeded (s)
   {kInitialized,     kLog},                  // ResponseFailed (s)
   {kInitialized,     kDrain, kUnexpected},   // Drain (s)
   {kInitialized,     kReport, kUnexpected},  // Error (s)
   {kInitialized,     kReport, kUnexpected}}, // Refused (s)
  // kConnecting: the stream's response code is awaited. An operation
  // closes the stream first.
  {{kDisconnecting,   kDisconnect},           // Initialize
   {kDisconnecting,   kDisconnect},           // Connect
   {kDisconnecting,   kDisconnect},           // PurgeAuthData
   {kDisconnecting,   kDisconnect},           // Disconnect
   {kConnected,       kReport},               // ResponseSucceeded
   {kConnecting,      kLog},                  // ResponseFailed
   // Ended cleanly before its response code: handled as a drain.
   {kInitialized,     kDrain, kUnexpected},   // Drain
   {kInitialized,     kReport},               // Error
   {kInitialized,     kReport}},              // Refused
  // kConnected: the stream is established.
  {{kDisconnecting,   kDisconnect},           // Initialize
   {kDisconnecting,   kDisconnect},           // Connect
   {kDisconnecting,   kDisconnect},           // PurgeAuthData
   {kDisconnecting,   kDisconnect},           // Disconnect
   // A second response code is taken as it comes.
   {kConnected,       kReport},               // ResponseSucceeded
   {kConnected,       kLog},                  // ResponseFailed
   // When to reopen is the caller's choice: its retry policy tells a
   // drain of a stream that served well, reopened at once, from a server
   // that ends every stream as soon as it opens.
   {kInitialized,     kDrain},                // Drain
   {kInitialized,     kReport},               // Error
   {kInitialized,     kReport}},              // Refused
  // kDisconnecting: an operation waits for the stream's end; a newer one
  // replaces it, and it hears CANCELLED.
  {{kDisconnecting,   kDisconnect},           // Initialize
   {kDisconnecting,   kDisconnect},           // Connect
   {kDisconnecting,   kDisconnect},           // PurgeAuthData
   {kDisconnecting,   kNone},                 // Disconnect
   // The stream is being cancelled: its response code is ignored (a
   // refusal is heard at its end).
   {kDisconnecting,   kNone},                 // ResponseSucceeded
   {kDisconnecting,   kNone},                 // ResponseFailed
   // Ended by itself while the disconnect was on its way: the disconnect is
   // complete, and the stream the caller asked to close is not reopened.
   {kInitialized,     kResume},               // Drain
   {kInitialized,     kResume},               // Error
   // A refusal judges the data the closed stream carried, before or after
   // the close: the caller hears it first (it stops using that data, and
   // acts on nothing of a stream it closed), then what waited runs.
   {kInitialized,     kReportAndResume}},     // Refused
  // kPurgingAuthData: the transport's PurgeAuthData is out; the operations
  // wait for its answer, as in kInitializing.
  {{kPurgingAuthData, kWait},                 // Initialize
   {kPurgingAuthData, kWait},                 // Connect
   {kPurgingAuthData, kWait},                 // PurgeAuthData
   {kPurgingAuthData, kNone},                 // Disconnect
   {kConnected,       kReport},               // ResponseSucceeded (s)
   {kPurgingAuthData, kLog},                  // ResponseFailed (s)
   {kInitialized,     kDrain, kUnexpected},   // Drain (s)
   {kInitialized,     kReport, kUnexpected},  // Error (s)
   {kInitialized,     kReport, kUnexpected}}, // Refused (s)
};
// clang-format on

// What an unexpected event's soft assertion says its handler expected.
constexpr const char* ExpectedFor(Event event) {
  switch (event) {
    case Event::kDrain:
      return "state_ == State::kConnected";
    case Event::kError:
    case Event::kRefused:
      return "HasStream(state_)";
    default:
      return nullptr;
  }
}

// Whether the handler of `event` carries out `cell` in `state` as the cell
// says: each handler knows the actions of its own column, and where an
// action's next state is fixed.
constexpr bool IsCarriedOut(State state, Event event, const Transition& cell) {
  if (cell.unexpected && ExpectedFor(event) == nullptr) return false;
  switch (event) {
    case Event::kDisconnect: {
      // A stream that closes already is not asked to close again.
      const bool open = HasStream(state) && state != kDisconnecting;
      return (cell.action == kDisconnect && cell.next == kDisconnecting &&
              open) ||
             (cell.action == kNone && cell.next == state && !open);
    }
    case Event::kInitialize:
    case Event::kConnect:
    case Event::kPurgeAuthData: {
      const State sent = event == Event::kInitialize ? kInitializing
                         : event == Event::kConnect  ? kConnecting
                                                     : kPurgingAuthData;
      return (cell.action == kSend && cell.next == sent) ||
             (cell.action == kWait && cell.next == state) ||
             (cell.action == kDisconnect && cell.next == kDisconnecting &&
              HasStream(state));
    }
    case Event::kResponseSucceeded:
      return (cell.action == kReport && cell.next == kConnected) ||
             (cell.action == kNone && cell.next == state);
    case Event::kResponseFailed:
      return (cell.action == kLog || cell.action == kNone) &&
             cell.next == state;
    case Event::kDrain:
      return (cell.action == kDrain || cell.action == kResume) &&
             cell.next == kInitialized;
    case Event::kError:
      return (cell.action == kReport || cell.action == kResume) &&
             cell.next == kInitialized;
    case Event::kRefused:
      // Heard wherever the stream ends, a stream closed on request too.
      return (cell.action == kReport || cell.action == kReportAndResume) &&
             cell.next == kInitialized;
    case Event::kCount:
      break;
  }
  return false;
}

constexpr bool EveryCellIsCarriedOut() {
  for (int i = 0; i < kStateCount; ++i) {
    const State state = static_cast<State>(i);
    for (int event = 0; event < kEventCount; ++event) {
      if (!IsCarriedOut(state, static_cast<Event>(event),
                        kTransitions[i][event])) {
        return false;
      }
    }
  }
  return true;
}
static_assert(EveryCellIsCarriedOut(),
              "a cell holds what its handler does not carry out");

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
         TaskExecutor* task_executor, HttpClient* http_client,
         std::shared_ptr<internal::HostQueue> queue)
    : implementation_type_(implementation_type),
      authorized_entity_(qmx_authorized_entity),
      velko_base_uri_(velko_base_uri),
      network_delegate_(network_delegate),
      metrics_delegate_(metrics_delegate),
      http_client_(http_client),
      queue_(std::move(queue)) {
  std::unique_ptr<internal::QmxImplementation> qmx_implementation;
  if (implementation_type == ZVT_CONNECTION) {
    ZERIN_LOG_INFO("Using ZVT Connection implementation.");
    qmx_implementation = ZvtConnection::Create(
        qmx_web_api_key, app_identifier, qmx_authorized_entity,
        zvt_connection_base_uri, device_checkin_base_uri,
        device_registration_base_uri, qmx_token_ttl_secs, network_delegate,
        metrics_delegate, http_client);
  } else {
    if (implementation_type != ZVT_STREAM) {
      ZERIN_LOG_INFO("QMX implementation unknown, defaulting to ZVT Stream.");
    }
    ZERIN_LOG_INFO("Using ZVT Stream implementation.");
    qmx_implementation = ZvtStream::Create(
        qmx_authorized_entity, zvt_stream_base_uri, qmx_token_ttl_secs,
        network_delegate, metrics_delegate, http_client);
  }
  ZERIN_SOFT_ASSERT(metrics_delegate_, qmx_implementation);
  qmx_implementation_ = std::make_unique<internal::SpentDataGuard>(
      std::move(qmx_implementation));
  subscription_token_bucket_ = CreateSubscriptionTokenBucket(task_executor);
}

QMX::QMX(QmxImplementationType implementation_type,
         std::unique_ptr<internal::QmxImplementation> qmx_implementation,
         const std::string& qmx_authorized_entity,
         const std::string& velko_base_uri, NetworkDelegate* network_delegate,
         MetricsDelegate* metrics_delegate, TaskExecutor* task_executor,
         HttpClient* http_client, std::shared_ptr<internal::HostQueue> queue)
    : implementation_type_(implementation_type),
      authorized_entity_(qmx_authorized_entity),
      velko_base_uri_(velko_base_uri),
      network_delegate_(network_delegate),
      metrics_delegate_(metrics_delegate),
      http_client_(http_client),
      queue_(std::move(queue)) {
  ZERIN_SOFT_ASSERT(metrics_delegate_, qmx_implementation);
  qmx_implementation_ = std::make_unique<internal::SpentDataGuard>(
      std::move(qmx_implementation));
  subscription_token_bucket_ = CreateSubscriptionTokenBucket(task_executor);
}

QMX::~QMX() = default;

bool QMX::CanReuseAuthData(const QmxAuthData& auth_data) const {
  return qmx_implementation_->CanReuseAuthData(auth_data);
}

// ---------------------------------------------------------------------------
// The state machine's lookup and its operations.

const QMX::Transition& QMX::Lookup(Event event, const Location& handler) {
  const Transition& cell =
      kTransitions[static_cast<int>(state_)][static_cast<int>(event)];
  if (cell.unexpected) {
    ::zerin::internal::SoftAssertFailed(metrics_delegate_, handler, handler,
                                        ExpectedFor(event));
  }
  return cell;
}

bool QMX::IssueNow(Event event, WaitingOperation operation) {
  const Transition& cell = Lookup(event, ZERIN_LOCATION());
  const bool deletion = !operation;
  switch (cell.action) {
    case kDisconnect:
      CloseStream(cell, std::move(operation));
      return false;
    case kWait:
      ZERIN_LOG_INFO("QMX waits for the transport's answer before the next "
                     "operation");
      state_ = cell.next;
      if (!deletion) Wait(std::move(operation));
      return false;
    default:  // kSend, the only other action of the operations' columns.
      break;
  }
  if (!deletion && !deletions_.empty()) {
    // Deletions asked for before this operation go first.
    Wait(std::move(operation));
    return false;
  }
  if (event == Event::kConnect && !delivery_.MayOpenStream()) {
    // A stream never waits for a slow answer: the oldest acknowledgement of
    // a closed stream is let go, and the stream goes out as soon as that
    // abort completes (WakeWaitingConnect), within the bound of requests out.
    ZERIN_LOG_INFO("QMX lets the oldest acknowledgement of a closed stream go "
                   "before the next stream");
    delivery_.LetOldestClosedAckGo();
    Wait(std::move(operation));
    return false;
  }
  // An operation still waiting here (a Connect held back by the
  // acknowledgements of closed streams) is replaced by this newer one. A
  // deletion replaces nothing: what waits was asked after it.
  if (!deletion) CancelWaiting();
  state_ = cell.next;
  return true;
}

void QMX::Initialize(const QmxAuthData& auth_data,
                     const InitializeCallback& callback) {
  CancelPendingSubscriptions();
  if (!IssueNow(Event::kInitialize, [this, auth_data, callback](bool run) {
        if (run) {
          Initialize(auth_data, callback);
        } else {
          callback(CANCELLED, auth_data);
        }
      })) {
    return;
  }
  qmx_implementation_->Initialize(
      auth_data,
      [this, callback](Status status, const QmxAuthData& new_auth_data) {
        // A refusal has spent the device the registration carried
        // (SpentDataGuard), whoever hears of it (see OnInitialized).
        Post([this, status, new_auth_data, callback] {
          OnInitialized(status, new_auth_data, callback);
        });
      });
}

void QMX::OnInitialized(Status status, const QmxAuthData& auth_data,
                        const InitializeCallback& callback) {
  state_ = status == SUCCESS ? State::kInitialized : State::kUninitialized;
  if (status == SUCCESS) {
    ZERIN_LOG_INFO("QMX successfully initiated.");
  } else {
    ZERIN_LOG_ERROR("QMX initialize failure: %s", StatusName(status));
  }
  if (!waiting_ && deletions_.empty()) {
    Post([callback, status, auth_data] { callback(status, auth_data); });
    return;
  }
  ZERIN_LOG_INFO("QMX registration superseded by a later operation");
  // Its caller hears CANCELLED; but a refusal as unauthorized judges the
  // data the registration carried whoever asked since, and is heard as it
  // came.
  const Status heard = status == AUTH_ERROR ? AUTH_ERROR : CANCELLED;
  Post([callback, heard, auth_data] { callback(heard, auth_data); });
  Post([this] { RunWaiting(); });
}

void QMX::Connect(const QmxAuthData& auth_data,
                  const StatusCallback& on_connection,
                  const NotificationHandler& notification_handler,
                  const DrainHandler& on_drain) {
  ++newest_stream_;
  IssueConnect(newest_stream_, auth_data, on_connection, notification_handler,
               on_drain);
}

void QMX::IssueConnect(uint64_t stream, const QmxAuthData& auth_data,
                       const StatusCallback& on_connection,
                       const NotificationHandler& notification_handler,
                       const DrainHandler& on_drain) {
  if (!IssueNow(Event::kConnect, [this, stream, auth_data, on_connection,
                                  notification_handler, on_drain](bool run) {
        if (run) {
          IssueConnect(stream, auth_data, on_connection, notification_handler,
                       on_drain);
        } else {
          on_connection(CANCELLED);
        }
      })) {
    return;
  }
  // Data that is spent or unusable never goes out: the transport ends the
  // stream AUTH_ERROR inside Connect (SpentDataGuard).
  const internal::Delivery::Queue acks =
      delivery_.Open(stream, auth_data, notification_handler);
  // Each of the transport's closures but the messages' checks first that the
  // channel still follows this stream: events of a stream that has ended
  // are ignored. A message is the delivery's to judge (Delivery::
  // LeavesWaiting): it may be read on data the service keeps for no one.
  const auto followed = [this, stream] { return delivery_.IsLive(stream); };
  qmx_implementation_->Connect(
      auth_data,
      [this, followed, auth_data, on_connection](Status status) {
        // A refusal's code has spent the token the stream carried
        // (SpentDataGuard), whether the channel still follows it or not.
        if (followed()) OnResponseCode(status, auth_data, on_connection);
      },
      // A stream the channel no longer follows is cancelled at once.
      [this, followed] {
        return !followed() || state_ == State::kDisconnecting;
      },
      [this, acks](const std::string& message_id, const std::string& topic,
                   const Json::Value& data) {
        delivery_.OnNotification(acks, message_id, topic, data);
      },
      [this, followed, acks, on_drain] {
        if (followed()) OnConnectDrain(on_drain, acks);
      },
      [this, followed, acks, on_connection](Status status) {
        if (!followed()) return;
        delivery_.End(acks, /*acknowledge_waiting=*/false);
        OnConnectError(on_connection, status);
      });
}

void QMX::OnResponseCode(Status status, const QmxAuthData& auth_data,
                         const StatusCallback& on_connection) {
  const Transition& cell =
      Lookup(status == SUCCESS ? Event::kResponseSucceeded
                               : Event::kResponseFailed,
             ZERIN_LOCATION());
  state_ = cell.next;
  if (cell.action == kNone) return;
  if (cell.action == kLog) {
    // The transport ends the stream through on_error.
    ZERIN_LOG_ERROR("QMX connect failure: %s", StatusName(status));
    return;
  }
  // kReport.
  ZERIN_LOG_INFO("QMX successfully connected.");
  // The registration token is a credential: only its length is logged.
  ZERIN_LOG_FINE(
      "QMX token = %s",
      ("<redacted, " + std::to_string(auth_data.token.value().size()) +
       " bytes>")
          .c_str());
  Post([on_connection] { on_connection(SUCCESS); });
}

void QMX::PurgeAuthData(const QmxAuthData& auth_data,
                        const StatusCallback& callback) {
  // Spent from now on: no request but the deletions carries it, the
  // acknowledgements of the stream being closed included.
  qmx_implementation_->PurgeAsked(auth_data);
  // Asked for: the deletion is sent and answered whatever call follows, and
  // every call made from here on waits for it.
  deletions_.push_back(Deletion{auth_data, callback});
  CancelPendingSubscriptions();
  // The operation that waited is replaced by this call.
  CancelWaiting();
  SendDeletion();
}

void QMX::SendDeletion() {
  if (deletions_.empty() || !IssueNow(Event::kPurgeAuthData, nullptr)) {
    return;
  }
  // It stays first in line until it is answered.
  qmx_implementation_->PurgeAuthData(
      deletions_.front().auth_data,
      [this](Status status) { Post([this, status] { OnPurged(status); }); });
}

void QMX::OnPurged(Status status) {
  StatusCallback done = std::move(deletions_.front().callback);
  deletions_.pop_front();
  state_ = State::kUninitialized;
  if (status == SUCCESS) {
    ZERIN_LOG_INFO("QMX auth data successfully purged.");
  } else {
    ZERIN_LOG_ERROR("QMX auth data purging failure: %s", StatusName(status));
  }
  // Whatever came after it, its caller hears how it ended; then what waited
  // for it runs.
  Post([done = std::move(done), status] { done(status); });
  Post([this] { RunWaiting(); });
}

// ---------------------------------------------------------------------------
// Transport events and the disconnect.

void QMX::Disconnect() {
  // Every stream asked for so far is left, whether it is open, closing or
  // gone.
  delivery_.Leave(newest_stream_);
  // What waited for the stream never runs.
  CancelWaiting();
  const Transition& cell = Lookup(Event::kDisconnect, ZERIN_LOCATION());
  if (cell.action == kDisconnect) CloseStream(cell, nullptr);
}

void QMX::CloseStream(const Transition& cell, WaitingOperation operation) {
  // The table asks for a disconnect only where there is a stream (checked
  // when it compiles).
  ZERIN_SOFT_ASSERT(metrics_delegate_, HasStream(state_));
  ZERIN_LOG_INFO("Signaling QMX connection to disconnect");
  state_ = cell.next;
  // Nothing goes to the transport: the stream learns of the disconnect
  // through its should_disconnect poll.
  if (operation) Wait(std::move(operation));
}

void QMX::OnConnectDrain(DrainHandler on_drain,
                         const internal::Delivery::Queue& acks) {
  const Transition& cell = Lookup(Event::kDrain, ZERIN_LOCATION());
  // A drain that the caller hears has its waiting messages acknowledged; a
  // stream closed on request drops them, as at an error.
  delivery_.End(acks, /*acknowledge_waiting=*/cell.action == kDrain);
  state_ = cell.next;
  if (cell.action == kResume) {
    ZERIN_LOG_INFO(
        "QMX connection successfully disconnected, running callback");
    Post([this] { RunWaiting(); });
    return;
  }
  // kDrain.
  ZERIN_LOG_INFO("QMX connection drained, re-connecting");
  if (on_drain) Post(std::move(on_drain));
}

void QMX::OnConnectError(StatusCallback on_connection, Status status) {
  const Transition& cell = Lookup(
      status == AUTH_ERROR ? Event::kRefused : Event::kError, ZERIN_LOCATION());
  state_ = cell.next;
  if (cell.action == kReportAndResume) {
    ZERIN_LOG_INFO("QMX connection closed on request was refused: %s",
                   StatusName(status));
    Post([on_connection = std::move(on_connection), status] {
      on_connection(status);
    });
  }
  if (cell.action == kResume || cell.action == kReportAndResume) {
    ZERIN_LOG_INFO(
        "QMX connection successfully disconnected, running callback");
    Post([this] { RunWaiting(); });
    return;
  }
  // kReport.
  ZERIN_LOG_ERROR("QMX connection error: %s", StatusName(status));
  // Only an overlapped call can have left an operation waiting here; it
  // will not run, so its caller hears CANCELLED.
  CancelWaiting();
  Post([on_connection = std::move(on_connection), status] {
    on_connection(status);
  });
}

// ---------------------------------------------------------------------------
// Newest wins.

void QMX::Wait(WaitingOperation operation) {
  // Newest wins: what waited hears CANCELLED.
  CancelWaiting();
  waiting_ = std::move(operation);
}

void QMX::RunWaiting() {
  if (!deletions_.empty()) {
    SendDeletion();
    return;
  }
  // Taken out: it may wait again, as the newest operation.
  WaitingOperation operation = std::move(waiting_);
  waiting_ = nullptr;
  if (operation) operation(/*run=*/true);
}

void QMX::CancelWaiting() {
  if (!waiting_) return;
  Post([operation = std::move(waiting_)] { operation(/*run=*/false); });
  waiting_ = nullptr;
}

void QMX::WakeWaitingConnect() {
  // Only without an exchange out and without a stream: elsewhere the
  // answer or the stream's end runs what waits (RunWaiting).
  if (waiting_ && delivery_.MayOpenStream() &&
      (state_ == State::kInitialized || state_ == State::kUninitialized)) {
    RunWaiting();
  }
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

void QMX::CancelPendingSubscriptions() {
  // The requests waiting now are cancelled, newest first.
  for (auto it = pending_subscriptions_.rbegin();
       it != pending_subscriptions_.rend(); ++it) {
    (*it)(/*go=*/false);
  }
  pending_subscriptions_.clear();
}

void QMX::SubscribeInternal(bool go, SubscriptionType type,
                            const std::string& access_token,
                            const std::string& subscriber_token,
                            const std::string& topic,
                            const StatusCallback& callback) {
  if (!go) {
    Post([callback] { callback(CANCELLED); });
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
  Post([callback = std::move(callback), status] { callback(status); });
  if (status != SUCCESS) {
    // After a failure the queue waits for the next Subscribe or Unsubscribe.
    subscription_in_progress_ = false;
    subscription_token_bucket_->DecreaseCapacity();
    return;
  }
  subscription_token_bucket_->IncreaseCapacity();
  // The next request is let through once the callback has run, so that the
  // host hears the results in order; a retry queued from it finds the queue
  // still busy and waits its turn.
  Post([this] {
    subscription_token_bucket_->GetToken([this] { ProcessNextSubscription(); });
  });
}

}  // namespace invalidations
}  // namespace zerin

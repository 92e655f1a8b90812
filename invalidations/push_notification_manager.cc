#include "invalidations/push_notification_manager.h"

#include <utility>

#include "client/base/location.h"
#include "client/base/logging.h"
#include "client/common/soft_assert.h"
#include "invalidations/http/qmx_util.h"

namespace zerin {
namespace invalidations {
namespace {

using orvel::ds::AUTH_ERROR;
using orvel::ds::CANCELLED;
using orvel::ds::SUCCESS;
using orvel::ds::UNAVAILABLE_WHILE_OFFLINE;

// The status's value name; empty for a number the enumeration lacks.
const char* StatusName(orvel::ds::Status status) {
  return orvel::ds::Status_Name(status).c_str();
}

}  // namespace

// ---------------------------------------------------------------------------
// The stream's health.

namespace internal {

StreamHealth::StreamHealth(int64_t healthy_after_ms,
                           BackoffTimer* backoff_timer)
    : healthy_after_ms_(healthy_after_ms < 0 ? 0 : healthy_after_ms),
      backoff_timer_(backoff_timer) {}

void StreamHealth::Requested() { last_stream_ms_ = GetMonotonicMillis(); }

void StreamHealth::Opened() {
  Refresh();
  open_since_.emplace();
  delivered_ = false;
  lived_ = false;
  last_stream_ms_ = GetMonotonicMillis();
}

void StreamHealth::Delivered() {
  delivered_ = true;
  BecomeHealthy();
  // Proved sooner than by staying open: what runs on the turns it gives back
  // keeps to one stream request per start delay, counted from the newest
  // stream when it runs.
  by_delivery_ = !lived_;
}

void StreamHealth::Ended() {
  Refresh();
  open_since_.reset();
}

void StreamHealth::Refresh() {
  if (open_since_ && !lived_ &&
      open_since_->ElapsedMillis() >= healthy_after_ms_) {
    lived_ = true;
    by_delivery_ = false;
    // A delivery has given the turns back already.
    if (!delivered_) BecomeHealthy();
  }
}

bool StreamHealth::TakeTurn(Turn which) {
  Refresh();
  bool& turn = turns_[static_cast<int>(which)];
  const bool at_once = turn;
  turn = false;
  return at_once;
}

int64_t StreamHealth::WaitMillis() const {
  if (!by_delivery_) return 0;
  const int64_t wait =
      last_stream_ms_ + healthy_after_ms_ - GetMonotonicMillis();
  return wait > 0 ? wait : 0;
}

void StreamHealth::BecomeHealthy() {
  backoff_timer_->Reset();
  for (bool& turn : turns_) turn = true;
}

// ---------------------------------------------------------------------------
// The retry policy.

namespace {

constexpr Causes kNothing = 0;
constexpr Causes kRegistrationPending = CauseBit(Cause::kAuthError);

// clang-format off
constexpr RetryRule kRules[static_cast<int>(Cause::kCount)] = {
  //                    counted  stream   turn   yields_at_once        yields_waiting
  /* kRegistration    */ {true,  true,  false, kNothing,             kChainCauses},
  /* kStream          */ {true,  true,  false, kNothing,             kChainCauses},
  /* kAcknowledgement */ {true,  true,  false, kNothing,             kChainCauses},
  /* kOffline         */ {false, true,  false, kNothing,             kChainCauses},
  /* kAuthError       */ {false, true,  true,  kNothing,             kRegistrationPending},
  /* kDrain           */ {false, true,  true,  kRegistrationPending, kChainCauses},
  /* kTopicRequest    */ {false, false, false, kNothing,             kNothing},
  /* kPurge           */ {false, false, false, kNothing,             kNothing},
};
// clang-format on
//
// Read by row:
// - A failed registration, stream or acknowledgement counts against
//   `max_retries`; its retry waits the stream's backoff delay. A retry
//   already pending (of any cause of the chain) starts the chain again all
//   the same, so a second one is not built.
// - Offline: the same three, answered UNAVAILABLE_WHILE_OFFLINE. Waiting
//   for the network is not a failure of the service: not counted.
// - An authentication error registers afresh, at once on its turn: any
//   pending retry was due for the refused data and is cancelled. Without
//   its turn the registration waits and replaces a pending reconnection or
//   reopening, which would send the refused data again; a registration
//   already pending stays (a second one would only postpone it).
// - A drain reopens the stream, at once on its turn (a pending
//   reconnection, due for the drained stream, is cancelled), except while a
//   registration is pending: reopening would send the data it replaces.
//   Without its turn it waits unless any retry is pending, which opens a
//   stream all the same.
// - Topic requests and deletions are paced on their own delay and never
//   counted: their results say nothing about the stream.

}  // namespace

const RetryRule& RuleFor(Cause cause) {
  return kRules[static_cast<int>(cause)];
}

RetryPolicy::RetryPolicy(int64_t start_ms, int64_t limit_ms,
                         int64_t multiplier, TaskExecutor* executor,
                         NetworkChangeNotifier* notifier)
    : executor_(executor),
      notifier_(notifier),
      backoff_timer_(start_ms, limit_ms, multiplier, executor),
      request_backoff_timer_(start_ms, limit_ms, multiplier, executor),
      health_(start_ms, &backoff_timer_) {}

std::optional<Cause> RetryPolicy::pending() const {
  const std::shared_ptr<Ticket> ticket = pending_.lock();
  if (ticket == nullptr || ticket->done) return std::nullopt;
  return ticket->cause;
}

void RetryPolicy::CancelPending() {
  if (const std::shared_ptr<Ticket> ticket = pending_.lock()) {
    ticket->done = true;
  }
  pending_.reset();
}

BackoffTimer& RetryPolicy::TimerFor(const RetryRule& rule) {
  return rule.stream_pacing ? backoff_timer_ : request_backoff_timer_;
}

RetryPolicy::Closure RetryPolicy::Hold(Cause cause, Closure retry) {
  CancelPending();
  auto ticket = std::make_shared<Ticket>();
  ticket->cause = cause;
  pending_ = ticket;
  return [ticket = std::move(ticket), retry = std::move(retry)] {
    if (ticket->done) return;
    ticket->done = true;
    retry();
  };
}

RetryPolicy::Closure RetryPolicy::TakeRetry(Cause cause,
                                            RetryMaker make_retry) {
  if ((CauseBit(cause) & kChainCauses) == 0) return make_retry();
  if (const std::optional<Cause> waiting = pending();
      waiting && (RuleFor(cause).yields_waiting & CauseBit(*waiting)) != 0) {
    ZERIN_LOG_INFO("A retry is already pending, not scheduling another");
    return nullptr;
  }
  return Hold(cause, make_retry());
}

void RetryPolicy::Post(const Location& location, const RetryRule& rule,
                       Wait wait, int64_t wait_ms, Closure retry) {
  switch (wait) {
    case Wait::kBackoff:
      TimerFor(rule).Schedule(location, std::move(retry));
      return;
    case Wait::kMillis:
      executor_->PostDelayedTask(static_cast<uint64_t>(wait_ms), location,
                                 std::move(retry));
      return;
    case Wait::kWhenOnline:
      notifier_->RunWhenOnline(std::move(retry));
      return;
  }
}

void RetryPolicy::HandleStatus(Cause cause, orvel::ds::Status status,
                               absl::FunctionRef<void()> failure,
                               RetryMaker make_retry,
                               absl::FunctionRef<void()> success) {
  const bool offline = status == UNAVAILABLE_WHILE_OFFLINE;
  if (offline && (CauseBit(cause) & kChainCauses) != 0) {
    cause = Cause::kOffline;
  }
  const RetryRule& rule = RuleFor(cause);
  BackoffTimer& timer = TimerFor(rule);
  if (rule.counted) {
    switch (status) {
      case SUCCESS:
      case AUTH_ERROR:
      case CANCELLED:
        retry_count_ = 0;
        break;
      default:
        if (max_retries_ != -1 && retry_count_ >= max_retries_) {
          ZERIN_LOG_ERROR(
              "QMX failed with error %s and exceeded maximum number of "
              "retries (%lld), stop",
              StatusName(status), static_cast<long long>(max_retries_));
          retry_count_ = 0;
          timer.Reset();
          failure();
          return;
        }
        ++retry_count_;
        break;
    }
  }
  // On the stream's pacing, only a stream that turned healthy starts the
  // delay over.
  if (rule.stream_pacing) health_.Refresh();
  switch (status) {
    case SUCCESS:
    case CANCELLED:
      if (!rule.stream_pacing) timer.Reset();
      success();
      return;
    case AUTH_ERROR:
      if (!rule.stream_pacing) timer.Reset();
      failure();
      return;
    case UNAVAILABLE_WHILE_OFFLINE: {
      Closure retry = TakeRetry(cause, make_retry);
      if (!retry) return;
      if (notifier_->IsNotOffline()) {
        timer.NextDelay();
        Post(ZERIN_LOCATION(), rule, Wait::kBackoff, 0, std::move(retry));
      } else {
        // The next online report runs the retry; the delay starts afresh.
        timer.Reset();
        Post(ZERIN_LOCATION(), rule, Wait::kWhenOnline, 0, std::move(retry));
      }
      return;
    }
    default: {
      ZERIN_LOG_ERROR("QMX failed with error %s, schedule retry",
                      StatusName(status));
      Closure retry = TakeRetry(cause, make_retry);
      if (!retry) return;
      timer.NextDelay();
      Post(ZERIN_LOCATION(), rule, Wait::kBackoff, 0, std::move(retry));
      return;
    }
  }
}

void RetryPolicy::ActAtOnceOrWait(Cause cause, ActionMaker make_action,
                                  absl::FunctionRef<bool()> before_waiting) {
  const RetryRule& rule = RuleFor(cause);
  const bool registration = cause == Cause::kAuthError;
  const char* const what = registration ? "authentication error" : "drain";
  const std::optional<Cause> waiting = pending();
  const auto yields = [&waiting](Causes to) {
    return waiting && (to & CauseBit(*waiting)) != 0;
  };
  if (yields(rule.yields_at_once)) {
    ZERIN_LOG_INFO("A registration is pending, not reopening after the drain");
    before_waiting();
    return;
  }
  const bool turn =
      rule.turn && health_.TakeTurn(registration ? StreamHealth::Turn::kAuthError
                                                 : StreamHealth::Turn::kDrain);
  const int64_t wait_ms = turn ? health_.WaitMillis() : 0;
  if (turn && wait_ms == 0) {
    CancelPending();
    make_action(/*at_once=*/true)();
    return;
  }
  if (yields(rule.yields_waiting)) {
    ZERIN_LOG_INFO("A retry is already pending after the %s", what);
    before_waiting();
    return;
  }
  if (!before_waiting()) return;
  Closure action = Hold(cause, make_action(/*at_once=*/false));
  if (turn) {
    ZERIN_LOG_INFO(
        "Stream proved by a delivery within the start delay, waiting %lld ms "
        "after the %s",
        static_cast<long long>(wait_ms), what);
    Post(ZERIN_LOCATION(), rule, Wait::kMillis, wait_ms, std::move(action));
    return;
  }
  backoff_timer_.NextDelay();
  ZERIN_LOG_INFO("No healthy stream since the last %s, waiting %lld ms", what,
                 static_cast<long long>(backoff_timer_.current_ms()));
  Post(ZERIN_LOCATION(), rule, Wait::kBackoff, 0, std::move(action));
}

// ---------------------------------------------------------------------------
// What the host hears.

namespace {

// When a piece of news reaches the host.
enum class Heard { kAlways, kWhileBelievedOpen, kWhileBelievedClosed };

struct NewsRule {
  Heard heard;
  // Whether the host hears the status the news comes with, or `status`.
  bool as_given;
  orvel::ds::Status status;
};

// clang-format off
constexpr NewsRule kNewsRules[] = {
  //                       heard                        as_given  status
  /* kOpened           */ {Heard::kAlways,              false,    SUCCESS},
  /* kReopened         */ {Heard::kWhileBelievedClosed, false,    SUCCESS},
  /* kFailed           */ {Heard::kAlways,              true,     SUCCESS},
  /* kReopenWaits      */ {Heard::kWhileBelievedOpen,   false,    orvel::ds::TEMPORARILY_UNAVAILABLE},
  /* kClosedToRegister */ {Heard::kWhileBelievedOpen,   false,    AUTH_ERROR},
};
// clang-format on

}  // namespace

bool HostView::Tell(News news, orvel::ds::Status status,
                    const QmxAuthData& auth_data) {
  const NewsRule& rule = kNewsRules[static_cast<int>(news)];
  if ((rule.heard == Heard::kWhileBelievedOpen && !believes_open_) ||
      (rule.heard == Heard::kWhileBelievedClosed && believes_open_)) {
    return false;
  }
  if (!rule.as_given) status = rule.status;
  believes_open_ = status == SUCCESS;
  RunConnectionCallback(status, auth_data);
  return true;
}

void HostView::RunConnectionCallback(orvel::ds::Status status,
                                     const QmxAuthData& auth_data) {
  if (!*callback_) {
    ZERIN_LOG_ERROR("No connection callback set, dropping connection status %s",
                    StatusName(status));
    return;
  }
  // A copy: the host may call Start from inside, which replaces the member
  // that is running.
  ConnectionCallback callback = *callback_;
  callback(status, auth_data);
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Construction.

PushNotificationManager::PushNotificationManager(
    const PushNotificationManagerOptions& options,
    NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
    TaskExecutor* task_executor, HttpClient* http_client)
    : qmx_(options.qmx_implementation_type, options.qmx_web_api_key,
           options.app_identifier, options.qmx_authorized_entity,
           options.zvt_stream_base_uri, options.zvt_connection_base_uri,
           options.device_checkin_base_uri,
           options.device_registration_base_uri, options.qmx_token_ttl_secs,
           options.velko_base_uri, network_delegate, metrics_delegate,
           task_executor, http_client),
      metrics_delegate_(metrics_delegate),
      policy_(options.exponential_backoff_start_ms,
              options.exponential_backoff_limit_ms,
              options.exponential_backoff_multiplier, task_executor,
              &network_change_notifier_),
      host_view_(&on_connection_callback_) {
  ZERIN_SOFT_ASSERT(metrics_delegate_, !options.qmx_authorized_entity.empty());
  ZERIN_SOFT_ASSERT(metrics_delegate_, !options.zvt_stream_base_uri.empty());
  ZERIN_SOFT_ASSERT(metrics_delegate_, options.exponential_backoff_start_ms);
  ZERIN_SOFT_ASSERT(metrics_delegate_, options.exponential_backoff_limit_ms);
  ZERIN_SOFT_ASSERT(metrics_delegate_, options.exponential_backoff_multiplier);

  network_change_notifier_.OnNetworkStatusChange(network_delegate->IsOnline());
  // The host keeps its own copy of the listener and may call it after the
  // manager is gone; the flag turns such a late report into nothing.
  network_delegate->ListenForNetworkStatusChange(
      [notifier = &network_change_notifier_,
       destroyed = destroyed_](bool online) {
        if (*destroyed) return;
        notifier->OnNetworkStatusChange(online);
      });
}

PushNotificationManager::~PushNotificationManager() { *destroyed_ = true; }

// ---------------------------------------------------------------------------
// Host operations.

void PushNotificationManager::Start(const QmxAuthData& auth_data,
                                    int64_t max_retries,
                                    ConnectionCallback on_connection_callback,
                                    NotificationCallback notification_callback,
                                    StatusCallback failure_callback) {
  ZERIN_SOFT_ASSERT(metrics_delegate_, !on_connection_callback_);
  ZERIN_SOFT_ASSERT(metrics_delegate_, !notification_callback_);
  ZERIN_SOFT_ASSERT(metrics_delegate_, on_connection_callback);
  ZERIN_SOFT_ASSERT(metrics_delegate_, notification_callback);

  policy_.set_max_retries(max_retries);
  on_connection_callback_ = std::move(on_connection_callback);
  notification_callback_ = std::move(notification_callback);
  failure_callback_ = std::move(failure_callback);
  if (qmx_.IsBeingPurged(auth_data)) {
    // A purge is deleting this registration: the stream would be refused
    // once the deletion is through. The registration starts after it.
    ZERIN_LOG_INFO("The auth data is being purged, registering afresh");
    Initialize(QmxAuthData());
    return;
  }
  Initialize(auth_data);
}

void PushNotificationManager::Restart() {
  ZERIN_SOFT_ASSERT(metrics_delegate_, on_connection_callback_);
  ZERIN_SOFT_ASSERT(metrics_delegate_, notification_callback_);
  Initialize(QmxAuthData());
}

void PushNotificationManager::SubscribeToMyOrvel(
    const std::string& access_token, const std::string& subscriber_token,
    const StatusCallback& callback) {
  ZERIN_SOFT_ASSERT(metrics_delegate_, !access_token.empty());
  ZERIN_SOFT_ASSERT(metrics_delegate_, !subscriber_token.empty());
  qmx_.Subscribe(access_token, subscriber_token, kMyOrvelTopic,
                 RetryingCompletion(Cause::kTopicRequest, callback,
                                    [this, access_token, subscriber_token,
                                     callback] {
                                      SubscribeToMyOrvel(access_token,
                                                         subscriber_token,
                                                         callback);
                                    }));
}

void PushNotificationManager::SubscribeToTeamOrvel(
    const std::string& access_token, const std::string& subscriber_token,
    const std::string& team_orvel_id, const StatusCallback& callback) {
  ZERIN_SOFT_ASSERT(metrics_delegate_, !access_token.empty());
  ZERIN_SOFT_ASSERT(metrics_delegate_, !subscriber_token.empty());
  ZERIN_SOFT_ASSERT(metrics_delegate_, !team_orvel_id.empty());
  qmx_.Subscribe(access_token, subscriber_token,
                 kTeamOrvelTopicPrefix + team_orvel_id,
                 RetryingCompletion(Cause::kTopicRequest, callback,
                                    [this, access_token, subscriber_token,
                                     team_orvel_id, callback] {
                                      SubscribeToTeamOrvel(
                                          access_token, subscriber_token,
                                          team_orvel_id, callback);
                                    }));
}

void PushNotificationManager::UnsubscribeFromTeamOrvel(
    const std::string& access_token, const std::string& subscriber_token,
    const std::string& team_orvel_id, const StatusCallback& callback) {
  ZERIN_SOFT_ASSERT(metrics_delegate_, !access_token.empty());
  ZERIN_SOFT_ASSERT(metrics_delegate_, !subscriber_token.empty());
  ZERIN_SOFT_ASSERT(metrics_delegate_, !team_orvel_id.empty());
  qmx_.Unsubscribe(access_token, subscriber_token,
                   kTeamOrvelTopicPrefix + team_orvel_id,
                   RetryingCompletion(Cause::kTopicRequest, callback,
                                      [this, access_token, subscriber_token,
                                       team_orvel_id, callback] {
                                        UnsubscribeFromTeamOrvel(
                                            access_token, subscriber_token,
                                            team_orvel_id, callback);
                                      }));
}

void PushNotificationManager::PurgeAuthData(const QmxAuthData& auth_data,
                                            StatusCallback callback) {
  // The registration goes away; a pending reconnection would reconnect with
  // it once the purge is done.
  ReplaceChain();
  Enter(Phase::kPurging);
  StatusCallback completion = RetryingCompletion(
      Cause::kPurge,
      [this, callback, chain = chain_](Status status) {
        // Answered for good: nothing follows until the host calls again.
        if (Current(chain)) Enter(Phase::kIdle);
        RunStatusCallback(callback, status);
      },
      [this, auth_data, callback, chain = chain_] {
        // A later Start, Restart or purge has replaced the chain since: a
        // purge again would close its stream.
        if (!Current(chain)) {
          RunStatusCallback(callback, CANCELLED);
          return;
        }
        PurgeAuthData(auth_data, callback);
      });
  qmx_.PurgeAuthData(auth_data, std::move(completion));
}

PushNotificationManager::StatusCallback
PushNotificationManager::RetryingCompletion(Cause cause,
                                            StatusCallback callback,
                                            Closure retry) {
  return WhileAlive([this, cause, callback = std::move(callback),
                     retry = std::move(retry)](Status status) {
    const auto report = [&callback, status] {
      RunStatusCallback(callback, status);
    };
    policy_.HandleStatus(
        cause, status, report,
        [this, &retry]() -> Closure { return WhileAlive(retry); }, report);
  });
}

// ---------------------------------------------------------------------------
// The chain: registration, connection, drain.

void PushNotificationManager::ReplaceChain() {
  policy_.CancelPending();
  ++chain_;
  host_view_.Forget();
}

bool PushNotificationManager::TellHost(News news, Status status,
                                       const QmxAuthData& auth_data) {
  const uint64_t chain = chain_;
  const std::shared_ptr<bool> destroyed = destroyed_;
  if (!host_view_.Tell(news, status, auth_data)) return true;
  return !*destroyed && Current(chain);
}

void PushNotificationManager::Enter(Phase phase) {
  // The stream's health follows the phase: a stream is open while the
  // phase is kOpen, and judged as it stands when the phase moves on.
  if (phase == Phase::kOpen) {
    policy_.health().Opened();
  } else if (phase_ == Phase::kOpen) {
    policy_.health().Ended();
  }
  phase_ = phase;
}

void PushNotificationManager::Initialize(const QmxAuthData& auth_data) {
  // Every start of the chain (Start, Restart, a fresh registration after an
  // authentication error) replaces a reconnection that is still pending: it
  // was due for the stream this start replaces, and would undo it.
  ReplaceChain();
  const bool reuse = qmx_.CanReuseAuthData(auth_data);
  // An open stream is closed first (the channel does it): judged as it
  // stands now, before the host's log sink runs.
  Enter(reuse ? Phase::kConnecting : Phase::kRegistering);
  if (reuse) {
    ZERIN_LOG_INFO("Reusing QMX auth_data");
    Connect(auth_data);
    return;
  }
  qmx_.Initialize(auth_data, WhileAlive([this, chain = chain_](
                                            Status status,
                                            const QmxAuthData& data) {
                    // A later Start, Restart, purge or fresh registration
                    // has replaced this one; only the newest opens a stream.
                    if (!Current(chain)) {
                      ZERIN_LOG_INFO(
                          "Registration of a replaced chain ended with %s, "
                          "ignored",
                          StatusName(status));
                      return;
                    }
                    OnInitialize(status, data);
                  }));
}

void PushNotificationManager::OnInitialize(Status status,
                                           const QmxAuthData& auth_data) {
  policy_.HandleStatus(
      Cause::kRegistration, status,
      /*failure=*/
      [this, status, auth_data] {
        // Stored data that the service refuses is dropped for a fresh
        // registration. A refused fresh registration is final: the
        // transport hands back empty data with it (see
        // internal::QmxImplementation::Initialize).
        if (status == AUTH_ERROR && auth_data != QmxAuthData()) {
          RegisterAfresh(auth_data, QmxAuthData());
        } else {
          GiveUp(status);
        }
      },
      /*make_retry=*/
      [this, &auth_data]() -> Closure {
        return WhileAlive([this, auth_data] {
          ZERIN_SOFT_ASSERT(metrics_delegate_,
                            !qmx_.CanReuseAuthData(auth_data));
          Initialize(auth_data);
        });
      },
      /*success=*/
      [this, status, auth_data] {
        // A cancelled initialization obtained nothing to connect with: the
        // channel answers so when a later operation replaced it while the
        // stream was closing (or the host cancelled the request). Connecting
        // with the data it hands back could only be refused, and would tell
        // the host of a connection nobody asked for.
        if (status == CANCELLED) return;
        ZERIN_LOG_INFO("Successfully initialized PushNotificationManager.");
        Connect(auth_data);
      });
}

void PushNotificationManager::Connect(const QmxAuthData& auth_data,
                                      bool reopening) {
  // A stream still open is replaced by this one (the channel closes it
  // first).
  Enter(Phase::kConnecting);
  policy_.health().Requested();
  stream_auth_data_ = auth_data;
  qmx_.Connect(
      auth_data,
      WhileAlive([this, auth_data, reopening, chain = chain_](Status status) {
        OnConnection(auth_data, reopening, chain, status);
      }),
      WhileAlive([this, auth_data, chain = chain_](
                     Status status, uint64_t stream,
                     absl::Span<const QMX::Notification> handed_on) {
        OnAcknowledgement(auth_data, chain, stream, status, handed_on);
      }),
      WhileAlive([this, auth_data] { OnDrain(auth_data); }));
}

void PushNotificationManager::OnConnection(const QmxAuthData& auth_data,
                                           bool reopening, uint64_t chain,
                                           Status status) {
  // A stream request that a later chain replaced before it went out (the
  // channel answers it CANCELLED): no news of the new chain.
  if (!Current(chain)) return;
  Enter(status == SUCCESS ? Phase::kOpen : Phase::kStreamEnded);
  const News news = status != SUCCESS ? News::kFailed
                    : reopening       ? News::kReopened
                                      : News::kOpened;
  // A retry of this stream would undo a stream the host replaced from
  // inside its callback.
  if (!TellHost(news, status, auth_data)) return;
  HandleConnectStatus(Cause::kStream, auth_data, status, [] {});
}

void PushNotificationManager::OnAcknowledgement(
    const QmxAuthData& auth_data, uint64_t chain, uint64_t stream,
    Status status, absl::Span<const QMX::Notification> handed_on) {
  // Given up: nothing is heard, nothing acted on, until the host calls.
  if (phase_ == Phase::kGivenUp) return;
  // What the channel hands on is heard first, whatever the acknowledgement's
  // result: the service may not send it again.
  const std::shared_ptr<bool> destroyed = destroyed_;
  for (const QMX::Notification& notification : handed_on) {
    RunNotificationCallback(notification.topic, notification.change_log);
    // The host may have dropped the manager from inside its callback.
    if (*destroyed) return;
  }
  const bool delivered = status == SUCCESS || status == CANCELLED;
  if (!delivered && !ActsOnFailedAcknowledgement(auth_data, chain, stream,
                                                 status)) {
    // Sent on a stream that a host operation, a fresh registration or a
    // reconnection has replaced since: reconnecting it, or registering
    // again for it, would close the stream in use. The service sends the
    // message again at its client's next stream.
    ZERIN_LOG_INFO(
        "Acknowledgement on a replaced stream failed with %s, not retried",
        StatusName(status));
    return;
  }
  if (delivered) {
    policy_.health().Delivered();
  } else {
    // The stream is given up: its reconnection or fresh registration
    // follows, and the time it stays open meanwhile proves nothing.
    Enter(Phase::kStreamEnded);
  }
  HandleConnectStatus(Cause::kAcknowledgement, auth_data, status, [] {});
  if (delivered && !*destroyed) ReopenAfterDelivery(auth_data, stream);
}

bool PushNotificationManager::ActsOnFailedAcknowledgement(
    const QmxAuthData& auth_data, uint64_t chain, uint64_t stream,
    Status status) const {
  if (status == AUTH_ERROR) {
    // A refusal as unauthorized speaks for the data, whichever call's
    // stream it came on: it is acted on while the stream in use, or the
    // one asked for, has the same data (a Start with the same stored data
    // replaced the refused stream's chain, say).
    return (phase_ == Phase::kConnecting || phase_ == Phase::kOpen ||
            phase_ == Phase::kStreamEnded) &&
           stream_auth_data_ == auth_data;
  }
  // Any other failure speaks only for its own stream.
  return Current(chain) && stream == qmx_.newest_stream();
}

void PushNotificationManager::OnDrain(const QmxAuthData& auth_data) {
  Enter(Phase::kStreamEnded);
  Reopen(auth_data);
}

void PushNotificationManager::Reopen(const QmxAuthData& auth_data) {
  policy_.ActAtOnceOrWait(
      Cause::kDrain,
      [this, &auth_data](bool at_once) -> Closure {
        return WhileAlive(
            [this, auth_data, at_once] { Connect(auth_data, at_once); });
      },
      /*before_waiting=*/
      [this, &auth_data] {
        // No stream is open until the pending retry runs; a host that
        // believes one open hears so, and SUCCESS when a stream opens again.
        return TellHost(News::kReopenWaits, SUCCESS, auth_data);
      });
}

void PushNotificationManager::ReopenAfterDelivery(
    const QmxAuthData& auth_data, uint64_t stream) {
  // The server drained this stream before the acknowledgement came back,
  // and its reopening was paced on what the stream had shown by then. (A
  // pending reopening is always of the newest stream: every stream asked
  // for since would have taken its place.)
  if (stream != qmx_.newest_stream() || policy_.pending() != Cause::kDrain) {
    return;
  }
  policy_.CancelPending();
  Reopen(auth_data);
}

void PushNotificationManager::RegisterAfresh(const QmxAuthData& auth_data,
                                             const QmxAuthData& start_from) {
  policy_.ActAtOnceOrWait(
      Cause::kAuthError,
      [this, &auth_data, &start_from](bool /*at_once*/) -> Closure {
        return WhileAlive([this, auth_data, start_from] {
          // The registration closes a stream the host believes open (an
          // acknowledgement was refused, not the stream): it hears so
          // first, as for a stream refused as unauthorized, and SUCCESS when
          // the new stream opens.
          if (!TellHost(News::kClosedToRegister, AUTH_ERROR, auth_data)) {
            return;
          }
          Initialize(start_from);
        });
      },
      /*before_waiting=*/[] { return true; });
}

void PushNotificationManager::HandleConnectStatus(
    Cause cause, const QmxAuthData& auth_data, Status status,
    absl::FunctionRef<void()> on_success) {
  policy_.HandleStatus(
      cause, status,
      /*failure=*/
      [this, status, &auth_data] {
        if (status != AUTH_ERROR) {
          GiveUp(status);
        } else if (qmx_.CanReuseAuthData(auth_data)) {
          // The service refused the data in use.
          RegisterAfresh(auth_data, QmxAuthData());
        } else {
          // Only the token has expired, which the channel found before
          // sending anything: the same device registers again. A new device
          // would never hear what the service still keeps for this one (a
          // message that arrived on the stream and was not acknowledged).
          RegisterAfresh(auth_data, auth_data);
        }
      },
      /*make_retry=*/
      [this, &auth_data]() -> Closure {
        return WhileAlive([this, auth_data] { Connect(auth_data); });
      },
      on_success);
}

// ---------------------------------------------------------------------------
// Host callbacks. Each is copied (the notification callback shared) before it
// runs: the host may call Start from inside it, which replaces the member that
// is running.

void PushNotificationManager::RunNotificationCallback(const std::string& topic,
                                                      int64_t version) {
  if (!notification_callback_) {
    ZERIN_LOG_ERROR("No notification callback set, dropping version %lld",
                    static_cast<long long>(version));
    return;
  }
  std::shared_ptr<const NotificationCallback> callback =
      notification_callback_.Get();
  (*callback)(topic, version);
}

void PushNotificationManager::GiveUp(Status status) {
  // Nothing follows a give-up until the host calls again, whatever gave up:
  // the pending retry is cancelled, every answer asked for so far is
  // ignored (a new chain), and the stream, or the request for one, is
  // closed; what waited in the channel to open one hears CANCELLED.
  ReplaceChain();
  Enter(Phase::kGivenUp);
  const std::shared_ptr<bool> destroyed = destroyed_;
  qmx_.Disconnect();
  if (*destroyed) return;
  if (!failure_callback_) {
    ZERIN_LOG_ERROR("No failure callback set, dropping failure %s",
                    StatusName(status));
    return;
  }
  StatusCallback callback = failure_callback_;
  callback(status);
}

void PushNotificationManager::RunStatusCallback(const StatusCallback& callback,
                                                Status status) {
  if (!callback) {
    ZERIN_LOG_ERROR("No completion callback set, dropping result %s",
                    StatusName(status));
    return;
  }
  callback(status);
}

}  // namespace invalidations
}  // namespace zerin

#include "invalidations/push_notification_manager.h"

#include <utility>

#include "client/base/location.h"
#include "client/base/logging.h"
#include "client/common/soft_assert.h"
#include "invalidations/qmx_util.h"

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

// Whether `a` and `b` stand for the same registration: the same device (the
// connection transport deletes a device's registration), or the same token.
bool SharesRegistration(const QmxAuthData& a, const QmxAuthData& b) {
  const std::string& device = a.credentials.client_id();
  const std::string& token = a.token.value();
  return (!device.empty() && device == b.credentials.client_id()) ||
         (!token.empty() && token == b.token.value());
}

}  // namespace

// ---------------------------------------------------------------------------
// The retry policy.

namespace internal {

bool RetrySlot::pending() const {
  const std::shared_ptr<Ticket> ticket = ticket_.lock();
  return ticket != nullptr && !ticket->done;
}

bool RetrySlot::pending(Kind kind) const {
  const std::shared_ptr<Ticket> ticket = ticket_.lock();
  return ticket != nullptr && !ticket->done && ticket->kind == kind;
}

std::function<void()> RetrySlot::Take(std::function<void()> retry,
                                      Kind kind) {
  auto ticket = std::make_shared<Ticket>();
  ticket->kind = kind;
  ticket_ = ticket;
  return [ticket = std::move(ticket), retry = std::move(retry)] {
    if (ticket->done) return;
    ticket->done = true;
    retry();
  };
}

void RetrySlot::Cancel() {
  if (const std::shared_ptr<Ticket> ticket = ticket_.lock()) {
    ticket->done = true;
  }
  ticket_.reset();
}

namespace {

// Builds the retry and puts it into `slot` (when there is one). Empty when
// the slot holds a pending retry already: nothing is then to be scheduled.
std::function<void()> TakeRetry(RetrySlot* slot, RetryMaker make_retry) {
  if (slot == nullptr) return make_retry();
  if (slot->pending()) {
    ZERIN_LOG_INFO("A retry is already pending, not scheduling another");
    return nullptr;
  }
  return slot->Take(make_retry());
}

}  // namespace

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

bool StreamHealth::TakeTurn(Cause cause) {
  Refresh();
  bool& turn = turns_[static_cast<int>(cause)];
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

void HandleStatus(BackoffTimer* backoff_timer, NetworkChangeNotifier* notifier,
                  orvel::ds::Status status, const int64_t& max_retries,
                  int64_t& retry_count, absl::FunctionRef<void()> failure,
                  RetryMaker make_retry, absl::FunctionRef<void()> success,
                  RetrySlot* slot, StreamHealth* health) {
  switch (status) {
    case SUCCESS:
    case AUTH_ERROR:
    case CANCELLED:
      retry_count = 0;
      break;
    case UNAVAILABLE_WHILE_OFFLINE:
      // Waiting for the network is not a failure of the service.
      break;
    default:
      if (max_retries != -1 && retry_count >= max_retries) {
        ZERIN_LOG_ERROR(
            "QMX failed with error %s and exceeded maximum number of retries "
            "(%lld), stop",
            StatusName(status), static_cast<long long>(max_retries));
        retry_count = 0;
        backoff_timer->Reset();
        failure();
        return;
      }
      ++retry_count;
      break;
  }
  HandleStatus(backoff_timer, notifier, status, failure, make_retry, success,
               slot, health);
}

void HandleStatus(BackoffTimer* backoff_timer, NetworkChangeNotifier* notifier,
                  orvel::ds::Status status, absl::FunctionRef<void()> failure,
                  RetryMaker make_retry, absl::FunctionRef<void()> success,
                  RetrySlot* slot, StreamHealth* health) {
  // With a health, only a stream that turned healthy starts the delay over.
  if (health != nullptr) health->Refresh();
  switch (status) {
    case SUCCESS:
    case CANCELLED:
      if (health == nullptr) backoff_timer->Reset();
      success();
      return;
    case AUTH_ERROR:
      if (health == nullptr) backoff_timer->Reset();
      failure();
      return;
    case UNAVAILABLE_WHILE_OFFLINE: {
      std::function<void()> retry = TakeRetry(slot, make_retry);
      if (!retry) return;
      if (notifier->IsNotOffline()) {
        backoff_timer->NextDelay();
        backoff_timer->Schedule(ZERIN_LOCATION(), std::move(retry));
      } else {
        // The next online report runs the retry; the delay starts afresh.
        backoff_timer->Reset();
        notifier->RunWhenOnline(std::move(retry));
      }
      return;
    }
    default: {
      ZERIN_LOG_ERROR("QMX failed with error %s, schedule retry",
                      StatusName(status));
      std::function<void()> retry = TakeRetry(slot, make_retry);
      if (!retry) return;
      backoff_timer->NextDelay();
      backoff_timer->Schedule(ZERIN_LOCATION(), std::move(retry));
      return;
    }
  }
}

Acted ActAtOnceOrWait(BackoffTimer* backoff_timer, TaskExecutor* executor,
                      StreamHealth* health, StreamHealth::Cause cause,
                      RetrySlot* slot, ActionMaker make_action,
                      absl::FunctionRef<bool()> before_waiting) {
  using Kind = RetrySlot::Kind;
  const bool registration = cause == StreamHealth::Cause::kAuthError;
  const char* const what =
      registration ? "authentication error" : "drain";
  // A pending registration outranks a reopening with the data it replaces.
  if (!registration && slot->pending(Kind::kRegistration)) {
    ZERIN_LOG_INFO("A registration is pending, not reopening after the drain");
    before_waiting();
    return Acted::kDropped;
  }
  const bool turn = health->TakeTurn(cause);
  const int64_t wait_ms = turn ? health->WaitMillis() : 0;
  if (turn && wait_ms == 0) {
    slot->Cancel();
    make_action(/*at_once=*/true)();
    return Acted::kAtOnce;
  }
  // A pending retry opens a stream all the same; a second registration
  // would only postpone the first.
  if (registration ? slot->pending(Kind::kRegistration) : slot->pending()) {
    ZERIN_LOG_INFO("A retry is already pending after the %s", what);
    before_waiting();
    return Acted::kDropped;
  }
  if (!before_waiting()) return Acted::kDropped;
  // A registration replaces a pending reconnection or reopening.
  slot->Cancel();
  std::function<void()> action = slot->Take(
      make_action(/*at_once=*/false),
      registration ? Kind::kRegistration : Kind::kReopening);
  if (turn) {
    ZERIN_LOG_INFO(
        "Stream proved by a delivery within the start delay, waiting %lld ms "
        "after the %s",
        static_cast<long long>(wait_ms), what);
    executor->PostDelayedTask(static_cast<uint64_t>(wait_ms),
                              ZERIN_LOCATION(), std::move(action));
    return Acted::kWaits;
  }
  backoff_timer->NextDelay();
  ZERIN_LOG_INFO("No healthy stream since the last %s, waiting %lld ms", what,
                 static_cast<long long>(backoff_timer->current_ms()));
  backoff_timer->Schedule(ZERIN_LOCATION(), std::move(action));
  return Acted::kWaits;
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
      backoff_timer_(options.exponential_backoff_start_ms,
                     options.exponential_backoff_limit_ms,
                     options.exponential_backoff_multiplier, task_executor),
      metrics_delegate_(metrics_delegate),
      task_executor_(task_executor),
      request_backoff_timer_(options.exponential_backoff_start_ms,
                             options.exponential_backoff_limit_ms,
                             options.exponential_backoff_multiplier,
                             task_executor),
      health_(options.exponential_backoff_start_ms, &backoff_timer_) {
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

  max_retries_ = max_retries;
  on_connection_callback_ = std::move(on_connection_callback);
  notification_callback_ = std::move(notification_callback);
  failure_callback_ = std::move(failure_callback);
  for (const auto& deleting : deleting_) {
    if (!SharesRegistration(deleting.second, auth_data)) continue;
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
                 RetryingCompletion(callback, [this, access_token,
                                               subscriber_token, callback] {
                   SubscribeToMyOrvel(access_token, subscriber_token,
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
                 RetryingCompletion(callback, [this, access_token,
                                               subscriber_token, team_orvel_id,
                                               callback] {
                   SubscribeToTeamOrvel(access_token, subscriber_token,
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
                   RetryingCompletion(callback, [this, access_token,
                                                 subscriber_token,
                                                 team_orvel_id, callback] {
                     UnsubscribeFromTeamOrvel(access_token, subscriber_token,
                                              team_orvel_id, callback);
                   }));
}

void PushNotificationManager::PurgeAuthData(const QmxAuthData& auth_data,
                                            StatusCallback callback) {
  // The registration goes away; a pending reconnection would reconnect with
  // it once the purge is done.
  ReplaceChain();
  const uint64_t purge = ++purges_;
  deleting_[purge] = auth_data;
  StatusCallback completion = RetryingCompletion(
      callback, [this, auth_data, callback, chain = chain_] {
        // A later Start, Restart or purge has replaced the chain since: a
        // purge again would close its stream.
        if (chain != chain_) {
          RunStatusCallback(callback, CANCELLED);
          return;
        }
        PurgeAuthData(auth_data, callback);
      });
  qmx_.PurgeAuthData(
      auth_data,
      WhileAlive([this, purge, completion = std::move(completion)](
                     Status status) {
        // Its data is no longer being deleted.
        deleting_.erase(purge);
        completion(status);
      }));
}

PushNotificationManager::StatusCallback
PushNotificationManager::RetryingCompletion(StatusCallback callback,
                                            Closure retry) {
  return WhileAlive([this, callback = std::move(callback),
                     retry = std::move(retry)](Status status) {
    const auto report = [&callback, status] {
      RunStatusCallback(callback, status);
    };
    internal::HandleStatus(
        &request_backoff_timer_, &network_change_notifier_, status, report,
        [this, &retry]() -> Closure { return WhileAlive(retry); }, report);
  });
}

// ---------------------------------------------------------------------------
// Initialization and connection.

void PushNotificationManager::ReplaceChain() {
  reconnection_.Cancel();
  ++chain_;
  health_.Ended();  // An open stream is closed first.
  // The host knows: it asked for this, or was told first.
  host_sees_open_ = false;
}

void PushNotificationManager::Initialize(const QmxAuthData& auth_data) {
  // Every start of the chain (Start, Restart, a fresh registration after an
  // authentication error) replaces a reconnection that is still pending: it
  // was due for the stream this start replaces, and would undo it.
  ReplaceChain();
  if (qmx_.CanReuseAuthData(auth_data)) {
    ZERIN_LOG_INFO("Reusing QMX auth_data");
    Connect(auth_data);
    return;
  }
  qmx_.Initialize(auth_data, WhileAlive([this, chain = chain_](
                                            Status status,
                                            const QmxAuthData& data) {
                    // A later Start, Restart, purge or fresh registration
                    // has replaced this one; only the newest opens a stream.
                    if (chain != chain_) {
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
  internal::HandleStatus(
      &backoff_timer_, &network_change_notifier_, status, max_retries_,
      retry_count_,
      /*failure=*/
      [this, status, auth_data] {
        // Stored data that the service refuses is dropped for a fresh
        // registration; a refused fresh registration is final.
        if (status == AUTH_ERROR && auth_data != QmxAuthData()) {
          RegisterAfresh(auth_data);
        } else {
          RunFailureCallback(status);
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
      },
      &reconnection_, &health_);
}

void PushNotificationManager::Connect(const QmxAuthData& auth_data,
                                      bool after_drain) {
  // A stream still open is replaced by this one (the channel closes it
  // first).
  health_.Ended();
  health_.Requested();
  const uint64_t stream = ++streams_;
  qmx_.Connect(
      auth_data,
      WhileAlive([this, auth_data, after_drain, chain = chain_,
                  destroyed = destroyed_](Status status) {
        // A stream request that a later chain replaced before it went out
        // (the channel answers it CANCELLED): no news of the new chain.
        if (chain != chain_) return;
        if (status == SUCCESS) {
          health_.Opened();
        } else {
          health_.Ended();
        }
        // The host heard of this stream before the server drained it; that
        // it is open again is no news. A failure to reopen it is.
        if (!(after_drain && status == SUCCESS)) {
          RunConnectionCallback(status, auth_data);
          // The host may have dropped the manager from inside its callback,
          // or replaced the stream (Restart, Start, a purge): a retry of
          // this one would undo that.
          if (*destroyed || chain != chain_) return;
        }
        HandleConnectStatus(auth_data, status, [] {});
      }),
      WhileAlive([this, auth_data, chain = chain_, stream,
                  destroyed = destroyed_](Status status,
                                          const std::string& topic,
                                          int64_t version) {
        if (chain != chain_ && status != SUCCESS && status != CANCELLED) {
          // Sent on a stream that a host operation or a fresh registration
          // has replaced since: reconnecting it, or registering again for
          // it, would undo that.
          ZERIN_LOG_INFO(
              "Acknowledgement on a replaced stream failed with %s, not "
              "retried",
              StatusName(status));
          return;
        }
        const bool delivered = status == SUCCESS || status == CANCELLED;
        if (delivered) {
          health_.Delivered();
        } else {
          // The stream is given up: its reconnection or fresh registration
          // follows, and the time it stays open meanwhile proves nothing.
          health_.Ended();
        }
        HandleConnectStatus(auth_data, status, [this, &topic, version] {
          RunNotificationCallback(topic, version);
        });
        // The host may have dropped the manager from inside its callback.
        if (delivered && !*destroyed) ReopenAfterDelivery(auth_data, stream);
      }),
      WhileAlive([this, auth_data, stream] { OnDrain(auth_data, stream); }));
}

void PushNotificationManager::OnDrain(const QmxAuthData& auth_data,
                                      uint64_t stream) {
  health_.Ended();
  drained_stream_ = stream;
  Reopen(auth_data, /*heard=*/false);
}

internal::Acted PushNotificationManager::Reopen(const QmxAuthData& auth_data,
                                                bool heard) {
  return internal::ActAtOnceOrWait(
      &backoff_timer_, task_executor_, &health_,
      internal::StreamHealth::Cause::kDrain, &reconnection_,
      [this, &auth_data, heard](bool at_once) -> Closure {
        // Reopened at once, the stream is no news to the host; once the host
        // has heard that none is open, its opening is.
        const bool after_drain = at_once && !heard;
        return WhileAlive([this, auth_data, after_drain] {
          Connect(auth_data, after_drain);
        });
      },
      /*before_waiting=*/
      [this, &auth_data, heard, chain = chain_, destroyed = destroyed_] {
        if (heard) return true;
        // No stream is open until the pending retry runs; the host hears
        // so, and SUCCESS when a stream opens again. It may replace the
        // chain from inside (Restart, a purge) or drop the manager.
        RunConnectionCallback(orvel::ds::TEMPORARILY_UNAVAILABLE, auth_data);
        return !*destroyed && chain == chain_;
      });
}

void PushNotificationManager::ReopenAfterDelivery(
    const QmxAuthData& auth_data, uint64_t stream) {
  // The server drained this stream before the acknowledgement came back,
  // and its reopening was paced on what the stream had shown by then.
  if (stream != drained_stream_ ||
      !reconnection_.pending(internal::RetrySlot::Kind::kReopening)) {
    return;
  }
  reconnection_.Cancel();
  Reopen(auth_data, /*heard=*/true);
}

void PushNotificationManager::RegisterAfresh(const QmxAuthData& auth_data) {
  internal::ActAtOnceOrWait(
      &backoff_timer_, task_executor_, &health_,
      internal::StreamHealth::Cause::kAuthError, &reconnection_,
      [this, &auth_data](bool /*at_once*/) -> Closure {
        return WhileAlive([this, auth_data, destroyed = destroyed_] {
          if (host_sees_open_) {
            // The registration closes a stream the host believes open (an
            // acknowledgement was refused, not the stream): it hears so
            // first, as for a stream refused as unauthorized, and SUCCESS
            // when the new stream opens. It may replace the chain from
            // inside, or drop the manager.
            const uint64_t chain = chain_;
            RunConnectionCallback(AUTH_ERROR, auth_data);
            if (*destroyed || chain != chain_) return;
          }
          Initialize(QmxAuthData());
        });
      },
      /*before_waiting=*/[] { return true; });
}

void PushNotificationManager::HandleConnectStatus(const QmxAuthData& auth_data,
                                                  Status status,
                                                  absl::FunctionRef<void()>
                                                      on_success) {
  internal::HandleStatus(
      &backoff_timer_, &network_change_notifier_, status, max_retries_,
      retry_count_,
      /*failure=*/
      [this, status, &auth_data] {
        if (status == AUTH_ERROR) {
          RegisterAfresh(auth_data);
        } else {
          RunFailureCallback(status);
        }
      },
      /*make_retry=*/
      [this, &auth_data]() -> Closure {
        return WhileAlive([this, auth_data] { Connect(auth_data); });
      },
      on_success, &reconnection_, &health_);
}

// ---------------------------------------------------------------------------
// Host callbacks. Each is copied (the notification callback shared) before it
// runs: the host may call Start from inside it, which replaces the member that
// is running.

void PushNotificationManager::RunConnectionCallback(
    Status status, const QmxAuthData& auth_data) {
  if (!on_connection_callback_) {
    ZERIN_LOG_ERROR("No connection callback set, dropping connection status %s",
                    StatusName(status));
    return;
  }
  host_sees_open_ = status == SUCCESS;
  ConnectionCallback callback = on_connection_callback_;
  callback(status, auth_data);
}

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

void PushNotificationManager::RunFailureCallback(Status status) {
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

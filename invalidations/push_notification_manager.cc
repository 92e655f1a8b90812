#include "invalidations/push_notification_manager.h"

#include <iterator>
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
using internal::Then;

// Why a cell that is not acted on changes nothing, for the log.
constexpr const char* kWhyIgnored[] = {
    "it cannot come in this phase",
    "it speaks for a call, stream or data replaced since",
    "no stream of the newest call is asked for",
    "the manager has given up until the host calls",
};
static_assert(std::size(kWhyIgnored) == static_cast<size_t>(Then::kCarryOut),
              "a reason for each way of not acting on a cell, in its order");

}  // namespace

// ---------------------------------------------------------------------------
// Construction.

PushNotificationManager::PushNotificationManager(
    const PushNotificationManagerOptions& options,
    NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
    TaskExecutor* task_executor, HttpClient* http_client)
    : http_client_(host_queue_, http_client),
      task_executor_(host_queue_, task_executor),
      qmx_(options.qmx_implementation_type, options.qmx_web_api_key,
           options.app_identifier, options.qmx_authorized_entity,
           options.zvt_stream_base_uri, options.zvt_connection_base_uri,
           options.device_checkin_base_uri,
           options.device_registration_base_uri, options.qmx_token_ttl_secs,
           options.velko_base_uri, network_delegate, metrics_delegate,
           &task_executor_, &http_client_, host_queue_),
      metrics_delegate_(metrics_delegate),
      policy_(options.exponential_backoff_start_ms,
              options.exponential_backoff_limit_ms,
              options.exponential_backoff_multiplier, &task_executor_,
              &network_change_notifier_),
      host_view_(&on_connection_callback_, host_queue_.get()) {
  ZERIN_SOFT_ASSERT(metrics_delegate_, !options.qmx_authorized_entity.empty());
  ZERIN_SOFT_ASSERT(metrics_delegate_, !options.zvt_stream_base_uri.empty());
  ZERIN_SOFT_ASSERT(metrics_delegate_, options.exponential_backoff_start_ms);
  ZERIN_SOFT_ASSERT(metrics_delegate_, options.exponential_backoff_limit_ms);
  ZERIN_SOFT_ASSERT(metrics_delegate_, options.exponential_backoff_multiplier);

  // The rest is an event like any other: a connectivity report the host
  // makes from inside its `ListenForNetworkStatusChange` waits until the
  // manager listens. It runs now (a new queue has no work running).
  internal::HostQueue::Run(host_queue_, [this, network_delegate] {
    network_change_notifier_.OnNetworkStatusChange(
        network_delegate->IsOnline());
    // The host keeps its own copy of the listener and may call it after the
    // manager is gone; the closed queue turns such a late report into
    // nothing.
    network_delegate->ListenForNetworkStatusChange(
        [notifier = &network_change_notifier_,
         queue = host_queue_](bool online) {
          internal::HostQueue::Run(queue, [notifier, online] {
            notifier->OnNetworkStatusChange(online);
          });
        });
  });
}

PushNotificationManager::~PushNotificationManager() { host_queue_->Close(); }

void PushNotificationManager::Abandon() { host_queue_->Close(); }

// ---------------------------------------------------------------------------
// Host operations. Each is an event of the host queue, whose body owns its
// arguments: made from inside a service call (a log line, say), it runs
// once the work running is done.

void PushNotificationManager::Start(const QmxAuthData& auth_data,
                                    int64_t max_retries,
                                    ConnectionCallback on_connection_callback,
                                    NotificationCallback notification_callback,
                                    StatusCallback failure_callback) {
  internal::HostQueue::Run(
      host_queue_,
      [this, auth_data, max_retries,
       on_connection_callback = std::move(on_connection_callback),
       notification_callback = std::move(notification_callback),
       failure_callback = std::move(failure_callback)]() mutable {
        // Part of the event: a host call made from the report waits for it.
        ZERIN_SOFT_ASSERT_IN("Start", metrics_delegate_,
                             !on_connection_callback_);
        ZERIN_SOFT_ASSERT_IN("Start", metrics_delegate_,
                             !notification_callback_);
        ZERIN_SOFT_ASSERT_IN("Start", metrics_delegate_,
                             on_connection_callback);
        ZERIN_SOFT_ASSERT_IN("Start", metrics_delegate_,
                             notification_callback);
        // From inside a callback, unheard news of the replaced chain is
        // stale.
        host_queue_->DropNews();
        policy_.set_max_retries(max_retries);
        on_connection_callback_ = std::move(on_connection_callback);
        notification_callback_ =
            notification_callback
                ? std::make_shared<const NotificationCallback>(
                      std::move(notification_callback))
                : nullptr;
        failure_callback_ = std::move(failure_callback);
        if (qmx_.IsSpent(auth_data)) {
          // Purged, asked to purge, or refused: the service would refuse
          // it, or the host would store again what it was told is gone.
          ZERIN_LOG_INFO(
              "The auth data was purged or refused, registering afresh");
          Initialize(QmxAuthData());
          return;
        }
        Initialize(auth_data);
      });
}

void PushNotificationManager::Restart() {
  internal::HostQueue::Run(host_queue_, [this] {
    ZERIN_SOFT_ASSERT_IN("Restart", metrics_delegate_,
                         on_connection_callback_);
    ZERIN_SOFT_ASSERT_IN("Restart", metrics_delegate_, notification_callback_);
    host_queue_->DropNews();
    Initialize(QmxAuthData());
  });
}

// The topic calls' retries run the call again, soft assertions included
// (from inside the retry's event, the call's own event runs once the
// retry's work is done).
void PushNotificationManager::SubscribeToMyOrvel(
    const std::string& access_token, const std::string& subscriber_token,
    const StatusCallback& callback) {
  internal::HostQueue::Run(host_queue_, [this, access_token, subscriber_token,
                                         callback] {
    ZERIN_SOFT_ASSERT_IN("SubscribeToMyOrvel", metrics_delegate_,
                         !access_token.empty());
    ZERIN_SOFT_ASSERT_IN("SubscribeToMyOrvel", metrics_delegate_,
                         !subscriber_token.empty());
    SubscribeToTopic(/*subscribe=*/true, access_token, subscriber_token,
                     kMyOrvelTopic, callback,
                     [this, access_token, subscriber_token, callback] {
                       SubscribeToMyOrvel(access_token, subscriber_token,
                                          callback);
                     });
  });
}

void PushNotificationManager::SubscribeToTeamOrvel(
    const std::string& access_token, const std::string& subscriber_token,
    const std::string& team_orvel_id, const StatusCallback& callback) {
  internal::HostQueue::Run(host_queue_, [this, access_token, subscriber_token,
                                         team_orvel_id, callback] {
    ZERIN_SOFT_ASSERT_IN("SubscribeToTeamOrvel", metrics_delegate_,
                         !access_token.empty());
    ZERIN_SOFT_ASSERT_IN("SubscribeToTeamOrvel", metrics_delegate_,
                         !subscriber_token.empty());
    ZERIN_SOFT_ASSERT_IN("SubscribeToTeamOrvel", metrics_delegate_,
                         !team_orvel_id.empty());
    SubscribeToTopic(/*subscribe=*/true, access_token, subscriber_token,
                     kTeamOrvelTopicPrefix + team_orvel_id, callback,
                     [this, access_token, subscriber_token, team_orvel_id,
                      callback] {
                       SubscribeToTeamOrvel(access_token, subscriber_token,
                                            team_orvel_id, callback);
                     });
  });
}

void PushNotificationManager::UnsubscribeFromTeamOrvel(
    const std::string& access_token, const std::string& subscriber_token,
    const std::string& team_orvel_id, const StatusCallback& callback) {
  internal::HostQueue::Run(host_queue_, [this, access_token, subscriber_token,
                                         team_orvel_id, callback] {
    ZERIN_SOFT_ASSERT_IN("UnsubscribeFromTeamOrvel", metrics_delegate_,
                         !access_token.empty());
    ZERIN_SOFT_ASSERT_IN("UnsubscribeFromTeamOrvel", metrics_delegate_,
                         !subscriber_token.empty());
    ZERIN_SOFT_ASSERT_IN("UnsubscribeFromTeamOrvel", metrics_delegate_,
                         !team_orvel_id.empty());
    SubscribeToTopic(/*subscribe=*/false, access_token, subscriber_token,
                     kTeamOrvelTopicPrefix + team_orvel_id, callback,
                     [this, access_token, subscriber_token, team_orvel_id,
                      callback] {
                       UnsubscribeFromTeamOrvel(access_token, subscriber_token,
                                                team_orvel_id, callback);
                     });
  });
}

void PushNotificationManager::SubscribeToTopic(
    bool subscribe, const std::string& access_token,
    const std::string& subscriber_token, const std::string& topic,
    const StatusCallback& callback, Closure retry) {
  StatusCallback completion =
      RetryingCompletion(Cause::kTopicRequest, callback, std::move(retry));
  if (subscribe) {
    qmx_.Subscribe(access_token, subscriber_token, topic,
                   std::move(completion));
  } else {
    qmx_.Unsubscribe(access_token, subscriber_token, topic,
                     std::move(completion));
  }
}

void PushNotificationManager::PurgeAuthData(const QmxAuthData& auth_data,
                                            StatusCallback callback) {
  internal::HostQueue::Run(
      host_queue_, [this, auth_data, callback = std::move(callback)] {
        host_queue_->DropNews();
        // The channel spends the data as the purge is asked (QMX::IsSpent),
        // whether or not the host hears the purge's answer before its next
        // Start: it still holds the data until then.
        Purge(auth_data, callback);
      });
}

void PushNotificationManager::Purge(const QmxAuthData& auth_data,
                                    const StatusCallback& callback) {
  // The registration goes away; a pending reconnection would reconnect with
  // it once the purge is done.
  ReplaceChain();
  phase_ = Phase::kWithoutStream;
  StatusCallback completion = RetryingCompletion(
      Cause::kPurge, callback,
      [this, auth_data, callback, chain = chain_] {
        // A later Start, Restart or purge has replaced the chain since: a
        // purge again would close its stream.
        if (!Current(chain)) {
          RunStatusCallback(callback, CANCELLED);
          return;
        }
        Purge(auth_data, callback);
      });
  qmx_.PurgeAuthData(auth_data, std::move(completion));
}

PushNotificationManager::StatusCallback
PushNotificationManager::RetryingCompletion(Cause cause,
                                            StatusCallback callback,
                                            Closure retry) {
  return [this, cause, callback = std::move(callback),
          retry = std::move(retry)](Status status) {
    // Retried until a final answer, which the host hears.
    if (policy_.HandleStatus(cause, status, [&retry] { return retry; }) !=
        internal::Outcome::kRetrying) {
      RunStatusCallback(callback, status);
    }
  };
}

// ---------------------------------------------------------------------------
// The chain: registration, connection, drain.

void PushNotificationManager::ReplaceChain() {
  policy_.CancelPending();
  ++chain_;
  host_view_.Forget();
  // The stream in use, if any, is closed or given up.
  policy_.Hear(internal::StreamHealth::Report::kEnded);
}

const internal::Step* PushNotificationManager::Take(
    Answer answer, Status status, const internal::Facts& facts,
    const QmxAuthData& auth_data) {
  // A refusal as unauthorized has spent the data its request carried as the
  // channel heard it, whatever the table makes of the answer (QMX::IsSpent).
  const internal::Step& step =
      internal::Decide(phase_, internal::EventFor(answer, status, facts));
  if (!Acts(step)) {
    ZERIN_SOFT_ASSERT(metrics_delegate_, step.then != Then::kCannotCome);
    ZERIN_LOG_INFO("%s (%s) ignored: %s", internal::NameOf(answer),
                   StatusName(status),
                   kWhyIgnored[static_cast<int>(step.then)]);
    return nullptr;
  }
  phase_ = step.next;
  if (step.report) policy_.Hear(*step.report);
  if (step.news) host_view_.Tell(*step.news, status, auth_data);
  return &step;
}

void PushNotificationManager::Initialize(const QmxAuthData& auth_data) {
  ReplaceChain();
  if (qmx_.CanReuseAuthData(auth_data)) {
    ZERIN_LOG_INFO("Reusing QMX auth_data");
    Connect(auth_data);
    return;
  }
  // An open stream is closed first (the channel does it). Only the newest
  // registration opens a stream.
  phase_ = Phase::kWithoutStream;
  qmx_.Initialize(auth_data, [this, chain = chain_](Status status,
                                                    const QmxAuthData& data) {
    OnInitialize(chain, status, data);
  });
}

void PushNotificationManager::OnInitialize(uint64_t chain, Status status,
                                           const QmxAuthData& auth_data) {
  if (!Take(Answer::kRegistration, status, {Current(chain)}, auth_data)) return;
  switch (policy_.HandleStatus(Cause::kRegistration, status, [&] {
    return Closure([this, auth_data] {
      ZERIN_SOFT_ASSERT(metrics_delegate_, !qmx_.CanReuseAuthData(auth_data));
      Initialize(auth_data);
    });
  })) {
    case internal::Outcome::kGoOn:
      // The host cancelled the request: nothing was obtained to connect
      // with, and nothing follows until the host calls again.
      if (status == CANCELLED) return;
      ZERIN_LOG_INFO("Successfully initialized PushNotificationManager.");
      Connect(auth_data);
      return;
    case internal::Outcome::kRetrying:
      return;
    case internal::Outcome::kRefused:
      // Stored data the service refuses (its device, spent by the channel)
      // gives way to a fresh registration. A refused fresh registration is
      // final: the transport hands back empty data with it (see
      // internal::QmxImplementation::Initialize).
      if (auth_data != QmxAuthData()) {
        RegisterAfresh(auth_data, QmxAuthData());
        return;
      }
      GiveUp(status);
      return;
    case internal::Outcome::kGiveUp:
      GiveUp(status);
      return;
  }
}

void PushNotificationManager::Connect(const QmxAuthData& auth_data,
                                      Phase phase) {
  // A stream still open is replaced (the channel closes it first).
  phase_ = phase;
  policy_.Hear(internal::StreamHealth::Report::kRequested);
  stream_auth_data_ = auth_data;
  qmx_.Connect(
      auth_data,
      [this, auth_data, chain = chain_](Status status) {
        OnConnection(auth_data, chain, status);
      },
      [this, auth_data, chain = chain_](
          Status status, uint64_t stream,
          absl::Span<QMX::Notification> handed_on) {
        OnAcknowledgement(auth_data, chain, stream, status, handed_on);
      },
      [this, auth_data, chain = chain_] { OnDrain(auth_data, chain); });
}

void PushNotificationManager::OnConnection(const QmxAuthData& auth_data,
                                           uint64_t chain, Status status) {
  // A stream request that a later chain replaced before it went out (the
  // channel answers it CANCELLED) is outdated: no news of the new chain.
  if (Take(Answer::kStream, status, {Current(chain)}, auth_data)) {
    HandleConnectStatus(Cause::kStream, auth_data, status);
  }
}

void PushNotificationManager::OnAcknowledgement(
    const QmxAuthData& auth_data, uint64_t chain, uint64_t stream,
    Status status, absl::Span<QMX::Notification> handed_on) {
  // What the channel hands on is heard first, whatever the acknowledgement's
  // result: the service may not send it again.
  const internal::Facts facts{Current(chain), stream == qmx_.newest_stream(),
                               stream_auth_data_ == auth_data};
  if (!handed_on.empty()) {
    if (Take(Answer::kHandedOn, status, facts, auth_data)) {
      for (QMX::Notification& notification : handed_on) {
        RunNotificationCallback(notification);
      }
    } else {
      // Given up: nothing is heard until the host calls again, and the
      // service sends none of these again (it took the acknowledgement, or
      // keeps them for spent data). Named, so that none is lost unsaid.
      std::string ids;
      for (const QMX::Notification& notification : handed_on) {
        ids += (ids.empty() ? "" : ", ") + notification.id;
      }
      ZERIN_LOG_ERROR(
          "%zu notifications lost for good, the manager gave up before they "
          "were heard: %s",
          handed_on.size(), ids.c_str());
    }
  }
  // An outdated failure was sent on a stream that a host operation, a fresh
  // registration or a reconnection has replaced since: reconnecting it, or
  // registering again for it, would close the stream in use. The service
  // sends the message again at its client's next stream.
  const internal::Step* step =
      Take(Answer::kAcknowledgement, status, facts, auth_data);
  if (step == nullptr) return;
  HandleConnectStatus(Cause::kAcknowledgement, auth_data, status);
  // The server drained this stream before the acknowledgement came back,
  // and its reopening was paced on what the stream had shown by then (a
  // pending reopening is always of the newest stream: every stream asked
  // for since would have taken its place).
  if (step->then == Then::kDecideReopeningAgain) {
    policy_.CancelPending();
    Reopen(auth_data);
  }
}

void PushNotificationManager::OnDrain(const QmxAuthData& auth_data,
                                      uint64_t chain) {
  if (Take(Answer::kDrain, SUCCESS, {Current(chain)}, auth_data)) {
    Reopen(auth_data);
  }
}

void PushNotificationManager::Reopen(const QmxAuthData& auth_data) {
  policy_.ActAtOnceOrWait(
      internal::StreamHealth::Turn::kDrain,
      [this, &auth_data](bool at_once) -> Closure {
        // Made to run at once, or to be held: the manager then waits for
        // it, and a delivery on the drained stream decides again. Held, it
        // opens a stream the host hears of.
        if (!at_once) phase_ = Phase::kReopenWaits;
        return [this, auth_data, at_once] {
          Connect(auth_data, at_once ? Phase::kOpen : Phase::kConnecting);
        };
      },
      /*before_waiting=*/
      [this, &auth_data] {
        // No stream is open until the pending retry runs.
        host_view_.Tell(News::kReopenWaits, SUCCESS, auth_data);
      });
}

void PushNotificationManager::RegisterAfresh(const QmxAuthData& auth_data,
                                             const QmxAuthData& start_from) {
  policy_.ActAtOnceOrWait(
      internal::StreamHealth::Turn::kAuthError,
      [this, &auth_data, &start_from](bool /*at_once*/) -> Closure {
        return [this, auth_data, start_from] {
          // An acknowledgement was refused, not the stream: the host hears
          // as of a stream refused as unauthorized.
          host_view_.Tell(News::kClosedToRegister, AUTH_ERROR, auth_data);
          Initialize(start_from);
        };
      },
      /*before_waiting=*/[] {});
}

void PushNotificationManager::HandleConnectStatus(Cause cause,
                                                  const QmxAuthData& auth_data,
                                                  Status status) {
  switch (policy_.HandleStatus(cause, status, [&] {
    return Closure([this, auth_data] { Connect(auth_data); });
  })) {
    case internal::Outcome::kGoOn:
    case internal::Outcome::kRetrying:
      return;
    case internal::Outcome::kRefused:
      // The service refused the data in use (spent as the channel heard
      // it), or it was spent before its request went out: a new
      // registration. Or only the token has expired, which the channel
      // found before sending anything: the same device registers again. A
      // new device would never hear what the service still keeps for this
      // one (a message that arrived on the stream and was not acknowledged).
      RegisterAfresh(auth_data,
                     qmx_.IsSpent(auth_data) ? QmxAuthData() : auth_data);
      return;
    case internal::Outcome::kGiveUp:
      GiveUp(status);
      return;
  }
}

// ---------------------------------------------------------------------------
// Host callbacks: posted to the host queue, each with the callback set when
// it was decided (the host may replace them meanwhile, by Start).

void PushNotificationManager::RunNotificationCallback(
    QMX::Notification& notification) {
  if (!notification_callback_) {
    ZERIN_LOG_ERROR("No notification callback set, dropping version %lld",
                    static_cast<long long>(notification.change_log));
    return;
  }
  host_queue_->PostNotification(notification_callback_,
                                std::move(notification.topic),
                                notification.change_log,
                                std::move(notification.id));
}

void PushNotificationManager::GiveUp(Status status) {
  // Nothing follows a give-up until the host calls again: a new chain
  // ignores every answer asked for so far, and the stream, or the request
  // for one, is closed (what waited in the channel to open one hears
  // CANCELLED).
  ReplaceChain();
  phase_ = Phase::kGivenUp;
  qmx_.Disconnect();
  if (!failure_callback_) {
    ZERIN_LOG_ERROR("No failure callback set, dropping failure %s",
                    StatusName(status));
    return;
  }
  host_queue_->Post(internal::HostQueue::Kind::kNews,
                    [callback = failure_callback_, status] { callback(status); });
}

void PushNotificationManager::RunStatusCallback(const StatusCallback& callback,
                                                Status status) {
  if (!callback) {
    ZERIN_LOG_ERROR("No completion callback set, dropping result %s",
                    StatusName(status));
    return;
  }
  host_queue_->Post(internal::HostQueue::Kind::kAnswer,
                    [callback, status] { callback(status); });
}

}  // namespace invalidations
}  // namespace zerin

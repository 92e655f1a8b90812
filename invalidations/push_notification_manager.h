// PushNotificationManager: the host's one handle on the push notification
// service.
//
//   PushNotificationManagerOptions options;
//   options.exponential_backoff_start_ms = 1000;
//   options.exponential_backoff_limit_ms = 3600000;
//   options.exponential_backoff_multiplier = 2;
//   PushNotificationManager manager(options, &network_delegate,
//                                   &metrics_delegate, &task_executor,
//                                   &http_client);
//   manager.Start(
//       stored_auth_data, /*max_retries=*/-1,
//       [](Status status, const QmxAuthData& auth_data) {
//         if (status == orvel::ds::SUCCESS) Store(auth_data);
//       },
//       [](const std::string& topic, int64_t version) { Sync(topic, version); },
//       [](Status status) { GiveUp(status); });
//   manager.SubscribeToMyOrvel(access_token, subscriber_token,
//                              [](Status status) { ... });
//
// `Start` reuses the stored authentication data when the transport accepts
// it, registers afresh otherwise, and keeps the notification stream
// connected. Each notification reaches the notification callback once, as
// its acknowledgement ends (unless the service is sure to send it again: see
// `QMX::Connect`). The connection callback hears every connection outcome
// with the authentication data in use, which the host keeps between runs.
//
// The manager runs to completion, and the host hears last. Every call into
// the manager (a host call, a delegate event, an executor closure, a
// connectivity report) first does all of the manager's own work, its retry
// and timer posted and its next request handed to `Execute`; then the
// callbacks it decided run, in order, one at a time (internal/host_queue.h).
// A call that reaches the manager while that work runs (from the host's log
// sink, from inside `Execute` or `ScheduleWork`) waits until the work is
// done, then runs, before any callback. A callback may run a nested event
// loop for as long as it likes: what comes in meanwhile is done at once,
// and what the host is to hear of it runs after that callback has returned.
// A `Start`, `Restart` or `PurgeAuthData` drops the connection and failure
// news not heard yet; notifications and the answers of the topic calls and
// purges are heard all the same.
//
// How it is built: the channel (`QMX`) is the push-messaging state machine
// and sends every request; the manager runs it, and `internal` decides:
//
// - the phase table (internal/phase_table.h): what each answer of the
//   channel does in the manager's phase, the one value that says what the
//   manager is doing (`EventFor` turns the answer into its event, `Decide`
//   finds the cell, `Take` carries it out);
// - `RetryPolicy` (internal/retry_policy.h): what each cause of a retry
//   does, the count against `max_retries`, both backoff delays, the
//   stream's health and the chain's one pending retry;
// - `HostView` (internal/host_view.h): what the host believes of the
//   stream, and the only caller of the connection callback.
//
// The chain (`chain_`, `Current`): `Start`, `Restart`, `PurgeAuthData`, a
// fresh registration and a give-up each begin a new chain; an answer asked
// for under an older chain is outdated and changes nothing, so the newest
// call wins (the channel does the same for the requests it holds back).
// The channel alone numbers streams (each acknowledgement comes with its
// stream's number; `QMX::newest_stream`). docs/push.md maps each row of the README's "What
// the host hears" and each rule of "Calls that overlap" to what decides it.
//
// Data the manager has judged unusable (purged, asked to purge, or refused
// as unauthorized: a stream's or an acknowledgement's token, a refused
// registration's device, also where the request was closed or replaced
// before its answer came) it never uses again, whether or not the host has
// heard so yet: no request carries it from the moment the purge is asked or
// the refusal comes (the channel keeps it and checks every request:
// `QMX::IsSpent`), and a `Start` with it registers afresh.
//
// The manager holds plain pointers to the four host services, which must
// outlive it. It takes no lock: the host delivers its HTTP, task and
// connectivity callbacks one at a time. There is no stop call; the host
// stops delivering callbacks to a manager before it destroys it, which it
// may do from inside one of the manager's callbacks (nothing is heard after
// it), but not from inside a call of a service (`Execute`, `ScheduleWork`, a
// log line): the manager's code is then still running below. A binding whose
// host may drop its last reference there calls `Abandon` instead, and
// destroys the manager once that code has returned.
//
// When the host fails: the four services and the three callbacks (and those
// of the topic calls and `PurgeAuthData`) must not throw, and the HTTP client
// completes every request it takes (client/common/http_client.h). The manager
// recovers from neither: an exception would leave it half way through a
// step. The bindings hold a Python host to both at their boundary
// (python/host_calls.h: what happens when its code raises or lets go of a
// request).

#ifndef ZERIN_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_
#define ZERIN_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/functional/function_ref.h"
#include "absl/types/span.h"
#include "client/base/task_executor.h"
#include "client/common/http_client.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/channel/qmx.h"
#include "invalidations/channel/qmx_implementation.h"
#include "invalidations/internal/host_queue.h"
#include "invalidations/internal/host_view.h"
#include "invalidations/internal/phase_table.h"
#include "invalidations/internal/queued_services.h"
#include "invalidations/internal/retry_policy.h"
#include "invalidations/network_change_notifier.h"
#include "invalidations/network_delegate.h"
#include "invalidations/push_notification_manager_options.h"
#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {
namespace invalidations {

class PushNotificationManager {
 public:
  using Status = orvel::ds::Status;
  using ConnectionCallback =
      std::function<void(Status status, const QmxAuthData& auth_data)>;
  using NotificationCallback =
      std::function<void(const std::string& topic, int64_t version)>;
  using StatusCallback = std::function<void(Status status)>;

  // The user's own topic, and the prefix of a shared space's topic (followed
  // directly by the space's id).
  static constexpr char kMyOrvelTopic[] = "Orvel";
  static constexpr char kTeamOrvelTopicPrefix[] = "team-orvel-";

  // Builds the channel and its transport from `options` (read here only),
  // asks `network_delegate` whether it is online and registers the
  // connectivity listener. Sends no request. Options without the sender
  // identity, the stream address or any of the three backoff settings are
  // reported as soft assertions; construction goes on.
  PushNotificationManager(const PushNotificationManagerOptions& options,
                          NetworkDelegate* network_delegate,
                          MetricsDelegate* metrics_delegate,
                          TaskExecutor* task_executor, HttpClient* http_client);
  PushNotificationManager(const PushNotificationManager&) = delete;
  PushNotificationManager& operator=(const PushNotificationManager&) = delete;
  // Closes the host queue (nothing not heard yet is heard, and events that
  // arrive later do nothing), then destroys the notifier (deferred retries
  // unrun), the callbacks, the backoff timer and the channel. Cancels nothing
  // in flight.
  ~PushNotificationManager();

  // Ends the manager ahead of its destruction, for a host that let go of it
  // while the manager's code still runs below (from inside a service call or
  // a callback): from then on nothing more is heard, sent or posted, as once
  // it is destroyed, and the notifications not heard yet are logged as lost.
  // The manager must still be destroyed, once that code has returned.
  void Abandon();

  // Sets the retry limit (-1: unlimited; 0: give up at the first counted
  // failure) and the three callbacks, then reuses `auth_data` or registers
  // afresh, and connects. A second call replaces the limit and the callbacks
  // (and reports soft assertions that they were set). The count of
  // consecutive failures is not reset; a pending reconnection is cancelled.
  // `auth_data` this manager has purged, been asked to purge, or seen
  // refused as unauthorized is not used: the manager registers afresh (once
  // a deletion asked for has been answered).
  void Start(const QmxAuthData& auth_data, int64_t max_retries,
             ConnectionCallback on_connection_callback,
             NotificationCallback notification_callback,
             StatusCallback failure_callback);

  // Registers afresh (an open stream is closed first; a registration or
  // deletion still out is answered first, a registration's answer then
  // ignored) and connects again. Like `Start`, cancels a pending
  // reconnection.
  void Restart();

  // Topic subscriptions. `callback` hears SUCCESS, CANCELLED or AUTH_ERROR
  // once; other results are retried without limit.
  void SubscribeToMyOrvel(const std::string& access_token,
                          const std::string& subscriber_token,
                          const StatusCallback& callback);
  void SubscribeToTeamOrvel(const std::string& access_token,
                            const std::string& subscriber_token,
                            const std::string& team_orvel_id,
                            const StatusCallback& callback);
  void UnsubscribeFromTeamOrvel(const std::string& access_token,
                                const std::string& subscriber_token,
                                const std::string& team_orvel_id,
                                const StatusCallback& callback);

  // Deletes the registration `auth_data` stands for (an open stream is closed
  // first, a registration still out is answered first; a pending
  // reconnection is cancelled). `callback` hears SUCCESS, CANCELLED or
  // AUTH_ERROR once; other results are retried without limit, until a later
  // Start, Restart or purge, after which the retry ends CANCELLED.
  void PurgeAuthData(const QmxAuthData& auth_data, StatusCallback callback);

 private:
  using Closure = std::function<void()>;
  using Answer = internal::Answer;
  using Cause = internal::Cause;
  using News = internal::HostView::News;
  using Phase = internal::Phase;

  // Moves on to a new chain: the pending retry is cancelled (it was due for
  // the stream this chain replaces, and would undo it), the stream's health
  // hears the end of the stream in use, and the host, who asked for this or
  // was told first, believes no stream open. The caller enters the chain's
  // first phase, which closes an open stream.
  void ReplaceChain();
  // Carries out the cell of `answer`'s event (see internal::EventFor) in
  // the phase: enters the next phase, tells the stream's health what the
  // step reports, and has the host told the news, with `status` and
  // `auth_data`. Null when the event is not acted on, which the log says. A
  // refusal as unauthorized has spent the data its request carried already,
  // as the channel heard it, whether it is acted on or not.
  const internal::Step* Take(Answer answer, Status status,
                             const internal::Facts& facts,
                             const QmxAuthData& auth_data);
  // Whether `chain` is still the newest (the chain: see the file comment).
  bool Current(uint64_t chain) const { return chain == chain_; }

  // What the three topic calls share; `retry` is the call again.
  void SubscribeToTopic(bool subscribe, const std::string& access_token,
                        const std::string& subscriber_token,
                        const std::string& topic,
                        const StatusCallback& callback, Closure retry);
  // The body of PurgeAuthData, which its retry runs again (a retry is not a
  // host call: it drops no news).
  void Purge(const QmxAuthData& auth_data, const StatusCallback& callback);

  void Initialize(const QmxAuthData& auth_data);
  void OnInitialize(uint64_t chain, Status status,
                    const QmxAuthData& auth_data);
  // Asks for a stream in `phase`: kOpen for the reopening at once after a
  // drain (see internal::Phase), else kConnecting.
  void Connect(const QmxAuthData& auth_data,
               Phase phase = Phase::kConnecting);
  void OnConnection(const QmxAuthData& auth_data, uint64_t chain,
                    Status status);
  // The end of an acknowledgement of `stream`, asked for under `chain`:
  // what the channel hands on is heard, then the result is acted on (what
  // each result speaks for: internal::EventFor).
  void OnAcknowledgement(const QmxAuthData& auth_data, uint64_t chain,
                         uint64_t stream, Status status,
                         absl::Span<QMX::Notification> handed_on);
  // The server ended the stream cleanly (always the newest: the channel
  // closes a stream before it opens the next).
  void OnDrain(const QmxAuthData& auth_data, uint64_t chain);
  // Decides on reopening after a drain: at once, or paced.
  void Reopen(const QmxAuthData& auth_data);
  // The fresh registration after an authentication error of `auth_data`,
  // at once or paced, starting from `start_from`: empty data for a new
  // registration, or the data in use to register the same device again.
  // When it runs while the host believes a stream open, the host hears
  // AUTH_ERROR first: the registration closes that stream.
  void RegisterAfresh(const QmxAuthData& auth_data,
                      const QmxAuthData& start_from);
  // A result of the stream or of an acknowledgement, through the policy.
  void HandleConnectStatus(Cause cause, const QmxAuthData& auth_data,
                           Status status);

  // The completion of a topic request or a purge: SUCCESS, CANCELLED and
  // AUTH_ERROR reach `callback`; any other result runs `retry` (the same call
  // again) through the policy, paced by the requests' own delay.
  StatusCallback RetryingCompletion(Cause cause, StatusCallback callback,
                                    Closure retry);

  // Post the host callback, or log an ERROR line when it was never set;
  // takes the notification's topic and id.
  void RunNotificationCallback(QMX::Notification& notification);
  // Stops everything (see internal::Phase::kGivenUp), then has the host told.
  void GiveUp(Status status);
  void RunStatusCallback(const StatusCallback& callback, Status status);

  // What the host is to hear, and the host's HTTP client and executor as the
  // channel and the policy use them: every event through them is an event of
  // the queue.
  const std::shared_ptr<internal::HostQueue> host_queue_ =
      std::make_shared<internal::HostQueue>();
  internal::QueuedHttpClient http_client_;
  internal::QueuedTaskExecutor task_executor_;
  QMX qmx_;
  ConnectionCallback on_connection_callback_;
  // Posted once per notification, it must outlive its run even when the
  // host replaces it meanwhile (Start). Held shared, a posting keeps it
  // alive by a reference count instead of copying the callable, whose copy
  // may have to take the host's locks.
  std::shared_ptr<const NotificationCallback> notification_callback_;
  StatusCallback failure_callback_;
  NetworkChangeNotifier network_change_notifier_;
  MetricsDelegate* metrics_delegate_;
  internal::RetryPolicy policy_;
  internal::HostView host_view_;
  uint64_t chain_ = 0;
  Phase phase_ = Phase::kWithoutStream;
  // The data of the newest stream asked for: a refusal of it as
  // unauthorized speaks for it whichever stream it came on.
  QmxAuthData stream_auth_data_;
};

}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_

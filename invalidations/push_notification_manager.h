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
// it and registers afresh otherwise, then keeps the notification stream
// connected. One registration, deletion or stream request is out at a time,
// and the newest call wins: `Start`, `Restart` or `PurgeAuthData` while a
// registration of an earlier call is out waits for its answer and ignores
// it, so that only the newest registration opens a stream. Each
// notification reaches the notification callback once its acknowledgement
// has succeeded. Every result goes through one retry policy
// (see `HandleStatus` below): failures are retried after an exponential
// backoff delay, or at the next online report while the network is known to
// be offline; authentication errors start a fresh registration; a stream
// that the server ends cleanly is reopened; once the retry limit is used up
// the failure callback hears the final status. The fresh registration and
// the reopening go at once the first time after a healthy stream, and wait
// the backoff delay when they repeat before a stream has proved itself (see
// `internal::StreamHealth`), so a server that refuses or ends every stream
// at once is not flooded. At most one retry of the registration or the
// connection is pending at a time, and `Start`, `Restart` and
// `PurgeAuthData` cancel it. Topic requests and purges retry after a backoff
// delay of their own, so that what they hear never shortens the pacing of
// the stream. The connection callback hears every connection outcome
// together with the authentication data in use, which is what the host
// keeps between runs. A stream reopened at once after a drain is no news to
// it; a reopening that waits is: the callback hears TEMPORARILY_UNAVAILABLE
// (no stream is open for now), then SUCCESS when a stream opens again. So is
// a stream the manager closes for a fresh registration (an acknowledgement
// was refused as unauthorized): the callback hears AUTH_ERROR, then SUCCESS
// when the new stream opens.
//
// The manager holds plain pointers to the four host services, which must
// outlive it. It takes no lock: the host delivers its HTTP, task and
// connectivity callbacks one at a time. There is no stop call; the host
// stops delivering callbacks to a manager before it destroys it. A callback
// that still arrives later finds the manager's liveness flag cleared and does
// nothing.
//
// When the host fails: the four services and the three callbacks (and those
// of the topic calls and `PurgeAuthData`) must not throw, and the HTTP client
// completes every request it takes (client/common/http_client.h). The manager
// recovers from neither: an exception would leave it half way through a
// step. A Python host is held to both by the bindings, at their boundary:
// python/host_calls.h says what happens when its code raises or lets go of a
// request.

#ifndef ZERIN_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_
#define ZERIN_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "absl/functional/function_ref.h"
#include "client/base/backoff_timer.h"
#include "client/base/clock.h"
#include "client/base/task_executor.h"
#include "client/common/http_client.h"
#include "client/common/metrics_delegate.h"
#include "dataservice/proto/status.pb.h"
#include "invalidations/network_change_notifier.h"
#include "invalidations/network_delegate.h"
#include "invalidations/push_notification_manager_options.h"
#include "invalidations/qmx.h"
#include "invalidations/qmx_implementation.h"

namespace zerin {
namespace invalidations {
namespace internal {

// Holds at most one pending retry, which its owner can cancel, and knows
// what that retry does. A cancelled retry does nothing when its time comes.
// The slot is free again once its retry starts to run (so that the retry may
// ask for the next one), and when the executor or the notifier destroys the
// retry unrun. Which retry may replace which is the policy's to decide (see
// `HandleStatus` and `ActAtOnceOrWait`): the slot holds the newest chain's.
class RetrySlot {
 public:
  // What a pending retry does.
  enum class Kind {
    kReconnection,  // Connects or registers again with the data in use.
    kReopening,     // Reopens a stream that the server ended cleanly.
    kRegistration,  // Registers afresh: the service refused the data in use.
  };

  RetrySlot() = default;
  RetrySlot(const RetrySlot&) = delete;
  RetrySlot& operator=(const RetrySlot&) = delete;

  bool pending() const;
  // Whether the pending retry is of `kind`.
  bool pending(Kind kind) const;
  // Makes `retry` the pending retry (the slot must be free); returns the
  // closure to schedule in its place. It touches nothing of the slot, so it
  // may outlive it.
  std::function<void()> Take(std::function<void()> retry,
                             Kind kind = Kind::kReconnection);
  // Turns the pending retry, if any, into one that does nothing.
  void Cancel();

 private:
  struct Ticket {
    Kind kind;
    bool done = false;  // Ran, or was cancelled.
  };
  std::weak_ptr<Ticket> ticket_;
};

// Whether the notification stream has proved itself, which decides what the
// retry policy may do at once and when the backoff delay starts over.
//
// A stream is healthy once it has stayed open for the backoff's start delay,
// or has delivered a notification. Either shows that the server serves
// streams rather than ending each one as it opens. An answer of 200 alone
// proves nothing: a server that cuts or drains every stream right after
// opening it answers 200 as well.
//
// Only a healthy stream resets the backoff delay (besides a give-up and an
// offline wait): an opened stream, a registration or an authentication error
// does not, so the delay keeps growing while no stream proves itself.
//
// Two actions of the policy go at once the first time: the fresh
// registration after an authentication error and the reopening after a
// drain. Each has one turn, given back by every healthy stream (and held
// from construction); when the same cause comes again before a stream has
// been healthy, its action waits the next backoff delay instead.
//
// A turn keeps the server to one stream request per start delay: a stream
// that lived that long, followed by a new request at once, is within it.
// One that proved itself by a delivery sooner is not, so a turn given back
// by a delivery lets the action run no sooner than the start delay after the
// newest stream was asked for, or opened once it has (`WaitMillis`). That
// is the newest when the policy decides, not the one that delivered: a
// stream asked for since (a reconnection after the delivering one failed)
// counts from its own start.
//
// The owner reports what happens to the stream: `Requested`, `Opened`,
// `Delivered`, `Ended`. Whether an open stream has been open long enough is
// checked when the policy next decides, which is the only time the answer
// is read.
class StreamHealth {
 public:
  // An action that the policy takes at once the first time.
  enum class Cause {
    kAuthError,  // A fresh registration after an authentication error.
    kDrain,      // Reopening a stream that the server ended cleanly.
  };

  // `backoff_timer` is not owned; it is reset whenever a stream turns
  // healthy. A negative `healthy_after_ms` is taken as 0.
  StreamHealth(int64_t healthy_after_ms, BackoffTimer* backoff_timer);
  StreamHealth(const StreamHealth&) = delete;
  StreamHealth& operator=(const StreamHealth&) = delete;

  // A stream was asked for.
  void Requested();
  // A stream opened (its response code was 200).
  void Opened();
  // A notification reached the host: healthy at once.
  void Delivered();
  // The open stream ended, failed, or is being replaced: judged as it stands
  // and followed no further.
  void Ended();
  // Turns the open stream healthy once it has been open long enough.
  void Refresh();
  // Whether the action of `cause` may run without the backoff delay; uses up
  // its turn.
  bool TakeTurn(Cause cause);
  // How long an action on its turn still waits: until the start delay has
  // passed since the newest stream was asked for (or opened), when the turn
  // came back through a delivery; else 0.
  int64_t WaitMillis() const;

 private:
  void BecomeHealthy();

  const int64_t healthy_after_ms_;
  BackoffTimer* const backoff_timer_;
  // Since when the open stream has been open.
  std::optional<Stopwatch> open_since_;
  // Whether the newest stream to open delivered a notification, and whether
  // it stayed open for the start delay.
  bool delivered_ = false;
  bool lived_ = false;
  // Whether the turns came back last through a delivery on a stream that
  // had not stayed open for the start delay.
  bool by_delivery_ = false;
  // When the newest stream was asked for, or opened once it has (monotonic
  // ms).
  int64_t last_stream_ms_ = 0;
  bool turns_[2] = {true, true};
};

// What `ActAtOnceOrWait` (below) did with an action.
enum class Acted {
  kAtOnce,   // The action ran.
  kWaits,    // The action is the slot's pending retry.
  kDropped,  // The slot's pending retry takes the action's place.
};

}  // namespace internal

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
  // Clears the liveness flag, then destroys the notifier (deferred retries
  // unrun), the callbacks, the backoff timer and the channel. Cancels nothing
  // in flight.
  ~PushNotificationManager();

  // Sets the retry limit (-1: unlimited; 0: give up at the first counted
  // failure) and the three callbacks, then reuses `auth_data` or registers
  // afresh, and connects. A second call replaces the limit and the callbacks
  // (and reports soft assertions that they were set). The count of
  // consecutive failures is not reset; a pending reconnection is cancelled.
  // `auth_data` that a purge is deleting is not used: the manager registers
  // afresh once the deletion has been answered.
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

  void Initialize(const QmxAuthData& auth_data);
  // Cancels the pending reconnection and moves on to a new chain (above).
  void ReplaceChain();
  void OnInitialize(Status status, const QmxAuthData& auth_data);
  // `after_drain`: reopens at once a stream the host has heard of already,
  // so that its SUCCESS is not reported again.
  void Connect(const QmxAuthData& auth_data, bool after_drain = false);
  // The server ended stream `stream` cleanly: reopen it, at once or paced.
  // A paced reopening is news to the host.
  void OnDrain(const QmxAuthData& auth_data, uint64_t stream);
  // Decides on reopening after a drain; what `ActAtOnceOrWait` did.
  // `heard`: the host has heard that no stream is open.
  internal::Acted Reopen(const QmxAuthData& auth_data, bool heard);
  // An acknowledgement of `stream` succeeded after the server drained it: a
  // paced reopening, decided on what the stream had shown by then, is
  // decided again.
  void ReopenAfterDelivery(const QmxAuthData& auth_data, uint64_t stream);
  // The fresh registration after an authentication error of `auth_data`,
  // at once or paced. When it runs while the host believes a stream open,
  // the host hears AUTH_ERROR first: the registration closes that stream.
  void RegisterAfresh(const QmxAuthData& auth_data);
  void HandleConnectStatus(const QmxAuthData& auth_data, Status status,
                           absl::FunctionRef<void()> on_success);

  // The completion of a topic request or a purge: SUCCESS, CANCELLED and
  // AUTH_ERROR reach `callback`; any other result runs `retry` (the same call
  // again) through the plain retry policy, on `request_backoff_timer_`.
  StatusCallback RetryingCompletion(StatusCallback callback, Closure retry);

  // Calls a host callback, or logs an ERROR line when it was never set.
  void RunConnectionCallback(Status status, const QmxAuthData& auth_data);
  void RunNotificationCallback(const std::string& topic, int64_t version);
  void RunFailureCallback(Status status);
  static void RunStatusCallback(const StatusCallback& callback, Status status);

  // Wraps `callable` so that it does nothing once the manager is destroyed.
  template <typename Callable>
  ConditionalCallback<Callable> WhileAlive(Callable callable) const {
    return ConditionalCallback<Callable>(destroyed_, std::move(callable));
  }

  // The notification callback runs once per notification and must outlive
  // its own run even when the host replaces it from inside (Start). Holding
  // it shared lets a run keep it alive by a reference count instead of
  // copying the callable, whose copy may have to take the host's locks.
  class SharedNotificationCallback {
   public:
    SharedNotificationCallback& operator=(NotificationCallback callback) {
      callback_ = callback ? std::make_shared<const NotificationCallback>(
                                 std::move(callback))
                           : nullptr;
      return *this;
    }
    explicit operator bool() const { return callback_ != nullptr; }
    std::shared_ptr<const NotificationCallback> Get() const {
      return callback_;
    }

   private:
    std::shared_ptr<const NotificationCallback> callback_;
  };

  QMX qmx_;
  // Paces the registration and the stream.
  BackoffTimer backoff_timer_;
  ConnectionCallback on_connection_callback_;
  SharedNotificationCallback notification_callback_;
  StatusCallback failure_callback_;
  NetworkChangeNotifier network_change_notifier_;
  MetricsDelegate* metrics_delegate_;
  int64_t max_retries_ = 0;
  int64_t retry_count_ = 0;
  TaskExecutor* const task_executor_;
  // Paces the retries of topic requests and purges: their results say
  // nothing about the stream, and a host that repeats a request whenever it
  // hears CANCELLED would otherwise keep the stream's delay from growing.
  BackoffTimer request_backoff_timer_;
  // The one pending retry of the initialization and connection results (the
  // reconnection). A host operation cancels it: a retry that was due for
  // the state before would undo it.
  internal::RetrySlot reconnection_;
  // Counts those host operations and fresh registrations; each stream knows
  // the count it was opened under. An acknowledgement that fails after a
  // later one belongs to a replaced stream and is not retried.
  uint64_t chain_ = 0;
  // Counts the streams asked for; the newest one that the server drained.
  uint64_t streams_ = 0;
  uint64_t drained_stream_ = 0;
  // Whether the stream has proved itself; paces the actions that would
  // otherwise repeat at once.
  internal::StreamHealth health_;
  // Whether the last connection status the host heard was SUCCESS, and it
  // has not replaced the chain since: what it believes of the stream.
  bool host_sees_open_ = false;
  // The data of every purge whose deletion awaits an answer, by purge
  // number (an earlier deletion goes on when a later purge is asked for),
  // and the number of purges asked for.
  std::map<uint64_t, QmxAuthData> deleting_;
  uint64_t purges_ = 0;
  // Shared with the connectivity listener and every closure the manager
  // hands out; set by the destructor.
  std::shared_ptr<bool> destroyed_ = std::make_shared<bool>(false);
};

namespace internal {

// The retry policy shared by every caller of the manager. Both forms run at
// most one of `success` and `failure` (at once) or hand a retry on:
//
// - SUCCESS, CANCELLED: reset the backoff (not with a `health`); run
//   `success`.
// - AUTH_ERROR: reset the backoff (not with a `health`); run `failure`.
// - UNAVAILABLE_WHILE_OFFLINE: while `notifier` is not offline, schedule
//   the retry after the next backoff delay; while it is offline, reset the
//   backoff and keep the retry until the next online report.
// - Any other status: log an ERROR line and schedule the retry after the
//   next backoff delay.
//
// The retry closure is built by `make_retry`, which is called only on the
// paths that hand a retry on: the statuses that never retry (every
// acknowledged notification among them) build nothing.
//
// With a `slot`, the retry becomes the slot's pending retry; while the slot
// holds one already (which starts the chain again all the same), no retry is
// built, and neither the backoff delay nor the notifier is touched (the
// status is still counted and logged).
//
// The counting form first keeps `retry_count`, the number of consecutive
// failures: SUCCESS, CANCELLED and AUTH_ERROR set it to 0,
// UNAVAILABLE_WHILE_OFFLINE leaves it, and any other status either adds one
// or, when `max_retries` is not -1 and `retry_count` has reached it, gives
// up: logs an ERROR line, sets the count to 0, resets the backoff, runs
// `failure` and builds no retry. A limit below -1 acts like 0.
//
// With a `health` (the results of the registration and the stream), a
// result resets the backoff only through a stream that has turned healthy
// (see StreamHealth): a registration that succeeds, a stream that opens or
// an authentication error says nothing yet about the next stream.
using RetryMaker = absl::FunctionRef<std::function<void()>()>;

void HandleStatus(BackoffTimer* backoff_timer, NetworkChangeNotifier* notifier,
                  orvel::ds::Status status, const int64_t& max_retries,
                  int64_t& retry_count, absl::FunctionRef<void()> failure,
                  RetryMaker make_retry, absl::FunctionRef<void()> success,
                  RetrySlot* slot = nullptr, StreamHealth* health = nullptr);

void HandleStatus(BackoffTimer* backoff_timer, NetworkChangeNotifier* notifier,
                  orvel::ds::Status status, absl::FunctionRef<void()> failure,
                  RetryMaker make_retry, absl::FunctionRef<void()> success,
                  RetrySlot* slot = nullptr, StreamHealth* health = nullptr);

// The policy's actions that would otherwise run at once: the fresh
// registration after an authentication error, the reopening after a drain.
// While `cause` has its turn (see StreamHealth), the action built by
// `make_action` (told whether it runs at once) runs at once, or after
// `StreamHealth::WaitMillis` when that is not 0; without its turn it waits
// the next backoff delay. Either way `slot` holds the newest chain's retry:
//
// - An action that runs at once cancels the pending retry first: a retry
//   due for the stream it replaces would undo it.
// - A waiting registration replaces a pending reconnection or reopening,
//   which would send the refused data again; a pending registration stays
//   (a second one would only postpone it).
// - A waiting reopening is dropped while a retry is pending, which opens a
//   stream all the same; and while a registration is pending, a reopening
//   with the data it replaces is dropped even on its turn (which is kept).
//
// An action that does not run at once first calls `before_waiting`, which
// may tell the host that it waits; the host may replace the chain from in
// there (or drop the manager), and `before_waiting` then answers false and
// nothing is scheduled (`kDropped`). It runs before anything is posted, so
// that an executor that runs work due at once from inside `ScheduleWork`
// cannot make the news arrive after what it announces.
using ActionMaker = absl::FunctionRef<std::function<void()>(bool at_once)>;

Acted ActAtOnceOrWait(BackoffTimer* backoff_timer, TaskExecutor* executor,
                      StreamHealth* health, StreamHealth::Cause cause,
                      RetrySlot* slot, ActionMaker make_action,
                      absl::FunctionRef<bool()> before_waiting);

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_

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
// connected. Each notification reaches the notification callback once, as
// its acknowledgement ends (unless the service is sure to send it again:
// see `QMX::Connect`). The connection callback hears every
// connection outcome together with the authentication data in use, which is
// what the host keeps between runs.
//
// How it is built: the channel (`QMX`) is the push-messaging state machine
// and sends every request; the manager runs it, and three pieces decide:
//
// - `internal::RetryPolicy`: what each cause of a retry does (its table,
//   `RuleFor`), the count against `max_retries`, both backoff delays, the
//   stream's health and the chain's one pending retry. It decides; its
//   `Post` is the only place a retry is handed to the executor or the
//   network notifier.
// - `internal::HostView`: what the host believes of the stream, and the only
//   caller of the connection callback (its table of news).
// - The chain (`chain_`, `Current`): `Start`, `Restart`, `PurgeAuthData` and
//   a fresh registration each begin a new chain; an answer asked for under
//   an older chain changes nothing. That is how the newest call wins in the
//   manager; the channel does the same for the requests it holds back.
//
// What the manager is doing is one value, `phase_` (`internal::Phase`:
// registering, connecting, open, the stream ended, purging, given up,
// idle), entered in one place (`Enter`), which the stream's health follows.
// While a retry is pending, the policy's `pending()` says what the manager
// waits for. The channel alone numbers streams (each acknowledgement comes
// with its stream's number; `QMX::newest_stream`): only the newest stream's
// failed acknowledgement or late delivery is acted on. It alone knows a
// purge in progress (`QMX::IsBeingPurged`).
//
// Where each row of the README's "What the host hears" is decided:
//
// | event                         | decided by                                |
// |-------------------------------|-------------------------------------------|
// | `Start`, stored or empty data | `Initialize` (reuse or register),         |
// |                               | `OnConnection`: HostView kOpened          |
// | registration fails            | RuleFor(kRegistration); nothing is told   |
// | stream refused 401/403        | HostView kFailed; `RegisterAfresh`:       |
// |                               | RuleFor(kAuthError), at once on its turn  |
// | stream 5xx, stream cut        | HostView kFailed; RuleFor(kStream)        |
// | old drain                     | `Reopen`: RuleFor(kDrain) turn, HostView  |
// |                               | kReopened (silent: believed open)         |
// | young drain                   | `Reopen` waits StreamHealth::WaitMillis;  |
// |                               | HostView kReopenWaits, then kOpened;      |
// |                               | `ReopenAfterDelivery` decides again       |
// | repeated drain                | RuleFor(kDrain) without its turn:         |
// |                               | kReopenWaits, backoff                     |
// | kill message                  | the channel ends the stream failing:      |
// |                               | HostView kFailed; RuleFor(kStream)        |
// | acknowledgement 5xx           | RuleFor(kAcknowledgement); nothing told,  |
// |                               | the reconnection's kOpened is             |
// | acknowledgement 401/403       | the channel hands the messages on;        |
// |                               | `ActsOnFailedAcknowledgement`,            |
// |                               | `RegisterAfresh`: HostView                |
// |                               | kClosedToRegister, then kOpened           |
// | offline, online               | RuleFor(kOffline): waits for the report   |
// | give-up                       | RuleFor(k…).counted; `GiveUp`             |
// | `Restart`, `PurgeAuthData`    | `ReplaceChain`: HostView::Forget          |
//
// And each rule of "Calls that overlap":
// - one registration, deletion or stream request out at a time; the
//   newest call runs once the answer is in: the channel's table.
// - an earlier registration's answer is ignored: `Initialize` (`Current`).
// - a purge's failed deletion is not retried once the chain moved on:
//   `PurgeAuthData`'s retry (`Current`).
// - `Start` with data being deleted registers afresh: `Start`
//   (`QMX::IsBeingPurged`).
// - a pending retry never undoes a newer call: `ReplaceChain` cancels it.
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
#include <memory>
#include <optional>
#include <string>

#include "absl/functional/function_ref.h"
#include "absl/types/span.h"
#include "client/base/backoff_timer.h"
#include "client/base/clock.h"
#include "client/base/task_executor.h"
#include "client/common/http_client.h"
#include "client/common/metrics_delegate.h"
#include "dataservice/proto/status.pb.h"
#include "invalidations/channel/qmx.h"
#include "invalidations/channel/qmx_implementation.h"
#include "invalidations/network_change_notifier.h"
#include "invalidations/network_delegate.h"
#include "invalidations/push_notification_manager_options.h"

namespace zerin {
namespace invalidations {
namespace internal {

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
  enum class Turn {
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
  // Whether the action of `turn` may run without the backoff delay; uses up
  // the turn.
  bool TakeTurn(Turn turn);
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

// What the manager retries, waits on or paces, by what caused it.
enum class Cause : int {
  kRegistration,     // A registration failed: register again.
  kStream,           // A stream failed to open or ended failing: reconnect.
  kAcknowledgement,  // An acknowledgement failed: reconnect.
  kOffline,          // One of the three above failed for want of a network.
  kAuthError,        // The service refused the data in use: register afresh.
  kDrain,            // The server ended the stream cleanly: reopen.
  kTopicRequest,     // A topic request failed: send it again.
  kPurge,            // A deletion failed: send it again.
  kCount,
};

// A set of causes, one bit each.
using Causes = unsigned;
constexpr Causes CauseBit(Cause cause) { return 1u << static_cast<int>(cause); }
// The causes whose retry is the chain's one pending retry.
constexpr Causes kChainCauses =
    CauseBit(Cause::kRegistration) | CauseBit(Cause::kStream) |
    CauseBit(Cause::kAcknowledgement) | CauseBit(Cause::kOffline) |
    CauseBit(Cause::kAuthError) | CauseBit(Cause::kDrain);

// One row of the retry policy: what a cause does.
struct RetryRule {
  // Its failures count against `max_retries` (SUCCESS, CANCELLED and
  // AUTH_ERROR set the count back to 0) and end in the failure callback.
  bool counted;
  // Paced by the stream's backoff delay, which only a healthy stream resets;
  // otherwise by the requests' own delay, which every final answer resets.
  bool stream_pacing;
  // Goes at once the first time after a healthy stream (its turn).
  bool turn;
  // A pending retry of these causes takes its place when it would go at
  // once; any other pending retry is cancelled. Ignored without a turn.
  Causes yields_at_once;
  // A pending retry of these causes takes its place when it waits; any
  // other pending retry is replaced.
  Causes yields_waiting;
};

// The rule of `cause`.
const RetryRule& RuleFor(Cause cause);

// The manager's retry policy: the causes' table (`RuleFor`), the count of
// consecutive failures, the two backoff delays, the stream's health and the
// chain's one pending retry. It decides; `Post` is the one place where a
// retry is handed to the executor or to the notifier.
//
//   RetryPolicy policy(start_ms, limit_ms, multiplier, executor, notifier);
//   policy.set_max_retries(-1);
//   policy.HandleStatus(Cause::kStream, status, failure, make_retry, success);
//   policy.ActAtOnceOrWait(Cause::kDrain, make_action, before_waiting);
//
// At most one retry of the chain (the causes of `kChainCauses`) is pending
// at a time; `CancelPending` turns it into one that does nothing when its
// time comes. A pending retry is no longer pending once it starts to run
// (so that it may ask for the next one), nor when the executor or the
// notifier destroys it unrun.
class RetryPolicy {
 public:
  using Closure = std::function<void()>;
  using RetryMaker = absl::FunctionRef<Closure()>;
  using ActionMaker = absl::FunctionRef<Closure(bool at_once)>;

  // `executor` and `notifier` are not owned and must outlive the policy.
  RetryPolicy(int64_t start_ms, int64_t limit_ms, int64_t multiplier,
              TaskExecutor* executor, NetworkChangeNotifier* notifier);
  RetryPolicy(const RetryPolicy&) = delete;
  RetryPolicy& operator=(const RetryPolicy&) = delete;

  // -1: no limit; 0: give up at the first counted failure. A limit below -1
  // acts like 0.
  void set_max_retries(int64_t max_retries) { max_retries_ = max_retries; }

  // A result of `cause` (a registration, a stream, an acknowledgement, a
  // topic request or a deletion). Runs at most one of `success` and
  // `failure` at once, or hands the retry built by `make_retry` on:
  //
  // - SUCCESS, CANCELLED: run `success`.
  // - AUTH_ERROR: run `failure`.
  // - UNAVAILABLE_WHILE_OFFLINE: not counted. While the notifier is not
  //   offline, the retry waits the next backoff delay; while it is offline,
  //   the delay starts over and the retry waits for the next online report.
  // - Any other status: log an ERROR line and retry after the next backoff
  //   delay; a counted cause that has used up `max_retries` gives up
  //   instead: an ERROR line, the count and the delay back to 0, `failure`.
  //
  // `make_retry` is called only where a retry is handed on. A retry of the
  // chain is not built while one is pending already (which starts the chain
  // again all the same): neither the delay nor the notifier is touched then,
  // though the status is still counted and logged.
  void HandleStatus(Cause cause, orvel::ds::Status status,
                    absl::FunctionRef<void()> failure, RetryMaker make_retry,
                    absl::FunctionRef<void()> success);

  // The actions that go at once on their turn (see StreamHealth): the fresh
  // registration after an authentication error, the reopening after a
  // drain. On its turn the action built by `make_action` (told whether it
  // runs at once) runs at once, or after `StreamHealth::WaitMillis` when
  // that is not 0; without its turn it waits the next backoff delay. Which
  // pending retry yields to which is the table's (`RetryRule`).
  //
  // An action that does not run at once first calls `before_waiting`, which
  // may tell the host that it waits; the host may replace the chain from in
  // there (or drop the manager), and `before_waiting` then answers false and
  // nothing is scheduled. It runs before anything is posted, so that an
  // executor that runs work due at once from inside `ScheduleWork` cannot
  // make the news arrive after what it announces.
  void ActAtOnceOrWait(Cause cause, ActionMaker make_action,
                       absl::FunctionRef<bool()> before_waiting);

  // The cause of the pending retry of the chain, if one is pending.
  std::optional<Cause> pending() const;
  void CancelPending();

  StreamHealth& health() { return health_; }
  const BackoffTimer& backoff_timer() const { return backoff_timer_; }
  int64_t retry_count() const { return retry_count_; }

 private:
  // How a retry waits.
  enum class Wait {
    kBackoff,     // The next backoff delay of its pacing.
    kMillis,      // A given number of milliseconds.
    kWhenOnline,  // Until the next online report.
  };

  BackoffTimer& TimerFor(const RetryRule& rule);
  // Makes `retry` the chain's pending retry, replacing any, when `cause` is
  // of the chain; returns what to post in its place.
  Closure Hold(Cause cause, Closure retry);
  // Builds the retry of `cause`, held when it is of the chain. Empty when a
  // retry of the chain is pending already: nothing is then to be posted.
  Closure TakeRetry(Cause cause, RetryMaker make_retry);
  // The one place that hands a retry on.
  void Post(const Location& location, const RetryRule& rule, Wait wait,
            int64_t wait_ms, Closure retry);

  struct Ticket {
    Cause cause;
    bool done = false;  // Ran, or was cancelled.
  };

  TaskExecutor* const executor_;
  NetworkChangeNotifier* const notifier_;
  // Paces the registration and the stream.
  BackoffTimer backoff_timer_;
  // Paces the retries of topic requests and purges: their results say
  // nothing about the stream, and a host that repeats a request whenever it
  // hears CANCELLED would otherwise keep the stream's delay from growing.
  BackoffTimer request_backoff_timer_;
  StreamHealth health_;
  int64_t max_retries_ = 0;
  int64_t retry_count_ = 0;
  std::weak_ptr<Ticket> pending_;
};

// What the manager is doing: the phase it entered last, as it asked the
// channel for something or heard how that ended. While a retry of the chain
// is pending (`RetryPolicy::pending` says which), the manager waits for it,
// whatever the phase.
//
// | phase         | entered when                                        |
// |---------------|-----------------------------------------------------|
// | kIdle         | constructed; a purge of the newest chain answered   |
// |               | for good                                            |
// | kRegistering  | a registration is asked for (the channel may hold   |
// |               | it until the stream has closed or a deletion has    |
// |               | been answered)                                      |
// | kConnecting   | a stream is asked for                               |
// | kOpen         | the stream opened                                   |
// | kStreamEnded  | the stream failed to open, failed, was drained, or  |
// |               | was given up after a failed acknowledgement: the    |
// |               | retry policy decides what follows                   |
// | kPurging      | a purge is asked for (its retries stay in it)       |
// | kGivenUp      | the manager gives up (`GiveUp`): the stream is      |
// |               | closed, no retry is pending, and nothing is         |
// |               | delivered, acted on or reopened until the host      |
// |               | calls `Start`, `Restart` or `PurgeAuthData`         |
//
// The stream's health follows the phase: a stream is open while the phase
// is kOpen (`StreamHealth::Opened`), and judged as it stands when the phase
// moves on (`StreamHealth::Ended`).
enum class Phase {
  kIdle,
  kRegistering,
  kConnecting,
  kOpen,
  kStreamEnded,
  kPurging,
  kGivenUp,
};

// What the host believes of the stream, and the one caller of its
// connection callback. The manager hands it the news; the table below says
// which news the host hears:
//
// | news            | status heard            | heard when              |
// |-----------------|-------------------------|-------------------------|
// | kOpened         | SUCCESS                 | always                  |
// | kReopened       | SUCCESS                 | the host believes none  |
// |                 |                         | open                    |
// | kFailed         | the failure             | always                  |
// | kReopenWaits    | TEMPORARILY_UNAVAILABLE | the host believes one   |
// |                 |                         | open                    |
// | kClosedToRegister | AUTH_ERROR            | the host believes one   |
// |                 |                         | open                    |
//
// A stream reopened at once after a drain is no news to a host that heard
// of the drained one; a reopening that waits is (no stream is open for
// now), and so is a stream the manager closes to register afresh. What the
// host asks for itself (`Start`, `Restart`, `PurgeAuthData`) it is not told:
// `Forget` makes it believe no stream open. The belief follows what the
// module told, whether or not a callback was set to hear it.
class HostView {
 public:
  using ConnectionCallback =
      std::function<void(orvel::ds::Status status, const QmxAuthData& data)>;

  enum class News {
    kOpened,            // A stream opened.
    kReopened,          // A stream reopened at once after a drain.
    kFailed,            // A stream failed to open, or ended failing.
    kReopenWaits,       // After a drain, the reopening waits.
    kClosedToRegister,  // The manager closes the stream to register afresh.
  };

  // `callback` is the owner's member, read at each telling; not owned.
  explicit HostView(const ConnectionCallback* callback)
      : callback_(callback) {}
  HostView(const HostView&) = delete;
  HostView& operator=(const HostView&) = delete;

  // Tells the host `news` (with `status` for kFailed) and `auth_data` when
  // the table says so; whether it told. The callback may re-enter the
  // manager or destroy it: the caller checks before it goes on.
  bool Tell(News news, orvel::ds::Status status, const QmxAuthData& auth_data);
  // The host replaced the chain itself.
  void Forget() { believes_open_ = false; }

 private:
  // Calls the callback, or logs an ERROR line when it was never set.
  void RunConnectionCallback(orvel::ds::Status status,
                             const QmxAuthData& auth_data);

  const ConnectionCallback* const callback_;
  // Whether the last status the module told was SUCCESS, and the host has
  // not replaced the chain since.
  bool believes_open_ = false;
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
  using Cause = internal::Cause;
  using News = internal::HostView::News;
  using Phase = internal::Phase;

  // Moves on to a new chain: the pending retry is cancelled (it was due for
  // the stream this chain replaces, and would undo it), and the host, who
  // asked for this or was told first, believes no stream open. The caller
  // enters the chain's first phase, which closes an open stream.
  void ReplaceChain();
  // The one place the phase changes.
  void Enter(Phase phase);
  // Tells the host `news` (see HostView::Tell). False when the host, from
  // inside its callback, dropped the manager or replaced the chain (Start,
  // Restart, a purge): what was to follow the news must not run then.
  bool TellHost(News news, Status status, const QmxAuthData& auth_data);
  // Whether `chain` is still the newest: the one mechanism by which the
  // newest call wins. Every answer of the channel carries the chain it was
  // asked for under.
  bool Current(uint64_t chain) const { return chain == chain_; }

  void Initialize(const QmxAuthData& auth_data);
  void OnInitialize(Status status, const QmxAuthData& auth_data);
  // `reopening`: the reopening at once after a drain, whose SUCCESS is news
  // only to a host that heard that no stream was open.
  void Connect(const QmxAuthData& auth_data, bool reopening = false);
  void OnConnection(const QmxAuthData& auth_data, bool reopening,
                    uint64_t chain, Status status);
  // The end of an acknowledgement of `stream`, asked for under `chain`:
  // what the channel hands on is heard, then the result is acted on.
  void OnAcknowledgement(const QmxAuthData& auth_data, uint64_t chain,
                         uint64_t stream, Status status,
                         absl::Span<const QMX::Notification> handed_on);
  // Whether a failed acknowledgement of `auth_data` on `stream`, asked for
  // under `chain`, is retried (reconnect, register afresh) or ignored.
  bool ActsOnFailedAcknowledgement(const QmxAuthData& auth_data,
                                   uint64_t chain, uint64_t stream,
                                   Status status) const;
  // The server ended the stream cleanly (always the newest: the channel
  // closes a stream before it opens the next): reopen it, at once or paced.
  void OnDrain(const QmxAuthData& auth_data);
  // Decides on reopening after a drain.
  void Reopen(const QmxAuthData& auth_data);
  // An acknowledgement of `stream` succeeded after the server drained it: a
  // paced reopening, decided on what the stream had shown by then, is
  // decided again.
  void ReopenAfterDelivery(const QmxAuthData& auth_data, uint64_t stream);
  // The fresh registration after an authentication error of `auth_data`,
  // at once or paced, starting from `start_from`: empty data for a new
  // registration, or the data in use to register the same device again.
  // When it runs while the host believes a stream open, the host hears
  // AUTH_ERROR first: the registration closes that stream.
  void RegisterAfresh(const QmxAuthData& auth_data,
                      const QmxAuthData& start_from);
  // A result of the stream or of an acknowledgement, through the policy.
  void HandleConnectStatus(Cause cause, const QmxAuthData& auth_data,
                           Status status,
                           absl::FunctionRef<void()> on_success);

  // The completion of a topic request or a purge: SUCCESS, CANCELLED and
  // AUTH_ERROR reach `callback`; any other result runs `retry` (the same call
  // again) through the policy, paced by the requests' own delay.
  StatusCallback RetryingCompletion(Cause cause, StatusCallback callback,
                                    Closure retry);

  // Calls a host callback, or logs an ERROR line when it was never set.
  void RunNotificationCallback(const std::string& topic, int64_t version);
  // Stops everything (see Phase::kGivenUp), then tells the host.
  void GiveUp(Status status);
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
  ConnectionCallback on_connection_callback_;
  SharedNotificationCallback notification_callback_;
  StatusCallback failure_callback_;
  NetworkChangeNotifier network_change_notifier_;
  MetricsDelegate* metrics_delegate_;
  // Every retry, its pacing and its count.
  internal::RetryPolicy policy_;
  // What the host believes of the stream; tells it the news.
  internal::HostView host_view_;
  // The chain: counts the host operations and fresh registrations. Every
  // answer carries the chain it was asked under; only the newest acts.
  uint64_t chain_ = 0;
  // What the manager is doing.
  Phase phase_ = Phase::kIdle;
  // The data of the newest stream asked for: a refusal of it as
  // unauthorized is acted on whichever stream it came on.
  QmxAuthData stream_auth_data_;
  // Shared with the connectivity listener and every closure the manager
  // hands out; set by the destructor.
  std::shared_ptr<bool> destroyed_ = std::make_shared<bool>(false);
};

}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_H_

// RetryPolicy: what the push manager does after each result it does not
// take as final, and the one place its retries are handed to the executor or
// to the network notifier.
//
//   RetryPolicy policy(start_ms, limit_ms, multiplier, executor, notifier);
//   policy.set_max_retries(-1);
//   switch (policy.HandleStatus(Cause::kStream, status, make_retry)) {
//     case Outcome::kGoOn: ...      // SUCCESS or CANCELLED
//     case Outcome::kRetrying: ...  // a retry is on its way
//     case Outcome::kGiveUp: ...    // `max_retries` used up
//     case Outcome::kRefused: ...   // AUTH_ERROR
//   }
//   policy.ActAtOnceOrWait(StreamHealth::Turn::kDrain, make_action,
//                          before_waiting);
//
// It decides and posts; it never calls the channel or the host itself: the
// retries the caller has it build do.
//
// At most one retry of the chain (the causes whose rule is `of_chain`, and
// the actions on a turn) is pending at a time; `CancelPending` turns it into
// one that does nothing when its time comes. A pending retry is no longer
// pending once it starts to run (so that it may ask for the next one), nor
// when the executor or the notifier destroys it unrun.

#ifndef ZERIN_INVALIDATIONS_INTERNAL_RETRY_POLICY_H_
#define ZERIN_INVALIDATIONS_INTERNAL_RETRY_POLICY_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "absl/functional/function_ref.h"
#include "client/base/backoff_timer.h"
#include "client/base/location.h"
#include "client/base/task_executor.h"
#include "invalidations/internal/stream_health.h"
#include "invalidations/network_change_notifier.h"
#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {
namespace invalidations {
namespace internal {

// What failed, for the retry that follows.
enum class Cause : int {
  kRegistration,     // A registration failed: register again.
  kStream,           // A stream failed to open or ended failing: reconnect.
  kAcknowledgement,  // An acknowledgement failed: reconnect.
  kOffline,          // One of the three above failed for want of a network.
  kTopicRequest,     // A topic request failed: send it again.
  kPurge,            // A deletion failed: send it again.
  kCount,
};

// One row of the policy: what a cause does.
struct RetryRule {
  // Its failures count against `max_retries` (SUCCESS, CANCELLED and
  // AUTH_ERROR set the count back to 0) and end in the failure callback.
  bool counted;
  // Of the chain: paced by the stream's backoff delay, which only a healthy
  // stream resets, and held as the chain's one pending retry. Otherwise
  // paced by the requests' own delay, which every final answer resets, and
  // never held.
  bool of_chain;
};

const RetryRule& RuleFor(Cause cause);

// What `HandleStatus` made of a result: the caller's one decision.
enum class Outcome : int {
  kGoOn,      // SUCCESS or CANCELLED: nothing is retried.
  kRetrying,  // Retried: posted, or a pending retry of the chain stands.
  kGiveUp,    // A counted cause used up `max_retries`.
  kRefused,   // AUTH_ERROR: the data was refused, or could not be sent.
};

// What the chain's pending retry is.
enum class Pending : int {
  kNothing,
  kRetry,      // A failure's retry (`HandleStatus`).
  kAuthError,  // The fresh registration after an authentication error.
  kDrain,      // The reopening after a drain.
};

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

  // A result of `cause`, and what follows it:
  //
  // - SUCCESS, CANCELLED: kGoOn; AUTH_ERROR: kRefused.
  // - UNAVAILABLE_WHILE_OFFLINE: not counted. While the notifier is not
  //   offline, the retry built by `make_retry` waits the next backoff delay;
  //   while it is offline, the delay starts over and the retry waits for the
  //   next online report. kRetrying.
  // - Any other status: log an ERROR line and retry after the next backoff
  //   delay (kRetrying); a counted cause that has used up `max_retries`
  //   gives up instead: an ERROR line, the count and the delay back to 0,
  //   kGiveUp.
  //
  // `make_retry` is called only where a retry is handed on. A retry of the
  // chain is not built while one is pending already (which starts the chain
  // again all the same): neither the delay nor the notifier is touched then,
  // though the status is still counted and logged.
  Outcome HandleStatus(Cause cause, orvel::ds::Status status,
                       RetryMaker make_retry);

  // The action of `turn` (see StreamHealth), built by `make_action` (told
  // whether it runs at once), runs on its turn at once, or after
  // `StreamHealth::WaitMillis` when that is not 0; without its turn it
  // waits the next backoff delay.
  //
  // Which pending retry it yields to: a reopening never replaces a pending
  // registration (it would send the data the registration replaces), nor
  // waits while any retry is pending (which opens a stream all the same); a
  // registration that waits keeps one already pending (a second would only
  // postpone it) and replaces any other.
  //
  // An action that does not run at once first calls `before_waiting`, which
  // may have the host told that it waits. It runs before anything is posted,
  // so that an executor that runs work due at once from inside
  // `ScheduleWork` cannot make the news come after what it announces.
  void ActAtOnceOrWait(StreamHealth::Turn turn, ActionMaker make_action,
                       absl::FunctionRef<void()> before_waiting);

  Pending pending() const;
  void CancelPending();

  // What happens to the stream (see StreamHealth): a stream that turns
  // healthy starts the backoff delay over.
  void Hear(StreamHealth::Report report);

  const BackoffTimer& backoff_timer() const { return backoff_timer_; }
  int64_t retry_count() const { return retry_count_; }

 private:
  // How a retry waits.
  enum class Wait {
    kBackoff,     // The next delay of its timer.
    kMillis,      // A given number of milliseconds.
    kWhenOnline,  // Until the next online report.
  };

  struct Ticket {
    Pending what;
    bool done = false;  // Ran, or was cancelled.
  };

  // Makes `retry` the chain's pending retry, replacing any; returns what to
  // post in its place.
  Closure Hold(Pending what, Closure retry);
  // Builds the retry of `rule`, held when it is of the chain. Empty when a
  // retry of the chain is pending already: nothing is then to be posted.
  Closure TakeRetry(const RetryRule& rule, RetryMaker make_retry);
  // Counts a result of a counted cause against `max_retries`: true when the
  // limit is used up, which starts the count and `timer` over.
  bool UsesUpRetries(orvel::ds::Status status, BackoffTimer& timer);
  void RefreshHealth();
  // The one place that hands a retry on; `timer` paces a kBackoff wait.
  void Post(const Location& location, Wait wait, BackoffTimer& timer,
            int64_t wait_ms, Closure retry);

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

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_INTERNAL_RETRY_POLICY_H_

/*
 * Decides what follows each answer of a push-path call: whether a failure counts toward the retry
 * limit, which of two backoff timers paces the retry, and whether the retry waits on a fixed
 * delay, a backoff step or the network coming back. Retries of the stream's chain share one
 * pending slot. That slot is a ticket which a later hold or cancel marks done, so a closure
 * already posted becomes a no-op. Topic requests and purges bypass the slot and use their own
 * timer. Health reports reset the chain's backoff, and ActAtOnceOrWait weighs a reopening after an
 * authentication error or a drain against the retry already pending.
 */
#include "invalidations/internal/retry_policy.h"

#include <utility>

#include "client/base/logging.h"
#include "invalidations/http/qmx_util.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

using orvel::ds::AUTH_ERROR;
using orvel::ds::CANCELLED;
using orvel::ds::SUCCESS;
using orvel::ds::UNAVAILABLE_WHILE_OFFLINE;

// Waiting for the network is no failure of the service: kOffline is not
// counted. Topic requests and deletions say nothing about the stream: never
// counted, and paced on their own delay.
// clang-format off
constexpr RetryRule kRules[static_cast<int>(Cause::kCount)] = {
  //                     counted  of_chain
  /* kRegistration    */ {true,   true},
  /* kStream          */ {true,   true},
  /* kAcknowledgement */ {true,   true},
  /* kOffline         */ {false,  true},
  /* kTopicRequest    */ {false,  false},
  /* kPurge           */ {false,  false},
};
// clang-format on

// A set of `Pending` values, one bit each.
using Pendings = unsigned;
constexpr Pendings Bit(Pending what) { return 1u << static_cast<int>(what); }
// Every kind of scheduled retry; kNothing's bit is in no set, so when nothing is pending, no rule
// yields.
constexpr Pendings kAnyRetry =
    Bit(Pending::kRetry) | Bit(Pending::kAuthError) | Bit(Pending::kDrain);

// What an action on a turn yields to: a pending retry of `yields_at_once`
// takes its place even on its turn; one of `yields_waiting` takes its place
// when it waits (any other pending retry is replaced).
struct TurnRule {
  Pendings yields_at_once;
  Pendings yields_waiting;
  Pending held_as;   // what the action is while it waits
  const char* what;  // for the log
};

// clang-format off
constexpr TurnRule kTurnRules[] = {
  //                yields_at_once            yields_waiting            held_as
  /* kAuthError */ {0,                        Bit(Pending::kAuthError), Pending::kAuthError, "authentication error"},
  /* kDrain     */ {Bit(Pending::kAuthError), kAnyRetry,                Pending::kDrain,     "drain"},
};
// clang-format on

}  // namespace

// Indexed by the cause's value, so kRules must list causes in enum order and `cause` must be below
// kCount.
const RetryRule& RuleFor(Cause cause) {
  return kRules[static_cast<int>(cause)];
}

RetryPolicy::RetryPolicy(int64_t start_ms, int64_t limit_ms, int64_t multiplier,
                         TaskExecutor* executor,
                         NetworkChangeNotifier* notifier)
    : executor_(executor),
      notifier_(notifier),
      backoff_timer_(start_ms, limit_ms, multiplier, executor),
      request_backoff_timer_(start_ms, limit_ms, multiplier, executor),
      health_(start_ms) {}

void RetryPolicy::Hear(StreamHealth::Report report) {
  // Only a true answer from the health restarts the chain's backoff; the request timer is
  // untouched.
  if (health_.Hear(report)) backoff_timer_.Reset();
}

void RetryPolicy::RefreshHealth() {
  if (health_.Refresh()) backoff_timer_.Reset();
}

Pending RetryPolicy::pending() const {
  // `pending_` is weak: once the held closure has run (done) or is destroyed unrun, nothing is
  // pending.
  const std::shared_ptr<Ticket> ticket = pending_.lock();
  if (ticket == nullptr || ticket->done) return Pending::kNothing;
  return ticket->what;
}

void RetryPolicy::CancelPending() {
  if (const std::shared_ptr<Ticket> ticket = pending_.lock()) {
    // Marking the ticket done makes any closure already posted with it return without running its
    // retry.
    ticket->done = true;
  }
  pending_.reset();
}

RetryPolicy::Closure RetryPolicy::Hold(Pending what, Closure retry) {
  // At most one chain action is held at a time: holding a new one first disarms the previous
  // ticket.
  CancelPending();
  auto ticket = std::make_shared<Ticket>();
  ticket->what = what;
  pending_ = ticket;
  // The closure owns the ticket and the policy only observes it. It marks the ticket done before
  // calling `retry`, so pending() reads kNothing inside the retry and the retry may hold another.
  return [ticket = std::move(ticket), retry = std::move(retry)] {
    if (ticket->done) return;
    ticket->done = true;
    retry();
  };
}

RetryPolicy::Closure RetryPolicy::TakeRetry(const RetryRule& rule,
                                            RetryMaker make_retry) {
  // Topic requests and purges are neither held nor deduplicated: each failure gets its own retry.
  if (!rule.of_chain) return make_retry();
  if (pending() != Pending::kNothing) {
    ZERIN_LOG_INFO("A retry is already pending, not scheduling another");
    return nullptr;
  }
  return Hold(Pending::kRetry, make_retry());
}

void RetryPolicy::Post(const Location& location, Wait wait, BackoffTimer& timer,
                       int64_t wait_ms, Closure retry) {
  switch (wait) {
    case Wait::kBackoff:
      timer.Schedule(location, std::move(retry));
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

// Counts consecutive counted failures; success, auth error and cancel end the streak. With
// max_retries_ 3, failures one to three raise the count to 3 and retry; the fourth gives up and
// resets both count and timer. A value of -1 sets no limit.
bool RetryPolicy::UsesUpRetries(orvel::ds::Status status, BackoffTimer& timer) {
  if (status == SUCCESS || status == AUTH_ERROR || status == CANCELLED) {
    retry_count_ = 0;
    return false;
  }
  if (max_retries_ == -1 || retry_count_ < max_retries_) {
    ++retry_count_;
    return false;
  }
  ZERIN_LOG_ERROR(
      "QMX failed with error %s and exceeded maximum number of retries "
      "(%lld), stop",
      StatusName(status), static_cast<long long>(max_retries_));
  retry_count_ = 0;
  timer.Reset();
  return true;
}

Outcome RetryPolicy::HandleStatus(Cause cause, orvel::ds::Status status,
                                  RetryMaker make_retry) {
  // On a chain cause, offline becomes kOffline, which is not counted, so waiting for the network
  // spends no retries; topic requests keep their own cause and timer.
  if (status == UNAVAILABLE_WHILE_OFFLINE && RuleFor(cause).of_chain) {
    cause = Cause::kOffline;
  }
  const RetryRule& rule = RuleFor(cause);
  BackoffTimer& timer = rule.of_chain ? backoff_timer_ : request_backoff_timer_;
  if (rule.counted && UsesUpRetries(status, timer)) return Outcome::kGiveUp;
  // On the stream's pacing, only a healthy stream starts the delay over.
  if (rule.of_chain) RefreshHealth();
  switch (status) {
    case SUCCESS:
    case CANCELLED:
    case AUTH_ERROR:
      // The chain's timer is reset only through stream health, not by a success here.
      if (!rule.of_chain) timer.Reset();
      return status == AUTH_ERROR ? Outcome::kRefused : Outcome::kGoOn;
    case UNAVAILABLE_WHILE_OFFLINE: {
      Closure retry = TakeRetry(rule, make_retry);
      // Another chain retry is already pending, and this failure relies on it.
      if (!retry) return Outcome::kRetrying;
      // If the notifier reports the network not offline, the retry backs off; otherwise the delay
      // starts over and the retry waits for connectivity instead of a timer.
      if (notifier_->IsNotOffline()) {
        timer.NextDelay();
        Post(ZERIN_LOCATION(), Wait::kBackoff, timer, 0, std::move(retry));
      } else {
        timer.Reset();
        Post(ZERIN_LOCATION(), Wait::kWhenOnline, timer, 0, std::move(retry));
      }
      return Outcome::kRetrying;
    }
    default: {
      ZERIN_LOG_ERROR("QMX failed with error %s, schedule retry",
                      StatusName(status));
      Closure retry = TakeRetry(rule, make_retry);
      if (retry) {
        timer.NextDelay();
        Post(ZERIN_LOCATION(), Wait::kBackoff, timer, 0, std::move(retry));
      }
      return Outcome::kRetrying;
    }
  }
}

void RetryPolicy::ActAtOnceOrWait(StreamHealth::Turn turn,
                                  ActionMaker make_action,
                                  absl::FunctionRef<void()> before_waiting) {
  // `turn` indexes kTurnRules, whose rows are kAuthError, then kDrain.
  const TurnRule& rule = kTurnRules[static_cast<int>(turn)];
  const Pending waiting = pending();
  const auto yields = [waiting](Pendings to) {
    return (to & Bit(waiting)) != 0;
  };
  // A drain after a pending auth-error retry is skipped even on its turn: the auth retry takes its
  // place.
  if (yields(rule.yields_at_once)) {
    ZERIN_LOG_INFO("A registration is pending, not reopening after the drain");
    before_waiting();
    return;
  }
  RefreshHealth();
  const bool at_turn = health_.TakeTurn(turn);
  const int64_t wait_ms = at_turn ? health_.WaitMillis() : 0;
  // When due now, any pending retry is cancelled and the action runs at once; this is the only
  // path that does not call `before_waiting`.
  if (at_turn && wait_ms == 0) {
    CancelPending();
    make_action(/*at_once=*/true)();
    return;
  }
  // A drain keeps any pending retry; an auth error keeps only a pending auth-error retry and
  // replaces a plain retry or a drain.
  if (yields(rule.yields_waiting)) {
    ZERIN_LOG_INFO("A retry is already pending after the %s", rule.what);
    before_waiting();
    return;
  }
  before_waiting();
  Closure action = Hold(rule.held_as, make_action(/*at_once=*/false));
  // After a delivery within the start delay, the wait is the health's remaining millis; otherwise
  // the chain's backoff grows by one step.
  if (at_turn) {
    ZERIN_LOG_INFO(
        "Stream proved by a delivery within the start delay, waiting %lld ms "
        "after the %s",
        static_cast<long long>(wait_ms), rule.what);
    Post(ZERIN_LOCATION(), Wait::kMillis, backoff_timer_, wait_ms,
         std::move(action));
    return;
  }
  backoff_timer_.NextDelay();
  ZERIN_LOG_INFO("No healthy stream since the last %s, waiting %lld ms",
                 rule.what,
                 static_cast<long long>(backoff_timer_.current_ms()));
  Post(ZERIN_LOCATION(), Wait::kBackoff, backoff_timer_, 0, std::move(action));
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

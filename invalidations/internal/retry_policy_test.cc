#include "invalidations/internal/retry_policy.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/base/instrumentation.h"
#include "client/base/testing/fake_task_executor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/network_change_notifier.h"
#include "invalidations/testing/log_capture.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

using ::orvel::ds::Status;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::zerin::testing::ScopedLogCapture;
using Report = StreamHealth::Report;
using Turn = StreamHealth::Turn;

constexpr Status kUnknownNumber = static_cast<Status>(9999);

std::string Name(Status status) { return orvel::ds::Status_Name(status); }

// The caller's decision, as the tests record it.
std::string Name(Outcome outcome) {
  switch (outcome) {
    case Outcome::kGoOn:
      return "go on";
    case Outcome::kRetrying:
      return "retrying";
    case Outcome::kGiveUp:
      return "give up";
    case Outcome::kRefused:
      return "refused";
  }
  return "?";
}

// The delays of the retries that the policy posted after a failure, in
// order. Every posting must come from one of the two functions a host sees
// the policy post from, so that a renamed one fails here instead of leaving
// the list empty.
std::vector<uint64_t> RetryDelays(const FakeTaskExecutor& executor) {
  std::vector<uint64_t> delays;
  for (const FakeTaskExecutor::Posting& posting : executor.postings()) {
    const std::string function = posting.location.function;
    EXPECT_THAT(function, AnyOf("HandleStatus", "ActAtOnceOrWait"))
        << "a posting from " << posting.location.ToString();
    if (function == "HandleStatus") delays.push_back(posting.delay_ms);
  }
  return delays;
}

// The retry policy on its own: a backoff of 1000 ms doubling up to 8000 ms.

class RetryPolicyTest : public ::testing::Test {
 protected:
  // Runs the policy once for `cause` and records its outcome, unless it is
  // a retry, and each retry as it runs.
  void Handle(Status status, Cause cause = Cause::kRegistration) {
    const Outcome outcome = policy_.HandleStatus(
        cause, status, [this]() -> std::function<void()> {
          return [this] { ran_.push_back("retry"); };
        });
    if (outcome != Outcome::kRetrying) ran_.push_back(Name(outcome));
  }
  int64_t Delay() const { return policy_.backoff_timer().current_ms(); }

  FakeTaskExecutor executor_;
  ScopedLogCapture logs_;
  NetworkChangeNotifier notifier_;
  RetryPolicy policy_{1000, 8000, 2, &executor_, &notifier_};
  std::vector<std::string> ran_;
};

// What each cause's row says, read off what the policy does with a failure
// of it: a counted cause uses up the count; a cause of the chain takes the
// chain's one pending retry and grows the stream's delay, which nothing else
// touches.
TEST_F(RetryPolicyTest, TheTableOfCauses) {
  for (int i = 0; i < static_cast<int>(Cause::kCount); ++i) {
    const Cause cause = static_cast<Cause>(i);
    SCOPED_TRACE(i);
    const RetryRule& rule = RuleFor(cause);
    FakeTaskExecutor executor;
    NetworkChangeNotifier notifier;
    RetryPolicy policy(1000, 8000, 2, &executor, &notifier);
    policy.set_max_retries(-1);
    EXPECT_EQ(policy.HandleStatus(cause, orvel::ds::TEMPORARILY_UNAVAILABLE,
                                  [] { return [] {}; }),
              Outcome::kRetrying);
    EXPECT_EQ(policy.retry_count(), rule.counted ? 1 : 0);
    EXPECT_EQ(policy.pending(),
              rule.of_chain ? Pending::kRetry : Pending::kNothing);
    EXPECT_EQ(policy.backoff_timer().current_ms(), rule.of_chain ? 1000 : 0);
    EXPECT_THAT(RetryDelays(executor), ElementsAre(1000));
  }
}

TEST_F(RetryPolicyTest, EachStatusTakesItsPath) {
  struct Case {
    Status status;
    std::optional<bool> online;  // nullopt: nothing reported yet
    Outcome outcome;
    std::vector<uint64_t> delays;  // retries posted by the policy
    bool deferred;                 // kept until the next online report
    int64_t count_after;           // counted causes, from a count of 0
    std::string error_line;        // empty: no ERROR line
  };
  const Case cases[] = {
      {orvel::ds::SUCCESS, true, Outcome::kGoOn, {}, false, 0, ""},
      {orvel::ds::CANCELLED, true, Outcome::kGoOn, {}, false, 0, ""},
      {orvel::ds::AUTH_ERROR, true, Outcome::kRefused, {}, false, 0, ""},
      {orvel::ds::UNAVAILABLE_WHILE_OFFLINE, std::nullopt, Outcome::kRetrying,
       {1000}, false, 0, ""},
      {orvel::ds::UNAVAILABLE_WHILE_OFFLINE, true, Outcome::kRetrying, {1000},
       false, 0, ""},
      {orvel::ds::UNAVAILABLE_WHILE_OFFLINE, false, Outcome::kRetrying, {},
       true, 0, ""},
      {orvel::ds::TEMPORARILY_UNAVAILABLE, true, Outcome::kRetrying, {1000},
       false, 1,
       "QMX failed with error TEMPORARILY_UNAVAILABLE, schedule retry"},
      {orvel::ds::INVALID_ARGUMENT, false, Outcome::kRetrying, {1000}, false,
       1, "QMX failed with error INVALID_ARGUMENT, schedule retry"},
      // A number the enumeration lacks prints as an empty name.
      {kUnknownNumber, true, Outcome::kRetrying, {1000}, false, 1,
       "QMX failed with error , schedule retry"},
  };
  // A counted cause of the chain, and a request's: the same paths.
  for (Cause cause : {Cause::kStream, Cause::kTopicRequest}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(Name(c.status) + " online=" +
                   (c.online ? std::to_string(*c.online) : "unknown") +
                   " cause=" + std::to_string(static_cast<int>(cause)));
      FakeTaskExecutor executor;
      NetworkChangeNotifier notifier;
      RetryPolicy policy(1000, 8000, 2, &executor, &notifier);
      policy.set_max_retries(-1);
      if (c.online) notifier.OnNetworkStatusChange(*c.online);
      logs_.Clear();
      std::vector<std::string> ran;
      EXPECT_EQ(policy.HandleStatus(cause, c.status,
                                    [&]() -> std::function<void()> {
                                      return [&] { ran.push_back("retry"); };
                                    }),
                c.outcome);
      EXPECT_THAT(ran, IsEmpty());
      EXPECT_EQ(policy.retry_count(),
                cause == Cause::kStream ? c.count_after : 0);
      EXPECT_EQ(RetryDelays(executor), c.delays);
      EXPECT_EQ(executor.postings().size(), c.delays.size());
      if (c.error_line.empty()) {
        EXPECT_FALSE(logs_.Contains(LogLevel::kError, "QMX failed"));
      } else {
        EXPECT_EQ(logs_.Count(c.error_line), 1);
      }
      // A posted retry runs after its delay; a deferred one at the next
      // online report, never before.
      executor.RunAll();
      EXPECT_EQ(ran.size(), c.delays.size());
      notifier.OnNetworkStatusChange(true);
      EXPECT_EQ(ran.size(), c.delays.size() + (c.deferred ? 1 : 0));
    }
  }
}

TEST_F(RetryPolicyTest, RetryLimit) {
  struct Case {
    int64_t max_retries;
    int retries;  // before the give-up; -1: never gives up
  };
  const Case cases[] = {{-1, -1}, {0, 0}, {1, 1}, {2, 2}, {-2, 0}, {-100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_retries);
    logs_.Clear();
    ran_.clear();
    executor_.ClearPostings();
    policy_.set_max_retries(c.max_retries);
    int gave_up_at = -1;
    for (int i = 0; i < 10 && gave_up_at < 0; ++i) {
      const size_t posted = executor_.postings().size();
      Handle(orvel::ds::TEMPORARILY_UNAVAILABLE);
      if (!ran_.empty() && ran_.back() == "give up") {
        gave_up_at = i;
        // Nothing is scheduled on a give-up; the count and delay restart.
        EXPECT_EQ(executor_.postings().size(), posted);
        EXPECT_EQ(policy_.retry_count(), 0);
        EXPECT_EQ(Delay(), 0);
      }
      executor_.RunAll();
    }
    EXPECT_EQ(gave_up_at, c.retries);
    EXPECT_EQ(std::count(ran_.begin(), ran_.end(), "retry"),
              c.retries < 0 ? 10 : c.retries);
    if (c.retries < 0) {
      EXPECT_EQ(logs_.Count("exceeded maximum number of retries"), 0);
      // Start the next case from a count of 0.
      Handle(orvel::ds::SUCCESS);
    } else {
      EXPECT_TRUE(logs_.Contains(
          LogLevel::kError,
          "QMX failed with error TEMPORARILY_UNAVAILABLE and exceeded maximum "
          "number of retries (" +
              std::to_string(c.max_retries) + "), stop"));
    }
  }
}

TEST_F(RetryPolicyTest, OnlyConsecutiveCountedFailuresUseUpTheLimit) {
  policy_.set_max_retries(2);
  const Status sequence[] = {
      orvel::ds::GENERIC_ERROR,
      orvel::ds::GENERIC_ERROR,
      orvel::ds::SUCCESS,  // back to 0
      orvel::ds::GENERIC_ERROR,
      orvel::ds::UNAVAILABLE_WHILE_OFFLINE,  // not counted
      orvel::ds::GENERIC_ERROR,
      orvel::ds::AUTH_ERROR,  // back to 0
      orvel::ds::GENERIC_ERROR,
      orvel::ds::CANCELLED,  // back to 0
      orvel::ds::GENERIC_ERROR,
      orvel::ds::GENERIC_ERROR,
      orvel::ds::GENERIC_ERROR,  // third in a row: gives up
  };
  std::vector<int64_t> counts;
  for (Status status : sequence) {
    Handle(status);
    counts.push_back(policy_.retry_count());
  }
  EXPECT_THAT(counts, ElementsAre(1, 2, 0, 1, 1, 2, 0, 1, 0, 1, 2, 0));
  EXPECT_THAT(ran_, ElementsAre("go on", "refused", "go on", "give up"));
  EXPECT_EQ(Delay(), 0);
  // A request's failures are never counted, whatever the limit.
  policy_.set_max_retries(0);
  Handle(orvel::ds::GENERIC_ERROR, Cause::kPurge);
  EXPECT_EQ(policy_.retry_count(), 0);
}

// The requests' delay grows to the limit and every final answer resets it;
// the stream's delay is not touched by them, nor reset by its own answers
// (only a healthy stream resets it).
TEST_F(RetryPolicyTest, DelayGrowsToTheLimitAndResetsOnSuccess) {
  for (int i = 0; i < 5; ++i) {
    Handle(orvel::ds::TEMPORARILY_UNAVAILABLE, Cause::kTopicRequest);
    executor_.RunAll();  // each failure comes when its retry runs
  }
  Handle(orvel::ds::SUCCESS, Cause::kTopicRequest);
  Handle(orvel::ds::TEMPORARILY_UNAVAILABLE, Cause::kTopicRequest);
  EXPECT_THAT(RetryDelays(executor_),
              ElementsAre(1000, 2000, 4000, 8000, 8000, 1000));
  for (const FakeTaskExecutor::Posting& posting : executor_.postings()) {
    EXPECT_THAT(posting.location.ToString(),
                HasSubstr("retry_policy.cc:"));
  }
  EXPECT_EQ(Delay(), 0);

  policy_.set_max_retries(-1);
  Handle(orvel::ds::TEMPORARILY_UNAVAILABLE, Cause::kStream);
  executor_.RunAll();
  Handle(orvel::ds::SUCCESS, Cause::kStream);
  EXPECT_EQ(Delay(), 1000);
}

TEST_F(RetryPolicyTest, OfflineWaitResetsTheDelayAndKeepsTheCount) {
  policy_.set_max_retries(-1);
  Handle(orvel::ds::TEMPORARILY_UNAVAILABLE);
  executor_.RunAll();
  ASSERT_EQ(Delay(), 1000);
  notifier_.OnNetworkStatusChange(false);
  ran_.clear();
  Handle(orvel::ds::UNAVAILABLE_WHILE_OFFLINE);
  EXPECT_EQ(Delay(), 0);
  EXPECT_EQ(policy_.retry_count(), 1);
  EXPECT_EQ(policy_.pending(), Pending::kRetry);
  EXPECT_EQ(executor_.pending(), 0u);
  executor_.AdvanceBy(24 * 3600 * 1000);
  notifier_.OnNetworkStatusChange(false);  // still offline: nothing
  EXPECT_THAT(ran_, IsEmpty());
  notifier_.OnNetworkStatusChange(true);
  EXPECT_THAT(ran_, ElementsAre("retry"));
  EXPECT_FALSE(logs_.Contains(LogLevel::kError, "UNAVAILABLE_WHILE_OFFLINE"));
}

TEST_F(RetryPolicyTest, RequestsNeverGiveUp) {
  policy_.set_max_retries(0);
  int retries = 0;
  for (Cause cause : {Cause::kTopicRequest, Cause::kPurge}) {
    for (int i = 0; i < 25; ++i) {
      EXPECT_EQ(policy_.HandleStatus(cause, orvel::ds::INVALID_ARGUMENT,
                                     [&]() -> std::function<void()> {
                                       return [&] { ++retries; };
                                     }),
                Outcome::kRetrying);
      executor_.RunAll();
    }
  }
  EXPECT_EQ(retries, 50);
  EXPECT_EQ(logs_.Count("exceeded maximum number of retries"), 0);
  // Nor do they take the chain's pending retry.
  EXPECT_EQ(policy_.pending(), Pending::kNothing);
}

// The chain's one pending retry, which can be cancelled.
class PendingRetryTest : public RetryPolicyTest {
 protected:
  PendingRetryTest() { policy_.set_max_retries(-1); }
  void HandleWithSlot(Status status, std::function<void()> retry) {
    const Outcome outcome = policy_.HandleStatus(
        Cause::kStream, status, [&retry] { return std::move(retry); });
    if (outcome != Outcome::kRetrying) ran_.push_back(Name(outcome));
  }
  std::function<void()> Retry(const std::string& name) {
    return [this, name] { ran_.push_back(name); };
  }
  bool Pending() const { return policy_.pending() != Pending::kNothing; }
};

TEST_F(PendingRetryTest, ASecondRetryIsCountedButNotScheduled) {
  HandleWithSlot(orvel::ds::TEMPORARILY_UNAVAILABLE, Retry("first"));
  HandleWithSlot(orvel::ds::NETWORK_TRANSPORT_ERROR, Retry("second"));
  HandleWithSlot(orvel::ds::UNAVAILABLE_WHILE_OFFLINE, Retry("third"));
  EXPECT_TRUE(Pending());
  EXPECT_EQ(policy_.retry_count(), 2);
  EXPECT_EQ(Delay(), 1000);
  EXPECT_TRUE(logs_.Contains(
      LogLevel::kError,
      "QMX failed with error NETWORK_TRANSPORT_ERROR, schedule retry"));
  executor_.RunAll();
  EXPECT_THAT(ran_, ElementsAre("first"));
  EXPECT_FALSE(Pending());
  EXPECT_THAT(RetryDelays(executor_), ElementsAre(1000));
}

TEST_F(PendingRetryTest, CancelledOrDestroyedRetriesFreeTheSlot) {
  // Cancelled while it waits on the executor: it does nothing when due.
  HandleWithSlot(orvel::ds::TEMPORARILY_UNAVAILABLE, Retry("cancelled"));
  policy_.CancelPending();
  EXPECT_FALSE(Pending());
  HandleWithSlot(orvel::ds::TEMPORARILY_UNAVAILABLE, Retry("next"));
  executor_.RunAll();
  EXPECT_THAT(ran_, ElementsAre("next"));

  // Destroyed unrun by the host's executor.
  HandleWithSlot(orvel::ds::TEMPORARILY_UNAVAILABLE, Retry("dropped"));
  executor_.DropAll();
  EXPECT_FALSE(Pending());

  // Cancelled while it waits for the network.
  notifier_.OnNetworkStatusChange(false);
  HandleWithSlot(orvel::ds::UNAVAILABLE_WHILE_OFFLINE, Retry("offline"));
  EXPECT_TRUE(Pending());
  policy_.CancelPending();
  notifier_.OnNetworkStatusChange(true);
  EXPECT_THAT(ran_, ElementsAre("next"));
}

TEST_F(PendingRetryTest, ARunningRetryMayAskForTheNextOne) {
  std::function<void()> again = [this, &again] {
    ran_.push_back("again");
    if (ran_.size() < 3) {
      HandleWithSlot(orvel::ds::TEMPORARILY_UNAVAILABLE, again);
    }
  };
  HandleWithSlot(orvel::ds::TEMPORARILY_UNAVAILABLE, again);
  executor_.RunAll();
  EXPECT_THAT(ran_, ElementsAre("again", "again", "again"));
  EXPECT_THAT(RetryDelays(executor_), ElementsAre(1000, 2000, 4000));
}

// The actions that go at once the first time: each cause has one turn,
// given back by a stream that stays open for the start delay (1000 ms here)
// or delivers a notification; without a turn the action waits the growing
// delay as the slot's one pending retry.
class ActionPacingTest : public PendingRetryTest {
 protected:
  // What the policy did with an action, read off what it left behind.
  enum class Acted {
    kAtOnce,   // The action ran.
    kWaits,    // The action is the pending retry, posted.
    kDropped,  // Neither: a pending retry takes its place.
  };

  Acted Act(Turn turn, const std::string& name) {
    const size_t ran = ran_.size();
    const size_t posted = executor_.postings().size();
    policy_.ActAtOnceOrWait(
        turn,
        [&](bool at_once) -> std::function<void()> {
          return Retry(name + (at_once ? "" : " later"));
        },
        [&] {
          // Told before anything is posted.
          postings_when_told_.push_back(executor_.postings().size());
        });
    if (ran_.size() == ran + 1 && ran_.back() == name) {
      EXPECT_EQ(executor_.postings().size(), posted);
      return Acted::kAtOnce;
    }
    EXPECT_EQ(ran_.size(), ran);
    if (executor_.postings().size() == posted + 1) {
      EXPECT_EQ(policy_.pending(), turn == Turn::kDrain ? Pending::kDrain
                                                     : Pending::kAuthError);
      return Acted::kWaits;
    }
    EXPECT_EQ(executor_.postings().size(), posted);
    return Acted::kDropped;
  }
  std::vector<size_t> postings_when_told_;
  std::vector<uint64_t> Delays() const {
    std::vector<uint64_t> result;
    for (const FakeTaskExecutor::Posting& posting : executor_.postings()) {
      result.push_back(posting.delay_ms);
    }
    return result;
  }

  void Hear(StreamHealth::Report report) { policy_.Hear(report); }
};

TEST_F(ActionPacingTest, ActionsGoAtOnceUntilTheyRepeatBeforeAHealthyStream) {
  EXPECT_EQ(Act(Turn::kAuthError, "register 1"), Acted::kAtOnce);
  // The drain has a turn of its own.
  EXPECT_EQ(Act(Turn::kDrain, "reopen 1"), Acted::kAtOnce);
  EXPECT_EQ(Act(Turn::kAuthError, "register 2"), Acted::kWaits);
  // One registration waits already: a second would only postpone it.
  EXPECT_EQ(Act(Turn::kAuthError, "register 3"), Acted::kDropped);
  EXPECT_THAT(ran_, ElementsAre("register 1", "reopen 1"));
  executor_.RunAll();
  EXPECT_THAT(ran_, ElementsAre("register 1", "reopen 1", "register 2 later"));

  // Open for less than the start delay: not healthy, the delay grows.
  Hear(Report::kOpened);
  executor_.AdvanceBy(999);
  Hear(Report::kEnded);
  EXPECT_EQ(Act(Turn::kDrain, "reopen 2"), Acted::kWaits);
  EXPECT_THAT(Delays(), ElementsAre(1000, 2000));
  executor_.RunAll();

  // Open for the start delay: healthy, both turns back, the delay reset.
  Hear(Report::kOpened);
  executor_.AdvanceBy(1000);
  EXPECT_EQ(Act(Turn::kDrain, "reopen 3"), Acted::kAtOnce);
  EXPECT_EQ(Delay(), 0);
  EXPECT_EQ(Act(Turn::kAuthError, "register 4"), Acted::kAtOnce);
  EXPECT_THAT(ran_, ElementsAre("register 1", "reopen 1", "register 2 later",
                                "reopen 2 later", "reopen 3", "register 4"));
  EXPECT_TRUE(logs_.Contains(
      LogLevel::kInfo,
      "No healthy stream since the last authentication error, waiting "
      "1000 ms"));
}

// An action that waits tells first, before anything is posted (an executor
// may run work due at once from inside ScheduleWork); one told from where
// the chain was replaced schedules nothing.
TEST_F(ActionPacingTest, AWaitIsToldBeforeItIsPosted) {
  EXPECT_EQ(Act(Turn::kDrain, "reopen 1"), Acted::kAtOnce);
  EXPECT_THAT(postings_when_told_, IsEmpty());  // at once: nothing to tell
  EXPECT_EQ(Act(Turn::kDrain, "reopen 2"), Acted::kWaits);
  EXPECT_THAT(postings_when_told_, ElementsAre(0u));
  EXPECT_THAT(Delays(), ElementsAre(1000));
  // Dropped for the pending retry: told all the same.
  EXPECT_EQ(Act(Turn::kDrain, "reopen 3"), Acted::kDropped);
  EXPECT_THAT(postings_when_told_, ElementsAre(0u, 1u));

  executor_.RunAll();
  EXPECT_THAT(ran_, ElementsAre("reopen 1", "reopen 2 later"));
}

// A delivery proves the stream at once, but the turns it gives back keep to
// one stream request per start delay: what runs on them waits until the
// start delay has passed since the stream opened.
TEST_F(ActionPacingTest, TurnsGivenBackByADeliveryKeepToTheStartDelay) {
  Hear(Report::kOpened);
  executor_.AdvanceBy(300);
  Hear(Report::kDelivered);
  EXPECT_EQ(Delay(), 0);
  EXPECT_EQ(Act(Turn::kDrain, "reopen"), Acted::kWaits);
  EXPECT_THAT(Delays(), ElementsAre(700));  // not the backoff delay
  EXPECT_EQ(Delay(), 0);
  executor_.AdvanceBy(699);
  EXPECT_THAT(ran_, IsEmpty());
  executor_.AdvanceBy(1);
  EXPECT_THAT(ran_, ElementsAre("reopen later"));

  // Past the start delay, the turn goes at once.
  Hear(Report::kOpened);
  executor_.AdvanceBy(20);
  Hear(Report::kDelivered);
  executor_.AdvanceBy(980);
  EXPECT_EQ(Act(Turn::kAuthError, "register"), Acted::kAtOnce);

  // Taken after a newer stream, the turn counts from that one: from its
  // opening, or from its request while it never opened.
  Hear(Report::kOpened);
  Hear(Report::kDelivered);
  Hear(Report::kEnded);  // failed: its reconnection follows
  executor_.AdvanceBy(1000);
  Hear(Report::kRequested);
  executor_.AdvanceBy(10);
  Hear(Report::kOpened);
  Hear(Report::kEnded);  // drained as it opened
  EXPECT_EQ(Act(Turn::kDrain, "reopen"), Acted::kWaits);
  Hear(Report::kRequested);
  executor_.AdvanceBy(10);
  Hear(Report::kEnded);  // refused
  EXPECT_EQ(Act(Turn::kAuthError, "register"), Acted::kWaits);
  EXPECT_THAT(Delays(), ElementsAre(700, 1000, 990));
}

// The slot holds the newest chain's retry: an action at once cancels what
// waits; a waiting registration replaces a waiting reconnection or
// reopening; and a reopening never replaces a waiting registration.
TEST_F(ActionPacingTest, TheSlotHoldsTheNewestChainsRetry) {
  // A failure's reconnection waits; a drain on its turn reopens at once and
  // the reconnection, due for the stream it replaced, never runs.
  HandleWithSlot(orvel::ds::TEMPORARILY_UNAVAILABLE, Retry("reconnect"));
  EXPECT_EQ(Act(Turn::kDrain, "reopen"), Acted::kAtOnce);
  EXPECT_FALSE(Pending());
  executor_.RunAll();
  EXPECT_THAT(ran_, ElementsAre("reopen"));

  // Without its turn the reopening waits; an authentication error then
  // replaces it with the registration (both turns are used up).
  EXPECT_EQ(Act(Turn::kAuthError, "register"), Acted::kAtOnce);
  EXPECT_EQ(Act(Turn::kDrain, "reopen"), Acted::kWaits);
  EXPECT_EQ(policy_.pending(), Pending::kDrain);
  EXPECT_EQ(Act(Turn::kAuthError, "register"), Acted::kWaits);
  EXPECT_EQ(policy_.pending(), Pending::kAuthError);
  // A drain now, even on a turn that a healthy stream gave back, would
  // reopen with the refused data: the registration stays, the turn too.
  Hear(Report::kOpened);
  Hear(Report::kDelivered);
  executor_.AdvanceBy(1000);
  EXPECT_EQ(Act(Turn::kDrain, "reopen again"), Acted::kDropped);
  HandleWithSlot(orvel::ds::NETWORK_TRANSPORT_ERROR, Retry("reconnect"));
  executor_.RunAll();
  EXPECT_THAT(ran_, ElementsAre("reopen", "register", "register later"));
  EXPECT_EQ(Act(Turn::kDrain, "reopen again"), Acted::kAtOnce);
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#include "invalidations/push_notification_manager.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/base/backoff_timer.h"
#include "client/base/instrumentation.h"
#include "client/base/testing/fake_task_executor.h"
#include "client/common/testing/recording_metrics_delegate.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/network_change_notifier.h"
#include "invalidations/testing/fake_http_client.h"
#include "invalidations/testing/fake_network_delegate.h"
#include "invalidations/testing/log_capture.h"

namespace zerin {
namespace invalidations {
namespace {

using ::orvel::ds::Status;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::zerin::testing::FakeHttpClient;
using ::zerin::testing::FakeNetworkDelegate;
using ::zerin::testing::RecordingMetricsDelegate;
using ::zerin::testing::ReplyWithBody;
using ::zerin::testing::ScopedLogCapture;

constexpr Status kUnknownNumber = static_cast<Status>(9999);

std::string Name(Status status) { return orvel::ds::Status_Name(status); }

// The delays of the retries that the policy posted, in order.
std::vector<uint64_t> RetryDelays(const FakeTaskExecutor& executor) {
  std::vector<uint64_t> delays;
  for (const FakeTaskExecutor::Posting& posting : executor.postings()) {
    if (std::string(posting.location.function) == "HandleStatus") {
      delays.push_back(posting.delay_ms);
    }
  }
  return delays;
}

// ---------------------------------------------------------------------------
// The retry policy on its own: a backoff of 1000 ms doubling up to 8000 ms.

using Cause = internal::Cause;

class RetryPolicyTest : public ::testing::Test {
 protected:
  // Runs the policy once for `cause` and records which closure ran.
  void Handle(Status status, Cause cause = Cause::kRegistration) {
    policy_.HandleStatus(
        cause, status, [this] { ran_.push_back("failure"); },
        [this]() -> std::function<void()> {
          return [this] { ran_.push_back("retry"); };
        },
        [this] { ran_.push_back("success"); });
  }
  int64_t Delay() const { return policy_.backoff_timer().current_ms(); }

  FakeTaskExecutor executor_;
  ScopedLogCapture logs_;
  NetworkChangeNotifier notifier_;
  internal::RetryPolicy policy_{1000, 8000, 2, &executor_, &notifier_};
  std::vector<std::string> ran_;
};

// Every cause has its row; the rows say what the policy does with it.
TEST_F(RetryPolicyTest, TheTableOfCauses) {
  struct Row {
    Cause cause;
    bool counted, stream_pacing, turn;
  };
  const Row rows[] = {
      {Cause::kRegistration, true, true, false},
      {Cause::kStream, true, true, false},
      {Cause::kAcknowledgement, true, true, false},
      {Cause::kOffline, false, true, false},
      {Cause::kAuthError, false, true, true},
      {Cause::kDrain, false, true, true},
      {Cause::kTopicRequest, false, false, false},
      {Cause::kPurge, false, false, false},
  };
  ASSERT_EQ(std::size(rows), static_cast<size_t>(Cause::kCount));
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.cause));
    const internal::RetryRule& rule = internal::RuleFor(row.cause);
    EXPECT_EQ(rule.counted, row.counted);
    EXPECT_EQ(rule.stream_pacing, row.stream_pacing);
    EXPECT_EQ(rule.turn, row.turn);
    // Only the causes of the chain share the one pending retry.
    EXPECT_EQ((rule.yields_waiting & internal::CauseBit(row.cause)) != 0,
              row.stream_pacing);
  }
}

TEST_F(RetryPolicyTest, EachStatusTakesItsPath) {
  struct Case {
    Status status;
    std::optional<bool> online;  // nullopt: nothing reported yet
    std::vector<std::string> ran_at_once;
    std::vector<uint64_t> delays;  // retries posted by the policy
    bool deferred;                 // kept until the next online report
    int64_t count_after;           // counted causes, from a count of 0
    std::string error_line;        // empty: no ERROR line
  };
  const Case cases[] = {
      {orvel::ds::SUCCESS, true, {"success"}, {}, false, 0, ""},
      {orvel::ds::CANCELLED, true, {"success"}, {}, false, 0, ""},
      {orvel::ds::AUTH_ERROR, true, {"failure"}, {}, false, 0, ""},
      {orvel::ds::UNAVAILABLE_WHILE_OFFLINE, std::nullopt, {}, {1000}, false,
       0, ""},
      {orvel::ds::UNAVAILABLE_WHILE_OFFLINE, true, {}, {1000}, false, 0, ""},
      {orvel::ds::UNAVAILABLE_WHILE_OFFLINE, false, {}, {}, true, 0, ""},
      {orvel::ds::TEMPORARILY_UNAVAILABLE, true, {}, {1000}, false, 1,
       "QMX failed with error TEMPORARILY_UNAVAILABLE, schedule retry"},
      {orvel::ds::INVALID_ARGUMENT, false, {}, {1000}, false, 1,
       "QMX failed with error INVALID_ARGUMENT, schedule retry"},
      // A number the enumeration lacks prints as an empty name.
      {kUnknownNumber, true, {}, {1000}, false, 1,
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
      internal::RetryPolicy policy(1000, 8000, 2, &executor, &notifier);
      policy.set_max_retries(-1);
      if (c.online) notifier.OnNetworkStatusChange(*c.online);
      logs_.Clear();
      std::vector<std::string> ran;
      policy.HandleStatus(
          cause, c.status, [&] { ran.push_back("failure"); },
          [&]() -> std::function<void()> {
            return [&] { ran.push_back("retry"); };
          },
          [&] { ran.push_back("success"); });

      EXPECT_EQ(ran, c.ran_at_once);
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
      EXPECT_EQ(ran.size(), c.ran_at_once.size() + c.delays.size());
      notifier.OnNetworkStatusChange(true);
      EXPECT_EQ(ran.size(), c.ran_at_once.size() + c.delays.size() +
                                (c.deferred ? 1 : 0));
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
      if (!ran_.empty() && ran_.back() == "failure") {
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
  EXPECT_EQ(std::count(ran_.begin(), ran_.end(), "failure"), 2);  // AUTH, last
  EXPECT_EQ(ran_.back(), "failure");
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
                HasSubstr("push_notification_manager.cc:"));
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
  EXPECT_EQ(policy_.pending(), Cause::kOffline);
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
      policy_.HandleStatus(
          cause, orvel::ds::INVALID_ARGUMENT, [] { FAIL() << "failure ran"; },
          [&]() -> std::function<void()> {
            return [&] { ++retries; };
          },
          [] { FAIL() << "success ran"; });
      executor_.RunAll();
    }
  }
  EXPECT_EQ(retries, 50);
  EXPECT_EQ(logs_.Count("exceeded maximum number of retries"), 0);
  // Nor do they take the chain's pending retry.
  EXPECT_FALSE(policy_.pending().has_value());
}

// The chain's one pending retry, which can be cancelled.
class RetrySlotTest : public RetryPolicyTest {
 protected:
  RetrySlotTest() { policy_.set_max_retries(-1); }
  void HandleWithSlot(Status status, std::function<void()> retry) {
    policy_.HandleStatus(
        Cause::kStream, status, [this] { ran_.push_back("failure"); },
        [&retry] { return std::move(retry); },
        [this] { ran_.push_back("success"); });
  }
  std::function<void()> Retry(const std::string& name) {
    return [this, name] { ran_.push_back(name); };
  }
  bool Pending() const { return policy_.pending().has_value(); }
};

TEST_F(RetrySlotTest, ASecondRetryIsCountedButNotScheduled) {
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

TEST_F(RetrySlotTest, CancelledOrDestroyedRetriesFreeTheSlot) {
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

TEST_F(RetrySlotTest, ARunningRetryMayAskForTheNextOne) {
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
class ActionPacingTest : public RetrySlotTest {
 protected:
  // What the policy did with an action, read off what it left behind.
  enum class Acted {
    kAtOnce,   // The action ran.
    kWaits,    // The action is the pending retry, posted.
    kDropped,  // Neither: a pending retry takes its place.
  };

  Acted Act(Cause cause, const std::string& name) {
    const size_t ran = ran_.size();
    const size_t posted = executor_.postings().size();
    policy_.ActAtOnceOrWait(
        cause,
        [&](bool at_once) -> std::function<void()> {
          return Retry(name + (at_once ? "" : " later"));
        },
        [&] {
          // Told before anything is posted.
          postings_when_told_.push_back(executor_.postings().size());
          return go_on_after_telling_;
        });
    if (ran_.size() == ran + 1 && ran_.back() == name) {
      EXPECT_EQ(executor_.postings().size(), posted);
      return Acted::kAtOnce;
    }
    EXPECT_EQ(ran_.size(), ran);
    if (executor_.postings().size() == posted + 1) {
      EXPECT_TRUE(policy_.pending() == cause);
      return Acted::kWaits;
    }
    EXPECT_EQ(executor_.postings().size(), posted);
    return Acted::kDropped;
  }
  std::vector<size_t> postings_when_told_;
  bool go_on_after_telling_ = true;
  std::vector<uint64_t> Delays() const {
    std::vector<uint64_t> result;
    for (const FakeTaskExecutor::Posting& posting : executor_.postings()) {
      result.push_back(posting.delay_ms);
    }
    return result;
  }

  internal::StreamHealth& health_ = policy_.health();
};

TEST_F(ActionPacingTest, ActionsGoAtOnceUntilTheyRepeatBeforeAHealthyStream) {
  EXPECT_EQ(Act(Cause::kAuthError, "register 1"), Acted::kAtOnce);
  // The drain has a turn of its own.
  EXPECT_EQ(Act(Cause::kDrain, "reopen 1"), Acted::kAtOnce);
  EXPECT_EQ(Act(Cause::kAuthError, "register 2"), Acted::kWaits);
  // One registration waits already: a second would only postpone it.
  EXPECT_EQ(Act(Cause::kAuthError, "register 3"), Acted::kDropped);
  EXPECT_THAT(ran_, ElementsAre("register 1", "reopen 1"));
  executor_.RunAll();
  EXPECT_THAT(ran_, ElementsAre("register 1", "reopen 1", "register 2 later"));

  // Open for less than the start delay: not healthy, the delay grows.
  health_.Opened();
  executor_.AdvanceBy(999);
  health_.Ended();
  EXPECT_EQ(Act(Cause::kDrain, "reopen 2"), Acted::kWaits);
  EXPECT_THAT(Delays(), ElementsAre(1000, 2000));
  executor_.RunAll();

  // Open for the start delay: healthy, both turns back, the delay reset.
  health_.Opened();
  executor_.AdvanceBy(1000);
  EXPECT_EQ(Act(Cause::kDrain, "reopen 3"), Acted::kAtOnce);
  EXPECT_EQ(Delay(), 0);
  EXPECT_EQ(Act(Cause::kAuthError, "register 4"), Acted::kAtOnce);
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
  EXPECT_EQ(Act(Cause::kDrain, "reopen 1"), Acted::kAtOnce);
  EXPECT_THAT(postings_when_told_, IsEmpty());  // at once: nothing to tell
  EXPECT_EQ(Act(Cause::kDrain, "reopen 2"), Acted::kWaits);
  EXPECT_THAT(postings_when_told_, ElementsAre(0u));
  EXPECT_THAT(Delays(), ElementsAre(1000));
  // Dropped for the pending retry: told all the same.
  EXPECT_EQ(Act(Cause::kDrain, "reopen 3"), Acted::kDropped);
  EXPECT_THAT(postings_when_told_, ElementsAre(0u, 1u));

  policy_.CancelPending();
  go_on_after_telling_ = false;
  EXPECT_EQ(Act(Cause::kDrain, "reopen 4"), Acted::kDropped);
  EXPECT_FALSE(Pending());
  EXPECT_THAT(Delays(), ElementsAre(1000));
  executor_.RunAll();
  EXPECT_THAT(ran_, ElementsAre("reopen 1"));
}

// A delivery proves the stream at once, but the turns it gives back keep to
// one stream request per start delay: what runs on them waits until the
// start delay has passed since the stream opened.
TEST_F(ActionPacingTest, TurnsGivenBackByADeliveryKeepToTheStartDelay) {
  health_.Opened();
  executor_.AdvanceBy(300);
  health_.Delivered();
  EXPECT_EQ(Delay(), 0);
  EXPECT_EQ(Act(Cause::kDrain, "reopen"), Acted::kWaits);
  EXPECT_THAT(Delays(), ElementsAre(700));  // not the backoff delay
  EXPECT_EQ(Delay(), 0);
  executor_.AdvanceBy(699);
  EXPECT_THAT(ran_, IsEmpty());
  executor_.AdvanceBy(1);
  EXPECT_THAT(ran_, ElementsAre("reopen later"));

  // Past the start delay, the turn goes at once.
  health_.Opened();
  executor_.AdvanceBy(20);
  health_.Delivered();
  executor_.AdvanceBy(980);
  EXPECT_EQ(Act(Cause::kAuthError, "register"), Acted::kAtOnce);

  // Taken after a newer stream, the turn counts from that one: from its
  // opening, or from its request while it never opened.
  health_.Opened();
  health_.Delivered();
  health_.Ended();  // failed: its reconnection follows
  executor_.AdvanceBy(1000);
  health_.Requested();
  executor_.AdvanceBy(10);
  health_.Opened();
  health_.Ended();  // drained as it opened
  EXPECT_EQ(Act(Cause::kDrain, "reopen"), Acted::kWaits);
  health_.Requested();
  executor_.AdvanceBy(10);
  health_.Ended();  // refused
  EXPECT_EQ(Act(Cause::kAuthError, "register"), Acted::kWaits);
  EXPECT_THAT(Delays(), ElementsAre(700, 1000, 990));
}

// The slot holds the newest chain's retry: an action at once cancels what
// waits; a waiting registration replaces a waiting reconnection or
// reopening; and a reopening never replaces a waiting registration.
TEST_F(ActionPacingTest, TheSlotHoldsTheNewestChainsRetry) {
  // A failure's reconnection waits; a drain on its turn reopens at once and
  // the reconnection, due for the stream it replaced, never runs.
  HandleWithSlot(orvel::ds::TEMPORARILY_UNAVAILABLE, Retry("reconnect"));
  EXPECT_EQ(Act(Cause::kDrain, "reopen"), Acted::kAtOnce);
  EXPECT_FALSE(Pending());
  executor_.RunAll();
  EXPECT_THAT(ran_, ElementsAre("reopen"));

  // Without its turn the reopening waits; an authentication error then
  // replaces it with the registration (both turns are used up).
  EXPECT_EQ(Act(Cause::kAuthError, "register"), Acted::kAtOnce);
  EXPECT_EQ(Act(Cause::kDrain, "reopen"), Acted::kWaits);
  EXPECT_TRUE(policy_.pending() == Cause::kDrain);
  EXPECT_EQ(Act(Cause::kAuthError, "register"), Acted::kWaits);
  EXPECT_TRUE(policy_.pending() == Cause::kAuthError);
  // A drain now, even on a turn that a healthy stream gave back, would
  // reopen with the refused data: the registration stays, the turn too.
  health_.Opened();
  health_.Delivered();
  executor_.AdvanceBy(1000);
  EXPECT_EQ(Act(Cause::kDrain, "reopen again"), Acted::kDropped);
  HandleWithSlot(orvel::ds::NETWORK_TRANSPORT_ERROR, Retry("reconnect"));
  executor_.RunAll();
  EXPECT_THAT(ran_, ElementsAre("reopen", "register", "register later"));
  EXPECT_EQ(Act(Cause::kDrain, "reopen again"), Acted::kAtOnce);
}

// ---------------------------------------------------------------------------
// The manager over the stream transport and a scripted host.

constexpr char kTokenReply[] = R"({"token": "T1"})";

PushNotificationManagerOptions Options() {
  PushNotificationManagerOptions options;
  options.exponential_backoff_start_ms = 1000;
  options.exponential_backoff_limit_ms = 8000;
  options.exponential_backoff_multiplier = 2;
  return options;
}

QmxAuthData StreamAuthData(const std::string& token) {
  QmxAuthData auth_data;
  auth_data.token.set_value(token);
  auth_data.token.set_creation_time_ms(1);
  return auth_data;
}

// One message of the stream, as a length-prefixed frame.
std::string MessageFrame(const std::string& id, const std::string& topic,
                         const std::string& version) {
  const std::string json = R"([[7,[{"message_id": ")" + id +
                           R"(", "from": ")" + topic +
                           R"(", "data": {"version": ")" + version +
                           R"("}}]]])";
  return std::to_string(json.size()) + "\n" + json;
}

class PushNotificationManagerTest : public ::testing::Test {
 protected:
  PushNotificationManagerTest() { Build(Options()); }

  void Build(const PushNotificationManagerOptions& options) {
    manager_.reset();
    manager_ = std::make_unique<PushNotificationManager>(
        options, &network_, &metrics_, &executor_, &http_);
  }

  void Start(const QmxAuthData& auth_data, int64_t max_retries) {
    manager_->Start(
        auth_data, max_retries,
        [this](Status s, const QmxAuthData& a) {
          events_.push_back("connection " + Name(s) + " " + a.token.value());
        },
        [this](const std::string& topic, int64_t version) {
          events_.push_back("notification " + topic + " " +
                            std::to_string(version));
        },
        [this](Status s) { events_.push_back("failure " + Name(s)); });
  }

  std::function<void(Status)> Record(const std::string& what) {
    return [this, what](Status s) { events_.push_back(what + " " + Name(s)); };
  }

  // Lets the topic requests' pacing pass until the next request goes out.
  void AwaitTopicRequest() {
    const size_t before = http_.size();
    for (int i = 0; i < 60 && http_.size() == before; ++i) {
      executor_.AdvanceBy(1000);
    }
    ASSERT_GT(http_.size(), before);
  }

  // The function names of the reported assertion sites.
  std::vector<std::string> AssertingFunctions() const {
    std::vector<std::string> result;
    for (const Location& site : metrics_.assertions()) {
      result.push_back(site.function);
    }
    return result;
  }

  FakeTaskExecutor executor_;
  ScopedLogCapture logs_;
  FakeHttpClient http_;
  FakeNetworkDelegate network_;
  RecordingMetricsDelegate metrics_;
  std::unique_ptr<PushNotificationManager> manager_;
  std::vector<std::string> events_;
};

TEST_F(PushNotificationManagerTest, ConstructionAssertsOptionsAndListens) {
  EXPECT_EQ(metrics_.assertion_count(), 0u);
  EXPECT_EQ(network_.is_online_calls(), 1);
  EXPECT_EQ(network_.listener_count(), 1u);

  PushNotificationManagerOptions bad;  // backoff unset
  bad.qmx_authorized_entity.clear();
  bad.zvt_stream_base_uri.clear();
  Build(bad);
  EXPECT_EQ(AssertingFunctions(),
            std::vector<std::string>(5, "PushNotificationManager"));
  for (const char* condition :
       {"!options.qmx_authorized_entity.empty()",
        "!options.zvt_stream_base_uri.empty()",
        "options.exponential_backoff_start_ms",
        "options.exponential_backoff_limit_ms",
        "options.exponential_backoff_multiplier"}) {
    EXPECT_EQ(logs_.Count(std::string("Assertion failed: ") + condition), 1)
        << condition;
  }
  // Built all the same, asked about the network, and nothing sent.
  EXPECT_EQ(network_.is_online_calls(), 2);
  EXPECT_EQ(http_.size(), 0u);
  EXPECT_EQ(executor_.postings().size(), 0u);
}

TEST_F(PushNotificationManagerTest, StartAssertionsAndUnsetCallbacks) {
  manager_->Start(StreamAuthData("T0"), 0, nullptr, nullptr, nullptr);
  EXPECT_THAT(AssertingFunctions(), ElementsAre("Start", "Start"));
  EXPECT_EQ(logs_.Count("Assertion failed: on_connection_callback"), 1);
  EXPECT_EQ(logs_.Count("Assertion failed: notification_callback"), 1);
  ASSERT_EQ(http_.size(), 1u);  // the stream, with the reused token

  // Outcomes that find no callback leave an ERROR line, not an exception.
  FakeHttpClient::Request& bind = http_.last();
  bind.SendCode(200);
  EXPECT_TRUE(bind.SendChunk(MessageFrame("m1", "/topics/a", "4")));
  http_.last().Play(ReplyWithBody(200, "{}"));
  bind.Complete(orvel::ds::GENERIC_ERROR);  // limit 0: gives up
  for (const char* line :
       {"No connection callback set, dropping connection status SUCCESS",
        "No notification callback set, dropping version 5",
        "No connection callback set, dropping connection status "
        "GENERIC_ERROR",
        "No failure callback set, dropping failure GENERIC_ERROR"}) {
    EXPECT_TRUE(logs_.Contains(LogLevel::kError, line)) << line;
  }

  // A second Start replaces the limit and the callbacks.
  metrics_.Clear();
  Start(StreamAuthData("T0"), -1);
  EXPECT_THAT(AssertingFunctions(), IsEmpty());  // the earlier ones were empty
  Start(StreamAuthData("T0"), -1);
  EXPECT_THAT(AssertingFunctions(), ElementsAre("Start", "Start"));
  EXPECT_EQ(logs_.Count("Assertion failed: !on_connection_callback_"), 1);
  EXPECT_EQ(logs_.Count("Assertion failed: !notification_callback_"), 1);
}

TEST_F(PushNotificationManagerTest, ReuseOrRegister) {
  // Reusable data: straight to the stream.
  Start(StreamAuthData("T0"), -1);
  ASSERT_EQ(http_.size(), 1u);
  EXPECT_THAT(http_.last().context.url,
              HasSubstr("/zvt/connect/bind?token=T0"));
  EXPECT_TRUE(logs_.Contains(LogLevel::kInfo, "Reusing QMX auth_data"));
  EXPECT_EQ(logs_.Count("Successfully initialized PushNotificationManager."),
            0);

  // Restart registers afresh although the data in use is still valid; the
  // open stream is closed first.
  manager_->Restart();
  EXPECT_TRUE(http_.last().PollCancel());
  http_.QueueReply(ReplyWithBody(200, kTokenReply));
  http_.last().Complete(orvel::ds::CANCELLED);
  ASSERT_EQ(http_.size(), 3u);
  EXPECT_THAT(http_.request(1).context.url,
              HasSubstr("/zvt/connect/subscribe"));
  EXPECT_EQ(logs_.Count("Successfully initialized PushNotificationManager."),
            1);
  EXPECT_THAT(http_.last().context.url, HasSubstr("bind?token=T1"));
  http_.last().SendCode(200);
  EXPECT_THAT(events_, ElementsAre("connection SUCCESS T1"));
  EXPECT_THAT(metrics_.assertion_sites(), IsEmpty());
}

// A registration waiting for the stream to close is replaced by a later call
// and answered with CANCELLED: it obtained nothing, so nothing is connected
// with it and the host hears no outcome of a connection never asked for.
TEST_F(PushNotificationManagerTest, ReplacedRegistrationConnectsNothing) {
  struct Case {
    std::string name;
    std::function<void()> replace;  // called while the stream closes
    std::vector<std::string> events_after_close;
    size_t requests_after_close;
  };
  const Case cases[] = {
      {"purge",
       [this] {
         manager_->PurgeAuthData(StreamAuthData("T0"), Record("purge"));
       },
       {"purge SUCCESS"},
       1},
      {"start with stored data", [this] { Start(StreamAuthData("T0"), -1); },
       {},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Build(Options());
    events_.clear();
    logs_.Clear();
    const size_t first = http_.size();
    Start(StreamAuthData("T0"), -1);
    FakeHttpClient::Request& bind = http_.last();
    bind.SendCode(200);
    manager_->Restart();  // deferred until the stream has closed
    c.replace();
    EXPECT_THAT(events_, ElementsAre("connection SUCCESS T0"));
    EXPECT_TRUE(bind.PollCancel());
    bind.Complete(orvel::ds::CANCELLED);

    std::vector<std::string> expected = {"connection SUCCESS T0"};
    expected.insert(expected.end(), c.events_after_close.begin(),
                    c.events_after_close.end());
    EXPECT_EQ(events_, expected);
    EXPECT_EQ(logs_.Count("Successfully initialized PushNotificationManager."),
              0);
    EXPECT_FALSE(logs_.Contains(LogLevel::kError, "AUTH_ERROR"));
    ASSERT_EQ(http_.size() - first, c.requests_after_close);
    if (c.requests_after_close == 2) {
      EXPECT_THAT(http_.last().context.url, HasSubstr("bind?token=T0"));
    }
    EXPECT_EQ(executor_.pending(), 0u);
  }
}

// A token request that the host itself cancels (at shutdown, say) gives no
// registration: nothing is connected and no request follows.
TEST_F(PushNotificationManagerTest, HostCancelledRegistrationStops) {
  Start(QmxAuthData(), -1);
  ASSERT_EQ(http_.size(), 1u);
  http_.last().Complete(orvel::ds::CANCELLED);
  EXPECT_EQ(http_.size(), 1u);
  EXPECT_THAT(events_, IsEmpty());
  EXPECT_EQ(executor_.pending(), 0u);
  EXPECT_FALSE(logs_.Contains(LogLevel::kError, "auth data is not valid"));
}

TEST_F(PushNotificationManagerTest, RestartBeforeStartGivesUpAtOnce) {
  // No Start: the limit is 0 and no callback is set.
  manager_->Restart();
  EXPECT_THAT(AssertingFunctions(), ElementsAre("Restart", "Restart"));
  EXPECT_EQ(logs_.Count("Assertion failed: on_connection_callback_"), 1);
  EXPECT_EQ(logs_.Count("Assertion failed: notification_callback_"), 1);
  ASSERT_EQ(http_.size(), 1u);
  http_.last().Play(ReplyWithBody(500, "busy"));  // INVALID_ARGUMENT, counted
  EXPECT_TRUE(logs_.Contains(LogLevel::kError,
                             "QMX failed with error INVALID_ARGUMENT and "
                             "exceeded maximum number of retries (0), stop"));
  EXPECT_TRUE(logs_.Contains(
      LogLevel::kError,
      "No failure callback set, dropping failure INVALID_ARGUMENT"));
  EXPECT_EQ(executor_.pending(), 0u);
}

TEST_F(PushNotificationManagerTest, DeliveryFollowsTheAcknowledgement) {
  Start(StreamAuthData("T0"), -1);
  FakeHttpClient::Request& bind = http_.last();
  bind.SendCode(200);
  struct Case {
    FakeHttpClient::Reply ack;
    bool delivered;
  };
  const Case cases[] = {
      {ReplyWithBody(200, "{}"), true},
      // Cancelled by the host: delivered all the same.
      {ReplyWithBody(0, "", orvel::ds::CANCELLED), true},
      {ReplyWithBody(503, "busy"), false},
  };
  int version = 0;
  for (const Case& c : cases) {
    events_.clear();
    ++version;
    // Each its own message: one id handed on is not handed on again.
    ASSERT_TRUE(bind.SendChunk(MessageFrame(
        "m" + std::to_string(version), "/topics/a", std::to_string(version))));
    http_.last().Play(c.ack);
    if (c.delivered) {
      EXPECT_THAT(events_, ElementsAre("notification /topics/a " +
                                       std::to_string(version + 1)));
    } else {
      EXPECT_THAT(events_, IsEmpty());
    }
  }
  // The failed acknowledgement schedules a reconnection, which closes the
  // stream that is still open and opens a new one.
  EXPECT_THAT(RetryDelays(executor_), ElementsAre(1000));
  const size_t before = http_.size();
  executor_.AdvanceBy(1000);
  EXPECT_TRUE(bind.PollCancel());
  bind.Complete(orvel::ds::CANCELLED);
  ASSERT_EQ(http_.size(), before + 1);
  EXPECT_THAT(http_.last().context.url, HasSubstr("bind?token=T0"));
}

// The host may start the manager again from inside its notification
// callback, which replaces the callback that is running: the running one must
// stay alive until it returns (its captures are read after the Start).
TEST_F(PushNotificationManagerTest, NotificationCallbackMayStartAgain) {
  const std::string tag(64, 'x');  // on the heap, so a freed capture shows
  std::string seen;
  manager_->Start(
      StreamAuthData("T0"), -1, [](Status, const QmxAuthData&) {},
      [this, tag, &seen](const std::string& topic, int64_t) {
        Start(StreamAuthData("T0"), -1);
        seen = tag + " " + topic;
      },
      [](Status) {});
  FakeHttpClient::Request& bind = http_.last();
  bind.SendCode(200);
  ASSERT_TRUE(bind.SendChunk(MessageFrame("m", "/topics/a", "1")));
  http_.last().Play(ReplyWithBody(200, "{}"));
  EXPECT_EQ(seen, tag + " /topics/a");
}

TEST_F(PushNotificationManagerTest, TopicRequests) {
  manager_->SubscribeToMyOrvel("", "sub", Record("mine"));
  EXPECT_THAT(AssertingFunctions(), ElementsAre("SubscribeToMyOrvel"));
  EXPECT_EQ(logs_.Count("Assertion failed: !access_token.empty()"), 1);
  AwaitTopicRequest();
  ASSERT_EQ(http_.size(), 1u);
  EXPECT_EQ(http_.last().body, "{'public_topic_name': 'Orvel'}");

  // A failure the policy retries never reaches the callback, not even a
  // malformed reply; the retry repeats the same call.
  http_.last().Play(ReplyWithBody(400, "bad"));
  AwaitTopicRequest();
  http_.last().Play(ReplyWithBody(200, "not json"));
  AwaitTopicRequest();
  EXPECT_THAT(events_, IsEmpty());
  ASSERT_EQ(http_.size(), 3u);
  EXPECT_EQ(metrics_.assertion_count(), 3u);  // asserted again on each retry
  http_.last().Play(ReplyWithBody(200, "{}"));
  EXPECT_THAT(events_, ElementsAre("mine SUCCESS"));

  metrics_.Clear();
  events_.clear();
  manager_->SubscribeToTeamOrvel("at", "sub", "42", Record("team"));
  AwaitTopicRequest();
  http_.last().Play(ReplyWithBody(200, "{}"));
  EXPECT_EQ(http_.last().body,
            "{'public_topic_name': 'team-orvel-42', 'is_public': true}");
  manager_->UnsubscribeFromTeamOrvel("at", "sub", "", Record("leave"));
  EXPECT_THAT(AssertingFunctions(), ElementsAre("UnsubscribeFromTeamOrvel"));
  EXPECT_EQ(logs_.Count("Assertion failed: !team_orvel_id.empty()"), 1);
  AwaitTopicRequest();
  EXPECT_THAT(http_.last().context.url,
              HasSubstr("/rel/topics/team-orvel-?"));
  http_.last().Play(ReplyWithBody(401, "denied"));  // AUTH_ERROR is reported
  EXPECT_THAT(events_, ElementsAre("team SUCCESS", "leave AUTH_ERROR"));
}

TEST_F(PushNotificationManagerTest, LateCallbacksAfterDestructionDoNothing) {
  Start(StreamAuthData("T0"), -1);
  network_.SetOnline(false);
  http_.last().Complete(orvel::ds::UNAVAILABLE_WHILE_OFFLINE);  // waits
  manager_->PurgeAuthData(StreamAuthData("T0"), Record("purge"));
  EXPECT_THAT(events_, ElementsAre("connection UNAVAILABLE_WHILE_OFFLINE T0",
                                   "purge SUCCESS"));
  manager_->SubscribeToMyOrvel("at", "sub", Record("mine"));
  AwaitTopicRequest();
  http_.last().Play(ReplyWithBody(500, "later"));  // a retry is posted
  ASSERT_EQ(RetryDelays(executor_).size(), 1u);
  const size_t requests = http_.size();

  manager_.reset();
  // A careless host still reports connectivity and runs the queued retry.
  network_.SetOnline(true);
  executor_.RunAll();
  EXPECT_EQ(http_.size(), requests);
  EXPECT_THAT(events_, ElementsAre("connection UNAVAILABLE_WHILE_OFFLINE T0",
                                   "purge SUCCESS"));
}

}  // namespace
}  // namespace invalidations
}  // namespace zerin

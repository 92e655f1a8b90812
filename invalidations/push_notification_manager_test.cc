#include "invalidations/push_notification_manager.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

std::string Name(Status status) { return orvel::ds::Status_Name(status); }

// The delays of the retries that the policy posted after a failure, in
// order. Every posting must come from one of the functions a host sees the
// module post from (the policy's two, and the topic requests' pacing), so
// that a renamed one fails here instead of leaving the list empty.
std::vector<uint64_t> RetryDelays(const FakeTaskExecutor& executor) {
  std::vector<uint64_t> delays;
  for (const FakeTaskExecutor::Posting& posting : executor.postings()) {
    const std::string function = posting.location.function;
    EXPECT_THAT(function, ::testing::AnyOf("HandleStatus", "ActAtOnceOrWait",
                                           "GetTokenInternal"))
        << "a posting from " << posting.location.ToString();
    if (function == "HandleStatus") delays.push_back(posting.delay_ms);
  }
  return delays;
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

// A host call made from the report of a host call's soft assertion (a
// second Start reports two) waits for that call's work, then runs: the
// Restart asked from inside it is the newest, and wins.
TEST_F(PushNotificationManagerTest, ACallFromAnAssertionReportWaitsForTheCall) {
  Start(StreamAuthData("T0"), -1);
  ASSERT_EQ(http_.size(), 1u);  // the stream, with the reused token
  bool restarted = false;
  metrics_.set_on_assertion([this, &restarted](const Location&) {
    if (std::exchange(restarted, true)) return;
    manager_->Restart();
    // Not yet: the Start's work is still running.
    EXPECT_EQ(http_.size(), 1u);
  });
  Start(StreamAuthData("T0"), -1);
  metrics_.set_on_assertion(nullptr);
  EXPECT_TRUE(restarted);
  EXPECT_THAT(AssertingFunctions(), ElementsAre("Start", "Start"));
  // The Start closed the stream to reuse the token; the Restart, run after
  // it, registers afresh once that stream has closed.
  ASSERT_EQ(http_.size(), 1u);
  ASSERT_TRUE(http_.last().PollCancel());
  http_.last().Complete(orvel::ds::CANCELLED);
  ASSERT_EQ(http_.size(), 2u);
  EXPECT_THAT(http_.last().context.url, HasSubstr("/zvt/connect/subscribe"));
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

// A stream that opens after the manager gave it up is no news to a host that
// believes a stream open: here the reopening at once after a drain, given up
// when the drained stream's acknowledgement is refused as unauthorized, and
// then the open stream answered a second time.
TEST_F(PushNotificationManagerTest, AStreamGivenUpOrAnsweredAgainIsNoNews) {
  Start(StreamAuthData("T0"), -1);
  http_.last().SendCode(200);
  // A refusal as unauthorized uses the registration's turn: T1 follows.
  ASSERT_TRUE(http_.last().SendChunk(MessageFrame("m1", "/topics/a", "1")));
  FakeHttpClient::Request& first_ack = http_.last();
  first_ack.Play(ReplyWithBody(401, ""));
  http_.QueueReply(ReplyWithBody(200, kTokenReply));
  ASSERT_TRUE(http_.request(0).PollCancel());
  http_.request(0).Complete(orvel::ds::CANCELLED);
  FakeHttpClient::Request& t1 = http_.last();
  ASSERT_THAT(t1.context.url, HasSubstr("bind?token=T1"));
  t1.SendCode(200);
  EXPECT_THAT(events_, ElementsAre("connection SUCCESS T0",
                                   "notification /topics/a 2",
                                   "connection AUTH_ERROR T0",
                                   "connection SUCCESS T1"));
  events_.clear();

  // A message on T1, then a drain: reopened at once (the drain's turn).
  ASSERT_TRUE(t1.SendChunk(MessageFrame("m2", "/topics/a", "2")));
  FakeHttpClient::Request& second_ack = http_.last();
  t1.Complete();
  FakeHttpClient::Request& reopened = http_.last();
  ASSERT_THAT(reopened.context.url, HasSubstr("bind?token=T1"));
  // The drained stream's acknowledgement is refused: the fresh
  // registration has no turn left and waits; the reopening is given up.
  second_ack.Play(ReplyWithBody(401, ""));
  EXPECT_THAT(events_, ElementsAre("notification /topics/a 3"));
  reopened.SendCode(200);
  reopened.SendCode(200);
  EXPECT_THAT(events_, ElementsAre("notification /topics/a 3"));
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

#include "invalidations/channel/qmx.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/base/instrumentation.h"
#include "client/base/testing/fake_task_executor.h"
#include "client/base/testing/recording_instrumentation_provider.h"
#include "client/common/testing/recording_metrics_delegate.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/testing/fake_http_client.h"
#include "invalidations/testing/fake_network_delegate.h"
#include "invalidations/testing/fake_qmx_implementation.h"
#include "invalidations/testing/log_capture.h"
#include "zerin/quasel/zvt/connection/v1alpha1/connection_api.pb.h"
#include "zerin/rpc/stream_body.pb.h"

namespace zerin {
namespace invalidations {
namespace {

using orvel::ds::AUTH_ERROR;
using orvel::ds::CANCELLED;
using orvel::ds::INVALID_ARGUMENT;
using orvel::ds::Status;
using orvel::ds::SUCCESS;
using orvel::ds::TEMPORARILY_UNAVAILABLE;
using State = QMX::State;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeHttpClient;

// Log lines and assertion reports of the code under test, without prefixes.
class LogCapture {
 public:
  LogCapture()
      : provider_(
            std::make_shared<testing::RecordingInstrumentationProvider>()) {
    // Before any site of the channel is built: FINE lines print too.
    AddFileLogLevel("qmx", static_cast<int>(LogLevel::kFine));
    Instrumentation::Initialize(provider_);
  }
  ~LogCapture() { Instrumentation::Initialize(nullptr); }

  // Messages, each prefixed with its level name, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& line : provider_->lines()) {
      // The prefix ends with the function name and one space.
      const std::string& text = line.line;
      std::string message =
          text.substr(text.find(' ', text.find("] ") + 2) + 1);
      messages.push_back(std::string(LogLevelName(static_cast<int>(
                             line.level))) +
                         " " + message);
    }
    return messages;
  }
  bool Has(const std::string& text) const {
    return provider_->HasLineContaining(text);
  }
  void Clear() { provider_->Clear(); }

 private:
  std::shared_ptr<testing::RecordingInstrumentationProvider> provider_;
};

// Records each call of a continuation.
struct Calls {
  std::vector<Status> statuses;
  std::vector<QmxAuthData> auth_data;
  std::vector<std::string> deliveries;  // see Handler
  std::vector<uint64_t> streams;        // the stream of each delivery
  int drains = 0;
  std::function<void()> after_drain;

  QMX::InitializeCallback Initialize() {
    return [this](Status status, const QmxAuthData& data) {
      statuses.push_back(status);
      auth_data.push_back(data);
    };
  }
  QMX::StatusCallback OnStatus() {
    return [this](Status status) { statuses.push_back(status); };
  }
  // Counts the drains and runs `after_drain` (if set) for each.
  QMX::DrainHandler OnDrain() {
    return [this] {
      ++drains;
      if (after_drain) after_drain();
    };
  }
  // Each acknowledgement's end: "STATUS", then " topic change_log" for each
  // message handed on with it.
  QMX::NotificationHandler Handler() {
    return [this](Status status, uint64_t stream,
                  absl::Span<const QMX::Notification> handed_on) {
      streams.push_back(stream);
      std::string delivery = orvel::ds::Status_Name(status);
      for (const QMX::Notification& n : handed_on) {
        delivery += " " + n.topic + " " + std::to_string(n.change_log);
      }
      deliveries.push_back(delivery);
    };
  }
};

// A channel over a scripted transport of its own, for tables whose rows
// each need a fresh one.
struct ScriptedChannel {
  FakeQmxImplementation* const fake = new FakeQmxImplementation;  // qmx's
  FakeTaskExecutor executor;
  testing::FakeNetworkDelegate network;
  testing::RecordingMetricsDelegate metrics;
  QMX qmx{ZVT_STREAM, std::unique_ptr<internal::QmxImplementation>(fake),
          "1234",     "https://topics.invalid",
          &network,   &metrics,
          &executor,  nullptr,
          std::make_shared<internal::HostQueue>()};
};

class QmxTest : public ::testing::Test {
 protected:
  QmxTest() {
    auto transport = std::make_unique<FakeQmxImplementation>();
    fake_ = transport.get();
    qmx_ = std::make_unique<QMX>(ZVT_STREAM, std::move(transport), "1234",
                                 "https://topics.invalid", &network_,
                                 &metrics_, &executor_, nullptr,
                                 std::make_shared<internal::HostQueue>());
    log_.Clear();
  }

  // Initialized and connected with token `token`; logs and calls cleared.
  void ConnectWithToken(const std::string& token) {
    qmx_->Connect(FakeQmxImplementation::AuthData(token),
                  connection_.OnStatus(), notifications_.Handler(),
                  connection_.OnDrain());
    fake_->Connected(fake_->connect_calls().size() - 1, SUCCESS);
    ASSERT_EQ(qmx_->state(), State::kConnected);
    connection_.statuses.clear();
    log_.Clear();
  }
  size_t LastStream() const { return fake_->connect_calls().size() - 1; }

  LogCapture log_;
  FakeTaskExecutor executor_;
  testing::FakeNetworkDelegate network_;
  testing::RecordingMetricsDelegate metrics_;
  FakeQmxImplementation* fake_;
  std::unique_ptr<QMX> qmx_;
  Calls connection_;
  Calls notifications_;
};

// --- Transport choice -------------------------------------------------------

TEST(QmxTransportChoiceTest, ChoosesByTypeAndFallsBackToStream) {
  struct Case {
    int type;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {ZVT_STREAM, {"INFO Using ZVT Stream implementation."}},
      {ZVT_CONNECTION, {"INFO Using ZVT Connection implementation."}},
      {UNKNOWN_QMX_IMPLEMENTATION_TYPE,
       {"INFO QMX implementation unknown, defaulting to ZVT Stream.",
        "INFO Using ZVT Stream implementation."}},
      {7,
       {"INFO QMX implementation unknown, defaulting to ZVT Stream.",
        "INFO Using ZVT Stream implementation."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    LogCapture log;
    FakeTaskExecutor executor;
    testing::FakeNetworkDelegate network;
    testing::RecordingMetricsDelegate metrics;
    QMX qmx(static_cast<QmxImplementationType>(c.type), "key", "app", "1234",
            "https://stream.invalid", "https://connection.invalid",
            "https://checkin.invalid", "https://register.invalid", 604800,
            "https://topics.invalid", &network, &metrics, &executor, nullptr,
            std::make_shared<internal::HostQueue>());
    // The choice is logged first, then the topic requests' pacing.
    std::vector<std::string> lines = c.lines;
    lines.push_back(
        "INFO TokenBucket initialized with max_bucket_size of 1, with each "
        "request requiring 11.111111 tokens");
    EXPECT_EQ(log.Messages(), lines);
    EXPECT_TRUE(log.Has(":QMX Using ZVT"));  // Logged by the constructor.
    EXPECT_EQ(metrics.assertion_count(), 0u);
    EXPECT_EQ(qmx.state(), State::kUninitialized);
    // The stream transport accepts a bare token; the connection transport
    // also needs device credentials.
    EXPECT_EQ(qmx.CanReuseAuthData(FakeQmxImplementation::AuthData("t")),
              c.type != ZVT_CONNECTION);
  }
}

// --- Initialise, connect, purge ---------------------------------------------

TEST_F(QmxTest, NormalLifeReportsEachStep) {
  Calls init;
  qmx_->Initialize(QmxAuthData(), init.Initialize());
  EXPECT_EQ(qmx_->state(), State::kInitializing);
  ASSERT_EQ(fake_->initialize_calls().size(), 1u);

  const QmxAuthData registered = FakeQmxImplementation::AuthData("secret-tok");
  fake_->CompleteInitialize(0, SUCCESS, registered);
  EXPECT_EQ(qmx_->state(), State::kInitialized);
  EXPECT_THAT(init.statuses, ElementsAre(SUCCESS));
  EXPECT_EQ(init.auth_data[0], registered);

  qmx_->Connect(registered, connection_.OnStatus(), notifications_.Handler(),
                connection_.OnDrain());
  EXPECT_EQ(qmx_->state(), State::kConnecting);
  ASSERT_EQ(fake_->connect_calls().size(), 1u);
  EXPECT_EQ(fake_->connect(0).auth_data, registered);
  EXPECT_FALSE(fake_->ShouldDisconnect(0));
  EXPECT_THAT(connection_.statuses, IsEmpty());

  fake_->Connected(0, SUCCESS);
  EXPECT_EQ(qmx_->state(), State::kConnected);
  EXPECT_THAT(connection_.statuses, ElementsAre(SUCCESS));
  EXPECT_THAT(log_.Messages(),
              ElementsAre("INFO QMX successfully initiated.",
                          "INFO QMX successfully connected.",
                          "FINE QMX token = <redacted, 10 bytes>"));
  EXPECT_FALSE(log_.Has("secret-tok"));
  // The registration's answer and the stream's response code each have a
  // handler of their own, which the log sites name.
  EXPECT_TRUE(log_.Has(":OnInitialized QMX successfully initiated."));
  EXPECT_TRUE(log_.Has(":OnResponseCode QMX successfully connected."));
  EXPECT_EQ(metrics_.assertion_count(), 0u);
}

TEST_F(QmxTest, InitializeFailureLeavesUninitialized) {
  Calls init;
  qmx_->Initialize(QmxAuthData(), init.Initialize());
  QmxAuthData partial = FakeQmxImplementation::AuthData("");
  partial.credentials.set_client_id("device");
  fake_->CompleteInitialize(0, TEMPORARILY_UNAVAILABLE, partial);
  EXPECT_EQ(qmx_->state(), State::kUninitialized);
  EXPECT_THAT(init.statuses, ElementsAre(TEMPORARILY_UNAVAILABLE));
  EXPECT_EQ(init.auth_data[0], partial);
  EXPECT_THAT(log_.Messages(),
              ElementsAre("ERROR QMX initialize failure: "
                          "TEMPORARILY_UNAVAILABLE"));
}

TEST_F(QmxTest, ConnectWithRefusedAuthDataFailsWithoutTransport) {
  qmx_->Connect(QmxAuthData(), connection_.OnStatus(),
                notifications_.Handler(), connection_.OnDrain());
  EXPECT_THAT(fake_->connect_calls(), IsEmpty());
  EXPECT_EQ(qmx_->state(), State::kInitialized);
  EXPECT_THAT(connection_.statuses, ElementsAre(AUTH_ERROR));
  EXPECT_THAT(log_.Messages(),
              ElementsAre("ERROR QMX connect failure: auth data is not valid",
                          "ERROR QMX connection error: AUTH_ERROR"));
  EXPECT_EQ(metrics_.assertion_count(), 0u);
}

TEST_F(QmxTest, RefusedResponseCodeIsLoggedAndTheEndIsReported) {
  qmx_->Connect(FakeQmxImplementation::AuthData("t"), connection_.OnStatus(),
                notifications_.Handler(), connection_.OnDrain());
  fake_->Connected(0, AUTH_ERROR);
  EXPECT_EQ(qmx_->state(), State::kConnecting);
  EXPECT_THAT(connection_.statuses, IsEmpty());

  fake_->Error(0, AUTH_ERROR);
  EXPECT_EQ(qmx_->state(), State::kInitialized);
  EXPECT_THAT(connection_.statuses, ElementsAre(AUTH_ERROR));
  EXPECT_THAT(log_.Messages(),
              ElementsAre("ERROR QMX connect failure: AUTH_ERROR",
                          "ERROR QMX connection error: AUTH_ERROR"));
}

TEST_F(QmxTest, InitializeWhileConnectedDisconnectsFirst) {
  ConnectWithToken("t1");
  Calls init;
  qmx_->Initialize(QmxAuthData(), init.Initialize());
  EXPECT_EQ(qmx_->state(), State::kDisconnecting);
  EXPECT_TRUE(fake_->ShouldDisconnect(0));
  EXPECT_THAT(fake_->initialize_calls(), IsEmpty());

  // The host cancels the stream and reports its end.
  fake_->Error(0, CANCELLED);
  EXPECT_EQ(qmx_->state(), State::kInitializing);
  EXPECT_EQ(fake_->initialize_calls().size(), 1u);
  EXPECT_THAT(connection_.statuses, IsEmpty());
  EXPECT_THAT(log_.Messages(),
              ElementsAre("INFO Signaling QMX connection to disconnect",
                          "INFO QMX connection successfully disconnected, "
                          "running callback"));
  EXPECT_TRUE(log_.Has(":CloseStream Signaling"));
  EXPECT_TRUE(log_.Has(":OnConnectError QMX connection successfully"));
  EXPECT_EQ(metrics_.assertion_count(), 0u);
}

// An operation waiting for the stream's close is replaced by a newer one,
// and hears CANCELLED; a deletion is never replaced: it is sent once the
// stream has closed, and the newest operation runs after its answer.
TEST_F(QmxTest, ReplacedWaitingOperationReportsCancelledADeletionIsSent) {
  ConnectWithToken("t1");
  Calls purge;
  Calls init;
  Calls reconnect;
  qmx_->PurgeAuthData(FakeQmxImplementation::AuthData("t1"), purge.OnStatus());
  qmx_->Initialize(FakeQmxImplementation::AuthData("old"), init.Initialize());
  EXPECT_THAT(purge.statuses, IsEmpty());
  qmx_->Connect(FakeQmxImplementation::AuthData("t2"), reconnect.OnStatus(),
                notifications_.Handler(), connection_.OnDrain());
  EXPECT_THAT(init.statuses, ElementsAre(CANCELLED));
  EXPECT_EQ(init.auth_data[0], FakeQmxImplementation::AuthData("old"));

  fake_->Error(0, CANCELLED);
  // The deletion first; then only the newest operation.
  ASSERT_EQ(fake_->purge_calls().size(), 1u);
  EXPECT_EQ(fake_->connect_calls().size(), 1u);
  fake_->CompletePurge(0, SUCCESS);
  EXPECT_THAT(purge.statuses, ElementsAre(SUCCESS));
  EXPECT_THAT(fake_->initialize_calls(), IsEmpty());
  ASSERT_EQ(fake_->connect_calls().size(), 2u);
  EXPECT_EQ(fake_->connect(1).auth_data, FakeQmxImplementation::AuthData("t2"));
  fake_->Connected(1, SUCCESS);
  EXPECT_THAT(reconnect.statuses, ElementsAre(SUCCESS));
  EXPECT_THAT(connection_.statuses, IsEmpty());
}

// The channel does not reopen a drained stream itself: its caller does, at
// from the drain continuation, an event of its own, or later.
TEST_F(QmxTest, DrainIsHandedToTheCaller) {
  ConnectWithToken("t1");
  const auto reconnect = [this] {
    qmx_->Connect(FakeQmxImplementation::AuthData("t1"),
                  connection_.OnStatus(), notifications_.Handler(),
                  connection_.OnDrain());
  };
  connection_.after_drain = [this, reconnect] {
    EXPECT_EQ(qmx_->state(), State::kInitialized);
    reconnect();
  };
  fake_->Drain(0);
  EXPECT_EQ(connection_.drains, 1);
  EXPECT_EQ(qmx_->state(), State::kConnecting);
  ASSERT_EQ(fake_->connect_calls().size(), 2u);
  EXPECT_EQ(fake_->connect(1).auth_data, FakeQmxImplementation::AuthData("t1"));
  fake_->Connected(1, SUCCESS);
  EXPECT_EQ(qmx_->state(), State::kConnected);
  // Every stream that opens is reported; the caller knows which it reopened.
  EXPECT_THAT(connection_.statuses, ElementsAre(SUCCESS));
  EXPECT_THAT(log_.Messages(),
              ElementsAre("INFO QMX connection drained, re-connecting",
                          "INFO QMX successfully connected.",
                          "FINE QMX token = <redacted, 2 bytes>"));

  // A caller that waits leaves the channel without a stream; its later
  // Connect starts from there, and a failure to reopen reaches it.
  connection_.after_drain = nullptr;
  fake_->Drain(1);
  EXPECT_EQ(connection_.drains, 2);
  EXPECT_EQ(qmx_->state(), State::kInitialized);
  EXPECT_EQ(fake_->connect_calls().size(), 2u);
  reconnect();
  EXPECT_EQ(qmx_->state(), State::kConnecting);
  fake_->Error(2, TEMPORARILY_UNAVAILABLE);
  EXPECT_THAT(connection_.statuses,
              ElementsAre(SUCCESS, TEMPORARILY_UNAVAILABLE));
  EXPECT_EQ(metrics_.assertion_count(), 0u);
}

TEST_F(QmxTest, DrainWhileDisconnectingRunsTheWaitingOperation) {
  ConnectWithToken("t1");
  Calls init;
  qmx_->Initialize(QmxAuthData(), init.Initialize());
  fake_->Drain(0);
  EXPECT_EQ(fake_->connect_calls().size(), 1u);
  EXPECT_EQ(fake_->initialize_calls().size(), 1u);
  EXPECT_EQ(qmx_->state(), State::kInitializing);
  EXPECT_FALSE(log_.Has("re-connecting"));
  EXPECT_EQ(connection_.drains, 0);
  EXPECT_EQ(metrics_.assertion_count(), 0u);
}

TEST_F(QmxTest, ResponseCodeWhileDisconnectingIsIgnoredSilently) {
  qmx_->Connect(FakeQmxImplementation::AuthData("t"), connection_.OnStatus(),
                notifications_.Handler(), connection_.OnDrain());
  Calls init;
  qmx_->Initialize(QmxAuthData(), init.Initialize());
  log_.Clear();
  fake_->Connected(0, SUCCESS);
  EXPECT_EQ(qmx_->state(), State::kDisconnecting);
  EXPECT_THAT(log_.Messages(), IsEmpty());
  EXPECT_THAT(connection_.statuses, IsEmpty());
}

// Each event of the live stream in each state the stream lives through:
// where it leaves the channel, what the caller and the log hear, and which
// event comes out of turn (a clean end before the response code), reported
// from its handler before it is handled all the same. A refusal as
// unauthorized is heard wherever the stream ends, before what waited for a
// stream closed on request runs.
TEST(QmxStreamEventTest, EachEventInEachStreamState) {
  enum Event { kResponseOk, kResponseFailed, kDrain, kError, kRefused };
  struct Case {
    State state;
    Event event;
    State next;                       // once the drain continuation returned
    std::vector<Status> on_connection;
    int drains;
    std::vector<std::string> log;
    bool reported;                    // a soft assertion of OnConnectDrain
  };
  const std::vector<std::string> connected = {
      "INFO QMX successfully connected.",
      "FINE QMX token = <redacted, 1 bytes>"};
  const std::vector<std::string> disconnected = {
      "INFO QMX connection successfully disconnected, running callback"};
  const Case cases[] = {
      {State::kConnecting, kResponseOk, State::kConnected, {SUCCESS}, 0,
       connected, false},
      {State::kConnecting, kResponseFailed, State::kConnecting, {}, 0,
       {"ERROR QMX connect failure: TEMPORARILY_UNAVAILABLE"}, false},
      {State::kConnecting, kDrain, State::kInitialized, {}, 1,
       {"ERROR Assertion failed: state_ == State::kConnected",
        "INFO QMX connection drained, re-connecting"},
       true},
      {State::kConnecting, kError, State::kInitialized,
       {TEMPORARILY_UNAVAILABLE}, 0,
       {"ERROR QMX connection error: TEMPORARILY_UNAVAILABLE"}, false},
      {State::kConnecting, kRefused, State::kInitialized, {AUTH_ERROR}, 0,
       {"ERROR QMX connection error: AUTH_ERROR"}, false},
      // A second response code is taken as it comes.
      {State::kConnected, kResponseOk, State::kConnected, {SUCCESS}, 0,
       connected, false},
      {State::kConnected, kResponseFailed, State::kConnected, {}, 0,
       {"ERROR QMX connect failure: TEMPORARILY_UNAVAILABLE"}, false},
      {State::kConnected, kDrain, State::kInitialized, {}, 1,
       {"INFO QMX connection drained, re-connecting"}, false},
      {State::kConnected, kError, State::kInitialized,
       {TEMPORARILY_UNAVAILABLE}, 0,
       {"ERROR QMX connection error: TEMPORARILY_UNAVAILABLE"}, false},
      {State::kConnected, kRefused, State::kInitialized, {AUTH_ERROR}, 0,
       {"ERROR QMX connection error: AUTH_ERROR"}, false},
      // The waiting registration goes out once the stream has ended.
      {State::kDisconnecting, kResponseOk, State::kDisconnecting, {}, 0, {},
       false},
      {State::kDisconnecting, kResponseFailed, State::kDisconnecting, {}, 0,
       {}, false},
      {State::kDisconnecting, kDrain, State::kInitializing, {}, 0,
       disconnected, false},
      {State::kDisconnecting, kError, State::kInitializing, {}, 0,
       disconnected, false},
      {State::kDisconnecting, kRefused, State::kInitializing, {AUTH_ERROR}, 0,
       {"INFO QMX connection closed on request was refused: AUTH_ERROR",
        disconnected[0]},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.state)) + " " +
                 std::to_string(c.event));
    LogCapture log;
    FakeTaskExecutor executor;
    testing::FakeNetworkDelegate network;
    testing::RecordingMetricsDelegate metrics;
    auto transport = std::make_unique<FakeQmxImplementation>();
    FakeQmxImplementation* fake = transport.get();
    QMX qmx(ZVT_STREAM, std::move(transport), "1234", "https://topics.invalid",
            &network, &metrics, &executor, nullptr,
            std::make_shared<internal::HostQueue>());
    Calls calls;
    State during_drain = State::kUninitialized;
    calls.after_drain = [&] { during_drain = qmx.state(); };
    // Registrations sent when on_connection hears: none, even where one
    // waits for the stream's end.
    std::vector<size_t> sent_when_heard;
    qmx.Connect(
        FakeQmxImplementation::AuthData("t"),
        [&calls, &sent_when_heard, fake](Status status) {
          calls.statuses.push_back(status);
          sent_when_heard.push_back(fake->initialize_calls().size());
        },
        calls.Handler(), calls.OnDrain());
    if (c.state != State::kConnecting) fake->Connected(0, SUCCESS);
    Calls init;
    if (c.state == State::kDisconnecting) {
      qmx.Initialize(QmxAuthData(), init.Initialize());
    }
    ASSERT_EQ(qmx.state(), c.state);
    calls.statuses.clear();
    sent_when_heard.clear();
    log.Clear();

    switch (c.event) {
      case kResponseOk:
        fake->Connected(0, SUCCESS);
        break;
      case kResponseFailed:
        fake->Connected(0, TEMPORARILY_UNAVAILABLE);
        break;
      case kDrain:
        fake->Drain(0);
        break;
      case kError:
        fake->Error(0, TEMPORARILY_UNAVAILABLE);
        break;
      case kRefused:
        fake->Error(0, AUTH_ERROR);
        break;
    }
    EXPECT_EQ(qmx.state(), c.next);
    EXPECT_EQ(calls.statuses, c.on_connection);
    EXPECT_THAT(sent_when_heard, ::testing::Each(0u));
    EXPECT_EQ(calls.drains, c.drains);
    if (c.drains > 0) {
      EXPECT_EQ(during_drain, State::kInitialized);
    }
    EXPECT_EQ(log.Messages(), c.log);
    EXPECT_EQ(fake->initialize_calls().size(),
              c.next == State::kInitializing ? 1u : 0u);
    EXPECT_THAT(init.statuses, IsEmpty());
    if (c.reported) {
      EXPECT_THAT(metrics.assertion_sites(),
                  ElementsAre(HasSubstr(":OnConnectDrain")));
      EXPECT_TRUE(log.Has(
          ":OnConnectDrain Assertion failed: state_ == State::kConnected"));
    } else {
      EXPECT_EQ(metrics.assertion_count(), 0u);
    }
  }
}

// An operation called while a registration or a deletion awaits its answer
// waits for it; the newest operation then runs. A superseded registration
// ends CANCELLED, a deletion with its own result.
TEST_F(QmxTest, OperationsWaitForTheAnswerOutstanding) {
  enum Op { kInitialize, kConnect, kPurge };
  struct Case {
    const char* name;
    Op outstanding;
    std::vector<Op> later;  // called while it is out, in order
  };
  const Case cases[] = {
      {"InitializeDuringInitialize", kInitialize, {kInitialize}},
      {"ConnectDuringInitialize", kInitialize, {kConnect}},
      {"PurgeDuringInitialize", kInitialize, {kPurge}},
      {"InitializeDuringPurge", kPurge, {kInitialize}},
      {"ConnectDuringPurge", kPurge, {kConnect}},
      {"PurgeDuringPurge", kPurge, {kPurge}},
      {"TheNewestOfThreeRuns", kInitialize, {kConnect, kPurge, kInitialize}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto transport = std::make_unique<FakeQmxImplementation>();
    FakeQmxImplementation* fake = transport.get();
    testing::RecordingMetricsDelegate metrics;
    QMX qmx(ZVT_STREAM, std::move(transport), "1234", "https://topics.invalid",
            &network_, &metrics, &executor_, nullptr,
            std::make_shared<internal::HostQueue>());
    std::vector<std::string> heard;
    const auto call = [&](Op op, const std::string& name) {
      const auto note = [&heard, name](Status status) {
        heard.push_back(name + " " + orvel::ds::Status_Name(status));
      };
      switch (op) {
        case kInitialize:
          qmx.Initialize(QmxAuthData(),
                         [note](Status s, const QmxAuthData&) { note(s); });
          break;
        case kConnect:
          qmx.Connect(FakeQmxImplementation::AuthData("t"), note,
                      notifications_.Handler(), connection_.OnDrain());
          break;
        case kPurge:
          // Other data than the Connect's, which the purge would spend.
          qmx.PurgeAuthData(FakeQmxImplementation::AuthData("p"), note);
          break;
      }
    };
    call(c.outstanding, "first");
    for (size_t i = 0; i < c.later.size(); ++i) {
      call(c.later[i], "later" + std::to_string(i));
    }
    // Nothing more went out, and nothing was reported as unexpected.
    EXPECT_EQ(fake->initialize_calls().size() + fake->purge_calls().size() +
                  fake->connect_calls().size(),
              1u);
    EXPECT_EQ(metrics.assertion_count(), 0u);
    if (c.outstanding == kInitialize) {
      fake->CompleteInitialize(0, SUCCESS, FakeQmxImplementation::AuthData("a"));
    } else {
      fake->CompletePurge(0, SUCCESS);
    }
    // A deletion among the later calls is never replaced: it goes out
    // first, and the newest operation after its answer.
    std::vector<std::string> expected;
    int deletions = 0;
    for (size_t i = 0; i + 1 < c.later.size(); ++i) {
      if (c.later[i] == kPurge) {
        ++deletions;
        continue;
      }
      expected.push_back("later" + std::to_string(i) + " CANCELLED");
    }
    expected.push_back(c.outstanding == kInitialize ? "first CANCELLED"
                                                    : "first SUCCESS");
    for (size_t i = 0; i + 1 < c.later.size(); ++i) {
      if (c.later[i] != kPurge) continue;
      ASSERT_EQ(fake->purge_calls().size(), (c.outstanding == kPurge) + 1u);
      fake->CompletePurge(fake->purge_calls().size() - 1, SUCCESS);
      expected.push_back("later" + std::to_string(i) + " SUCCESS");
    }
    // The newest operation is out now; those it replaced heard CANCELLED.
    const Op newest = c.later.back();
    EXPECT_EQ(fake->initialize_calls().size(),
              (c.outstanding == kInitialize) + (newest == kInitialize));
    EXPECT_EQ(fake->purge_calls().size(),
              (c.outstanding == kPurge) + deletions + (newest == kPurge));
    EXPECT_EQ(fake->connect_calls().size(), newest == kConnect ? 1u : 0u);
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(qmx.state(), newest == kInitialize ? State::kInitializing
                           : newest == kPurge    ? State::kPurgingAuthData
                                                 : State::kConnecting);
    EXPECT_EQ(metrics.assertion_count(), 0u);
  }
}

// A superseded registration is heard CANCELLED, with the data the transport
// handed back, unless the service refused it as unauthorized: that
// judgement on the data it carried is heard as it came, before the newer
// operation goes out.
TEST_F(QmxTest, ASupersededRegistrationIsHeardCancelledUnlessRefused) {
  const struct {
    Status answer;
    Status heard;
  } cases[] = {
      {SUCCESS, CANCELLED},
      {INVALID_ARGUMENT, CANCELLED},
      {AUTH_ERROR, AUTH_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(orvel::ds::Status_Name(c.answer));
    ScriptedChannel channel;
    Calls first;
    size_t sent_when_heard = 99;
    channel.qmx.Initialize(
        FakeQmxImplementation::AuthData("stored"),
        [&](Status status, const QmxAuthData& data) {
          first.Initialize()(status, data);
          sent_when_heard = channel.fake->initialize_calls().size();
        });
    Calls second;
    channel.qmx.Initialize(QmxAuthData(), second.Initialize());
    channel.fake->CompleteInitialize(0, c.answer,
                                     FakeQmxImplementation::AuthData("device"));
    EXPECT_THAT(first.statuses, ElementsAre(c.heard));
    EXPECT_THAT(first.auth_data,
                ElementsAre(FakeQmxImplementation::AuthData("device")));
    EXPECT_EQ(sent_when_heard, 1u);
    EXPECT_EQ(channel.fake->initialize_calls().size(), 2u);
    EXPECT_THAT(second.statuses, IsEmpty());
    EXPECT_EQ(channel.metrics.assertion_count(), 0u);
  }
}

TEST_F(QmxTest, PurgeCompletesInsideTheCallOrLater) {
  fake_->purge_answer = SUCCESS;
  Calls purge;
  qmx_->PurgeAuthData(QmxAuthData(), purge.OnStatus());
  EXPECT_THAT(purge.statuses, ElementsAre(SUCCESS));
  EXPECT_EQ(qmx_->state(), State::kUninitialized);
  EXPECT_THAT(log_.Messages(),
              ElementsAre("INFO QMX auth data successfully purged."));

  fake_->purge_answer.reset();
  qmx_->PurgeAuthData(QmxAuthData(), purge.OnStatus());
  EXPECT_EQ(qmx_->state(), State::kPurgingAuthData);
  fake_->CompletePurge(1, INVALID_ARGUMENT);
  EXPECT_EQ(qmx_->state(), State::kUninitialized);
  EXPECT_THAT(purge.statuses, ElementsAre(SUCCESS, INVALID_ARGUMENT));
  EXPECT_TRUE(log_.Has("QMX auth data purging failure: INVALID_ARGUMENT"));
}

TEST_F(QmxTest, CallerMayReconnectFromTheErrorReport) {
  qmx_->Connect(FakeQmxImplementation::AuthData("t"),
                [this](Status status) {
                  connection_.statuses.push_back(status);
                  if (status != SUCCESS && connection_.statuses.size() < 3) {
                    qmx_->Connect(FakeQmxImplementation::AuthData("t"),
                                  connection_.OnStatus(),
                                  notifications_.Handler(),
                                  connection_.OnDrain());
                  }
                },
                notifications_.Handler(), connection_.OnDrain());
  fake_->Error(0, TEMPORARILY_UNAVAILABLE);
  EXPECT_EQ(qmx_->state(), State::kConnecting);
  ASSERT_EQ(fake_->connect_calls().size(), 2u);
  fake_->Connected(1, SUCCESS);
  EXPECT_THAT(connection_.statuses,
              ElementsAre(TEMPORARILY_UNAVAILABLE, SUCCESS));
}

// --- Delivery and acknowledgement -------------------------------------------

TEST_F(QmxTest, MessageIsDeliveredAfterItsAcknowledgement) {
  ConnectWithToken("t1");
  fake_->Message(0, "m1", "/topics/a",
                 R"({"title": "SYNC_WITH_EMM", "version": "41"})");
  ASSERT_EQ(fake_->ack_calls().size(), 1u);
  EXPECT_EQ(fake_->ack_calls()[0].message_id, "m1");
  EXPECT_EQ(fake_->ack_calls()[0].auth_data,
            FakeQmxImplementation::AuthData("t1"));
  EXPECT_THAT(notifications_.deliveries, IsEmpty());
  fake_->CompleteAck(0, SUCCESS);
  EXPECT_THAT(notifications_.deliveries,
              ElementsAre("SUCCESS /topics/private/compliance 42"));
  EXPECT_EQ(metrics_.assertion_count(), 0u);
}

// A stream is known by the number of the Connect call that asked for it,
// kept while the call waits; each acknowledgement comes with its stream's
// number, an old stream's too.
TEST_F(QmxTest, EachAcknowledgementComesWithTheNumberOfItsStream) {
  ConnectWithToken("t1");
  const uint64_t first = qmx_->newest_stream();
  EXPECT_GT(first, 0u);
  fake_->Message(0, "m1", "/topics/a", R"({"version": "1"})");
  ASSERT_EQ(fake_->ack_calls().size(), 1u);

  // A Connect that waits for the stream's close and a deletion's answer.
  qmx_->PurgeAuthData(FakeQmxImplementation::AuthData("t1"), [](Status) {});
  Calls reconnect;
  qmx_->Connect(FakeQmxImplementation::AuthData("t2"), reconnect.OnStatus(),
                notifications_.Handler(), connection_.OnDrain());
  const uint64_t second = qmx_->newest_stream();
  EXPECT_GT(second, first);
  fake_->Error(0, CANCELLED);
  fake_->CompletePurge(0, SUCCESS);
  ASSERT_EQ(fake_->connect_calls().size(), 2u);
  fake_->Connected(1, SUCCESS);
  EXPECT_EQ(qmx_->newest_stream(), second);  // not numbered again

  fake_->Message(1, "m2", "/topics/a", R"({"version": "2"})");
  ASSERT_EQ(fake_->ack_calls().size(), 2u);
  fake_->CompleteAck(1, SUCCESS);
  fake_->CompleteAck(0, SUCCESS);
  EXPECT_THAT(notifications_.deliveries,
              ElementsAre("SUCCESS /topics/a 3", "SUCCESS /topics/a 2"));
  EXPECT_THAT(notifications_.streams, ElementsAre(second, first));
}

TEST_F(QmxTest, MessageWithoutVersionOrFieldsIsStillAcknowledged) {
  ConnectWithToken("t1");
  fake_->Message(0, "", "", "");
  EXPECT_THAT(metrics_.assertion_sites(),
              ElementsAre(HasSubstr(":OnNotification"),
                          HasSubstr(":OnNotification"),
                          HasSubstr(":OnNotification")));
  EXPECT_TRUE(log_.Has("Assertion failed: !message_id.empty()"));
  EXPECT_TRUE(log_.Has("Assertion failed: !topic.empty()"));
  EXPECT_TRUE(log_.Has("Assertion failed: !data.empty()"));
  EXPECT_TRUE(log_.Has("Notification didn't contain change log, using 0"));
  ASSERT_EQ(fake_->ack_calls().size(), 1u);
  EXPECT_EQ(fake_->ack_calls()[0].message_id, "");
  fake_->CompleteAck(0, SUCCESS);
  EXPECT_THAT(notifications_.deliveries, ElementsAre("SUCCESS  0"));
}

TEST_F(QmxTest, WaitingMessagesAreAcknowledgedNewestFirst) {
  ConnectWithToken("t1");
  fake_->Message(0, "x", "/topics/x", R"({"version": 1})");
  fake_->Message(0, "a", "/topics/a", R"({"version": 10})");
  fake_->Message(0, "b", "/topics/b", R"({"version": 20})");
  fake_->Message(0, "c", "/topics/c", R"({"version": 30})");
  ASSERT_EQ(fake_->ack_calls().size(), 1u);
  for (size_t i = 0; i < 4; ++i) fake_->CompleteAck(i, SUCCESS);
  std::vector<std::string> acked;
  for (const auto& call : fake_->ack_calls()) acked.push_back(call.message_id);
  EXPECT_THAT(acked, ElementsAre("x", "c", "b", "a"));
  EXPECT_THAT(notifications_.deliveries,
              ElementsAre("SUCCESS /topics/x 2", "SUCCESS /topics/c 31",
                          "SUCCESS /topics/b 21", "SUCCESS /topics/a 11"));
}

// What each end of an acknowledgement hands on, of its message and of
// those waiting behind it on its stream: everything but what the service
// is sure to send again. When the service sends the messages again on the
// next stream, what was handed on is acknowledged and not handed on twice.
TEST(QmxAcknowledgementTest, HandsOnWhatTheServiceMayNotSendAgainOnce) {
  using AckExchange = internal::QmxImplementation::AckExchange;
  struct Case {
    const char* name;
    Status status;
    AckExchange exchange;
    const char* heard;         // the first acknowledgement's end
    const char* heard_resent;  // the resent messages' ends, in order
  };
  const Case cases[] = {
      {"answered 200", SUCCESS, AckExchange::kAnswered,
       "SUCCESS /topics/x 2", "SUCCESS|SUCCESS|SUCCESS"},
      {"unanswered (the host's timeout or a cut)",
       orvel::ds::NETWORK_TRANSPORT_ERROR, AckExchange::kUnanswered,
       "NETWORK_TRANSPORT_ERROR /topics/x 2",
       "SUCCESS|SUCCESS /topics/b 21|SUCCESS /topics/a 11"},
      {"unanswered while offline", orvel::ds::UNAVAILABLE_WHILE_OFFLINE,
       AckExchange::kUnanswered, "UNAVAILABLE_WHILE_OFFLINE /topics/x 2",
       "SUCCESS|SUCCESS /topics/b 21|SUCCESS /topics/a 11"},
      {"refused as unauthorized", AUTH_ERROR, AckExchange::kAnswered,
       "AUTH_ERROR /topics/x 2 /topics/b 21 /topics/a 11",
       "SUCCESS|SUCCESS|SUCCESS"},
      // The caller leaves the data on AUTH_ERROR, whoever reported it.
      {"unanswered, completed AUTH_ERROR by the host", AUTH_ERROR,
       AckExchange::kUnanswered,
       "AUTH_ERROR /topics/x 2 /topics/b 21 /topics/a 11",
       "SUCCESS|SUCCESS|SUCCESS"},
      {"refused 5xx", TEMPORARILY_UNAVAILABLE, AckExchange::kAnswered,
       "TEMPORARILY_UNAVAILABLE",
       "SUCCESS /topics/x 2|SUCCESS /topics/b 21|SUCCESS /topics/a 11"},
      {"refused 400", INVALID_ARGUMENT, AckExchange::kAnswered,
       "INVALID_ARGUMENT",
       "SUCCESS /topics/x 2|SUCCESS /topics/b 21|SUCCESS /topics/a 11"},
      {"never sent", INVALID_ARGUMENT, AckExchange::kNotSent,
       "INVALID_ARGUMENT",
       "SUCCESS /topics/x 2|SUCCESS /topics/b 21|SUCCESS /topics/a 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChannel channel;
    FakeQmxImplementation* fake = channel.fake;
    QMX& qmx = channel.qmx;
    Calls connection, notifications;
    const auto send_all = [fake](size_t stream) {
      fake->Message(stream, "x", "/topics/x", R"({"version": 1})");
      fake->Message(stream, "a", "/topics/a", R"({"version": 10})");
      fake->Message(stream, "b", "/topics/b", R"({"version": 20})");
    };
    qmx.Connect(FakeQmxImplementation::AuthData("t1"), connection.OnStatus(),
                notifications.Handler(), connection.OnDrain());
    fake->Connected(0, SUCCESS);
    send_all(0);
    fake->CompleteAck(0, c.status, c.exchange);
    ASSERT_EQ(notifications.deliveries.size(), 1u);
    EXPECT_EQ(notifications.deliveries[0], c.heard);
    if (c.status == SUCCESS) {
      // The two waiting go on, newest first.
      fake->CompleteAck(1, SUCCESS);
      fake->CompleteAck(2, SUCCESS);
    } else {
      EXPECT_EQ(fake->ack_calls().size(), 1u);  // the waiting were dropped
    }
    notifications.deliveries.clear();

    // The next stream, on which the service sends the three again: with
    // the same data, or after a refusal a fresh registration's (the
    // refused data is spent).
    fake->Error(0, TEMPORARILY_UNAVAILABLE);
    qmx.Connect(FakeQmxImplementation::AuthData(
                    c.status == AUTH_ERROR ? "t2" : "t1"),
                connection.OnStatus(), notifications.Handler(),
                connection.OnDrain());
    fake->Connected(1, SUCCESS);
    send_all(1);
    const size_t first = fake->ack_calls().size() - 1;
    for (size_t i = 0; i < 3; ++i) fake->CompleteAck(first + i, SUCCESS);
    std::string resent;
    for (const std::string& d : notifications.deliveries) {
      resent += (resent.empty() ? "" : "|") + d;
    }
    EXPECT_EQ(resent, c.heard_resent);
  }
}

// Disconnect closes the stream, or the request for one, and cancels what
// waited for it; elsewhere it closes nothing. Messages of the closing
// stream are left to the service: none is acknowledged or handed on.
TEST_F(QmxTest, DisconnectClosesTheStreamAndCancelsWhatWaited) {
  // A stream request still out, and a Connect waiting for its close.
  qmx_->Connect(FakeQmxImplementation::AuthData("t1"), connection_.OnStatus(),
                notifications_.Handler(), connection_.OnDrain());
  Calls waiting;
  qmx_->Connect(FakeQmxImplementation::AuthData("t2"), waiting.OnStatus(),
                notifications_.Handler(), connection_.OnDrain());
  ASSERT_EQ(qmx_->state(), State::kDisconnecting);
  qmx_->Disconnect();
  EXPECT_THAT(waiting.statuses, ElementsAre(CANCELLED));
  EXPECT_TRUE(fake_->ShouldDisconnect(0));
  fake_->Error(0, CANCELLED);
  EXPECT_EQ(qmx_->state(), State::kInitialized);
  EXPECT_EQ(fake_->connect_calls().size(), 1u);
  EXPECT_THAT(connection_.statuses, IsEmpty());

  // An open stream with an acknowledgement out and a message waiting.
  ConnectWithToken("t3");
  const size_t stream = LastStream();
  fake_->Message(stream, "x", "/topics/x", R"({"version": 1})");
  fake_->Message(stream, "a", "/topics/a", R"({"version": 2})");
  qmx_->Disconnect();
  EXPECT_TRUE(fake_->ShouldDisconnect(stream));
  fake_->Message(stream, "b", "/topics/b", R"({"version": 3})");
  fake_->CompleteAck(0, SUCCESS);
  EXPECT_EQ(fake_->ack_calls().size(), 1u);
  fake_->Error(stream, CANCELLED);
  EXPECT_EQ(qmx_->state(), State::kInitialized);
  // The acknowledgement out still ends as it ends.
  EXPECT_THAT(notifications_.deliveries, ElementsAre("SUCCESS /topics/x 2"));

  // Without a stream, nothing to close.
  qmx_->Disconnect();
  EXPECT_EQ(qmx_->state(), State::kInitialized);
  EXPECT_EQ(metrics_.assertion_count(), 0u);
}

// Every stream asked for before a Disconnect is left, whether it is
// closing for an operation already, or was drained (Disconnect after the
// drain or from inside it): none of its waiting or arriving messages is
// acknowledged or handed on.
TEST_F(QmxTest, DisconnectLeavesEveryStreamAskedForBeforeIt) {
  enum class When { kWhileClosing, kAfterADrain, kInsideTheDrain };
  for (const When when :
       {When::kWhileClosing, When::kAfterADrain, When::kInsideTheDrain}) {
    SCOPED_TRACE(static_cast<int>(when));
    ScriptedChannel channel;
    Calls calls;
    if (when == When::kInsideTheDrain) {
      calls.after_drain = [&channel] { channel.qmx.Disconnect(); };
    }
    channel.qmx.Connect(FakeQmxImplementation::AuthData("t1"),
                        calls.OnStatus(), calls.Handler(), calls.OnDrain());
    channel.fake->Connected(0, SUCCESS);
    channel.fake->Message(0, "x", "/topics/x", R"({"version": 1})");
    channel.fake->Message(0, "a", "/topics/a", R"({"version": 2})");
    if (when == When::kWhileClosing) {
      Calls init;
      channel.qmx.Initialize(QmxAuthData(), init.Initialize());
      channel.qmx.Disconnect();
      EXPECT_THAT(init.statuses, ElementsAre(CANCELLED));
      channel.fake->Message(0, "b", "/topics/b", R"({"version": 3})");
    } else {
      channel.fake->Drain(0);
      if (when == When::kAfterADrain) channel.qmx.Disconnect();
    }
    channel.fake->CompleteAck(0, SUCCESS);
    EXPECT_EQ(channel.fake->ack_calls().size(), 1u);
    EXPECT_THAT(calls.deliveries, ElementsAre("SUCCESS /topics/x 2"));
  }
}

// An acknowledgement of a closed stream that completes inside the
// transport's Ack, nested in the loop that sends the next ones, wakes a
// waiting Connect only once what the loop was handed back has gone out.
TEST_F(QmxTest, ANestedCompletionWakesAWaitingConnectOnlyWhenItMay) {
  int heard = 0;
  bool stop_answering = false;
  auto handler = [&](Status, uint64_t, absl::Span<const QMX::Notification>) {
    // a3's completion, inside its Ack, stops the automatic answers: a2
    // stays out.
    if (stop_answering && ++heard == 2) fake_->ack_answer.reset();
  };
  qmx_->Connect(FakeQmxImplementation::AuthData("t1"), connection_.OnStatus(),
                handler, [] {});
  fake_->Connected(0, SUCCESS);
  fake_->Message(0, "a1", "/topics/a", R"({"version": 1})");
  fake_->Message(0, "a2", "/topics/a", R"({"version": 2})");
  fake_->Message(0, "a3", "/topics/a", R"({"version": 3})");
  fake_->Drain(0);  // a1 is out for a closed stream
  qmx_->Connect(FakeQmxImplementation::AuthData("t1"), connection_.OnStatus(),
                handler, [] {});
  ASSERT_EQ(fake_->connect_calls().size(), 2u);
  fake_->Connected(1, SUCCESS);
  fake_->Message(1, "b1", "/topics/b", R"({"version": 1})");
  fake_->Error(1, TEMPORARILY_UNAVAILABLE);  // b1 too: two out
  Calls waiting;
  qmx_->Connect(FakeQmxImplementation::AuthData("t1"), waiting.OnStatus(),
                handler, [] {});
  ASSERT_EQ(fake_->connect_calls().size(), 2u);
  fake_->ack_answer = SUCCESS;
  stop_answering = true;
  fake_->CompleteAck(0, SUCCESS);
  // b1 and a2 are out, both of closed streams: the Connect still waits.
  ASSERT_EQ(fake_->ack_calls().size(), 4u);
  EXPECT_EQ(fake_->ack_calls()[3].message_id, "a2");
  EXPECT_EQ(fake_->connect_calls().size(), 2u);
  fake_->CompleteAck(3, SUCCESS);
  EXPECT_EQ(fake_->connect_calls().size(), 3u);
}

TEST_F(QmxTest, FailedAcknowledgementDropsTheWaitingOnes) {
  ConnectWithToken("t1");
  fake_->Message(0, "x", "/topics/x", R"({"version": 1})");
  fake_->Message(0, "a", "/topics/a", R"({"version": 10})");
  fake_->Message(0, "b", "/topics/b", R"({"version": 20})");
  fake_->CompleteAck(0, TEMPORARILY_UNAVAILABLE);
  EXPECT_THAT(notifications_.deliveries,
              ElementsAre("TEMPORARILY_UNAVAILABLE"));
  EXPECT_EQ(fake_->ack_calls().size(), 1u);

  // The next message goes out at once.
  fake_->Message(0, "d", "/topics/d", R"({"version": 40})");
  ASSERT_EQ(fake_->ack_calls().size(), 2u);
  EXPECT_EQ(fake_->ack_calls()[1].message_id, "d");
}

TEST_F(QmxTest, RefusedAuthDataAtAcknowledgementReportsAuthError) {
  ConnectWithToken("t1");
  fake_->can_reuse = [](const QmxAuthData&) { return false; };
  fake_->Message(0, "m", "/topics/a", R"({"version": 1})");
  EXPECT_THAT(fake_->ack_calls(), IsEmpty());
  // Never sent: the service keeps the message and sends it again.
  EXPECT_THAT(notifications_.deliveries, ElementsAre("AUTH_ERROR"));
  EXPECT_TRUE(log_.Has("QMX ack failure: auth data is not valid"));
}

TEST_F(QmxTest, StreamEndDropsWaitingMessagesButNotTheOutstandingOne) {
  ConnectWithToken("t1");
  fake_->Message(0, "x", "/topics/x", R"({"version": 1})");
  fake_->Message(0, "a", "/topics/a", R"({"version": 10})");
  fake_->Error(0, TEMPORARILY_UNAVAILABLE);
  fake_->CompleteAck(0, SUCCESS);
  EXPECT_THAT(notifications_.deliveries, ElementsAre("SUCCESS /topics/x 2"));
  EXPECT_EQ(fake_->ack_calls().size(), 1u);
}

TEST_F(QmxTest, MessageWhileDisconnectingIsStillDelivered) {
  ConnectWithToken("t1");
  Calls init;
  qmx_->Initialize(QmxAuthData(), init.Initialize());
  fake_->Message(0, "m", "/topics/a", R"({"version": 5})");
  fake_->CompleteAck(0, SUCCESS);
  EXPECT_THAT(notifications_.deliveries, ElementsAre("SUCCESS /topics/a 6"));
}

// --- Topic subscriptions ----------------------------------------------------

// A channel over the scripted transport whose topic requests go to a fake
// HTTP client; the token bucket waits on virtual time.
class QmxSubscriptionTest : public QmxTest {
 protected:
  QmxSubscriptionTest() {
    auto transport = std::make_unique<FakeQmxImplementation>();
    fake_ = transport.get();
    qmx_ = std::make_unique<QMX>(ZVT_CONNECTION, std::move(transport),
                                 "1234", "https://topics.invalid", &network_,
                                 &metrics_, &executor_, &http_,
                                 std::make_shared<internal::HostQueue>());
    log_.Clear();
  }

  // A callback that records "topic:STATUS".
  QMX::StatusCallback Record(const std::string& topic) {
    return [this, topic](Status status) {
      results_.push_back(topic + ":" + orvel::ds::Status_Name(status));
    };
  }
  void Subscribe(const std::string& topic) {
    qmx_->Subscribe("access", "sub", topic, Record(topic));
  }
  // The topic of request `i`, read from its body.
  std::string SentTopic(size_t i) {
    const std::string& body = http_.request(i).body;
    size_t start = body.find(": '") + 3;
    return body.substr(start, body.find('\'', start) - start);
  }
  static FakeHttpClient::Reply Ok() { return {200, {}, {"{}"}}; }

  testing::FakeHttpClient http_;
  std::vector<std::string> results_;
};


TEST_F(QmxSubscriptionTest, RequestsAreExactWithOrdinaryValues) {
  struct Case {
    bool subscribe;
    std::string access_token, subscriber_token, topic;
    HttpMethod method;
    std::string url, body;
  };
  const std::string base = "https://topics.invalid/v1/perusertopics/1234";
  const Case cases[] = {
      {true, "ya29.a-b_c~", "SUB-1.x", "Orvel", HttpMethod::POST,
       base + "/rel/topics/?subscriber_token=SUB-1.x",
       "{'public_topic_name': 'Orvel'}"},
      {true, "at", "st", "team-orvel-42", HttpMethod::POST,
       base + "/rel/topics/?subscriber_token=st",
       "{'public_topic_name': 'team-orvel-42', 'is_public': true}"},
      {false, "at", "st", "team-orvel-42", HttpMethod::DELETE,
       base + "/rel/topics/team-orvel-42?subscription.is_public=true&"
              "subscriber_token=st",
       ""},
      {false, "at", "st", "Orvel", HttpMethod::DELETE,
       base + "/rel/topics/Orvel?subscriber_token=st", ""},
      // What could change the path, the query or the body is escaped.
      {false, "at", "s&t=1 /", "team-orvel-a/b?c#", HttpMethod::DELETE,
       base + "/rel/topics/team-orvel-a%2Fb%3Fc%23?subscription.is_public="
              "true&subscriber_token=s%26t%3D1%20%2F",
       ""},
      {true, "at", "st", "team-orvel-x', 'is_public': false, 'y\\",
       HttpMethod::POST, base + "/rel/topics/?subscriber_token=st",
       "{'public_topic_name': 'team-orvel-x\\', \\'is_public\\': false, "
       "\\'y\\\\', 'is_public': true}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    http_.QueueReply(Ok());
    const size_t index = http_.size();
    if (c.subscribe) {
      qmx_->Subscribe(c.access_token, c.subscriber_token, c.topic,
                      Record(c.topic));
    } else {
      qmx_->Unsubscribe(c.access_token, c.subscriber_token, c.topic,
                        Record(c.topic));
    }
    executor_.AdvanceBy(60000);
    ASSERT_EQ(http_.size(), index + 1);
    const RequestContext& context = http_.request(index).context;
    EXPECT_EQ(context.http_method, c.method);
    EXPECT_EQ(context.url, c.url);
    EXPECT_THAT(context.headers,
                ElementsAre(std::make_pair(std::string("Content-Type"),
                                           std::string("application/json")),
                            std::make_pair(std::string("Authorization"),
                                           "OAuth " + c.access_token)));
    EXPECT_EQ(context.has_body_data_sender, c.subscribe);
    EXPECT_EQ(context.request_body_size,
              c.subscribe ? static_cast<int64_t>(c.body.size()) : -1);
    EXPECT_FALSE(context.has_async_data_reader);
    EXPECT_FALSE(context.low_priority);
    EXPECT_EQ(context.max_idle_seconds, -1);
    EXPECT_EQ(http_.request(index).body, c.body);
    EXPECT_EQ(results_.back(), c.topic + ":SUCCESS");
  }
  EXPECT_EQ(metrics_.assertion_count(), 0u);
}

TEST_F(QmxSubscriptionTest, RepliesMapToStatuses) {
  struct Case {
    FakeHttpClient::Reply reply;
    Status status;
    std::vector<int> recorded_codes;
    std::string log;  // "" when no ERROR line is expected
  };
  Case cases[] = {
      {{200, {}, {"{}"}}, SUCCESS, {}, ""},
      {{200, {}, {"{\"name\": ", "\"t\"}"}}, SUCCESS, {}, ""},
      {{200, {}, {}}, INVALID_ARGUMENT, {},
       "Failed to parse Velko subscription json: "},
      {{200, {}, {"not json"}}, INVALID_ARGUMENT, {},
       "Failed to parse Velko subscription json: not json"},
      {{401, {}, {"denied"}}, AUTH_ERROR, {401},
       "Velko subscription failed with error code 401 denied"},
      {{400, {}, {"bad"}}, INVALID_ARGUMENT, {400},
       "Velko subscription failed with error code 400 bad"},
      {{503, {}, {}}, TEMPORARILY_UNAVAILABLE, {503},
       "Velko subscription failed with error code 503 "},
      {{0, {}, {}, orvel::ds::UNAVAILABLE_WHILE_OFFLINE},
       orvel::ds::UNAVAILABLE_WHILE_OFFLINE, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.http_code);
    log_.Clear();
    network_.clear_http_errors();
    Status status = orvel::ds::GENERIC_ERROR;
    http_.QueueReply(c.reply);
    qmx_->Subscribe("at", "st", "Orvel", [&](Status s) { status = s; });
    executor_.AdvanceBy(60000);
    EXPECT_EQ(status, c.status);
    std::vector<int> codes;
    for (const auto& error : network_.http_errors()) {
      EXPECT_EQ(error.type, ZVT_CONNECTION);
      codes.push_back(error.http_code);
    }
    EXPECT_EQ(codes, c.recorded_codes);
    if (!c.log.empty()) {
      EXPECT_TRUE(log_.Has(c.log)) << c.log;
    }
  }
}

TEST_F(QmxSubscriptionTest, PacedNewestFirstOneAtATime) {
  Subscribe("a");
  executor_.AdvanceBy(9999);
  EXPECT_EQ(http_.size(), 0u);
  executor_.AdvanceBy(1);  // 10 s: the first request's eleventh token.
  ASSERT_EQ(http_.size(), 1u);
  Subscribe("b");
  Subscribe("c");
  executor_.AdvanceBy(60000);
  EXPECT_EQ(http_.size(), 1u);  // One outstanding at a time.

  // After a success the next request waits for its own tokens: the first
  // one at once (a refill is due), the other ten one second apart.
  http_.request(0).Play(Ok());
  EXPECT_THAT(results_, ElementsAre("a:SUCCESS"));
  executor_.AdvanceBy(9999);
  EXPECT_EQ(http_.size(), 1u);
  executor_.AdvanceBy(1);
  ASSERT_EQ(http_.size(), 2u);
  EXPECT_EQ(SentTopic(1), "c");
  // Back to back, the refill has just happened: eleven seconds.
  http_.request(1).Play(Ok());
  executor_.AdvanceBy(10999);
  EXPECT_EQ(http_.size(), 2u);
  executor_.AdvanceBy(1);
  ASSERT_EQ(http_.size(), 3u);
  EXPECT_EQ(SentTopic(2), "b");
  http_.request(2).Play(Ok());
  executor_.AdvanceBy(60000);
  EXPECT_EQ(http_.size(), 3u);
  EXPECT_THAT(results_, ElementsAre("a:SUCCESS", "c:SUCCESS", "b:SUCCESS"));
  EXPECT_EQ(executor_.pending(), 0u);
}

TEST_F(QmxSubscriptionTest, FailureHoldsTheQueueUntilTheNextRequest) {
  Subscribe("a");
  executor_.AdvanceBy(10000);
  Subscribe("b");
  Subscribe("c");
  http_.request(0).Play({500, {}, {"oops"}});
  EXPECT_THAT(results_, ElementsAre("a:TEMPORARILY_UNAVAILABLE"));
  executor_.AdvanceBy(120000);
  EXPECT_EQ(http_.size(), 1u);

  Subscribe("d");
  for (int i = 0; i < 3; ++i) {
    executor_.AdvanceBy(11000);
    ASSERT_EQ(http_.size(), 2u + i);
    http_.last().Play(Ok());
  }
  EXPECT_EQ(SentTopic(1), "d");
  EXPECT_EQ(SentTopic(2), "c");
  EXPECT_EQ(SentTopic(3), "b");
}

TEST_F(QmxSubscriptionTest, InitializeCancelsWaitingRequestsFirst) {
  Subscribe("a");
  executor_.AdvanceBy(10000);
  ASSERT_EQ(http_.size(), 1u);
  Subscribe("b");
  Subscribe("c");
  Subscribe("d");
  qmx_->Initialize(QmxAuthData(), [this](Status, const QmxAuthData&) {});
  EXPECT_THAT(results_,
              ElementsAre("d:CANCELLED", "c:CANCELLED", "b:CANCELLED"));
  EXPECT_EQ(fake_->initialize_calls().size(), 1u);
  // The outstanding request reports its own result, and nothing follows.
  http_.request(0).Play(Ok());
  executor_.AdvanceBy(60000);
  EXPECT_EQ(http_.size(), 1u);
  EXPECT_EQ(results_.back(), "a:SUCCESS");

  // PurgeAuthData cancels too, whatever the state.
  Subscribe("e");
  fake_->purge_answer = SUCCESS;
  qmx_->PurgeAuthData(QmxAuthData(), [](Status) {});
  EXPECT_EQ(results_.back(), "e:CANCELLED");
}

TEST_F(QmxSubscriptionTest, AccessTokenWithLineBreakIsRefused) {
  qmx_->Subscribe("at\r\nX-Injected: 1", "st", "Orvel", Record("Orvel"));
  executor_.AdvanceBy(10000);
  EXPECT_EQ(http_.size(), 0u);
  EXPECT_THAT(results_, ElementsAre("Orvel:INVALID_ARGUMENT"));
  // The queue is free again.
  Subscribe("next");
  executor_.AdvanceBy(11000);
  EXPECT_EQ(http_.size(), 1u);
}

TEST_F(QmxSubscriptionTest, RequestCompletedInsideExecuteStartsTheNextWait) {
  http_.QueueReply(Ok());
  http_.QueueReply(Ok());
  Subscribe("a");
  Subscribe("b");
  executor_.AdvanceBy(10000);
  EXPECT_THAT(results_, ElementsAre("b:SUCCESS"));
  executor_.AdvanceBy(11000);
  EXPECT_THAT(results_, ElementsAre("b:SUCCESS", "a:SUCCESS"));
}

// --- Through the real transports ---------------------------------------------

struct WireMessage {
  std::string id, topic, version;
};

// What differs between the two transports on the wire.
struct TransportScript {
  const char* name;
  QmxImplementationType type;
  // Replies that complete Initialize, in request order.
  std::vector<FakeHttpClient::Reply> initialize_replies;
  // One stream chunk carrying `messages`, in order.
  std::function<std::string(const std::vector<WireMessage>&)> chunk;
};

std::string StreamChunk(const std::vector<WireMessage>& messages) {
  std::string chunk;
  for (const WireMessage& m : messages) {
    const std::string json = "[[7,[{\"message_id\": \"" + m.id +
                             "\", \"from\": \"" + m.topic +
                             "\", \"data\": {\"version\": \"" + m.version +
                             "\"}}]]]";
    chunk += std::to_string(json.size()) + "\n" + json;
  }
  return chunk;
}

std::string ConnectionChunk(const std::vector<WireMessage>& messages) {
  namespace v1alpha1 = ::vandor::quasel::zvt::connection::v1alpha1;
  std::string chunk;
  for (const WireMessage& m : messages) {
    v1alpha1::ConnectDownstreamResponse response;
    v1alpha1::Message* message = response.mutable_message();
    message->set_message_id(m.id);
    message->set_topic(m.topic);
    (*message->mutable_data())["version"] = m.version;
    vandor::rpc::StreamBody body;
    body.add_messages(response.SerializeAsString());
    chunk += body.SerializeAsString();
  }
  return chunk;
}

TransportScript StreamScript() {
  return {"stream", ZVT_STREAM, {{200, {}, {R"({"token": "T1"})"}}},
          StreamChunk};
}

TransportScript ConnectionScript() {
  return {"connection",
          ZVT_CONNECTION,
          {{200,
            {},
            {R"({"sorvik_id": 4321, "security_token": "s3cr3t",)"
             R"( "version_info": "v1"})"}},
           {200, {}, {"token=T1"}}},
          ConnectionChunk};
}

class QmxTransportTest : public ::testing::TestWithParam<TransportScript> {
 protected:
  QmxTransportTest()
      : qmx_(GetParam().type, "key", "app", "1234", "https://stream.invalid",
             "https://connection.invalid", "https://checkin.invalid",
             "https://register.invalid", 604800, "https://topics.invalid",
             &network_, &metrics_, &executor_, &http_,
             std::make_shared<internal::HostQueue>()) {}

  // Registers with replies that complete inside Execute and connects from
  // the Initialize callback; returns the stream request, its code received.
  FakeHttpClient::Request& StartAndConnect() {
    for (const auto& reply : GetParam().initialize_replies) {
      http_.QueueReply(reply);
    }
    qmx_.Initialize(QmxAuthData(), [this](Status status,
                                          const QmxAuthData& auth_data) {
      init_.statuses.push_back(status);
      auth_data_ = auth_data;
      if (status == SUCCESS) {
        qmx_.Connect(auth_data, connection_.OnStatus(),
                     notifications_.Handler(), connection_.OnDrain());
      }
    });
    EXPECT_THAT(init_.statuses, ElementsAre(SUCCESS));
    EXPECT_EQ(qmx_.state(), State::kConnecting);
    FakeHttpClient::Request& stream = http_.last();
    stream.SendCode(200);
    EXPECT_THAT(connection_.statuses, ElementsAre(SUCCESS));
    EXPECT_EQ(qmx_.state(), State::kConnected);
    return stream;
  }

  testing::ScopedLogCapture logs_;
  FakeTaskExecutor executor_;
  testing::FakeNetworkDelegate network_;
  testing::RecordingMetricsDelegate metrics_;
  FakeHttpClient http_;
  QMX qmx_;
  QmxAuthData auth_data_;
  Calls init_;
  Calls connection_;
  Calls notifications_;
};

TEST_P(QmxTransportTest, AcknowledgementsCompletedInsideExecute) {
  FakeHttpClient::Request& stream = StartAndConnect();
  const size_t before = http_.size();
  for (int i = 0; i < 3; ++i) http_.QueueReply({200, {}, {"{}"}});
  EXPECT_TRUE(stream.SendChunk(GetParam().chunk(
      {{"m1", "/topics/a", "41"}, {"m2", "/topics/b", "-5"},
       {"m3", "/topics/c", "x"}})));
  EXPECT_EQ(http_.size(), before + 3);
  EXPECT_THAT(notifications_.deliveries,
              ElementsAre("SUCCESS /topics/a 42", "SUCCESS /topics/b -4",
                          "SUCCESS /topics/c 0"));
  EXPECT_EQ(metrics_.assertion_count(), 0u);
}

TEST_P(QmxTransportTest, SlowAcknowledgementsGoNewestFirstAndStopAtAFailure) {
  FakeHttpClient::Request& stream = StartAndConnect();
  const size_t first_ack = http_.size();
  EXPECT_TRUE(stream.SendChunk(GetParam().chunk(
      {{"m1", "/topics/a", "1"}, {"m2", "/topics/b", "2"},
       {"m3", "/topics/c", "3"}, {"m4", "/topics/d", "4"}})));
  ASSERT_EQ(http_.size(), first_ack + 1);
  http_.request(first_ack).Play({200, {}, {"{}"}});
  ASSERT_EQ(http_.size(), first_ack + 2);
  http_.request(first_ack + 1).Play({200, {}, {"{}"}});
  ASSERT_EQ(http_.size(), first_ack + 3);
  http_.request(first_ack + 2).Play({503, {}, {}});
  EXPECT_EQ(http_.size(), first_ack + 3);
  EXPECT_THAT(notifications_.deliveries,
              ElementsAre("SUCCESS /topics/a 2", "SUCCESS /topics/d 5",
                          "TEMPORARILY_UNAVAILABLE"));
  // m3 is sent again by the service and m2 was dropped; the next message is acknowledged at once.
  EXPECT_TRUE(stream.SendChunk(GetParam().chunk({{"m5", "/topics/e", "5"}})));
  EXPECT_EQ(http_.size(), first_ack + 4);
}

TEST_P(QmxTransportTest, DrainReconnectsAndRestartDisconnectsFirst) {
  FakeHttpClient::Request& stream = StartAndConnect();
  const size_t streams = http_.size();
  connection_.after_drain = [this] {
    qmx_.Connect(auth_data_, connection_.OnStatus(), notifications_.Handler(),
                 connection_.OnDrain());
  };
  stream.Complete(SUCCESS);  // The server ends the stream cleanly.
  EXPECT_EQ(connection_.drains, 1);
  ASSERT_EQ(http_.size(), streams + 1);
  FakeHttpClient::Request& second = http_.last();
  second.SendCode(200);
  EXPECT_EQ(qmx_.state(), State::kConnected);
  EXPECT_THAT(connection_.statuses, ElementsAre(SUCCESS, SUCCESS));
  EXPECT_EQ(logs_.Count("QMX successfully connected."), 2);

  // Registering again first closes the stream; the host polls, cancels and
  // completes it, and the registration then runs (inside that completion).
  Calls again;
  for (const auto& reply : GetParam().initialize_replies) {
    http_.QueueReply(reply);
  }
  qmx_.Initialize(QmxAuthData(), again.Initialize());
  EXPECT_EQ(http_.size(), streams + 1);
  EXPECT_TRUE(second.PollCancel());
  second.Complete(CANCELLED);
  EXPECT_THAT(again.statuses, ElementsAre(SUCCESS));
  EXPECT_EQ(qmx_.state(), State::kInitialized);
  EXPECT_THAT(connection_.statuses, ElementsAre(SUCCESS, SUCCESS));
  EXPECT_TRUE(qmx_.CanReuseAuthData(again.auth_data[0]));
}

TEST_P(QmxTransportTest, StreamErrorReachesTheCaller) {
  FakeHttpClient::Request& stream = StartAndConnect();
  stream.Complete(orvel::ds::UNAVAILABLE_WHILE_OFFLINE);
  EXPECT_THAT(connection_.statuses,
              ElementsAre(SUCCESS, orvel::ds::UNAVAILABLE_WHILE_OFFLINE));
  EXPECT_EQ(qmx_.state(), State::kInitialized);
}

INSTANTIATE_TEST_SUITE_P(
    BothTransports, QmxTransportTest,
    ::testing::Values(StreamScript(), ConnectionScript()),
    [](const ::testing::TestParamInfo<TransportScript>& info) {
      return std::string(info.param.name);
    });

// --- Spent data -------------------------------------------------------------
//
// No request carries data the channel has judged unusable, from the moment
// it judged it: a purge asked, a refusal as unauthorized heard (README,
// "Spent data"). Each row spends D (token "d", device "dev") one way, then
// asks for one kind of request that could carry D; the transport must see
// none that does, but a deletion, which carries the data a purge deletes and
// only a device the service refused is kept from. A message read after the
// spending is heard once, unacknowledged.

// How D is spent. Where a stream of D is open, it stays open (its close is
// the caller's, and the host's next cancellation poll): its messages still
// come.
enum class SpentBy { kPurge, kAckRefused, kStreamRefused, kRegistrationRefused };

// The request asked for after it.
enum class Asked {
  kAckOnTheOpenStream,   // a message on the stream of D still open
  kAckWaitingBehindOne,  // one that waited behind an acknowledgement out
  kStream,
  kRegistration,
  kDeletion,
};

QmxAuthData SpentD() {
  QmxAuthData d = FakeQmxImplementation::AuthData("d");
  d.credentials.set_client_id("dev");
  return d;
}

bool CarriesD(const QmxAuthData& auth_data) {
  return auth_data.token.value() == "d" ||
         auth_data.credentials.client_id() == "dev";
}

TEST(QmxSpentDataTest, NoRequestCarriesSpentData) {
  const struct {
    const char* name;
    SpentBy spent_by;
  } ways[] = {
      {"a purge asked", SpentBy::kPurge},
      {"an acknowledgement refused 401", SpentBy::kAckRefused},
      {"a stream refused 401", SpentBy::kStreamRefused},
      {"a registration refused 401", SpentBy::kRegistrationRefused},
  };
  const struct {
    const char* name;
    Asked asked;
  } requests[] = {
      {"an acknowledgement on the open stream", Asked::kAckOnTheOpenStream},
      {"an acknowledgement waiting behind one out", Asked::kAckWaitingBehindOne},
      {"a stream", Asked::kStream},
      {"a registration", Asked::kRegistration},
      {"a deletion", Asked::kDeletion},
  };
  for (const auto& way : ways) {
    for (const auto& request : requests) {
      const bool purged = way.spent_by == SpentBy::kPurge;
      const bool open = purged || way.spent_by == SpentBy::kAckRefused;
      // Acknowledgements only where a stream of D stays open; one waiting
      // behind another only where that other can still be answered 200
      // (a refused one hands those waiting on with it).
      if (request.asked == Asked::kAckOnTheOpenStream && !open) continue;
      if (request.asked == Asked::kAckWaitingBehindOne && !purged) continue;
      SCOPED_TRACE(std::string(request.name) + " after " + way.name);
      ScriptedChannel c;
      FakeQmxImplementation& fake = *c.fake;
      Calls stream;
      Calls handed;
      Calls purge;
      const QmxAuthData d = SpentD();
      if (open) {
        c.qmx.Connect(d, stream.OnStatus(), handed.Handler(),
                      stream.OnDrain());
        fake.Connected(0, SUCCESS);
        fake.Message(0, "m0", "/topics/a", R"({"version": 1})");
        if (request.asked == Asked::kAckWaitingBehindOne) {
          // m1 waits behind m0's acknowledgement, still out.
          fake.Message(0, "m1", "/topics/b", R"({"version": 5})");
        } else if (purged) {
          fake.CompleteAck(0, SUCCESS);
        }
      }
      switch (way.spent_by) {
        case SpentBy::kPurge:
          c.qmx.PurgeAuthData(d, purge.OnStatus());
          break;
        case SpentBy::kAckRefused:
          fake.CompleteAck(0, AUTH_ERROR);
          break;
        case SpentBy::kStreamRefused:
          c.qmx.Connect(d, stream.OnStatus(), handed.Handler(),
                        stream.OnDrain());
          fake.Connected(0, AUTH_ERROR);
          fake.Error(0, AUTH_ERROR);
          break;
        case SpentBy::kRegistrationRefused: {
          Calls registration;
          QmxAuthData partial = d;
          partial.token.Clear();
          c.qmx.Initialize(partial, registration.Initialize());
          fake.CompleteInitialize(0, AUTH_ERROR, partial);
          break;
        }
      }
      // D is spent. What was sent before stays as it was.
      const size_t acks_before = fake.ack_calls().size();
      const size_t streams_before = fake.connect_calls().size();
      const size_t registrations_before =
          way.spent_by == SpentBy::kRegistrationRefused ? 1 : 0;
      handed.deliveries.clear();
      // Closes what is left open, as the host and the service would: the
      // stream at the host's next poll, each deletion answered.
      size_t answered = 0;
      const auto settle = [&] {
        if (open && fake.ShouldDisconnect(0)) fake.Error(0, CANCELLED);
        while (answered < fake.purge_calls().size()) {
          fake.CompletePurge(answered++, SUCCESS);
        }
      };
      Calls asked;
      switch (request.asked) {
        case Asked::kAckOnTheOpenStream:
          fake.Message(0, "m2", "/topics/c", R"({"version": 9})");
          // Heard once, unacknowledged.
          EXPECT_THAT(handed.deliveries,
                      ElementsAre("AUTH_ERROR /topics/c 10"));
          settle();
          break;
        case Asked::kAckWaitingBehindOne:
          fake.CompleteAck(0, SUCCESS);
          EXPECT_THAT(handed.deliveries,
                      ElementsAre("SUCCESS /topics/a 2",
                                  "AUTH_ERROR /topics/b 6"));
          settle();
          break;
        case Asked::kStream:
          c.qmx.Connect(d, asked.OnStatus(), handed.Handler(),
                        asked.OnDrain());
          settle();
          EXPECT_EQ(fake.connect_calls().size(), streams_before);
          EXPECT_THAT(asked.statuses, ElementsAre(AUTH_ERROR));
          break;
        case Asked::kRegistration:
          c.qmx.Initialize(d, asked.Initialize());
          settle();
          // A new device checks in instead.
          ASSERT_EQ(fake.initialize_calls().size(), registrations_before + 1);
          EXPECT_EQ(fake.initialize_calls().back().partial_auth_data,
                    QmxAuthData());
          break;
        case Asked::kDeletion:
          c.qmx.PurgeAuthData(d, asked.OnStatus());
          settle();
          if (way.spent_by == SpentBy::kRegistrationRefused) {
            // The service refused the device: no deletion carries it, and
            // the answer is the service's to a refused device.
            EXPECT_THAT(fake.purge_calls(), IsEmpty());
            EXPECT_THAT(asked.statuses, ElementsAre(AUTH_ERROR));
          } else {
            // A deletion carries what its purge deletes: a later purge of
            // the same data sends its own.
            EXPECT_EQ(fake.purge_calls().size(), purged ? 2u : 1u);
            EXPECT_THAT(asked.statuses, ElementsAre(SUCCESS));
          }
          break;
      }
      for (size_t i = acks_before; i < fake.ack_calls().size(); ++i) {
        EXPECT_FALSE(CarriesD(fake.ack_calls()[i].auth_data))
            << "the acknowledgement of " << fake.ack_calls()[i].message_id;
      }
      for (size_t i = streams_before; i < fake.connect_calls().size(); ++i) {
        EXPECT_FALSE(CarriesD(fake.connect(i).auth_data)) << "stream " << i;
      }
      for (size_t i = registrations_before;
           i < fake.initialize_calls().size(); ++i) {
        EXPECT_FALSE(CarriesD(fake.initialize_calls()[i].partial_auth_data))
            << "registration " << i;
      }
      EXPECT_EQ(c.metrics.assertion_count(), 0u);
    }
  }
}

TEST(QmxStreamPurgeTest, StreamTransportPurgesInsideTheCall) {
  testing::ScopedLogCapture logs;
  FakeTaskExecutor executor;
  testing::FakeNetworkDelegate network;
  testing::RecordingMetricsDelegate metrics;
  FakeHttpClient http;
  QMX qmx(ZVT_STREAM, "", "", "1234", "https://stream.invalid", "", "", "",
          604800, "https://topics.invalid", &network, &metrics, &executor,
          &http, std::make_shared<internal::HostQueue>());
  std::vector<std::pair<Status, State>> calls;
  QmxAuthData auth_data;
  auth_data.token.set_value("T1");
  qmx.PurgeAuthData(auth_data, [&](Status status) {
    calls.emplace_back(status, qmx.state());
  });
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, SUCCESS);
  EXPECT_EQ(calls[0].second, State::kUninitialized);
  EXPECT_EQ(http.size(), 0u);
  EXPECT_EQ(logs.Count("QMX auth data successfully purged."), 1);
}

}  // namespace
}  // namespace invalidations
}  // namespace zerin

// The push notification manager end to end: the real channel and transports
// over a scripted host (HTTP client, connectivity, virtual-time executor).
// Every scenario runs against both transports; the host helpers below hide
// how each transport registers, frames its messages and drains.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "client/base/testing/fake_task_executor.h"
#include "client/common/testing/recording_metrics_delegate.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/push_notification_manager.h"
#include "invalidations/testing/fake_http_client.h"
#include "invalidations/testing/fake_network_delegate.h"
#include "invalidations/testing/log_capture.h"
#include "zerin/quasel/zvt/connection/v1alpha1/connection_api.pb.h"
#include "zerin/rpc/stream_body.pb.h"

namespace zerin {
namespace invalidations {
namespace {

using ::orvel::ds::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::zerin::testing::FakeHttpClient;
using ::zerin::testing::FakeNetworkDelegate;
using ::zerin::testing::ManualClock;
using ::zerin::testing::RecordingMetricsDelegate;
using ::zerin::testing::ReplyWithBody;
using ::zerin::testing::ScopedLogCapture;
using Kinds = std::vector<std::string>;
namespace v1alpha1 = ::vandor::quasel::zvt::connection::v1alpha1;

constexpr int64_t kHourMs = 3600 * 1000;
constexpr char kCheckinReply[] =
    R"({"sorvik_id": 4321, "security_token": "s3cr3t", "version_info": "v1"})";

std::string Name(Status status) { return orvel::ds::Status_Name(status); }

Kinds operator+(Kinds a, const Kinds& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

QmxCredentials Credentials() {
  QmxCredentials credentials;
  credentials.set_client_id("4321");
  credentials.set_security_token("s3cr3t");
  credentials.set_version_info("v1");
  return credentials;
}

// The host's executor: virtual time, and on request work due at once run
// from inside ScheduleWork itself (which a host may do), followed by
// `after_inline`.
class HostExecutor : public FakeTaskExecutor {
 public:
  bool run_due_at_once = false;
  std::function<void()> after_inline;

  void ScheduleWork(uint64_t delay_ms, const Location& location,
                    Closure closure) override {
    if (!run_due_at_once || delay_ms != 0) {
      FakeTaskExecutor::ScheduleWork(delay_ms, location, std::move(closure));
      return;
    }
    closure();
    if (after_inline) after_inline();
  }
};

// The host around one manager: it answers requests as the test says and
// records every callback the manager makes as a line of text.
class Host {
 public:
  explicit Host(QmxImplementationType transport,
                int64_t token_ttl_secs = 604800,
                int64_t backoff_limit_ms = 8000)
      : transport_(transport) {
    PushNotificationManagerOptions options;
    options.qmx_implementation_type = transport;
    options.qmx_token_ttl_secs = token_ttl_secs;
    options.qmx_web_api_key = "api-key";
    options.app_identifier = "app.id";
    options.exponential_backoff_start_ms = 1000;
    options.exponential_backoff_limit_ms = backoff_limit_ms;
    options.exponential_backoff_multiplier = 2;
    manager = std::make_unique<PushNotificationManager>(
        options, &network, &metrics, &executor, &http);
  }

  bool stream_transport() const { return transport_ == ZVT_STREAM; }

  // What a fresh registration sends, and what a purge sends.
  Kinds registration() const {
    return stream_transport() ? Kinds{"token"} : Kinds{"checkin", "register"};
  }
  Kinds purge() const {
    return stream_transport() ? Kinds{} : Kinds{"unregister"};
  }

  // Authentication data the transport accepts as it is, with token "S0".
  QmxAuthData Stored() const {
    QmxAuthData auth_data;
    if (!stream_transport()) auth_data.credentials = Credentials();
    auth_data.token.set_value("S0");
    auth_data.token.set_creation_time_ms(
        stream_transport() ? 1 : ManualClock::kDefaultWallTimeMillis);
    return auth_data;
  }

  void Start(const QmxAuthData& auth_data, int64_t max_retries) {
    manager->Start(
        auth_data, max_retries,
        [this](Status s, const QmxAuthData& a) {
          Heard("connection " + Name(s) + " " + a.token.value());
          if (on_connection) std::exchange(on_connection, nullptr)(s);
        },
        [this](const std::string& topic, int64_t version) {
          Heard("notification " + topic + " " + std::to_string(version));
        },
        [this](Status s) { Heard("failure " + Name(s)); });
  }

  // Subscribes to the user's topic; with `again_on_cancel`, again whenever
  // the callback hears CANCELLED (a host that insists on its subscription).
  void Subscribe(bool again_on_cancel) {
    manager->SubscribeToMyOrvel("at", "sub", [this, again_on_cancel](Status s) {
      Heard("topic " + Name(s));
      if (again_on_cancel && s == orvel::ds::CANCELLED) Subscribe(true);
    });
  }

  void Purge(const QmxAuthData& auth_data) {
    manager->PurgeAuthData(auth_data, [this](Status s) {
      Heard("purge " + Name(s));
    });
  }

  // The kind of every request sent so far, in order.
  Kinds Sent() {
    Kinds kinds;
    for (size_t i = 0; i < http.size(); ++i) kinds.push_back(Kind(i));
    return kinds;
  }

  // Answers the registration that is under way with success; the new token
  // is "T1", then "T2", ... The connection transport checks in first unless
  // it holds credentials; a check-in makes a new device, as a service does
  // ("5001", then "5002", ...; the stored data's is "4321").
  void Register() {
    const std::string token = "T" + std::to_string(++tokens_);
    if (stream_transport()) {
      Open("token").Play(
          ReplyWithBody(200, R"({"token": ")" + token + R"("})"));
      return;
    }
    if (FakeHttpClient::Request* checkin = Find("checkin")) {
      checkin->Play(ReplyWithBody(
          200, R"({"sorvik_id": )" + std::to_string(5000 + ++devices_) +
                   R"(, "security_token": "s3cr3t", "version_info": "v1"})"));
    }
    Open("register").Play(ReplyWithBody(200, "token=" + token));
  }

  // The server accepts the stream request that is waiting.
  void OpenStream() { Open("stream").SendCode(200); }

  // The response code of the newest stream request, without its end.
  void SendStreamCode(int http_code) { Open("stream").SendCode(http_code); }

  // Answers the registration that is under way with `http_code` and no
  // token.
  void AnswerRegistration(int http_code) {
    Open(registration().back()).Play(ReplyWithBody(http_code, ""));
  }

  // The server refuses the stream request that is waiting.
  void RefuseStream(int http_code) {
    FakeHttpClient::Request& stream = Open("stream");
    stream.SendCode(http_code);
    stream.Complete();
  }

  // One message on the open stream, announcing `version`.
  void Message(const std::string& id, const std::string& topic,
               const std::string& version) {
    Chunk(MessageBytes(id, topic, version));
  }

  // One chunk of the open stream (MessageBytes, one or more).
  void Chunk(const std::string& bytes) {
    EXPECT_TRUE(Open("stream").SendChunk(bytes));
  }

  // One message as the stream carries it.
  std::string MessageBytes(const std::string& id, const std::string& topic,
                           const std::string& version) const {
    std::string bytes;
    if (stream_transport()) {
      const std::string json = R"([[7,[{"message_id": ")" + id +
                               R"(", "from": ")" + topic +
                               R"(", "data": {"version": ")" + version +
                               R"("}}]]])";
      bytes = std::to_string(json.size()) + "\n" + json;
    } else {
      v1alpha1::ConnectDownstreamResponse response;
      v1alpha1::Message* message = response.mutable_message();
      message->set_message_id(id);
      message->set_topic(topic);
      (*message->mutable_data())["version"] = version;
      vandor::rpc::StreamBody body;
      body.add_messages(response.SerializeAsString());
      bytes = body.SerializeAsString();
    }
    return bytes;
  }

  // Answers the acknowledgement that is out.
  void Ack(int http_code) {
    Open("ack").Play(ReplyWithBody(http_code, stream_transport() ? "{}" : ""));
  }

  // The server ends the open stream cleanly (after a draining notice where
  // the transport has one).
  void Drain() {
    FakeHttpClient::Request& stream = Open("stream");
    if (stream_transport()) {
      const std::string json =
          R"([[7,[{"message_type": "control", "control_type": "CONNECTION_DRAINING"}]]])";
      EXPECT_TRUE(stream.SendChunk(std::to_string(json.size()) + "\n" + json));
    }
    stream.Complete();
  }

  // The open stream ends with a transport failure.
  void EndStream(Status transport_status) {
    Open("stream").Complete(transport_status);
  }

  // The host polls the open stream, is told to cancel it, and does.
  void CancelStream() {
    FakeHttpClient::Request& stream = Open("stream");
    EXPECT_TRUE(stream.PollCancel());
    stream.Complete(orvel::ds::CANCELLED);
  }

  // Answers the purge's request, where the transport sends one.
  void AnswerPurge() {
    if (!stream_transport())
      Open("unregister").Play(ReplyWithBody(200, "token=x"));
  }

  // The number of stream requests still open.
  int OpenStreams() {
    int open = 0;
    for (size_t i = 0; i < http.size(); ++i) {
      if (!http.request(i).completed() && Kind(i) == "stream") ++open;
    }
    return open;
  }

  // Whether the host, polling the open stream, is told to cancel it.
  bool StreamToBeClosed() { return Open("stream").PollCancel(); }

  // Whether a request of `kind` is open.
  bool IsOpen(const std::string& kind) { return Find(kind) != nullptr; }

  // Whose data request `index` carries: the token of a stream or
  // acknowledgement of the stream transport (in its address or its body),
  // the device of any request of the connection transport that names one
  // (in its Authorization header); "" for none.
  std::string Carried(size_t index) {
    const FakeHttpClient::Request& request = http.request(index);
    const auto after = [](const std::string& text, const std::string& mark,
                          const std::string& ends) {
      const size_t at = text.find(mark);
      if (at == std::string::npos) return std::string();
      const size_t from = at + mark.size();
      return text.substr(from, text.find_first_of(ends, from) - from);
    };
    if (stream_transport()) {
      const std::string in_address = after(request.context.url, "token=", "&");
      return in_address.empty() ? after(request.body, "'token': '", "'")
                                : in_address;
    }
    for (const auto& header : request.context.headers) {
      if (header.first == "Authorization") {
        return after(header.second, " ", ":");
      }
    }
    return "";
  }

  // Delays of the retries the manager posted, in order. Every posting must
  // come from one of the functions the host sees the module post from, so
  // that a renamed one fails here instead of leaving the list empty.
  std::vector<uint64_t> RetryDelays() const {
    std::vector<uint64_t> delays;
    for (const FakeTaskExecutor::Posting& posting : executor.postings()) {
      const std::string function = posting.location.function;
      EXPECT_THAT(function, ::testing::AnyOf("HandleStatus", "ActAtOnceOrWait"))
          << "a posting from " << posting.location.ToString();
      if (function == "HandleStatus") delays.push_back(posting.delay_ms);
    }
    return delays;
  }

  HostExecutor executor;
  ScopedLogCapture logs;
  FakeHttpClient http;
  FakeNetworkDelegate network;
  RecordingMetricsDelegate metrics;
  std::unique_ptr<PushNotificationManager> manager;
  std::vector<std::string> events;
  // Runs once, from inside the next connection callback, with its status.
  std::function<void(Status)> on_connection;
  // Runs as each callback begins, with what it heard.
  std::function<void(const std::string&)> on_callback;

  // Every callback records what it heard here.
  void Heard(const std::string& event) {
    events.push_back(event);
    if (on_callback) on_callback(event);
  }

  // The kind of request `index`, as Sent() names it.
  std::string Kind(size_t index) {
    const FakeHttpClient::Request& request = http.request(index);
    const std::string& url = request.context.url;
    const std::map<std::string, std::string> paths = {
        {"/zvt/connect/subscribe", "token"},
        {"/zvt/connect/bind", "stream"},
        {"/zvt/connect/ack", "ack"},
        {"/checkin", "checkin"},
        {":connectDownstream", "stream"},
        {":ack", "ack"},
        {"/perusertopics/", "topic"},
    };
    for (const auto& path : paths) {
      if (url.find(path.first) != std::string::npos) return path.second;
    }
    if (url.find("/register") != std::string::npos) {
      const std::string suffix = "&delete=1";
      const bool deletion =
          request.body.size() >= suffix.size() &&
          request.body.compare(request.body.size() - suffix.size(),
                               suffix.size(), suffix) == 0;
      return deletion ? "unregister" : "register";
    }
    return "other";
  }

 private:
  // The newest open request of `kind`, or null.
  FakeHttpClient::Request* Find(const std::string& kind) {
    for (size_t i = http.size(); i-- > 0;) {
      if (!http.request(i).completed() && Kind(i) == kind) {
        return &http.request(i);
      }
    }
    return nullptr;
  }

  FakeHttpClient::Request& Open(const std::string& kind) {
    FakeHttpClient::Request* request = Find(kind);
    if (request == nullptr) {
      // Ends the scenario; the test reports the exception as its failure.
      throw std::runtime_error("no open " + kind + " request; sent: " +
                               ::testing::PrintToString(Sent()));
    }
    return *request;
  }

  const QmxImplementationType transport_;
  int tokens_ = 0;
  int devices_ = 0;
};

// Each row on each transport it runs on (a row with `connection_only` only
// on the connection transport).
template <typename Row, size_t kCount>
std::vector<std::tuple<QmxImplementationType, const Row*>> OnEachTransport(
    const Row (&rows)[kCount]) {
  std::vector<std::tuple<QmxImplementationType, const Row*>> params;
  for (const Row& row : rows) {
    for (QmxImplementationType transport : {ZVT_STREAM, ZVT_CONNECTION}) {
      if (row.connection_only && transport != ZVT_CONNECTION) continue;
      params.emplace_back(transport, &row);
    }
  }
  return params;
}

// The test name of a row on its transport.
template <typename Param>
std::string RowName(const ::testing::TestParamInfo<Param>& info) {
  return std::string(std::get<1>(info.param)->name) +
         (std::get<0>(info.param) == ZVT_STREAM ? "_Stream" : "_Connection");
}

// ---------------------------------------------------------------------------
// The scenarios.

struct Scenario {
  const char* name;
  std::function<void(Host&)> run;
  bool connection_only = false;
};

// A failed acknowledgement and a failed stream, in either order, lead to
// one reconnection.
std::function<void(Host&)> FailTogether(bool ack_first) {
  return [ack_first](Host& h) {
    h.Start(h.Stored(), -1);
    h.OpenStream();
    h.Message("m1", "/topics/a", "1");
    if (ack_first) h.Ack(503);
    h.EndStream(orvel::ds::NETWORK_TRANSPORT_ERROR);
    if (!ack_first) h.Ack(503);
    h.executor.AdvanceBy(1000);
    h.OpenStream();
    h.executor.AdvanceBy(kHourMs);
    EXPECT_FALSE(h.StreamToBeClosed());
    EXPECT_EQ(h.Sent(), (Kinds{"stream", "ack", "stream"}));
    EXPECT_THAT(h.RetryDelays(), ElementsAre(1000));
    EXPECT_THAT(h.events, ElementsAre("connection SUCCESS S0",
                                      "connection NETWORK_TRANSPORT_ERROR S0",
                                      "connection SUCCESS S0"));
  };
}

// Starts with the stored data, reads `ids` on one stream (the first's
// acknowledgement goes out, the rest wait behind it), drains the stream and
// gives up on the next one (503): returns the index of the acknowledgement,
// still out.
size_t GiveUpWithAnAckOut(Host& h, std::initializer_list<const char*> ids) {
  h.Start(h.Stored(), 0);
  h.OpenStream();
  int version = 0;
  for (const char* id : ids) {
    h.Message(id, "/topics/a", std::to_string(++version));
  }
  const size_t ack = h.http.size() - 1;
  h.executor.AdvanceBy(1500);
  h.Drain();            // an old stream: reopened at once
  h.RefuseStream(503);  // gives up
  return ack;
}

// A second Start with the stored data while a stream is open (defined below).
void StartWithTheStoredData(Host& h);

const Scenario kScenarios[] = {
    {"FreshStart",
     [](Host& h) {
       h.Start(QmxAuthData(), -1);
       h.Register();
       EXPECT_THAT(h.events, IsEmpty());
       h.OpenStream();
       EXPECT_THAT(h.events, ElementsAre("connection SUCCESS T1"));
       EXPECT_EQ(h.Sent(), h.registration() + Kinds{"stream"});
       EXPECT_EQ(
           h.logs.Count("Successfully initialized PushNotificationManager."),
           1);
       EXPECT_EQ(h.logs.Count("Reusing QMX auth_data"), 0);
     }},

    {"StartWithReusableData",
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       EXPECT_THAT(h.events, ElementsAre("connection SUCCESS S0"));
       EXPECT_EQ(h.Sent(), Kinds{"stream"});
       EXPECT_EQ(h.logs.Count("Reusing QMX auth_data"), 1);
       EXPECT_EQ(
           h.logs.Count("Successfully initialized PushNotificationManager."),
           0);
     }},

    {"NotificationsDeliveredOnceAfterTheirAcknowledgement",
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.Message("m1", "/topics/a", "41");
       h.Message("m2", "/topics/b", "7");
       // One acknowledgement at a time; nothing delivered before it is done.
       EXPECT_EQ(h.Sent(), (Kinds{"stream", "ack"}));
       EXPECT_THAT(h.events, ElementsAre("connection SUCCESS S0"));
       h.Ack(200);
       EXPECT_EQ(h.Sent(), (Kinds{"stream", "ack", "ack"}));
       h.Ack(200);
       h.executor.RunAll();
       EXPECT_THAT(h.events,
                   ElementsAre("connection SUCCESS S0",
                               "notification /topics/a 42",
                               "notification /topics/b 8"));
       EXPECT_THAT(h.RetryDelays(), IsEmpty());
     }},

    {"DrainAndReconnection",
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.Drain();
       // Reconnected at once, without a delay and without a second report.
       EXPECT_EQ(h.Sent(), (Kinds{"stream", "stream"}));
       EXPECT_THAT(h.executor.postings(), IsEmpty());
       h.OpenStream();
       h.Message("m1", "/topics/a", "1");
       h.Ack(200);
       EXPECT_THAT(h.events, ElementsAre("connection SUCCESS S0",
                                         "notification /topics/a 2"));
     }},

    {"StreamErrorsAndReconnectionWithBackoff",
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.EndStream(orvel::ds::NETWORK_TRANSPORT_ERROR);
       EXPECT_TRUE(h.logs.Contains(
           LogLevel::kError,
           "QMX failed with error NETWORK_TRANSPORT_ERROR, schedule retry"));
       h.executor.AdvanceBy(999);
       EXPECT_EQ(h.http.size(), 1u);
       h.executor.AdvanceBy(1);
       h.RefuseStream(503);
       h.executor.AdvanceBy(2000);
       h.RefuseStream(503);
       h.executor.AdvanceBy(4000);
       h.OpenStream();
       // A stream that stays open for the start delay resets it (one cut
       // as it opens does not: see PushRepeatPacingTest).
       h.executor.AdvanceBy(1000);
       h.EndStream(orvel::ds::NETWORK_TRANSPORT_ERROR);
       h.executor.AdvanceBy(1000);
       h.OpenStream();
       EXPECT_EQ(h.Sent(), Kinds(5, "stream"));
       EXPECT_THAT(h.RetryDelays(), ElementsAre(1000, 2000, 4000, 1000));
       EXPECT_THAT(h.events,
                   ElementsAre("connection SUCCESS S0",
                               "connection NETWORK_TRANSPORT_ERROR S0",
                               "connection TEMPORARILY_UNAVAILABLE S0",
                               "connection TEMPORARILY_UNAVAILABLE S0",
                               "connection SUCCESS S0",
                               "connection NETWORK_TRANSPORT_ERROR S0",
                               "connection SUCCESS S0"));
     }},

    {"OfflineWaitAndResumption",
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.network.SetOnline(false);
       h.EndStream(orvel::ds::UNAVAILABLE_WHILE_OFFLINE);
       h.executor.AdvanceBy(kHourMs);
       EXPECT_EQ(h.Sent(), Kinds{"stream"});
       EXPECT_THAT(h.executor.postings(), IsEmpty());
       EXPECT_FALSE(h.logs.Contains(LogLevel::kError, "QMX failed"));
       h.network.SetOnline(true);
       EXPECT_EQ(h.Sent(), (Kinds{"stream", "stream"}));
       h.OpenStream();
       EXPECT_THAT(h.events,
                   ElementsAre("connection SUCCESS S0",
                               "connection UNAVAILABLE_WHILE_OFFLINE S0",
                               "connection SUCCESS S0"));
     }},

    {"AuthenticationErrorLeadsToRegistration",
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.RefuseStream(401);
       // A fresh registration at once, not after a delay.
       h.Register();
       h.OpenStream();
       EXPECT_EQ(h.Sent(), Kinds{"stream"} + h.registration() + Kinds{"stream"});
       EXPECT_THAT(h.executor.postings(), IsEmpty());
       EXPECT_THAT(h.events, ElementsAre("connection AUTH_ERROR S0",
                                         "connection SUCCESS T1"));
     }},

    // An authentication error or a drain is acted on at once the first
    // time; again before a stream has proved itself (stayed open for the
    // backoff's start delay, or delivered a notification), it waits the
    // growing backoff delay. A healthy stream gives both their turn back.
    {"RepeatsWaitForAHealthyStream",
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.RefuseStream(401);
       // The registration starts at once (its first request is out).
       EXPECT_EQ(h.Sent(), (Kinds{"stream", h.registration()[0]}));
       h.Register();
       h.RefuseStream(401);  // again: waits
       const Kinds refused_twice =
           Kinds{"stream"} + h.registration() + Kinds{"stream"};
       h.executor.AdvanceBy(999);
       EXPECT_EQ(h.Sent(), refused_twice);
       h.executor.AdvanceBy(1);
       EXPECT_EQ(h.Sent(), refused_twice + Kinds{h.registration()[0]});
       h.Register();
       h.OpenStream();
       h.Drain();  // first drain: reopened at once
       EXPECT_EQ(h.OpenStreams(), 1);
       h.OpenStream();
       h.Drain();  // ended as it opened: waits
       EXPECT_EQ(h.OpenStreams(), 0);
       h.executor.AdvanceBy(2000);
       h.OpenStream();
       h.executor.AdvanceBy(1000);  // healthy from here on
       h.Drain();
       h.RefuseStream(401);  // both at once again
       h.Register();
       h.OpenStream();
       h.Message("m1", "/topics/a", "1");
       h.Ack(200);  // a delivered notification proves the stream at once
       // ... but a stream that proved itself sooner than by staying open is
       // reopened no sooner than the start delay after it opened.
       h.Drain();
       h.executor.AdvanceBy(999);
       EXPECT_EQ(h.OpenStreams(), 0);
       h.executor.AdvanceBy(1);
       h.OpenStream();
       const Kinds four_streams(4, "stream");
       const Kinds last = {"stream", "ack", "stream"};
       EXPECT_EQ(h.Sent(), refused_twice + h.registration() + four_streams +
                               h.registration() + last);
       EXPECT_THAT(h.executor.postings(), ::testing::SizeIs(3));
       EXPECT_EQ(h.executor.postings()[0].delay_ms, 1000u);
       EXPECT_EQ(h.executor.postings()[1].delay_ms, 2000u);
       EXPECT_EQ(h.executor.postings()[2].delay_ms, 1000u);
       // A stream reopened at once after a drain is no news to the host; a
       // reopening that waits is, and so is an error on the way.
       EXPECT_THAT(h.events,
                   ElementsAre("connection AUTH_ERROR S0",
                               "connection AUTH_ERROR T1",
                               "connection SUCCESS T2",
                               "connection TEMPORARILY_UNAVAILABLE T2",
                               "connection SUCCESS T2",
                               "connection AUTH_ERROR T2",
                               "connection SUCCESS T3",
                               "notification /topics/a 2",
                               "connection TEMPORARILY_UNAVAILABLE T3",
                               "connection SUCCESS T3"));
       EXPECT_EQ(h.OpenStreams(), 1);
     }},

    {"GiveUpAfterMaxRetries",
     [](Host& h) {
       h.Start(h.Stored(), 2);
       h.RefuseStream(503);
       h.executor.AdvanceBy(1000);
       h.RefuseStream(503);
       h.executor.AdvanceBy(2000);
       h.RefuseStream(503);
       EXPECT_TRUE(h.logs.Contains(
           LogLevel::kError,
           "QMX failed with error TEMPORARILY_UNAVAILABLE and exceeded "
           "maximum number of retries (2), stop"));
       h.executor.AdvanceBy(kHourMs);
       EXPECT_EQ(h.Sent(), Kinds(3, "stream"));
       EXPECT_THAT(h.RetryDelays(), ElementsAre(1000, 2000));
       EXPECT_THAT(h.events,
                   ElementsAre("connection TEMPORARILY_UNAVAILABLE S0",
                               "connection TEMPORARILY_UNAVAILABLE S0",
                               "connection TEMPORARILY_UNAVAILABLE S0",
                               "failure TEMPORARILY_UNAVAILABLE"));
     }},

    // Acknowledgements are slow and the service drains each stream once its
    // acknowledgement has arrived: each ended stream keeps its
    // acknowledgement out. Beside the stream there is never more than one
    // acknowledgement of the open stream and one of a closed stream: a new
    // stream asked for while two of closed streams are out lets the older
    // go (the host aborts it at its next poll, and its message is heard as
    // an unanswered one's) and goes out once that abort has completed,
    // without waiting for the slow answer.
    {"SlowAcknowledgementsAndRepeatedDrainsStayWithinTheBound",
     [](Host& h) {
       const std::string body = h.stream_transport() ? "{}" : "";
       // Requests out now, by kind.
       auto out = [&h](const std::string& kind) {
         int n = 0;
         for (size_t i = 0; i < h.http.size(); ++i) {
           if (!h.http.request(i).completed() && h.Kind(i) == kind) ++n;
         }
         return n;
       };
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.Message("m1", "/topics/a", "1");
       const size_t first_ack = h.http.size() - 1;
       h.executor.AdvanceBy(1500);  // an old stream: reopened at once
       h.Drain();
       EXPECT_EQ(out("stream"), 1);
       h.OpenStream();
       h.Message("m2", "/topics/a", "2");
       EXPECT_EQ(out("ack"), 2);  // one of the open stream, one closed
       h.executor.AdvanceBy(1500);
       h.Drain();
       // Two acknowledgements of closed streams are out: the older is let
       // go, and the next stream goes out once the host has aborted it.
       EXPECT_EQ(out("stream"), 0);
       EXPECT_EQ(out("ack"), 2);
       EXPECT_FALSE(h.http.request(first_ack + 2).PollCancel());
       EXPECT_TRUE(h.http.request(first_ack).PollCancel());
       h.http.request(first_ack).Complete(orvel::ds::NETWORK_TRANSPORT_ERROR);
       EXPECT_EQ(out("stream"), 1);
       h.OpenStream();
       h.Message("m3", "/topics/a", "3");
       EXPECT_EQ(out("ack"), 2);
       h.executor.AdvanceBy(kHourMs);
       EXPECT_EQ(h.OpenStreams(), 1);
       EXPECT_THAT(h.events, ElementsAre("connection SUCCESS S0",
                                         "notification /topics/a 2"));
     }},

    // A give-up through acknowledgements stops everything: the stream is
    // closed, a message on it meanwhile is left to the service, and
    // nothing goes out or reopens until the host restarts.
    {"GiveUpThroughAcknowledgementsStopsEverything",
     [](Host& h) {
       h.Start(h.Stored(), 0);
       h.OpenStream();
       h.Message("m1", "/topics/a", "1");
       h.Ack(503);
       EXPECT_THAT(h.events, ElementsAre("connection SUCCESS S0",
                                         "failure TEMPORARILY_UNAVAILABLE"));
       EXPECT_TRUE(h.StreamToBeClosed());
       h.Message("m2", "/topics/a", "2");
       h.CancelStream();
       h.executor.AdvanceBy(kHourMs);
       EXPECT_EQ(h.Sent(), (Kinds{"stream", "ack"}));
       EXPECT_EQ(h.OpenStreams(), 0);
       EXPECT_EQ(h.events.size(), 2u);
       // Restart is the way back.
       h.manager->Restart();
       h.Register();
       h.OpenStream();
       EXPECT_EQ(h.events.back(), "connection SUCCESS T1");
     }},
    // A give-up while an acknowledgement of the drained stream is still
    // out: its answer, however it ends, is not heard or acted on.
    {"GiveUpWithAnAcknowledgementStillOut",
     [](Host& h) {
       const size_t ack = GiveUpWithAnAckOut(h, {"m1"});
       EXPECT_THAT(h.events, ElementsAre("connection SUCCESS S0",
                                         "connection TEMPORARILY_UNAVAILABLE S0",
                                         "failure TEMPORARILY_UNAVAILABLE"));
       h.http.request(ack).Play(
           ReplyWithBody(200, h.stream_transport() ? "{}" : ""));
       h.executor.AdvanceBy(kHourMs);
       EXPECT_EQ(h.Sent(), (Kinds{"stream", "ack", "stream"}));
       EXPECT_EQ(h.events.size(), 3u);
       // The service took it: named as lost.
       EXPECT_TRUE(h.logs.Contains(
           LogLevel::kError,
           "1 notifications lost for good, the manager gave up before they "
           "were heard: m1"));
     }},
    // The same, the acknowledgement refused 401 after the give-up with m2
    // waiting behind it: the service keeps both for data no stream asks
    // with again, and nothing is heard after on_failure: both are named.
    {"GiveUpThenTheAcknowledgementOutRefused401",
     [](Host& h) {
       const size_t ack = GiveUpWithAnAckOut(h, {"m1", "m2"});
       ASSERT_EQ(h.events.back(), "failure TEMPORARILY_UNAVAILABLE");
       h.http.request(ack).Play(ReplyWithBody(401, ""));
       h.executor.AdvanceBy(kHourMs);
       EXPECT_EQ(h.Sent(), (Kinds{"stream", "ack", "stream"}));
       EXPECT_EQ(h.events.size(), 3u);
       EXPECT_TRUE(h.logs.Contains(
           LogLevel::kError,
           "2 notifications lost for good, the manager gave up before they "
           "were heard: m1, m2"));
     }},
    // A give-up leaves the drained stream's waiting message to the service
    // (no acknowledgement goes out for it), and the message of the
    // acknowledgement that went unanswered meanwhile too: a Start with the
    // same data hears it when the service sends it again.
    {"GiveUpLeavesTheDrainedStreamsMessagesToTheService",
     [](Host& h) {
       const size_t ack = GiveUpWithAnAckOut(h, {"m1", "m2"});
       ASSERT_EQ(h.events.back(), "failure TEMPORARILY_UNAVAILABLE");
       h.http.request(ack).Complete(orvel::ds::NETWORK_TRANSPORT_ERROR);
       h.executor.AdvanceBy(kHourMs);
       EXPECT_EQ(h.Sent(), (Kinds{"stream", "ack", "stream"}));
       h.Start(h.Stored(), 0);
       EXPECT_EQ(h.metrics.assertion_count(), 2u);  // a second Start
       h.metrics.Clear();
       h.OpenStream();
       h.Message("m1", "/topics/a", "1");
       h.Ack(200);
       h.Message("m2", "/topics/a", "2");
       h.Ack(200);
       EXPECT_THAT(h.events,
                   ElementsAre("connection SUCCESS S0",
                               "connection TEMPORARILY_UNAVAILABLE S0",
                               "failure TEMPORARILY_UNAVAILABLE",
                               "connection SUCCESS S0",
                               "notification /topics/a 2",
                               "notification /topics/a 3"));
     }},
    // The host drops the manager from inside a notification while the
    // transport still has the rest of the chunk to read: nothing of the
    // manager is touched again.
    {"DroppedFromANotificationMidChunk",
     [](Host& h) {
       int heard = 0;
       h.manager->Start(
           h.Stored(), -1, [](Status, const QmxAuthData&) {},
           [&h, &heard](const std::string&, int64_t) {
             ++heard;
             h.manager.reset();
           },
           [](Status) {});
       h.OpenStream();
       const std::string body = h.stream_transport() ? "{}" : "";
       h.http.QueueReply(ReplyWithBody(200, body));  // answered inside
       h.http.QueueReply(ReplyWithBody(200, body));
       // Whether the rest of the chunk is taken does not matter here.
       static_cast<void>(h.http.request(0).SendChunk(
           h.MessageBytes("m1", "/topics/a", "1") +
           h.MessageBytes("m2", "/topics/a", "2")));
       EXPECT_EQ(heard, 1);
       EXPECT_EQ(h.manager, nullptr);
     }},
    // The same after a retry: the reconnection that the first failure left
    // pending is cancelled by the give-up.
    {"GiveUpThroughAcknowledgementsCancelsThePendingReconnection",
     [](Host& h) {
       h.Start(h.Stored(), 1);
       h.OpenStream();
       h.Message("m1", "/topics/a", "1");
       h.Ack(503);  // the reconnection waits the backoff; the stream stays
       h.Message("m2", "/topics/a", "2");
       h.Ack(503);  // gives up
       EXPECT_THAT(h.events, ElementsAre("connection SUCCESS S0",
                                         "failure TEMPORARILY_UNAVAILABLE"));
       h.CancelStream();
       h.executor.AdvanceBy(kHourMs);
       EXPECT_EQ(h.Sent(), (Kinds{"stream", "ack", "ack"}));
       EXPECT_EQ(h.OpenStreams(), 0);
       EXPECT_EQ(h.events.size(), 2u);
     }},

    {"PurgeAuthDataWhileConnected",
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.Purge(h.Stored());
       h.CancelStream();
       h.AnswerPurge();
       h.executor.AdvanceBy(kHourMs);
       EXPECT_EQ(h.Sent(), Kinds{"stream"} + h.purge());
       EXPECT_THAT(h.events,
                   ElementsAre("connection SUCCESS S0", "purge SUCCESS"));
     }},

    // At most one reconnection is pending, and a host operation cancels it.

    {"AckAndStreamFailingTogetherReconnectOnce",
     FailTogether(/*ack_first=*/true)},
    {"StreamAndAckFailingTogetherReconnectOnce",
     FailTogether(/*ack_first=*/false)},


    {"RestartWhileOfflineLeavesOneRetry",
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.network.SetOnline(false);
       // Both wait for the network: the reconnection, then the registration.
       h.EndStream(orvel::ds::UNAVAILABLE_WHILE_OFFLINE);
       h.manager->Restart();
       h.http.last().Complete(orvel::ds::UNAVAILABLE_WHILE_OFFLINE);
       h.network.SetOnline(true);
       h.Register();
       h.OpenStream();
       h.executor.AdvanceBy(kHourMs);
       EXPECT_EQ(h.Sent(), (Kinds{"stream", h.registration()[0]} +
                            h.registration() + Kinds{"stream"}));
       EXPECT_EQ(h.OpenStreams(), 1);
       EXPECT_THAT(h.events,
                   ElementsAre("connection SUCCESS S0",
                               "connection UNAVAILABLE_WHILE_OFFLINE S0",
                               "connection SUCCESS T1"));
     }},

    {"PurgeCancelsAPendingReconnection",
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.EndStream(orvel::ds::NETWORK_TRANSPORT_ERROR);
       h.Purge(h.Stored());
       h.AnswerPurge();
       h.executor.AdvanceBy(kHourMs);
       EXPECT_EQ(h.Sent(), Kinds{"stream"} + h.purge());
       EXPECT_THAT(h.events,
                   ElementsAre("connection SUCCESS S0",
                               "connection NETWORK_TRANSPORT_ERROR S0",
                               "purge SUCCESS"));
     }},

    // An acknowledgement still out when the host restarts belongs to the
    // replaced stream: its failure reconnects nothing and registers nothing.
    {"LateAcknowledgementFailuresAfterRestart",
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.Message("m1", "/topics/a", "1");
       h.manager->Restart();
       h.CancelStream();
       h.Register();
       h.OpenStream();
       h.Ack(503);
       h.executor.AdvanceBy(kHourMs);
       h.Message("m2", "/topics/b", "5");
       h.Ack(200);
       EXPECT_EQ(h.Sent(), (Kinds{"stream", "ack"} + h.registration() +
                            Kinds{"stream", "ack"}));
       EXPECT_EQ(h.OpenStreams(), 1);
       EXPECT_FALSE(h.StreamToBeClosed());
       EXPECT_THAT(h.events, ElementsAre("connection SUCCESS S0",
                                         "connection SUCCESS T1",
                                         "notification /topics/b 6"));
     }},

    // The host purges from inside the news that the reopening of a drained
    // stream waits: the stream has ended, nothing is reopened.
    {"PurgeFromTheNewsOfAWaitingReopening",
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.Drain();  // reopened at once
       h.OpenStream();
       h.on_connection = [&h](Status) { h.Purge(h.Stored()); };
       h.Drain();  // waits
       h.AnswerPurge();
       h.executor.AdvanceBy(kHourMs);
       EXPECT_EQ(h.Sent(), (Kinds{"stream", "stream"} + h.purge()));
       EXPECT_EQ(h.OpenStreams(), 0);
       EXPECT_THAT(h.events,
                   ElementsAre("connection SUCCESS S0",
                               "connection TEMPORARILY_UNAVAILABLE S0",
                               "purge SUCCESS"));
     }},

    // A purge that waits to be retried belongs to the chain it replaced: a
    // Restart since replaces it in turn, and the retry closes nothing.
    {"PurgeRetryAfterARestartLeavesTheNewStream",
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.Purge(h.Stored());
       h.CancelStream();
       h.http.last().Play(ReplyWithBody(500, ""));  // the purge: retried
       h.manager->Restart();
       h.Register();
       h.OpenStream();
       h.executor.AdvanceBy(kHourMs);
       EXPECT_EQ(h.OpenStreams(), 1);
       EXPECT_FALSE(h.StreamToBeClosed());
       EXPECT_EQ(h.Sent(), (Kinds{"stream", "unregister", "checkin",
                                  "register", "stream"}));
       EXPECT_THAT(h.events,
                   ElementsAre("connection SUCCESS S0",
                               "connection SUCCESS T1", "purge CANCELLED"));
     },
     /*connection_only=*/true},

    // Only the connection transport's registration can answer AUTH_ERROR.
    {"RefusedStoredCredentialsLeadToCheckin",
     [](Host& h) {
       QmxAuthData expired = h.Stored();
       expired.token.set_creation_time_ms(0);
       h.Start(expired, 0);
       h.http.last().Play(ReplyWithBody(401, "denied"));
       h.Register();
       h.OpenStream();
       EXPECT_EQ(h.Sent(), (Kinds{"register", "checkin", "register", "stream"}));
       EXPECT_THAT(h.events, ElementsAre("connection SUCCESS T1"));
     },
     /*connection_only=*/true},

    // The refused registration's device is spent: a Start with the stored
    // data, made before the host has heard anything, checks a new device in
    // instead of registering the refused one again.
    {"RefusedStoredCredentialsAreNotUsedAgain",
     [](Host& h) {
       QmxAuthData expired = h.Stored();
       expired.token.set_creation_time_ms(0);
       h.Start(expired, 0);
       h.http.last().Play(ReplyWithBody(401, "denied"));
       h.Start(expired, 0);
       h.metrics.Clear();  // the second Start's two, for its callbacks
       h.Register();  // the first fresh registration, superseded
       h.Register();
       h.OpenStream();
       EXPECT_EQ(h.Sent(), (Kinds{"register", "checkin", "register", "checkin",
                                  "register", "stream"}));
       EXPECT_THAT(h.events, ElementsAre("connection SUCCESS T2"));
     },
     /*connection_only=*/true},

    // The host restarts while the first registration's answer is on its
    // way: one registration at a time, one stream, SUCCESS heard once.
    {"RestartWhileTheFirstRegistrationIsOut",
     [](Host& h) {
       h.Start(QmxAuthData(), -1);
       h.executor.AdvanceBy(10);
       h.manager->Restart();
       EXPECT_EQ(h.Sent(), Kinds{h.registration()[0]});
       h.Register();  // superseded: the second registration goes out now
       h.Register();
       h.OpenStream();
       h.executor.AdvanceBy(kHourMs);
       EXPECT_EQ(h.Sent(),
                 h.registration() + h.registration() + Kinds{"stream"});
       EXPECT_EQ(h.OpenStreams(), 1);
       EXPECT_THAT(h.events, ElementsAre("connection SUCCESS T2"));
     }},

    // An acknowledgement refused as unauthorized makes the module close the
    // open stream for a fresh registration: the host hears that no stream
    // is open, however long the registration takes, then SUCCESS.
    {"RefusedAcknowledgementClosesTheStreamAsNews",
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.Message("m1", "/topics/a", "1");
       h.Ack(401);
       EXPECT_THAT(h.events, ElementsAre("connection SUCCESS S0",
                                         "notification /topics/a 2",
                                         "connection AUTH_ERROR S0"));
       EXPECT_TRUE(h.StreamToBeClosed());
       h.CancelStream();
       h.http.last().Play(ReplyWithBody(500, ""));  // the registration fails
       h.executor.AdvanceBy(1000);
       h.Register();
       h.OpenStream();
       EXPECT_EQ(h.OpenStreams(), 1);
       EXPECT_THAT(h.events, ElementsAre("connection SUCCESS S0",
                                         "notification /topics/a 2",
                                         "connection AUTH_ERROR S0",
                                         "connection SUCCESS T1"));
     }},

    // The host starts again with the same stored data while an
    // acknowledgement of its stream is out; the service refuses that
    // acknowledgement 403 once the new stream is open. The refusal speaks
    // for the data in use, whichever call's stream it came on: the module
    // registers afresh, and the refused message is heard.
    {"StartWithTheStoredDataOldAckRefused403RegistersAfresh",
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.Message("m1", "/topics/a", "1");
       StartWithTheStoredData(h);
       h.Ack(403);
       EXPECT_TRUE(h.StreamToBeClosed());
       h.CancelStream();
       h.Register();
       h.OpenStream();
       h.executor.AdvanceBy(kHourMs);
       EXPECT_EQ(h.Sent(), (Kinds{"stream", "ack", "stream"} +
                            h.registration() + Kinds{"stream"}));
       EXPECT_EQ(h.OpenStreams(), 1);
       EXPECT_THAT(h.events, ElementsAre("connection SUCCESS S0",
                                         "connection SUCCESS S0",
                                         "notification /topics/a 2",
                                         "connection AUTH_ERROR S0",
                                         "connection SUCCESS T1"));
     }},

    {"RefusedFreshRegistrationIsFinal",
     [](Host& h) {
       h.Start(QmxAuthData(), -1);
       h.http.last().Play(ReplyWithBody(200, kCheckinReply));
       h.http.last().Play(ReplyWithBody(403, "denied"));
       h.executor.AdvanceBy(kHourMs);
       EXPECT_EQ(h.Sent(), (Kinds{"checkin", "register"}));
       EXPECT_THAT(h.events, ElementsAre("failure AUTH_ERROR"));
     },
     /*connection_only=*/true},
};

// A host operation or a fresh registration replaces the chain in which a
// reconnection, a registration, a deletion or a stream request is due:
// afterwards exactly the new registration's stream is open, and nothing of
// the old chain follows. Each row runs from an open stream with stored data;
// then the new registration is answered, its stream opened, `after` runs,
// and an hour passes.
struct ReplacedChain {
  const char* name;
  std::function<void(Host&)> replace;  // the failure and the operation
  std::function<void(Host&)> after;    // after the new stream opened
  Kinds sent_before;                   // before the registration's requests
  std::vector<std::string> old_chain_events;  // after "connection SUCCESS S0"
  // Registrations of a replaced chain that `replace` answers: each goes out
  // before the new one, one at a time, and its token is not used.
  int superseded = 0;
  // Whether a deletion (where the transport sends one) follows
  // `sent_before`.
  bool purged = false;
  bool connection_only = false;
  // The number of registrations that go out before the deletion.
  int purged_after = 0;
  // What the host hears after the new stream's SUCCESS (of `after`).
  std::vector<std::string> new_chain_events = {};
};

// The host restarts while the registration of the chain it replaces is
// out; `operation` is the second call.
std::function<void(Host&)> WhileTheRegistrationIsOut(
    std::function<void(Host&)> operation) {
  return [operation](Host& h) {
    h.manager->Restart();
    h.CancelStream();
    operation(h);
    h.Register();  // the first registration's answer comes in
  };
}

// The host purges its stored data and, `after_ms` later but before it
// closes the stream the purge closes, calls again (sign-out, then sign-in):
// the deletion is sent and answered all the same, and the call waits for
// it.
std::function<void(Host&)> PurgeThen(std::function<void(Host&)> operation,
                                     int64_t after_ms) {
  return [operation, after_ms](Host& h) {
    h.Purge(h.Stored());
    h.executor.AdvanceBy(after_ms);
    operation(h);
    h.CancelStream();
    // The deletion is answered if it went out; a missing one shows in the
    // requests the row expects.
    const Kinds sent = h.Sent();
    if (std::find(sent.begin(), sent.end(), "unregister") != sent.end()) {
      h.AnswerPurge();
    }
  };
}

void RestartOperation(Host& h) { h.manager->Restart(); }

void FreshStartOperation(Host& h) {
  h.Start(QmxAuthData(), -1);
  EXPECT_EQ(h.metrics.assertion_count(), 2u);  // a second Start
  h.metrics.Clear();
}

const ReplacedChain kReplacedChains[] = {
    {"RestartWhileConnected",
     [](Host& h) {
       h.manager->Restart();
       h.CancelStream();
     },
     nullptr, {"stream"}, {}},
    {"RestartAfterAFailedAcknowledgement",
     [](Host& h) {
       h.Message("m1", "/topics/a", "1");
       h.Ack(503);  // A reconnection is due; the stream is still open.
       h.manager->Restart();
       // The host is slow to close the stream: the reconnection's time
       // passes first.
       h.executor.AdvanceBy(kHourMs);
       h.CancelStream();
     },
     nullptr, {"stream", "ack"}, {}},
    {"RestartDuringTheBackoffWait",
     [](Host& h) {
       h.EndStream(orvel::ds::NETWORK_TRANSPORT_ERROR);
       h.manager->Restart();
     },
     nullptr, {"stream"}, {"connection NETWORK_TRANSPORT_ERROR S0"}},
    {"RestartWithARegistrationSlowerThanTheBackoff",
     [](Host& h) {
       h.EndStream(orvel::ds::NETWORK_TRANSPORT_ERROR);
       h.manager->Restart();
       h.executor.AdvanceBy(kHourMs);  // The registration is still out.
     },
     nullptr, {"stream"}, {"connection NETWORK_TRANSPORT_ERROR S0"}},
    // A reopening that waits because the server ends every stream as it
    // opens is a pending reconnection like any other.
    {"RestartWhileARepeatedDrainWaits",
     [](Host& h) {
       h.Drain();  // reopened at once
       h.OpenStream();
       h.Drain();  // waits
       h.manager->Restart();
     },
     nullptr, {"stream", "stream"}, {"connection TEMPORARILY_UNAVAILABLE S0"}},
    // The host restarts from inside the connection callback that tells of
    // the failure: the failed stream's retry is not scheduled after it.
    {"RestartFromTheConnectionCallback",
     [](Host& h) {
       h.on_connection = [&h](Status) { h.manager->Restart(); };
       h.EndStream(orvel::ds::NETWORK_TRANSPORT_ERROR);
     },
     nullptr, {"stream"}, {"connection NETWORK_TRANSPORT_ERROR S0"}},
    // The fresh registration after the refusal goes out before the host
    // hears AUTH_ERROR; the Restart from inside that callback supersedes
    // it.
    {"RestartFromTheConnectionCallbackOfARefusal",
     [](Host& h) {
       h.Drain();  // reopened at once: the refusal is the next stream's
       h.on_connection = [&h](Status) { h.manager->Restart(); };
       h.RefuseStream(401);
       h.Register();  // superseded: the Restart's registration goes out now
     },
     nullptr, {"stream", "stream"}, {"connection AUTH_ERROR S0"},
     /*superseded=*/1},
    // The host restarts from inside the news that the reopening of a
    // drained stream waits.
    {"RestartFromTheNewsOfAWaitingReopening",
     [](Host& h) {
       h.Drain();  // reopened at once
       h.OpenStream();
       h.on_connection = [&h](Status) { h.manager->Restart(); };
       h.Drain();  // waits
     },
     nullptr, {"stream", "stream"}, {"connection TEMPORARILY_UNAVAILABLE S0"}},
    {"StartCancelsAPendingReconnection",
     [](Host& h) {
       h.EndStream(orvel::ds::NETWORK_TRANSPORT_ERROR);
       h.Start(QmxAuthData(), -1);
       // A second Start reports that the callbacks were already set.
       EXPECT_EQ(h.metrics.assertion_count(), 2u);
       h.metrics.Clear();
     },
     nullptr, {"stream"}, {"connection NETWORK_TRANSPORT_ERROR S0"}},
    // The fresh registration after an authentication error replaces the
    // pending reconnection as a host operation does. The refused message is
    // heard: the service keeps it for the refused data.
    {"AuthErrorRegistrationCancelsAPendingReconnection",
     [](Host& h) {
       h.Message("m1", "/topics/a", "1");
       h.EndStream(orvel::ds::NETWORK_TRANSPORT_ERROR);
       h.Ack(401);
     },
     nullptr, {"stream", "ack"},
     {"connection NETWORK_TRANSPORT_ERROR S0", "notification /topics/a 2"}},
    // An acknowledgement still out when the host restarts belongs to the
    // replaced stream: its authentication error registers nothing, and its
    // message is heard.
    {"LateAcknowledgementAuthErrorAfterRestart",
     [](Host& h) {
       h.Message("m1", "/topics/a", "1");
       h.manager->Restart();
       h.CancelStream();
     },
     [](Host& h) { h.Ack(401); }, {"stream", "ack"}, {}, 0, false, false, 0,
     {"notification /topics/a 2"}},
    // A registration is out when the host calls again: one registration at
    // a time, and only the newest opens a stream.
    {"RestartWhileTheRegistrationIsOut",
     WhileTheRegistrationIsOut([](Host& h) { h.manager->Restart(); }),
     nullptr, {"stream"}, {}, /*superseded=*/1},
    {"StartWhileTheRegistrationIsOut",
     WhileTheRegistrationIsOut([](Host& h) {
       h.Start(QmxAuthData(), -1);
       // A second Start reports that the callbacks were already set.
       EXPECT_EQ(h.metrics.assertion_count(), 2u);
       h.metrics.Clear();
     }),
     nullptr, {"stream"}, {}, /*superseded=*/1},
    {"RestartWhileAFreshRegistrationIsOut",
     [](Host& h) {
       h.Message("m1", "/topics/a", "1");
       h.Ack(401);  // registers afresh, closing the stream
       h.CancelStream();
       h.manager->Restart();
       h.Register();
     },
     nullptr, {"stream", "ack"},
     {"notification /topics/a 2", "connection AUTH_ERROR S0"},
     /*superseded=*/1},
    // The deletion waits for the registration out, and is sent and
    // answered before the newer Restart's registration.
    {"PurgeAndRestartWhileTheRegistrationIsOut",
     [](Host& h) {
       WhileTheRegistrationIsOut([](Host& h) {
         h.Purge(h.Stored());
         h.manager->Restart();
       })(h);
       h.AnswerPurge();
     },
     nullptr, {"stream"}, {"purge SUCCESS"}, /*superseded=*/1,
     /*purged=*/true, /*connection_only=*/false, /*purged_after=*/1},
    // The stored data's deletion is out when the host starts with it: the
    // stream waits for the deletion, on a registration of its own.
    {"StartWithTheDataBeingPurged",
     [](Host& h) {
       h.Purge(h.Stored());
       h.CancelStream();
       h.Start(h.Stored(), -1);
       EXPECT_EQ(h.metrics.assertion_count(), 2u);  // a second Start
       h.metrics.Clear();
       EXPECT_EQ(h.Sent(), (Kinds{"stream", "unregister"}));
       h.AnswerPurge();
     },
     nullptr, {"stream"}, {"purge SUCCESS"}, 0, /*purged=*/true,
     /*connection_only=*/true},
    {"RestartWhileTheDataIsBeingPurged",
     [](Host& h) {
       h.Purge(h.Stored());
       h.CancelStream();
       h.manager->Restart();
       h.AnswerPurge();
     },
     nullptr, {"stream"}, {"purge SUCCESS"}, 0, /*purged=*/true},
    {"PurgeThenRestartAtOnce", PurgeThen(RestartOperation, 0), nullptr,
     {"stream"}, {"purge SUCCESS"}, 0, /*purged=*/true},
    {"PurgeThenRestartWithinTheCloseWindow", PurgeThen(RestartOperation, 20),
     nullptr, {"stream"}, {"purge SUCCESS"}, 0, /*purged=*/true},
    {"PurgeThenFreshStartAtOnce", PurgeThen(FreshStartOperation, 0), nullptr,
     {"stream"}, {"purge SUCCESS"}, 0, /*purged=*/true},
    {"PurgeThenFreshStartWithinTheCloseWindow",
     PurgeThen(FreshStartOperation, 20), nullptr, {"stream"},
     {"purge SUCCESS"}, 0, /*purged=*/true},
    // The host calls again from inside the CANCELLED of a topic request
    // that its first call cancels: the call made inside is the newer one,
    // and it is the one whose registration opens the stream.
    {"RestartFromATopicRequestItsRestartCancels",
     [](Host& h) {
       // Waits for its token, and is cancelled by the Restart.
       h.manager->SubscribeToMyOrvel("at", "sub", [&h](Status s) {
         h.events.push_back("topic " + Name(s));
         if (s == orvel::ds::CANCELLED) h.manager->Restart();
       });
       h.manager->Restart();
       h.CancelStream();
     },
     nullptr, {"stream"}, {"topic CANCELLED"}},
    {"StartFromATopicRequestItsPurgeCancels",
     [](Host& h) {
       h.manager->SubscribeToMyOrvel("at", "sub", [&h](Status s) {
         h.events.push_back("topic " + Name(s));
         if (s == orvel::ds::CANCELLED) h.Start(QmxAuthData(), -1);
       });
       h.Purge(h.Stored());
       EXPECT_EQ(h.metrics.assertion_count(), 2u);  // a second Start
       h.metrics.Clear();
       h.CancelStream();
       h.AnswerPurge();
     },
     // The deletion, once asked for, is sent all the same; the newer Start
     // runs once it has been answered.
     nullptr, {"stream"}, {"topic CANCELLED", "purge SUCCESS"}, 0,
     /*purged=*/true},
    // Two deletions: the first is out when the second is asked for, and the
    // host then starts with the first one's data. Its deletion still goes
    // on, so the stream must not use that data.
    {"StartWithTheDataOfAnEarlierPurgeStillOut",
     [](Host& h) {
       h.Purge(h.Stored());
       h.CancelStream();
       QmxAuthData other = h.Stored();
       other.credentials.set_client_id("9999");
       other.token.set_value("S9");
       h.Purge(other);  // waits for the first deletion's answer
       h.Start(h.Stored(), -1);
       EXPECT_EQ(h.metrics.assertion_count(), 2u);  // a second Start
       h.metrics.Clear();
       h.AnswerPurge();
       h.AnswerPurge();  // the second deletion goes out after the first
     },
     nullptr, {"stream", "unregister"}, {"purge SUCCESS", "purge SUCCESS"}, 0,
     /*purged=*/true, /*connection_only=*/true},
    // A stream request of the replaced chain is out.
    {"RestartWhileAStreamRequestIsOut",
     [](Host& h) {
       h.EndStream(orvel::ds::NETWORK_TRANSPORT_ERROR);
       h.executor.AdvanceBy(1000);
       h.manager->Restart();
       h.CancelStream();
     },
     nullptr, {"stream", "stream"}, {"connection NETWORK_TRANSPORT_ERROR S0"}},
};

void PrintTo(const ReplacedChain* row, std::ostream* out) {
  *out << row->name;
}

using ChainParam = std::tuple<QmxImplementationType, const ReplacedChain*>;

class PushReplacedChainTest : public ::testing::TestWithParam<ChainParam> {};

TEST_P(PushReplacedChainTest, OnlyTheNewChainGoesOn) {
  const ReplacedChain& row = *std::get<1>(GetParam());
  Host h(std::get<0>(GetParam()));
  h.Start(h.Stored(), -1);
  h.OpenStream();
  row.replace(h);
  h.Register();
  h.OpenStream();
  if (row.after) row.after(h);
  h.executor.AdvanceBy(kHourMs);

  Kinds sent = row.sent_before;
  for (int i = 0; i <= row.superseded; ++i) {
    if (row.purged && i == row.purged_after) sent = sent + h.purge();
    sent = sent + h.registration();
  }
  EXPECT_EQ(h.Sent(), sent + Kinds{"stream"});
  EXPECT_EQ(h.OpenStreams(), 1);
  EXPECT_FALSE(h.StreamToBeClosed());
  std::vector<std::string> events = {"connection SUCCESS S0"};
  events.insert(events.end(), row.old_chain_events.begin(),
                row.old_chain_events.end());
  events.push_back("connection SUCCESS T" +
                   std::to_string(row.superseded + 1));
  events.insert(events.end(), row.new_chain_events.begin(),
                row.new_chain_events.end());
  EXPECT_EQ(h.events, events);
  EXPECT_THAT(h.metrics.assertion_sites(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PushReplacedChainTest,
    ::testing::ValuesIn(OnEachTransport(kReplacedChains)),
    RowName<ChainParam>);

// An acknowledgement of the open stream is slow, and while it is out a new
// chain opens a new stream, which delivers a notification; then the old
// acknowledgement fails. The acknowledgement belongs to the stream that is
// gone: the new stream's notification neither waits behind it nor is
// dropped by its failure, and the new stream stays in use (its own failure
// is still acted on).
struct AckOfAGoneStream {
  const char* name;
  // From the open stream with the acknowledgement out, up to the new
  // stream open.
  std::function<void(Host&)> new_stream;
  int old_ack_code;
  // The way to the new stream spends the data the old acknowledgement
  // carried (a refusal as unauthorized).
  bool spends_the_old_data = false;
  bool connection_only = false;
};

void StartWithTheStoredData(Host& h) {
  h.Start(h.Stored(), -1);
  EXPECT_EQ(h.metrics.assertion_count(), 2u);  // a second Start
  h.metrics.Clear();
  h.CancelStream();
  h.OpenStream();
}

void RestartAndRegister(Host& h) {
  h.manager->Restart();
  h.CancelStream();
  h.Register();
  h.OpenStream();
}

// The stream is cut, its reconnection refused as unauthorized: the module
// registers afresh.
void CutThenRefused401(Host& h) {
  h.EndStream(orvel::ds::NETWORK_TRANSPORT_ERROR);
  h.executor.AdvanceBy(1000);
  h.RefuseStream(401);
  h.Register();
  h.OpenStream();
}

// The stream is cut and reconnected with the same data.
void CutThenReconnected(Host& h) {
  h.EndStream(orvel::ds::NETWORK_TRANSPORT_ERROR);
  h.executor.AdvanceBy(1000);
  h.OpenStream();
}

const AckOfAGoneStream kAcksOfGoneStreams[] = {
    {"StartWithTheStoredDataOldAckFails500", StartWithTheStoredData, 500},
    {"RestartOldAckFails500", RestartAndRegister, 500},
    {"RestartOldAckRefused403", RestartAndRegister, 403},
    {"CutThenRefused401OldAckFails500", CutThenRefused401, 500, true},
    {"CutThenRefused401OldAckRefused403", CutThenRefused401, 403, true},
    {"CutThenReconnectedOldAckFails500", CutThenReconnected, 500},
};

void PrintTo(const AckOfAGoneStream* row, std::ostream* out) {
  *out << row->name;
}

using GoneAckParam = std::tuple<QmxImplementationType, const AckOfAGoneStream*>;

class PushAckOfAGoneStreamTest
    : public ::testing::TestWithParam<GoneAckParam> {};

TEST_P(PushAckOfAGoneStreamTest, TheNewStreamDeliversRegardless) {
  const AckOfAGoneStream& row = *std::get<1>(GetParam());
  Host h(std::get<0>(GetParam()));
  h.Start(h.Stored(), -1);
  h.OpenStream();
  h.Message("m1", "/topics/a", "1");
  ASSERT_EQ(h.Sent(), (Kinds{"stream", "ack"}));
  const size_t old_ack = 1;
  row.new_stream(h);
  h.Message("m2", "/topics/b", "5");

  // Acknowledgements out besides the old one.
  auto new_acks_out = [&h] {
    std::vector<size_t> out;
    for (size_t i = old_ack + 1; i < h.http.size(); ++i) {
      if (h.Kind(i) == "ack" && !h.http.request(i).completed()) {
        out.push_back(i);
      }
    }
    return out;
  };
  EXPECT_THAT(new_acks_out(), ::testing::SizeIs(1))
      << "the new stream's acknowledgement waits behind the old one";
  h.executor.AdvanceBy(500);
  if (!h.http.request(old_ack).completed()) {
    h.http.request(old_ack).Play(ReplyWithBody(
        row.old_ack_code, h.stream_transport() ? "{}" : ""));
  }
  for (size_t i : new_acks_out()) {
    h.http.request(i).Play(
        ReplyWithBody(200, h.stream_transport() ? "{}" : ""));
  }
  h.executor.AdvanceBy(kHourMs);
  EXPECT_EQ(std::count(h.events.begin(), h.events.end(),
                       "notification /topics/b 6"),
            1);
  // The old message is heard when its data is spent by the time its
  // acknowledgement ends (refused as unauthorized, that acknowledgement or
  // the reconnection): the service sends it again after a 500 only to a
  // stream of that data, which none asks with again.
  EXPECT_EQ(std::count(h.events.begin(), h.events.end(),
                       "notification /topics/a 2"),
            row.old_ack_code == 403 || row.spends_the_old_data ? 1 : 0);
  EXPECT_EQ(h.OpenStreams(), 1);
  EXPECT_FALSE(h.StreamToBeClosed());

  // A failure of the stream in use is acted on: reconnected after the
  // backoff.
  const size_t before = h.http.size();
  h.EndStream(orvel::ds::NETWORK_TRANSPORT_ERROR);
  h.executor.AdvanceBy(8000);
  EXPECT_EQ(h.Sent().size(), before + 1);
  EXPECT_EQ(h.OpenStreams(), 1);
  EXPECT_THAT(h.metrics.assertion_sites(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PushAckOfAGoneStreamTest,
    ::testing::ValuesIn(OnEachTransport(kAcksOfGoneStreams)),
    RowName<GoneAckParam>);

// ---------------------------------------------------------------------------
// A 401 or 403 for a request the manager closed or replaced before its
// answer came (a Restart, a newer Start or a purge came first) spends the
// data that request carried, as any other refusal does, and does nothing
// else: no news, no request, no retry. Each row starts a manager with stored
// data S0, has one request of S0 closed and then answered, and ends once the
// closing call is done; then the host calls Start with S0, which it still
// holds. After a refusal that Start registers afresh before its first stream
// request, and the host hears SUCCESS with the new data; an answer that is
// no refusal spends nothing, and S0 is used as it would have been.

// What closes the request.
enum class Closer { kRestart, kNewerStart, kPurge };

struct ClosedRequest {
  const char* name;
  // From a new manager up to the request of S0 out (Start included).
  std::function<void(Host&)> before;
  Closer closer;
  // The closed request's answer, and what the host does with it.
  std::function<void(Host&)> answer;
  bool refused;
  // Every request up to the end of the closing call (kRegistration stands
  // for a registration's requests, kPurge for a deletion's), and what the
  // host hears meanwhile.
  Kinds sent;
  std::vector<std::string> heard;
  // What Start with S0 sends where nothing was refused.
  Kinds kept = {"stream"};
  bool connection_only = false;
  int64_t token_ttl_secs = 604800;
};

constexpr char kRegistration[] = "(registration)";
constexpr char kPurge[] = "(purge)";

// Another registration's data: its purge closes the stream all the same.
QmxAuthData Other(const Host& h) {
  QmxAuthData other = h.Stored();
  if (!h.stream_transport()) other.credentials.set_client_id("9999");
  other.token.set_value("S9");
  return other;
}

void CloseBy(Host& h, Closer closer) {
  switch (closer) {
    case Closer::kRestart:
      h.manager->Restart();
      return;
    case Closer::kNewerStart:
      h.Start(QmxAuthData(), -1);
      EXPECT_EQ(h.metrics.assertion_count(), 2u);  // a second Start
      h.metrics.Clear();
      return;
    case Closer::kPurge:
      h.Purge(Other(h));
      return;
  }
}

// The closing call goes on: its registration is answered and its stream
// opened, or its deletion answered.
void FinishClosingCall(Host& h, Closer closer) {
  if (closer == Closer::kPurge) {
    h.AnswerPurge();
    return;
  }
  h.Register();
  h.OpenStream();
}

// A stream of S0 opens and fails; its reconnection's request is out.
void StreamRequestOut(Host& h) {
  h.Start(h.Stored(), -1);
  h.OpenStream();
  h.EndStream(orvel::ds::NETWORK_TRANSPORT_ERROR);
  h.executor.AdvanceBy(1000);
}

// The same, the service's code for it (its end not yet come) delivered
// before the close.
std::function<void(Host&)> StreamCodeBeforeTheClose(int http_code) {
  return [http_code](Host& h) {
    StreamRequestOut(h);
    h.SendStreamCode(http_code);
  };
}

// Stored data whose token has expired: Start registers its device again.
void ExpiredDataRegistering(Host& h) {
  h.executor.AdvanceBy(3000);
  h.Start(h.Stored(), -1);
}

// An acknowledgement of S0 out on the open stream.
void AckOut(Host& h) {
  h.Start(h.Stored(), -1);
  h.OpenStream();
  h.Message("m1", "/topics/a", "1");
}

// Two streams of S0 end, each with an acknowledgement out; the
// reconnection lets the older one go (the host is to abort it) and waits.
void AckLetGo(Host& h) {
  AckOut(h);
  h.EndStream(orvel::ds::NETWORK_TRANSPORT_ERROR);
  h.executor.AdvanceBy(1000);
  h.OpenStream();
  h.Message("m2", "/topics/b", "5");
  h.EndStream(orvel::ds::NETWORK_TRANSPORT_ERROR);
  h.executor.AdvanceBy(8000);
  EXPECT_TRUE(h.http.request(1).PollCancel());  // the let-go acknowledgement
}

// The let-go acknowledgement's code arrives before the host aborts it; the
// other acknowledgement is answered 200.
std::function<void(Host&)> LetGoAckAnswered(int http_code) {
  return [http_code](Host& h) {
    FakeHttpClient::Request& let_go = h.http.request(1);
    let_go.SendCode(http_code);
    let_go.Complete(orvel::ds::CANCELLED);
    h.Ack(200);
  };
}

const std::vector<std::string> kStreamFailed = {
    "connection SUCCESS S0", "connection NETWORK_TRANSPORT_ERROR S0"};

const ClosedRequest kClosedRequests[] = {
    // A stream request: refused as the closed request's host answers it,
    // or after the host noticed the close, or refused before the close
    // and ended after it.
    {"StreamRefused401ClosedByRestart", StreamRequestOut, Closer::kRestart,
     [](Host& h) { h.RefuseStream(401); }, true,
     {"stream", "stream", kRegistration, "stream"},
     kStreamFailed + std::vector<std::string>{"connection SUCCESS T1"}},
    {"StreamRefused401ClosedByANewerStart", StreamRequestOut,
     Closer::kNewerStart, [](Host& h) { h.RefuseStream(401); }, true,
     {"stream", "stream", kRegistration, "stream"},
     kStreamFailed + std::vector<std::string>{"connection SUCCESS T1"}},
    {"StreamRefused401ClosedByAPurge", StreamRequestOut, Closer::kPurge,
     [](Host& h) { h.RefuseStream(401); }, true,
     {"stream", "stream", kPurge},
     kStreamFailed + std::vector<std::string>{"purge SUCCESS"}},
    {"StreamRefused403ThenCancelledClosedByRestart", StreamRequestOut,
     Closer::kRestart,
     [](Host& h) {
       h.SendStreamCode(403);
       h.CancelStream();
     },
     true, {"stream", "stream", kRegistration, "stream"},
     kStreamFailed + std::vector<std::string>{"connection SUCCESS T1"}},
    {"StreamRefused401BeforeANewerStartEndsAfter",
     StreamCodeBeforeTheClose(401), Closer::kNewerStart,
     [](Host& h) { h.EndStream(orvel::ds::SUCCESS); }, true,
     {"stream", "stream", kRegistration, "stream"},
     kStreamFailed + std::vector<std::string>{"connection SUCCESS T1"}},
    // Answers that are no refusal.
    {"StreamAnswered503ClosedByRestart", StreamRequestOut, Closer::kRestart,
     [](Host& h) { h.RefuseStream(503); }, false,
     {"stream", "stream", kRegistration, "stream"},
     kStreamFailed + std::vector<std::string>{"connection SUCCESS T1"}},
    {"StreamAnswered200ClosedByANewerStart", StreamRequestOut,
     Closer::kNewerStart,
     [](Host& h) {
       h.SendStreamCode(200);
       h.CancelStream();
     },
     false, {"stream", "stream", kRegistration, "stream"},
     kStreamFailed + std::vector<std::string>{"connection SUCCESS T1"}},

    // A registration of stored credentials, which a later call's operation
    // waited for (the stream transport's registration carries no data).
    {"RegistrationRefused401ReplacedByRestart", ExpiredDataRegistering,
     Closer::kRestart, [](Host& h) { h.AnswerRegistration(401); }, true,
     {"register", kRegistration, "stream"}, {"connection SUCCESS T1"},
     {"register", "stream"}, /*connection_only=*/true, /*token_ttl_secs=*/2},
    {"RegistrationRefused403ReplacedByANewerStart", ExpiredDataRegistering,
     Closer::kNewerStart, [](Host& h) { h.AnswerRegistration(403); }, true,
     {"register", kRegistration, "stream"}, {"connection SUCCESS T1"},
     {"register", "stream"}, /*connection_only=*/true, /*token_ttl_secs=*/2},
    {"RegistrationRefused401ReplacedByAPurge", ExpiredDataRegistering,
     Closer::kPurge, [](Host& h) { h.AnswerRegistration(401); }, true,
     {"register", kPurge}, {"purge SUCCESS"}, {"register", "stream"},
     /*connection_only=*/true, /*token_ttl_secs=*/2},
    {"RegistrationAnswered503ReplacedByRestart", ExpiredDataRegistering,
     Closer::kRestart, [](Host& h) { h.AnswerRegistration(503); }, false,
     {"register", kRegistration, "stream"}, {"connection SUCCESS T1"},
     {"register", "stream"}, /*connection_only=*/true, /*token_ttl_secs=*/2},

    // An acknowledgement of a stream closed by the call, and one let go
    // (the host aborts it after its code has come).
    {"AckRefused401OfAStreamClosedByRestart", AckOut, Closer::kRestart,
     [](Host& h) {
       h.CancelStream();
       h.Ack(401);
     },
     true, {"stream", "ack", kRegistration, "stream"},
     {"connection SUCCESS S0", "notification /topics/a 2",
      "connection SUCCESS T1"}},
    {"LetGoAckRefused401BeforeItsAbort", AckLetGo, Closer::kRestart,
     LetGoAckAnswered(401), true,
     {"stream", "ack", "stream", "ack", kRegistration, "stream"},
     kStreamFailed + std::vector<std::string>{
                         "connection SUCCESS S0",
                         "connection NETWORK_TRANSPORT_ERROR S0",
                         "notification /topics/a 2", "notification /topics/b 6",
                         "connection SUCCESS T1"}},
    {"LetGoAckAnswered500BeforeItsAbort", AckLetGo, Closer::kRestart,
     LetGoAckAnswered(500), false,
     {"stream", "ack", "stream", "ack", kRegistration, "stream"},
     kStreamFailed + std::vector<std::string>{
                         "connection SUCCESS S0",
                         "connection NETWORK_TRANSPORT_ERROR S0",
                         "notification /topics/a 2", "notification /topics/b 6",
                         "connection SUCCESS T1"}},
};

void PrintTo(const ClosedRequest* row, std::ostream* out) { *out << row->name; }

using ClosedParam = std::tuple<QmxImplementationType, const ClosedRequest*>;

class PushClosedRequestTest : public ::testing::TestWithParam<ClosedParam> {};

TEST_P(PushClosedRequestTest, ARefusalSpendsItsDataAndNothingElse) {
  const ClosedRequest& row = *std::get<1>(GetParam());
  Host h(std::get<0>(GetParam()), row.token_ttl_secs);
  row.before(h);
  CloseBy(h, row.closer);
  row.answer(h);
  FinishClosingCall(h, row.closer);
  h.executor.AdvanceBy(kHourMs);  // nothing follows

  Kinds sent;
  for (const std::string& kind : row.sent) {
    sent = sent + (kind == kRegistration ? h.registration()
                   : kind == kPurge      ? h.purge()
                                         : Kinds{kind});
  }
  EXPECT_EQ(h.Sent(), sent);
  EXPECT_EQ(h.events, row.heard);
  EXPECT_THAT(h.metrics.assertion_sites(), IsEmpty());

  // The host starts again with the data it stored.
  const size_t requests = h.http.size();
  const size_t heard = h.events.size();
  const bool open = h.OpenStreams() > 0;
  h.Start(h.Stored(), -1);
  EXPECT_EQ(h.metrics.assertion_count(), 2u);  // a second Start
  h.metrics.Clear();
  if (open) h.CancelStream();  // closed for the new chain
  if (h.http.size() > requests && h.Kind(requests) != "stream") h.Register();
  h.OpenStream();

  const Kinds all = h.Sent();
  const Kinds after_start(all.begin() + requests, all.end());
  EXPECT_EQ(after_start,
            row.refused ? h.registration() + Kinds{"stream"} : row.kept);
  const std::string& stream_url = h.http.request(h.http.size() - 1).context.url;
  EXPECT_EQ(stream_url.find("token=S0") != std::string::npos,
            h.stream_transport() && !row.refused)
      << stream_url;
  ASSERT_EQ(h.events.size(), heard + 1) << ::testing::PrintToString(h.events);
  const bool reused = h.events.back() == "connection SUCCESS S0";
  EXPECT_EQ(h.events.back().rfind("connection SUCCESS ", 0), 0u)
      << h.events.back();
  EXPECT_EQ(reused, !row.refused && row.kept == Kinds{"stream"})
      << h.events.back();
  EXPECT_THAT(h.metrics.assertion_sites(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PushClosedRequestTest,
    ::testing::ValuesIn(OnEachTransport(kClosedRequests)),
    RowName<ClosedParam>);

// ---------------------------------------------------------------------------
// No request carries spent data (README, "Spent data"). Each row starts a
// manager with stored data S0 (token "S0"; on the connection transport
// device "4321") and spends it: the host purges it, or the service refuses
// it 401. From that moment on no request the host is handed carries S0 (its
// token on the stream transport, its device on the connection transport),
// whatever its kind (stream, acknowledgement, registration, deletion), the
// acknowledgements of messages that the stream being closed still hands on
// included; but the deletion of a purge, which carries what it deletes.
// Those messages are heard once, unacknowledged. The host polls the stream
// for its close only when the row says (`CancelStream`): what it hands on
// before that is read.

struct SpentRow {
  const char* name;
  // Runs the row; sets `*spent_at` to the number of requests sent when S0
  // is spent.
  std::function<void(Host&, size_t* spent_at)> run;
  // What the host hears, in order.
  std::vector<std::string> heard;
  // The row purges S0: its deletion carries it.
  bool purged = false;
  bool connection_only = false;
};

// m1, m2 and m3 in one chunk; the host purges S0 inside on_notification of
// m1; m3's acknowledgement is answered `m3_answer` after the stream closed.
void PurgeInsideABurst(Host& h, size_t* spent_at, int m3_answer) {
  h.on_callback = [&h, spent_at](const std::string& event) {
    if (event != "notification /topics/a 2") return;
    *spent_at = h.http.size();
    h.Purge(h.Stored());
  };
  h.Start(h.Stored(), -1);
  h.OpenStream();
  h.Chunk(h.MessageBytes("m1", "/topics/a", "1") +
          h.MessageBytes("m2", "/topics/b", "5") +
          h.MessageBytes("m3", "/topics/c", "9"));
  h.Ack(200);  // m1's: heard, and m3's goes out
  h.CancelStream();
  h.AnswerPurge();
  h.Ack(m3_answer);
}

// m1's acknowledgement out, m2 read; the host purges S0 from outside; m1's
// acknowledgement is answered `m1_answer` after the stream closed.
void PurgeWithAnAckOut(Host& h, size_t* spent_at, int m1_answer) {
  h.Start(h.Stored(), -1);
  h.OpenStream();
  h.Message("m1", "/topics/a", "1");
  h.Message("m2", "/topics/b", "5");
  *spent_at = h.http.size();
  h.Purge(h.Stored());
  h.CancelStream();
  h.AnswerPurge();
  h.Ack(m1_answer);
}

const SpentRow kSpentRows[] = {
    // The service resends a message it keeps for S0 in the first chunk of
    // a new manager's stream; the host purges S0 from on_connection(SUCCESS);
    // the chunk is handed on before the host's next cancellation poll.
    {"PurgeInsideOnConnectionWithAResentMessage",
     [](Host& h, size_t* spent_at) {
       h.on_connection = [&h, spent_at](Status) {
         *spent_at = h.http.size();
         h.Purge(h.Stored());
       };
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.Message("m1", "/topics/a", "1");
       h.CancelStream();
       h.AnswerPurge();
     },
     {"connection SUCCESS S0", "notification /topics/a 2", "purge SUCCESS"},
     /*purged=*/true},
    // The host purges S0 from outside, between two chunks of the open
    // stream.
    {"PurgeBetweenTwoChunks",
     [](Host& h, size_t* spent_at) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.Message("m1", "/topics/a", "1");
       h.Ack(200);
       *spent_at = h.http.size();
       h.Purge(h.Stored());
       h.Message("m2", "/topics/b", "5");
       h.CancelStream();
       h.AnswerPurge();
     },
     {"connection SUCCESS S0", "notification /topics/a 2",
      "notification /topics/b 6", "purge SUCCESS"},
     /*purged=*/true},
    // The same while m1's acknowledgement is out: m2 waits behind it, and
    // goes on once m1's is answered.
    {"PurgeWithAnAcknowledgementOutThenAChunk",
     [](Host& h, size_t* spent_at) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.Message("m1", "/topics/a", "1");
       *spent_at = h.http.size();
       h.Purge(h.Stored());
       h.Message("m2", "/topics/b", "5");
       h.Ack(200);
       h.CancelStream();
       h.AnswerPurge();
     },
     {"connection SUCCESS S0", "notification /topics/a 2",
      "notification /topics/b 6", "purge SUCCESS"},
     /*purged=*/true},
    // An acknowledgement refused 401; a chunk of the stream being closed
    // for the fresh registration comes before the host's cancellation poll.
    {"AckRefused401ThenAChunkBeforeThePoll",
     [](Host& h, size_t* spent_at) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.Message("m1", "/topics/a", "1");
       *spent_at = h.http.size();
       h.Ack(401);
       h.Message("m2", "/topics/b", "5");
       h.CancelStream();
       h.Register();
       h.OpenStream();
     },
     {"connection SUCCESS S0", "notification /topics/a 2",
      "connection AUTH_ERROR S0", "notification /topics/b 6",
      "connection SUCCESS T1"}},
    // A burst of three in one chunk: m1 is acknowledged and heard, and the
    // host purges S0 inside on_notification of m1, once m3's
    // acknowledgement (the newest waiting) went out. m3's answer comes
    // after the purged stream closed: the service keeps m2 for data no
    // stream asks with again, so m3 and m2 are heard, whatever m3's answer.
    {"PurgeInsideTheFirstOfABurstNewestAnswered200AfterTheClose",
     [](Host& h, size_t* spent_at) { PurgeInsideABurst(h, spent_at, 200); },
     {"connection SUCCESS S0", "notification /topics/a 2", "purge SUCCESS",
      "notification /topics/c 10", "notification /topics/b 6"},
     /*purged=*/true},
    {"PurgeInsideTheFirstOfABurstNewestAnswered500AfterTheClose",
     [](Host& h, size_t* spent_at) { PurgeInsideABurst(h, spent_at, 500); },
     {"connection SUCCESS S0", "notification /topics/a 2", "purge SUCCESS",
      "notification /topics/c 10", "notification /topics/b 6"},
     /*purged=*/true},
    // From outside: m1's acknowledgement is out, m2 was just read, the host
    // purges, and m1's answer comes after the stream closed.
    {"PurgeBetweenTwoChunksAckAnswered200AfterTheClose",
     [](Host& h, size_t* spent_at) { PurgeWithAnAckOut(h, spent_at, 200); },
     {"connection SUCCESS S0", "purge SUCCESS", "notification /topics/a 2",
      "notification /topics/b 6"},
     /*purged=*/true},
    {"PurgeBetweenTwoChunksAckAnswered500AfterTheClose",
     [](Host& h, size_t* spent_at) { PurgeWithAnAckOut(h, spent_at, 500); },
     {"connection SUCCESS S0", "purge SUCCESS", "notification /topics/a 2",
      "notification /topics/b 6"},
     /*purged=*/true},
    // The same spent by a 401: a Restart closes the stream (which spends
    // nothing), and m1's acknowledgement, answered after the close, is
    // refused: m2 is heard with m1.
    {"RestartThenTheAckOutRefused401AfterTheClose",
     [](Host& h, size_t* spent_at) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.Message("m1", "/topics/a", "1");
       h.Message("m2", "/topics/b", "5");
       h.manager->Restart();
       h.CancelStream();
       *spent_at = h.http.size();
       h.Ack(401);
       h.Register();
       h.OpenStream();
     },
     {"connection SUCCESS S0", "notification /topics/a 2",
      "notification /topics/b 6", "connection SUCCESS T1"}},
    // A stream refused 401: the fresh registration and its stream.
    {"StreamRefused401",
     [](Host& h, size_t* spent_at) {
       h.Start(h.Stored(), -1);
       *spent_at = h.http.size();
       h.RefuseStream(401);
       h.Register();
       h.OpenStream();
     },
     {"connection AUTH_ERROR S0", "connection SUCCESS T1"}},
    // Stored credentials whose registration the service refuses 401: a new
    // device registers; then the host purges the data it still holds. No
    // deletion carries the refused device: the purge hears AUTH_ERROR, as
    // the service would answer it.
    {"RegistrationRefused401ThenAPurgeOfIt",
     [](Host& h, size_t* spent_at) {
       h.executor.AdvanceBy(3000);  // S0's token has expired
       h.Start(h.Stored(), -1);
       *spent_at = h.http.size();
       h.AnswerRegistration(401);
       h.Register();
       h.OpenStream();
       h.Purge(h.Stored());
       h.CancelStream();
       if (h.IsOpen("unregister")) h.AnswerPurge();
     },
     {"connection SUCCESS T1", "purge AUTH_ERROR"},
     /*purged=*/false, /*connection_only=*/true},
};

void PrintTo(const SpentRow* row, std::ostream* out) { *out << row->name; }

using SpentParam = std::tuple<QmxImplementationType, const SpentRow*>;

class PushSpentDataTest : public ::testing::TestWithParam<SpentParam> {};

TEST_P(PushSpentDataTest, NoRequestCarriesItFromTheMomentItIsSpent) {
  const SpentRow& row = *std::get<1>(GetParam());
  Host h(std::get<0>(GetParam()), /*token_ttl_secs=*/
         row.connection_only ? 2 : 604800);
  const std::string spent = h.stream_transport() ? "S0" : "4321";
  size_t spent_at = 0;
  try {
    row.run(h, &spent_at);
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  ASSERT_GT(spent_at, 0u);
  h.executor.AdvanceBy(kHourMs);  // nothing follows

  // Every request from the moment on, its kind and whose data it carries.
  std::vector<std::string> carrying;
  for (size_t i = spent_at; i < h.http.size(); ++i) {
    if (h.Carried(i) != spent) continue;
    if (row.purged && h.Kind(i) == "unregister") continue;  // the purge's
    carrying.push_back(h.Kind(i));
  }
  EXPECT_THAT(carrying, IsEmpty())
      << "sent: " << ::testing::PrintToString(h.Sent());
  EXPECT_EQ(h.events, row.heard);
  EXPECT_THAT(h.metrics.assertion_sites(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Rows, PushSpentDataTest,
                         ::testing::ValuesIn(OnEachTransport(kSpentRows)),
                         RowName<SpentParam>);

// What a Restart closes keeps its data good: a chunk that the closed stream
// still hands on is acknowledged with it, and heard, as before.
TEST(PushRestartSpendsNothingTest, AClosedStreamStillAcknowledges) {
  for (QmxImplementationType transport : {ZVT_STREAM, ZVT_CONNECTION}) {
    SCOPED_TRACE(transport == ZVT_STREAM ? "stream" : "connection");
    Host h(transport);
    h.Start(h.Stored(), -1);
    h.OpenStream();
    h.manager->Restart();
    const size_t restarted_at = h.http.size();
    h.Message("m1", "/topics/a", "1");
    ASSERT_TRUE(h.IsOpen("ack"));
    EXPECT_EQ(h.Carried(h.http.size() - 1),
              h.stream_transport() ? "S0" : "4321");
    h.Ack(200);
    h.CancelStream();
    h.Register();
    h.OpenStream();
    EXPECT_EQ(h.Kind(restarted_at), "ack");
    EXPECT_THAT(h.events, ElementsAre("connection SUCCESS S0",
                                      "notification /topics/a 2",
                                      "connection SUCCESS T1"));
    EXPECT_THAT(h.metrics.assertion_sites(), IsEmpty());
  }
}

void PrintTo(const Scenario* scenario, std::ostream* out) {
  *out << scenario->name;
}

using Param = std::tuple<QmxImplementationType, const Scenario*>;

class PushEndToEndTest : public ::testing::TestWithParam<Param> {};

TEST_P(PushEndToEndTest, Scenario) {
  Host host(std::get<0>(GetParam()));
  std::get<1>(GetParam())->run(host);
  // No scenario trips a soft assertion of the service.
  EXPECT_THAT(host.metrics.assertion_sites(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, PushEndToEndTest,
    ::testing::ValuesIn(OnEachTransport(kScenarios)),
    RowName<Param>);

// ---------------------------------------------------------------------------
// The host hears last: every callback, of every kind, runs once the
// manager's work for the event that decided it is done (the retry and its
// timer posted, the next request handed to Execute). Each step below is one
// event of the host; a callback sees the requests and postings as they stand
// when the step has returned.

struct HearsLastRow {
  const char* name;
  // Brings the manager to the moment before `step`.
  std::function<void(Host&)> before;
  // One event of the host, whose callbacks are checked.
  std::function<void(Host&)> step;
  // What the step's callbacks hear, in order.
  Kinds heard;
  bool connection_only = false;
};

const HearsLastRow kHearsLastRows[] = {
    {"StreamAnswered5xx",  // the retry's timer is posted first
     [](Host& h) { h.Start(h.Stored(), -1); },
     [](Host& h) { h.RefuseStream(503); },
     {"connection TEMPORARILY_UNAVAILABLE S0"}},
    {"StreamRefused401",  // the fresh registration is out first
     [](Host& h) { h.Start(h.Stored(), -1); },
     [](Host& h) { h.RefuseStream(401); },
     {"connection AUTH_ERROR S0"}},
    {"BurstOfThree",  // the next acknowledgement is out first
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.Message("m1", "/topics/a", "1");
       h.Message("m2", "/topics/a", "2");
       h.Message("m3", "/topics/a", "3");
     },
     [](Host& h) { h.Ack(200); },
     {"notification /topics/a 2"}},
    {"AcknowledgementRefused401",  // the registration is out first
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.Message("m1", "/topics/a", "1");
       // The stream is gone: the registration goes out at once.
       h.EndStream(orvel::ds::NETWORK_TRANSPORT_ERROR);
     },
     [](Host& h) { h.Ack(401); },
     {"notification /topics/a 2"}},
    {"YoungDrain",  // the reopening's timer is posted first
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.Message("m1", "/topics/a", "1");
       h.Ack(200);
     },
     [](Host& h) { h.Drain(); },
     {"connection TEMPORARILY_UNAVAILABLE S0"}},
    {"GiveUp",  // the stream is asked to close (nothing is sent for that)
     [](Host& h) {
       h.Start(h.Stored(), 0);
       h.OpenStream();
       h.Message("m1", "/topics/a", "1");
     },
     [](Host& h) { h.Ack(503); },
     {"failure TEMPORARILY_UNAVAILABLE"}},
    {"TopicRequestsCancelledByRestart",  // the registration is out first
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.RefuseStream(503);  // no stream: the registration goes at once
       h.Subscribe(false);
       h.Subscribe(false);
     },
     [](Host& h) { h.manager->Restart(); },
     {"topic CANCELLED", "topic CANCELLED"}},
    {"PurgeAnswered",  // the Restart that waited for it is out first
     [](Host& h) {
       h.Start(h.Stored(), -1);
       h.OpenStream();
       h.Purge(h.Stored());
       h.manager->Restart();
       h.CancelStream();
     },
     [](Host& h) { h.AnswerPurge(); },
     {"purge SUCCESS"},
     /*connection_only=*/true},
};

void PrintTo(const HearsLastRow* row, std::ostream* out) { *out << row->name; }

using HearsLastParam = std::tuple<QmxImplementationType, const HearsLastRow*>;

class PushHostHearsLastTest : public ::testing::TestWithParam<HearsLastParam> {
};

TEST_P(PushHostHearsLastTest, EveryCallbackRunsAfterTheWorkAndAlone) {
  Host h(std::get<0>(GetParam()));
  const HearsLastRow& row = *std::get<1>(GetParam());
  row.before(h);
  struct Seen {
    size_t requests;
    size_t postings;
  };
  std::vector<Seen> seen;
  Kinds heard;
  h.on_callback = [&](const std::string& event) {
    heard.push_back(event);
    seen.push_back({h.http.size(), h.executor.postings().size()});
  };
  row.step(h);
  EXPECT_EQ(heard, row.heard);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].requests, h.http.size())
        << heard[i] << " ran before the request that followed it went out";
    EXPECT_EQ(seen[i].postings, h.executor.postings().size())
        << heard[i] << " ran before the work that followed it was posted";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PushHostHearsLastTest,
                         ::testing::ValuesIn(OnEachTransport(kHearsLastRows)),
                         RowName<HearsLastParam>);


// ---------------------------------------------------------------------------
// A server that gives every request of a kind the same answer, 10 ms after
// it arrives, for a minute of virtual time: whatever it answers, the manager
// must not start its exchanges again faster than its backoff allows. Each
// row is one path on which the manager starts an exchange again after a
// failure or an end (a fresh registration after an authentication error of
// the stream, of an acknowledgement or of a registration; reopening a
// drained stream; reconnecting a stream that failed as it opened, or whose
// acknowledgement failed), with one immediate answer that takes it there.

// The answers. A registration's code depends on whether its credentials were
// checked in just before (the connection transport's fresh registration).
struct Answers {
  int stream = 200;  // the stream's response code
  // After 200: "open" stays open, "end" ends cleanly, "cut" fails with a
  // transport error, "message" sends one message and stays open;
  // "message+end" sends one message and ends cleanly at once; "messages2"
  // sends two messages and stays open; "late" stays open, then sends a
  // message and ends cleanly as the two times below say; "kill" sends the
  // stream transport's message that sends the stream away, "oversized" the
  // start of a field too large to take.
  std::string then = "open";
  int ack = 200;
  int register_stored = 200;  // credentials the manager held already
  int register_fresh = 200;   // credentials checked in just before
  // "message+end": only every n-th opened stream sends its message.
  int message_every = 1;
  // "late": ms after the stream opened; -1: never.
  int64_t message_after_ms = -1;
  int64_t end_after_ms = -1;
  // The code of a stream's first acknowledgement; 0: as `ack`.
  int first_ack = 0;
  // What the host completes a request the module cancelled with.
  Status cancelled = orvel::ds::CANCELLED;
  // The 2nd, 4th, ... stream request: its code (0: as `stream`) and what
  // it does after 200 ("": as `then`; also "message+cut", which sends one
  // message and fails at once).
  int stream_every_other = 0;
  std::string then_every_other = "";
  // Registrations (token or register) asked for within this many ms of the
  // newest acknowledgement refused as unauthorized answer 500.
  int64_t register_fails_ms = 0;
};

// What a row checks beyond the bounds that hold for every row.
enum PacingChecks : unsigned {
  // The server serves streams (they deliver, or stay open for the start
  // delay): the requests are held to one stream per start delay, not to
  // the growing backoff.
  kServes = 1u << 0,
  // The host closes no stream and hears SUCCESS only after hearing that no
  // stream is open: nothing is reopened over a stream that is open.
  kSteady = 1u << 1,
  // After a stream whose notification was delivered, the next stream is
  // asked for within the start delay (and a round trip or three).
  kPrompt = 1u << 2,
  // The host subscribes to its topic at the start and again whenever the
  // callback hears CANCELLED.
  kResubscribes = 1u << 3,
  // The manager replaces a waiting retry with a newer one (the old one stays
  // on the executor, inert, until its time).
  kReplacesRetries = 1u << 4,
  // Every two stream requests are the start delay apart at least.
  kSpaced = 1u << 5,
};

struct PacingRow {
  const char* name;
  Answers answers;
  // Requests that one round of the loop sends, by transport.
  size_t round_stream, round_connection;
  bool connection_only = false;
  bool start_registered = true;  // else from empty authentication data
  int64_t token_ttl_secs = 604800;
  unsigned checks = 0;
  // A connection callback the host must hear (its start), if any.
  const char* heard = nullptr;
};

class PacingServer {
 public:
  static constexpr int64_t kRoundTripMs = 10;

  PacingServer(Host& h, Answers answers) : h_(h), answers_(answers) {}

  // Serves for `span_ms` of virtual time, or until `cap` requests were sent.
  // Checks throughout that at most one retry waits on the executor.
  void RunFor(int64_t span_ms, size_t cap) {
    const int64_t end = h_.executor.Now() + span_ms;
    while (h_.executor.Now() < end && h_.http.size() < cap) {
      Serve();
      EXPECT_LE(h_.executor.pending(), max_pending_)
          << "at " << h_.executor.Now();
      WatchTheHostsView();
      NoteIdle();
      h_.executor.AdvanceBy(1);
    }
  }

  // Closures that may wait on the executor at a time.
  void set_max_pending(size_t max_pending) { max_pending_ = max_pending; }

  // What the server saw.
  size_t streams() const { return stream_times_.size(); }
  size_t streams_closed_by_the_host() const { return closed_by_host_; }
  // Acknowledgements whose message the module hands on: answered 200, or
  // refused as unauthorized (the service keeps the message for data the
  // module stops using).
  size_t acks_handed_on() const { return acks_handed_on_; }
  // Streams asked for with no registration since an acknowledgement that
  // the server refused as unauthorized: the refused data sent again.
  size_t streams_with_refused_data() const { return refused_data_streams_; }
  // The longest time (ms) the host believed a stream open while none was,
  // or none open while one was.
  int64_t longest_wrong_view_ms() const { return longest_wrong_view_ms_; }
  // The longest time from a stream that sent a message to the next stream
  // request.
  int64_t longest_gap_after_a_message_ms() const {
    int64_t longest = 0;
    for (size_t i = 0; i + 1 < stream_times_.size(); ++i) {
      if (!stream_times_[i].second) continue;
      longest = std::max(longest,
                         stream_times_[i + 1].first - stream_times_[i].first);
    }
    return longest;
  }
  // The longest time without a request in flight (an open stream counts).
  int64_t longest_idle_ms() const { return longest_idle_ms_; }
  // The shortest time between two stream requests.
  int64_t shortest_gap_between_streams_ms() const {
    int64_t shortest = INT64_MAX;
    for (size_t i = 0; i + 1 < stream_times_.size(); ++i) {
      shortest = std::min(shortest,
                          stream_times_[i + 1].first - stream_times_[i].first);
    }
    return shortest;
  }

 private:
  void Serve() {
    Notice();
    while (!due_.empty() && due_.front().first <= h_.executor.Now()) {
      const size_t index = due_.front().second;
      due_.pop_front();
      if (!h_.http.request(index).completed()) Answer(index);
      Notice();
    }
    // What open streams do later ("late").
    for (size_t i = 0; i < late_.size();) {
      if (late_[i].at > h_.executor.Now()) {
        ++i;
        continue;
      }
      const Late late = late_[i];
      late_.erase(late_.begin() + i);
      FakeHttpClient::Request& stream = h_.http.request(late.index);
      if (stream.completed()) continue;
      if (late.end) {
        stream.Complete();
      } else {
        SendMessage(late.index);
      }
      Notice();
    }
    // The host closes the streams the manager asks it to close.
    for (size_t i = 0; i < open_.size();) {
      FakeHttpClient::Request& stream = h_.http.request(open_[i]);
      if (!stream.completed() && !stream.PollCancel()) {
        ++i;
        continue;
      }
      open_.erase(open_.begin() + i);
      if (!stream.completed()) {
        ++closed_by_host_;
        stream.Complete(answers_.cancelled);
      }
      Notice();
    }
  }

  void NoteIdle() {
    while (first_open_ < h_.http.size() &&
           h_.http.request(first_open_).completed()) {
      ++first_open_;
    }
    bool busy = false;
    for (size_t i = first_open_; i < h_.http.size() && !busy; ++i) {
      busy = !h_.http.request(i).completed();
    }
    if (busy) {
      idle_since_ = -1;
    } else if (idle_since_ < 0) {
      idle_since_ = h_.executor.Now();
    } else {
      longest_idle_ms_ =
          std::max(longest_idle_ms_, h_.executor.Now() - idle_since_);
    }
  }

  void Notice() {
    for (; seen_ < h_.http.size(); ++seen_) {
      due_.emplace_back(h_.executor.Now() + kRoundTripMs, seen_);
      const std::string kind = h_.Kind(seen_);
      if (kind == "stream") {
        stream_position_[seen_] = stream_times_.size();
        stream_times_.emplace_back(h_.executor.Now(), false);
        // Refused data: no registration asked for since the refused
        // acknowledgement was sent.
        if (refused_ack_ >= 0 && last_registration_ < refused_ack_) {
          ++refused_data_streams_;
        }
      } else if (kind == "token" || kind == "register") {
        last_registration_ = static_cast<int64_t>(seen_);
      }
    }
  }

  // Whether the host's idea of the stream (from the connection callback:
  // open after SUCCESS, closed after anything else) matches the server's.
  // A stream reopened at once may differ for a few round trips.
  void WatchTheHostsView() {
    bool believed_open = false;
    for (auto e = h_.events.rbegin(); e != h_.events.rend(); ++e) {
      if (e->rfind("connection ", 0) == 0) {
        believed_open = e->rfind("connection SUCCESS ", 0) == 0;
        break;
      }
    }
    bool open = false;
    for (size_t index : open_) {
      if (!h_.http.request(index).completed()) open = true;
    }
    if (believed_open == open) {
      wrong_since_ = -1;
      return;
    }
    if (wrong_since_ < 0) wrong_since_ = h_.executor.Now();
    longest_wrong_view_ms_ =
        std::max(longest_wrong_view_ms_, h_.executor.Now() - wrong_since_);
  }

  void SendMessage(size_t index) {
    // Each message has its own id and announces its own version, so that a
    // notification delivered twice shows.
    const std::string n = std::to_string(++messages_sent_);
    h_.http.request(index).SendChunk(h_.MessageBytes("m" + n, "/topics/a", n));
    stream_times_[stream_position_.at(index)].second = true;
  }

  void Answer(size_t index) {
    FakeHttpClient::Request& request = h_.http.request(index);
    const std::string kind = h_.Kind(index);
    const std::string token = "T" + std::to_string(index);
    if (kind == "token") {
      if (RegistrationFails()) {
        request.Play(ReplyWithBody(500, "{}"));
        return;
      }
      request.Play(ReplyWithBody(200, R"({"token": ")" + token + R"("})"));
    } else if (kind == "checkin") {
      request.Play(ReplyWithBody(200, kCheckinReply));
    } else if (kind == "register") {
      const bool fresh = index > 0 && h_.Kind(index - 1) == "checkin";
      const int code = RegistrationFails()
                           ? 500
                           : fresh ? answers_.register_fresh
                                   : answers_.register_stored;
      request.Play(ReplyWithBody(code, code == 200 ? "token=" + token : "no"));
    } else if (kind == "ack") {
      const int code = ++acks_on_stream_ == 1 && answers_.first_ack != 0
                           ? answers_.first_ack
                           : answers_.ack;
      if (code == 200 || code == 401 || code == 403) ++acks_handed_on_;
      if (code == 401 || code == 403) {
        refused_ack_ = std::max(refused_ack_, static_cast<int64_t>(index));
        refused_ack_ms_ = h_.executor.Now();
      }
      request.Play(ReplyWithBody(code, h_.stream_transport() ? "{}" : ""));
    } else if (kind == "stream") {
      const bool other = ++stream_requests_ % 2 == 0;
      const int code = other && answers_.stream_every_other != 0
                           ? answers_.stream_every_other
                           : answers_.stream;
      request.SendCode(code);
      if (code != 200) {
        request.Complete();
        return;
      }
      acks_on_stream_ = 0;
      ++opened_;
      const std::string& then = other && !answers_.then_every_other.empty()
                                    ? answers_.then_every_other
                                    : answers_.then;
      if (then == "end") {
        request.Complete();
      } else if (then == "cut") {
        request.Complete(orvel::ds::NETWORK_TRANSPORT_ERROR);
      } else if (then == "message+cut") {
        SendMessage(index);
        if (!request.completed()) {
          request.Complete(orvel::ds::NETWORK_TRANSPORT_ERROR);
        }
      } else if (then == "message+end") {
        if (opened_ % answers_.message_every == 0) SendMessage(index);
        if (!request.completed()) request.Complete();
      } else if (then == "kill" || then == "oversized") {
        // Refused: the host aborts the request as it was asked to.
        if (!request.SendChunk(then == "kill" ? KillBytes()
                                                       : OversizedBytes())) {
          request.Complete(answers_.cancelled);
        }
      } else {
        open_.push_back(index);
        if (then == "message" || then == "messages2") SendMessage(index);
        if (then == "messages2") SendMessage(index);
        const int64_t now = h_.executor.Now();
        if (then == "late" && answers_.message_after_ms >= 0) {
          late_.push_back({now + answers_.message_after_ms, index, false});
        }
        if (then == "late" && answers_.end_after_ms >= 0) {
          late_.push_back({now + answers_.end_after_ms, index, true});
        }
      }
    } else if (kind == "topic") {
      request.Play(ReplyWithBody(200, "{}"));
    } else {
      request.Play(ReplyWithBody(200, ""));
    }
  }

  bool RegistrationFails() const {
    return refused_ack_ms_ >= 0 &&
           h_.executor.Now() - refused_ack_ms_ < answers_.register_fails_ms;
  }

  std::string KillBytes() const {
    const std::string json = R"([[7,[{"category": "DataMessageOfDeath"}]]])";
    return std::to_string(json.size()) + "\n" + json;
  }
  // The start of a frame or field longer than the transport takes.
  std::string OversizedBytes() const {
    // The connection transport's: a `messages` field of 10001 bytes.
    return h_.stream_transport() ? "10001\n" : std::string("\x0A\x91\x4E");
  }

  struct Late {
    int64_t at;
    size_t index;
    bool end;  // else a message
  };

  Host& h_;
  const Answers answers_;
  size_t max_pending_ = 1;
  size_t first_open_ = 0;
  int64_t idle_since_ = -1;
  int64_t longest_idle_ms_ = 0;
  size_t seen_ = 0;
  std::deque<std::pair<int64_t, size_t>> due_;  // (time, request index)
  std::vector<size_t> open_;                    // streams left open
  std::vector<Late> late_;
  int opened_ = 0;          // streams answered 200
  int stream_requests_ = 0;  // streams answered
  int64_t refused_ack_ms_ = -1;  // when the newest refused ack was answered
  int acks_on_stream_ = 0;  // since the newest stream opened
  size_t acks_handed_on_ = 0;
  int messages_sent_ = 0;
  size_t closed_by_host_ = 0;
  // The newest refused acknowledgement and registration, by request index.
  int64_t refused_ack_ = -1;
  int64_t last_registration_ = -1;
  size_t refused_data_streams_ = 0;
  // Each stream request: when it came, and whether the stream sent a
  // message.
  std::vector<std::pair<int64_t, bool>> stream_times_;
  std::map<size_t, size_t> stream_position_;  // request index -> position
  int64_t wrong_since_ = -1;
  int64_t longest_wrong_view_ms_ = 0;
};

const PacingRow kPacingRows[] = {
    // A failing server: paced from the start, the control of the sweep.
    {"StreamFails500", {500}, 1, 1},
    {"StreamRefused401", {401}, 2, 3},
    {"StreamRefused403", {403}, 2, 3},
    {"StreamRefused404", {404}, 2, 3},
    {"StreamOpenedThenEnded", {200, "end"}, 1, 1},
    {"StreamOpenedThenCut", {200, "cut"}, 1, 1},
    {"AcknowledgementRefused401", {200, "message", 401}, 3, 4},
    {"AcknowledgementRefused403", {200, "message", 403}, 3, 4},
    {"AcknowledgementFails503", {200, "message", 503}, 2, 2},
    // Stored credentials refused (an authentication error of the
    // registration), the fresh ones failing: the same two again and again.
    {"RegistrationRefused401",
     {200, "open", 200, /*register_stored=*/401, /*register_fresh=*/500},
     0, 3, /*connection_only=*/true, /*start_registered=*/false},
    // Tokens that expire as they are issued: each is refused before the
    // stream is asked for (an authentication error of the connection).
    {"TokenNeverReusable",
     {200, "open", 200, 200, 200},
     0, 2, /*connection_only=*/true, /*start_registered=*/false,
     /*token_ttl_secs=*/0},
};

// Rows where what a stream delivered, what the host subscribes and what
// waits in the retry slot meet the pacing.
const PacingRow kDeliveryAndSlotRows[] = {
    // The server refuses every stream while the host subscribes again
    // whenever it hears CANCELLED (each fresh registration cancels the
    // queued subscription): what a topic request hears must not shorten the
    // pacing of the stream.
    {"StreamRefusedWhileTheHostResubscribes", {401}, 2, 3,
     /*connection_only=*/false, /*start_registered=*/true, 604800,
     kResubscribes},
    // Streams drained as they open; every fourth delivers a notification
    // first, whose acknowledgement succeeds after the drain.
    {"DeliveryAcknowledgedAfterItsStreamDrained",
     {200, "message+end", 200, 200, 200, /*message_every=*/4}, 1, 1,
     /*connection_only=*/false, /*start_registered=*/true, 604800,
     kServes | kPrompt | kReplacesRetries},
    // Every stream delivers a notification and is drained at once.
    {"EveryStreamDeliversAndIsDrained", {200, "message+end"}, 2, 2,
     /*connection_only=*/false, /*start_registered=*/true, 604800,
     kServes | kPrompt | kReplacesRetries},
    // Two notifications a stream: the first acknowledged, the second
    // refused. The registration on the turn that the delivery gave back
    // keeps to the start delay too.
    {"SecondAcknowledgementRefused401",
     {200, "messages2", 401, 200, 200, 1, -1, -1, /*first_ack=*/200}, 4, 5,
     /*connection_only=*/false, /*start_registered=*/true, 604800, kServes},
    // A stream open past the start delay: its acknowledgement fails (a
    // reconnection waits), then the server drains it.
    {"AcknowledgementFailsThenTheStreamDrains",
     {200, "late", 500, 200, 200, 1, /*message_after_ms=*/1100,
      /*end_after_ms=*/1130},
     2, 2, /*connection_only=*/false, /*start_registered=*/true, 604800,
     kServes | kSteady},
    // Drained as it opens, with the acknowledgement of its notification
    // refused after the drain: the fresh registration replaces the paced
    // reopening.
    {"AcknowledgementRefusedAfterTheDrain", {200, "message+end", 401}, 3, 4,
     /*connection_only=*/false, /*start_registered=*/true, 604800,
     kReplacesRetries},
    // Streams drained 100 ms after they open.
    {"StreamDrainedSoonAfterOpening",
     {200, "late", 200, 200, 200, 1, -1, /*end_after_ms=*/100}, 1, 1},
};

constexpr bool kEither = false;        // connection_only
constexpr bool kRegistered = true;     // start_registered
constexpr int64_t kWeekSecs = 604800;  // token_ttl_secs

// A stream that delivers, then fails; the reconnection's stream is drained,
// or refused, as it opens (`then` and `code` for the 2nd, 4th, ...).
Answers DeliversThenFails(const char* then, int code) {
  Answers answers;
  answers.then = "message+cut";
  answers.then_every_other = then;
  answers.stream_every_other = code;
  return answers;
}

// Each acknowledgement refused as unauthorized; the registration that
// follows fails for 3 s.
Answers AcknowledgementRefusedThenRegistrationFails() {
  Answers answers;
  answers.then = "message";
  answers.ack = 401;
  answers.register_fails_ms = 3000;
  return answers;
}

// Rows where the turn that a delivery gave back is taken after a newer
// stream, and where the module closes an open stream for a registration
// that then fails.
const PacingRow kNewestStreamRows[] = {
    {"DeliveredStreamFailsAndTheNextIsDrainedAsItOpens",
     DeliversThenFails("end", 200), 1, 1, kEither, kRegistered, kWeekSecs,
     kServes | kSpaced},
    {"DeliveredStreamFailsAndTheNextIsRefused401",
     DeliversThenFails("open", 401), 2, 3, kEither, kRegistered, kWeekSecs,
     kServes | kSpaced},
    {"AcknowledgementRefused401ThenTheRegistrationFails",
     AcknowledgementRefusedThenRegistrationFails(), 5, 6},
};

void PrintTo(const PacingRow* row, std::ostream* out) { *out << row->name; }

using PacingParam = std::tuple<QmxImplementationType, const PacingRow*>;

class PushRepeatPacingTest : public ::testing::TestWithParam<PacingParam> {};

TEST_P(PushRepeatPacingTest, RequestsStayWithinTheBackoff) {
  const QmxImplementationType transport = std::get<0>(GetParam());
  const PacingRow& row = *std::get<1>(GetParam());
  Host h(transport, row.token_ttl_secs);
  constexpr int64_t kSpanMs = 60 * 1000;

  // What a chain that waits the growing backoff delay between rounds can
  // send in the span: the first round, one immediate round for each of the
  // two causes that go at once the first time, and one round after each
  // delay that fits (1, 2, 4, 8, 8, ... s).
  size_t rounds = 3;
  for (int64_t delay = 1000, waited = delay; waited <= kSpanMs;
       delay = std::min<int64_t>(delay * 2, 8000), waited += delay) {
    ++rounds;
  }
  const size_t per_round = transport == ZVT_STREAM ? row.round_stream
                                                   : row.round_connection;
  const size_t allowed = rounds * per_round;

  QmxAuthData start;
  if (row.start_registered) {
    start = h.Stored();
  } else if (row.answers.register_stored != 200) {
    start = h.Stored();
    start.token.set_creation_time_ms(0);  // expired: registers again
  }
  h.Start(start, -1);
  if (row.checks & kResubscribes) h.Subscribe(/*again_on_cancel=*/true);
  PacingServer server(h, row.answers);
  // One retry waits at a time; one that the manager replaced stays on the
  // executor, inert, until its time. The topic requests' token waits share
  // the executor.
  if (row.checks & kReplacesRetries) server.set_max_pending(2);
  if (row.checks & kResubscribes) server.set_max_pending(SIZE_MAX);
  server.RunFor(kSpanMs, /*cap=*/20 * allowed);


  // The topic requests have a pace of their own.
  size_t sent = 0;
  for (size_t i = 0; i < h.http.size(); ++i) sent += h.Kind(i) != "topic";
  RecordProperty("requests", static_cast<int>(sent));
  RecordProperty("allowed", static_cast<int>(allowed));
  if (!(row.checks & kServes)) {
    EXPECT_LE(sent, allowed);
  }
  // Whatever the server does, one stream request per start delay (besides
  // the first, and the first drain's reopening at once).
  constexpr int64_t kStartDelayMs = 1000;  // the Host's backoff start
  EXPECT_LE(server.streams(), static_cast<size_t>(kSpanMs / kStartDelayMs + 2));
  EXPECT_THAT(h.events, ::testing::Not(::testing::Contains(
                            ::testing::StartsWith("failure"))));

  // Every notification handed on reaches the host once: those whose
  // acknowledgement the server answered 200 or refused as unauthorized, and
  // those whose acknowledgement the module never sent, its data spent by a
  // refusal (README, "Spent data"); each announces a version of its own.
  std::vector<std::string> delivered;
  for (const std::string& event : h.events) {
    if (event.rfind("notification ", 0) == 0) delivered.push_back(event);
  }
  const size_t withheld = static_cast<size_t>(
      h.logs.Count("QMX ack not sent: auth data is spent"));
  EXPECT_EQ(delivered.size(), server.acks_handed_on() + withheld);
  std::sort(delivered.begin(), delivered.end());
  EXPECT_EQ(std::adjacent_find(delivered.begin(), delivered.end()),
            delivered.end());

  // The host knows whether a stream is open, but for the few round trips
  // of a stream reopened at once; and refused data is never sent again.
  EXPECT_LE(server.longest_wrong_view_ms(), 5 * PacingServer::kRoundTripMs);
  EXPECT_EQ(server.streams_with_refused_data(), 0u);

  if (row.checks & kSteady) {
    EXPECT_EQ(server.streams_closed_by_the_host(), 0u);
    std::string previous;
    for (const std::string& event : h.events) {
      if (event.rfind("connection ", 0) != 0) continue;
      EXPECT_FALSE(event.rfind("connection SUCCESS", 0) == 0 &&
                   previous.rfind("connection SUCCESS", 0) == 0)
          << "SUCCESS heard twice in a row";
      previous = event;
    }
  }
  if (row.checks & kPrompt) {
    EXPECT_LE(server.longest_gap_after_a_message_ms(),
              kStartDelayMs + 3 * PacingServer::kRoundTripMs);
  }
  if (row.checks & kSpaced) {
    EXPECT_GE(server.shortest_gap_between_streams_ms(), kStartDelayMs);
  }
  RecordProperty("longest_idle_ms",
                 static_cast<int>(server.longest_idle_ms()));
  // Nor does it give up in silence: the client is never without a stream
  // or an exchange under way for longer than the backoff limit.
  EXPECT_LE(server.longest_idle_ms(), 8000 + PacingServer::kRoundTripMs);
  if (row.heard != nullptr) {
    EXPECT_THAT(h.events, ::testing::Contains(::testing::StartsWith(
                              std::string("connection ") + row.heard)));
  }
}


INSTANTIATE_TEST_SUITE_P(Rows, PushRepeatPacingTest,
                         ::testing::ValuesIn(OnEachTransport(kPacingRows)),
                         RowName<PacingParam>);

INSTANTIATE_TEST_SUITE_P(
    DeliveryAndSlotRows, PushRepeatPacingTest,
    ::testing::ValuesIn(OnEachTransport(kDeliveryAndSlotRows)),
    RowName<PacingParam>);

INSTANTIATE_TEST_SUITE_P(
    NewestStreamRows, PushRepeatPacingTest,
    ::testing::ValuesIn(OnEachTransport(kNewestStreamRows)),
    RowName<PacingParam>);

// Streams the module gives up because of what the server sent, the host
// completing the cancelled request with either status it may use: each ends
// with the module's own failure, paced like any other, whichever it is. And
// the module's own closing of a stream (here for the fresh registration
// after a refused acknowledgement) completed with a transport error, which
// retries nothing of the closed stream either.
const PacingRow kCutRows[] = {
    {"KillMessageCompletedCancelled",
     {200, "kill", 200, 200, 200, 1, -1, -1, 0,
      orvel::ds::CANCELLED},
     1, 0, kEither, kRegistered, kWeekSecs, 0, "TEMPORARILY_UNAVAILABLE"},
    {"KillMessageCompletedTransportError",
     {200, "kill", 200, 200, 200, 1, -1, -1, 0,
      orvel::ds::NETWORK_TRANSPORT_ERROR},
     1, 0, kEither, kRegistered, kWeekSecs, 0, "TEMPORARILY_UNAVAILABLE"},
    {"OversizedCompletedCancelled",
     {200, "oversized", 200, 200, 200, 1, -1, -1, 0,
      orvel::ds::CANCELLED},
     1, 1, kEither, kRegistered, kWeekSecs, 0, "RESPONSE_TOO_LARGE_ERROR"},
    {"OversizedCompletedTransportError",
     {200, "oversized", 200, 200, 200, 1, -1, -1, 0,
      orvel::ds::NETWORK_TRANSPORT_ERROR},
     1, 1, kEither, kRegistered, kWeekSecs, 0, "RESPONSE_TOO_LARGE_ERROR"},
    {"AcknowledgementRefused401ClosedWithTransportError",
     {200, "message", 401, 200, 200, 1, -1, -1, 0,
      orvel::ds::NETWORK_TRANSPORT_ERROR},
     3, 4},
};

std::vector<PacingParam> CutParams() {
  std::vector<PacingParam> params;
  for (const PacingRow& row : kCutRows) {
    // Only the stream transport has the message that sends a stream away.
    if (row.round_connection > 0) params.emplace_back(ZVT_CONNECTION, &row);
    params.emplace_back(ZVT_STREAM, &row);
  }
  return params;
}

INSTANTIATE_TEST_SUITE_P(CutRows, PushRepeatPacingTest,
                         ::testing::ValuesIn(CutParams()),
                         RowName<PacingParam>);

// The connection transport: a stream that outlives its token delivers a
// notification. The host hears AUTH_ERROR, then SUCCESS with the new data;
// and the notification is not lost. The service below keeps a message for
// the device it was sent to until that device acknowledges it, and sends it
// again on that device's next stream; a check-in makes a new device. So the
// module may acknowledge with the data in use before it registers again, or
// register the same device afresh and acknowledge the message when it comes
// again: either way the notification is delivered once and the old device
// acknowledged it (a new device would leave it held for one that never
// connects again).
TEST(PushTokenExpiryTest, ANotificationOnAStreamPastItsTokenIsNotLost) {
  Host h(ZVT_CONNECTION, /*token_ttl_secs=*/2);
  h.Start(h.Stored(), -1);
  h.OpenStream();
  h.executor.AdvanceBy(3000);  // the stream is open, its token expired
  const std::string message = h.MessageBytes("m1", "/topics/a", "1");
  EXPECT_TRUE(h.http.request(0).SendChunk(message));

  // The device a request speaks for, by its client id.
  auto device = [](const FakeHttpClient::Request& request) {
    for (const auto& header : request.context.headers) {
      if (header.first == "Authorization") {
        return header.second.find("8765") != std::string::npos ? "new"
               : header.second.find("4321") != std::string::npos ? "old"
                                                                  : "other";
      }
    }
    return "none";
  };
  bool acknowledged = false;  // by the device it was sent to
  int tokens = 0;
  size_t seen = 1;  // requests before this one are answered
  for (; h.executor.Now() < 60 * 1000; h.executor.AdvanceBy(10)) {
    for (size_t i = seen; i < h.http.size(); ++i, seen = i) {
      FakeHttpClient::Request& request = h.http.request(i);
      if (request.completed()) continue;
      const std::string kind = h.Kind(i);
      if (kind == "ack") {
        if (std::string(device(request)) == "old") acknowledged = true;
        request.Play(ReplyWithBody(200, ""));
      } else if (kind == "checkin") {
        request.Play(ReplyWithBody(200, R"({"sorvik_id": 8765, )"
                                        R"("security_token": "n3w", )"
                                        R"("version_info": "v1"})"));
      } else if (kind == "register") {
        request.Play(
            ReplyWithBody(200, "token=T" + std::to_string(++tokens)));
      } else if (kind == "stream") {
        request.SendCode(200);
        if (std::string(device(request)) == "old" && !acknowledged) {
          EXPECT_TRUE(request.SendChunk(message));
        }
      }
    }
    // The host closes what it is told to close.
    for (size_t i = 0; i < h.http.size(); ++i) {
      FakeHttpClient::Request& request = h.http.request(i);
      if (!request.completed() && h.Kind(i) == "stream" &&
          request.PollCancel()) {
        request.Complete(orvel::ds::CANCELLED);
      }
    }
  }

  EXPECT_TRUE(acknowledged) << "the service still holds the message for "
                               "the old device; sent: "
                            << ::testing::PrintToString(h.Sent());
  EXPECT_EQ(std::count(h.events.begin(), h.events.end(),
                       "notification /topics/a 2"),
            1);
  std::vector<std::string> connection;
  for (const std::string& event : h.events) {
    if (event.rfind("connection ", 0) == 0) connection.push_back(event);
  }
  EXPECT_THAT(connection, ElementsAre("connection SUCCESS S0",
                                      "connection AUTH_ERROR S0",
                                      "connection SUCCESS T1"));
  EXPECT_EQ(h.OpenStreams(), 1);
  EXPECT_THAT(h.metrics.assertion_sites(), IsEmpty());
}

// With a backoff limit of 0 a waiting reopening is due at once; a host that
// runs such work from inside ScheduleWork has it due on a later turn of its
// loop, not inside ScheduleWork nor inside the manager's work for the drain:
// the reopening goes out once the executor runs the manager's next turn,
// and the host hears that it waits before it hears that the stream is open.
TEST(PushInlineExecutorTest, AWaitIsHeardBeforeTheStreamItWaitsFor) {
  for (QmxImplementationType transport : {ZVT_STREAM, ZVT_CONNECTION}) {
    SCOPED_TRACE(transport == ZVT_STREAM ? "stream" : "connection");
    Host h(transport, /*token_ttl_secs=*/604800, /*backoff_limit_ms=*/0);
    h.Start(h.Stored(), -1);
    h.OpenStream();
    h.Drain();  // reopened at once
    h.OpenStream();
    h.Drain();  // waits the start delay
    h.executor.AdvanceBy(1000);
    h.OpenStream();
    h.executor.run_due_at_once = true;
    int streams_inside = -1;
    h.executor.after_inline = [&h, &streams_inside] {
      streams_inside = h.OpenStreams();
    };
    h.Drain();  // waits 0: run from inside ScheduleWork
    EXPECT_EQ(streams_inside, 0);
    EXPECT_EQ(h.OpenStreams(), 0);
    h.executor.AdvanceBy(internal::HostQueue::kLaterTurnMs);
    EXPECT_EQ(h.OpenStreams(), 1);
    h.OpenStream();
    EXPECT_THAT(h.events, ElementsAre("connection SUCCESS S0",
                                      "connection TEMPORARILY_UNAVAILABLE S0",
                                      "connection SUCCESS S0",
                                      "connection TEMPORARILY_UNAVAILABLE S0",
                                      "connection SUCCESS S0"));
  }
}

// A call the channel holds back (a reconnection waiting for the old stream
// to close, or an earlier Restart's registration) can have its wait end
// from inside a later Restart: the Restart cancels a queued topic request,
// and the host closes the old stream from that request's callback. The
// Restart is the newest call and wins: it registers once and connects.
TEST(PushHeldBackCallTest, RunningInsideARestartDoesNotReplaceIt) {
  struct Row {
    const char* name;
    std::function<void(Host&)> hold_back;
  };
  const Row rows[] = {
      {"a reconnection",
       [](Host& h) {
         h.Message("m1", "/topics/x", "5");
         h.Ack(503);
         h.executor.AdvanceBy(1000);  // the reconnection waits for the close
       }},
      {"a Restart's registration", [](Host& h) { h.manager->Restart(); }},
  };
  for (QmxImplementationType transport : {ZVT_STREAM, ZVT_CONNECTION}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) +
                   (transport == ZVT_STREAM ? ", stream" : ", connection"));
      Host h(transport);
      h.Start(h.Stored(), -1);
      h.OpenStream();
      h.Subscribe(false);
      h.executor.AdvanceBy(10000);  // the first topic request goes out
      row.hold_back(h);
      ASSERT_TRUE(h.StreamToBeClosed());
      h.manager->SubscribeToMyOrvel("at", "sub", [&h](Status s) {
        h.events.push_back("topic " + Name(s));
        if (s == orvel::ds::CANCELLED) h.CancelStream();
      });
      h.manager->Restart();
      try {
        h.Register();
        h.OpenStream();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      EXPECT_EQ(h.events.back(), "connection SUCCESS T1")
          << ::testing::PrintToString(h.events);
      EXPECT_EQ(h.OpenStreams(), 1);
      const Kinds sent = h.Sent();
      EXPECT_EQ(std::count(sent.begin(), sent.end(), h.registration().back()),
                1)
          << ::testing::PrintToString(sent);
      EXPECT_THAT(h.metrics.assertion_sites(), IsEmpty());
    }
  }
}

}  // namespace
}  // namespace invalidations
}  // namespace zerin

/*
 * Tests of the stream transport that run every exchange through a fake HTTP client, a fake network
 * delegate, a recording metrics delegate and a log capture. The fixture turns each connection
 * callback into a line of text in `events_`, so a test compares what the transport reported, in
 * order, against a list of strings. A test either queues a whole reply before the call, so the
 * exchange plays out inside `Execute`, or takes the pending request and steps it by hand with a
 * response code, chunks and a completion status. The cases cover the shape of each request, the
 * rules for reusing authentication data, token reply parsing, acknowledgement replies, and how the
 * downstream stream reads frames, delivers messages and ends.
 */
#include "invalidations/transports/zvt_stream.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/base/testing/manual_clock.h"
#include "client/common/testing/recording_metrics_delegate.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/internal/queued_services.h"
#include "invalidations/testing/fake_http_client.h"
#include "invalidations/testing/fake_network_delegate.h"
#include "invalidations/testing/log_capture.h"
#include "json/writer.h"

namespace zerin {
namespace invalidations {
namespace {

using AckExchange = internal::QmxImplementation::AckExchange;

using ::orvel::ds::Status;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::zerin::testing::FakeHttpClient;
using ::zerin::testing::ReplyWithBody;
using HttpError = ::zerin::testing::FakeNetworkDelegate::HttpError;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Base address for every request; the expected URLs below are this string followed by one of the
// transport's paths.
constexpr char kBase[] = "https://stream.push.invalid";

// Token only, no credential field set, so `CanReuseAuthData` accepts it; the creation time plays
// no part in that check.
QmxAuthData StreamAuthData(const std::string& token) {
  QmxAuthData auth_data;
  auth_data.token.set_value(token);
  auth_data.token.set_creation_time_ms(1);
  return auth_data;
}

// Length prefix in decimal, a newline, then the bytes: "{}" becomes "2\n{}".
std::string Frame(const std::string& json) {
  return std::to_string(json.size()) + "\n" + json;
}

// A frame around one message object.
std::string MessageFrame(const std::string& message) {
  // Nests the message as the frame reader expects; for "{}" the JSON is "[[7,[{}]]]", 10 bytes, so
  // the frame is "10\n[[7,[{}]]]".
  return Frame("[[7,[" + message + "]]]");
}

// No indentation, so data appears on one line in the events, e.g. {"version":"41"}; absent data
// prints as null.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

class ZvtStreamTest : public ::testing::Test {
 protected:
  // The token request tests expect this entity and TTL in the form body.
  ZvtStreamTest()
      : transport_(ZvtStream::Create("123456789012", kBase, 604800, &network_,
                                     &metrics_, &http_)) {}

  // Calls Connect and records every callback as text in `events_`.
  void Connect(const std::string& token = "T1") {
    transport_->Connect(
        StreamAuthData(token),
        [this](Status s) {
          events_.push_back("connected " + orvel::ds::Status_Name(s));
        },
        [this] { return should_disconnect_; },
        [this](const std::string& id, const std::string& topic,
               const Json::Value& data) {
          // Missing id or topic leaves an empty field, so "{}" is recorded as "message   null"
          // with three spaces.
          events_.push_back("message " + id + " " + topic + " " +
                            Compact(data));
          if (after_message_) {
            // Moved out and cleared before it runs, so a hook that sends more frames, and thereby
            // triggers this callback again, does not run itself a second time.
            const std::function<void()> hook = std::move(after_message_);
            after_message_ = nullptr;
            hook();
          }
        },
        [this] { events_.push_back("drain"); },
        [this](Status s) {
          events_.push_back("error " + orvel::ds::Status_Name(s));
        });
  }

  // Opens the stream with a 200 response and clears "connected SUCCESS", so a test sees only what
  // its own chunks cause.
  FakeHttpClient::Request& Bind() {
    Connect();
    FakeHttpClient::Request& bind = http_.last();
    bind.SendCode(200);
    events_.clear();
    return bind;
  }

  // Declared before `transport_`, as are the other services, so the transport is destroyed first.
  zerin::testing::FakeHttpClient http_;
  zerin::testing::FakeNetworkDelegate network_;
  zerin::testing::RecordingMetricsDelegate metrics_;
  // Holds every log line written while the fixture lives; tests search or count them.
  zerin::testing::ScopedLogCapture logs_;
  std::unique_ptr<internal::QmxImplementation> transport_;
  std::vector<std::string> events_;
  bool should_disconnect_ = false;
  // Runs once, inside the next message callback.
  std::function<void()> after_message_;
};

// ---- Requests ----

TEST_F(ZvtStreamTest, TokenRequest) {
  // No reply is queued, so the request stays pending and only its context and body are inspected.
  transport_->Initialize(QmxAuthData(), [](Status, const QmxAuthData&) {});
  ASSERT_EQ(http_.size(), 1u);
  const FakeHttpClient::Request& request = http_.request(0);
  EXPECT_EQ(request.context.http_method, HttpMethod::POST);
  EXPECT_EQ(request.context.url,
            "https://stream.push.invalid/zvt/connect/subscribe");
  EXPECT_EQ(request.context.headers,
            (Headers{{"Content-Type", "application/x-www-form-urlencoded"}}));
  EXPECT_TRUE(request.context.has_body_data_sender);
  EXPECT_FALSE(request.context.has_async_data_reader);
  // "authorized_entity=" is 18 bytes, the entity 12, "&ttl=" 5 and "604800" 6: 41 in all.
  EXPECT_EQ(request.context.request_body_size, 41);
  EXPECT_FALSE(request.context.low_priority);
  EXPECT_EQ(request.context.max_idle_seconds, -1);
  EXPECT_EQ(request.body, "authorized_entity=123456789012&ttl=604800");
  EXPECT_EQ(metrics_.assertion_count(), 0u);
}

// Each case builds its own transport over its own client, so `request(0)` is always that case's
// request.
TEST_F(ZvtStreamTest, TokenRequestBodies) {
  struct Case {
    std::string entity;
    int64_t ttl;
    std::string body;
  } cases[] = {
      {"123456789012", -5, "authorized_entity=123456789012&ttl=-5"},
      {"a-b.c_d~E9", 0, "authorized_entity=a-b.c_d~E9&ttl=0"},
      // Form-encoded: the entity cannot add a field.
      {"x&ttl=1 +%", 60, "authorized_entity=x%26ttl%3D1%20%2B%25&ttl=60"},
      {"", 1, "authorized_entity=&ttl=1"},
  };
  for (const Case& c : cases) {
    FakeHttpClient http;
    auto transport =
        ZvtStream::Create(c.entity, kBase, c.ttl, &network_, &metrics_, &http);
    transport->Initialize(QmxAuthData(), [](Status, const QmxAuthData&) {});
    ASSERT_EQ(http.size(), 1u);
    EXPECT_EQ(http.request(0).body, c.body);
    EXPECT_EQ(http.request(0).context.request_body_size,
              static_cast<int64_t>(c.body.size()));
  }
}

// Every `Connect` leaves one more open request, and `last()` picks the newest; the token is
// URL-escaped, e.g. "a b/c" becomes "a%20b%2Fc".
TEST_F(ZvtStreamTest, BindRequest) {
  struct Case {
    std::string token;
    std::string url;
  } cases[] = {
      {"T1", "https://stream.push.invalid/zvt/connect/bind?token=T1"},
      {"a b/c", "https://stream.push.invalid/zvt/connect/bind?token=a%20b%2Fc"},
      {"+", "https://stream.push.invalid/zvt/connect/bind?token=%2B"},
      {"x&y=z", "https://stream.push.invalid/zvt/connect/bind?token=x%26y%3Dz"},
  };
  for (const Case& c : cases) {
    Connect(c.token);
    const FakeHttpClient::Request& request = http_.last();
    EXPECT_EQ(request.context.http_method, HttpMethod::GET);
    EXPECT_EQ(request.context.url, c.url);
    EXPECT_THAT(request.context.headers, IsEmpty());
    EXPECT_FALSE(request.context.has_body_data_sender);
    EXPECT_FALSE(request.context.has_async_data_reader);
    // A GET has no body, and the context reports -1 for its size.
    EXPECT_EQ(request.context.request_body_size, -1);
    EXPECT_FALSE(request.context.low_priority);
    EXPECT_EQ(request.context.max_idle_seconds, -1);
    EXPECT_EQ(request.body, "");
  }
  EXPECT_EQ(metrics_.assertion_count(), 0u);
}

TEST_F(ZvtStreamTest, AckRequest) {
  struct Case {
    std::string token;
    std::string message_id;
    std::string body;
  } cases[] = {
      {"T1", "m1", "{'token': 'T1',message_id: 'm1'}"},
      {"tok-en_1.~", "0:1", "{'token': 'tok-en_1.~',message_id: '0:1'}"},
      // Quotes and backslashes cannot end a value early.
      {"T'", "m', x: 'y\\", "{'token': 'T\\'',message_id: 'm\\', x: \\'y\\\\'}"},
  };
  for (const Case& c : cases) {
    transport_->Ack(StreamAuthData(c.token), c.message_id,
                    [](Status, AckExchange) {});
    const FakeHttpClient::Request& request = http_.last();
    EXPECT_EQ(request.context.http_method, HttpMethod::POST);
    EXPECT_EQ(request.context.url,
              "https://stream.push.invalid/zvt/connect/ack");
    EXPECT_EQ(request.context.headers,
              (Headers{{"Content-Type", "application/json"}}));
    EXPECT_TRUE(request.context.has_body_data_sender);
    EXPECT_EQ(request.context.request_body_size,
              static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(request.body, c.body);
  }
  // Plain values: 28 bytes plus the two values.
  EXPECT_EQ(http_.request(0).body.size(), 28u + 2 + 2);
}

// Each call gets data its own check rejects: Initialize gets reusable data, Connect gets
// credentials and Ack gets no token. A soft assertion is recorded each time, yet all three
// requests are still executed.
TEST_F(ZvtStreamTest, RefusedAuthDataIsAssertedAndSentAllTheSame) {
  QmxAuthData with_credentials = StreamAuthData("T1");
  with_credentials.credentials.set_client_id("c");
  transport_->Initialize(StreamAuthData("T1"),
                         [](Status, const QmxAuthData&) {});
  transport_->Connect(with_credentials, [](Status) {}, [] { return false; },
                      [](const std::string&, const std::string&,
                         const Json::Value&) {},
                      [] {}, [](Status) {});
  transport_->Ack(QmxAuthData(), "m1", [](Status, AckExchange) {});
  EXPECT_EQ(http_.size(), 3u);
  EXPECT_THAT(metrics_.assertion_sites(),
              ElementsAre(HasSubstr("zvt_stream.cc"),
                          HasSubstr("zvt_stream.cc"),
                          HasSubstr("zvt_stream.cc")));
  // The recorded sites name the methods in the order of the calls.
  std::vector<Location> sites = metrics_.assertions();
  EXPECT_STREQ(sites[0].function, "Initialize");
  EXPECT_STREQ(sites[1].function, "Connect");
  EXPECT_STREQ(sites[2].function, "Ack");
  EXPECT_EQ(logs_.Count("Assertion failed: !CanReuseAuthData(partial_auth_data)"),
            1);
  EXPECT_EQ(logs_.Count("Assertion failed: CanReuseAuthData(auth_data)"), 2);
}

// ---- Authentication data ----

TEST_F(ZvtStreamTest, CanReuseAuthData) {
  EXPECT_TRUE(transport_->CanReuseAuthData(StreamAuthData("T1")));
  QmxAuthData old_token = StreamAuthData("T1");
  // A creation time of zero is still accepted: age is never checked.
  old_token.token.set_creation_time_ms(0);
  EXPECT_TRUE(transport_->CanReuseAuthData(old_token));
  EXPECT_FALSE(transport_->CanReuseAuthData(QmxAuthData()));
  // Any one credential field, set alone, is enough to refuse the data.
  for (int field = 0; field < 3; ++field) {
    QmxAuthData data = StreamAuthData("T1");
    if (field == 0) data.credentials.set_client_id("x");
    if (field == 1) data.credentials.set_security_token("x");
    if (field == 2) data.credentials.set_version_info("x");
    EXPECT_FALSE(transport_->CanReuseAuthData(data)) << field;
  }
}

// Purge completes synchronously and sends nothing.
TEST_F(ZvtStreamTest, PurgeReportsSuccessBeforeReturning) {
  std::vector<Status> results;
  transport_->PurgeAuthData(StreamAuthData("T1"),
                            [&](Status s) { results.push_back(s); });
  EXPECT_THAT(results, ElementsAre(orvel::ds::SUCCESS));
  EXPECT_EQ(http_.size(), 0u);
}

// ---- Token reply ----

struct TokenCase {
  const char* name;
  FakeHttpClient::Reply reply;
  Status status;
  std::string token;
  // Empty means the test checks that no ERROR line at all was written.
  std::string log;  // an ERROR line that must appear; empty: no line
};

// Lets gtest print the case name instead of the bytes of the struct.
void PrintTo(const TokenCase& c, std::ostream* out) { *out << c.name; }

class ZvtStreamTokenTest : public ZvtStreamTest,
                           public ::testing::WithParamInterface<TokenCase> {};

TEST_P(ZvtStreamTokenTest, Reply) {
  const TokenCase& c = GetParam();
  zerin::testing::ManualClock clock;
  // The manual clock fixes the wall time that the delegate stamps into the token as its creation
  // time.
  clock.SetWallTimeMillis(1700000000123);
  std::vector<std::pair<Status, QmxAuthData>> results;
  QmxAuthData partial;
  // Set only to show that nothing of the partial data reaches the result.
  partial.credentials.set_version_info("ignored");
  http_.QueueReply(c.reply);
  transport_->Initialize(partial, [&](Status s, const QmxAuthData& data) {
    results.emplace_back(s, data);
  });
  // The queued reply is answered inside `Execute`, so the callback has run by the time Initialize
  // returns.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first, c.status);
  QmxAuthData expected;
  // Failure cases leave `expected` default: no value and no creation time.
  if (!c.token.empty()) {
    expected.token.set_value(c.token);
    expected.token.set_creation_time_ms(1700000000123);
  }
  EXPECT_EQ(results[0].second, expected);
  EXPECT_FALSE(results[0].second.credentials.has_version_info());
  if (c.log.empty()) {
    // An empty search text matches any ERROR line, so this checks that none was written.
    EXPECT_FALSE(logs_.Contains(LogLevel::kError, "")) << c.name;
  } else {
    EXPECT_TRUE(logs_.Contains(LogLevel::kError, c.log)) << c.name;
  }
  // Token replies never go through the status mapping.
  EXPECT_THAT(network_.http_errors(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ZvtStreamTokenTest,
    ::testing::Values(
        TokenCase{"200", ReplyWithBody(200, R"({"token": "T1"})"),
                  orvel::ds::SUCCESS, "T1", ""},
        TokenCase{"201", ReplyWithBody(201, R"({"token": "T2", "x": 1})"),
                  orvel::ds::SUCCESS, "T2", ""},
        TokenCase{"number", ReplyWithBody(200, R"({"token": 12345})"),
                  orvel::ds::SUCCESS, "12345", ""},
        TokenCase{"204", ReplyWithBody(204, ""), orvel::ds::INVALID_ARGUMENT,
                  "", "Failed to get QMX token with error code 204: "},
        TokenCase{"500", ReplyWithBody(500, "oops"),
                  orvel::ds::INVALID_ARGUMENT, "",
                  "Failed to get QMX token with error code 500: oops"},
        TokenCase{"not json", ReplyWithBody(200, "token"),
                  orvel::ds::INVALID_ARGUMENT, "",
                  "Failed to parse Initialize json: token"},
        TokenCase{"empty body", ReplyWithBody(200, ""),
                  orvel::ds::INVALID_ARGUMENT, "",
                  "Failed to parse Initialize json: "},
        TokenCase{"missing", ReplyWithBody(200, "{}"),
                  orvel::ds::INVALID_ARGUMENT, "",
                  "QMX token missing in Initialize json: {}"},
        TokenCase{"empty", ReplyWithBody(200, R"({"token": ""})"),
                  orvel::ds::INVALID_ARGUMENT, "",
                  "QMX token missing in Initialize json"},
        TokenCase{"null", ReplyWithBody(200, R"({"token": null})"),
                  orvel::ds::INVALID_ARGUMENT, "",
                  "QMX token missing in Initialize json"},
        TokenCase{"array token", ReplyWithBody(200, R"({"token": ["T"]})"),
                  orvel::ds::INVALID_ARGUMENT, "",
                  "QMX token missing in Initialize json"},
        TokenCase{"object token", ReplyWithBody(200, R"({"token": {"a": 1}})"),
                  orvel::ds::INVALID_ARGUMENT, "",
                  "QMX token missing in Initialize json"},
        TokenCase{"array root", ReplyWithBody(200, R"(["T1"])"),
                  orvel::ds::INVALID_ARGUMENT, "",
                  "QMX token missing in Initialize json"},
        TokenCase{"string root", ReplyWithBody(200, R"("T1")"),
                  orvel::ds::INVALID_ARGUMENT, "",
                  "QMX token missing in Initialize json"},
        TokenCase{"transport failure",
                  {200, {}, {R"({"token": "T1"})"}, orvel::ds::CANCELLED},
                  orvel::ds::CANCELLED,
                  "",
                  ""}),
    [](const ::testing::TestParamInfo<TokenCase>& info) {
      // Parameter names may contain only letters and digits, so "not json" becomes "not_json".
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// The error line quotes the whole body, yet no captured line may contain the token value.
TEST_F(ZvtStreamTest, TokenReplyLinesMaskTheToken) {
  http_.QueueReply(ReplyWithBody(500, R"({"token": "SECRET-VALUE-1"})"));
  transport_->Initialize(QmxAuthData(), [](Status, const QmxAuthData&) {});
  ASSERT_EQ(logs_.Count("Failed to get QMX token with error code 500"), 1);
  for (const auto& line : logs_.lines()) {
    EXPECT_THAT(line.line, Not(HasSubstr("SECRET-VALUE-1")));
  }
}

// ---- Acknowledgement reply ----

TEST_F(ZvtStreamTest, AckReplies) {
  struct Case {
    FakeHttpClient::Reply reply;
    Status status;
    std::string log;
    std::vector<HttpError> reported;
  } cases[] = {
      {{200, {}, {"{}"}}, orvel::ds::SUCCESS, "", {}},
      {{401, {}, {"denied"}},
       orvel::ds::AUTH_ERROR,
       "Ack failure AUTH_ERROR denied",
       {{ZVT_STREAM, 401}}},
      {{503, {}, {"busy"}},
       orvel::ds::TEMPORARILY_UNAVAILABLE,
       "Ack failure TEMPORARILY_UNAVAILABLE busy",
       {{ZVT_STREAM, 503}}},
      {{200, {}, {}, orvel::ds::NETWORK_TRANSPORT_ERROR},
       orvel::ds::NETWORK_TRANSPORT_ERROR,
       "",
       {}},
  };
  for (const Case& c : cases) {
    // Logs and reported errors are cleared so that each case is checked alone.
    logs_.Clear();
    network_.clear_http_errors();
    std::vector<Status> results;
    std::vector<AckExchange> exchanges;
    http_.QueueReply(c.reply);
    transport_->Ack(StreamAuthData("T1"), "m1",
                    [&](Status s, AckExchange e) {
                      results.push_back(s);
                      exchanges.push_back(e);
                    });
    EXPECT_THAT(results, ElementsAre(c.status));
    // Answered only when a whole response came, whatever its code.
    EXPECT_THAT(exchanges, ElementsAre(c.reply.transport_status == orvel::ds::SUCCESS
                                           ? AckExchange::kAnswered
                                           : AckExchange::kUnanswered));
    EXPECT_EQ(network_.http_errors(), c.reported);
    if (c.log.empty()) {
      EXPECT_EQ(logs_.Count("Ack failure"), 0);
    } else {
      EXPECT_TRUE(logs_.Contains(LogLevel::kError, c.log));
    }
  }
}

// ---- Downstream stream ----

TEST_F(ZvtStreamTest, ResponseCodeIsReportedAtOnceAndAtTheEnd) {
  // The code is reported through `on_connected` as soon as it arrives, and again through
  // `on_error` when the stream ends, since `OnStreamEnd` fails with the mapped response status.
  Connect();
  FakeHttpClient::Request& bind = http_.last();
  bind.SendCode(401);
  EXPECT_THAT(events_, ElementsAre("connected AUTH_ERROR"));
  bind.Complete();
  EXPECT_THAT(events_, ElementsAre("connected AUTH_ERROR", "error AUTH_ERROR"));
  EXPECT_THAT(network_.http_errors(), ElementsAre(HttpError{ZVT_STREAM, 401}));
}

// On a refused reply an unreadable frame only sets `body_ignored_`, so both chunks are accepted.
// "0\n", which would cut an established stream, is dropped here, and the end reports the reply's
// code.
TEST_F(ZvtStreamTest, RefusedReplyBodyIsDroppedNotCancelled) {
  Connect();
  FakeHttpClient::Request& bind = http_.last();
  bind.SendCode(403);
  EXPECT_TRUE(bind.SendChunk("<html>denied</html>"));
  EXPECT_TRUE(bind.SendChunk("0\n"));
  bind.Complete();
  EXPECT_THAT(events_, ElementsAre("connected AUTH_ERROR", "error AUTH_ERROR"));
}

TEST_F(ZvtStreamTest, EndsOfTheStream) {
  struct Case {
    const char* name;
    int code;  // 0: none
    std::vector<std::string> chunks;
    Status transport_status;
    std::vector<std::string> events;
    bool info_line;
  } cases[] = {
      {"drained by the server",
       200,
       {MessageFrame(
           R"({"message_type": "control", "control_type": "CONNECTION_DRAINING"})")},
       orvel::ds::SUCCESS,
       {"connected SUCCESS", "drain"},
       false},
      {"clean end without notice",
       200,
       {},
       orvel::ds::SUCCESS,
       {"connected SUCCESS", "drain"},
       true},
      {"control type of another type",
       200,
       {MessageFrame(R"({"message_type": "control", "control_type": 1})")},
       orvel::ds::SUCCESS,
       {"connected SUCCESS", "drain"},
       true},
      {"transport failure",
       200,
       {},
       orvel::ds::NETWORK_TRANSPORT_ERROR,
       {"connected SUCCESS", "error NETWORK_TRANSPORT_ERROR"},
       false},
      {"no response code", 0, {}, orvel::ds::SUCCESS, {"error UNKNOWN_STATUS"},
       false},
      {"cancelled by the host",
       0,
       {},
       orvel::ds::CANCELLED,
       {"error CANCELLED"},
       false},
  };
  for (const Case& c : cases) {
    events_.clear();
    logs_.Clear();
    http_.QueueReply({c.code, {}, c.chunks, c.transport_status});
    Connect();
    EXPECT_EQ(events_, c.events) << c.name;
    EXPECT_EQ(logs_.Contains(LogLevel::kInfo,
                             "Got successful response without drain message, "
                             "draining anyway."),
              c.info_line)
        << c.name;
  }
}

TEST_F(ZvtStreamTest, DeliversMessages) {
  FakeHttpClient::Request& bind = Bind();
  EXPECT_TRUE(bind.SendChunk(MessageFrame(
      R"({"message_id": "m1", "from": "/topics/a", "data": {"version": "41"}})")));
  // A numeric id is delivered as its text, and missing data as null.
  EXPECT_TRUE(bind.SendChunk(MessageFrame(R"({"message_id": 17, "from": "t"})")));
  // A data message without an id, or with an empty one, is delivered as
  // the connection transport delivers it: the channel reports the missing
  // id and acknowledges the message, so that the service stops sending it.
  EXPECT_TRUE(bind.SendChunk(MessageFrame(
      R"({"from": "t", "data": {"version": "7"}})")));
  EXPECT_TRUE(bind.SendChunk(MessageFrame(R"({"message_id": ""})")));
  EXPECT_TRUE(bind.SendChunk(MessageFrame("{}")));
  // Not delivered: a null message, a control message without an id.
  EXPECT_TRUE(bind.SendChunk(MessageFrame("null")));
  EXPECT_TRUE(bind.SendChunk(MessageFrame(
      R"({"message_type": "control", "control_type": "CONNECTION_DRAINING"})")));
  EXPECT_TRUE(bind.SendChunk(
      MessageFrame(R"({"message_type": "control", "from": "t"})")));
  // A control message with an id is delivered too.
  EXPECT_TRUE(bind.SendChunk(MessageFrame(
      R"({"message_id": "c1", "message_type": "control", "control_type": "CONNECTION_DRAINING"})")));
  EXPECT_THAT(events_,
              ElementsAre(R"(message m1 /topics/a {"version":"41"})",
                          "message 17 t null", R"(message  t {"version":"7"})",
                          "message   null", "message   null",
                          "message c1  null"));
  // None of these frames is malformed, so nothing is logged as unexpected.
  EXPECT_EQ(logs_.Count("unexpected json format"), 0);
}

TEST_F(ZvtStreamTest, EveryFrameOfAChunkIsDeliveredInThatCall) {
  FakeHttpClient::Request& bind = Bind();
  std::string two = MessageFrame(R"({"message_id": "a"})") +
                    MessageFrame(R"({"message_id": "b"})");
  std::string third = MessageFrame(R"({"message_id": "c"})");
  // Two whole frames and the first 5 bytes of a third: both whole frames are delivered in this
  // call and the partial one waits in the reader.
  EXPECT_TRUE(bind.SendChunk(two + third.substr(0, 5)));
  EXPECT_THAT(events_, ElementsAre("message a  null", "message b  null"));
  // Several chunks in one call, the last frame completed by the first.
  EXPECT_TRUE(bind.SendChunks({third.substr(5), "", two}));
  EXPECT_EQ(events_.size(), 5u);
  bind.Complete();
  // A clean end with no drain message drains.
  EXPECT_EQ(events_.back(), "drain");
}

// The host delivers the next chunk, and then the end, from inside the
// message callback of the chunk before (the module's work for it is still
// running), at every cut of a stream of frames: through the manager's
// queued HTTP client each is taken at once and read after the rest of that
// chunk, in order, nothing dropped.
TEST_F(ZvtStreamTest, ChunkDeliveredWhileAChunkIsReadIsReadAfterIt) {
  // The fixture's transport is replaced by one over the queued client, so calls made from inside a
  // callback are queued rather than run at once.
  auto queue = std::make_shared<internal::HostQueue>();
  internal::QueuedHttpClient queued(queue, &http_);
  transport_ = ZvtStream::Create("123456789012", kBase, 604800, &network_,
                                 &metrics_, &queued);
  const std::string first = MessageFrame(R"({"message_id": "m0"})");
  std::string rest;
  std::vector<std::string> expected = {"message m0  null"};
  for (const std::string id : {"m1", "m2", "m3"}) {
    rest += MessageFrame(R"({"message_id": ")" + id + R"("})");
    expected.push_back("message " + id + "  null");
  }
  expected.push_back("drain");
  for (const bool nested_end : {false, true}) {
    // Every cut position from 0 to the full length, so the split falls inside lengths, newlines
    // and JSON alike.
    for (size_t cut = 0; cut <= rest.size(); ++cut) {
      FakeHttpClient::Request& bind = Bind();
      std::vector<bool> nested_answers;
      // Runs inside the callback for m0 and sends the rest of the stream from there; with
      // `nested_end` the end is sent from there too, rather than afterwards.
      after_message_ = [&] {
        nested_answers.push_back(bind.SendChunk(rest.substr(cut)));
        if (nested_end) bind.delegate()->OnResponseComplete(orvel::ds::SUCCESS);
      };
      EXPECT_TRUE(bind.SendChunk(first + rest.substr(0, cut)));
      if (!nested_end) bind.Complete();
      EXPECT_EQ(events_, expected) << "cut " << cut << " end " << nested_end;
      // The nested chunk is accepted rather than refused, even though it arrives while the chunk
      // before is still being read.
      EXPECT_THAT(nested_answers, ElementsAre(true));
    }
  }
  EXPECT_EQ(metrics_.assertion_count(), 0u);
}

TEST_F(ZvtStreamTest, FramesOfTheWrongShapeAreSkipped) {
  FakeHttpClient::Request& bind = Bind();
  // Each of these fails one of the two shape checks in `ParseMessage`; both log the same line and
  // keep the stream open.
  const std::string bad[] = {
      "not json",
      "[]",
      R"([[7,[{"message_id": "x"}]], 1])",
      R"([[7,[{"message_id": "x"}], 2]])",
      R"([[7,[]]])",
      R"([[7,[{"message_id": "x"}, {}]]])",
      R"({"message_id": "x"})",
      R"([[7,["x"]]])",
      R"([[7,[3]]])",
      R"([[7,[{"message_id": ["x"]}]]])",
      R"([[7,[{"message_id": {"a": 1}}]]])",
      R"([[7,[{"message_id": "x", "from": ["t"]}]]])",
      R"([[7,[{"message_id": "x", "from": {}}]]])",
      R"([7])",
  };
  for (const std::string& json : bad) {
    logs_.Clear();
    EXPECT_TRUE(bind.SendChunk(Frame(json))) << json;
    EXPECT_TRUE(
        logs_.Contains(LogLevel::kError, "unexpected json format, ignoring " + json))
        << json;
  }
  EXPECT_THAT(events_, IsEmpty());
  // The stream goes on.
  EXPECT_TRUE(bind.SendChunk(MessageFrame(R"({"message_id": "ok"})")));
  EXPECT_THAT(events_, ElementsAre("message ok  null"));
}

// Whatever made the transport give an established stream up (a frame it
// cannot take, the message that sends the stream away) ends the stream with
// a failure of its own, however the host completes the cancelled request.
TEST_F(ZvtStreamTest, StreamsTheTransportCutsEndWithItsOwnFailure) {
  struct Case {
    const char* name;
    std::string chunk;
    LogLevel level;
    std::string log;
    Status status;
  } cases[] = {
      {"zero length", "0\n", LogLevel::kError,
       "Invalid frame length, cancel connection request",
       orvel::ds::GENERIC_ERROR},
      {"text where a length belongs", "[[7,[{}]]]", LogLevel::kError,
       "Invalid frame length, cancel connection request",
       orvel::ds::GENERIC_ERROR},
      {"oversized frame", "10001\n", LogLevel::kError,
       "Message size too big, cancel connection request",
       orvel::ds::RESPONSE_TOO_LARGE_ERROR},
      // Not delivered, nor is what follows it in the chunk.
      {"DataMessageOfDeath",
       MessageFrame(
           R"({"category": "DataMessageOfDeath", "message_id": "d"})") +
           MessageFrame(R"({"message_id": "after"})"),
       LogLevel::kInfo,
       "Got DataMessageOfDeath, cancel QMX connection request",
       orvel::ds::TEMPORARILY_UNAVAILABLE},
  };
  for (const Case& c : cases) {
    // The host may complete the cancelled request with any status; the error reported is always
    // the transport's own.
    for (Status host_status :
         {orvel::ds::CANCELLED, orvel::ds::NETWORK_TRANSPORT_ERROR,
          orvel::ds::SUCCESS}) {
      events_.clear();
      logs_.Clear();
      FakeHttpClient::Request& bind = Bind();
      EXPECT_TRUE(bind.SendChunk(MessageFrame(R"({"message_id": "m"})")));
      // The reader refuses the chunk and the transport cuts the stream; a chunk sent after the cut
      // is refused too.
      EXPECT_FALSE(bind.SendChunk(c.chunk)) << c.name;
      EXPECT_TRUE(logs_.Contains(c.level, c.log)) << c.name;
      EXPECT_FALSE(bind.SendChunk(MessageFrame(R"({"message_id": "late"})")));
      bind.Complete(host_status);
      EXPECT_THAT(events_, ElementsAre("message m  null",
                                       "error " + orvel::ds::Status_Name(c.status)))
          << c.name << ", host " << orvel::ds::Status_Name(host_status);
    }
  }
}

// On a refused reply the message adds nothing to the refusal: the stream
// ends with the status of the reply's code.
TEST_F(ZvtStreamTest, DataMessageOfDeathInARefusedReplyKeepsItsCode) {
  // The stream is refused with 401 before the DataMessageOfDeath arrives.
  Connect();
  FakeHttpClient::Request& bind = http_.last();
  bind.SendCode(401);
  // The message cuts the stream with the reply's own status, AUTH_ERROR, not
  // TEMPORARILY_UNAVAILABLE, so only one error is reported.
  EXPECT_FALSE(bind.SendChunk(
      MessageFrame(R"({"category": "DataMessageOfDeath"})")));
  bind.Complete(orvel::ds::CANCELLED);
  EXPECT_THAT(events_, ElementsAre("connected AUTH_ERROR", "error AUTH_ERROR"));
}

TEST_F(ZvtStreamTest, LargeChunksOfSmallFramesKeepTheStream) {
  FakeHttpClient::Request& bind = Bind();
  std::string chunk;
  int count = 0;
  // Frames of a little under 200 bytes each, until the chunk passes 64 KiB, so the limit applies
  // to each frame and not to the chunk.
  while (chunk.size() < 64 * 1024) {
    chunk += MessageFrame(R"({"message_id": "m)" + std::to_string(count++) +
                          R"(", "data": {"pad": ")" + std::string(150, 'x') +
                          R"("}})");
  }
  EXPECT_TRUE(bind.SendChunk(chunk));
  EXPECT_TRUE(bind.SendChunk(chunk));
  EXPECT_EQ(events_.size(), 2u * count);
  // A frame of exactly the limit, split over many chunks, is received.
  std::string big = R"([[7,[{"message_id": "big", "data": ")";
  // The 5 subtracted is the length of the closing text "}]]], so the JSON comes to exactly 10000
  // bytes.
  big += std::string(10000 - big.size() - 5, 'y') + R"("}]]])";
  ASSERT_EQ(big.size(), 10000u);
  std::string framed = Frame(big);
  // "10000\n" plus the JSON makes 10006 bytes, sent as eleven chunks of at most 1000 bytes.
  for (size_t i = 0; i < framed.size(); i += 1000) {
    EXPECT_TRUE(bind.SendChunk(framed.substr(i, 1000)));
  }
  EXPECT_THAT(events_.back(), HasSubstr("message big"));
}

TEST_F(ZvtStreamTest, DelegateAnswersTheHost) {
  Connect();
  FakeHttpClient::Request& bind = http_.last();
  // Cancellation polling returns whatever `should_disconnect` currently returns.
  EXPECT_FALSE(bind.PollCancel());
  should_disconnect_ = true;
  EXPECT_TRUE(bind.PollCancel());
  EXPECT_TRUE(bind.delegate()->IsOnline());
  network_.SetOnline(false);
  // Online state is taken from the network delegate each time it is asked.
  EXPECT_FALSE(bind.delegate()->IsOnline());
  char buffer[4];
  // The GET has no body, so a request for body data yields 0 bytes.
  EXPECT_EQ(bind.delegate()->OnRequestDataRequested(buffer, sizeof(buffer)), 0u);
  bool flushed = false;
  // The flush callback runs before the call returns.
  bind.delegate()->FlushReceivedDataChunksAsync([&] { flushed = true; });
  EXPECT_TRUE(flushed);
  bind.SendHeader("Content-Type", "application/json");
  bind.SendCode(200);
  // A 200 followed by a CANCELLED completion reports success at once and then the transport status
  // as the error.
  bind.Complete(orvel::ds::CANCELLED);
  EXPECT_THAT(events_, ElementsAre("connected SUCCESS", "error CANCELLED"));
}

}  // namespace
}  // namespace invalidations
}  // namespace zerin

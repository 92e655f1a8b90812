/*
 * Exercises ZvtConnection against a fake HTTP client, a fake network delegate, a recording metrics
 * delegate and a log capture, mostly through a fixture that builds one transport with fixed base
 * addresses. Replies are queued on the fake client before a call, so check-in, registration,
 * deletion and acknowledgement complete inside the call, and the test reads the recorded requests
 * afterwards. The downstream request instead stays open, and the test drives it with SendCode,
 * SendChunk and Complete. Callbacks of Initialize and Connect are recorded into small structs so
 * that outcomes and their order can be compared. Two tests run the transport through
 * PushNotificationManager or its queued HTTP client, and one compares the registration-reply
 * parser with std::regex.
 */
#include "invalidations/transports/zvt_connection.h"

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "client/base/instrumentation.h"
#include "client/base/testing/fake_task_executor.h"
#include "client/base/testing/manual_clock.h"
#include "client/common/testing/recording_metrics_delegate.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/push_notification_manager.h"
#include "invalidations/push_notification_manager_options.h"
#include "invalidations/internal/queued_services.h"
#include "invalidations/testing/fake_http_client.h"
#include "invalidations/testing/fake_network_delegate.h"
#include "invalidations/testing/log_capture.h"
#include "json/value.h"
#include "zerin/quasel/zvt/connection/v1alpha1/connection_api.pb.h"
#include "zerin/rpc/stream_body.pb.h"

namespace zerin {
namespace invalidations {
namespace {

using AckExchange = internal::QmxImplementation::AckExchange;

using ::orvel::ds::Status;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::zerin::FakeTaskExecutor;
using ::zerin::testing::FakeHttpClient;
using ::zerin::testing::FakeNetworkDelegate;
using ::zerin::testing::ManualClock;
using ::zerin::testing::RecordingMetricsDelegate;
using ::zerin::testing::ReplyWithBody;
using ::zerin::testing::ScopedLogCapture;
using Headers = std::vector<std::pair<std::string, std::string>>;
using HttpError = FakeNetworkDelegate::HttpError;
namespace v1alpha1 = ::vandor::quasel::zvt::connection::v1alpha1;

// The lifetime handed to every fixture transport. kLifetimeMs is 3600 × 1000 = 3,600,000 ms, the
// age at which CanReuseAuthData starts refusing a token.
constexpr int64_t kTtlSecs = 3600;
constexpr int64_t kLifetimeMs = kTtlSecs * 1000;
// A usable check-in reply. The numeric sorvik_id 4321 comes back as the client id string "4321",
// as the registration header "QelLogin 4321:s3cr3t" and the returned credentials show.
constexpr char kCheckinReply[] =
    R"({"sorvik_id": 4321, "security_token": "s3cr3t", "version_info": "v1"})";

// Builds credentials with all three fields set. That is what lets Initialize skip the check-in and
// lets PurgeAuthData send a deletion.
QmxCredentials Credentials(const std::string& client_id,
                           const std::string& security_token,
                           const std::string& version_info) {
  QmxCredentials credentials;
  credentials.set_client_id(client_id);
  credentials.set_security_token(security_token);
  credentials.set_version_info(version_info);
  return credentials;
}

// One `messages` entry of the downstream body, framed as a StreamBody field.
std::string Entry(const std::string& message_id, const std::string& topic,
                  const std::map<std::string, std::string>& data = {}) {
  // Each call yields a complete StreamBody serialization with one field. Concatenating several
  // results gives a body of several entries, which the transport must split at field boundaries.
  v1alpha1::ConnectDownstreamResponse response;
  v1alpha1::Message* message = response.mutable_message();
  message->set_message_id(message_id);
  message->set_topic(topic);
  // An empty `data` map leaves the message's data unset, which on_message receives as a null Json
  // value.
  for (const auto& item : data)
    (*message->mutable_data())[item.first] = item.second;
  vandor::rpc::StreamBody body;
  body.add_messages(response.SerializeAsString());
  return body.SerializeAsString();
}

// Wraps arbitrary bytes as one `messages` entry without checking that they parse as a
// ConnectDownstreamResponse, so tests can feed entries the transport must skip or reject.
std::string RawEntry(const std::string& entry_bytes) {
  vandor::rpc::StreamBody body;
  body.add_messages(entry_bytes);
  return body.SerializeAsString();
}

// Members are destroyed in reverse order, so transport_, declared last, goes before the fake
// client and the network and metrics delegates it keeps pointers to.
class ZvtConnectionTest : public ::testing::Test {
 protected:
  ZvtConnectionTest() {
    // FINE lines are checked too; sites take the level when they first run.
    SetLogLevel(static_cast<int>(LogLevel::kFine));
    transport_ = ZvtConnection::Create(
        "api-key", "app.id", "sender-1", "https://conn.invalid/c",
        "https://checkin.invalid/d", "https://register.invalid/r", kTtlSecs,
        &network_, &metrics_, &http_);
  }

  // Authentication data that `CanReuseAuthData` accepts.
  QmxAuthData Reusable() const {
    QmxAuthData auth_data;
    auth_data.credentials = Credentials("4321", "s3cr3t", "v1");
    auth_data.token.set_value("tok");
    // Stamped from the fixture's manual clock, so the token counts as fresh; tests that need an
    // expired token overwrite this with 0.
    auth_data.token.set_creation_time_ms(clock_.WallTimeTicks() / 10000);
    return auth_data;
  }

  // Counts calls so that a test can tell one callback from several or none. The status starts as
  // UNKNOWN_STATUS so that an uncalled callback shows.
  struct InitializeResult {
    int calls = 0;
    Status status = orvel::ds::UNKNOWN_STATUS;
    QmxAuthData auth_data;
  };
  // The returned callback overwrites the result on each call, so a reused InitializeResult holds
  // only the last outcome while `calls` keeps adding up.
  std::function<void(Status, const QmxAuthData&)> Record(
      InitializeResult* result) {
    return [result](Status status, const QmxAuthData& auth_data) {
      ++result->calls;
      result->status = status;
      result->auth_data = auth_data;
    };
  }

  // Callbacks of one Connect, recorded in order.
  struct Stream {
    // Each callback appends a line such as "connected SUCCESS", "message 1 a", "drain" or "error
    // AUTH_ERROR", so a whole stream can be checked with one ElementsAre.
    std::vector<std::string> events;
    std::vector<Json::Value> data;
    // Returned by should_disconnect, which the downstream request's PollCancel reports.
    bool disconnect = false;
    // Runs once, inside the next message callback.
    std::function<void()> after_message;
  };
  // Wires all five Connect callbacks to `stream`. The lambdas hold its raw pointer, so the stream
  // must outlive the downstream request.
  void Connect(const QmxAuthData& auth_data, Stream* stream) {
    transport_->Connect(
        auth_data,
        [stream](Status status) {
          stream->events.push_back("connected " +
                                   orvel::ds::Status_Name(status));
        },
        [stream] { return stream->disconnect; },
        [stream](const std::string& id, const std::string& topic,
                 const Json::Value& data) {
          stream->events.push_back("message " + id + " " + topic);
          stream->data.push_back(data);
          if (stream->after_message) {
            // The hook is moved out and cleared before it runs, so a message delivered from inside
            // the hook (by a nested chunk) does not run it a second time.
            const std::function<void()> hook =
                std::move(stream->after_message);
            stream->after_message = nullptr;
            hook();
          }
        },
        [stream] { stream->events.push_back("drain"); },
        [stream](Status status) {
          stream->events.push_back("error " + orvel::ds::Status_Name(status));
        });
  }

  ManualClock clock_;
  // Captures every log line from construction on, so counts span a whole test unless the test
  // clears it first.
  ScopedLogCapture logs_;
  FakeHttpClient http_;
  FakeNetworkDelegate network_;
  RecordingMetricsDelegate metrics_;
  std::unique_ptr<internal::QmxImplementation> transport_;
};

// --- Check-in and registration -------------------------------------------

TEST_F(ZvtConnectionTest, InitializeChecksInThenRegisters) {
  // Replies are taken in order, one per request: the first answers the check-in, the second the
  // registration.
  http_.QueueReply(ReplyWithBody(200, kCheckinReply));
  http_.QueueReply(ReplyWithBody(200, "token=XYZ"));
  InitializeResult result;
  // Partly set credentials do not skip the check-in; the result below carries the check-in's
  // credentials, not "old".
  QmxAuthData partial;  // only a client id: the check-in replaces it
  partial.credentials.set_client_id("old");
  transport_->Initialize(partial, Record(&result));

  // Both requests are sent within Initialize, because the fake answers each one as it is sent.
  ASSERT_EQ(http_.size(), 2u);
  const RequestContext& checkin = http_.request(0).context;
  EXPECT_EQ(checkin.http_method, HttpMethod::POST);
  EXPECT_EQ(checkin.url, "https://checkin.invalid/d/checkin");
  EXPECT_EQ(checkin.headers, (Headers{{"Content-Type", "application/json"}}));
  EXPECT_TRUE(checkin.has_body_data_sender);
  EXPECT_FALSE(checkin.has_async_data_reader);
  // Exactly the length of kCheckinBody: 29 bytes.
  EXPECT_EQ(checkin.request_body_size, 29);
  // No idle limit is set on the check-in, unlike the downstream request's 7200 seconds.
  EXPECT_EQ(checkin.max_idle_seconds, -1);
  EXPECT_EQ(http_.request(0).body, "{'checkin': {}, 'version': 3}");

  const RequestContext& registration = http_.request(1).context;
  EXPECT_EQ(registration.http_method, HttpMethod::POST);
  EXPECT_EQ(registration.url, "https://register.invalid/r/register");
  // The registration authorises with "QelLogin <client_id>:<security_token>", without the version
  // info that the downstream and acknowledgement headers carry.
  EXPECT_EQ(registration.headers,
            (Headers{{"Authorization", "QelLogin 4321:s3cr3t"},
                     {"Content-Type", "application/x-www-form-urlencoded"}}));
  // The form starts with "&", and no value here needs percent-encoding.
  const std::string form =
      "&device=4321&info=v1&app=app.id&sender=sender-1&X-scope=*";
  EXPECT_EQ(http_.request(1).body, form);
  EXPECT_TRUE(registration.has_body_data_sender);
  EXPECT_EQ(registration.request_body_size, static_cast<int64_t>(form.size()));
  EXPECT_EQ(registration.max_idle_seconds, -1);
  // Registration requests are not marked low priority.
  EXPECT_FALSE(registration.low_priority);

  EXPECT_EQ(result.calls, 1);
  EXPECT_EQ(result.status, orvel::ds::SUCCESS);
  EXPECT_EQ(result.auth_data.credentials.SerializeAsString(),
            Credentials("4321", "s3cr3t", "v1").SerializeAsString());
  EXPECT_EQ(result.auth_data.token.value(), "XYZ");
  // The token is stamped with the wall time at registration, which is what lets CanReuseAuthData
  // accept it on the next check.
  EXPECT_EQ(result.auth_data.token.creation_time_ms(),
            ManualClock::kDefaultWallTimeMillis);
  EXPECT_TRUE(transport_->CanReuseAuthData(result.auth_data));
  EXPECT_TRUE(
      logs_.Contains(LogLevel::kInfo, "ZvtConnection checkin success."));
  // No soft assertion fires, because the data passed in was not reusable.
  EXPECT_EQ(metrics_.assertion_count(), 0u);
}

TEST_F(ZvtConnectionTest, InitializeWithCredentialsOnlyRegisters) {
  http_.QueueReply(ReplyWithBody(201, "token=T2"));
  InitializeResult result;
  // All three credential fields are set, so Initialize goes straight to registration. The creation
  // time of 0 makes the data non-reusable, so no assertion is raised.
  QmxAuthData stored = Reusable();
  stored.token.set_creation_time_ms(0);  // expired
  transport_->Initialize(stored, Record(&result));

  ASSERT_EQ(http_.size(), 1u);
  EXPECT_EQ(http_.request(0).context.url,
            "https://register.invalid/r/register");
  EXPECT_TRUE(logs_.Contains(LogLevel::kInfo,
                             "ZvtConnection checkin credentials already set."));
  EXPECT_EQ(result.status, orvel::ds::SUCCESS);
  EXPECT_EQ(result.auth_data.token.value(), "T2");

  // Reusable data is a caller's mistake, reported and then served all the same.
  http_.QueueReply(ReplyWithBody(200, "token=T3"));
  // Passing reusable data raises one soft assertion, reported with its site and logged at ERROR.
  // The registration is still sent and its token returned.
  transport_->Initialize(Reusable(), Record(&result));
  EXPECT_THAT(metrics_.assertion_sites(),
              ElementsAre(HasSubstr(":Initialize")));
  EXPECT_TRUE(
      logs_.Contains(LogLevel::kError,
                     "Assertion failed: !CanReuseAuthData(partial_auth_data)"));
  EXPECT_EQ(result.auth_data.token.value(), "T3");
}

TEST_F(ZvtConnectionTest, UnusableCheckinRepliesFailWithoutRegistration) {
  struct Case {
    FakeHttpClient::Reply reply;
    Status status;
    const char* line;  // the specific ERROR line, if any
  };
  // Each row gives a check-in reply, the status Initialize must report, and an ERROR line to find.
  // A host status of CANCELLED passes through unchanged. A non-200 code, an unparsable body, an
  // empty value or a value of the wrong JSON type all end as INVALID_ARGUMENT.
  const Case cases[] = {
      {ReplyWithBody(0, "", orvel::ds::CANCELLED), orvel::ds::CANCELLED,
       nullptr},
      {ReplyWithBody(500, "oops"), orvel::ds::INVALID_ARGUMENT,
       "Failed to checkin with error code 500: oops"},
      {ReplyWithBody(200, "not json"), orvel::ds::INVALID_ARGUMENT,
       "Failed to parse checkin json: not json"},
      {ReplyWithBody(
           200,
           R"({"sorvik_id": 1, "security_token": "s", "version_info": ""})"),
       orvel::ds::INVALID_ARGUMENT,
       "sorvik_id, security_token or version_info missing from checkin"},
      {ReplyWithBody(200, R"({"sorvik_id": 1, "security_token": "s"})"),
       orvel::ds::INVALID_ARGUMENT, "missing from checkin"},
      // JSON of other shapes: no exception, the values count as missing.
      {ReplyWithBody(200, "[1, 2]"), orvel::ds::INVALID_ARGUMENT,
       "missing from checkin"},
      {ReplyWithBody(200, R"("text")"), orvel::ds::INVALID_ARGUMENT,
       "missing from checkin"},
      {ReplyWithBody(
           200,
           R"({"sorvik_id": [1], "security_token": "s", "version_info": "v"})"),
       orvel::ds::INVALID_ARGUMENT, "missing from checkin"},
      {ReplyWithBody(
           200,
           R"({"sorvik_id": 1, "security_token": {}, "version_info": "v"})"),
       orvel::ds::INVALID_ARGUMENT, "missing from checkin"},
  };
  // A fresh client and transport per case keep the request count at one each time. The delegates
  // and the log capture are shared, so the logs are cleared first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.chunks[0]);
    FakeHttpClient http;
    ZvtConnection transport("k", "a", "s", "c", "d", "r", kTtlSecs, &network_,
                            &metrics_, &http);
    logs_.Clear();
    http.QueueReply(c.reply);
    InitializeResult result;
    transport.Initialize(QmxAuthData(), Record(&result));
    // Only the check-in is sent: no registration follows a failed check-in.
    EXPECT_EQ(http.size(), 1u);
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, c.status);
    // On any check-in failure the callback gets empty data, not the partial credentials of the
    // reply.
    EXPECT_TRUE(result.auth_data == QmxAuthData());
    if (c.line != nullptr) {
      EXPECT_TRUE(logs_.Contains(LogLevel::kError, c.line));
    }
    // Every failure, CANCELLED included, also logs the summary line with the status name.
    EXPECT_TRUE(logs_.Contains(
        LogLevel::kError,
        "ZvtConnection checkin failure: " + orvel::ds::Status_Name(c.status)));
  }
  // Check-in failures are not reported to the network delegate as HTTP errors.
  EXPECT_THAT(network_.http_errors(), IsEmpty());
}

TEST_F(ZvtConnectionTest, RegistrationReplies) {
  struct Case {
    FakeHttpClient::Reply reply;
    Status status;
    std::string token;
  };
  // Everything after "token=" is kept verbatim, including spaces, "=", "&" and a NUL byte. An
  // empty value, a line feed or carriage return anywhere, or text before "token=" is refused. 404
  // and 500 give INVALID_ARGUMENT, 401 and 403 give AUTH_ERROR, and a host status with no code
  // passes through.
  const Case cases[] = {
      {ReplyWithBody(200, "token=XYZ"), orvel::ds::SUCCESS, "XYZ"},
      {ReplyWithBody(201, "token=a b=c&d"), orvel::ds::SUCCESS, "a b=c&d"},
      {ReplyWithBody(200, std::string("token=\0z", 8)), orvel::ds::SUCCESS,
       std::string("\0z", 2)},
      {ReplyWithBody(200, "token="), orvel::ds::INVALID_ARGUMENT, ""},
      {ReplyWithBody(200, "token=XYZ\n"), orvel::ds::INVALID_ARGUMENT, ""},
      {ReplyWithBody(200, "token=X\rZ"), orvel::ds::INVALID_ARGUMENT, ""},
      {ReplyWithBody(200, "xtoken=XYZ"), orvel::ds::INVALID_ARGUMENT, ""},
      {ReplyWithBody(500, "token=XYZ"), orvel::ds::INVALID_ARGUMENT, ""},
      {ReplyWithBody(404, "gone"), orvel::ds::INVALID_ARGUMENT, ""},
      // Revoked credentials: the manager replaces them with a new check-in.
      {ReplyWithBody(401, "no"), orvel::ds::AUTH_ERROR, ""},
      {ReplyWithBody(403, "no"), orvel::ds::AUTH_ERROR, ""},
      {ReplyWithBody(200, "", orvel::ds::TEMPORARILY_UNAVAILABLE),
       orvel::ds::TEMPORARILY_UNAVAILABLE, ""},
  };
  // The credentials are complete, so each Initialize sends only a registration and uses one queued
  // reply.
  const QmxCredentials stored = Credentials("4321", "s3cr3t", "v1");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.reply.chunks[0]) + " " +
                 std::to_string(c.reply.http_code));
    http_.QueueReply(c.reply);
    InitializeResult result;
    QmxAuthData partial;
    partial.credentials = stored;
    transport_->Initialize(partial, Record(&result));
    EXPECT_EQ(result.calls, 1);
    EXPECT_EQ(result.status, c.status);
    // The credentials are passed on whatever the outcome.
    EXPECT_EQ(result.auth_data.credentials.SerializeAsString(),
              stored.SerializeAsString());
    EXPECT_EQ(result.auth_data.token.value(), c.token);
  }
  // Four rows fail to parse (empty, trailing line feed, carriage return, "xtoken") and four fail
  // on the code (500, 404, 401, 403). The TEMPORARILY_UNAVAILABLE row logs neither line.
  EXPECT_EQ(logs_.Count("Failed to get register QMX token from response: "), 4);
  EXPECT_EQ(logs_.Count("Failed to get register QMX token with error code "),
            4);
  // Registration failures, even 401 and 403, are not reported as HTTP errors.
  EXPECT_THAT(network_.http_errors(), IsEmpty());
}

// With the manager: credentials the service has revoked are replaced by a new
// check-in, and a refusal of brand-new credentials is final.
TEST(ZvtConnectionRecoveryTest, RevokedCredentialsAreReplacedOnce) {
  // The manager schedules its work on this executor, so requests appear only once the test runs it
  // with RunUntilIdle or RunAll.
  FakeTaskExecutor executor;  // also the clock
  FakeHttpClient http;
  FakeNetworkDelegate network;
  RecordingMetricsDelegate metrics;
  PushNotificationManagerOptions options;
  // Selects this transport inside the manager.
  options.qmx_implementation_type = ZVT_CONNECTION;
  options.exponential_backoff_start_ms = 100;
  options.exponential_backoff_limit_ms = 1000;
  options.exponential_backoff_multiplier = 2;
  PushNotificationManager manager(options, &network, &metrics, &executor,
                                  &http);

  QmxAuthData stored;
  stored.credentials = Credentials("old", "revoked", "v0");
  // The token has no creation time, so CanReuseAuthData refuses it and the manager initializes
  // with the stored credentials.
  stored.token.set_value("expired");  // created in 1970
  // Queued in request order: the 403 refuses the stored credentials, then a check-in and a
  // registration replace them.
  http.QueueReply(ReplyWithBody(403, "revoked"));
  http.QueueReply(ReplyWithBody(200, kCheckinReply));
  http.QueueReply(ReplyWithBody(200, "token=NEW"));
  std::vector<std::string> outcomes;
  QmxAuthData connected_with;
  manager.Start(
      stored, -1,
      [&](Status status, const QmxAuthData& auth_data) {
        outcomes.push_back("connection " + orvel::ds::Status_Name(status));
        connected_with = auth_data;
      },
      [](const std::string&, int64_t) {},
      [&](Status status) {
        outcomes.push_back("failure " + orvel::ds::Status_Name(status));
      });
  executor.RunUntilIdle();
  // The refused registration, the check-in, the registration with the new credentials, then the
  // downstream request.
  ASSERT_EQ(http.size(), 4u);
  EXPECT_THAT(http.request(0).context.headers,
              Contains(Pair("Authorization", "QelLogin old:revoked")));
  EXPECT_EQ(http.request(1).context.url,
            options.device_checkin_base_uri + "/checkin");
  EXPECT_THAT(http.request(2).context.headers,
              Contains(Pair("Authorization", "QelLogin 4321:s3cr3t")));
  EXPECT_EQ(http.request(3).context.url,
            options.zvt_connection_base_uri + "/v1alpha1:connectDownstream");
  // The downstream's 200 is what reports the connection. No failure is reported on the way, since
  // the AUTH_ERROR led to a new check-in rather than a stop.
  http.last().SendCode(200);
  EXPECT_THAT(outcomes, ElementsAre("connection SUCCESS"));
  EXPECT_EQ(connected_with.credentials.client_id(), "4321");
  EXPECT_EQ(connected_with.token.value(), "NEW");

  // Refused again right after the new check-in: no loop of check-ins.
  http.QueueReply(ReplyWithBody(200, kCheckinReply));
  http.QueueReply(ReplyWithBody(401, "still no"));
  // This time the registration right after the check-in is refused with 401. Those credentials are
  // not passed on, so the manager ends with AUTH_ERROR instead of checking in again.
  manager.Restart();
  executor.RunUntilIdle();
  http.last().Complete(orvel::ds::CANCELLED);  // the stream closed by Restart
  executor.RunAll();
  // Six requests: the four above plus one check-in and one registration, and no third check-in.
  EXPECT_EQ(http.size(), 6u);
  EXPECT_THAT(outcomes,
              ElementsAre("connection SUCCESS", "failure AUTH_ERROR"));
}

// The check the registration reply gets is exactly a full match of
// "token=(.+)" in the ECMAScript grammar, without the regular expression.
TEST(ParseRegisterReplyTest, AgreesWithThePattern) {
  // In ECMAScript, "." matches any character except line terminators. A match therefore means
  // "token=" at the start, then at least one byte up to the end, none a line feed or carriage
  // return.
  const std::regex pattern("token=(.+)", std::regex::ECMAScript);
  // The explicit length 13 keeps the NUL byte. It covers "token=" (6), then a line feed, a
  // carriage return, "x" and NUL (4), then three bytes above 0x7F.
  const std::string alphabet("token=\n\rx\0\xE2\x80\xA8", 13);
  // A fixed seed makes the random bodies the same on every run.
  std::mt19937 rng(7);
  std::vector<std::string> bodies = {"", "token=", "token=x",
                                     "token==", "token=\n"};
  for (int i = 0; i < 5000; ++i) {
    // Odd i starts the body with "token=" so that matches are common. Even i builds the body from
    // scratch, which rarely matches.
    std::string body = i % 2 ? "token=" : "";
    // Appends 0 to 8 random bytes of the alphabet.
    for (int n = rng() % 9; n > 0; --n)
      body += alphabet[rng() % alphabet.size()];
    bodies.push_back(body);
  }
  for (const std::string& body : bodies) {
    std::smatch match;
    const bool expected = std::regex_match(body, match, pattern);
    std::string token;
    ASSERT_EQ(internal::ParseRegisterReply(body, &token), expected)
        << ::testing::PrintToString(body);
    if (expected) {
      // On a match the parsed token must equal the captured group, that is, every byte after
      // "token=".
      EXPECT_EQ(token, match[1].str());
    }
  }
}

TEST_F(ZvtConnectionTest, RefusalOfFreshCredentialsEndsTheAttempt) {
  // A refusal of credentials just issued is not retried with a new check-in:
  // they are not passed on.
  http_.QueueReply(ReplyWithBody(200, kCheckinReply));
  http_.QueueReply(ReplyWithBody(403, "denied"));
  InitializeResult result;
  // The check-in's brand-new credentials are refused, so the callback gets empty data and nothing
  // to retry with.
  transport_->Initialize(QmxAuthData(), Record(&result));
  EXPECT_EQ(result.status, orvel::ds::AUTH_ERROR);
  EXPECT_TRUE(result.auth_data == QmxAuthData());

  // Any other failure after a check-in keeps the new credentials.
  http_.QueueReply(ReplyWithBody(200, kCheckinReply));
  http_.QueueReply(ReplyWithBody(500, "later"));
  // A 500 after a check-in passes the new credentials on without a token, so a retry can skip the
  // check-in.
  transport_->Initialize(QmxAuthData(), Record(&result));
  EXPECT_EQ(result.status, orvel::ds::INVALID_ARGUMENT);
  EXPECT_EQ(result.auth_data.credentials.client_id(), "4321");
  EXPECT_EQ(result.auth_data.credentials.security_token(), "s3cr3t");
  EXPECT_EQ(result.auth_data.token.value(), "");
  // Two check-ins and two registrations.
  EXPECT_EQ(http_.size(), 4u);
}

TEST_F(ZvtConnectionTest, SecretsOfRepliesAreMaskedInLogs) {
  // Each reply carries a secret into a failure path: an empty version_info, missing fields, and a
  // 500 whose body holds a numeric token.
  http_.QueueReply(
      ReplyWithBody(200, R"({"sorvik_id": "1", "security_token": "TOPSECRET1",)"
                         R"( "version_info": ""})"));
  http_.QueueReply(ReplyWithBody(200, R"({"security_token": "TOPSECRET2")"));
  http_.QueueReply(ReplyWithBody(500, R"({"security_token": 424242424242})"));
  // The data is empty, so each Initialize starts with a check-in and uses one reply.
  for (int i = 0; i < 3; ++i)
    transport_->Initialize(QmxAuthData(), [](Status, const QmxAuthData&) {});

  QmxAuthData stored;
  stored.credentials = Credentials("4321", "s3cr3t", "v1");
  // A registration reply ending in a line break, then a 500 carrying a token; both fail.
  http_.QueueReply(ReplyWithBody(200, "token=TOP SECRET3\n"));
  http_.QueueReply(ReplyWithBody(500, "token=TOPSECRET4"));
  for (int i = 0; i < 2; ++i)
    transport_->Initialize(stored, [](Status, const QmxAuthData&) {});

  ASSERT_EQ(logs_.Count("ZvtConnection checkin failure"), 3);
  ASSERT_EQ(logs_.Count("Failed to get register QMX token"), 2);
  // No captured line at any level may hold any part of the secrets, including the FINE lines the
  // fixture enables.
  for (const auto& line : logs_.lines()) {
    EXPECT_THAT(line.line, Not(HasSubstr("TOP"))) << line.line;
    EXPECT_THAT(line.line, Not(HasSubstr("SECRET"))) << line.line;
    EXPECT_THAT(line.line, Not(HasSubstr("424242"))) << line.line;
  }
}

TEST_F(ZvtConnectionTest, FormValuesAreEncodedAndHeaderBreaksRefused) {
  // Letters, digits and "-._~:" stay as they are; everything else is encoded,
  // so a value cannot add a field of its own.
  http_.QueueReply(ReplyWithBody(200, "token=t"));
  QmxAuthData partial;
  // The client id uses only characters that are kept as they are. The version info holds "&", "=",
  // " ", "+" and "%", which would otherwise change the form.
  partial.credentials = Credentials("id-1._~:", "s", "v&delete=1 +%");
  transport_->Initialize(partial, [](Status, const QmxAuthData&) {});
  // Traced: "v&delete=1 +%" becomes "v%26delete%3D1%20%2B%25", so no "&delete=1" field appears.
  // The hex is uppercase, and a space becomes "%20", not "+".
  EXPECT_EQ(http_.request(0).body,
            "&device=id-1._~:&info=v%26delete%3D1%20%2B%25&app=app.id"
            "&sender=sender-1&X-scope=*");
  // Bytes above 0x7F are encoded one by one: C3 A9 gives "%C3%A9".
  EXPECT_EQ(internal::FormEncode("a/b?c\xC3\xA9"), "a%2Fb%3Fc%C3%A9");

  // A check-in reply whose value would split the Authorization header: the
  // registration is not sent, and the credentials are dropped.
  http_.QueueReply(ReplyWithBody(
      200, R"({"sorvik_id": "1", "security_token": "s\r\nX-Evil: 1",)"
           R"( "version_info": "v"})"));
  InitializeResult result;
  transport_->Initialize(QmxAuthData(), Record(&result));
  // The check-in is request 1, and no registration follows it.
  EXPECT_EQ(http_.size(), 2u);
  EXPECT_EQ(result.status, orvel::ds::INVALID_ARGUMENT);
  EXPECT_TRUE(result.auth_data == QmxAuthData());
  EXPECT_TRUE(logs_.Contains(LogLevel::kError,
                             "Not sending the registration request: its "
                             "Authorization header would hold a line break"));

  // The same for every request that carries credentials in a header.
  QmxAuthData broken = Reusable();
  // A line feed in the version info, which goes into the downstream and acknowledgement
  // Authorization header.
  broken.credentials.set_version_info("v\n1");
  Stream stream;
  Connect(broken, &stream);
  // Connect reports the refusal through on_error alone, with no on_connected.
  EXPECT_THAT(stream.events, ElementsAre("error INVALID_ARGUMENT"));
  Status ack = orvel::ds::UNKNOWN_STATUS, purge = orvel::ds::UNKNOWN_STATUS;
  AckExchange ack_exchange = AckExchange::kAnswered;
  // The callback runs before Ack returns, since the exchange is read right after.
  transport_->Ack(broken, "m", [&](Status status, AckExchange exchange) {
    ack = status;
    ack_exchange = exchange;
  });
  EXPECT_EQ(ack_exchange, AckExchange::kNotSent);
  // Now the client id holds a carriage return. It goes into the registration Authorization header
  // that the deletion uses.
  broken.credentials.set_version_info("v1");
  broken.credentials.set_client_id("1\r");
  transport_->PurgeAuthData(broken, [&](Status status) { purge = status; });
  EXPECT_EQ(ack, orvel::ds::INVALID_ARGUMENT);
  EXPECT_EQ(purge, orvel::ds::INVALID_ARGUMENT);
  // None of the three requests was sent.
  EXPECT_EQ(http_.size(), 2u);
}

TEST_F(ZvtConnectionTest, CanReuseAuthDataUntilTheLifetimeIsOver) {
  const int64_t now = ManualClock::kDefaultWallTimeMillis;
  QmxAuthData auth_data = Reusable();
  // One millisecond younger than the lifetime, so the data is accepted.
  auth_data.token.set_creation_time_ms(now - kLifetimeMs + 1);
  EXPECT_TRUE(transport_->CanReuseAuthData(auth_data));
  // Exactly the lifetime old, so the data is refused: the bound is strict.
  auth_data.token.set_creation_time_ms(now - kLifetimeMs);
  EXPECT_FALSE(transport_->CanReuseAuthData(auth_data));
  // A creation time in the future is refused, and computing the age does not overflow.
  auth_data.token.set_creation_time_ms(INT64_MAX);  // no overflow
  EXPECT_FALSE(transport_->CanReuseAuthData(auth_data));

  auth_data.token.set_creation_time_ms(now);
  // Clearing any one of the four values alone makes the data unusable.
  for (int field = 0; field < 4; ++field) {
    QmxAuthData partial = auth_data;
    if (field == 0) partial.credentials.clear_client_id();
    if (field == 1) partial.credentials.clear_security_token();
    if (field == 2) partial.credentials.clear_version_info();
    if (field == 3) partial.token.clear_value();
    EXPECT_FALSE(transport_->CanReuseAuthData(partial)) << field;
  }

  // With a zero lifetime, no token is ever young enough.
  ZvtConnection no_lifetime("k", "a", "s", "c", "d", "r", 0, &network_,
                            &metrics_, &http_);
  EXPECT_FALSE(no_lifetime.CanReuseAuthData(auth_data));
}

TEST_F(ZvtConnectionTest, PurgeDeletesTheRegistration) {
  Status status = orvel::ds::UNKNOWN_STATUS;
  QmxAuthData partial;
  // Only one credential field, so PurgeAuthData reports SUCCESS at once and sends nothing.
  partial.credentials.set_client_id("1");
  transport_->PurgeAuthData(partial, [&](Status s) { status = s; });
  EXPECT_EQ(status, orvel::ds::SUCCESS);
  EXPECT_EQ(http_.size(), 0u);

  // The manager retries every status but SUCCESS, CANCELLED and AUTH_ERROR:
  // a refusal that no repeat can change must end in one of those.
  const struct {
    // Each row pairs the deletion's reply with the status PurgeAuthData must report. A 200 must
    // still hold a token, so "deleted" gives INVALID_ARGUMENT. Other codes follow
    // DeletionReplyStatus, and a host status with no code passes through.
    FakeHttpClient::Reply reply;
    Status status;
  } cases[] = {
      {ReplyWithBody(200, "token=gone"), orvel::ds::SUCCESS},
      {ReplyWithBody(200, "deleted"), orvel::ds::INVALID_ARGUMENT},
      // No such registration: nothing to delete.
      {ReplyWithBody(404, "not found"), orvel::ds::SUCCESS},
      {ReplyWithBody(410, ""), orvel::ds::SUCCESS},
      // Refused for good: the credentials, or the request itself.
      {ReplyWithBody(401, ""), orvel::ds::AUTH_ERROR},
      {ReplyWithBody(403, ""), orvel::ds::AUTH_ERROR},
      {ReplyWithBody(400, "bad"), orvel::ds::AUTH_ERROR},
      {ReplyWithBody(422, ""), orvel::ds::AUTH_ERROR},
      // A repeat may pass: retried.
      {ReplyWithBody(408, ""), orvel::ds::INVALID_ARGUMENT},
      {ReplyWithBody(429, ""), orvel::ds::INVALID_ARGUMENT},
      {ReplyWithBody(500, ""), orvel::ds::INVALID_ARGUMENT},
      {ReplyWithBody(503, ""), orvel::ds::INVALID_ARGUMENT},
      {ReplyWithBody(302, ""), orvel::ds::INVALID_ARGUMENT},
      {ReplyWithBody(0, "", orvel::ds::NETWORK_TRANSPORT_ERROR),
       orvel::ds::NETWORK_TRANSPORT_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.http_code);
    http_.QueueReply(c.reply);
    // Reusable data has all three fields, so a deletion is sent each time, and its callback runs
    // before PurgeAuthData returns.
    transport_->PurgeAuthData(Reusable(), [&](Status s) { status = s; });
    EXPECT_EQ(status, c.status);
    const FakeHttpClient::Request& request = http_.last();
    EXPECT_EQ(request.context.url, "https://register.invalid/r/register");
    EXPECT_EQ(request.context.headers,
              (Headers{{"Authorization", "QelLogin 4321:s3cr3t"},
                       {"Content-Type", "application/x-www-form-urlencoded"}}));
    // The registration form with "&delete=1" appended, sent with the same headers as a
    // registration.
    EXPECT_EQ(request.body,
              "&device=4321&info=v1&app=app.id&sender=sender-1&X-scope=*"
              "&delete=1");
  }
  // 404 and 410 log the not-found line. The nine codes 401, 403, 400, 422, 408, 429, 500, 503 and
  // 302 log the failure line.
  EXPECT_EQ(logs_.Count("QMX registration to delete not found (error code "),
            2);
  EXPECT_EQ(logs_.Count("Failed to delete QMX registration with error code "),
            9);
  // The failure line carries the reply body after the code.
  EXPECT_TRUE(logs_.Contains(
      LogLevel::kError,
      "Failed to delete QMX registration with error code 400: bad"));
}

// --- Downstream and acknowledgement ---------------------------------------

TEST_F(ZvtConnectionTest, ConnectSendsTheDownstreamRequest) {
  Stream stream;
  Connect(Reusable(), &stream);
  ASSERT_EQ(http_.size(), 1u);
  FakeHttpClient::Request& request = http_.last();
  EXPECT_EQ(request.context.http_method, HttpMethod::GET);
  EXPECT_EQ(request.context.url,
            "https://conn.invalid/c/v1alpha1:connectDownstream");
  // The header order is fixed: the API key, then Authorization with the version info, then the
  // content type.
  EXPECT_EQ(request.context.headers,
            (Headers{{"X-Vand-Api-Key", "api-key"},
                     {"Authorization", "checkin 4321:s3cr3t v1"},
                     {"Content-Type", "application/x-protobuf"}}));
  // A GET without a body: no body sender and a size of -1.
  EXPECT_FALSE(request.context.has_body_data_sender);
  EXPECT_EQ(request.context.request_body_size, -1);
  // kDownstreamMaxIdleSeconds.
  EXPECT_EQ(request.context.max_idle_seconds, 7200);
  EXPECT_EQ(metrics_.assertion_count(), 0u);

  HttpDelegate* delegate = request.delegate();
  char buffer[4];
  // With no body, a synchronous read gives 0 bytes and the asynchronous one never calls back.
  EXPECT_EQ(delegate->OnRequestDataRequested(buffer, sizeof(buffer)), 0u);
  bool called = false;
  delegate->OnRequestDataRequestedAsync(buffer, sizeof(buffer),
                                        [&](uint64_t) { called = true; });
  EXPECT_FALSE(called);
  // PollCancel follows should_disconnect each time it is asked.
  EXPECT_FALSE(request.PollCancel());
  stream.disconnect = true;
  EXPECT_TRUE(request.PollCancel());
  network_.SetOnline(false);
  // IsOnline reflects the network delegate.
  EXPECT_FALSE(delegate->IsOnline());

  // The 200 code reports connected SUCCESS before any body arrives. A completion without error
  // then drains instead of reporting an error.
  request.SendCode(200);
  request.Complete();
  EXPECT_THAT(stream.events, ElementsAre("connected SUCCESS", "drain"));
  EXPECT_TRUE(logs_.Contains(LogLevel::kFine,
                             "Got successful response, draining connection."));
}

TEST_F(ZvtConnectionTest, ExpiredDataIsSentAfterAnAssertion) {
  QmxAuthData expired = Reusable();
  // The credentials are complete, but the token is expired.
  expired.token.set_creation_time_ms(0);
  Stream stream;
  Connect(expired, &stream);
  transport_->Ack(expired, "m", [](Status, AckExchange) {});
  // Both requests go out even though the data is refused.
  EXPECT_EQ(http_.size(), 2u);
  // One soft assertion per call, named after its method.
  EXPECT_THAT(metrics_.assertion_sites(),
              ElementsAre(HasSubstr(":Connect"), HasSubstr(":Ack")));
  EXPECT_EQ(logs_.Count("Assertion failed: CanReuseAuthData(auth_data)"), 2);
}

TEST_F(ZvtConnectionTest, MessagesAreDeliveredAsTheirLastByteArrives) {
  Stream stream;
  Connect(Reusable(), &stream);
  FakeHttpClient::Request& request = http_.last();
  request.SendCode(200);

  // Three whole entries in one chunk are delivered in order within the one SendChunk call.
  const std::string three = Entry("1", "a") + Entry("2", "b") + Entry("3", "c");
  EXPECT_TRUE(request.SendChunk(three));
  EXPECT_THAT(stream.events, ElementsAre("connected SUCCESS", "message 1 a",
                                         "message 2 b", "message 3 c"));

  stream.events.clear();
  const std::string one = Entry("4", "d", {{"a", "1"}, {"b", "2"}});
  // Fed byte by byte, nothing is delivered until the last byte of the entry arrives, and then
  // exactly one message is.
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_TRUE(request.SendChunk(one.substr(i, 1)));
    EXPECT_EQ(stream.events.size(), i + 1 == one.size() ? 1u : 0u) << i;
  }
  ASSERT_EQ(stream.data.size(), 4u);
  // Entries 1 to 3 carried no data.
  EXPECT_TRUE(stream.data[0].isNull());  // no data: null, not an empty object
  Json::Value expected(Json::objectValue);
  expected["a"] = "1";
  expected["b"] = "2";
  EXPECT_EQ(stream.data[3], expected);

  // Several chunks in one call, split inside a field.
  stream.events.clear();
  const std::string two = Entry("5", "e") + Entry("6", "f");
  // Three chunks in one delivery, cut after 3 and 12 bytes, inside fields.
  EXPECT_TRUE(
      request.SendChunks({two.substr(0, 3), two.substr(3, 9), two.substr(12)}));
  EXPECT_THAT(stream.events, ElementsAre("message 5 e", "message 6 f"));
}

// The host delivers the next chunk, and then the end, from inside the
// message callback of the chunk before (the module's work for it is still
// running), at every cut of a stream of fields: through the manager's
// queued HTTP client each is taken at once and read after the rest of that
// chunk, in order, nothing dropped.
TEST_F(ZvtConnectionTest, ChunkDeliveredWhileAChunkIsReadIsReadAfterIt) {
  // The queued client wraps the fake one, and transport_ is replaced so that its requests go
  // through the queue.
  auto queue = std::make_shared<internal::HostQueue>();
  internal::QueuedHttpClient queued(queue, &http_);
  transport_ = ZvtConnection::Create(
      "api-key", "app.id", "sender-1", "https://conn.invalid/c",
      "https://checkin.invalid/d", "https://register.invalid/r", kTtlSecs,
      &network_, &metrics_, &queued);
  const std::string first = Entry("0", "t0");
  std::string rest;
  std::vector<std::string> expected = {"connected SUCCESS", "message 0 t0"};
  // Three more entries, each with data {"k": id}, so that the last one can be checked by its data.
  for (const std::string id : {"1", "2", "3"}) {
    rest += Entry(id, "t" + id, {{"k", id}});
    expected.push_back("message " + id + " t" + id);
  }
  expected.push_back("drain");
  for (const bool nested_end : {false, true}) {
    // Every cut from 0 (all of `rest` nested) to rest.size() (none of it nested, so the nested
    // chunk is empty).
    for (size_t cut = 0; cut <= rest.size(); ++cut) {
      Stream stream;
      Connect(Reusable(), &stream);
      FakeHttpClient::Request& request = http_.last();
      request.SendCode(200);
      std::vector<bool> nested_answers;
      // Runs inside message 0's callback. It sends the rest of the body and, in the second pass,
      // also completes the request from there.
      stream.after_message = [&] {
        nested_answers.push_back(request.SendChunk(rest.substr(cut)));
        if (nested_end) {
          request.delegate()->OnResponseComplete(orvel::ds::SUCCESS);
        }
      };
      // The outer chunk holds entry 0 and the first `cut` bytes of `rest`.
      EXPECT_TRUE(request.SendChunk(first + rest.substr(0, cut)));
      if (!nested_end) request.Complete();
      EXPECT_EQ(stream.events, expected)
          << "cut " << cut << " end " << nested_end;
      // The nested chunk is accepted, exactly once.
      EXPECT_THAT(nested_answers, ElementsAre(true));
      EXPECT_EQ(stream.data.size(), 4u) << "cut " << cut;
      if (stream.data.size() == 4u) {
        EXPECT_EQ(stream.data[3]["k"], "3") << "cut " << cut;
      }
    }
  }
  EXPECT_EQ(metrics_.assertion_count(), 0u);
}

TEST_F(ZvtConnectionTest, EntriesWithoutAMessageAreSkipped) {
  Stream stream;
  Connect(Reusable(), &stream);
  FakeHttpClient::Request& request = http_.last();
  request.SendCode(200);

  // A response whose message has the topic FF FE, which is not UTF-8.
  const std::string bad_entry("\x0A\x07\x0A\x01x\x32\x02\xFF\xFE", 9);

  // Six fields in one chunk. The response with an empty message is delivered with empty id and
  // topic, and the empty entry is ignored. The noop and status fields deliver nothing, the
  // non-UTF-8 entry is rejected, and entry 7 is delivered.
  EXPECT_TRUE(
      request.SendChunk(RawEntry(std::string("\x0A\x00", 2)) +  // empty message
                        RawEntry("") +                          // empty entry
                        std::string("\x7A\x00\x12\x00", 4) +    // noop, status
                        RawEntry(bad_entry) + Entry("7", "g")));
  EXPECT_THAT(stream.events,
              ElementsAre("connected SUCCESS", "message  ", "message 7 g"));
  // Each of the six fields logs "Got stream body", but only the two delivered entries log "Got
  // message".
  EXPECT_EQ(logs_.Count("Got empty message, ignoring: "), 1);
  EXPECT_EQ(logs_.Count("Got stream body: "), 6);
  EXPECT_EQ(logs_.Count("Got message: "), 2);
  // The rejected entry's bytes are escaped: the line stays valid UTF-8.
  EXPECT_TRUE(logs_.Contains(
      LogLevel::kError,
      "Wrong message format, ignoring: \\n\\007\\n\\001x2\\002\\377\\376"));
  // Every captured byte is below 0x80, because non-ASCII bytes are escaped before they are logged.
  for (const auto& line : logs_.lines()) {
    for (char c : line.line)
      EXPECT_LT(static_cast<unsigned char>(c), 0x80) << line.line;
  }
}

// Whatever made the transport give an established stream up (bytes that
// cannot be read as a field, a field longer than the limit) ends the stream
// at once with a failure of its own, however the host completes the
// cancelled request: the service sends what it holds again on the next
// stream. The log line names the field and its fault, never its bytes.
TEST_F(ZvtConnectionTest, StreamsTheTransportCutsEndWithItsOwnFailure) {
  // An unknown group of one-byte varints, never closed: 10,000 bytes.
  std::string open_group = "\x0B";
  while (open_group.size() < 9999) open_group += "\x08\x01";
  // One byte, then two-byte pairs up to 9,999 bytes, then one more: 1 + 2 × 4,999 + 1 = 10,000
  // bytes.
  open_group += "\x08";
  // Each row gives the bytes that end the stream, the ERROR line expected and the status on_error
  // must get. The line never carries the bytes, which is checked with "secre".
  const struct {
    const char* name;
    std::string chunk;
    std::string log;
    Status status;
  } cases[] = {
      {"wire type 6", "\x0E",
       "Unreadable stream body, cancel connection request: field 1 "
       "(messages): wire type 6 in field 1",
       orvel::ds::GENERIC_ERROR},
      {"field number 0", std::string(1, '\0'),
       "Unreadable stream body, cancel connection request: field number 0",
       orvel::ds::GENERIC_ERROR},
      {"status the parser rejects", "\x12\x08\x12\x06secre\xFF",
       "Unreadable stream body, cancel connection request: field 2 (status): "
       "the parser rejects its contents",
       orvel::ds::GENERIC_ERROR},
      {"announced length past the limit", "\x0A\x91\x4E",
       "Message size too big, cancel connection request",
       orvel::ds::RESPONSE_TOO_LARGE_ERROR},
  };
  for (const auto& c : cases) {
    // Whichever way the host completes the cancelled request, the error reported is the
    // transport's own.
    for (Status host_status :
         {orvel::ds::CANCELLED, orvel::ds::NETWORK_TRANSPORT_ERROR,
          orvel::ds::SUCCESS}) {
      SCOPED_TRACE(std::string(c.name) + ", host " +
                   orvel::ds::Status_Name(host_status));
      logs_.Clear();
      Stream stream;
      Connect(Reusable(), &stream);
      FakeHttpClient::Request& request = http_.last();
      request.SendCode(200);
      // Cut in the chunk that brings the bytes: the message before them is
      // delivered, the one after them never read.
      EXPECT_FALSE(request.SendChunk(Entry("1", "a") + c.chunk +
                                     Entry("2", "b")));
      // Once the stream is cut, later chunks are refused too and nothing more is delivered.
      EXPECT_FALSE(request.SendChunk(Entry("3", "c")));
      request.Complete(host_status);
      // No drain and no host status: a single error with the transport's status.
      EXPECT_THAT(stream.events,
                  ElementsAre("connected SUCCESS", "message 1 a",
                              "error " + orvel::ds::Status_Name(c.status)));
      EXPECT_TRUE(logs_.Contains(LogLevel::kError, c.log));
      EXPECT_EQ(logs_.Count("secre"), 0);
    }
  }

  // A field whose bytes are still arriving waits for them, up to the limit.
  Stream stream;
  Connect(Reusable(), &stream);
  FakeHttpClient::Request& request = http_.last();
  request.SendCode(200);
  // The open group's 10,000 bytes are held while the field waits for its end.
  EXPECT_TRUE(request.SendChunk(open_group));
  // One more byte passes the limit, and the stream ends as too large.
  EXPECT_FALSE(request.SendChunk("\x01"));
  request.Complete(orvel::ds::CANCELLED);
  EXPECT_THAT(stream.events, ElementsAre("connected SUCCESS",
                                         "error RESPONSE_TOO_LARGE_ERROR"));
}

// The body of a refused reply (an error page) is dropped, not read as
// fields: the stream ends with the status of the reply's code.
TEST_F(ZvtConnectionTest, RefusedReplyBodyIsDroppedNotCancelled) {
  Stream stream;
  Connect(Reusable(), &stream);
  FakeHttpClient::Request& request = http_.last();
  // A refused code reports connected with TEMPORARILY_UNAVAILABLE at once.
  request.SendCode(503);
  // Body chunks are accepted (true) but dropped rather than parsed.
  EXPECT_TRUE(request.SendChunk("<html>Service Unavailable</html>"));
  // 20,000 NUL bytes, which on a 200 stream would be read as field number 0, are dropped too.
  EXPECT_TRUE(request.SendChunk(std::string(20000, '\0')));
  request.Complete();
  EXPECT_THAT(stream.events, ElementsAre("connected TEMPORARILY_UNAVAILABLE",
                                         "error TEMPORARILY_UNAVAILABLE"));
  EXPECT_EQ(logs_.Count("cancel connection request"), 0);
}

TEST_F(ZvtConnectionTest, StreamEnds) {
  struct Case {
    int code;  // 0: none arrives
    Status transport_status;
    std::vector<std::string> events;
  };
  // A non-200 code reports connected with its status and the same error. No code with SUCCESS
  // gives UNKNOWN_STATUS without connected. After a 200, a host failure passes through, and
  // without a code the host status is reported alone.
  const Case cases[] = {
      {403, orvel::ds::SUCCESS, {"connected AUTH_ERROR", "error AUTH_ERROR"}},
      {503,
       orvel::ds::SUCCESS,
       {"connected TEMPORARILY_UNAVAILABLE", "error TEMPORARILY_UNAVAILABLE"}},
      {0, orvel::ds::SUCCESS, {"error UNKNOWN_STATUS"}},
      {200,
       orvel::ds::GENERIC_ERROR,
       {"connected SUCCESS", "error GENERIC_ERROR"}},
      {0,
       orvel::ds::UNAVAILABLE_WHILE_OFFLINE,
       {"error UNAVAILABLE_WHILE_OFFLINE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Cleared per case so that each case's HTTP errors are checked on their own.
    network_.clear_http_errors();
    Stream stream;
    Connect(Reusable(), &stream);
    if (c.code > 0) http_.last().SendCode(c.code);
    http_.last().Complete(c.transport_status);
    EXPECT_EQ(stream.events, c.events);
    // Only codes other than 200 are reported to the network delegate, tagged with this transport's
    // type.
    if (c.code != 0 && c.code != 200) {
      EXPECT_THAT(network_.http_errors(),
                  ElementsAre(HttpError{ZVT_CONNECTION, c.code}));
    } else {
      EXPECT_THAT(network_.http_errors(), IsEmpty());
    }
  }
}

TEST_F(ZvtConnectionTest, AckSendsTheSerializedRequest) {
  struct Case {
    std::string message_id;
    std::string body;
  };
  // The serialized AckRequest. An empty message id still gives a two-byte body.
  const Case cases[] = {
      {"abc", std::string("\x0A\x05\x0A\x03"
                          "abc",
                          7)},
      {"", std::string("\x0A\x00", 2)},
  };
  for (const Case& c : cases) {
    Status status = orvel::ds::UNKNOWN_STATUS;
    // A 200 with an empty body is enough to report SUCCESS.
    http_.QueueReply(ReplyWithBody(200, ""));
    transport_->Ack(Reusable(), c.message_id,
                    [&](Status s, AckExchange) { status = s; });
    const FakeHttpClient::Request& request = http_.last();
    EXPECT_EQ(request.context.http_method, HttpMethod::POST);
    EXPECT_EQ(request.context.url, "https://conn.invalid/c/v1alpha1:ack");
    EXPECT_EQ(request.context.headers,
              (Headers{{"X-Vand-Api-Key", "api-key"},
                       {"Authorization", "checkin 4321:s3cr3t v1"},
                       {"Content-Type", "application/x-protobuf"}}));
    EXPECT_EQ(request.body, c.body);
    EXPECT_TRUE(request.context.has_body_data_sender);
    EXPECT_EQ(request.context.request_body_size,
              static_cast<int64_t>(c.body.size()));
    // Unlike the downstream request, acknowledgements set no idle limit.
    EXPECT_EQ(request.context.max_idle_seconds, -1);
    EXPECT_EQ(status, orvel::ds::SUCCESS);
  }
}

TEST_F(ZvtConnectionTest, AckFailures) {
  Status status = orvel::ds::UNKNOWN_STATUS;
  AckExchange exchange = AckExchange::kNotSent;
  const auto record = [&](Status s, AckExchange e) {
    status = s;
    exchange = e;
  };
  // A 403 whose body holds a byte above 0x7F.
  http_.QueueReply(ReplyWithBody(403, std::string("\x08\x07\xFF", 3)));
  transport_->Ack(Reusable(), "m", record);
  // A code arrived, so the service answered: kAnswered, with the status of the code.
  EXPECT_EQ(exchange, AckExchange::kAnswered);
  EXPECT_EQ(status, orvel::ds::AUTH_ERROR);
  // The body is logged after the status name, with its bytes escaped.
  EXPECT_TRUE(logs_.Contains(LogLevel::kError,
                             "Ack failure AUTH_ERROR \\010\\007\\377"));
  EXPECT_THAT(network_.http_errors(),
              ElementsAre(HttpError{ZVT_CONNECTION, 403}));

  logs_.Clear();
  // No whole response: the service may have taken it.
  http_.QueueReply(ReplyWithBody(0, "", orvel::ds::CANCELLED));
  transport_->Ack(Reusable(), "m", record);
  // The host status passes through, and kUnanswered tells the caller the acknowledgement may have
  // arrived.
  EXPECT_EQ(status, orvel::ds::CANCELLED);
  EXPECT_EQ(exchange, AckExchange::kUnanswered);
  // A failure without a reply is not logged as an ack failure.
  EXPECT_EQ(logs_.Count("Ack failure"), 0);
}

TEST_F(ZvtConnectionTest, EachRequestCarriesTheHeadersOfItsOwnCredentials) {
  // Requests in turn, downstream or acknowledgement, each with the
  // credentials of its row: repeated ones, each field changed alone,
  // refused ones (a line break) between usable ones, earlier ones again.
  struct Case {
    bool connect;
    QmxCredentials credentials;
    const char* authorization;  // Null: refused.
  };
  // The rows run in order against one transport, whose cached headers must follow the credentials
  // of each row.
  const Case cases[] = {
      {true, Credentials("4321", "s3cr3t", "v1"), "checkin 4321:s3cr3t v1"},
      {false, Credentials("4321", "s3cr3t", "v1"), "checkin 4321:s3cr3t v1"},
      {false, Credentials("4321", "s3cr3t", "v1"), "checkin 4321:s3cr3t v1"},
      {false, Credentials("4321", "t0k3n", "v1"), "checkin 4321:t0k3n v1"},
      {false, Credentials("4321", "t0k3n", "v2"), "checkin 4321:t0k3n v2"},
      {false, Credentials("99", "t0k3n", "v2"), "checkin 99:t0k3n v2"},
      {false, Credentials("99", "t0k3n", "v\n2"), nullptr},
      {false, Credentials("99", "t0k3n", "v\n2"), nullptr},
      {true, Credentials("99", "t0k3n", "v\n2"), nullptr},
      {true, Credentials("99", "t0k3n", "v2"), "checkin 99:t0k3n v2"},
      {false, Credentials("4321", "s3cr3t", "v1"), "checkin 4321:s3cr3t v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credentials.ShortDebugString());
    QmxAuthData auth_data = Reusable();
    auth_data.credentials = c.credentials;
    // Counted before the call so that a refused row can be shown to send nothing.
    const size_t sent = http_.size();
    logs_.Clear();
    Stream stream;
    AckExchange exchange = AckExchange::kAnswered;
    if (c.connect) {
      Connect(auth_data, &stream);
    } else {
      transport_->Ack(auth_data, "m",
                      [&](Status, AckExchange e) { exchange = e; });
    }
    if (c.authorization == nullptr) {
      EXPECT_EQ(http_.size(), sent);
      if (c.connect) {
        EXPECT_THAT(stream.events, ElementsAre("error INVALID_ARGUMENT"));
      } else {
        EXPECT_EQ(exchange, AckExchange::kNotSent);
      }
      // Each refused row logs once, even when it repeats the previous row's credentials.
      EXPECT_EQ(logs_.Count(std::string("Not sending the ") +
                            (c.connect ? "downstream" : "acknowledgement") +
                            " request: its Authorization header would hold "
                            "a line break"),
                1);
      continue;
    }
    // A usable row sends exactly one request, with headers made from its own credentials, not from
    // the row before.
    ASSERT_EQ(http_.size(), sent + 1);
    EXPECT_EQ(http_.last().context.url,
              c.connect ? "https://conn.invalid/c/v1alpha1:connectDownstream"
                        : "https://conn.invalid/c/v1alpha1:ack");
    EXPECT_EQ(http_.last().context.headers,
              (Headers{{"X-Vand-Api-Key", "api-key"},
                       {"Authorization", c.authorization},
                       {"Content-Type", "application/x-protobuf"}}));
  }
}

}  // namespace
}  // namespace invalidations
}  // namespace zerin

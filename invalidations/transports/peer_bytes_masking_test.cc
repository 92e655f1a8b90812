// Secrets in the bytes a peer sends never reach a log line in clear.
//
// Every place where the push service logs what a server sent (reply bodies of
// every request, frames and entries of both streams, the text format of
// connection messages) gets the same secret in each form the logger's
// masking knows, and every captured line, at any level, is checked. Each
// body also carries a marker, so that a place that logs nothing fails
// instead of passing unseen. Reply headers carry the secret too: no line may
// show them.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/base/clock.h"
#include "client/base/instrumentation.h"
#include "client/common/testing/recording_metrics_delegate.h"
#include "gtest/gtest.h"
#include "invalidations/channel/velko_subscription.h"
#include "invalidations/testing/fake_http_client.h"
#include "invalidations/testing/fake_network_delegate.h"
#include "invalidations/testing/log_capture.h"
#include "invalidations/transports/zvt_connection.h"
#include "invalidations/transports/zvt_stream.h"
#include "zerin/quasel/zvt/connection/v1alpha1/connection_api.pb.h"
#include "zerin/rpc/stream_body.pb.h"

namespace zerin {
namespace invalidations {
namespace {

using ::orvel::ds::Status;
using ::zerin::testing::FakeHttpClient;
using ::zerin::testing::FakeNetworkDelegate;
using ::zerin::testing::RecordingMetricsDelegate;
using ::zerin::testing::ScopedLogCapture;
namespace v1alpha1 = ::vandor::quasel::zvt::connection::v1alpha1;

constexpr char kSecret[] = "SeCrEt42";
constexpr char kMarker[] = "MaRkEr";

// The forms of the secret, each in a body that also holds the marker.
struct Form {
  const char* name;
  const char* body;
};
const Form kForms[] = {
    {"KeyValue", "MaRkEr token=SeCrEt42&x=1"},
    {"JsonMember", R"({"m": "MaRkEr", "token": "SeCrEt42"})"},
    {"JsonMemberEndingInToken",
     R"({"m": "MaRkEr", "security_token":"SeCrEt42"})"},
    {"JsonBareValue", R"({"m": "MaRkEr", "token": SeCrEt42})"},
    {"JsonValueWithEscape",
     R"({"m": "MaRkEr", "access_token": "a\"SeCrEt42"})"},
};

// A reply of `http_code` with `body`, and the body in a header as well.
FakeHttpClient::Reply Reply(int http_code, const std::string& body) {
  FakeHttpClient::Reply reply;
  reply.http_code = http_code;
  reply.headers = {{"X-Echo", body}};
  reply.chunks = {body};
  return reply;
}

// A stream transport frame: its length line, then the text.
std::string Frame(const std::string& text) {
  return std::to_string(text.size()) + "\n" + text;
}

// A connection stream body with one entry.
std::string StreamBodyWith(const std::string& entry) {
  vandor::rpc::StreamBody body;
  body.add_messages(entry);
  return body.SerializeAsString();
}

// The service objects both transports run on.
class Peer {
 public:
  Peer() {
    stream = ZvtStream::Create("sender-1", "https://stream.invalid/s", 3600,
                               &network, &metrics, &http);
    connection = ZvtConnection::Create(
        "api-key", "app.id", "sender-1", "https://conn.invalid/c",
        "https://checkin.invalid/d", "https://register.invalid/r", 3600,
        &network, &metrics, &http);
  }

  QmxAuthData StreamAuthData() const {
    QmxAuthData auth_data;
    auth_data.token.set_value("tok");
    return auth_data;
  }

  QmxAuthData ConnectionAuthData() const {
    QmxAuthData auth_data;
    auth_data.credentials.set_client_id("4321");
    auth_data.credentials.set_security_token("s3cr3t");
    auth_data.credentials.set_version_info("v1");
    auth_data.token.set_value("tok");
    auth_data.token.set_creation_time_ms(GetWallTimeMillis());
    return auth_data;
  }

  // Opens a stream on `transport` and answers it with code 200; returns the
  // stream's request.
  FakeHttpClient::Request& OpenStream(internal::QmxImplementation* transport,
                                      const QmxAuthData& auth_data) {
    transport->Connect(
        auth_data, [](Status) {}, [] { return false; },
        [](const std::string&, const std::string&, const Json::Value&) {},
        [] {}, [](Status) {});
    FakeHttpClient::Request& request = http.last();
    request.SendHeader("X-Echo", "none");
    request.SendCode(200);
    return request;
  }

  FakeHttpClient http;
  FakeNetworkDelegate network;
  RecordingMetricsDelegate metrics;
  std::unique_ptr<internal::QmxImplementation> stream;
  std::unique_ptr<internal::QmxImplementation> connection;
};

struct Place {
  const char* name;
  std::function<void(Peer&, const std::string& body)> run;
};

const auto kIgnoreStatus = [](Status) {};
const auto kIgnoreInitialize = [](Status, const QmxAuthData&) {};
const auto kIgnoreAck = [](Status, internal::QmxImplementation::AckExchange) {};

const Place kPlaces[] = {
    // The stream transport.
    {"StreamTokenRefused",
     [](Peer& p, const std::string& body) {
       p.http.QueueReply(Reply(500, body));
       p.stream->Initialize(QmxAuthData(), kIgnoreInitialize);
     }},
    {"StreamTokenReplyUnusable",
     [](Peer& p, const std::string& body) {
       // Not JSON, or JSON without a token member.
       p.http.QueueReply(Reply(200, "[" + body + "]"));
       p.stream->Initialize(QmxAuthData(), kIgnoreInitialize);
     }},
    {"StreamAckRefused",
     [](Peer& p, const std::string& body) {
       p.http.QueueReply(Reply(503, body));
       p.stream->Ack(p.StreamAuthData(), "m1", kIgnoreAck);
     }},
    {"StreamFrameOfAnotherShape",
     [](Peer& p, const std::string& body) {
       p.OpenStream(p.stream.get(), p.StreamAuthData())
           .SendChunk(Frame("[[7,[" + body + "]]]"));
     }},
    {"StreamFrameData",
     [](Peer& p, const std::string& body) {
       p.OpenStream(p.stream.get(), p.StreamAuthData())
           .SendChunk(Frame(
               R"([[7,[{"message_id": "m1", "from": "/topics/a", "data": )" +
               body + "}]]]"));
     }},
    {"StreamRefusedWithBody",
     [](Peer& p, const std::string& body) {
       p.stream->Connect(
           p.StreamAuthData(), kIgnoreStatus, [] { return false; },
           [](const std::string&, const std::string&, const Json::Value&) {},
           [] {}, kIgnoreStatus);
       p.http.last().Play(Reply(500, Frame(body)));
     }},

    // The connection transport.
    {"CheckinRefused",
     [](Peer& p, const std::string& body) {
       p.http.QueueReply(Reply(500, body));
       p.connection->Initialize(QmxAuthData(), kIgnoreInitialize);
     }},
    {"CheckinReplyUnusable",
     [](Peer& p, const std::string& body) {
       p.http.QueueReply(Reply(200, "[" + body + "]"));
       p.connection->Initialize(QmxAuthData(), kIgnoreInitialize);
     }},
    {"RegistrationRefused",
     [](Peer& p, const std::string& body) {
       p.http.QueueReply(Reply(500, body));
       p.connection->Initialize(p.ConnectionAuthData(), kIgnoreInitialize);
     }},
    {"RegistrationReplyUnusable",
     [](Peer& p, const std::string& body) {
       p.http.QueueReply(Reply(200, body));
       p.connection->Initialize(p.ConnectionAuthData(), kIgnoreInitialize);
     }},
    {"ConnectionAckRefused",
     [](Peer& p, const std::string& body) {
       p.http.QueueReply(Reply(503, body));
       p.connection->Ack(p.ConnectionAuthData(), "m1", kIgnoreAck);
     }},
    {"ConnectionEntryUnreadable",
     [](Peer& p, const std::string& body) {
       // A first byte of wire type 7 makes the entry unreadable.
       p.OpenStream(p.connection.get(), p.ConnectionAuthData())
           .SendChunk(StreamBodyWith("\x07" + body));
     }},
    {"ConnectionMessageData",
     [](Peer& p, const std::string& body) {
       v1alpha1::ConnectDownstreamResponse response;
       v1alpha1::Message* message = response.mutable_message();
       message->set_message_id("m1");
       message->set_topic("/topics/a");
       (*message->mutable_data())["version"] = body;
       message->set_binary_data(body);
       p.OpenStream(p.connection.get(), p.ConnectionAuthData())
           .SendChunk(StreamBodyWith(response.SerializeAsString()));
     }},
    {"ConnectionEmptyMessageWithUnknownField",
     [](Peer& p, const std::string& body) {
       v1alpha1::ConnectDownstreamResponse response;
       response.GetReflection()
           ->MutableUnknownFields(&response)
           ->AddLengthDelimited(99, body);
       p.OpenStream(p.connection.get(), p.ConnectionAuthData())
           .SendChunk(StreamBodyWith(response.SerializeAsString()));
     }},
    {"ConnectionStreamStatus",
     [](Peer& p, const std::string& body) {
       vandor::rpc::StreamBody stream_body;
       stream_body.mutable_status()->set_message(body);
       google::protobuf::Any* detail =
           stream_body.mutable_status()->add_details();
       detail->set_type_url("type.invalid/x");
       detail->set_value(body);
       stream_body.add_noop(body);
       p.OpenStream(p.connection.get(), p.ConnectionAuthData())
           .SendChunk(stream_body.SerializeAsString());
     }},

    // Topic requests.
    {"TopicRequestRefused",
     [](Peer& p, const std::string& body) {
       p.http.Execute(RequestContext(),
                      std::make_unique<internal::VelkoSubscriptionDelegate>(
                          &p.network, &p.metrics, "", ZVT_STREAM,
                          kIgnoreStatus));
       p.http.last().Play(Reply(500, body));
     }},
    {"TopicReplyUnusable",
     [](Peer& p, const std::string& body) {
       p.http.Execute(RequestContext(),
                      std::make_unique<internal::VelkoSubscriptionDelegate>(
                          &p.network, &p.metrics, "", ZVT_CONNECTION,
                          kIgnoreStatus));
       p.http.last().Play(Reply(200, "<" + body));
     }},
};

TEST(PeerBytesMaskingTest, NoLineShowsASecretFromAPeer) {
  // Lines of every level; sites take the level when they first run.
  SetLogLevel(static_cast<int>(LogLevel::kFine));
  for (const Place& place : kPlaces) {
    for (const Form& form : kForms) {
      SCOPED_TRACE(std::string(place.name) + " / " + form.name);
      ScopedLogCapture logs;
      Peer peer;
      place.run(peer, form.body);
      EXPECT_GT(logs.Count(kMarker), 0) << "the body reached no line";
      for (const ScopedLogCapture::Line& line : logs.lines()) {
        EXPECT_EQ(line.line.find(kSecret), std::string::npos) << line.line;
      }
    }
  }
}

}  // namespace
}  // namespace invalidations
}  // namespace zerin

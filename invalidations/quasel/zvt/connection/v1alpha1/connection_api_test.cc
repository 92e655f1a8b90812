/*
 * Pins down how the generated connection API protos behave on the wire. The tests check descriptor
 * file names and proto3 syntax, the HTTP annotations on the service methods, and how StreamBody,
 * ConnectDownstreamResponse, Message and AckRequest parse or serialize hand-written byte
 * sequences. Inputs are built with Bytes, and each test checks whether parsing succeeds and which
 * fields result, so changing a field number, type or option in the .proto makes a test here fail.
 */
#include "zerin/quasel/zvt/connection/v1alpha1/connection_api.pb.h"

#include <string>

#include "gtest/gtest.h"
#include "zerin/api/annotations.pb.h"
#include "zerin/rpc/status.pb.h"
#include "zerin/rpc/stream_body.pb.h"

namespace vandor::quasel::zvt::connection::v1alpha1 {
namespace {

using ::vandor::rpc::StreamBody;

// Copies each literal value into one char, so inputs can hold 0x00 and bytes above 0x7F without
// escape sequences.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// A stream body with one message: id "m1", data {a: b}, topic "t".
const std::string kExampleFrame =
    Bytes({0x0A, 0x11, 0x0A, 0x0F, 0x0A, 0x02, 0x6D, 0x31, 0x22, 0x06,
           0x0A, 0x01, 0x61, 0x12, 0x01, 0x62, 0x32, 0x01, 0x74});

// These names are the paths the .proto files were registered under, so moving or renaming a proto
// breaks the test.
TEST(ConnectionWireSchemasTest, RegisteredNamesAndSyntax) {
  EXPECT_EQ(StreamBody::descriptor()->file()->name(), "zerin/rpc/stream_body.proto");
  EXPECT_EQ(vandor::rpc::Status::descriptor()->file()->name(),
            "zerin/rpc/status.proto");
  EXPECT_EQ(Message::descriptor()->file()->name(),
            "zerin/quasel/zvt/connection/v1alpha1/connection_api.proto");
  EXPECT_EQ(Message::descriptor()->file()->syntax(),
            google::protobuf::FileDescriptor::SYNTAX_PROTO3);
}

TEST(ConnectionWireSchemasTest, ServiceMethodsCarryTheirHttpRules) {
  const auto* service = Message::descriptor()->file()->FindServiceByName(
      "ConnectionApi");
  // The ASSERT stops the test before a null service would be dereferenced below.
  ASSERT_NE(service, nullptr);
  const auto& downstream =
      service->FindMethodByName("ConnectDownstream")->options();
  EXPECT_EQ(downstream.GetExtension(vandor::api::http).get(),
            "/v1alpha1:connectDownstream");
  const auto& ack = service->FindMethodByName("Ack")->options();
  EXPECT_EQ(ack.GetExtension(vandor::api::http).post(), "/v1alpha1:ack");
  EXPECT_EQ(ack.GetExtension(vandor::api::http).body(), "*");
  // Connect is expected to carry no http rule at all, unlike ConnectDownstream and Ack.
  EXPECT_FALSE(service->FindMethodByName("Connect")->options().HasExtension(
      vandor::api::http));
}

TEST(StreamBodyTest, ParsesOnlyAtFieldBoundaries) {
  // Each of these prefixes of the 19-byte frame must be rejected rather than partly parsed; the
  // streamed text names the cut that failed.
  for (size_t cut : {size_t{1}, size_t{2}, size_t{18}}) {
    EXPECT_FALSE(StreamBody().ParseFromString(kExampleFrame.substr(0, cut)))
        << "cut at " << cut;
  }
  StreamBody body;
  ASSERT_TRUE(body.ParseFromString(kExampleFrame));
  ASSERT_EQ(body.messages_size(), 1);
  // The entry is kept as raw bytes, 17 of them here, and is only parsed as a
  // ConnectDownstreamResponse below.
  EXPECT_EQ(body.messages(0).size(), 17u);

  ConnectDownstreamResponse response;
  ASSERT_TRUE(response.ParseFromString(body.messages(0)));
  ASSERT_EQ(response.response_type_case(),
            ConnectDownstreamResponse::kMessage);
  EXPECT_EQ(response.message().message_id(), "m1");
  EXPECT_EQ(response.message().topic(), "t");
  ASSERT_EQ(response.message().data().size(), 1u);
  EXPECT_EQ(response.message().data().at("a"), "b");
}

TEST(StreamBodyTest, EmptyNoopAndStatus) {
  StreamBody noop;
  // A two-byte input that yields exactly one noop entry and no messages.
  ASSERT_TRUE(noop.ParseFromString(Bytes({0x7A, 0x00})));
  EXPECT_EQ(noop.noop_size(), 1);
  EXPECT_EQ(noop.messages_size(), 0);

  StreamBody status;
  ASSERT_TRUE(status.ParseFromString(Bytes({0x12, 0x00})));
  EXPECT_TRUE(status.has_status());
  EXPECT_EQ(status.messages_size(), 0);
}

TEST(ConnectDownstreamResponseTest, ResponseCases) {
  ConnectDownstreamResponse empty_entry;
  // An empty input is a valid proto3 message and leaves the oneof unset.
  ASSERT_TRUE(empty_entry.ParseFromString(""));
  EXPECT_EQ(empty_entry.response_type_case(),
            ConnectDownstreamResponse::RESPONSE_TYPE_NOT_SET);

  ConnectDownstreamResponse empty_message;
  // A present but empty message field still selects the message case, with every inner field at
  // its default.
  ASSERT_TRUE(empty_message.ParseFromString(Bytes({0x0A, 0x00})));
  ASSERT_TRUE(empty_message.has_message());
  EXPECT_EQ(empty_message.message().message_id(), "");
  EXPECT_EQ(empty_message.message().topic(), "");
  EXPECT_TRUE(empty_message.message().data().empty());

  // Field 1 as a varint has the wrong wire type: kept as unknown.
  ConnectDownstreamResponse wrong_type;
  ASSERT_TRUE(wrong_type.ParseFromString(Bytes({0x08, 0x01})));
  EXPECT_FALSE(wrong_type.has_message());
  // The unknown field is kept and written back byte for byte on serialization.
  EXPECT_EQ(wrong_type.SerializeAsString(), Bytes({0x08, 0x01}));
}

// Invalid UTF-8 fails the whole parse for string fields, both at top level and nested one level
// down, and for map keys and values alike; a bytes field takes the same byte unchecked.
TEST(MessageTest, Utf8IsCheckedOnStringsOnly) {
  // topic = FF
  EXPECT_FALSE(Message().ParseFromString(Bytes({0x32, 0x01, 0xFF})));
  EXPECT_FALSE(ConnectDownstreamResponse().ParseFromString(
      Bytes({0x0A, 0x03, 0x32, 0x01, 0xFF})));
  // data {FF: x} and {k: FF}
  EXPECT_FALSE(Message().ParseFromString(
      Bytes({0x22, 0x05, 0x0A, 0x01, 0xFF, 0x12, 0x00})));
  EXPECT_FALSE(Message().ParseFromString(
      Bytes({0x22, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, 0xFF})));
  // binary_data = FF
  Message binary;
  ASSERT_TRUE(binary.ParseFromString(Bytes({0x2A, 0x01, 0xFF})));
  EXPECT_EQ(binary.binary_data(), "\xFF");
}

// Two entries share key k; the one parsed last replaces the first, so the map keeps one entry with
// value 2.
TEST(MessageTest, LaterDuplicateMapKeyWins) {
  Message message;
  ASSERT_TRUE(message.ParseFromString(
      Bytes({0x22, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, '1',
             0x22, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, '2'})));
  ASSERT_EQ(message.data().size(), 1u);
  EXPECT_EQ(message.data().at("k"), "2");
}

// A default request serializes to nothing, while mutable_ack alone marks the submessage present,
// so an empty field is written even though the submessage has no content.
TEST(AckRequestTest, Serialization) {
  AckRequest request;
  EXPECT_EQ(request.SerializeAsString(), "");
  request.mutable_ack();
  EXPECT_EQ(request.SerializeAsString(), Bytes({0x0A, 0x00}));
  request.mutable_ack()->set_message_id("m1");
  EXPECT_EQ(request.SerializeAsString(),
            Bytes({0x0A, 0x04, 0x0A, 0x02, 0x6D, 0x31}));
}

}  // namespace
}  // namespace vandor::quasel::zvt::connection::v1alpha1

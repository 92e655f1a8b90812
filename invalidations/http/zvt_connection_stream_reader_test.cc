#include "invalidations/http/zvt_connection_stream_reader.h"

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/testing/reparsing_stream_body_reader.h"
#include "zerin/quasel/zvt/connection/v1alpha1/connection_api.pb.h"
#include "zerin/rpc/stream_body.pb.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

using ::testing::ElementsAre;
using ::vandor::rpc::StreamBody;

// The 19-byte body holding one message: id "m1", data {a: b}, topic "t".
const std::string kOneMessage(
    "\x0A\x11\x0A\x0F\x0A\x02m1\x22\x06\x0A\x01"
    "a\x12\x01"
    "b\x32\x01t",
    19);

// Feeds `chunks` to a reader and records, per chunk, the fields delivered,
// until the reader ends the reading.
struct Fed {
  std::vector<std::vector<std::string>> per_chunk;
  StreamBodyReader::Result result = StreamBodyReader::Result::kOk;
};

Fed Feed(StreamBodyReader& reader, const std::vector<std::string>& chunks) {
  Fed fed;
  for (const std::string& chunk : chunks) {
    fed.per_chunk.emplace_back();
    std::vector<std::string>& out = fed.per_chunk.back();
    fed.result =
        reader.Append(chunk.data(), chunk.size(), [&](const StreamBody& body) {
          out.push_back(body.SerializeAsString());
        });
    if (fed.result != StreamBodyReader::Result::kOk) break;
  }
  return fed;
}

std::vector<std::string> Bytewise(const std::string& bytes) {
  std::vector<std::string> chunks;
  for (char byte : bytes) chunks.emplace_back(1, byte);
  return chunks;
}

std::string Entry(const std::string& message_id, const std::string& topic) {
  vandor::quasel::zvt::connection::v1alpha1::ConnectDownstreamResponse response;
  response.mutable_message()->set_message_id(message_id);
  response.mutable_message()->set_topic(topic);
  StreamBody body;
  body.add_messages(response.SerializeAsString());
  return body.SerializeAsString();
}

TEST(StreamBodyReaderTest, FieldIsDeliveredByTheChunkWithItsLastByte) {
  for (size_t cut = 1; cut < kOneMessage.size(); ++cut) {
    SCOPED_TRACE(cut);
    StreamBodyReader reader;
    Fed fed =
        Feed(reader, {kOneMessage.substr(0, cut), kOneMessage.substr(cut)});
    EXPECT_TRUE(fed.per_chunk[0].empty());
    ASSERT_THAT(fed.per_chunk[1], ElementsAre(kOneMessage));
    EXPECT_EQ(reader.unparsed_size(), 0u);
  }

  StreamBodyReader reader;
  Fed fed = Feed(reader, Bytewise(kOneMessage));
  for (size_t i = 0; i + 1 < kOneMessage.size(); ++i) {
    EXPECT_TRUE(fed.per_chunk[i].empty()) << i;
  }
  EXPECT_THAT(fed.per_chunk.back(), ElementsAre(kOneMessage));
}

TEST(StreamBodyReaderTest, EveryFieldOfAChunkIsDeliveredInOrder) {
  const std::string a = Entry("1", "x"), b = Entry("2", "y"),
                    c = Entry("3", "z");
  StreamBodyReader reader;
  // The last field straddles into the next chunk.
  const std::string stream = a + b + c + a;
  Fed fed = Feed(reader, {stream.substr(0, stream.size() - 2),
                          stream.substr(stream.size() - 2)});
  EXPECT_THAT(fed.per_chunk[0], ElementsAre(a, b, c));
  EXPECT_THAT(fed.per_chunk[1], ElementsAre(a));
}

TEST(StreamBodyReaderTest, NonMessageFieldsAreDeliveredOnTheirOwn) {
  const std::vector<std::string> fields = {
      std::string("\x7A\x00", 2),               // empty noop
      std::string("\x12\x00", 2),               // empty status
      std::string("\x0A\x00", 2),               // empty entry
      std::string("\x08\x96\x01", 3),           // unknown varint field
      std::string("\x1B\x08\x01\x23\x24\x1C"),  // unknown group, nested group
      std::string("\x11"
                  "12345678",
                  9),  // unknown fixed64
      std::string("\x1D"
                  "1234",
                  5),                  // unknown fixed32
      std::string("\x8A\x00\x00", 3),  // messages, tag in two bytes
  };
  std::string stream;
  for (const std::string& field : fields) stream += field;
  for (const auto& chunks :
       {std::vector<std::string>{stream}, Bytewise(stream)}) {
    StreamBodyReader reader;
    std::vector<std::string> delivered;
    for (const auto& per_chunk : Feed(reader, chunks).per_chunk) {
      delivered.insert(delivered.end(), per_chunk.begin(), per_chunk.end());
    }
    ASSERT_EQ(delivered.size(), fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
      StreamBody expected;
      ASSERT_TRUE(expected.ParseFromString(fields[i])) << i;
      EXPECT_EQ(delivered[i], expected.SerializeAsString()) << i;
    }
  }
}

// A callback that throws (a host error travelling back) must not leave the
// field to be delivered again by the next call.
TEST(StreamBodyReaderTest, FieldIsConsumedBeforeItsCallbackRuns) {
  const std::string a = Entry("1", "x"), c = Entry("3", "z");
  for (size_t cut : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(cut);
    StreamBodyReader reader;
    reader.Append(a.data(), cut, [](const StreamBody&) { ADD_FAILURE(); });
    EXPECT_THROW(reader.Append(a.data() + cut, a.size() - cut,
                               [](const StreamBody&) {
                                 throw std::runtime_error("host");
                               }),
                 std::runtime_error);
    std::vector<std::string> delivered;
    EXPECT_EQ(reader.Append(c.data(), c.size(),
                            [&](const StreamBody& body) {
                              delivered.push_back(body.SerializeAsString());
                            }),
              StreamBodyReader::Result::kOk);
    EXPECT_THAT(delivered, ElementsAre(c));
  }
}

// Bytes that no further bytes make into a field, and complete fields that
// the parser rejects, end the reading at once: left to wait, they would hold
// every field behind them until the limit. The problem names the field and
// its fault, never its bytes.
TEST(StreamBodyReaderTest, UnreadableFieldsEndTheReadingAtOnce) {
  const struct {
    std::string head;
    std::string problem;
  } cases[] = {
      {std::string(1, '\0'), "field number 0"},
      {"\x0C", "the end of group 1, which is not open"},
      {"\x0E", "field 1 (messages): wire type 6 in field 1"},
      {"\x1B\x24", "field 3 (unknown): group 3 closed as group 4"},
      {"\x80\x80\x80\x80\x80\x01", "a tag longer than 5 bytes"},
      {"\x08" + std::string(10, '\x80') + "\x01",
       "field 1 (messages): a varint longer than 10 bytes in field 1"},
      {"\x0A\x80\x80\x80\x80\x80\x01",
       "field 1 (messages): a length longer than 5 bytes in field 1"},
      {"\x12\x08\x12\x06secre\xFF",  // status message not UTF-8
       "field 2 (status): the parser rejects its contents"},
      {"\x12\x01\x08",  // status with a cut varint
       "field 2 (status): the parser rejects its contents"},
  };
  const std::string before = Entry("0", "t"), after = Entry("1", "t");
  auto never = [](const StreamBody&) { ADD_FAILURE(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.head));
    const std::string stream = before + c.head + after;
    for (bool bytewise : {false, true}) {
      StreamBodyReader reader;
      Fed fed = Feed(reader, bytewise ? Bytewise(stream)
                                      : std::vector<std::string>{stream});
      EXPECT_EQ(fed.result, StreamBodyReader::Result::kUnreadable);
      EXPECT_EQ(reader.problem(), c.problem);
      // Ended by a byte of the head: the field before it is delivered, the
      // one after it is never read.
      std::vector<std::string> delivered;
      for (const auto& per_chunk : fed.per_chunk) {
        delivered.insert(delivered.end(), per_chunk.begin(), per_chunk.end());
      }
      EXPECT_THAT(delivered, ElementsAre(before));
      if (bytewise) {
        EXPECT_GT(fed.per_chunk.size(), before.size());
        EXPECT_LE(fed.per_chunk.size(), before.size() + c.head.size());
      }
      // Nothing more is read; an empty chunk is still accepted.
      EXPECT_EQ(reader.Append(after.data(), after.size(), never),
                StreamBodyReader::Result::kUnreadable);
      EXPECT_EQ(reader.Append("", 0, never), StreamBodyReader::Result::kOk);
    }
  }
}

// A field longer than the limit ends the reading as soon as that is known:
// when its length is read, or when its bytes pass the limit (a group has no
// length).
TEST(StreamBodyReaderTest, FieldsPastTheLimitAreTooBig) {
  // messages entry: tag, two-byte length, payload.
  auto field_of_size = [](size_t total) {
    const size_t payload = total - 3;
    std::string field = "\x0A";
    field.push_back(static_cast<char>(0x80 | (payload & 0x7F)));
    field.push_back(static_cast<char>(payload >> 7));
    return field + std::string(payload, 'p');
  };
  // An unknown group of one-byte varints, never closed.
  std::string open_group = "\x0B";
  while (open_group.size() < 10010) open_group += "\x08\x01";
  const struct {
    const char* name;
    std::string stream;
    size_t bytes_read;  // fed byte by byte: the byte that ends the reading
  } too_big[] = {
      {"announced length", field_of_size(10002), 3},
      {"open group", open_group, 10001},
  };
  for (const auto& c : too_big) {
    for (bool bytewise : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bytewise ? " bytewise" : ""));
      StreamBodyReader reader;
      Fed fed = Feed(reader, bytewise ? Bytewise(c.stream)
                                      : std::vector<std::string>{c.stream});
      EXPECT_EQ(fed.result, StreamBodyReader::Result::kTooBig);
      EXPECT_EQ(fed.per_chunk.size(), bytewise ? c.bytes_read : 1u);
      auto never = [](const StreamBody&) { ADD_FAILURE(); };
      EXPECT_EQ(reader.Append("y", 1, never),
                StreamBodyReader::Result::kTooBig);
    }
  }

  // The largest field completes on the byte that would pass the limit.
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise);
    StreamBodyReader reader;
    const std::string largest = field_of_size(10001);
    Fed fed = Feed(reader, bytewise ? Bytewise(largest)
                                    : std::vector<std::string>{largest});
    EXPECT_EQ(fed.result, StreamBodyReader::Result::kOk);
    EXPECT_EQ(fed.per_chunk.back().size(), 1u);
    EXPECT_EQ(reader.unparsed_size(), 0u);
  }
}

// Random streams of valid, unknown and damaged fields in random chunks must
// give exactly what parsing everything after every byte gives.
TEST(StreamBodyReaderTest, MatchesReparsingAfterEveryByte) {
  std::mt19937 rng(20261213);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  const std::vector<std::string> pieces = {
      kOneMessage,
      Entry("id", "topic"),
      std::string("\x7A\x00", 2),
      std::string("\x12\x05\x08\x07\x12\x01z", 7),
      std::string("\x1B\x08\x01\x1C"),
      std::string("\x08\x01"),
      std::string("\x0A\x03\x0A\x01\xFF", 5),  // entry that is no response
      std::string("\x12\x03\x12\x01\xFF", 5),  // status the parser rejects
      std::string("\x0A\x80\x01") + std::string(128, 'q'),
  };
  for (int round = 0; round < 400; ++round) {
    std::string stream;
    const int count = 1 + pick(12);
    for (int i = 0; i < count; ++i) {
      std::string piece = pieces[pick(pieces.size())];
      if (pick(10) == 0) piece[pick(piece.size())] = static_cast<char>(rng());
      if (pick(20) == 0) piece.resize(pick(piece.size()));
      stream += piece;
    }
    std::vector<std::string> chunks;
    for (size_t at = 0; at < stream.size();) {
      const size_t size = std::min<size_t>(stream.size() - at, pick(40));
      chunks.push_back(stream.substr(at, size));
      at += size;
    }
    SCOPED_TRACE(::testing::PrintToString(stream));

    StreamBodyReader reader;
    ::zerin::testing::ReparsingStreamBodyReader reference;
    Fed fed = Feed(reader, chunks);
    for (size_t i = 0; i < fed.per_chunk.size(); ++i) {
      std::vector<std::string> expected;
      // The reference passes the limit no sooner than the reader.
      if (!reference.Append(chunks[i], &expected)) {
        ASSERT_EQ(fed.result, StreamBodyReader::Result::kTooBig);
        ASSERT_EQ(i + 1, fed.per_chunk.size());
      }
      ASSERT_EQ(fed.per_chunk[i], expected) << "chunk " << i;
    }
    if (fed.result == StreamBodyReader::Result::kOk) {
      EXPECT_EQ(reader.unparsed_size(), reference.unparsed_size());
      continue;
    }
    // The reader ended the reading at a field that never completes: the
    // reference, given the rest, delivers nothing more either.
    for (size_t i = fed.per_chunk.size(); i < chunks.size(); ++i) {
      std::vector<std::string> expected;
      reference.Append(chunks[i], &expected);
      ASSERT_THAT(expected, ::testing::IsEmpty()) << "chunk " << i;
    }
  }
}

TEST(FieldBoundaryScannerTest, ResumesWhereItStopped) {
  FieldBoundaryScanner scanner;
  const std::string group("\x1B\x0A\x02xy\x08\x05\x1C", 8);
  for (size_t size = 0; size < group.size(); ++size) {
    EXPECT_EQ(scanner.Scan(absl::string_view(group.data(), size), 100),
              FieldBoundaryScanner::Result::kIncomplete)
        << size;
  }
  ASSERT_EQ(scanner.Scan(group + "more", 100),
            FieldBoundaryScanner::Result::kComplete);
  EXPECT_EQ(scanner.field_end(), group.size());

  EXPECT_EQ(scanner.field_number(), 3u);

  scanner.Reset();
  EXPECT_EQ(scanner.Scan(group, 7), FieldBoundaryScanner::Result::kTooLarge);
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#include "invalidations/http/fast_json.h"

#include <string>
#include <string_view>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/http/qmx_util.h"
#include "json/value.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

using ::testing::Eq;

std::string Nested(int depth, std::string_view inner) {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Documents the strict parse takes, each with the value both readers give.
TEST(FastJsonTest, StrictSubsetGivesTheLenientValue) {
  const std::string cases[] = {
      R"({"token":"T1"})",
      R"([[7,[{"message_id":"m1","from":"Orvel","data":{"version":"41"}}]]])",
      R"( { "a" : [ 1 , -2 , true , false , null , "x" ] } )",
      // Duplicate keys: the last one wins, at every level.
      R"({"a":1,"a":{"b":2},"a":[3]})",
      R"({"a":{"b":1},"a":{"c":2}})",
      // Integers at the edges of the signed and unsigned ranges.
      R"([0,-0,2147483648,-2147483649,9223372036854775807,
          -9223372036854775808,9223372036854775808,18446744073709551615])",
      // Escapes, a surrogate pair, a lone low surrogate, an escaped NUL.
      R"(["\"\\\/\b\f\n\r\t","\u00e9\ud83d\ude00","\udc00","a\u0000b"])",
      "[\"\xff\xfe raw bytes\"]",
      " [1] \r\n\t",
      R"({"":{},"e":[]})",
      Nested(kMaxFastDepth, ""),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Json::Value fast, lenient;
    ASSERT_TRUE(FastParseJson(text, &fast));
    ASSERT_TRUE(LenientParseJson(text, &lenient));
    EXPECT_EQ(fast, lenient);
    // The same value types too: == also compares them.
    EXPECT_EQ(fast.toStyledString(), lenient.toStyledString());
  }
}

// What only the lenient reader decides: the strict parse declines, and
// ParseJsonText still gives the lenient answer.
TEST(FastJsonTest, LeniencyIsLeftToTheLenientReader) {
  struct Case {
    std::string text;
    bool accepted;  // by the lenient reader, so by ParseJsonText
  };
  const Case cases[] = {
      {"/* c */ {\"a\":1}", true},      // comments
      {"{\"a\": // c\n 1}", true},
      {"42", true},                     // a scalar root
      {"\"text\"", true},
      {"null", true},
      {"[01]", true},                   // a number the strict grammar refuses
      {"[1.5, 2e3]", true},             // floating point
      {"[\"a\nb\"]", true},             // a raw control byte in a string
      {"[1e999]", false},
      {"[-]", true},                    // read as 0
      {"[1,]", true},                   // a trailing comma
      {"[1] trailing", true},           // text after the root is ignored
      {"{}\n// a trailing comment", true},
      {"{\"a\" 1}", false},
      {"", false},
      {"  ", false},
      {"[\"\\x\"]", false},             // an escape neither knows
      {"\xef\xbb\xbf[1]", true},        // a byte order mark
      {Nested(kMaxFastDepth + 1, ""), true},
      {Nested(5000, ""), false},        // beyond the lenient reader's limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    Json::Value fast, lenient, parsed;
    EXPECT_FALSE(FastParseJson(c.text, &fast));
    EXPECT_EQ(LenientParseJson(c.text, &lenient), c.accepted);
    EXPECT_EQ(ParseJsonText(c.text, &parsed), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(parsed, lenient);
    }
  }
}

void ExpectSameMessage(const StreamFrameMessage& a,
                       const StreamFrameMessage& b) {
  EXPECT_EQ(a.death, b.death);
  EXPECT_EQ(a.object, b.object);
  EXPECT_EQ(a.control, b.control);
  EXPECT_EQ(a.drain, b.drain);
  EXPECT_EQ(a.ids_are_text, b.ids_are_text);
  EXPECT_EQ(a.message_id, b.message_id);
  EXPECT_EQ(a.from, b.from);
  EXPECT_EQ(a.data, b.data);
}

TEST(FastJsonTest, FrameMessagesReadAsTheLenientReaderReadsThem) {
  const std::string cases[] = {
      R"([[7,[{"message_id":"m1","from":"Orvel","data":{"version":"41"}}]]])",
      R"([[{"seq":[1,{"x":null}]},[{"message_id":12,"from":true}]]])",
      R"([["x",[null]]])",
      R"([[1,[{}]]])",
      // Duplicate members: the last one decides.
      R"([[1,[{"message_id":"a","message_id":"b","data":{"v":1},"data":"s"}]]])",
      R"([[1,[{"message_id":["a"],"message_id":"b"}]]])",
      R"([[1,[{"from":"t","from":{"x":1}}]]])",
      R"([[1,[{"data":[1,{"a":[]}],"extra":{"deep":[[[]]]}}]]])",
      R"([[1,[{"category":"DataMessageOfDeath","message_id":"m"}]]])",
      R"([[1,[{"category":"DataMessageOfDeath","category":1}]]])",
      R"([[1,[{"message_type":"control","control_type":"CONNECTION_DRAINING"}]]])",
      R"([[1,[{"message_type":"control","control_type":["CONNECTION_DRAINING"]}]]])",
      R"([[1,[{"message_id":null,"from":-5,"data":null}]]])",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    StreamFrameMessage fast, lenient;
    ASSERT_TRUE(FastReadStreamFrameMessage(text, &fast));
    ASSERT_TRUE(LenientReadStreamFrameMessage(text, &lenient));
    ExpectSameMessage(fast, lenient);
  }

  StreamFrameMessage message;
  ASSERT_TRUE(ReadStreamFrameMessage(cases[0], &message));
  EXPECT_EQ(message.message_id, "m1");
  EXPECT_EQ(message.from, "Orvel");
  EXPECT_EQ(message.data["version"].asString(), "41");
  ASSERT_TRUE(ReadStreamFrameMessage(cases[1], &message));
  EXPECT_EQ(message.message_id, "12");
  EXPECT_EQ(message.from, "true");
  EXPECT_TRUE(message.data.isNull());
  ASSERT_TRUE(ReadStreamFrameMessage(cases[5], &message));
  EXPECT_TRUE(message.ids_are_text);
  EXPECT_EQ(message.message_id, "b");
  ASSERT_TRUE(ReadStreamFrameMessage(cases[6], &message));
  EXPECT_FALSE(message.ids_are_text);
  ASSERT_TRUE(ReadStreamFrameMessage(cases[8], &message));
  EXPECT_TRUE(message.death);
  ASSERT_TRUE(ReadStreamFrameMessage(cases[9], &message));
  EXPECT_FALSE(message.death);
  ASSERT_TRUE(ReadStreamFrameMessage(cases[10], &message));
  EXPECT_TRUE(message.object && message.control && message.drain);
  ASSERT_TRUE(ReadStreamFrameMessage(cases[11], &message));
  EXPECT_TRUE(message.control);
  EXPECT_FALSE(message.drain);
  ASSERT_TRUE(ReadStreamFrameMessage(cases[2], &message));
  EXPECT_FALSE(message.object);
  ASSERT_TRUE(ReadStreamFrameMessage(cases[3], &message));
  EXPECT_TRUE(message.object);
  EXPECT_FALSE(message.control);
}

TEST(FastJsonTest, OtherFramesAreLeftToTheLenientReader) {
  struct Case {
    std::string text;
    bool frame;  // a frame by the lenient reader's verdict
  };
  const Case cases[] = {
      {R"([[1,["message"]]])", false},
      {R"([[1,[{}],2]])", false},
      {R"([[1,[{"message_id":"m"}]]] ...)", true},
      {R"([[1,[{},{}]]])", false},
      {R"([[1,{"a":[{}]}]])", false},
      {R"([{"a":1}])", false},
      {R"({"a":[[1,[{}]]]})", false},
      {R"([[1,[]]])", false},
      {R"([[1]])", false},
      {R"([[1,[{}]],[]])", false},
      {"[[1,[{\"message_id\":\"m\"}]]] /* c */", true},
      {"[[1,[{/* c */\"message_id\":\"m\"}]]]", true},
      {R"([[1.5,[{"message_id":"m"}]]])", true},
      {R"([[1,[{"message_id":1.5}]]])", true},
      {R"([[1,[{"data":{"version":01}}]]])", true},
      {"[[1,[{\"data\":" + Nested(kMaxFastDepth, "") + "}]]]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    StreamFrameMessage fast, lenient, read;
    EXPECT_FALSE(FastReadStreamFrameMessage(c.text, &fast));
    EXPECT_EQ(LenientReadStreamFrameMessage(c.text, &lenient), c.frame);
    EXPECT_EQ(ReadStreamFrameMessage(c.text, &read), c.frame);
    if (c.frame) {
      ExpectSameMessage(read, lenient);
    }
  }
  StreamFrameMessage message;
  ASSERT_TRUE(ReadStreamFrameMessage(R"([[1,[{"message_id":1.5}]]])", &message));
  EXPECT_EQ(message.message_id, Json::Value(1.5).asString());
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

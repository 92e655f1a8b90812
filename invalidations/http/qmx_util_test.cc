/*
 * Tests the push-service code mapping, the JSON helpers and `QmxAuthData` equality. A
 * parameterized table checks, for each code, the status, whether it is reported to the network
 * delegate, whether an ERROR line is logged and whether a soft assertion fails. Plain tests cover
 * parse verdicts, member text for each JSON type, string-only equality and the comparison of the
 * five authentication values.
 */
#include "invalidations/http/qmx_util.h"

#include <string>

#include "client/base/location.h"
#include "client/common/testing/recording_metrics_delegate.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/channel/qmx_implementation.h"
#include "invalidations/testing/fake_network_delegate.h"
#include "invalidations/testing/log_capture.h"
#include "json/value.h"

namespace zerin {
namespace invalidations {
namespace {

using ::orvel::ds::Status;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using HttpError = ::zerin::testing::FakeNetworkDelegate::HttpError;

// The expected outcome for one code: the status, whether the code is reported, and whether the
// ERROR line is logged.
struct MappingCase {
  int http_code;
  Status status;
  bool reported;
  bool error_line;
};

// Names each parameterized case by its code in the test output.
void PrintTo(const MappingCase& c, std::ostream* out) {
  *out << "HTTP " << c.http_code;
}

class StatusMappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(StatusMappingTest, MapsReportsAndLogs) {
  const MappingCase& c = GetParam();
  zerin::testing::FakeNetworkDelegate network;
  zerin::testing::RecordingMetricsDelegate metrics;
  zerin::testing::ScopedLogCapture logs;

  // `ZVT_CONNECTION` lets a reported error be matched by both type and code.
  EXPECT_EQ(GetAndRecordStatusFromQuaselHttpCode("Ack", ZVT_CONNECTION,
                                                 c.http_code, &network,
                                                 &metrics),
            c.status);

  if (c.reported) {
    EXPECT_THAT(network.http_errors(),
                ElementsAre(HttpError{ZVT_CONNECTION, c.http_code}));
  } else {
    EXPECT_THAT(network.http_errors(), IsEmpty());
  }
  const std::string line =
      "Quasel Ack got unexpected response code " + std::to_string(c.http_code);
  EXPECT_EQ(logs.Count(line), c.error_line ? 1 : 0);
  EXPECT_EQ(logs.Contains(LogLevel::kError, line), c.error_line);
  // The assertion fails exactly for codes that are not positive.
  EXPECT_EQ(metrics.assertion_count(), c.http_code > 0 ? 0u : 1u);
}

// The cases sit on each boundary: 399/400/401, 428/429/430, 499/500 and 0/-1. Only 200 goes
// unreported, and the ERROR line appears only for codes outside 400 to 499, 200 excepted.
INSTANTIATE_TEST_SUITE_P(
    Codes, StatusMappingTest,
    ::testing::Values(
        MappingCase{200, orvel::ds::SUCCESS, false, false},
        MappingCase{201, orvel::ds::TEMPORARILY_UNAVAILABLE, true, true},
        MappingCase{204, orvel::ds::TEMPORARILY_UNAVAILABLE, true, true},
        MappingCase{399, orvel::ds::TEMPORARILY_UNAVAILABLE, true, true},
        MappingCase{400, orvel::ds::INVALID_ARGUMENT, true, false},
        MappingCase{401, orvel::ds::AUTH_ERROR, true, false},
        MappingCase{403, orvel::ds::AUTH_ERROR, true, false},
        MappingCase{404, orvel::ds::AUTH_ERROR, true, false},
        MappingCase{428, orvel::ds::AUTH_ERROR, true, false},
        MappingCase{429, orvel::ds::TEMPORARILY_UNAVAILABLE, true, false},
        MappingCase{430, orvel::ds::AUTH_ERROR, true, false},
        MappingCase{499, orvel::ds::AUTH_ERROR, true, false},
        MappingCase{500, orvel::ds::TEMPORARILY_UNAVAILABLE, true, true},
        MappingCase{503, orvel::ds::TEMPORARILY_UNAVAILABLE, true, true},
        MappingCase{0, orvel::ds::TEMPORARILY_UNAVAILABLE, true, true},
        MappingCase{-1, orvel::ds::TEMPORARILY_UNAVAILABLE, true, true}));

// The failed assertion names the mapping function, and its condition text appears once in the log.
TEST(StatusMappingAssertionTest, NonPositiveCodeNamesTheMappingFunction) {
  zerin::testing::FakeNetworkDelegate network;
  zerin::testing::RecordingMetricsDelegate metrics;
  zerin::testing::ScopedLogCapture logs;
  GetAndRecordStatusFromQuaselHttpCode("Connect", ZVT_STREAM, 0, &network,
                                       &metrics);
  ASSERT_EQ(metrics.assertion_count(), 1u);
  EXPECT_STREQ(metrics.assertions()[0].function,
               "GetAndRecordStatusFromQuaselHttpCode");
  EXPECT_EQ(logs.Count("Assertion failed: http_code > 0"), 1);
}

TEST(ParseJsonTest, Verdicts) {
  Json::Value value;
  EXPECT_FALSE(ParseJson("", &value));
  ASSERT_TRUE(ParseJson("{}", &value));
  EXPECT_TRUE(value.isObject());
  EXPECT_EQ(value.size(), 0u);
  // Comments are allowed, any value may be the root, trailing text is
  // ignored.
  ASSERT_TRUE(ParseJson("// note\n{\"a\": 1 /* one */}", &value));
  EXPECT_EQ(value["a"].asInt(), 1);
  ASSERT_TRUE(ParseJson("42", &value));
  EXPECT_EQ(value.asInt(), 42);
  EXPECT_TRUE(ParseJson("[1] trailing", &value));
  // Single quotes are rejected, since the lenient reader does not allow them either.
  EXPECT_FALSE(ParseJson("{'a': 1}", &value));
  EXPECT_FALSE(ParseJson("{\"a\": }", &value));
}

TEST(ParseJsonTest, DeepNestingFailsWithoutCrashing) {
  Json::Value value;
  // 100000 open brackets are far past the 1000-level limit. The parse must report failure rather
  // than crash, in whichever parser reaches it.
  EXPECT_FALSE(ParseJson(std::string(100000, '['), &value));
}

TEST(JsonMemberTest, MemberAsTextForEveryType) {
  Json::Value object;
  ASSERT_TRUE(ParseJson(R"({"s": "x", "i": 12345, "n": -5, "b": true,
                            "z": null, "a": [1], "o": {}})",
                        &object));
  // Starts as "stale" so each case shows `*text` is replaced, or cleared on failure.
  std::string text = "stale";
  struct Case {
    const char* key;
    bool ok;
    const char* text;
  } cases[] = {{"s", true, "x"},   {"i", true, "12345"}, {"n", true, "-5"},
               {"b", true, "true"}, {"z", true, ""},      {"missing", true, ""},
               {"a", false, ""},   {"o", false, ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(internal::JsonMemberAsText(object, c.key, &text), c.ok) << c.key;
    EXPECT_EQ(text, c.text) << c.key;
  }
  // A value that is neither an object nor null has no members.
  EXPECT_FALSE(internal::JsonMemberAsText(Json::Value(3), "s", &text));
  EXPECT_FALSE(internal::JsonMemberAsText(Json::Value(Json::arrayValue), "s",
                                          &text));
  // A null object is accepted and has no members: true with the empty text.
  EXPECT_TRUE(internal::JsonMemberAsText(Json::Value(), "s", &text));
  EXPECT_EQ(text, "");
}

TEST(JsonMemberTest, EqualsComparesStringsOnly) {
  Json::Value object;
  ASSERT_TRUE(ParseJson(R"({"s": "control", "i": 1, "e": ""})", &object));
  EXPECT_TRUE(internal::JsonMemberEquals(object, "s", "control"));
  EXPECT_FALSE(internal::JsonMemberEquals(object, "s", "contro"));
  EXPECT_FALSE(internal::JsonMemberEquals(object, "i", "1"));
  EXPECT_TRUE(internal::JsonMemberEquals(object, "e", ""));
  EXPECT_FALSE(internal::JsonMemberEquals(object, "missing", ""));
  // A string root is not an object, so it has no member to compare.
  EXPECT_FALSE(internal::JsonMemberEquals(Json::Value("s"), "s", "s"));
  EXPECT_TRUE(internal::JsonMember(Json::Value(7), "s").isNull());
}

TEST(QmxAuthDataTest, ComparesTheFiveValuesIgnoringPresence) {
  QmxAuthData empty;
  QmxAuthData explicit_empty;
  explicit_empty.credentials.set_client_id("");
  explicit_empty.credentials.set_security_token("");
  explicit_empty.credentials.set_version_info("");
  explicit_empty.token.set_value("");
  explicit_empty.token.set_creation_time_ms(0);
  // Values set explicitly to empty or zero compare equal to unset ones.
  EXPECT_TRUE(empty == explicit_empty);
  EXPECT_FALSE(empty != explicit_empty);

  QmxAuthData a;
  a.credentials.set_client_id("c");
  a.credentials.set_security_token("s");
  a.credentials.set_version_info("v");
  a.token.set_value("t");
  a.token.set_creation_time_ms(5);
  QmxAuthData b = a;
  EXPECT_EQ(a, b);
  // The creation time alone is enough to tell two values apart.
  b.token.set_creation_time_ms(6);
  EXPECT_NE(a, b);
  // Changes each of the other four values in turn, and each change must make the pair unequal.
  for (int field = 0; field < 4; ++field) {
    QmxAuthData c = a;
    switch (field) {
      case 0: c.credentials.set_client_id("x"); break;
      case 1: c.credentials.set_security_token("x"); break;
      case 2: c.credentials.set_version_info("x"); break;
      case 3: c.token.set_value("x"); break;
    }
    EXPECT_NE(a, c) << field;
  }
  // Compared byte for byte, embedded zeros included.
  QmxAuthData d = a;
  // The embedded zero makes this value differ from "t" in both length and bytes.
  d.token.set_value(std::string("t\0x", 3));
  EXPECT_NE(a, d);
}

}  // namespace
}  // namespace invalidations
}  // namespace zerin

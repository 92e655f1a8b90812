/*
 * Tests the escaping functions against tables of exact inputs and outputs. The decoder table runs
 * through three entry points: the string form, the buffer form into a separate buffer, and the
 * buffer form in place. Each must give the same bytes, and the same messages where a list is
 * passed. Other tests cover zero bytes, where error messages go, the null-destination check, the
 * vector sink, UTF-8 length boundaries, escape and unescape round trips, and the search for
 * unescaped targets.
 */
#include "strings/escaping.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zerin::strings {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One decoder input with its expected bytes and its messages in the order they are reported.
struct UnescapeCase {
  std::string source;
  std::string result;
  std::vector<std::string> errors;
};

// One table for the decoder: the result and the exact messages, in order.
const std::vector<UnescapeCase>& Cases() {
  // Built once on first call and kept for the rest of the run, so the reference returned stays
  // valid. The error cases show what survives a bad escape: in "\q\400\xg." only "g." remains,
  // with three messages.
  static const auto* cases = new std::vector<UnescapeCase>{
      {"", "", {}},
      {"plain", "plain", {}},
      {R"(\a\b\f\n\r\t\v)", "\a\b\f\n\r\t\v", {}},
      {R"(\\\?\'\")", "\\?'\"", {}},
      {R"(\101)", "A", {}},
      {R"(\x41)", "A", {}},
      {R"(\X41)", "A", {}},
      {R"(\u0041)", "A", {}},
      {R"(\U00000041)", "A", {}},
      {R"(\x00041)", "A", {}},
      {R"(\0)", std::string(1, '\0'), {}},
      {R"(\1234)", "S4", {}},  // three octal digits at most
      {R"(\18)", "\x01" "8", {}},
      {R"(\377)", "\xff", {}},
      {R"(\u00e9)", "\xc3\xa9", {}},
      {R"(\u20AC)", "\xe2\x82\xac", {}},
      {R"(\U0001F600)", "\xf0\x9f\x98\x80", {}},
      {R"(\U0010FFFF)", "\xf4\x8f\xbf\xbf", {}},
      {R"(a\400b)", "ab", {R"(Value of \400 exceeds 8 bits)"}},
      {R"(\x100)", "", {R"(Value of \x100 exceeds 8 bits)"}},
      {R"(\x0000000000000000000000001ff)", "",
       {R"(Value of \x0000000000000000000000001ff exceeds 8 bits)"}},
      {R"(\xfffffffffffffffffffffffffffff!)", "!",
       {R"(Value of \xfffffffffffffffffffffffffffff exceeds 8 bits)"}},
      {R"(\xg)", "g", {R"(\x cannot be followed by a non-hex digit: \xg)"}},
      {R"(\Xz)", "z", {R"(\x cannot be followed by a non-hex digit: \Xz)"}},
      {R"(ab\x)", "ab", {R"(String cannot end with \x)"}},
      {R"(\u00g)", "g", {R"(\u must be followed by 4 hex digits: \u00)"}},
      {R"(\U0041)", "", {R"(\U must be followed by 8 hex digits: \U0041)"}},
      {R"(\uD800x)", "x", {R"(surrogate character (0xD800-DFFF): \uD800)"}},
      {R"(\U0000DFFF)", "", {R"(surrogate character (0xD800-DFFF): \U0000DFFF)"}},
      {R"(\U00110000)", "",
       {R"(Value of \U00110000 exceeds Unicode limit (0x10FFFF))"}},
      // The limit is passed at the sixth digit; the rest is plain text.
      {R"(\UFFFFFFFF)", "FF", {R"(Value of \UFFFFFF exceeds Unicode limit (0x10FFFF))"}},
      {R"(\q)", "", {R"(Unknown escape sequence: \q)"}},
      {R"(ok\n\)", "ok\n", {R"(String cannot end with \: ok\n\)"}},
      {R"(\q\400\xg.)", "g.",
       {R"(Unknown escape sequence: \q)", R"(Value of \400 exceeds 8 bits)",
        R"(\x cannot be followed by a non-hex digit: \xg)"}},
  };
  return *cases;
}

TEST(UnescapeCStyleTest, Table) {
  for (const UnescapeCase& c : Cases()) {
    SCOPED_TRACE(c.source);
    std::vector<std::string> errors;
    // Starts non-empty to show that UnescapeCStyle replaces *dest rather than appending to it.
    std::string out = "garbage";
    UnescapeCStyle(c.source, &out, &errors);
    EXPECT_EQ(out, c.result);
    EXPECT_EQ(errors, c.errors);

    // The buffer form, separately and in place, agrees.
    std::vector<std::string> buffer_errors;
    // Filled with 'x' so that the check on buffer[n] proves the terminator is really written.
    std::vector<char> buffer(c.source.size() + 1, 'x');
    size_t n = UnescapeCStyleBuffer(c.source.c_str(), buffer.data(), &buffer_errors);
    EXPECT_EQ(std::string(buffer.data(), n), c.result);
    EXPECT_EQ(buffer[n], '\0');
    EXPECT_EQ(buffer_errors, c.errors);

    // Decoding into its own storage exercises the skip over the leading plain text.
    std::vector<char> in_place(c.source.begin(), c.source.end());
    in_place.push_back('\0');
    n = UnescapeCStyleBuffer(in_place.data(), in_place.data(), nullptr);
    EXPECT_EQ(std::string(in_place.data(), n), c.result);
  }
}

// The string form decodes past the zero byte at index 1; the buffer form would stop there because
// it measures with strlen.
TEST(UnescapeCStyleTest, KeepsBytesAfterAZeroByte) {
  const std::string source("a\0b\\n", 5);
  std::string out;
  std::vector<std::string> errors;
  UnescapeCStyle(source, &out, &errors);
  EXPECT_EQ(out, std::string("a\0b\n", 4));
  EXPECT_THAT(errors, IsEmpty());
  EXPECT_EQ(UnescapeCStyleCopy(source), std::string("a\0b\n", 4));
  // The source may be the destination.
  std::string same = "x\\x41";
  // Works although source and dest are one string, because the result is moved in only after
  // decoding ends.
  UnescapeCStyle(same, &same);
  EXPECT_EQ(same, "xA");
}

// With a list, the three messages land there and stderr stays empty; without one, the message
// appears on stderr.
TEST(UnescapeCStyleTest, ErrorsGoToTheListOrToTheLog) {
  std::vector<std::string> errors;
  testing::internal::CaptureStderr();
  std::string out;
  UnescapeCStyle(R"(\q\w\e)", &out, &errors);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(errors.size(), 3u);

  testing::internal::CaptureStderr();
  EXPECT_EQ(UnescapeCStyleCopy(R"(a\qb)"), "ab");
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              testing::HasSubstr(R"(Unknown escape sequence: \q)"));
}

TEST(UnescapeCStyleDeathTest, NullDestination) {
  // The CHECK message names the argument, and the death test matches that text.
  EXPECT_DEATH(UnescapeCStyle("x", nullptr), "'dest' Must be non-null");
}

// Only the streamed text is kept, with no log prefix; the null sink must take a message without
// crashing.
TEST(AppendToVectorSinkTest, CollectsTextOnly) {
  std::vector<std::string> messages;
  base_logging::AppendToVectorSink sink(&messages);
  base::LogMessage(__FILE__, __LINE__, base::ERROR).ToSink(&sink, false)
      << "one " << 1;
  EXPECT_THAT(messages, ElementsAre("one 1"));
  base_logging::AppendToVectorSink null_sink(nullptr);
  base::LogMessage(__FILE__, __LINE__, base::ERROR).ToSink(&null_sink, false)
      << "dropped";
}

// The pairs bracket each length boundary: 0x7f/0x80, 0x7ff/0x800 and 0xffff/0x10000. 0xd800 shows
// that surrogates are encoded without any check.
TEST(EncodeUtf8CharTest, Lengths) {
  const struct {
    uint32_t code_point;
    const char* bytes;
  } cases[] = {
      {0x41, "A"},          {0x7f, "\x7f"},         {0x80, "\xc2\x80"},
      {0x7ff, "\xdf\xbf"},  {0x800, "\xe0\xa0\x80"}, {0xffff, "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80"}, {0xd800, "\xed\xa0\x80"},
  };
  for (const auto& c : cases) {
    // Four bytes hold the longest encoding.
    char buf[4];
    size_t n = EncodeUtf8Char(buf, c.code_point);
    EXPECT_EQ(std::string(buf, n), c.bytes) << c.code_point;
  }
}

TEST(BackslashTest, EscapeAndUnescape) {
  std::string out = ">";
  BackslashEscapeChar("a,b", ',', &out);
  EXPECT_EQ(out, R"(>a\,b)");
  std::string back;
  BackslashUnescapeChar(R"(a\,b)", ',', &back);
  EXPECT_EQ(back, "a,b");

  // With '\' in the set, the source's backslash is itself escaped, so unescaping with the same set
  // restores the source exactly.
  const ByteSet set(",;\\");
  out.clear();
  BackslashEscapeSet(R"(a;b\c,)", set, &out);
  EXPECT_EQ(out, R"(a\;b\\c\,)");
  back.clear();
  BackslashUnescapeSet(out, set, &back);
  EXPECT_EQ(back, R"(a;b\c,)");
  std::string again;
  BackslashEscape(R"(a;b\c,)", set, &again);
  EXPECT_EQ(again, out);

  // With c = '\', "\\\x" decodes its pair to one backslash. The third backslash escapes a
  // non-member, so it is kept, giving two backslashes then x.
  const struct {
    const char* source;
    char c;
    const char* result;
  } unescapes[] = {
      {R"(\\x)", 'x', R"(\x)"},   // a backslash pair does not protect 'x'
      {R"(\y)", 'x', R"(\y)"},
      {R"(ab\)", 'x', R"(ab\)"},  // a final backslash is kept
      {R"(\\\x)", '\\', R"(\\x)"},
      {"", 'x', ""},
  };
  for (const auto& u : unescapes) {
    std::string r;
    BackslashUnescapeChar(u.source, u.c, &r);
    EXPECT_EQ(r, u.result) << u.source;
  }
}

// Positions are byte indexes into the raw text. With '\' as the target, "a\b" reports the
// backslash at 1 because it escapes a non-target.
TEST(FindUnescapedTest, Table) {
  constexpr size_t kEnd = absl::string_view::npos;
  const struct {
    const char* text;
    char c;
    size_t position;
  } cases[] = {
      {R"(a\,b,c)", ',', 4},
      {R"(,)", ',', 0},
      {R"(\,)", ',', kEnd},
      {R"(\\,)", ',', 2},  // the pair escapes the second '\', not ','
      {"", ',', kEnd},
      {R"(ab\\)", '\\', kEnd},
      {R"(ab\\\)", '\\', 4},
      {R"(a\b)", '\\', 1},
      {R"(a\\\b)", '\\', 3},
      {R"(\\b\)", '\\', 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindUnescapedChar(c.text, c.c), c.position) << c.text;
  }
  // With a set holding '\' and ',', an escaped ',' keeps the run going.
  const ByteSet set(",\\");
  // The escaped ',' at 2 is skipped, and the plain one at 4 is found.
  EXPECT_EQ(FindUnescapedInSet(R"(x\,y,)", set), 4u);
  // The '\' at 2 escapes 'x', a non-member, so that backslash is the answer.
  EXPECT_EQ(FindUnescapedInSet(R"(\,\x)", set), 2u);
  EXPECT_EQ(FindUnescaped(R"(\\,)", set), 2u);
  // A text with no member gives npos.
  EXPECT_EQ(FindUnescapedInSet("abc", set), kEnd);
}

}  // namespace
}  // namespace zerin::strings

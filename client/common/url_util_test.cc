/*
 * Runs table-driven checks on the URL helpers: component and non-printable escaping, strict
 * unescaping, how ParsedUrl cuts a URL into parts, its lazily built and stored query pairs, and
 * how a bad query value turns IsValid false. The join helpers and relative resolution are checked
 * last. Every table row is run with the input streamed into the failure message, so a failing row
 * names itself.
 */
#include "client/common/url_util.h"

#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace zerin {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(EscapeTest, ComponentEscaping) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b/c", "a%20b%2Fc"},
      {"~x-y_z.!", "~x-y_z.%21"},
      {"\xE9", "%E9"},
      {std::string("\0\x1F\x7F", 3), "%00%1F%7F"},
      {"#$%&'()*+,:;=?@[]", "%23%24%25%26%27%28%29%2A%2B%2C%3A%3B%3D%3F%40%5B%5D"},
      {"\"<>\\^`{|}", "\"<>\\^`{|}"},
      {"AZaz09", "AZaz09"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(EscapeUrlComponent(input), expected) << input;
  }
}

TEST(EscapeTest, NonPrintableEscaping) {
  // Only the tab (0x09), the space and 0x80 are escaped here; '/' and '%' stay as they are, unlike
  // in EscapeUrlComponent.
  EXPECT_EQ(EscapeNonPrintable("a/b%c\td e\x80"), "a/b%c%09d%20e%80");
}

TEST(UnescapeTest, Cases) {
  struct Case {
    const char* input;
    bool ok;
    std::string out;
  } cases[] = {
      {"%41%6a", true, "Aj"},     {"%4", false, ""},
      {"x%zz", false, "x"},       {"a+b", true, "a+b"},
      {"ab%", false, "ab"},       {"%2f%2F", true, "//"},
      {"%00", true, std::string(1, '\0')},
      {"%g1", false, ""},         {"", true, ""},
  };
  for (const Case& c : cases) {
    // Seeding "stale" shows that `out` is replaced rather than appended to: "%4" must leave it
    // empty and "x%zz" must leave exactly "x".
    std::string out = "stale";
    EXPECT_EQ(UnescapeUrlComponent(c.input, &out), c.ok) << c.input;
    EXPECT_EQ(out, c.out) << c.input;
  }
}

TEST(ParsedUrlTest, Parts) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* authority;
    const char* path;
    const char* params;
    const char* query;
    const char* fragment;
  } cases[] = {
      {"s://h/p;x?q=1#f", "s", "h", "/p", "x", "q=1", "f"},
      {"p#", "", "", "p#", "", "", ""},
      {"a:b:c", "a", "", "b:c", "", "", ""},
      {"https://host", "https", "host", "", "", "", ""},
      {"//h?q", "", "h", "", "", "q", ""},
      // The first kind of delimiter found decides: '/' beats an earlier '?'.
      {"//h?q/r", "", "h?q", "/r", "", "", ""},
      {"//h#", "", "h", "#", "", "", ""},
      {"rel/path;p?q#frag", "", "", "rel/path", "p", "q", "frag"},
      {"", "", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    // A const object, which proves every accessor is callable without building the query pairs.
    const ParsedUrl url(c.url);
    EXPECT_EQ(url.url(), c.url);
    EXPECT_EQ(url.scheme(), c.scheme) << c.url;
    EXPECT_EQ(url.authority(), c.authority) << c.url;
    EXPECT_EQ(url.path(), c.path) << c.url;
    EXPECT_EQ(url.params(), c.params) << c.url;
    EXPECT_EQ(url.query(), c.query) << c.url;
    EXPECT_EQ(url.fragment(), c.fragment) << c.url;
  }
}

TEST(ParsedUrlTest, QuerySplit) {
  const std::pair<std::string, Pairs> cases[] = {
      {"?a=1&&b", {{"a", "1"}, {"", ""}, {"b", ""}}},
      {"?a=1&", {{"a", "1"}}},
      {"?&a", {{"", ""}, {"a", ""}}},
      {"?k%20=v%20w=x", {{"k%20", "v w=x"}}},
      {"", {}},
  };
  // "?a=1&" drops the empty piece after the final '&' while "?&a" keeps the leading empty one;
  // "k%20" stays escaped as a key, and its value is cut only at the first '='.
  for (const auto& [url, pairs] : cases) {
    ParsedUrl parsed(url);
    EXPECT_EQ(parsed.SplitQuery(), pairs) << url;
    EXPECT_EQ(parsed.SplitQuery(), pairs) << url;  // stored, not redone
    EXPECT_TRUE(parsed.IsValid());
  }
}

TEST(ParsedUrlTest, GetQueryParameterAndValidity) {
  ParsedUrl url("https://h/p?a=1&b=%41&a=2&bad=%G1");
  std::string value = "stale";
  EXPECT_TRUE(url.GetQueryParameter("a", &value));
  EXPECT_EQ(value, "1");
  EXPECT_TRUE(url.GetQueryParameter("b", &value));
  EXPECT_EQ(value, "A");
  // A value that fails to unescape still counts as found, but yields "".
  EXPECT_TRUE(url.GetQueryParameter("bad", &value));  // still present
  EXPECT_EQ(value, "");
  // A miss also clears the value left behind by the previous lookup.
  EXPECT_FALSE(url.GetQueryParameter("missing", &value));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(url.IsValid());

  ParsedUrl lazy("?x=%G1");
  // IsValid is called before any query lookup here, so it must build the pairs on its own.
  EXPECT_FALSE(lazy.IsValid());  // IsValid splits the query itself
}

TEST(JoinTest, JoinUrlPathAndJoinIf) {
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"a/", "/b"}, "a/b"}, {{"a", "b"}, "a/b"}, {{"a/", "b"}, "a/b"},
      {{"a", "/b"}, "a/b"},  {{"", "b"}, "b"},    {{"a", ""}, "a"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(JoinUrlPath(input.first, input.second), expected);
  }
  EXPECT_EQ(JoinIf(true, "a", "b"), "ab");
  EXPECT_EQ(JoinIf(false, "a", "b"), "");
}

// An empty result means the reference climbed above the root, as "../../../g" does against both
// bases; "g:h" holds a ':' and comes back untouched.
TEST(ResolveTest, Cases) {
  struct Case {
    const char* base;
    const char* relative;
    const char* expected;
  } cases[] = {
      {"//a/b/c/d", "g", "//a/b/c/g"},
      {"//a/b/c/d", "../g", "//a/b/g"},
      {"//a/b/c/d", "./g", "//a/b/c/g"},
      {"//a/b/c/d", "/g", "//a/g"},
      {"//a/b/c/d", "//x/y", "//x/y"},
      {"//a/b/c", "../../../g", ""},
      {"http://a/b/c/d;p?q#f", "g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"http://a/b/c/d;p?q#f", "?y", "http://a/b/c/d;p?y"},
      {"http://a/b/c/d;p?q#f", "#s", "http://a/b/c/d;p?q#s"},
      {"http://a/b/c/d;p?q#f", ";x", "http://a/b/c/d;x"},
      {"http://a/b/c/d;p?q#f", ".", "http://a/b/c/"},
      {"http://a/b/c/d;p?q#f", "./", "http://a/b/c/"},
      {"http://a/b/c/d;p?q#f", "..", "http://a/b/"},
      {"http://a/b/c/d;p?q#f", "../..", "http://a/"},
      {"http://a/b/c/d;p?q#f", "g/./h", "http://a/b/c/g/h"},
      {"http://a/b/c/d;p?q#f", "g/../h", "http://a/b/c/h"},
      {"http://a/b/c/d;p?q#f", "../../../g", ""},
      {"http://a/b/c/d;p?q#f", "g:h", "g:h"},
      {"http://a/b/c/d;p?q#f", "", "http://a/b/c/d;p?q#f"},
      {"", "g", "g"},
      {"b/c", "../g", "g"},  // no '/' before the climbed segment
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveUrl(c.base, c.relative), c.expected)
        << c.base << " + " << c.relative;
  }
}

}  // namespace
}  // namespace zerin

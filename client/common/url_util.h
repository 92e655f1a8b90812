// URL utilities: percent-escaping, a small parser with lazy query lookup,
// path joining and resolution of relative references.
//
//   std::string url = base + "/bind?token=" + zerin::EscapeUrlComponent(token);
//
//   zerin::ParsedUrl parsed("https://h/p;x?q=1#f");
//   std::string q;
//   if (parsed.GetQueryParameter("q", &q)) ...;    // q == "1"
//
//   zerin::ResolveUrl("//a/b/c/d", "../g");        // "//a/b/g"

#ifndef ZERIN_CLIENT_COMMON_URL_UTIL_H_
#define ZERIN_CLIENT_COMMON_URL_UTIL_H_

#include <string>
#include <utility>
#include <vector>

namespace zerin {

// Escapes the bytes 0x00-0x20 and 0x7F-0xFF, '%', and the reserved
// characters ! # $ & ' ( ) * + , / : ; = ? @ [ ] as "%XX" (upper-case hex).
// Other printable characters, " < > \ ^ ` { | } among them, are copied.
std::string EscapeUrlComponent(const std::string& text);

// Escapes only the bytes 0x00-0x20 and 0x7F-0xFF.
std::string EscapeNonPrintable(const std::string& text);

// Escapes every byte that `should_escape` selects as "%XX".
std::string PercentEscape(const std::string& text,
                          bool (*should_escape)(unsigned char byte));

// Decodes "%XX" sequences (either case); every other character, '+'
// included, is copied. Returns false at the first '%' not followed by two
// hex digits, leaving in `out` what was decoded before it.
bool UnescapeUrlComponent(const std::string& text, std::string* out);

// A URL cut into scheme ":" "//" authority path ";" params "?" query "#"
// fragment. The parts hold no delimiters. Parsing never fails.
class ParsedUrl {
 public:
  using QueryParams = std::vector<std::pair<std::string, std::string>>;

  explicit ParsedUrl(const std::string& url);

  const std::string& url() const { return url_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& authority() const { return authority_; }
  const std::string& path() const { return path_; }
  const std::string& params() const { return params_; }
  const std::string& query() const { return query_; }
  const std::string& fragment() const { return fragment_; }

  // The query as (key, value) pairs in order, computed on first use: pieces
  // between '&' (empty ones included, except after the last '&'), each cut
  // at its first '='; values are unescaped, keys are not.
  const QueryParams& SplitQuery();

  // The value of the first pair whose key is `name`; false (and an empty
  // value) when there is none.
  bool GetQueryParameter(const std::string& name, std::string* value);

  // False once a query value failed to unescape.
  bool IsValid();

 private:
  std::string url_;
  std::string scheme_;
  std::string authority_;
  std::string path_;
  std::string params_;
  std::string query_;
  std::string fragment_;
  QueryParams query_params_;
  bool valid_ = true;
};

// Joins two path pieces with exactly one '/' at the seam; an empty piece
// gives the other.
std::string JoinUrlPath(const std::string& base, const std::string& path);

// Resolves `relative` against `base` (RFC 1808 style). A relative reference
// holding a ':' is returned unchanged; the empty string means the reference
// climbs above the root.
std::string ResolveUrl(const std::string& base, const std::string& relative);

// a + b when `condition` holds, else "".
std::string JoinIf(bool condition, const std::string& a, const std::string& b);

}  // namespace zerin

#endif  // ZERIN_CLIENT_COMMON_URL_UTIL_H_

/*
 * Percent-escapes and unescapes URL text, splits a URL into scheme, authority, path, params, query
 * and fragment, and resolves a relative reference against a base. ParsedUrl peels the parts off a
 * working copy in a fixed order: fragment, scheme, authority, query, then params. What remains is
 * the path. The query is split into name and value pairs lazily, on the first SplitQuery,
 * GetQueryParameter or IsValid call, and a failed unescape there is what marks the URL invalid.
 * ResolveUrl rebuilds a string from two parsed URLs and removes dot segments from merged paths.
 */
#include "client/common/url_util.h"

namespace zerin {
namespace {

bool IsComponentEscaped(unsigned char c) {
  // Control characters, space and bytes from 0x7F up are escaped along with the listed delimiters;
  // everything else, letters and digits included, passes through.
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

bool IsNonPrintable(unsigned char c) { return c <= 0x20 || c >= 0x7F; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // -1 marks a non-hex character, which UnescapeUrlComponent treats as a malformed escape.
  return -1;
}

bool StartsWith(const std::string& text, const char* prefix) {
  // A text shorter than the prefix compares unequal, since compare then checks the whole prefix
  // against fewer characters.
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t n = std::char_traits<char>::length(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// ";" params "?" query "#" fragment, each only when not empty.
std::string Tail(const ParsedUrl& url) {
  std::string tail;
  if (!url.params().empty()) tail += ";" + url.params();
  if (!url.query().empty()) tail += "?" + url.query();
  if (!url.fragment().empty()) tail += "#" + url.fragment();
  return tail;
}

std::string FragmentPart(const ParsedUrl& url) {
  return url.fragment().empty() ? std::string() : "#" + url.fragment();
}

// Removes "." and ".." segments from a merged path. Returns false when a
// ".." climbs above the root, which empties the whole resolution.
bool RemoveDotSegments(std::string* path) {
  // Searching from the start after each replacement also collapses chains such as "/././" to "/".
  for (size_t at; (at = path->find("/./")) != std::string::npos;) {
    path->replace(at, 3, "/");
  }
  // A lone "." empties the path; a trailing "/." keeps its slash, so "a/." becomes "a/".
  if (*path == ".") {
    path->clear();
  } else if (EndsWith(*path, "/.")) {
    path->pop_back();
  }
  size_t from = 0;
  // A "/../" needs at least four characters. For example, in "/a/b/../c" it is found at 4 and the
  // previous slash at 2; erasing "/b/.." leaves "/a/c", and the next search starts at that slash.
  while (path->size() > 3) {
    const size_t at = path->find("/../", from);
    if (at == std::string::npos) break;
    // A "/../" at the very start has no segment before it to remove.
    if (at == 0) return false;
    const size_t segment = path->rfind('/', at - 1);
    if (segment == std::string::npos) {
      // A first segment without a leading '/' ("a/../b"): drop it and its
      // "/../", leaving the path relative.
      path->erase(0, at + 4);
      from = 0;
    } else {
      path->erase(segment, at + 3 - segment);
      from = segment;
    }
  }
  // A trailing ".." drops the segment before it but keeps that segment's leading slash: "/a/b/.."
  // becomes "/a/", while "/.." and "a/.." become empty.
  if (EndsWith(*path, "/..")) {
    const size_t dots = path->size() - 3;
    const size_t segment =
        dots == 0 ? std::string::npos : path->rfind('/', dots - 1);
    if (segment == std::string::npos) {
      path->clear();
    } else {
      path->erase(segment + 1);
    }
  }
  return true;
}

}  // namespace

std::string PercentEscape(const std::string& text,
                          bool (*should_escape)(unsigned char byte)) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char byte = static_cast<unsigned char>(ch);
    if (should_escape(byte)) {
      out += '%';
      // Each escaped byte becomes two uppercase hex digits: a space gives "%20" and byte 0xE9
      // gives "%E9".
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string EscapeUrlComponent(const std::string& text) {
  return PercentEscape(text, IsComponentEscaped);
}

std::string EscapeNonPrintable(const std::string& text) {
  return PercentEscape(text, IsNonPrintable);
}

bool UnescapeUrlComponent(const std::string& text, std::string* out) {
  // On failure, out keeps whatever was decoded before the bad escape.
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    // A '%' needs two more characters, so "%4" at the end fails.
    if (i + 2 >= text.size()) return false;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    *out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

ParsedUrl::ParsedUrl(const std::string& url) : url_(url), path_(url) {
  // path_ starts as the whole URL, and each step erases what it takes, leaving the path.
  std::string& rest = path_;
  const size_t hash = rest.find('#');
  // A '#' at the very end is not split off and stays in the remaining text.
  if (hash != std::string::npos && hash + 1 < rest.size()) {
    fragment_ = rest.substr(hash + 1);
    rest.erase(hash);
  }
  // The first colon anywhere in the remaining text ends the scheme.
  const size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    scheme_ = rest.substr(0, colon);
    rest.erase(0, colon + 1);
  }
  if (StartsWith(rest, "//")) {
    // The first kind of delimiter found decides, not the earliest one.
    size_t end = std::string::npos;
    // Searching from index 3 keeps at least one authority character. In "//h?q/x" the '/' ends the
    // authority, giving "h?q".
    for (char delimiter : {'/', ';', '?', '#'}) {
      end = rest.find(delimiter, 3);
      if (end != std::string::npos) break;
    }
    if (end != std::string::npos) {
      authority_ = rest.substr(2, end - 2);
      rest.erase(0, end);
    } else {
      authority_ = rest.substr(2);
      rest.clear();
    }
  }
  const size_t question = rest.find('?');
  if (question != std::string::npos) {
    query_ = rest.substr(question + 1);
    rest.erase(question);
  }
  // Params are taken only from what precedes the query, so a ';' inside the query stays there.
  const size_t semicolon = rest.find(';');
  if (semicolon != std::string::npos) {
    params_ = rest.substr(semicolon + 1);
    rest.erase(semicolon);
  }
}

const ParsedUrl::QueryParams& ParsedUrl::SplitQuery() {
  // The split runs once and later calls return the same vector; an empty query gives an empty
  // result every time.
  if (!query_params_.empty() || query_.empty()) return query_params_;
  size_t start = 0;
  while (true) {
    const size_t amp = query_.find('&', start);
    const bool last = amp == std::string::npos;
    const std::string piece =
        query_.substr(start, last ? std::string::npos : amp - start);
    // A trailing '&' adds no pair, but an empty piece between two '&' adds an empty name and
    // value: "a=1&&b" gives (a,1), (,), (b,).
    if (last && piece.empty()) break;
    const size_t equals = piece.find('=');
    if (equals == std::string::npos) {
      query_params_.emplace_back(piece, std::string());
    } else {
      std::string value;
      // Only values are unescaped. A bad escape marks the URL invalid, but the pair is still
      // stored with the partly decoded value.
      if (!UnescapeUrlComponent(piece.substr(equals + 1), &value)) {
        valid_ = false;
      }
      query_params_.emplace_back(piece.substr(0, equals), std::move(value));
    }
    if (last) break;
    start = amp + 1;
  }
  return query_params_;
}

bool ParsedUrl::GetQueryParameter(const std::string& name,
                                  std::string* value) {
  // The first pair with the name wins; a name without '=' matches with an empty value.
  for (const auto& [key, found] : SplitQuery()) {
    if (key == name) {
      *value = found;
      return true;
    }
  }
  value->clear();
  return false;
}

bool ParsedUrl::IsValid() {
  if (!valid_) return false;
  // Splitting the query is what can clear valid_, so the split runs before the answer is read.
  SplitQuery();
  return valid_;
}

std::string JoinUrlPath(const std::string& base, const std::string& path) {
  if (base.empty()) return path;
  if (path.empty()) return base;
  // Exactly one slash ends up at the join: "a/" + "/b" and "a" + "b" both give "a/b".
  const bool base_slash = base.back() == '/';
  const bool path_slash = path.front() == '/';
  if (base_slash && path_slash) return base + path.substr(1);
  if (base_slash || path_slash) return base + path;
  return base + "/" + path;
}

std::string ResolveUrl(const std::string& base, const std::string& relative) {
  if (base.empty()) return relative;
  if (relative.empty()) return base;
  // Any colon, even one in a path or query, makes the reference come back unchanged.
  if (relative.find(':') != std::string::npos) return relative;

  const ParsedUrl b(base);
  const ParsedUrl r(relative);
  std::string result;
  if (!b.scheme().empty()) result += b.scheme() + ":";
  // A reference with its own authority keeps only the base scheme.
  if (!r.authority().empty()) {
    return result + "//" + r.authority() + r.path() + Tail(r);
  }
  if (!b.authority().empty()) result += "//" + b.authority();

  // An absolute path replaces the base path, params and query.
  if (!r.path().empty() && r.path().front() == '/') {
    return result + r.path() + Tail(r);
  }
  // With no path in the reference, the base path stays, and the base params and query are kept
  // unless the reference gives its own. The fragment only ever comes from the reference.
  if (r.path().empty()) {
    result += b.path();
    if (!r.params().empty()) return result + Tail(r);
    if (!b.params().empty()) result += ";" + b.params();
    if (!r.query().empty()) return result + "?" + r.query() + FragmentPart(r);
    if (!b.query().empty()) result += "?" + b.query();
    return result + FragmentPart(r);
  }

  // The merge takes the base path up to and including its last slash, then the reference: "/a/b"
  // with "../c" gives "/a/../c", which reduces to "/c".
  const size_t slash = b.path().rfind('/');
  std::string path =
      (slash == std::string::npos ? std::string()
                                  : b.path().substr(0, slash + 1)) +
      r.path();
  // A climb above the root returns an empty string: "/a" with "../x" merges to "/../x".
  if (!RemoveDotSegments(&path)) return std::string();
  return result + path + Tail(r);
}

std::string JoinIf(bool condition, const std::string& a,
                   const std::string& b) {
  // When condition is false, the result is empty rather than a.
  return condition ? a + b : std::string();
}

}  // namespace zerin

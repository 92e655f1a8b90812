#include "strings/escaping.h"

#include <cstring>

namespace zerin {
namespace base_logging {

// Only the bare message text is kept, so the list holds exactly the strings ReportError composed;
// with a null vector the entry is discarded.
void AppendToVectorSink::Send(const base::LogEntry& entry) {
  if (messages_ != nullptr) messages_->emplace_back(entry.text_message);
}

}  // namespace base_logging

namespace strings {
namespace {

// Returns 0-15 for a hex digit and -1 for any other byte; callers test for a negative value to end
// a run of digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// Copies src in runs: the bytes since the last member go out in one append, then a backslash and
// the member. For "a,b" with ',' it appends "a", then "\,", then the tail "b".
template <typename IsMember>
void EscapeImpl(absl::string_view src, IsMember is_member, std::string* dest) {
  size_t run = 0;
  for (size_t i = 0; i < src.size(); ++i) {
    if (!is_member(src[i])) continue;
    dest->append(src.data() + run, i - run);
    dest->push_back('\\');
    dest->push_back(src[i]);
    run = i + 1;
  }
  dest->append(src.data() + run, src.size() - run);
}

// A backslash sets pending and the next byte decides. A member is written without the backslash. A
// non-member backslash writes the first backslash and stays pending, so in "\\x" with 'x' the
// second backslash still escapes 'x', giving "\x". Any other byte is written with its backslash.
template <typename IsMember>
void UnescapeImpl(absl::string_view src, IsMember is_member,
                  std::string* dest) {
  bool pending = false;
  for (char c : src) {
    if (!pending) {
      if (c == '\\') {
        pending = true;
      } else {
        dest->push_back(c);
      }
    } else if (is_member(c)) {
      dest->push_back(c);
      pending = false;
    } else {
      dest->push_back('\\');
      if (c != '\\') {
        dest->push_back(c);
        pending = false;
      }
    }
  }
  // A lone backslash at the end is kept, not dropped.
  if (pending) dest->push_back('\\');
}

template <typename IsTarget>
size_t FindImpl(absl::string_view text, IsTarget is_target) {
  const size_t n = text.size();
  size_t answer = absl::string_view::npos;
  if (!is_target('\\')) {
    // Each backslash escapes exactly the byte after it.
    for (size_t i = 0; i < n; ++i) {
      if (text[i] == '\\') {
        // Skips the escaped byte: in "\\," the first backslash hides the second, and the ',' at 2
        // is found.
        ++i;
      } else if (is_target(text[i])) {
        answer = i;
        break;
      }
    }
  } else {
    // A backslash is a target itself: the parity of a run of backslashes
    // decides which byte is escaped.
    bool escaping = false;
    size_t run_start = 0;
    size_t i = 0;
    for (; i < n; ++i) {
      const char c = text[i];
      if (!escaping) {
        if (c == '\\') {
          escaping = true;
          run_start = i;
        } else if (is_target(c)) {
          break;
        }
      } else if (c != '\\') {
        // An odd run leaves its last backslash unescaped, so that backslash escapes c. An escaped
        // target does not end the run, and parity still counts from run_start because each
        // backslash and the byte it escapes add two bytes.
        if ((i - run_start) % 2 == 1) {
          // Escaped by the backslash before it, which is itself unescaped.
          if (!is_target(c)) {
            // A backslash that escapes a non-target is itself unescaped and is the answer: "a\\\b"
            // gives 3.
            answer = i - 1;
            break;
          }
        } else {
          // In an even run every backslash is paired, so c stands unescaped.
          if (is_target(c)) break;
          escaping = false;
        }
      }
    }
    // A break with no answer set stopped on an unescaped target at i.
    if (i < n && answer == absl::string_view::npos) {
      answer = i;
    } else if (i == n && escaping && (n - run_start) % 2 == 1) {
      answer = n - 1;
    }
  }
  return answer >= n ? absl::string_view::npos : answer;
}

// Reports one malformed escape: to the caller's list only, or to the log.
void ReportError(std::vector<std::string>* errors, const std::string& text) {
  // With a null list the sink drops the text. The second ToSink argument is true exactly when
  // there is no list, which is the case the header sends to the log.
  base_logging::AppendToVectorSink sink(errors);
  base::LogMessage(__FILE__, __LINE__, base::ERROR)
          .ToSink(&sink, errors == nullptr)
      << text;
}

// Decodes src[0, length) into dest. No escape decodes to more bytes than it
// occupies, so dest may be src.
size_t UnescapeRange(const char* src, size_t length, char* dest,
                     std::vector<std::string>* errors) {
  const char* p = src;
  const char* const end = src + length;
  char* d = dest;
  // In place, each byte before the first backslash would be copied onto itself, so p and d both
  // jump past them. After that d never overtakes p, because no escape writes more bytes than it
  // reads.
  if (src == dest) {
    // Decoding in place: the text before the first backslash stays put.
    while (p < end && *p != '\\') ++p;
    d = dest + (p - src);
  }
  while (p < end) {
    if (*p != '\\') {
      *d++ = *p++;
      continue;
    }
    // Kept so that messages can quote the escape from its letter through the last byte read.
    const char* escape = p;  // at the backslash
    ++p;
    // A final backslash ends decoding; what was decoded so far stays and is terminated.
    if (p == end) {
      ReportError(errors, "String cannot end with \\: " +
                              std::string(src, length));
      break;
    }
    const char c = *p++;
    switch (c) {
      case 'a': *d++ = '\a'; break;
      case 'b': *d++ = '\b'; break;
      case 'f': *d++ = '\f'; break;
      case 'n': *d++ = '\n'; break;
      case 'r': *d++ = '\r'; break;
      case 't': *d++ = '\t'; break;
      case 'v': *d++ = '\v'; break;
      case '\\': case '?': case '\'': case '"': *d++ = c; break;
      case '0': case '1': case '2': case '3':
      case '4': case '5': case '6': case '7': {
        // At most three octal digits: "\1234" reads 123 ('S') and leaves '4' as text, and "\18"
        // stops at '8'. Three digits reach 0777, so values of 256 and above are refused.
        unsigned value = c - '0';
        int digits = 1;
        while (digits < 3 && p < end && IsOctal(*p)) {
          value = value * 8 + (*p++ - '0');
          ++digits;
        }
        if (value > 0xff) {
          ReportError(errors, "Value of \\" + std::string(escape + 1, p) +
                                  " exceeds 8 bits");
        } else {
          *d++ = static_cast<char>(value);
        }
        break;
      }
      case 'x': case 'X': {
        if (p == end) {
          ReportError(errors, "String cannot end with \\x");
          break;
        }
        if (HexValue(*p) < 0) {
          // The byte is read again as ordinary text.
          ReportError(errors,
                      std::string("\\x cannot be followed by a non-hex digit: \\") +
                          c + *p);
          break;
        }
        unsigned value = 0;
        // Leading zeros cost nothing: "\x00041" gives 0x41. Growth only from at most 0xff keeps
        // value below 0x1000, and once it is above 0xff it stays there.
        while (p < end && HexValue(*p) >= 0) {
          // Stop growing once out of range: any number of digits may follow.
          if (value <= 0xff) value = value * 16 + HexValue(*p);
          ++p;
        }
        if (value > 0xff) {
          ReportError(errors, "Value of \\" + std::string(escape + 1, p) +
                                  " exceeds 8 bits");
        } else {
          *d++ = static_cast<char>(value);
        }
        break;
      }
      case 'u': case 'U': {
        const int want = c == 'u' ? 4 : 8;
        uint32_t value = 0;
        int digits = 0;
        bool too_large = false;
        while (digits < want && p < end && HexValue(*p) >= 0) {
          value = value * 16 + HexValue(*p++);
          ++digits;
          // Stops at the first digit that passes 0x10FFFF, and later digits are left as text:
          // "\UFFFFFFFF" passes the limit at the sixth F (0xFFFFFF), and "FF" is copied.
          if (value > 0x10ffff) {
            too_large = true;
            break;
          }
        }
        const std::string seen(escape + 1, p);
        if (too_large) {
          ReportError(errors, "Value of \\" + seen +
                                  " exceeds Unicode limit (0x10FFFF)");
        } else if (digits < want) {
          ReportError(errors, std::string("\\") + c + " must be followed by " +
                                  (c == 'u' ? "4" : "8") +
                                  " hex digits: \\" + seen);
        } else if (value >= 0xd800 && value <= 0xdfff) {
          ReportError(errors, "surrogate character (0xD800-DFFF): \\" + seen);
        } else {
          d += EncodeUtf8Char(d, value);
        }
        break;
      }
      // Like every error branch, this writes nothing, so "\q" leaves no bytes in the output.
      default:
        ReportError(errors, std::string("Unknown escape sequence: \\") + c);
        break;
    }
  }
  *d = '\0';
  // The terminator is written but not counted, so dest needs length + 1 bytes even when the output
  // is empty.
  return static_cast<size_t>(d - dest);
}

}  // namespace

// Widening to unsigned char sends bytes 0x80-0xff to the upper two words of the bitmap instead of
// giving negative values.
ByteSet::ByteSet(absl::string_view members) {
  for (char c : members) Add(static_cast<unsigned char>(c));
}

void BackslashEscapeChar(absl::string_view src, char c, std::string* dest) {
  EscapeImpl(src, [c](char b) { return b == c; }, dest);
}

void BackslashEscapeSet(absl::string_view src, const ByteSet& set,
                        std::string* dest) {
  EscapeImpl(
      src, [&set](char b) { return set.Contains(static_cast<unsigned char>(b)); },
      dest);
}

void BackslashEscape(absl::string_view src, const ByteSet& set,
                     std::string* dest) {
  // Identical to BackslashEscapeSet.
  BackslashEscapeSet(src, set, dest);
}

void BackslashUnescapeChar(absl::string_view src, char c, std::string* dest) {
  UnescapeImpl(src, [c](char b) { return b == c; }, dest);
}

void BackslashUnescapeSet(absl::string_view src, const ByteSet& set,
                          std::string* dest) {
  UnescapeImpl(
      src, [&set](char b) { return set.Contains(static_cast<unsigned char>(b)); },
      dest);
}

void BackslashUnescape(absl::string_view src, const ByteSet& set,
                       std::string* dest) {
  BackslashUnescapeSet(src, set, dest);
}

size_t FindUnescapedChar(absl::string_view text, char c) {
  return FindImpl(text, [c](char b) { return b == c; });
}

size_t FindUnescapedInSet(absl::string_view text, const ByteSet& set) {
  return FindImpl(
      text, [&set](char b) { return set.Contains(static_cast<unsigned char>(b)); });
}

size_t FindUnescaped(absl::string_view text, const ByteSet& set) {
  return FindUnescapedInSet(text, set);
}

size_t UnescapeCStyleBuffer(const char* source, char* dest,
                            std::vector<std::string>* errors) {
  // strlen stops at the first zero byte, so nothing after it is decoded; UnescapeCStyle passes the
  // full size instead.
  return UnescapeRange(source, std::strlen(source), dest, errors);
}

size_t UnescapeCStyleBuffer(const char* source, char* dest) {
  return UnescapeCStyleBuffer(source, dest, nullptr);
}

void UnescapeCStyle(const std::string& source, std::string* dest,
                    std::vector<std::string>* errors) {
  CHECK_NOTNULL(dest);
  // The whole source, zero bytes included: a std::string may hold them and
  // its tail must not be dropped.
  std::string out(source.size() + 1, '\0');
  // The extra byte takes the terminator UnescapeRange writes, and the resize keeps only the
  // decoded bytes. dest is assigned only afterwards, so source may be *dest.
  out.resize(UnescapeRange(source.data(), source.size(), &out[0], errors));
  *dest = std::move(out);
}

void UnescapeCStyle(const std::string& source, std::string* dest) {
  UnescapeCStyle(source, dest, nullptr);
}

std::string UnescapeCStyleCopy(const std::string& source) {
  std::string result;
  UnescapeCStyle(source, &result, nullptr);
  return result;
}

// The length follows the range: below 0x80 one byte, below 0x800 two, above 0xFFFF four, and three
// otherwise. For 0xE9: 0xC0|(0xE9>>6) = 0xC3, and 0x80|0x29 = 0xA9.
size_t EncodeUtf8Char(char* dest, uint32_t code_point) {
  if (code_point < 0x80) {
    dest[0] = static_cast<char>(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    dest[0] = static_cast<char>(0xc0 | (code_point >> 6));
    dest[1] = static_cast<char>(0x80 | (code_point & 0x3f));
    return 2;
  }
  // Tested before the three-byte case so that 0x10000 and above take four bytes.
  if (code_point > 0xffff) {
    dest[0] = static_cast<char>(0xf0 | (code_point >> 18));
    dest[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
    dest[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
    dest[3] = static_cast<char>(0x80 | (code_point & 0x3f));
    return 4;
  }
  dest[0] = static_cast<char>(0xe0 | (code_point >> 12));
  dest[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
  dest[2] = static_cast<char>(0x80 | (code_point & 0x3f));
  return 3;
}

}  // namespace strings
}  // namespace zerin

// Backslash escaping of chosen characters, the search for the first
// character that no backslash protects, and decoding of C-style escape
// sequences (octal, hexadecimal, named control characters, and \u / \U
// written out as UTF-8).
//
// Decoding never stops at a malformed escape (except a final backslash): each
// one is reported as one message and skipped. The messages go to the error
// list when the caller passes one (and are then not logged), else to the log
// at ERROR severity.

#ifndef STRINGS_ESCAPING_H_
#define STRINGS_ESCAPING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "base/logging.h"

namespace zerin {
namespace base_logging {

// A sink that appends each message's text (no prefix, no newline) to a
// vector the caller owns; with a null vector it drops them.
class AppendToVectorSink : public base::LogSink {
 public:
  explicit AppendToVectorSink(std::vector<std::string>* messages)
      : messages_(messages) {}
  void Send(const base::LogEntry& entry) override;
  void Flush() override {}

 private:
  std::vector<std::string>* messages_;
};

}  // namespace base_logging

namespace strings {

// A set of byte values.
class ByteSet {
 public:
  ByteSet() = default;
  // The set of the bytes of `members`.
  explicit ByteSet(absl::string_view members);

  void Add(unsigned char c) { bits_[c >> 6] |= uint64_t{1} << (c & 63); }
  bool Contains(unsigned char c) const {
    return (bits_[c >> 6] >> (c & 63)) & 1;
  }

 private:
  uint64_t bits_[4] = {0, 0, 0, 0};
};

// Appends `src` to *dest with a '\' before every `c` (or member of `set`).
// A '\' in `src` is escaped only when it is `c` or a member itself.
void BackslashEscapeChar(absl::string_view src, char c, std::string* dest);
void BackslashEscapeSet(absl::string_view src, const ByteSet& set,
                        std::string* dest);
void BackslashEscape(absl::string_view src, const ByteSet& set,
                     std::string* dest);

// Appends `src` to *dest, dropping a '\' that stands directly before `c` (or a
// member of `set`). Other backslashes are kept, and a backslash pair does not
// protect what follows unless '\' is `c` or a member.
void BackslashUnescapeChar(absl::string_view src, char c, std::string* dest);
void BackslashUnescapeSet(absl::string_view src, const ByteSet& set,
                          std::string* dest);
void BackslashUnescape(absl::string_view src, const ByteSet& set,
                       std::string* dest);

// The position of the first `c` (or member of `set`) that no backslash
// escapes, or absl::string_view::npos.
size_t FindUnescapedChar(absl::string_view text, char c);
size_t FindUnescapedInSet(absl::string_view text, const ByteSet& set);
size_t FindUnescaped(absl::string_view text, const ByteSet& set);

// Decodes the terminated `source` into `dest`, which holds at least
// strlen(source) + 1 bytes and may be `source` itself. Returns the number of
// bytes written; `dest` is terminated. Errors go to *errors when non-null.
size_t UnescapeCStyleBuffer(const char* source, char* dest,
                            std::vector<std::string>* errors);
size_t UnescapeCStyleBuffer(const char* source, char* dest);

// Decodes all of `source`, zero bytes included, into *dest (which must not be
// null). Errors go to *errors when non-null.
void UnescapeCStyle(const std::string& source, std::string* dest,
                    std::vector<std::string>* errors);
void UnescapeCStyle(const std::string& source, std::string* dest);
// The decoded copy; errors are logged.
std::string UnescapeCStyleCopy(const std::string& source);

// Writes the UTF-8 form of `code_point` (1 to 4 bytes) into `dest`, which
// holds at least 4 bytes, and returns its length. Checks nothing: callers
// pass code points up to 0x10FFFF.
size_t EncodeUtf8Char(char* dest, uint32_t code_point);

}  // namespace strings
}  // namespace zerin

#endif  // STRINGS_ESCAPING_H_

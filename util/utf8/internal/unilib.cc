/*
 * UTF-8 checks, repairs, single-character decoding and encoding, escaping to ASCII, and case and
 * width conversions driven by state tables. The escaping, case and width entry points (but not the
 * bare runs) first pass their source through CheckedSource. CheckedSource logs invalid input and
 * substitutes a copy of the same length in which each bad byte is a space, so the counts reported
 * to callers still line up with the callers' bytes. Buffer forms run one conversion into the
 * caller's buffer and report bytes read and written. String forms walk the text piece by piece,
 * because the runs count in int; they append each output and grow a scratch buffer whenever a run
 * reports kExitOutputFull.
 */
#include "util/utf8/internal/unilib.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "absl/strings/cord.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "base/logging.h"
#include "util/utf8/internal/unilib_tables.h"
#include "util/utf8/internal/utf8statetable.h"

namespace zerin {
namespace utf8 {
namespace {

// A byte of the form 10xxxxxx, which can only follow a lead byte.
inline bool IsContinuation(uint8_t c) { return (c & 0xC0) == 0x80; }

// Sequence length by the high four bits of a lead byte (continuation bytes
// count as 1).
inline int SequenceLength(uint8_t lead) {
  static constexpr uint8_t kLength[16] = {1, 1, 1, 1, 1, 1, 1, 1,
                                          1, 1, 1, 1, 2, 2, 3, 4};
  return kLength[lead >> 4];
}

// memcpy reads four bytes at any alignment. The callers test the bits of every byte alike, so the
// machine's byte order does not change their result.
inline uint32_t LoadWord(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof(w));
  return w;
}

// A byte buffer on the stack up to 256 bytes, on the heap beyond.
class ScratchBuffer {
 public:
  explicit ScratchBuffer(size_t size) { Resize(size); }
  // Earlier contents are not kept: a heap block is replaced, and a small size switches back to
  // stack_, so callers refill the buffer after each Resize.
  void Resize(size_t size) {
    size_ = size;
    if (size_ > sizeof(stack_)) {
      heap_.reset(new char[size_]);
      data_ = heap_.get();
    } else {
      data_ = stack_;
    }
  }
  char* data() { return data_; }
  size_t size() const { return size_; }

 private:
  char stack_[256];
  std::unique_ptr<char[]> heap_;
  char* data_ = stack_;
  size_t size_ = 0;
};

// The largest output buffer handed to the conversion runs, which count in
// 32 bits.
constexpr size_t kMaxRunBuffer = static_cast<size_t>(INT32_MAX);

// A conversion buffer grown by half, within what the runs can count.
inline size_t GrownBufferSize(size_t size) {
  // For example, 100 becomes 151. The +1 still grows a buffer of size 0 or 1, and the cap keeps
  // the size within int.
  return std::min(size + size / 2 + 1, kMaxRunBuffer);
}

// The capacity a buffer form may use. In place, the output must not run
// ahead of the source bytes still to be read: a growing replacement then
// stops with 239 rather than overwrite them.
inline int UsableCapacity(absl::string_view source, const char* out,
                          int capacity) {
  // For example, converting 10 bytes in place with capacity 50 gives a capacity of 10, so the
  // output never reaches past the source's own bytes. A separate buffer keeps the caller's
  // capacity.
  if (out == source.data() && static_cast<size_t>(std::max(capacity, 0)) > source.size()) {
    return static_cast<int>(source.size());
  }
  return capacity;
}

// Bad input is shown in the log only up to this many bytes: the text may be
// user data of any length.
constexpr int kMaxLoggedBytes = 256;

void LogInvalidUtf8(const char* src, size_t length) {
  // Only the first 256 bytes are hex-escaped into the message; when more were cut, the total is
  // appended, as in "... (1000 bytes)".
  const absl::string_view shown(
      src, std::min(length, static_cast<size_t>(kMaxLoggedBytes)));
  std::string message = absl::StrCat("Invalid UTF-8: ", absl::CHexEscape(shown));
  if (length > kMaxLoggedBytes) {
    absl::StrAppend(&message, "... (", length, " bytes)");
  }
  LOG(ERROR) << message;
}

size_t ValidPrefix(int (*prefix_of)(const char*, int), absl::string_view text);
void RepairFrom(int (*prefix_of)(const char*, int), char* text, size_t length,
                size_t from, char replace_char);

// The source of an escaping or conversion routine: the caller's bytes when
// they are well-formed, else a logged and repaired copy (bad bytes become
// spaces, so every position keeps its meaning).
class CheckedSource {
 public:
  explicit CheckedSource(absl::string_view src) : text_(src), copy_(0) {
    const size_t prefix = ValidPrefix(StructurallyValidPrefixLength, src);
    // Valid input is used in place at no cost; only bad input is logged and copied.
    if (prefix != src.size()) {
      LogInvalidUtf8(src.data(), src.size());
      copy_.Resize(src.size());
      std::memcpy(copy_.data(), src.data(), src.size());
      // Repair restarts at the valid prefix, since nothing before it changes. The copy has the
      // caller's length, so positions and byte counts taken from it hold for the caller's text.
      RepairFrom(StructurallyValidPrefixLength, copy_.data(), src.size(), prefix,
                 ' ');
      text_ = absl::string_view(copy_.data(), src.size());
    }
  }
  // The pointer-and-length forms; a negative length is an empty source.
  CheckedSource(const char* src, int length)
      : CheckedSource(absl::string_view(src, std::max(length, 0))) {}
  const char* data() const { return text_.data(); }
  // Only for sources given with a 32-bit length.
  int length() const { return static_cast<int>(text_.size()); }
  absl::string_view view() const { return text_; }

 private:
  absl::string_view text_;
  ScratchBuffer copy_;
};

// The longest prefix of `text`, of any length, that `prefix_of` accepts,
// found piece by piece.
size_t ValidPrefix(int (*prefix_of)(const char*, int), absl::string_view text) {
  // prefix_of takes an int length, so the text is offered in internal::PieceLength pieces. A piece
  // accepted whole moves on to the next, and the first shortfall ends the scan. The result is the
  // offset of the first rejected byte, or the size when every byte is accepted.
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t piece = internal::PieceLength(text.data() + pos, text.size() - pos);
    const size_t prefix =
        static_cast<size_t>(prefix_of(text.data() + pos, static_cast<int>(piece)));
    pos += prefix;
    if (prefix < piece) break;
  }
  return pos;
}

// Overwrites, from position `from` on, the byte at each stop of `prefix_of`
// with `replace_char`, until the whole text is accepted.
void RepairFrom(int (*prefix_of)(const char*, int), char* text, size_t length,
                size_t from, char replace_char) {
  // Each pass skips the accepted bytes, overwrites the one byte where acceptance stopped, and
  // resumes after it. Repairing ab\xFFc from 0: 2 bytes are accepted, the byte at 2 is replaced,
  // then "c" is accepted and pos reaches 4. The length does not change.
  size_t pos = from;
  while (pos < length) {
    pos += ValidPrefix(prefix_of, absl::string_view(text + pos, length - pos));
    if (pos >= length) break;
    text[pos++] = replace_char;
  }
}

// The length up to the end of the last whole character.
size_t WholePrefix(const uint8_t* p, size_t length) {
  // Walks back over the trailing continuation bytes to the last lead, and keeps that lead's
  // character only if all the bytes it calls for are present. For 'a' E2 82 (length 3), the walk
  // stops at index 1; E2 leads three bytes but only 2 are present, so the result is 1. A text of
  // continuation bytes only gives 0.
  if (length == 0) return 0;
  if (p[length - 1] < 0x80) return length;
  size_t lead = length;  // one past the last byte that is no continuation byte
  while (lead > 0 && IsContinuation(p[lead - 1])) --lead;
  if (lead == 0) return 0;
  --lead;
  const size_t n = static_cast<size_t>(SequenceLength(p[lead]));
  if (length - lead < n) return lead;
  return lead + n;
}

}  // namespace

// ---- Checks.

int StructurallyValidPrefixLength(const char* text, int length) {
  // The count of leading bytes that the structural table accepts.
  int consumed = 0;
  StateTableScanSkippingAscii(StructurallyValidTable, text, length, &consumed);
  return consumed;
}

bool IsStructurallyValidUtf8(const char* text, int length) {
  // An empty or negative length counts as valid.
  if (length <= 0) return true;
  return StructurallyValidPrefixLength(text, length) == length;
}

bool IsStructurallyValidUtf8(absl::string_view text) {
  // Any length: ValidPrefix splits what one int cannot hold.
  return ValidPrefix(StructurallyValidPrefixLength, text) == text.size();
}

bool IsStructurallyValidUtf8Cord(const absl::Cord& text) {
  // Bytes of a character that a chunk boundary cut (at most 3).
  char carry[8];
  int carried = 0;
  // A chunk boundary may cut a character. Its leading bytes are carried and completed from the
  // next chunk before that chunk is checked on its own.
  for (absl::string_view chunk : text.Chunks()) {
    if (carried > 0) {
      // Complete the cut character with at most 3 bytes of this chunk.
      const int taken = static_cast<int>(std::min<size_t>(3, chunk.size()));
      std::memcpy(carry + carried, chunk.data(), taken);
      const int joined = carried + taken;
      const int prefix = StructurallyValidPrefixLength(carry, joined);
      // Example: a chunk ending E2 82 carries 2 bytes, and a next chunk starting AC 20 adds 2. All
      // 4 are accepted and prefix 4 >= 2, so the first 2 bytes of the new chunk are already
      // checked and are removed.
      if (prefix >= carried) {
        // The cut character is whole; check the chunk after it.
        chunk.remove_prefix(prefix - carried);
        carried = 0;
      } else if (static_cast<size_t>(taken) == chunk.size() && joined - prefix <= 3) {
        // The chunk ended still inside the character.
        carried = joined;
        continue;
      } else {
        // The carried bytes cannot begin a valid character, so the text is invalid.
        return false;
      }
    }
    // A chunk may be of any length.
    const size_t prefix = ValidPrefix(StructurallyValidPrefixLength, chunk);
    const size_t rest = chunk.size() - prefix;
    // More than 3 unaccepted bytes cannot be one cut character, so a bad byte lies inside the
    // chunk.
    if (rest > 3) return false;
    if (rest > 0) {
      std::memcpy(carry, chunk.data() + prefix, rest);
      carried = static_cast<int>(rest);
    }
  }
  // A character still open after the last chunk means the text ends inside it.
  return carried == 0;
}

int InterchangeValidPrefixLength(const char* text, int length) {
  int consumed = 0;
  // Like the structural prefix, but through the interchange table, using StateTableScan rather
  // than the ASCII-skipping scan.
  StateTableScan(InterchangeValidTable, text, length, &consumed);
  return consumed;
}

bool IsInterchangeValid(const char* text, int length) {
  if (length <= 0) return true;
  return InterchangeValidPrefixLength(text, length) == length;
}

bool IsInterchangeValid(absl::string_view text) {
  return ValidPrefix(InterchangeValidPrefixLength, text) == text.size();
}

bool IsInterchangeValidCodePoint(int32_t c) {
  // Values below 0x100 are checked against the table. Beyond that, surrogates, values past
  // 0x10FFFF, U+FDD0 to U+FDEF and any value whose low 16 bits are FFFE or FFFF are rejected:
  // 0x1FFFF & 0xFFFE is 0xFFFE, so 0x1FFFF gives false.
  if (c < 0) return false;
  if (c < 0x100) return InterchangeValidLatin1Table[c] != 0;
  if (c <= 0xD7FF) return true;
  if (c < 0xE000 || c > 0x10FFFF) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  return (c & 0xFFFE) != 0xFFFE;
}

bool IsInterchangeValidLatin1(const char* text, int length) {
  // Checks byte by byte against the Latin-1 table; a length of 0 or less checks nothing and gives
  // true.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  for (int i = 0; i < length; ++i) {
    if (InterchangeValidLatin1Table[p[i]] == 0) return false;
  }
  return true;
}

int InterchangeValid7BitPrefixLength(const char* text, int length) {
  // Returns the index of the first byte that the 7-bit table marks non-zero, or length if there is
  // none.
  if (length <= 0) return 0;
  const uint8_t* const begin = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* const end = begin + length;
  const uint8_t* p = begin;
  constexpr uint32_t kLow = 0x20202020u, kHigh = 0x01010101u;
  // Screens 8 bytes at a time. Adding 0x01 to each byte turns 0x7F into 0x80, and subtracting 0x20
  // turns 0x10 into 0xF0, so such bytes show a high bit, as bytes from 0x80 up already do. Only
  // groups that show a high bit are looked up byte by byte; a group whose bytes all pass moves on.
  while (end - p >= 8) {
    const uint32_t w0 = LoadWord(p), w1 = LoadWord(p + 4);
    if (((((w0 + kHigh) | (w0 - kLow)) | ((w1 + kHigh) | (w1 - kLow))) &
         0x80808080u) != 0) {
      for (int i = 0; i < 8; ++i) {
        if (InterchangeValid7BitTable[p[i]] != 0) {
          return static_cast<int>(p + i - begin);
        }
      }
    }
    p += 8;
  }
  while (p < end && InterchangeValid7BitTable[*p] == 0) ++p;
  return static_cast<int>(p - begin);
}

bool IsInterchangeValid7Bit(const char* text, int length) {
  if (length <= 0) return true;
  return InterchangeValid7BitPrefixLength(text, length) == length;
}

bool StartsWithScalarValue(const char* text, int length) {
  char32_t c;
  int n;
  // n is 0 when the bytes end inside a character.
  if (length <= 0 || !DecodeUtf8CharValid(text, length, &c, &n) || n == 0) {
    return false;
  }
  // DecodeUtf8Char accepts three-byte surrogate values, so U+D800..U+DFFF are excluded here.
  return c < 0xD800 || (c >= 0xE000 && c <= 0x10FFFF);
}

// ---- Repairs.

namespace {

void CheckReplaceChar(char replace_char) {
  // Only printable ASCII may replace a byte: one byte replaces one byte, and the replacement can
  // start no sequence, so lengths stay as they were.
  CHECK(replace_char >= 0x20 && replace_char <= 0x7E)
      << "replacement byte " << static_cast<int>(replace_char);
}

int Coerce(int (*prefix_of)(const char*, int), const char* src, int src_bytes,
           char replace_char, char* dst, int dst_bytes) {
  // The output is as long as the input, so dst must be at least that large; memmove allows dst to
  // overlap src. A length of 0 or less returns 0 and leaves dst untouched.
  CHECK_GE(dst_bytes, src_bytes);
  CheckReplaceChar(replace_char);
  if (src_bytes <= 0) return std::max(src_bytes, 0);
  if (dst != src) std::memmove(dst, src, src_bytes);
  RepairFrom(prefix_of, dst, static_cast<size_t>(src_bytes), 0, replace_char);
  return src_bytes;
}

}  // namespace

int CoerceToStructurallyValid(const char* src, int src_bytes, char replace_char,
                              char* dst, int dst_bytes) {
  return Coerce(StructurallyValidPrefixLength, src, src_bytes, replace_char, dst,
                dst_bytes);
}

std::string CoerceToStructurallyValidCopy(const char* src, int length,
                                          char replace_char) {
  // Repair keeps the length, so the string is exactly the input's length; a negative length gives
  // an empty string.
  std::string out(std::max(length, 0), '\0');
  CoerceToStructurallyValid(src, length, replace_char, &out[0],
                            static_cast<int>(out.size()));
  return out;
}

void CoerceToStructurallyValidInPlace(std::string* text, char replace_char) {
  // A null or empty string is left alone; otherwise the string's own bytes are repaired from the
  // start, with no copy.
  if (text == nullptr || text->empty()) return;
  CheckReplaceChar(replace_char);
  RepairFrom(StructurallyValidPrefixLength, &(*text)[0], text->size(), 0,
             replace_char);
}

absl::string_view CoerceToStructurallyValidView(absl::string_view text,
                                                std::string* scratch,
                                                char replace_char) {
  // Well-formed text comes back as it is, with no copy. Otherwise the result views *scratch and
  // stays valid only while scratch is unchanged, and repair starts at the first bad byte.
  const size_t prefix = ValidPrefix(StructurallyValidPrefixLength, text);
  if (prefix == text.size()) return text;
  CheckReplaceChar(replace_char);
  scratch->assign(text.data(), text.size());
  RepairFrom(StructurallyValidPrefixLength, &(*scratch)[0], scratch->size(),
             prefix, replace_char);
  return *scratch;
}

int CoerceToInterchangeValid(const char* src, int src_bytes, char replace_char,
                             char* dst, int dst_bytes) {
  return Coerce(InterchangeValidPrefixLength, src, src_bytes, replace_char, dst,
                dst_bytes);
}

std::string CoerceToInterchangeValidCopy(const char* src, int length,
                                         char replace_char) {
  std::string out(std::max(length, 0), '\0');
  CoerceToInterchangeValid(src, length, replace_char, &out[0],
                           static_cast<int>(out.size()));
  return out;
}

void CoerceToInterchangeValidInPlace(std::string* text, char replace_char) {
  if (text == nullptr || text->empty()) return;
  CheckReplaceChar(replace_char);
  RepairFrom(InterchangeValidPrefixLength, &(*text)[0], text->size(), 0,
             replace_char);
}

// ---- Single characters and trimming.

int DecodeUtf8Char(char32_t* c, const char* bytes, int length) {
  // Returns 0 when the bytes end before the character does, 1 for a bad byte (with *c left as
  // kUnicodeReplacementChar), and otherwise the character's length. Overlong forms count as bad:
  // C0 80 gives v = 0, which is below 0x80, so the result is 1.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  *c = kUnicodeReplacementChar;
  if (length <= 0) return 0;
  const uint8_t b0 = p[0];
  if (b0 < 0x80) {
    *c = b0;
    return 1;
  }
  if (length < 2) return 0;
  // A lead with no continuation byte after it is one bad byte, whatever the lead.
  if (!IsContinuation(p[1])) return 1;
  if (b0 >= 0xC0 && b0 <= 0xDF) {
    const char32_t v = ((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    if (v < 0x80) return 1;
    *c = v;
    return 2;
  }
  // A continuation byte in lead position.
  if (b0 < 0xC0) return 1;
  if (length < 3) return 0;
  if (!IsContinuation(p[2])) return 1;
  if (b0 <= 0xEF) {
    const char32_t v =
        ((b0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    if (v < 0x800) return 1;
    *c = v;
    return 3;
  }
  if (length < 4) return 0;
  // Leads above 0xF7 begin no sequence.
  if (b0 > 0xF7 || !IsContinuation(p[3])) return 1;
  const char32_t v = ((b0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) |
                     ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  // Rejects overlong four-byte forms and values past U+10FFFF.
  if (v < 0x10000 || v > 0x10FFFF) return 1;
  *c = v;
  return 4;
}

int DecodeUtf8CharUnchecked(char32_t* c, const char* bytes) {
  // A whole character is present by contract: read no further than its lead
  // byte says.
  const int used =
      DecodeUtf8Char(c, bytes, SequenceLength(static_cast<uint8_t>(bytes[0])));
  // A truncated result (0) still advances by one byte, so callers' loops progress.
  return used == 0 ? 1 : used;
}

bool DecodeUtf8CharValid(const char* bytes, int length, char32_t* c,
                         int* char_length) {
  *char_length = DecodeUtf8Char(c, bytes, length);
  // On failure the decoder returns 0 or 1 and leaves kUnicodeReplacementChar, so that value counts
  // as valid only when a three-byte character was read.
  return *c != kUnicodeReplacementChar || *char_length == 3;
}

// buf needs room for 4 bytes. Values from 0x110000 up are written as kUnicodeReplacementChar, and
// surrogates are encoded like any other three-byte value.
int EncodeUtf8CharOrReplacement(char* buf, char32_t c) {
  if (c < 0x80) {
    buf[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c >= 0x110000) c = kUnicodeReplacementChar;
  if (c > 0xFFFF) {
    buf[0] = static_cast<char>(0xF0 | (c >> 18));
    buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
  }
  buf[0] = static_cast<char>(0xE0 | (c >> 12));
  buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  buf[2] = static_cast<char>(0x80 | (c & 0x3F));
  return 3;
}

// Surrogates and values from 0x110000 up count 3.
int Utf8EncodedLength(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c >= 0x10000 && c < 0x110000) return 4;
  return 3;
}

int Utf8LengthOfCodePoints(const char32_t* code_points, int count) {
  int total = 0;
  for (int i = 0; i < count; ++i) total += Utf8EncodedLength(code_points[i]);
  return total;
}

bool HasFullUtf8Char(const char* bytes, int length) {
  // Judges from the lead byte alone and does not check the bytes after it. A lead below 0xE0 needs
  // 2 bytes, below 0xF0 needs 3, and anything else needs 4; lead 0xE3 with 2 bytes gives false.
  if (length <= 0) return false;
  const uint8_t lead = static_cast<uint8_t>(bytes[0]);
  if (lead < 0x80) return true;
  if (length >= 4) return true;
  if (length >= 3) return lead < 0xF0;
  return length >= 2 && lead < 0xE0;
}

int WholeUtf8PrefixLength(const char* bytes, int length) {
  if (length <= 0) return 0;
  return static_cast<int>(
      WholePrefix(reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(length)));
}

void TrimToWholeUtf8Chars(absl::string_view* text) {
  // Drops an unfinished character at the end, then the continuation bytes at the start. For 82 AC
  // 'a' 'b' E2 82, the end loses E2 82, leaving 82 AC a b, and the two leading continuation bytes
  // go, leaving "ab".
  if (text->empty()) return;
  const uint8_t first = static_cast<uint8_t>(text->front());
  const uint8_t last = static_cast<uint8_t>(text->back());
  // Nothing needs trimming when the first byte starts a character and the last byte is ASCII.
  if (!IsContinuation(first) && last < 0x80) return;
  text->remove_suffix(text->size() -
                      WholePrefix(reinterpret_cast<const uint8_t*>(text->data()),
                                  text->size()));
  size_t skip = 0;
  while (skip < text->size() &&
         IsContinuation(static_cast<uint8_t>((*text)[skip]))) {
    ++skip;
  }
  text->remove_prefix(skip);
}

bool SameFirstUtf8Char(absl::string_view a, absl::string_view b) {
  // Compares as many bytes as a's lead byte calls for, cut to a's length; anything after them in b
  // is not examined. An empty a gives false.
  if (a.empty()) return false;
  const size_t n = std::min<size_t>(SequenceLength(static_cast<uint8_t>(a[0])),
                                    a.size());
  if (b.size() < n) return false;
  return std::memcmp(a.data(), b.data(), n) == 0;
}

// ---- Escaping.

namespace {

// Writes the escape of `c` into `out` (room for 10 bytes); returns its length.
int EscapeChar(char32_t c, char* out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  switch (c) {
    case '\n': out[0] = '\\'; out[1] = 'n'; return 2;
    case '\r': out[0] = '\\'; out[1] = 'r'; return 2;
    case '\t': out[0] = '\\'; out[1] = 't'; return 2;
    case '"':
    case '\'':
    case '\\':
      out[0] = '\\';
      out[1] = static_cast<char>(c);
      return 2;
    default:
      break;
  }
  if (c >= 0x20 && c <= 0x7E) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  const int digits = c <= 0xFFFF ? 4 : 8;
  out[0] = '\\';
  out[1] = digits == 4 ? 'u' : 'U';
  for (int i = 0; i < digits; ++i) {
    out[2 + i] = kHex[(c >> (4 * (digits - 1 - i))) & 0xF];
  }
  return 2 + digits;
}

}  // namespace

void EscapeUtf8ToAscii(const char* src, int length, char* out, int capacity,
                       int* bytes_read, int* bytes_written) {
  *bytes_read = 0;
  *bytes_written = 0;
  // The source is repaired first, so the unchecked decoder below reads only whole characters, and
  // bytes_read matches the caller's positions.
  const CheckedSource source(src, length);
  const char* p = source.data();
  const int n = source.length();
  int read = 0, written = 0;
  char escape[10];
  while (read < n && written < capacity) {
    char32_t c;
    const int used = DecodeUtf8CharUnchecked(&c, p + read);
    const int size = EscapeChar(c, escape);
    // An escape that does not fit whole ends the run. No partial escape is written, and bytes_read
    // stops before that character.
    if (size > capacity - written) break;
    std::memcpy(out + written, escape, size);
    written += size;
    read += used;
  }
  *bytes_read = read;
  *bytes_written = written;
}

std::string EscapeUtf8ToAsciiString(absl::string_view src) {
  const CheckedSource source(src);
  const size_t length = source.view().size();
  std::string out;
  // No escape is shorter than the bytes it stands for, so the source length is a lower bound for
  // the output.
  out.reserve(length);
  const char* p = source.data();
  char escape[10];
  for (size_t read = 0; read < length;) {
    char32_t c;
    read += DecodeUtf8CharUnchecked(&c, p + read);
    out.append(escape, EscapeChar(c, escape));
  }
  return out;
}

// ---- Conversion runs.

namespace {

// Whether a run may start at all: the output must be able to take the whole
// source (which also keeps every count within 32 bits).
inline bool FitsCapacity(absl::string_view src, int capacity) {
  return capacity >= 0 && src.size() <= static_cast<size_t>(capacity);
}

}  // namespace

int AsciiLowerRun(absl::string_view src, char* out, int capacity,
                  int* bytes_read, int* bytes_written, int* chars_changed) {
  *bytes_read = 0;
  *bytes_written = 0;
  *chars_changed = 0;
  // Nothing is written unless the whole source fits.
  if (!FitsCapacity(src, capacity)) return kExitOutputFull;
  const int length = static_cast<int>(src.size());
  const uint8_t* const s = reinterpret_cast<const uint8_t*>(src.data());
  uint8_t* const d = reinterpret_cast<uint8_t*>(out);
  int i = 0, changed = 0;
  // Each byte goes through AsciiLowerTable, and the entry 128 further on is added to the change
  // count.
  auto one = [&](int k) {
    const uint8_t b = s[k];
    d[k] = AsciiLowerTable[b];
    changed += AsciiLowerTable[b + 128];
  };
  // Lowers byte by byte until the output address is 4-aligned, stopping at a non-ASCII byte.
  while (i < length && (reinterpret_cast<uintptr_t>(d + i) & 3) != 0 && s[i] < 0x80) {
    one(i++);
  }
  while (length - i >= 4) {
    const uint32_t w = LoadWord(s + i);
    if ((w & 0x80808080u) != 0) break;  // a non-ASCII byte in this group
    if ((w & 0x20202020u) == 0x20202020u) {
      // No upper-case letter has bit 0x20 set.
      std::memcpy(d + i, s + i, 4);
    } else {
      one(i); one(i + 1); one(i + 2); one(i + 3);
    }
    i += 4;
  }
  while (i < length && s[i] < 0x80) one(i++);
  *bytes_read = i;
  *bytes_written = i;
  *chars_changed = changed;
  // Each output byte matches one input byte, so read equals written. Returns kExitDoAgain when 4
  // or more bytes remain unread and kExitDone otherwise, whether or not all bytes were read;
  // CaseRunWithAsciiPath goes by the counts, not by this value.
  return length - i < 4 ? kExitDone : kExitDoAgain;
}

namespace {

// ASCII runs through the fast path, the rest through `table`.
int CaseRunWithAsciiPath(const Utf8StateTable& table, absl::string_view src,
                         char* out, int capacity, EditsRecord* edits,
                         int* bytes_read, int* bytes_written, int* chars_changed) {
  int read = 0, written = 0, changed = 0;
  if (!FitsCapacity(src, capacity)) {
    *bytes_read = *bytes_written = *chars_changed = 0;
    return kExitOutputFull;
  }
  const int length = static_cast<int>(src.size());
  int e = kExitDone;
  // Alternates between two runs: AsciiLowerRun lowers each ASCII stretch, then the table run takes
  // over from the first non-ASCII byte. The loop continues only while the table run returns
  // kExitDoAgain, and the last exit code is returned.
  while (read < length) {
    if (static_cast<uint8_t>(src[read]) < 0x80) {
      int r, w, c;
      e = AsciiLowerRun(src.substr(read), out + written, capacity - written, &r,
                        &w, &c);
      if (e == kExitOutputFull) break;
      if (edits != nullptr && r > 0) edits->addUnchanged(r);
      read += r;
      written += w;
      changed += c;
      if (read == length) {
        e = kExitDone;
        break;
      }
    }
    int r, w, c;
    e = GenericReplace(table, src.data() + read, length - read, out + written,
                       capacity - written, false, edits, &r, &w, &c);
    read += r;
    written += w;
    changed += c;
    if (e != kExitDoAgain) break;
  }
  *bytes_read = read;
  *bytes_written = written;
  *chars_changed = changed;
  return e;
}

}  // namespace

int FoldCaseRun(absl::string_view src, char* out, int capacity, int* bytes_read,
                int* bytes_written, int* chars_changed) {
  return CaseRunWithAsciiPath(FoldTable, src, out, capacity, nullptr, bytes_read,
                              bytes_written, chars_changed);
}

int LowerCaseRun(absl::string_view src, bool plain_lower, bool katakana,
                 char* out, int capacity, EditsRecord* edits, int* bytes_read,
                 int* bytes_written, int* chars_changed) {
  // plain_lower takes precedence over katakana, so the kana table is used only for
  // width-normalizing lowering.
  const Utf8StateTable& table = plain_lower ? LowerTable
                                : katakana  ? LowerWidthKanaTable
                                            : LowerWidthTable;
  return CaseRunWithAsciiPath(table, src, out, capacity, edits, bytes_read,
                              bytes_written, chars_changed);
}

int UpperCaseRun(absl::string_view src, char* out, int capacity, int* bytes_read,
                 int* bytes_written, int* chars_changed) {
  if (!FitsCapacity(src, capacity)) {
    *bytes_read = *bytes_written = *chars_changed = 0;
    return kExitOutputFull;
  }
  // No ASCII path: every byte goes through the upper-case table, and likewise for title case.
  return GenericReplace(UpperTable, src.data(), static_cast<int>(src.size()), out,
                        capacity, false, nullptr, bytes_read, bytes_written,
                        chars_changed);
}

int TitleCaseRun(absl::string_view src, char* out, int capacity, int* bytes_read,
                 int* bytes_written, int* chars_changed) {
  if (!FitsCapacity(src, capacity)) {
    *bytes_read = *bytes_written = *chars_changed = 0;
    return kExitOutputFull;
  }
  return GenericReplace(TitleTable, src.data(), static_cast<int>(src.size()), out,
                        capacity, false, nullptr, bytes_read, bytes_written,
                        chars_changed);
}

// ---- Case conversions.

namespace {

// Records `n` unchanged bytes, in steps an Edits record can count.
void AddUnchangedTail(EditsRecord* edits, size_t n) {
  if (edits == nullptr) return;
  while (n > 0) {
    // addUnchanged takes int32_t, so large tails go in INT32_MAX steps: 5000000000 bytes become
    // 2147483647, 2147483647 and 705032706.
    const size_t step = std::min<size_t>(n, INT32_MAX);
    edits->addUnchanged(static_cast<int32_t>(step));
    n -= step;
  }
}

using CaseRun = int (*)(absl::string_view src, char* out, int capacity,
                        EditsRecord* edits, int* bytes_read, int* bytes_written,
                        int* chars_changed);

// Adapters give every run the CaseRun signature; runs whose tables take no Edits record drop it.
int FoldRun(absl::string_view s, char* o, int c, EditsRecord*, int* r, int* w,
            int* n) {
  return FoldCaseRun(s, o, c, r, w, n);
}
int LowerRun(absl::string_view s, char* o, int c, EditsRecord* e, int* r, int* w,
             int* n) {
  return LowerCaseRun(s, true, false, o, c, e, r, w, n);
}
int LowerWidthRun(absl::string_view s, char* o, int c, EditsRecord* e, int* r,
                  int* w, int* n) {
  return LowerCaseRun(s, false, false, o, c, e, r, w, n);
}
int LowerWidthKanaRun(absl::string_view s, char* o, int c, EditsRecord* e, int* r,
                      int* w, int* n) {
  return LowerCaseRun(s, false, true, o, c, e, r, w, n);
}
int UpperRun(absl::string_view s, char* o, int c, EditsRecord*, int* r, int* w,
             int* n) {
  return UpperCaseRun(s, o, c, r, w, n);
}
int TitleRun(absl::string_view s, char* o, int c, EditsRecord*, int* r, int* w,
             int* n) {
  return TitleCaseRun(s, o, c, r, w, n);
}

void CaseBufferForm(CaseRun run, const char* src, int length, char* out,
                    int capacity, EditsRecord* edits, int* bytes_read,
                    int* bytes_written) {
  const CheckedSource source(src, length);
  int changed = 0;
  // Converts once into the caller's buffer and drops the change count. In place, the capacity is
  // cut to the source length.
  run(source.view(), out, UsableCapacity(source.view(), out, capacity), edits,
      bytes_read, bytes_written, &changed);
}

// Initial buffer sizes of the string forms, for a source of `n` bytes.
size_t FoldBufferSize(size_t n) { return n + n / 16 + 8; }
// For 160 source bytes, the fold size is 178 (160 + 10 + 8), the lower size 192 and the others
// 168. These size only the first buffer, which grows on demand.
size_t LowerBufferSize(size_t n) { return n + 32; }
size_t SmallGrowthBufferSize(size_t n) { return n + 8; }

// Converts into a scratch buffer of `initial_size` bytes (for the first
// piece), appending each output to the result and growing the buffer by half
// whenever it fills. Text longer than a piece is converted piece by piece.
std::string CaseStringForm(CaseRun run, absl::string_view src,
                           size_t (*initial_size)(size_t), EditsRecord* edits) {
  const CheckedSource source(src);
  const absl::string_view text = source.view();
  std::string result;
  result.reserve(text.size());
  // The buffer is sized from the first piece only.
  ScratchBuffer buffer(
      initial_size(internal::PieceLength(text.data(), text.size())));
  size_t done = 0;
  while (done < text.size()) {
    const absl::string_view piece = text.substr(
        done, internal::PieceLength(text.data() + done, text.size() - done));
    int read = 0, written = 0, changed = 0;
    const int e = run(piece, buffer.data(), static_cast<int>(buffer.size()),
                      edits, &read, &written, &changed);
    result.append(buffer.data(), written);
    done += read;
    // Whatever was read is already appended, so the next pass continues from done with a buffer
    // half as large again: 178 becomes 268.
    if (e == kExitOutputFull) {
      buffer.Resize(GrownBufferSize(buffer.size()));
    } else if (static_cast<size_t>(read) < piece.size()) {
      // Well-formed text is always accepted; keep the rest rather than
      // dropping it should a table ever stop.
      AddUnchangedTail(edits, text.size() - done);
      result.append(text.data() + done, text.size() - done);
      break;
    }
  }
  return result;
}

}  // namespace

void FoldCase(const char* src, int length, char* out, int capacity,
              int* bytes_read, int* bytes_written) {
  CaseBufferForm(FoldRun, src, length, out, capacity, nullptr, bytes_read,
                 bytes_written);
}

void ToLowerCase(const char* src, int length, char* out, int capacity,
                 int* bytes_read, int* bytes_written, EditsRecord* edits) {
  CaseBufferForm(LowerRun, src, length, out, capacity, edits, bytes_read,
                 bytes_written);
}

void ToLowerCaseNormalizingWidth(const char* src, int length, bool katakana,
                                 char* out, int capacity, int* bytes_read,
                                 int* bytes_written, EditsRecord* edits) {
  CaseBufferForm(katakana ? LowerWidthKanaRun : LowerWidthRun, src, length, out,
                 capacity, edits, bytes_read, bytes_written);
}

void ToUpperCase(const char* src, int length, char* out, int capacity,
                 int* bytes_read, int* bytes_written) {
  CaseBufferForm(UpperRun, src, length, out, capacity, nullptr, bytes_read,
                 bytes_written);
}

namespace {

// The pointer-and-length forms; a negative length is an empty source.
absl::string_view SourceView(const char* src, int length) {
  return absl::string_view(src, static_cast<size_t>(std::max(length, 0)));
}

}  // namespace

std::string FoldCaseString(absl::string_view src) {
  return CaseStringForm(FoldRun, src, FoldBufferSize, nullptr);
}
std::string FoldCaseString(const char* src, int length) {
  return FoldCaseString(SourceView(src, length));
}

std::string ToLowerCaseString(absl::string_view src) {
  return CaseStringForm(LowerRun, src, LowerBufferSize, nullptr);
}
std::string ToLowerCaseString(const char* src, int length) {
  return ToLowerCaseString(SourceView(src, length));
}

std::string ToLowerCaseNormalizingWidthString(const char* src, int length,
                                              bool katakana, EditsRecord* edits) {
  return CaseStringForm(katakana ? LowerWidthKanaRun : LowerWidthRun,
                        SourceView(src, length), SmallGrowthBufferSize, edits);
}

std::string ToUpperCaseString(absl::string_view src) {
  return CaseStringForm(UpperRun, src, SmallGrowthBufferSize, nullptr);
}
std::string ToUpperCaseString(const char* src, int length) {
  return ToUpperCaseString(SourceView(src, length));
}

std::string ToTitleCaseString(absl::string_view src) {
  return CaseStringForm(TitleRun, src, SmallGrowthBufferSize, nullptr);
}
std::string ToTitleCaseString(const char* src, int length) {
  return ToTitleCaseString(SourceView(src, length));
}

int LowerNormalizeWidthToString(const char* src, int length, std::string* out) {
  out->clear();
  // Checked and repaired first like every conversion: a bad byte must not
  // end the output early.
  const CheckedSource source(src, length);
  const absl::string_view text = source.view();
  // The buffer starts at the first piece's length and grows by half on kExitOutputFull.
  ScratchBuffer buffer(internal::PieceLength(text.data(), text.size()));
  int total_changed = 0;
  size_t done = 0;
  while (done < text.size()) {
    const size_t piece = internal::PieceLength(text.data() + done, text.size() - done);
    int read = 0, written = 0, changed = 0;
    const int e = GenericReplace(LowerWidthKanaTable, text.data() + done,
                                 static_cast<int>(piece), buffer.data(),
                                 static_cast<int>(buffer.size()), false, nullptr,
                                 &read, &written, &changed);
    out->append(buffer.data(), written);
    done += read;
    total_changed += changed;
    if (e == kExitOutputFull) {
      buffer.Resize(GrownBufferSize(buffer.size()));
    } else if (e != kExitDoAgain && static_cast<size_t>(read) < piece) {
      out->append(text.data() + done, text.size() - done);
      break;
    }
  }
  // The sum of the table's change counts over all pieces.
  return total_changed;
}

// ---- Width conversions.

namespace {

// ConvertWithScanAndReplace over text already checked.
void ScanAndReplace(absl::string_view text, char* out, int capacity,
                    bool is_plain_text, int* bytes_read, int* bytes_written,
                    const Utf8StateTable& scan_table,
                    const Utf8StateTable& replace_table) {
  *bytes_read = 0;
  *bytes_written = 0;
  const int length = static_cast<int>(text.size());
  // A capacity below the source length writes nothing and reports 0 read and 0 written.
  if (capacity < length) return;
  int prefix = 0;
  // The scan table measures the leading bytes that need no change. They are copied as they are
  // (skipped when in place), and only the rest goes through the replace table.
  StateTableScan(scan_table, text.data(), length, &prefix);
  if (out != text.data()) std::memcpy(out, text.data(), prefix);
  int read = 0, written = 0, changed = 0;
  GenericReplaceUntilDone(replace_table, text.substr(prefix), out + prefix,
                          capacity - prefix, is_plain_text, nullptr, &read,
                          &written, &changed);
  *bytes_read = prefix + read;
  *bytes_written = prefix + written;
}

}  // namespace

void ConvertWithScanAndReplace(const char* src, int length, char* out,
                               int capacity, bool is_plain_text,
                               int* bytes_read, int* bytes_written,
                               const Utf8StateTable& scan_table,
                               const Utf8StateTable& replace_table) {
  const CheckedSource source(src, length);
  // In place, the capacity is limited to the source length, which is exactly what ScanAndReplace
  // requires.
  ScanAndReplace(source.view(), out, UsableCapacity(source.view(), out, capacity),
                 is_plain_text, bytes_read, bytes_written, scan_table,
                 replace_table);
}

void FullwidthToAscii(const char* src, int length, char* out, int capacity,
                      bool is_plain_text, int* bytes_read, int* bytes_written) {
  ConvertWithScanAndReplace(src, length, out, capacity, is_plain_text, bytes_read,
                            bytes_written, FullwidthAsciiScanTable,
                            FullwidthAsciiTable);
}

void FullwidthAlnumToAscii(const char* src, int length, char* out, int capacity,
                           int* bytes_read, int* bytes_written) {
  ConvertWithScanAndReplace(src, length, out, capacity, true, bytes_read,
                            bytes_written, FullwidthAlnumScanTable,
                            FullwidthAlnumTable);
}

void KatakanaToHalfwidth(const char* src, int length, char* out, int capacity,
                         int* bytes_read, int* bytes_written) {
  ConvertWithScanAndReplace(src, length, out, capacity, true, bytes_read,
                            bytes_written, KanaHalfwidthScanTable,
                            KanaHalfwidthTable);
}

namespace {

// Converts `text` (of a 32-bit length) into a result of its own length, then
// converts what did not fit into buffers of `first_size` bytes, growing by
// doubling, a piece at a time.
std::string WidthStringForm(absl::string_view text, bool is_plain_text,
                            const Utf8StateTable& scan_table,
                            const Utf8StateTable& replace_table,
                            size_t first_size) {
  // The first pass goes into a result as long as the text, which meets ScanAndReplace's capacity
  // rule. Text that shrinks or keeps its size is finished here, and the result is cut to what was
  // written.
  std::string result(text.size(), '\0');
  int read = 0, written = 0;
  ScanAndReplace(text, &result[0], static_cast<int>(result.size()),
                 is_plain_text, &read, &written, scan_table, replace_table);
  result.resize(written);
  size_t done = read;
  size_t size = first_size;
  while (done < text.size()) {
    const absl::string_view rest = text.substr(
        done, internal::PieceLength(text.data() + done, text.size() - done));
    // Each later buffer is at least as large as its piece, doubles after each kExitOutputFull and
    // stays within int: with first_size 32 and a 100-byte piece, 100, then 200.
    size = std::min(std::max(size, rest.size()), kMaxRunBuffer);
    ScratchBuffer buffer(size);
    int r = 0, w = 0, changed = 0;
    const int e = GenericReplaceUntilDone(replace_table, rest, buffer.data(),
                                          static_cast<int>(size), is_plain_text,
                                          nullptr, &r, &w, &changed);
    result.append(buffer.data(), w);
    done += r;
    if (e == kExitOutputFull) {
      size *= 2;
    } else if (static_cast<size_t>(r) < rest.size()) {
      // A run that stops short without filling its buffer leaves the rest of the text appended
      // unconverted.
      result.append(text.data() + done, text.size() - done);
      break;
    }
  }
  return result;
}

}  // namespace

std::string FullwidthToAsciiString(const char* src, int length,
                                   bool is_plain_text) {
  const CheckedSource source(src, length);
  // The later buffers start at twice the text length, but at least 32 bytes; the alnum form starts
  // at the text length and the kana form at twice it.
  return WidthStringForm(source.view(), is_plain_text, FullwidthAsciiScanTable,
                         FullwidthAsciiTable,
                         std::max<size_t>(2 * source.view().size(), 32));
}

std::string FullwidthAlnumToAsciiString(const char* src, int length) {
  const CheckedSource source(src, length);
  return WidthStringForm(source.view(), true, FullwidthAlnumScanTable,
                         FullwidthAlnumTable, source.view().size());
}

std::string KatakanaToHalfwidthString(const char* src, int length) {
  const CheckedSource source(src, length);
  return WidthStringForm(source.view(), true, KanaHalfwidthScanTable,
                         KanaHalfwidthTable, 2 * source.view().size());
}

}  // namespace utf8
}  // namespace zerin

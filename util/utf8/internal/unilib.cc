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

inline bool IsContinuation(uint8_t c) { return (c & 0xC0) == 0x80; }

// Sequence length by the high four bits of a lead byte (continuation bytes
// count as 1).
inline int SequenceLength(uint8_t lead) {
  static constexpr uint8_t kLength[16] = {1, 1, 1, 1, 1, 1, 1, 1,
                                          1, 1, 1, 1, 2, 2, 3, 4};
  return kLength[lead >> 4];
}

inline uint32_t LoadWord(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, sizeof(w));
  return w;
}

// A byte buffer on the stack up to 256 bytes, on the heap beyond.
class ScratchBuffer {
 public:
  explicit ScratchBuffer(int size) { Resize(size); }
  void Resize(int size) {
    size_ = std::max(size, 0);
    if (size_ > static_cast<int>(sizeof(stack_))) {
      heap_.reset(new char[size_]);
      data_ = heap_.get();
    } else {
      data_ = stack_;
    }
  }
  char* data() { return data_; }
  int size() const { return size_; }

 private:
  char stack_[256];
  std::unique_ptr<char[]> heap_;
  char* data_ = stack_;
  int size_ = 0;
};

// Bad input is shown in the log only up to this many bytes: the text may be
// user data of any length.
constexpr int kMaxLoggedBytes = 256;

void LogInvalidUtf8(const char* src, int length) {
  const absl::string_view shown(src, std::min(length, kMaxLoggedBytes));
  std::string message = absl::StrCat("Invalid UTF-8: ", absl::CHexEscape(shown));
  if (length > kMaxLoggedBytes) {
    absl::StrAppend(&message, "... (", length, " bytes)");
  }
  LOG(ERROR) << message;
}

// The source of an escaping or conversion routine: the caller's bytes when
// they are well-formed, else a logged and repaired copy (bad bytes become
// spaces, so every position keeps its meaning).
class CheckedSource {
 public:
  CheckedSource(const char* src, int length)
      : data_(src), length_(std::max(length, 0)), copy_(0) {
    if (!IsStructurallyValidUtf8(src, length_)) {
      LogInvalidUtf8(src, length_);
      copy_.Resize(length_);
      CoerceToStructurallyValid(src, length_, ' ', copy_.data(), length_);
      data_ = copy_.data();
    }
  }
  const char* data() const { return data_; }
  int length() const { return length_; }
  absl::string_view view() const { return absl::string_view(data_, length_); }

 private:
  const char* data_;
  int length_;
  ScratchBuffer copy_;
};

}  // namespace

// ---- Checks.

int StructurallyValidPrefixLength(const char* text, int length) {
  int consumed = 0;
  StateTableScanSkippingAscii(StructurallyValidTable, text, length, &consumed);
  return consumed;
}

bool IsStructurallyValidUtf8(const char* text, int length) {
  if (length <= 0) return true;
  return StructurallyValidPrefixLength(text, length) == length;
}

bool IsStructurallyValidUtf8Cord(const absl::Cord& text) {
  // Bytes of a character that a chunk boundary cut (at most 3).
  char carry[8];
  int carried = 0;
  for (absl::string_view chunk : text.Chunks()) {
    if (carried > 0) {
      // Complete the cut character with at most 3 bytes of this chunk.
      const int taken = std::min<int>(3, static_cast<int>(chunk.size()));
      std::memcpy(carry + carried, chunk.data(), taken);
      const int joined = carried + taken;
      const int prefix = StructurallyValidPrefixLength(carry, joined);
      if (prefix >= carried) {
        // The cut character is whole; check the chunk after it.
        chunk.remove_prefix(prefix - carried);
        carried = 0;
      } else if (taken == static_cast<int>(chunk.size()) && joined - prefix <= 3) {
        // The chunk ended still inside the character.
        carried = joined;
        continue;
      } else {
        return false;
      }
    }
    const int prefix =
        StructurallyValidPrefixLength(chunk.data(), static_cast<int>(chunk.size()));
    const int rest = static_cast<int>(chunk.size()) - prefix;
    if (rest > 3) return false;
    if (rest > 0) {
      std::memcpy(carry, chunk.data() + prefix, rest);
      carried = rest;
    }
  }
  return carried == 0;
}

int InterchangeValidPrefixLength(const char* text, int length) {
  int consumed = 0;
  StateTableScan(InterchangeValidTable, text, length, &consumed);
  return consumed;
}

bool IsInterchangeValid(const char* text, int length) {
  if (length <= 0) return true;
  return InterchangeValidPrefixLength(text, length) == length;
}

bool IsInterchangeValidCodePoint(int32_t c) {
  if (c < 0) return false;
  if (c < 0x100) return InterchangeValidLatin1Table[c] != 0;
  if (c <= 0xD7FF) return true;
  if (c < 0xE000 || c > 0x10FFFF) return false;
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;
  return (c & 0xFFFE) != 0xFFFE;
}

bool IsInterchangeValidLatin1(const char* text, int length) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  for (int i = 0; i < length; ++i) {
    if (InterchangeValidLatin1Table[p[i]] == 0) return false;
  }
  return true;
}

int InterchangeValid7BitPrefixLength(const char* text, int length) {
  if (length <= 0) return 0;
  const uint8_t* const begin = reinterpret_cast<const uint8_t*>(text);
  const uint8_t* const end = begin + length;
  const uint8_t* p = begin;
  constexpr uint32_t kLow = 0x20202020u, kHigh = 0x01010101u;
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
  if (length <= 0 || !DecodeUtf8CharValid(text, length, &c, &n) || n == 0) {
    return false;
  }
  return c < 0xD800 || (c >= 0xE000 && c <= 0x10FFFF);
}

// ---- Repairs.

namespace {

// Overwrites the byte after each stop of `scan` (from position `from`) with
// `replace_char`, until the whole text is accepted.
void RepairWith(int (*prefix_of)(const char*, int), char* text, int length,
                int from, char replace_char) {
  int pos = from;
  while (pos < length) {
    const int prefix = prefix_of(text + pos, length - pos);
    pos += prefix;
    if (pos >= length) break;
    text[pos++] = replace_char;
  }
}

int Coerce(int (*prefix_of)(const char*, int), const char* src, int src_bytes,
           char replace_char, char* dst, int dst_bytes) {
  CHECK_GE(dst_bytes, src_bytes);
  CHECK(replace_char >= 0x20 && replace_char <= 0x7E)
      << "replacement byte " << static_cast<int>(replace_char);
  if (src_bytes <= 0) return std::max(src_bytes, 0);
  if (dst != src) std::memmove(dst, src, src_bytes);
  RepairWith(prefix_of, dst, src_bytes, 0, replace_char);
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
  std::string out(std::max(length, 0), '\0');
  CoerceToStructurallyValid(src, length, replace_char, &out[0],
                            static_cast<int>(out.size()));
  return out;
}

void CoerceToStructurallyValidInPlace(std::string* text, char replace_char) {
  if (text == nullptr || text->empty()) return;
  const int n = static_cast<int>(text->size());
  CoerceToStructurallyValid(&(*text)[0], n, replace_char, &(*text)[0], n);
}

absl::string_view CoerceToStructurallyValidView(absl::string_view text,
                                                std::string* scratch,
                                                char replace_char) {
  const int length = static_cast<int>(text.size());
  const int prefix = StructurallyValidPrefixLength(text.data(), length);
  if (prefix == length) return text;
  CHECK(replace_char >= 0x20 && replace_char <= 0x7E)
      << "replacement byte " << static_cast<int>(replace_char);
  scratch->assign(text.data(), text.size());
  RepairWith(StructurallyValidPrefixLength, &(*scratch)[0], length, prefix,
             replace_char);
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
  const int n = static_cast<int>(text->size());
  CoerceToInterchangeValid(&(*text)[0], n, replace_char, &(*text)[0], n);
}

// ---- Single characters and trimming.

int DecodeUtf8Char(char32_t* c, const char* bytes, int length) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  *c = kUnicodeReplacementChar;
  if (length <= 0) return 0;
  const uint8_t b0 = p[0];
  if (b0 < 0x80) {
    *c = b0;
    return 1;
  }
  if (length < 2) return 0;
  if (!IsContinuation(p[1])) return 1;
  if (b0 >= 0xC0 && b0 <= 0xDF) {
    const char32_t v = ((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    if (v < 0x80) return 1;
    *c = v;
    return 2;
  }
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
  if (b0 > 0xF7 || !IsContinuation(p[3])) return 1;
  const char32_t v = ((b0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) |
                     ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  if (v < 0x10000 || v > 0x10FFFF) return 1;
  *c = v;
  return 4;
}

int DecodeUtf8CharUnchecked(char32_t* c, const char* bytes) {
  // A whole character is present by contract: read no further than its lead
  // byte says.
  const int used =
      DecodeUtf8Char(c, bytes, SequenceLength(static_cast<uint8_t>(bytes[0])));
  return used == 0 ? 1 : used;
}

bool DecodeUtf8CharValid(const char* bytes, int length, char32_t* c,
                         int* char_length) {
  *char_length = DecodeUtf8Char(c, bytes, length);
  return *c != kUnicodeReplacementChar || *char_length == 3;
}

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
  if (length <= 0) return false;
  const uint8_t lead = static_cast<uint8_t>(bytes[0]);
  if (lead < 0x80) return true;
  if (length >= 4) return true;
  if (length >= 3) return lead < 0xF0;
  return length >= 2 && lead < 0xE0;
}

int WholeUtf8PrefixLength(const char* bytes, int length) {
  if (length <= 0) return 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes);
  if (p[length - 1] < 0x80) return length;
  int lead = length - 1;
  while (lead >= 0 && IsContinuation(p[lead])) --lead;
  if (lead < 0) return 0;
  const int n = SequenceLength(p[lead]);
  if (length - lead < n) return lead;
  return lead + n;
}

void TrimToWholeUtf8Chars(absl::string_view* text) {
  if (text->empty()) return;
  const uint8_t first = static_cast<uint8_t>(text->front());
  const uint8_t last = static_cast<uint8_t>(text->back());
  if (!IsContinuation(first) && last < 0x80) return;
  text->remove_suffix(text->size() -
                      WholeUtf8PrefixLength(text->data(),
                                            static_cast<int>(text->size())));
  size_t skip = 0;
  while (skip < text->size() &&
         IsContinuation(static_cast<uint8_t>((*text)[skip]))) {
    ++skip;
  }
  text->remove_prefix(skip);
}

bool SameFirstUtf8Char(absl::string_view a, absl::string_view b) {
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
  const CheckedSource source(src, length);
  const char* p = source.data();
  const int n = source.length();
  int read = 0, written = 0;
  char escape[10];
  while (read < n && written < capacity) {
    char32_t c;
    const int used = DecodeUtf8CharUnchecked(&c, p + read);
    const int size = EscapeChar(c, escape);
    if (size > capacity - written) break;
    std::memcpy(out + written, escape, size);
    written += size;
    read += used;
  }
  *bytes_read = read;
  *bytes_written = written;
}

std::string EscapeUtf8ToAsciiString(absl::string_view src) {
  const CheckedSource source(src.data(), static_cast<int>(src.size()));
  std::string out;
  out.reserve(source.length());
  const char* p = source.data();
  char escape[10];
  for (int read = 0; read < source.length();) {
    char32_t c;
    read += DecodeUtf8CharUnchecked(&c, p + read);
    out.append(escape, EscapeChar(c, escape));
  }
  return out;
}

// ---- Conversion runs.

int AsciiLowerRun(absl::string_view src, char* out, int capacity,
                  int* bytes_read, int* bytes_written, int* chars_changed) {
  *bytes_read = 0;
  *bytes_written = 0;
  *chars_changed = 0;
  const int length = static_cast<int>(src.size());
  if (capacity < length) return kExitOutputFull;
  const uint8_t* const s = reinterpret_cast<const uint8_t*>(src.data());
  uint8_t* const d = reinterpret_cast<uint8_t*>(out);
  int i = 0, changed = 0;
  auto one = [&](int k) {
    const uint8_t b = s[k];
    d[k] = AsciiLowerTable[b];
    changed += AsciiLowerTable[b + 128];
  };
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
  return i == length ? kExitDone : kExitDoAgain;
}

namespace {

// ASCII runs through the fast path, the rest through `table`.
int CaseRunWithAsciiPath(const Utf8StateTable& table, absl::string_view src,
                         char* out, int capacity, EditsRecord* edits,
                         int* bytes_read, int* bytes_written, int* chars_changed) {
  int read = 0, written = 0, changed = 0;
  const int length = static_cast<int>(src.size());
  int e = kExitDone;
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
  const Utf8StateTable& table = plain_lower ? LowerTable
                                : katakana  ? LowerWidthKanaTable
                                            : LowerWidthTable;
  return CaseRunWithAsciiPath(table, src, out, capacity, edits, bytes_read,
                              bytes_written, chars_changed);
}

int UpperCaseRun(absl::string_view src, char* out, int capacity, int* bytes_read,
                 int* bytes_written, int* chars_changed) {
  return GenericReplace(UpperTable, src.data(), static_cast<int>(src.size()), out,
                        capacity, false, nullptr, bytes_read, bytes_written,
                        chars_changed);
}

int TitleCaseRun(absl::string_view src, char* out, int capacity, int* bytes_read,
                 int* bytes_written, int* chars_changed) {
  return GenericReplace(TitleTable, src.data(), static_cast<int>(src.size()), out,
                        capacity, false, nullptr, bytes_read, bytes_written,
                        chars_changed);
}

// ---- Case conversions.

namespace {

using CaseRun = int (*)(absl::string_view src, char* out, int capacity,
                        EditsRecord* edits, int* bytes_read, int* bytes_written,
                        int* chars_changed);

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
  run(source.view(), out, capacity, edits, bytes_read, bytes_written, &changed);
}

// Converts into a scratch buffer of `initial_size`, appending each output to
// the result and growing the buffer by half whenever it fills.
std::string CaseStringForm(CaseRun run, const char* src, int length,
                           int initial_size, EditsRecord* edits) {
  const CheckedSource source(src, length);
  const absl::string_view text = source.view();
  std::string result;
  ScratchBuffer buffer(initial_size);
  size_t done = 0;
  while (done < text.size()) {
    int read = 0, written = 0, changed = 0;
    const int e = run(text.substr(done), buffer.data(), buffer.size(), edits,
                      &read, &written, &changed);
    result.append(buffer.data(), written);
    done += read;
    if (e != kExitOutputFull) {
      if (done < text.size()) {
        // Well-formed text is always accepted; keep the rest rather than
        // dropping it should a table ever stop.
        if (edits != nullptr) edits->addUnchanged(static_cast<int32_t>(text.size() - done));
        result.append(text.data() + done, text.size() - done);
      }
      break;
    }
    buffer.Resize(buffer.size() + buffer.size() / 2 + 1);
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

std::string FoldCaseString(const char* src, int length) {
  length = std::max(length, 0);
  return CaseStringForm(FoldRun, src, length, length + length / 16 + 8, nullptr);
}

std::string ToLowerCaseString(const char* src, int length) {
  length = std::max(length, 0);
  return CaseStringForm(LowerRun, src, length, length + 32, nullptr);
}

std::string ToLowerCaseNormalizingWidthString(const char* src, int length,
                                              bool katakana, EditsRecord* edits) {
  length = std::max(length, 0);
  return CaseStringForm(katakana ? LowerWidthKanaRun : LowerWidthRun, src, length,
                        length + 8, edits);
}

std::string ToUpperCaseString(const char* src, int length) {
  length = std::max(length, 0);
  return CaseStringForm(UpperRun, src, length, length + 8, nullptr);
}

std::string ToTitleCaseString(const char* src, int length) {
  length = std::max(length, 0);
  return CaseStringForm(TitleRun, src, length, length + 8, nullptr);
}

int LowerNormalizeWidthToString(const char* src, int length, std::string* out) {
  out->clear();
  // Checked and repaired first like every conversion: a bad byte must not
  // end the output early.
  const CheckedSource source(src, length);
  const absl::string_view text = source.view();
  ScratchBuffer buffer(source.length());
  int total_changed = 0;
  size_t done = 0;
  while (done < text.size()) {
    int read = 0, written = 0, changed = 0;
    const int e = GenericReplace(LowerWidthKanaTable, text.data() + done,
                                 static_cast<int>(text.size() - done),
                                 buffer.data(), buffer.size(), false, nullptr,
                                 &read, &written, &changed);
    out->append(buffer.data(), written);
    done += read;
    total_changed += changed;
    if (e == kExitOutputFull) {
      buffer.Resize(buffer.size() + buffer.size() / 2 + 1);
    } else if (e != kExitDoAgain) {
      if (done < text.size()) out->append(text.data() + done, text.size() - done);
      break;
    }
  }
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
  if (capacity < length) return;
  int prefix = 0;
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
  ScanAndReplace(source.view(), out, capacity, is_plain_text, bytes_read,
                 bytes_written, scan_table, replace_table);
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

// Converts `text` into a result of its own length, then converts what did
// not fit into buffers of `first_size(rest)` bytes, growing by doubling.
std::string WidthStringForm(absl::string_view text, bool is_plain_text,
                            const Utf8StateTable& scan_table,
                            const Utf8StateTable& replace_table, int first_size) {
  std::string result(text.size(), '\0');
  int read = 0, written = 0;
  ScanAndReplace(text, &result[0], static_cast<int>(result.size()),
                 is_plain_text, &read, &written, scan_table, replace_table);
  result.resize(written);
  size_t done = read;
  int size = first_size;
  while (done < text.size()) {
    const absl::string_view rest = text.substr(done);
    size = std::max(size, static_cast<int>(rest.size()));
    ScratchBuffer buffer(size);
    int r = 0, w = 0, changed = 0;
    const int e = GenericReplaceUntilDone(replace_table, rest, buffer.data(), size,
                                          is_plain_text, nullptr, &r, &w, &changed);
    result.append(buffer.data(), w);
    done += r;
    if (e != kExitOutputFull) {
      if (done < text.size()) result.append(text.data() + done, text.size() - done);
      break;
    }
    size *= 2;
  }
  return result;
}

}  // namespace

std::string FullwidthToAsciiString(const char* src, int length,
                                   bool is_plain_text) {
  const CheckedSource source(src, length);
  return WidthStringForm(source.view(), is_plain_text, FullwidthAsciiScanTable,
                         FullwidthAsciiTable, std::max(2 * source.length(), 32));
}

std::string FullwidthAlnumToAsciiString(const char* src, int length) {
  const CheckedSource source(src, length);
  return WidthStringForm(source.view(), true, FullwidthAlnumScanTable,
                         FullwidthAlnumTable, source.length());
}

std::string KatakanaToHalfwidthString(const char* src, int length) {
  const CheckedSource source(src, length);
  return WidthStringForm(source.view(), true, KanaHalfwidthScanTable,
                         KanaHalfwidthTable, 2 * source.length());
}

}  // namespace utf8
}  // namespace zerin

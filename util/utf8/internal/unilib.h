// UTF-8 checks, repairs, single-character helpers, escaping to ASCII, and
// Unicode case and width conversions of UTF-8 text.
//
// "Well-formed" is UTF-8 as RFC 3629 defines it (shortest forms only, no
// surrogates, nothing above U+10FFFF). "Interchange-valid" text is also free
// of control characters other than tab, line feed, form feed and carriage
// return, of surrogates and of noncharacters. Case and width mappings are
// those of Unicode 12.0.
//
// Byte ranges are a pointer and a signed 32-bit length, or a string view or
// Cord of any length (longer text is worked through in pieces, with the same
// result). Everything here is a free function over caller data and constant
// tables, safe on any thread.
// Bad text is never fatal: checks answer false or a shorter prefix, and the
// escaping and conversion routines log it, repair a copy (each bad byte
// becomes a space) and work on that. Passing a destination shorter than the
// source to a repair, or a replacement byte outside 0x20 to 0x7E, is a
// programming error and ends the process.

#ifndef ZERIN_UTIL_UTF8_INTERNAL_UNILIB_H_
#define ZERIN_UTIL_UTF8_INTERNAL_UNILIB_H_

#include <cstdint>
#include <string>

#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "util/utf8/internal/utf8statetable.h"

namespace zerin {
namespace utf8 {

// ---- Checks.

bool IsStructurallyValidUtf8(const char* text, int length);
bool IsStructurallyValidUtf8(absl::string_view text);
// Reads the Cord chunk by chunk, never flattening it.
bool IsStructurallyValidUtf8Cord(const absl::Cord& text);
int StructurallyValidPrefixLength(const char* text, int length);

bool IsInterchangeValid(const char* text, int length);
bool IsInterchangeValid(absl::string_view text);
int InterchangeValidPrefixLength(const char* text, int length);
bool IsInterchangeValidCodePoint(int32_t c);
bool IsInterchangeValidLatin1(const char* text, int length);
bool IsInterchangeValid7Bit(const char* text, int length);
int InterchangeValid7BitPrefixLength(const char* text, int length);

// Whether the text begins with a correctly encoded scalar value.
bool StartsWithScalarValue(const char* text, int length);

// ---- Repairs: every byte that is not part of an accepted character becomes
// `replace_char`; the length never changes.

// Copies `src` into `dst` (they may be the same) and repairs it there.
// Returns the source length.
int CoerceToStructurallyValid(const char* src, int src_bytes, char replace_char,
                              char* dst, int dst_bytes);
std::string CoerceToStructurallyValidCopy(const char* src, int length,
                                          char replace_char);
void CoerceToStructurallyValidInPlace(std::string* text, char replace_char);
// `text` itself when it is well-formed; else a view of `*scratch`, which then
// holds the repaired text.
absl::string_view CoerceToStructurallyValidView(absl::string_view text,
                                                std::string* scratch,
                                                char replace_char);

int CoerceToInterchangeValid(const char* src, int src_bytes, char replace_char,
                             char* dst, int dst_bytes);
std::string CoerceToInterchangeValidCopy(const char* src, int length,
                                         char replace_char);
void CoerceToInterchangeValidInPlace(std::string* text, char replace_char);

// ---- Single characters and trimming.

constexpr char32_t kUnicodeReplacementChar = 0xFFFD;

// Decodes the first character: returns the bytes it uses and sets `*c`. A bad
// sequence gives U+FFFD and 1. A sequence that needs more bytes than `length`
// gives U+FFFD and 0: the caller must stop or supply more bytes.
int DecodeUtf8Char(char32_t* c, const char* bytes, int length);
// The same for text known to hold a whole character (well-formed text).
int DecodeUtf8CharUnchecked(char32_t* c, const char* bytes);
// Whether the first character decodes to something other than the error
// replacement (a literal U+FFFD in the text is valid).
bool DecodeUtf8CharValid(const char* bytes, int length, char32_t* c,
                         int* char_length);

// Writes `c` (U+FFFD for values from 0x110000 up) into `buf`, which has room
// for 4 bytes; returns the bytes written.
int EncodeUtf8CharOrReplacement(char* buf, char32_t c);
int Utf8EncodedLength(char32_t c);
int Utf8LengthOfCodePoints(const char32_t* code_points, int count);

bool HasFullUtf8Char(const char* bytes, int length);
// Length up to the end of the last whole character.
int WholeUtf8PrefixLength(const char* bytes, int length);
// Drops a cut final character and leading continuation bytes.
void TrimToWholeUtf8Chars(absl::string_view* text);
// Whether `b` starts with the bytes of `a`'s first character.
bool SameFirstUtf8Char(absl::string_view a, absl::string_view b);

// ---- Escaping to ASCII: \n \r \t \" \' \\, printable ASCII as is, other
// characters as \uXXXX or \UXXXXXXXX. Stops before a character whose escape
// does not fit.
void EscapeUtf8ToAscii(const char* src, int length, char* out, int capacity,
                       int* bytes_read, int* bytes_written);
std::string EscapeUtf8ToAsciiString(absl::string_view src);
inline std::string EscapeUtf8ToAsciiString(const char* src, int length) {
  return EscapeUtf8ToAsciiString(
      absl::string_view(src, length < 0 ? 0 : static_cast<size_t>(length)));
}

// ---- Case and width conversions.
//
// Buffer forms convert as much as fits and report bytes read and written; a
// full output shows as fewer bytes read than given, and the caller continues
// from there with more room. A buffer form may convert in place (`out` equal
// to `src`): the output then never runs ahead of the source bytes still to be
// read, so a conversion that grows the text stops early, as if the capacity
// were the source's length. String forms return the whole converted text.

void FoldCase(const char* src, int length, char* out, int capacity,
              int* bytes_read, int* bytes_written);
void ToLowerCase(const char* src, int length, char* out, int capacity,
                 int* bytes_read, int* bytes_written, EditsRecord* edits);
// Lower case with fullwidth letters and digits brought to ASCII; with
// `katakana`, halfwidth katakana widened too.
void ToLowerCaseNormalizingWidth(const char* src, int length, bool katakana,
                                 char* out, int capacity, int* bytes_read,
                                 int* bytes_written, EditsRecord* edits);
void ToUpperCase(const char* src, int length, char* out, int capacity,
                 int* bytes_read, int* bytes_written);
// Fullwidth ASCII forms to ASCII; unless `is_plain_text`, the characters
// HTML treats specially come out as entities.
void FullwidthToAscii(const char* src, int length, char* out, int capacity,
                      bool is_plain_text, int* bytes_read, int* bytes_written);
void FullwidthAlnumToAscii(const char* src, int length, char* out, int capacity,
                           int* bytes_read, int* bytes_written);
void KatakanaToHalfwidth(const char* src, int length, char* out, int capacity,
                         int* bytes_read, int* bytes_written);

std::string FoldCaseString(const char* src, int length);
std::string ToLowerCaseString(const char* src, int length);
std::string ToLowerCaseNormalizingWidthString(const char* src, int length,
                                              bool katakana, EditsRecord* edits);
std::string ToUpperCaseString(const char* src, int length);
std::string ToTitleCaseString(const char* src, int length);
std::string FullwidthToAsciiString(const char* src, int length,
                                   bool is_plain_text);
std::string FullwidthAlnumToAsciiString(const char* src, int length);
std::string KatakanaToHalfwidthString(const char* src, int length);

std::string FoldCaseString(absl::string_view s);
std::string ToLowerCaseString(absl::string_view s);
std::string ToUpperCaseString(absl::string_view s);
std::string ToTitleCaseString(absl::string_view s);

// ---- Conversion runs over well-formed text. Each returns an exit code of
// the state tables (241 done, 239 output full, at once when the capacity is
// below the source length) and reports bytes read, bytes written and
// characters changed.

// ASCII lower-casing alone, up to the first non-ASCII byte. Answers 241 when
// fewer than 4 bytes are left after the bytes read, else 253: compare the
// bytes read with the source length to learn whether it stopped early.
int AsciiLowerRun(absl::string_view src, char* out, int capacity,
                  int* bytes_read, int* bytes_written, int* chars_changed);
int FoldCaseRun(absl::string_view src, char* out, int capacity, int* bytes_read,
                int* bytes_written, int* chars_changed);
// With `plain_lower` LowerTable; else LowerWidthKanaTable with `katakana`,
// LowerWidthTable without.
int LowerCaseRun(absl::string_view src, bool plain_lower, bool katakana,
                 char* out, int capacity, EditsRecord* edits, int* bytes_read,
                 int* bytes_written, int* chars_changed);
int UpperCaseRun(absl::string_view src, char* out, int capacity, int* bytes_read,
                 int* bytes_written, int* chars_changed);
int TitleCaseRun(absl::string_view src, char* out, int capacity, int* bytes_read,
                 int* bytes_written, int* chars_changed);
// Copies the prefix the scanner accepts, then converts the rest with the
// replacing table. Checks the source first (repairing a bad one). Does
// nothing when the capacity is below the length.
void ConvertWithScanAndReplace(const char* src, int length, char* out,
                               int capacity, bool is_plain_text,
                               int* bytes_read, int* bytes_written,
                               const Utf8StateTable& scan_table,
                               const Utf8StateTable& replace_table);
// Lower case with width normalisation and katakana widening into `*out`;
// returns the number of characters changed.
int LowerNormalizeWidthToString(const char* src, int length, std::string* out);

}  // namespace utf8
}  // namespace zerin

#endif  // ZERIN_UTIL_UTF8_INTERNAL_UNILIB_H_

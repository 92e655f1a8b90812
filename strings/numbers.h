// printf-style string building, number and text conversions, and comparison
// of strings with embedded numbers by their numeric value.
//
// Nothing here keeps state or takes a lock; every routine may run on any
// thread. Bad data never ends the process: readers return false or the
// caller's default. Only programming errors (a bad unit letter passed to
// ParseWithUnitSuffix, a zero-sized or null buffer passed to FormatBase36)
// are fatal, so never hand those two routines text from outside.

#ifndef STRINGS_NUMBERS_H_
#define STRINGS_NUMBERS_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "absl/base/attributes.h"
#include "absl/numeric/int128.h"
#include "absl/strings/string_view.h"

namespace zerin {
namespace strings {

// ---- Formatting -----------------------------------------------------------

// Appends the formatted text to *dst. A format that fails leaves *dst as it
// was.
void StringAppendFormatV(std::string* dst, const char* format, va_list ap)
    ABSL_PRINTF_ATTRIBUTE(2, 0);
std::string FormatToString(const char* format, ...) ABSL_PRINTF_ATTRIBUTE(1, 2);
// Clears *dst, then appends; returns *dst.
const std::string& FormatIntoString(std::string* dst, const char* format, ...)
    ABSL_PRINTF_ATTRIBUTE(2, 3);
void AppendFormatToString(std::string* dst, const char* format, ...)
    ABSL_PRINTF_ATTRIBUTE(2, 3);

// ---- Numbers to text ------------------------------------------------------

inline constexpr size_t kDoubleTextBufferSize = 32;
inline constexpr size_t kFloatTextBufferSize = 24;

// "%.15g", or "%.17g" when 15 digits do not read back as the same value.
std::string DoubleToText(double value);
// Fills `buffer` (kDoubleTextBufferSize bytes) and returns it.
char* WriteDoubleText(double value, char* buffer);
// The shortest decimal text that reads back as the same float; "nan" for NaN.
std::string FloatToText(float value);
// Fills `buffer` (kFloatTextBufferSize bytes) and returns it.
char* WriteFloatText(float value, char* buffer);

std::string BoolToText(bool value);
// Exactly 16 lower-case hexadecimal digits.
std::string Uint64ToHex16(uint64_t value);
// Exactly 32 lower-case hexadecimal digits, high word first.
std::string Uint128ToHex32(absl::uint128 value);
// Decimal text with a K, M, G or T suffix (powers of 1024) from two whole
// units upward: 2047 -> "2047", 2048 -> "2K", -3145728 -> "-3M".
std::string FormatWithUnitSuffix(int64_t value);
// Writes `value` in base 36 (lower case) with a terminator into `buffer` and
// returns the digit count, or 0 when the digits and terminator do not fit in
// `buf_size` bytes. buf_size 0 or a null buffer ends the process.
size_t FormatBase36(uint64_t value, size_t buf_size, char* buffer);

inline constexpr size_t kHttpDateBufferSize = 30;
// Writes e.g. "Sun, 06 Nov 1994 08:49:37 GMT" (29 characters) into `buffer`
// (kHttpDateBufferSize bytes); 0 seconds means now. The year takes four
// places, so a time that cannot be broken down, or a year above 9999 or below
// -999, gives "Invalid:" and the seconds instead of a cut text.
char* TimeToHttpDate(time_t seconds, char* buffer);

// ---- Text to numbers ------------------------------------------------------

// True when `text` is exactly 16 hexadecimal digits (either case).
bool ParseHex16(absl::string_view text, uint64_t* value);
// Reads 1 to 32 hexadecimal digits, advancing *text past each one. On a bad
// character *text stays at it and *value is 0.
bool ParseHexUint128(absl::string_view* text, absl::uint128* value);
// Base 0 (prefix decides: "0x" hexadecimal, "0" octal, else decimal) or 2 to
// 36; white space around the number and a '+' are accepted, a '-' fails.
// On failure *value holds the digits read so far, or 2^64 - 1 on overflow.
bool ParseUint64WithBase(absl::string_view text, int base, uint64_t* value);
// Leading decimal digits times the unit that follows: nothing 1, K/M/G/T
// (either case) 2^10/2^20/2^30/2^40; wraps on overflow. Any other unit
// letter ends the process: pass only trusted text.
uint64_t ParseWithUnitSuffix(const char* text);
// True when every byte is a hexadecimal digit (also for length 0).
bool IsAllHexDigits(const char* bytes, size_t length);

struct NumberRangeOptions {
  // Characters that may stand between the bounds. A '-' here lets a leading
  // '-' mean "up to"; a '.' here makes a number's trailing '.' a separator.
  const char* separator_chars = "-";
  // A lone bound without a separator fails.
  bool separator_required = false;
  // Characters that may follow the range.
  const char* terminator_chars = "";
  // The result when the range runs to the end of the text.
  bool accept_end_of_text = true;
  // '?' may stand for a missing bound.
  bool question_mark_unbounded = false;
  // How many bounds (0 to 2) must be present.
  uint32_t min_bounds = 0;
  // When false the bounds start as -inf and +inf; when true a missing bound
  // keeps the caller's value.
  bool keep_missing_bounds = false;
  // A '$' may precede a bound; *is_currency reports it.
  bool dollar_allowed = false;
  // "<x", "<=x", ">x" and ">=x" are accepted.
  bool comparators_allowed = false;
};

// Reads a range such as "10-20", "-20" (at most 20) or "<5" from `text`
// (`length` bytes, or up to the terminator when negative). *end receives the
// first character after the range. is_currency may be null.
bool ParseNumberRange(const char* text, int length, const char** end,
                      double* lower, double* upper, bool* is_currency,
                      const NumberRangeOptions& options);

// Leading-value readers: the number at the start of `text` (leading white
// space and a sign allowed), or `deflt` when nothing could be read. Values
// outside the result type saturate at its limits and set errno to ERANGE.
int32_t ReadLeadingInt32(absl::string_view text, int32_t deflt);          // base 0
uint32_t ReadLeadingUint32(absl::string_view text, uint32_t deflt);       // base 0
int32_t ReadLeadingDecimalInt32(absl::string_view text, int32_t deflt);
uint32_t ReadLeadingDecimalUint32(absl::string_view text, uint32_t deflt);
uint64_t ReadLeadingUint64(absl::string_view text, uint64_t deflt);       // base 0
int64_t ReadLeadingInt64(absl::string_view text, int64_t deflt);          // base 0
uint64_t ReadLeadingHexUint64(absl::string_view text, uint64_t deflt);
int64_t ReadLeadingDecimalInt64(absl::string_view text, int64_t deflt);
uint64_t ReadLeadingDecimalUint64(absl::string_view text, uint64_t deflt);
// strtod on a terminated text; `deflt` when nothing was read or errno was set.
double ReadLeadingDouble(const char* text, double deflt);
// After leading white space, the run of letters and digits: 1/y/yes/true
// (any case) is true, 0/n/no/false is false, anything else gives `deflt`.
bool ReadLeadingBool(absl::string_view text, bool deflt);

// ---- Other ----------------------------------------------------------------

// Removes leading '0's, always keeping the last character ("000" -> "0").
void StripLeadingZeros(std::string* text);
// Compares with digit runs taken by numeric value ("a9" < "a10"). With
// `leading_zeros_matter`, runs of equal value order by their leading zeros,
// more zeros first ("a01" < "a1"). Returns -1, 0 or 1.
int NumericAwareCompare(absl::string_view a, absl::string_view b,
                        bool leading_zeros_matter);
int NumericAwareCompareCStrings(const char* a, const char* b,
                                bool leading_zeros_matter);

}  // namespace strings
}  // namespace zerin

#endif  // STRINGS_NUMBERS_H_

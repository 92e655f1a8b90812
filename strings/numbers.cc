/*
 * Converts between numbers and text, builds strings printf-style, reads number ranges and compares
 * strings whose digit runs count by value. Three unnamed helpers carry most of the work.
 * DigitValue supplies the digit tests used by the hexadecimal, base-N and boolean readers.
 * WithTerminatedCopy hands the C library readers a terminated copy of a string_view, for the
 * leading-value readers built on strtoll and strtoull. FormattedText builds formatted output in
 * storage of its own before any destination string changes. No state is kept between calls; the
 * only thing shared is errno, which the leading-value readers reset and set.
 */
#include "strings/numbers.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "absl/base/internal/raw_logging.h"

namespace zerin {
namespace strings {

namespace {

// 0-9 are 0-9, a-z and A-Z are 10-35, every other byte is 36 (no digit in
// any base).
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 36;
}

// A DigitValue below 16 admits only 0-9 and a-f in either case; the bound 36 in IsAsciiAlnum
// admits exactly the ASCII letters and digits.
bool IsHexDigit(char c) { return DigitValue(c) < 16; }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}
bool IsAsciiAlnum(char c) { return DigitValue(c) < 36; }

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly 16 characters and no terminator, lowest nibble last: 0x1f becomes
// "000000000000001f".
void WriteHex(uint64_t value, char* out16) {
  for (int i = 15; i >= 0; --i) {
    out16[i] = kLowerHex[value & 0xf];
    value >>= 4;
  }
}

// Runs `read` on a terminated copy of `text`: on the stack for short views,
// so that the common case allocates nothing.
template <typename Read>
auto WithTerminatedCopy(absl::string_view text, Read read) {
  // At most 47 characters fit because the 48-byte buffer also needs the terminator; the pointer
  // passed to `read` is valid only during that call.
  if (text.size() <= 47) {
    char buffer[48];
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return read(static_cast<const char*>(buffer));
  }
  std::string copy(text);
  return read(copy.c_str());
}

// strtoll, clamped to [lo, hi]; a clamped value sets ERANGE.
template <typename T>
T ReadSigned(absl::string_view text, int base, T deflt) {
  return WithTerminatedCopy(text, [&](const char* s) -> T {
    char* end;
    // Cleared so that an ERANGE seen afterwards comes from this read alone.
    errno = 0;
    long long v = std::strtoll(s, &end, base);
    // No digits were read, e.g. "abc" or "": the default is returned and errno stays 0.
    if (end == s) return deflt;
    // For int32_t, "3000000000" gives v = 3000000000, above 2147483647, so the result is
    // 2147483647 with ERANGE; for int64_t strtoll has already clamped and set ERANGE itself.
    if (v > std::numeric_limits<T>::max()) {
      errno = ERANGE;
      return std::numeric_limits<T>::max();
    }
    if (v < std::numeric_limits<T>::min()) {
      errno = ERANGE;
      return std::numeric_limits<T>::min();
    }
    return static_cast<T>(v);
  });
}

// strtoul's rules for the type T whatever the width of long: a magnitude
// beyond T saturates at its maximum (ERANGE), a '-' negates in T.
template <typename T>
T ReadUnsigned(absl::string_view text, int base, T deflt) {
  return WithTerminatedCopy(text, [&](const char* s) -> T {
    char* end;
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, base);
    if (end == s) return deflt;
    // Saved because strtoull reports a magnitude beyond 64 bits only through errno and a result of
    // 2^64 - 1.
    const bool overflow = errno == ERANGE;
    const char* p = s;
    while (IsAsciiSpace(*p)) ++p;
    const bool negative = *p == '-';
    // strtoull negated the magnitude in 64 bits; undo that to range-check.
    unsigned long long magnitude = negative ? 0 - v : v;
    if (overflow || magnitude > std::numeric_limits<T>::max()) {
      errno = ERANGE;
      return std::numeric_limits<T>::max();
    }
    // "-5" read as uint32_t: strtoull gives 2^64 - 5, the magnitude is 5, within range, and 0 - 5
    // in uint32_t gives 4294967291.
    T m = static_cast<T>(magnitude);
    return negative ? static_cast<T>(0 - m) : m;
  });
}

bool InSet(const char* set, char c) {
  // strchr also finds the set's own terminator, so without the '\0' test the end of the text would
  // count as a member.
  return c != '\0' && set != nullptr && std::strchr(set, c) != nullptr;
}

// A bound starts with '+', '-', '.' or a digit and is read with strtod;
// reading nothing is no bound.
bool ReadBound(const char*& p, double* value) {
  // This first-character test keeps strtod from skipping white space or reading words that start
  // with a letter.
  if (!(*p == '+' || *p == '-' || *p == '.' || IsAsciiDigit(*p))) return false;
  char* end;
  double v = std::strtod(p, &end);
  // A lone "-", "+" or "." reads nothing; p then stays where it was.
  if (end == p) return false;
  *value = v;
  p = end;
  return true;
}

}  // namespace

// ---- Formatting -----------------------------------------------------------

namespace {

// The formatted text, in storage of its own: the 1024-byte stack buffer when
// it fits there, else a heap buffer of the measured length. The caller's
// string is not touched while formatting, so the arguments and the format
// may point into it.
class FormattedText {
 public:
  // False when formatting failed.
  bool Format(const char* format, va_list ap) ABSL_PRINTF_ATTRIBUTE(2, 0) {
    // A va_list can be walked only once, so each vsnprintf pass gets a fresh copy and `ap` stays
    // unconsumed for the caller.
    va_list copy;
    va_copy(copy, ap);
    int result = std::vsnprintf(space_, sizeof(space_), format, copy);
    va_end(copy);
    // vsnprintf returns the full length it needed, so a result below 1024 means the whole text and
    // its terminator are in space_.
    if (result >= 0 && result < static_cast<int>(sizeof(space_))) {
      text_ = absl::string_view(space_, result);
      return true;
    }
    // A non-negative result is already the needed length, e.g. 1500, giving a 1501-byte heap
    // buffer; a negative one is measured again with a null buffer.
    int length = result;
    if (length < 0) {
      va_copy(copy, ap);
      length = std::vsnprintf(nullptr, 0, format, copy);
      va_end(copy);
      if (length < 0) return false;
    }
    const size_t room = static_cast<size_t>(length) + 1;
    heap_.reset(new char[room]);
    va_copy(copy, ap);
    const int written = std::vsnprintf(heap_.get(), room, format, copy);
    va_end(copy);
    // A negative count or more than the measured length means the arguments did not format as they
    // did when measured.
    if (written < 0 || written > length) return false;
    text_ = absl::string_view(heap_.get(), written);
    return true;
  }
  absl::string_view text() const { return text_; }

 private:
  // text_ points into either space_ or heap_, so text() is valid only while this object lives.
  char space_[1024];
  std::unique_ptr<char[]> heap_;
  absl::string_view text_;
};

}  // namespace

void StringAppendFormatV(std::string* dst, const char* format, va_list ap) {
  FormattedText text;
  // On failure nothing is appended; `ap` is only copied, so the caller still ends it.
  if (text.Format(format, ap)) dst->append(text.text().data(), text.text().size());
}

std::string FormatToString(const char* format, ...) {
  std::string result;
  va_list ap;
  va_start(ap, format);
  StringAppendFormatV(&result, format, ap);
  va_end(ap);
  return result;
}

const std::string& FormatIntoString(std::string* dst, const char* format,
                                    ...) {
  // Formatted before *dst is emptied, so that arguments pointing into it
  // still see its old contents.
  FormattedText text;
  va_list ap;
  va_start(ap, format);
  const bool ok = text.Format(format, ap);
  va_end(ap);
  if (ok) {
    dst->assign(text.text().data(), text.text().size());
  } else {
    dst->clear();
  }
  return *dst;
}

void AppendFormatToString(std::string* dst, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // The text is complete before append runs, so arguments pointing into *dst are read before *dst
  // changes.
  StringAppendFormatV(dst, format, ap);
  va_end(ap);
}

// ---- Numbers to text ------------------------------------------------------

char* WriteDoubleText(double value, char* buffer) {
  if (std::isfinite(value)) {
    // 0.1 prints as "0.1", which reads back equal and is returned; 0.1 + 0.2 prints as "0.3" at 15
    // digits, which does not, so 17 digits give "0.30000000000000004".
    std::snprintf(buffer, kDoubleTextBufferSize, "%.*g", 15, value);
    if (std::strtod(buffer, nullptr) == value) return buffer;
  }
  // Infinities and NaN skip the round-trip test and are printed here.
  std::snprintf(buffer, kDoubleTextBufferSize, "%.*g", 17, value);
  return buffer;
}

std::string DoubleToText(double value) {
  char buffer[kDoubleTextBufferSize];
  return WriteDoubleText(value, buffer);
}

char* WriteFloatText(float value, char* buffer) {
  // NaN is written without a sign whatever its sign bit; to_chars would write "-nan" for a
  // negative one.
  if (std::isnan(value)) {
    std::memcpy(buffer, "nan", 4);
    return buffer;
  }
  // Shortest round-trip text; at most 15 characters ("-1.1754944e-38").
  auto r = std::to_chars(buffer, buffer + kFloatTextBufferSize - 1, value);
  *r.ptr = '\0';
  return buffer;
}

std::string FloatToText(float value) {
  char buffer[kFloatTextBufferSize];
  return WriteFloatText(value, buffer);
}

std::string BoolToText(bool value) { return value ? "true" : "false"; }

std::string Uint64ToHex16(uint64_t value) {
  // The 16 '0' characters are all overwritten by WriteHex; 255 becomes "00000000000000ff".
  std::string out(16, '0');
  WriteHex(value, &out[0]);
  return out;
}

std::string Uint128ToHex32(absl::uint128 value) {
  std::string out(32, '0');
  // The high word fills the first 16 places and the low word the last 16.
  WriteHex(absl::Uint128High64(value), &out[0]);
  WriteHex(absl::Uint128Low64(value), &out[16]);
  return out;
}

std::string FormatWithUnitSuffix(int64_t value) {
  std::string out;
  // The magnitude as unsigned, so that INT64_MIN has one.
  uint64_t m = static_cast<uint64_t>(value);
  // For INT64_MIN the cast gives 2^63, and 0 - m leaves it 2^63, the correct magnitude.
  if (value < 0) {
    out.push_back('-');
    m = 0 - m;
  }
  const char* suffix = "";
  // Each unit starts at two of itself, and the shift truncates: 5000 is at least 2048, so 5000 >>
  // 10 = 4 gives "4K".
  if (m >= (uint64_t{1} << 41)) {
    m >>= 40;
    suffix = "T";
  } else if (m >= (uint64_t{1} << 31)) {
    m >>= 30;
    suffix = "G";
  } else if (m >= (uint64_t{1} << 21)) {
    m >>= 20;
    suffix = "M";
  } else if (m >= 2048) {
    m >>= 10;
    suffix = "K";
  }
  out += std::to_string(m);
  out += suffix;
  return out;
}

size_t FormatBase36(uint64_t value, size_t buf_size, char* buffer) {
  ABSL_RAW_CHECK(buf_size > 0, "Buffer size must be positive.");
  ABSL_RAW_CHECK(buffer != nullptr, "Output buffer must not be nullptr.");
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  // Digits are written backwards from just before the terminator. Value 71, buf_size 4: '\0' at 3,
  // 71 % 36 = 35 gives 'z' at 2, then 1 gives '1' at 1; "1z" moves to the front and 2 is returned.
  size_t pos = buf_size - 1;
  buffer[pos] = '\0';
  do {
    // Reaching the front with digits left means they do not fit; the returned 0 is the only
    // signal, and buffer holds part of the digits.
    if (pos == 0) return 0;
    buffer[--pos] = kDigits[value % 36];
    value /= 36;
  } while (value != 0);
  std::memmove(buffer, buffer + pos, buf_size - pos);
  return buf_size - 1 - pos;
}

char* TimeToHttpDate(time_t seconds, char* buffer) {
  static constexpr char kWeekdays[7][4] = {"Sun", "Mon", "Tue", "Wed",
                                           "Thu", "Fri", "Sat"};
  static constexpr char kMonths[12][4] = {"Jan", "Feb", "Mar", "Apr",
                                          "May", "Jun", "Jul", "Aug",
                                          "Sep", "Oct", "Nov", "Dec"};
  // A time of 0 cannot be formatted; it always means the current time.
  if (seconds == 0) seconds = std::time(nullptr);
  struct tm tm;
  // The year has four places: "-999" is the earliest that fits them.
  if (gmtime_r(&seconds, &tm) == nullptr || tm.tm_year > 9999 - 1900 ||
      tm.tm_year < -999 - 1900) {
    std::snprintf(buffer, kHttpDateBufferSize, "Invalid:%lld",
                  static_cast<long long>(seconds));
    return buffer;
  }
  // "Xxx" keeps the text at its fixed width if a breakdown field is out of range.
  const char* weekday =
      tm.tm_wday >= 0 && tm.tm_wday < 7 ? kWeekdays[tm.tm_wday] : "Xxx";
  const char* month = tm.tm_mon >= 0 && tm.tm_mon < 12 ? kMonths[tm.tm_mon] : "Xxx";
  // Formatted at full width first: the compiler cannot know that the fields
  // of a valid breakdown fit 29 characters.
  char text[64];
  std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                weekday, tm.tm_mday, month, tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  // Every valid date is exactly 29 characters, so this copies all of it and ends it within
  // kHttpDateBufferSize bytes.
  std::memcpy(buffer, text, kHttpDateBufferSize - 1);
  buffer[kHttpDateBufferSize - 1] = '\0';
  return buffer;
}

// ---- Text to numbers ------------------------------------------------------

bool ParseHex16(absl::string_view text, uint64_t* value) {
  // The length test comes first, so 16 digits always fit the 64-bit value without overflow.
  if (text.size() != 16) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (!IsHexDigit(c)) return false;
    v = (v << 4) | DigitValue(c);
  }
  *value = v;
  return true;
}

bool ParseHexUint128(absl::string_view* text, absl::uint128* value) {
  *value = 0;
  if (text->empty() || text->size() > 32) return false;
  uint64_t high = 0, low = 0;
  // With 20 digits the first 4 go to the high word and the last 16 to the low word; with 16 or
  // fewer all go to the low word.
  size_t high_digits = text->size() > 16 ? text->size() - 16 : 0;
  for (size_t i = 0; !text->empty(); ++i) {
    char c = text->front();
    if (!IsHexDigit(c)) return false;
    uint64_t& word = i < high_digits ? high : low;
    word = (word << 4) | DigitValue(c);
    text->remove_prefix(1);
  }
  *value = absl::MakeUint128(high, low);
  return true;
}

bool ParseUint64WithBase(absl::string_view text, int base, uint64_t* value) {
  *value = 0;
  // A default-constructed view has a null data pointer and is rejected before trimming.
  if (text.data() == nullptr) return false;
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return false;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return false;
  }
  // "0x" counts as a prefix only when a digit can follow, so "0x" alone is read as "0" then "x",
  // and the 'x' fails.
  const bool hex_prefix =
      text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (base == 16) {
    if (hex_prefix) text.remove_prefix(2);
  } else if (base == 0) {
    if (hex_prefix) {
      base = 16;
      text.remove_prefix(2);
    } else if (text.front() == '0') {
      base = 8;
      text.remove_prefix(1);
    } else {
      base = 10;
    }
  }
  // Tested after the prefix, so "-0x10" is rejected like any negative text.
  if (negative) return false;
  if (base < 2 || base > 36) return false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // For base 10 this is 1844674407370955161; a larger v would pass 2^64 - 1 when multiplied, and
  // the second test catches the addition.
  const uint64_t max_before_multiply = kMax / static_cast<uint64_t>(base);
  uint64_t v = 0;
  for (char c : text) {
    int digit = DigitValue(c);
    if (digit >= base) return false;
    if (v > max_before_multiply) {
      *value = kMax;
      return false;
    }
    v *= base;
    if (v > kMax - digit) {
      *value = kMax;
      return false;
    }
    v += digit;
    *value = v;
  }
  return true;
}

uint64_t ParseWithUnitSuffix(const char* text) {
  char* end;
  // strtoull skips leading white space and accepts a sign; "" reads 0 and leaves end at the text.
  uint64_t number = std::strtoull(text, &end, 10);
  uint64_t unit = 1;
  // Only the first character after the digits is checked, so "4KB" reads 4 times 1024 = 4096.
  switch (*end) {
    case '\0':
      break;
    case 'k': case 'K':
      unit = uint64_t{1} << 10;
      break;
    case 'm': case 'M':
      unit = uint64_t{1} << 20;
      break;
    case 'g': case 'G':
      unit = uint64_t{1} << 30;
      break;
    case 't': case 'T':
      unit = uint64_t{1} << 40;
      break;
    default: {
      char c = *end;
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      ABSL_RAW_LOG(FATAL,
                   "Invalid mnemonic: '%c'; should be one of 'K', 'M', 'G', "
                   "and 'T'.",
                   c);
    }
  }
  // The product wraps modulo 2^64 when it does not fit.
  return number * unit;
}

bool IsAllHexDigits(const char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (!IsHexDigit(bytes[i])) return false;
  }
  return true;
}

bool ParseNumberRange(const char* text, int length, const char** end,
                      double* lower, double* upper, bool* is_currency,
                      const NumberRangeOptions& options) {
  // Bounds are read with strtod, which needs a terminated text.
  std::string copy;
  const char* s = text;
  // strtod reads until it meets a character that cannot continue the number, so a counted text
  // needs a terminated copy to stop at `length`.
  if (length >= 0) {
    copy.assign(text, static_cast<size_t>(length));
    s = copy.c_str();
  }
  const char* seps = options.separator_chars;
  const bool qmark = options.question_mark_unbounded;
  const bool dollars = options.dollar_allowed;

  if (!options.keep_missing_bounds) {
    *lower = -std::numeric_limits<double>::infinity();
    *upper = std::numeric_limits<double>::infinity();
  }
  // Saved so that "-x" can give the lower bound back after treating it first as a value.
  const double unbounded_lower = *lower;
  if (is_currency != nullptr && dollars) *is_currency = false;

  const char* p = s;
  bool range_form = true;

  // '<' sets the upper bound and '>' the lower; a following '=' is passed over, so "<5" and "<=5"
  // give the same result.
  if (options.comparators_allowed && (*p == '<' || *p == '>')) {
    range_form = false;
    const bool less = *p == '<';
    ++p;
    if (*p == '=') ++p;
    if (dollars && *p == '$') {
      ++p;
      if (is_currency != nullptr) *is_currency = true;
    }
    if (*p == '\0') return false;
    if (qmark && *p == '?') {
      ++p;
    } else {
      double v;
      if (!ReadBound(p, &v)) return false;
      (less ? *upper : *lower) = v;
    }
  } else {
    // First bound.
    const char* first_dollar = nullptr;
    if (dollars && *p == '$') first_dollar = p++;
    bool have_first = false;
    bool leading_minus = false;  // a '-' passed over as a possible separator
    bool gave_back_dot = false;
    if (qmark && *p == '?') {
      ++p;
      have_first = true;
    } else {
      const char* q = p;
      double v;
      // With '-' as a separator the leading '-' is first taken as one, and the digits after it are
      // read unsigned: "-20" stores 20 here.
      if (*q == '-' && InSet(seps, '-') && first_dollar == nullptr &&
          options.min_bounds < 2) {
        const char* after = q + 1;
        if (ReadBound(after, &v)) {
          leading_minus = true;
          have_first = true;
          p = after;
        }
      } else if (ReadBound(q, &v)) {
        have_first = true;
        p = q;
      }
      if (have_first) {
        *lower = v;
        // strtod takes a trailing '.' into the number ("5." in "5..10"); stepping back lets that
        // '.' start the separator.
        if (InSet(seps, '.') && p[-1] == '.') {
          --p;
          gave_back_dot = true;
        }
      }
    }
    // When both bounds are required and the first failed, nothing more is tried.
    if (!have_first && options.min_bounds >= 2) return false;
    if (first_dollar != nullptr && !have_first) {
      p = first_dollar;  // the '$' goes back to the text
    }
    const bool dollar_before_first = first_dollar != nullptr && have_first;

    // Separator.
    bool have_separator = false;
    if (InSet(seps, *p)) {
      if (*p == '.') {
        // Two dots, or a dot followed by another separator character, form the separator; a lone
        // '.' followed by anything else is no separator.
        if (p[1] == '.') {
          p += 2;
          have_separator = true;
          if (gave_back_dot && *p == '.') ++p;
        } else if (InSet(seps, p[1])) {
          p += 2;
          have_separator = true;
        }
      } else {
        ++p;
        have_separator = true;
      }
    }

    if (have_separator) {
      // "-5-10": the leading '-' was a minus sign after all.
      if (leading_minus) *lower = -*lower;
      const char* second_dollar = nullptr;
      // A second '$' is allowed only if the first bound had one or there was no first bound.
      if (dollars && (first_dollar != nullptr || !have_first) && *p == '$') {
        second_dollar = p++;
      }
      bool have_second = false;
      if (qmark && *p == '?') {
        ++p;
        have_second = true;
      } else {
        double v;
        if (ReadBound(p, &v)) {
          *upper = v;
          have_second = true;
        }
      }
      // Counts the bounds actually read: "5-" has one, so it fails when min_bounds is 2.
      if (static_cast<uint32_t>(have_first) + static_cast<uint32_t>(have_second) <
          options.min_bounds) {
        return false;
      }
      // A '$' with no bound after it is returned to the text and does not mark currency.
      if (second_dollar != nullptr && !have_second) {
        p = second_dollar;
        second_dollar = nullptr;
      }
      if (is_currency != nullptr &&
          (dollar_before_first || second_dollar != nullptr)) {
        *is_currency = true;
      }
    } else {
      // The '.' given back to the separator search belongs to the number again.
      if (gave_back_dot) ++p;
      // A leading '-' counts as the separator here, so "-20" passes even when a separator is
      // required.
      if (leading_minus) {
        // "-x" means at most x.
        *upper = *lower;
        *lower = unbounded_lower;
      } else if (options.separator_required || options.min_bounds >= 2 ||
                 (options.min_bounds == 1 && !have_first)) {
        return false;
      }
      if (is_currency != nullptr && dollar_before_first) *is_currency = true;
    }
  }

  const char* stop = p;
  bool ok;
  // The outcome depends only on the first character after the range; '\0' never matches a
  // terminator set, because InSet excludes it.
  if (*p == '\0') {
    ok = options.accept_end_of_text;
  } else if (InSet(options.terminator_chars, *p)) {
    ok = true;
    if (range_form && *p == '.') --stop;
  } else {
    ok = false;
  }
  // The offset in the copy maps back into the caller's text.
  if (end != nullptr) *end = text + (stop - s);
  return ok;
}

// Base 0 lets the prefix choose, so "010" reads as 8 here and as 10 in the decimal readers.
int32_t ReadLeadingInt32(absl::string_view text, int32_t deflt) {
  return ReadSigned<int32_t>(text, 0, deflt);
}
uint32_t ReadLeadingUint32(absl::string_view text, uint32_t deflt) {
  return ReadUnsigned<uint32_t>(text, 0, deflt);
}
int32_t ReadLeadingDecimalInt32(absl::string_view text, int32_t deflt) {
  return ReadSigned<int32_t>(text, 10, deflt);
}
uint32_t ReadLeadingDecimalUint32(absl::string_view text, uint32_t deflt) {
  return ReadUnsigned<uint32_t>(text, 10, deflt);
}
uint64_t ReadLeadingUint64(absl::string_view text, uint64_t deflt) {
  return ReadUnsigned<uint64_t>(text, 0, deflt);
}
int64_t ReadLeadingInt64(absl::string_view text, int64_t deflt) {
  return ReadSigned<int64_t>(text, 0, deflt);
}
uint64_t ReadLeadingHexUint64(absl::string_view text, uint64_t deflt) {
  return ReadUnsigned<uint64_t>(text, 16, deflt);
}
int64_t ReadLeadingDecimalInt64(absl::string_view text, int64_t deflt) {
  return ReadSigned<int64_t>(text, 10, deflt);
}
uint64_t ReadLeadingDecimalUint64(absl::string_view text, uint64_t deflt) {
  return ReadUnsigned<uint64_t>(text, 10, deflt);
}

double ReadLeadingDouble(const char* text, double deflt) {
  errno = 0;
  char* end;
  double v = std::strtod(text, &end);
  // ERANGE from overflow or underflow also gives the default: "1e999" returns `deflt`.
  if (errno != 0 || end == text) return deflt;
  return v;
}

bool ReadLeadingBool(absl::string_view text, bool deflt) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  size_t n = 0;
  while (n < text.size() && IsAsciiAlnum(text[n])) ++n;
  // The word is the whole run of letters and digits, so "yes!" reads as "yes" but "yesterday"
  // matches nothing and gives `deflt`.
  const absl::string_view word = text.substr(0, n);
  auto is = [&](absl::string_view expected) {
    if (word.size() != expected.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      char c = word[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != expected[i]) return false;
    }
    return true;
  };
  // The length picks the only candidates that could match, and `is` lowers the word's capitals
  // before comparing: "TRUE" is true.
  switch (n) {
    case 1:
      if (is("1") || is("y")) return true;
      if (is("0") || is("n")) return false;
      return deflt;
    case 2:
      return is("no") ? false : deflt;
    case 3:
      return is("yes") ? true : deflt;
    case 4:
      return is("true") ? true : deflt;
    case 5:
      return is("false") ? false : deflt;
    default:
      return deflt;
  }
}

// ---- Other ----------------------------------------------------------------

void StripLeadingZeros(std::string* text) {
  // Any text not starting with '0' is untouched; non-digits count as the first non-zero, so "0a"
  // becomes "a".
  if (text->size() < 2 || (*text)[0] != '0') return;
  size_t zeros = text->find_first_not_of('0');
  if (zeros == std::string::npos) zeros = text->size();
  if (zeros == text->size()) --zeros;  // keep the last character
  // "007" erases 2 characters, giving "7"; "000" erases 2, leaving "0".
  text->erase(0, zeros);
}

int NumericAwareCompare(absl::string_view a, absl::string_view b,
                        bool leading_zeros_matter) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsAsciiDigit(a[i]) && IsAsciiDigit(b[j])) {
      // a_digits and b_digits skip leading zeros; a run of zeros alone has value length 0.
      size_t a_digits = i, b_digits = j;
      while (a_digits < a.size() && a[a_digits] == '0') ++a_digits;
      while (b_digits < b.size() && b[b_digits] == '0') ++b_digits;
      size_t a_end = a_digits, b_end = b_digits;
      while (a_end < a.size() && IsAsciiDigit(a[a_end])) ++a_end;
      while (b_end < b.size() && IsAsciiDigit(b[b_end])) ++b_end;
      const size_t a_len = a_end - a_digits, b_len = b_end - b_digits;
      // Without leading zeros a longer run is the greater number, so "a9" < "a10" from lengths 1
      // and 2.
      if (a_len != b_len) return a_len < b_len ? -1 : 1;
      int c = a.substr(a_digits, a_len).compare(b.substr(b_digits, b_len));
      if (c != 0) return c < 0 ? -1 : 1;
      if (leading_zeros_matter) {
        const size_t a_zeros = a_digits - i, b_zeros = b_digits - j;
        // "a007" against "a7" has 2 zeros against 0, giving -1; without the flag they are equal
        // and the scan continues.
        if (a_zeros != b_zeros) return a_zeros > b_zeros ? -1 : 1;
      }
      i = a_end;
      j = b_end;
      continue;
    }
    // Other bytes compare as unsigned, so bytes above 127 sort after ASCII.
    const unsigned char ca = a[i], cb = b[j];
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  // Text that is a prefix of the other sorts first; two texts ending together are equal.
  if (i == a.size()) return j < b.size() ? -1 : 0;
  return 1;
}

int NumericAwareCompareCStrings(const char* a, const char* b,
                                bool leading_zeros_matter) {
  // Runs of equal value differ in length exactly by their leading zeros, so
  // "the longer run is smaller" is the same order as "more zeros first".
  return NumericAwareCompare(a, b, leading_zeros_matter);
}

}  // namespace strings
}  // namespace zerin

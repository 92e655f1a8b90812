/*
 * Tests the number and text helpers in strings/numbers.h, one case at a time. It covers
 * printf-style formatting into std::string and number-to-text conversions: doubles, floats,
 * fixed-width hex, unit suffixes, base 36 and HTTP dates. It also covers text-to-number parsing
 * and what each parser writes on failure, the ReadLeading* readers with defaults, leading-zero
 * stripping, digit-aware comparison and the option-driven range parser. Many tests loop over
 * tables under SCOPED_TRACE so a failure names its input. The death tests match the exact check
 * messages, so rewording those messages breaks the tests.
 */
#include "strings/numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace zerin::strings {
namespace {

// Stands for an absent bound in the range tables and for infinite inputs in the text tables.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(FormatTest, ShortAndLongTextsAroundTheStackBuffer) {
  // The sizes surround the stack buffer: 0 and 1 are tiny, 1023 and 1024 sit on its edge, and 5000
  // goes well past it. The "head:" prefix checks that appending keeps what dst already held.
  for (size_t n : {0, 1, 1023, 1024, 5000}) {
    SCOPED_TRACE(n);
    std::string dst = "head:";
    AppendFormatToString(&dst, "%s|%d", std::string(n, 'x').c_str(), 7);
    EXPECT_EQ(dst, "head:" + std::string(n, 'x') + "|7");
  }
  // The exact boundary: 1023 characters fit the stack buffer with its
  // terminator, 1024 take the second pass.
  EXPECT_EQ(FormatToString("%s", std::string(1023, 'a').c_str()).size(), 1023u);
  EXPECT_EQ(FormatToString("%s", std::string(1024, 'a').c_str()).size(), 1024u);
  std::string s = "old";
  // FormatIntoString replaces the old contents instead of appending, and it also returns the new
  // text.
  EXPECT_EQ(FormatIntoString(&s, "%d-%s", 12, "ab"), "12-ab");
  EXPECT_EQ(s, "12-ab");
}

// The arguments, and the format itself, may point into the string being
// written; they are read as they were at the call, on both sides of the
// stack buffer's size.
TEST(FormatTest, ArgumentsMayPointIntoTheTarget) {
  // Size 5 stays inside the stack buffer, and 1024 and 5000 go past it, so self-referencing
  // arguments are checked on both formatting paths.
  for (size_t n : {5, 1023, 1024, 5000}) {
    SCOPED_TRACE(n);
    const std::string text(n, 'q');
    std::string s = text;
    // s.c_str() points into s itself, and growing s may move its storage. The expected doubling
    // shows the argument is still read as it was at the call.
    AppendFormatToString(&s, "%s", s.c_str());
    EXPECT_EQ(s, text + text);
    s = text;
    // Two arguments point at different offsets of s. For n=5 the result is "qqqqq" + "qqqq" + "|"
    // + "qqqqq", since c_str() + 1 skips one character.
    AppendFormatToString(&s, "%s|%s", s.c_str() + 1, s.c_str());
    EXPECT_EQ(s, text + text.substr(1) + "|" + text);
    s = text;
    // The old contents are discarded, yet the argument still yields them: for n=5 the result is
    // "<qqqqq>".
    EXPECT_EQ(FormatIntoString(&s, "<%s>", s.c_str()), "<" + text + ">");
    s = text;
    EXPECT_EQ(FormatIntoString(&s, "%s%s", s.c_str() + 1, s.c_str() + 1),
              text.substr(1) + text.substr(1));
    // Here the format string itself lives in f, the string being appended to. The q's after "%d"
    // are copied literally, so they appear again after the 7.
    std::string f = "%d" + text;
    AppendFormatToString(&f, f.c_str(), 7);
    EXPECT_EQ(f, "%d" + text + "7" + text);
  }
}

TEST(NumberTextTest, Doubles) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {1.5, "1.5"},
      {0.1, "0.1"},                                   // 15 digits read back
      {1.0 / 3, "0.33333333333333331"},               // needs 17
      {1e300, "1e+300"},
      {-2.5e-8, "-2.5e-08"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  // Each value goes through both the std::string form and the fixed-buffer form, and the two must
  // agree. The buffer is sized by kDoubleTextBufferSize, as a caller would size it.
  for (const auto& c : cases) {
    EXPECT_EQ(DoubleToText(c.value), c.text);
    char buffer[kDoubleTextBufferSize];
    EXPECT_STREQ(WriteDoubleText(c.value, buffer), c.text);
  }
  EXPECT_EQ(DoubleToText(std::nan("")), "nan");
  // The most negative finite double needs all 17 significant digits plus sign and exponent, making
  // it the longest text in this test.
  EXPECT_EQ(DoubleToText(std::numeric_limits<double>::lowest()),
            "-1.7976931348623157e+308");
}

TEST(NumberTextTest, FloatsAreShortestThatReadsBack) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {0.1f, "0.1"}, {1.0f / 3, "0.33333334"}, {100.0f, "100"},
      {1e20f, "1e+20"}, {-1.17549435e-38f, "-1.1754944e-38"},
      {std::numeric_limits<float>::infinity(), "inf"},
  };
  // Each expected text must also read back through strtof to the identical float. 1.0f/3 shows
  // that eight digits suffice where the double needed 17.
  for (const auto& c : cases) {
    EXPECT_EQ(FloatToText(c.value), c.text);
    EXPECT_EQ(std::strtof(FloatToText(c.value).c_str(), nullptr), c.value);
  }
  EXPECT_EQ(FloatToText(std::nanf("")), "nan");
  // A negative NaN loses its sign and prints as plain "nan", while negative infinity keeps its
  // "-".
  EXPECT_EQ(FloatToText(-std::nanf("")), "nan");
}

// Hex output is lower case and zero-padded to full width: 16 digits for 64 bits, 32 for 128.
TEST(NumberTextTest, FixedWidthHexAndBool) {
  EXPECT_EQ(Uint64ToHex16(0), "0000000000000000");
  EXPECT_EQ(Uint64ToHex16(0xABCDEF0123456789ULL), "abcdef0123456789");
  // MakeUint128 takes the high word first, so 0x1f shows up zero-padded at the front of the 32
  // digits.
  EXPECT_EQ(Uint128ToHex32(absl::MakeUint128(0x1f, 0xfedcba9876543210ULL)),
            "000000000000001ffedcba9876543210");
  EXPECT_EQ(BoolToText(true), "true");
  EXPECT_EQ(BoolToText(false), "false");
}

// 2047 stays plain and 2048 becomes 2K. 2^21-1 = 2097151 prints as 2047K even though 2047 * 1024 =
// 2096128, so the text can drop a remainder. int64 min is -2^63, which is -2^23 T.
TEST(NumberTextTest, UnitSuffix) {
  const struct {
    int64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {2047, "2047"},
      {2048, "2K"},
      {-3145728, "-3M"},
      {(int64_t{1} << 21) - 1, "2047K"},
      {int64_t{3} << 30, "3G"},
      {int64_t{5} << 40, "5T"},
      {std::numeric_limits<int64_t>::min(), "-8388608T"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatWithUnitSuffix(c.value), c.text);
}

// The return value is the digit count, and buf_size includes the terminator.
TEST(NumberTextTest, Base36) {
  char buf[16];
  EXPECT_EQ(FormatBase36(35, 2, buf), 1u);
  EXPECT_STREQ(buf, "z");
  // 36 is "10", which needs 3 bytes with the terminator, so it does not fit in 2 and the result is
  // 0.
  EXPECT_EQ(FormatBase36(36, 2, buf), 0u);
  EXPECT_EQ(FormatBase36(0, 2, buf), 1u);
  EXPECT_STREQ(buf, "0");
  // 36*36+35 = 1331 = 1*1296 + 0*36 + 35, so the digits are "10z".
  EXPECT_EQ(FormatBase36(36 * 36 + 35, sizeof(buf), buf), 3u);
  EXPECT_STREQ(buf, "10z");
  // The largest uint64 takes 13 base-36 digits, so this 16-byte buffer has room to spare; 14 bytes
  // would be the least.
  EXPECT_EQ(FormatBase36(~uint64_t{0}, sizeof(buf), buf), 13u);
  EXPECT_STREQ(buf, "3w5e11264sgsf");
}

// EXPECT_DEATH matches these as regular expressions. A zero size and a null buffer both abort the
// process instead of returning 0.
TEST(NumberTextDeathTest, Base36ProgrammingErrors) {
  char buf[4];
  EXPECT_DEATH(FormatBase36(1, 0, buf),
               "Check buf_size > 0 failed: Buffer size must be positive.");
  EXPECT_DEATH(FormatBase36(1, 4, nullptr),
               "Check buffer != nullptr failed: Output buffer must not be "
               "nullptr.");
}

// The text is written into the caller's buffer and compared as a C string. Out-of-range times do
// not fail; they produce "Invalid:" followed by the raw seconds.
TEST(NumberTextTest, HttpDate) {
  char buf[kHttpDateBufferSize];
  EXPECT_STREQ(TimeToHttpDate(784111777, buf), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_STREQ(TimeToHttpDate(253402300799, buf),  // last second of 9999
               "Fri, 31 Dec 9999 23:59:59 GMT");
  // One second later the year would need a fifth digit, so the time is refused.
  EXPECT_STREQ(TimeToHttpDate(253402300800, buf), "Invalid:253402300800");
  EXPECT_STREQ(TimeToHttpDate(std::numeric_limits<time_t>::max(), buf),
               "Invalid:9223372036854775807");
  // The exact text for 0 is not compared, only its length, which is the fixed 29-character layout.
  EXPECT_EQ(std::strlen(TimeToHttpDate(0, buf)), 29u);  // now
  // Years down to -999 fit the four places of the year; earlier ones would
  // need a fifth and are refused rather than cut.
  EXPECT_STREQ(TimeToHttpDate(-93692592000, buf),  // first second of -999
               "Thu, 01 Jan -999 00:00:00 GMT");
  EXPECT_STREQ(TimeToHttpDate(-93692592001, buf),  // last second of -1000
               "Invalid:-93692592001");
  // A value well inside the refused range also gives Invalid, not only the value at the boundary.
  EXPECT_STREQ(TimeToHttpDate(-93961000000, buf), "Invalid:-93961000000");
  // The time_t extremes reach the fallback and print in full as signed decimals.
  EXPECT_STREQ(TimeToHttpDate(std::numeric_limits<time_t>::min(), buf),
               "Invalid:-9223372036854775808");
}

// Exactly 16 hex digits are required, in either case. Fifteen digits, seventeen digits or one
// non-hex character each fail.
TEST(TextToNumberTest, Hex16AndHexDigits) {
  uint64_t v = 0;
  EXPECT_TRUE(ParseHex16("0123456789abcDEF", &v));
  EXPECT_EQ(v, 0x0123456789abcdefULL);
  EXPECT_FALSE(ParseHex16("0123456789abcde", &v));
  EXPECT_FALSE(ParseHex16("0123456789abcdeg", &v));
  EXPECT_FALSE(ParseHex16("0123456789abcdef0", &v));
  // An empty range counts as all hex digits.
  EXPECT_TRUE(IsAllHexDigits("", 0));
  EXPECT_TRUE(IsAllHexDigits("09afAF", 6));
  // A "0x" prefix is not accepted.
  EXPECT_FALSE(IsAllHexDigits("0x", 2));
}

TEST(TextToNumberTest, HexUint128) {
  absl::uint128 v;
  absl::string_view t = "1ffedcba9876543210";
  // Digits are consumed from the front of the view, so on success the view is left empty.
  EXPECT_TRUE(ParseHexUint128(&t, &v));
  EXPECT_EQ(v, absl::MakeUint128(0x1f, 0xfedcba9876543210ULL));
  EXPECT_TRUE(t.empty());
  t = "ffffffffffffffffffffffffffffffff";
  EXPECT_TRUE(ParseHexUint128(&t, &v));
  EXPECT_EQ(v, absl::Uint128Max());
  // On a bad character the scan stops there and leaves the rest, "z4", in t, while v is set to 0.
  t = "12z4";
  EXPECT_FALSE(ParseHexUint128(&t, &v));
  EXPECT_EQ(t, "z4");
  EXPECT_EQ(v, 0);
  // Both empty text and 33 digits fail. The 33 zeros fail even though their value fits in 128
  // bits.
  t = "";
  EXPECT_FALSE(ParseHexUint128(&t, &v));
  t = "000000000000000000000000000000000";  // 33 digits
  EXPECT_FALSE(ParseHexUint128(&t, &v));
}

TEST(TextToNumberTest, Uint64WithBase) {
  // A failing row still has a value column: ~0 on overflow, 0 for a sign or no digits, and the
  // value read so far when a bad digit stops the scan ("12a4" gives 12; "19" in base 8 gives 1).
  // Base 0 detects 0x and a leading 0, surrounding spaces are accepted, "-0" is refused, and bases
  // 1 and 37 fail.
  const struct {
    const char* text;
    int base;
    bool ok;
    uint64_t value;
  } cases[] = {
      {" 0x1F ", 0, true, 31},
      {"0x1F", 16, true, 31},
      {"1F", 16, true, 31},
      {"017", 0, true, 15},
      {"0", 0, true, 0},
      {"+42", 10, true, 42},
      {"zz", 36, true, 36 * 35 + 35},
      {"18446744073709551615", 10, true, ~uint64_t{0}},
      {"18446744073709551616", 10, false, ~uint64_t{0}},
      {"99999999999999999999999", 0, false, ~uint64_t{0}},
      {"-1", 10, false, 0},
      {"-0", 0, false, 0},
      {"12a4", 10, false, 12},
      {"19", 8, false, 1},
      {"0x", 16, false, 0},
      {"+", 10, false, 0},
      {"   ", 10, false, 0},
      {"5", 1, false, 0},
      {"5", 37, false, 0},
  };
  // v starts at 12345, so every row shows what the parser writes, including on failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t v = 12345;
    EXPECT_EQ(ParseUint64WithBase(c.text, c.base, &v), c.ok);
    EXPECT_EQ(v, c.value);
  }
  uint64_t v = 1;
  // A default string_view, with null data and size zero, fails and writes 0.
  EXPECT_FALSE(ParseUint64WithBase(absl::string_view(), 10, &v));
  EXPECT_EQ(v, 0u);
}

// Suffix letters are case-insensitive, and anything after the letter ("bytes") is ignored.
TEST(TextToNumberTest, UnitSuffix) {
  EXPECT_EQ(ParseWithUnitSuffix("4k"), 4096u);
  EXPECT_EQ(ParseWithUnitSuffix("12"), 12u);
  EXPECT_EQ(ParseWithUnitSuffix("3Mbytes"), 3u << 20);
  EXPECT_EQ(ParseWithUnitSuffix("2g"), uint64_t{2} << 30);
  EXPECT_EQ(ParseWithUnitSuffix("1T"), uint64_t{1} << 40);
  // The multiplication is not checked for overflow: 2^24 * 2^40 = 2^64 wraps to 0.
  EXPECT_EQ(ParseWithUnitSuffix("16777216T"), 0u);  // 2^24 * 2^40 wraps
}

// The message shows the rejected letter upper-cased.
TEST(TextToNumberDeathTest, UnitSuffixRejectsOtherLetters) {
  EXPECT_DEATH(ParseWithUnitSuffix("5x"),
               "Invalid mnemonic: 'X'; should be one of 'K', 'M', 'G', and "
               "'T'.");
}

// ReadLeadingInt32 picks the base from the prefix (0x for hex, 0 for octal). The Decimal forms
// read base 10 and stop at the 'x' of "0x1f", giving 0. Text with no number at all yields the
// default.
TEST(ReadLeadingTest, Integers) {
  EXPECT_EQ(ReadLeadingInt32("0x1f", -1), 31);
  EXPECT_EQ(ReadLeadingDecimalInt32("0x1f", -1), 0);
  EXPECT_EQ(ReadLeadingInt32("abc", -1), -1);
  EXPECT_EQ(ReadLeadingDecimalInt32("abc", -1), -1);
  EXPECT_EQ(ReadLeadingInt32("", -1), -1);
  EXPECT_EQ(ReadLeadingInt32(absl::string_view(), -1), -1);
  // Leading spaces are skipped and the trailing text is ignored. "-017" reads as octal -15 here
  // but as -17 in decimal.
  EXPECT_EQ(ReadLeadingInt32("  -017 rest", 0), -15);
  EXPECT_EQ(ReadLeadingDecimalInt32("  -017 rest", 0), -17);
  EXPECT_EQ(ReadLeadingUint64("0x10", 0), 16u);
  EXPECT_EQ(ReadLeadingHexUint64("ff", 0), 255u);
  EXPECT_EQ(ReadLeadingInt64("-9223372036854775808", 0),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ReadLeadingDecimalInt64("010", 0), 10);
  EXPECT_EQ(ReadLeadingDecimalUint64("18446744073709551615", 0), ~uint64_t{0});
  // Longer than the stack copy.
  EXPECT_EQ(ReadLeadingDecimalInt64(std::string(60, ' ') + "42", 0), 42);
  // The view ends where its size says, not at the next terminator.
  EXPECT_EQ(ReadLeadingDecimalInt32(absl::string_view("12345", 3), 0), 123);
}

// The 32-bit readers saturate at their own limits, whatever the width of
// long.
TEST(ReadLeadingTest, ThirtyTwoBitReadersSaturate) {
  // Signed overflow saturates at INT32_MAX or INT32_MIN and sets ERANGE. The unsigned reader wraps
  // negative values without ERANGE ("-2147483649" gives 2^32 - 2147483649 = 2147483647). It
  // saturates at UINT32_MAX with ERANGE only once the magnitude passes 32 bits.
  const struct {
    const char* text;
    int32_t int32;
    uint32_t uint32;
    bool out_of_range_signed;
    bool out_of_range_unsigned;
  } cases[] = {
      {"2147483647", INT32_MAX, 2147483647u, false, false},
      {"2147483648", INT32_MAX, 2147483648u, true, false},
      {"-2147483648", INT32_MIN, 2147483648u, false, false},
      {"-2147483649", INT32_MIN, 2147483647u, true, false},
      {"4294967295", INT32_MAX, UINT32_MAX, true, false},
      {"4294967296", INT32_MAX, UINT32_MAX, true, true},
      {"-1", -1, UINT32_MAX, false, false},
      {"-4294967296", INT32_MIN, UINT32_MAX, true, true},
      {"99999999999999999999999", INT32_MAX, UINT32_MAX, true, true},
      {"-99999999999999999999999", INT32_MIN, UINT32_MAX, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // errno is reset before each call, so an ERANGE seen afterwards belongs to that call.
    errno = 0;
    EXPECT_EQ(ReadLeadingDecimalInt32(c.text, 0), c.int32);
    EXPECT_EQ(errno == ERANGE, c.out_of_range_signed);
    errno = 0;
    EXPECT_EQ(ReadLeadingDecimalUint32(c.text, 0), c.uint32);
    EXPECT_EQ(errno == ERANGE, c.out_of_range_unsigned);
    // The auto-base readers must agree with the decimal ones on these plain decimal texts; their
    // errno is not checked.
    EXPECT_EQ(ReadLeadingInt32(c.text, 0), c.int32);
    EXPECT_EQ(ReadLeadingUint32(c.text, 0), c.uint32);
  }
  // 0x100000000 is 2^32, one past UINT32_MAX, and saturates the same way in hex.
  EXPECT_EQ(ReadLeadingUint32("0x100000000", 0), UINT32_MAX);
}

TEST(ReadLeadingTest, DoubleAndBool) {
  // Leading space is skipped and the scan stops at the first character that cannot continue the
  // number. No number, or an out-of-range one like 1e999, yields the default.
  EXPECT_EQ(ReadLeadingDouble(" 2.5e3x", 0), 2500.0);
  EXPECT_EQ(ReadLeadingDouble("x", -1), -1.0);
  EXPECT_EQ(ReadLeadingDouble("1e999", -1), -1.0);  // ERANGE
  // Words match case-insensitively after leading whitespace. "yes1", "falsey" and a lone "t" fall
  // back to the default, while "Yes please" and "false!" match, so a word followed by a letter or
  // digit is not taken. "y", "N", "1" and "0" are accepted.
  const struct {
    const char* text;
    bool deflt;
    bool result;
  } cases[] = {
      {"  Yes please", false, true}, {"t", false, false},   {"t", true, true},
      {"yes1", false, false},        {"", true, true},      {"1", false, true},
      {"y", false, true},            {"N", true, false},    {"0", true, false},
      {"nO", true, false},           {"TRUE", false, true}, {"false!", true, false},
      {"falsey", true, true},        {"\ttrue", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadLeadingBool(c.text, c.deflt), c.result);
  }
}

// An all-zero string keeps one zero and empty stays empty. Zeros before any other character are
// stripped, digit or not ("00a" becomes "a").
TEST(OtherTest, StripLeadingZeros) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "0"}, {"", ""}, {"000", "0"}, {"0012", "12"}, {"120", "120"},
      {"00a", "a"}};
  for (const auto& [in, out] : cases) {
    std::string s = in;
    StripLeadingZeros(&s);
    EXPECT_EQ(s, out) << in;
  }
}

// Digit runs compare by value, so "a10" > "a9". Without zeros_matter, "007" equals "7". With it, a
// tie in value puts the run with more leading zeros first ("a01" < "a1"). Other bytes compare
// unsigned, a shorter prefix sorts first, results are exactly -1, 0 or 1, and the string and
// C-string forms must agree.
TEST(OtherTest, NumericAwareCompare) {
  const struct {
    const char* a;
    const char* b;
    bool zeros_matter;
    int result;
  } cases[] = {
      {"a10", "a9", false, 1},  {"a9", "a10", false, -1},
      {"a01", "a1", true, -1},  {"a01", "a1", false, 0},
      {"a1", "a01", true, 1},   {"a", "a1", false, -1},
      {"a1", "a", false, 1},    {"", "", false, 0},
      {"x2y10", "x2y9", false, 1}, {"abc", "abd", false, -1},
      {"a\xff", "a1", false, 1},  // bytes compare unsigned
      {"007", "7", false, 0},   {"10a", "10b", true, -1},
      {"00", "0", true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    EXPECT_EQ(NumericAwareCompare(c.a, c.b, c.zeros_matter), c.result);
    EXPECT_EQ(NumericAwareCompareCStrings(c.a, c.b, c.zeros_matter), c.result);
  }
}

// One row of a range table. When ok is false the bounds and the end are not checked.
struct RangeCase {
  const char* text;
  bool ok;
  double lower;
  double upper;
  int end;  // offset of *end, -1 when not checked
};

// Bounds are preset to 123 and 456 so a row can see which bounds the parser overwrote. Length -1
// is passed, unlike the explicit length tested further down, and no currency flag is requested.
void CheckRanges(const NumberRangeOptions& options,
                 std::initializer_list<RangeCase> cases) {
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.text);
    const char* end = nullptr;
    double lower = 123, upper = 456;
    bool ok = ParseNumberRange(c.text, -1, &end, &lower, &upper, nullptr, options);
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(lower, c.lower);
    EXPECT_EQ(upper, c.upper);
    if (c.end >= 0) {
      EXPECT_EQ(end - c.text, c.end);
    }
  }
}

TEST(NumberRangeTest, DashSeparated) {
  NumberRangeOptions o;
  o.separator_chars = "-";
  o.min_bounds = 0;
  o.accept_end_of_text = true;
  o.terminator_chars = ",";
  // A leading dash is a missing lower bound ("-20" gives -inf..20), unless a number and another
  // dash follow ("-5-10" gives -5..10). A lone number is a lower bound. "10-20x" fails because 'x'
  // is not a terminator, and "1.5-2.5,x" ends on the comma at offset 7.
  CheckRanges(o, {
                     {"10-20", true, 10, 20, 5},
                     {"-20", true, -kInf, 20, 3},
                     {"-5-10", true, -5, 10, 5},
                     {"10-", true, 10, kInf, 3},
                     {"10", true, 10, kInf, 2},
                     {"1.5-2.5,x", true, 1.5, 2.5, 7},
                     {"10-20x", false, 0, 0, -1},
                     {"-", true, -kInf, kInf, 1},
                 });
  // With min_bounds 2 both numbers are required, so "10-" and "-20" fail while "-5-10" still has
  // two.
  o.min_bounds = 2;
  CheckRanges(o, {{"10-20", true, 10, 20, 5},
                  {"10-", false, 0, 0, -1},
                  {"-5-10", true, -5, 10, 5},
                  {"-20", false, 0, 0, -1}});
  o.min_bounds = 0;
  // separator_required rejects a lone number. "-20" still passes because it contains the dash.
  o.separator_required = true;
  CheckRanges(o, {{"10", false, 0, 0, -1}, {"-20", true, -kInf, 20, 3}});
  o.separator_required = false;
  // Without accept_end_of_text the range must stop on a terminator character: plain "10-20" fails,
  // while "10-20," ends on the comma at offset 5.
  o.accept_end_of_text = false;
  CheckRanges(o, {{"10-20", false, 0, 0, -1}, {"10-20,", true, 10, 20, 5}});
}

TEST(NumberRangeTest, DotsQuestionMarksAndLength) {
  NumberRangeOptions o;
  o.separator_chars = ".";
  o.question_mark_unbounded = true;
  o.terminator_chars = " ";
  // Two or three dots separate the bounds, and a single dot inside digits belongs to the number
  // ("1.5..2"). In "5.", strtod takes the dot, leaving 5 with no upper bound.
  // question_mark_unbounded turns '?' into a missing bound.
  CheckRanges(o, {
                     {"1..5", true, 1, 5, 4},
                     {"1...5", true, 1, 5, 5},
                     {"1.5..2", true, 1.5, 2, 6},
                     {"?..7", true, -kInf, 7, 4},
                     {"3..?", true, 3, kInf, 4},
                     {"5.", true, 5, kInf, 2},
                 });
  // A length cuts the text before its terminator.
  const char* text = "10-2099";
  const char* end = nullptr;
  double lower, upper;
  NumberRangeOptions dash;
  // Length 5 stops the parse after "10-20", so "99" is never read, and end lands at the cut though
  // no terminator is there. Default options separate on '-'.
  ASSERT_TRUE(ParseNumberRange(text, 5, &end, &lower, &upper, nullptr, dash));
  EXPECT_EQ(lower, 10);
  EXPECT_EQ(upper, 20);
  EXPECT_EQ(end, text + 5);
}

TEST(NumberRangeTest, TrailingPeriodTerminator) {
  // strtod takes "10." as the upper bound; an accepted '.' terminator after
  // it moves the end back onto that first '.', which ends the sentence.
  NumberRangeOptions o;
  o.terminator_chars = ".";
  // With a single trailing dot nothing follows it, so end stays past the dot at offset 5.
  CheckRanges(o, {{"5-10..", true, 5, 10, 4}, {"5-10.", true, 5, 10, 5}});
}

TEST(NumberRangeTest, ComparatorsAndCurrency) {
  NumberRangeOptions o;
  o.comparators_allowed = true;
  o.dollar_allowed = true;
  o.question_mark_unbounded = true;
  // "<5" and "<=5" give the same bounds, so strictness is not reported. ">=?" leaves both bounds
  // open. A comparator without a number fails. '$' may come before either bound.
  CheckRanges(o, {
                     {"<5", true, -kInf, 5, 2},
                     {"<=5", true, -kInf, 5, 3},
                     {">$7", true, 7, kInf, 3},
                     {">=?", true, -kInf, kInf, 3},
                     {"<", false, 0, 0, -1},
                     {"<x", false, 0, 0, -1},
                     {"$10-$20", true, 10, 20, 7},
                 });
  // currency reports whether a '$' appeared in either bound. A "$" with no number after it fails.
  const struct {
    const char* text;
    bool ok;
    bool currency;
  } currency_cases[] = {
      {"$10-20", true, true}, {"10-20", true, false}, {"-$20", true, true},
      {">$3", true, true},    {"10-$", false, false},
  };
  for (const auto& c : currency_cases) {
    SCOPED_TRACE(c.text);
    // Preset to the opposite of the expected value, so the test can see that the parser wrote it.
    bool currency = !c.currency;
    const char* end;
    double lower, upper;
    EXPECT_EQ(ParseNumberRange(c.text, -1, &end, &lower, &upper, &currency, o),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(currency, c.currency);
    }
  }
  // Without comparators a '<' is just text that ends the range.
  NumberRangeOptions plain;
  // Without comparators_allowed, a leading '<' is just the terminator. The empty range succeeds
  // with both bounds open and end at offset 0.
  plain.terminator_chars = "<";
  CheckRanges(plain, {{"<5", true, -kInf, kInf, 0}});
  // keep_missing_bounds keeps the caller's values for absent bounds.
  plain.keep_missing_bounds = true;
  // "7-" has no upper bound, so upper keeps CheckRanges' preset 456 instead of becoming inf.
  CheckRanges(plain, {{"7-", true, 7, 456, 2}});
}

}  // namespace
}  // namespace zerin::strings

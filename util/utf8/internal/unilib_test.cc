/*
 * Exercises the UTF-8 library's validation, repair, single-character decoding and encoding, ASCII
 * escaping, and case and width conversions. Most tests build a table of cases and loop over it
 * with SCOPED_TRACE, so a failure names its input. Each function's result is compared with an
 * expected string or length. String-returning forms are checked alongside buffer forms, which
 * report bytes read and written so the caller can resume where they stopped. ErrorCollector
 * captures ERROR log lines while it is in scope, and one test compares every scalar value against
 * ICU's case mappings, restricted to Unicode 12.
 */
#include "util/utf8/internal/unilib.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/cord_test_helpers.h"
#include "absl/strings/ascii.h"
#include "absl/strings/string_view.h"
#include "base/logging.h"
#include "gtest/gtest.h"
#include "unicode/edits.h"

namespace zerin {
namespace utf8 {
namespace {

// Returns exactly the byte count EncodeUtf8CharOrReplacement reports. Four bytes always suffice,
// because out-of-range inputs such as 0x110000 come back as the three-byte replacement, as the
// EncodeAndLengths table shows.
std::string Utf8(char32_t c) {
  char buf[4];
  return std::string(buf, EncodeUtf8CharOrReplacement(buf, c));
}

// Collects the ERROR lines logged while it lives.
class ErrorCollector : public base::LogSink {
 public:
  // Registering here and unregistering in the destructor limits collection to the object's scope,
  // so each test sees only lines logged after it declares the collector.
  ErrorCollector() { base::RegisterLogSink(this); }
  ~ErrorCollector() override { base::UnregisterLogSink(this); }
  void Send(const base::LogEntry& entry) override {
    // Only ERROR entries are kept, because the tests assert exact line counts.
    if (entry.severity == base::ERROR) lines.emplace_back(entry.text_message);
  }
  // Read directly by the tests, in the order the lines were logged.
  std::vector<std::string> lines;
};

TEST(Utf8ChecksTest, WellFormedAndInterchangeValid) {
  struct Case {
    std::string text;
    int well_formed_prefix;  // -1: the whole text
    // Uses the same -1 convention. In every row it is no larger than the well-formed prefix, since
    // code points that are well formed but not interchange-valid stop only this prefix.
    int interchange_prefix;
  };
  // Structural faults stop both prefixes at the first bad byte. Well-formed but disallowed
  // characters stop only the interchange prefix, at the start of that character: "abc\x7F" gives
  // 3. U+EFFFD passes because only FFFE and FFFF at a plane's end are rejected.
  const Case cases[] = {
      {"", -1, -1},
      {"plain ASCII text, longer than one block", -1, -1},
      {"tab\tand\r\ncr lf\f", -1, -1},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", -1, -1},
      {"\xED\xA0\x80", 0, 0},               // encoded surrogate
      {"ab\xC0\x80", 2, 2},                 // overlong
      {"\xF4\x90\x80\x80", 0, 0},           // above U+10FFFF
      {"abc\xE2\x82", 3, 3},                // cut
      {"\xF8\x88\x80\x80\x80", 0, 0},       // five-byte form
      {"ok\xEF\xBF\xBE", -1, 2},            // U+FFFE
      {"\xC2\x85", -1, 0},                  // U+0085
      {"abc\x7F", -1, 3},
      {"0123456789\x01", -1, 10},
      {"x\xEF\xB7\x90", -1, 1},             // U+FDD0
      {"x\xF4\x8F\xBF\xBF", -1, 1},         // U+10FFFF
      {"x\xF3\xAF\xBF\xBD", -1, -1},        // U+EFFFD
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const int n = static_cast<int>(c.text.size());
    // Worked row: "ab\xC0\x80" has n = 4 and wf = 2, so IsStructurallyValidUtf8 is expected to be
    // false because 2 != 4.
    const int wf = c.well_formed_prefix < 0 ? n : c.well_formed_prefix;
    const int iv = c.interchange_prefix < 0 ? n : c.interchange_prefix;
    EXPECT_EQ(StructurallyValidPrefixLength(c.text.data(), n), wf);
    EXPECT_EQ(IsStructurallyValidUtf8(c.text), wf == n);
    EXPECT_EQ(InterchangeValidPrefixLength(c.text.data(), n), iv);
    EXPECT_EQ(IsInterchangeValid(c.text), iv == n);
  }
}

TEST(Utf8ChecksTest, CodePointsLatin1And7Bit) {
  // The accepted values include the allowed controls and the values just outside each excluded
  // range: 0xD7FF and 0xE000 around the surrogates, and 0xFDCF and 0xFDF0 around the
  // 0xFDD0..0xFDEF block.
  for (int32_t c : {0x09, 0x0A, 0x0C, 0x0D, 0x20, 0x7E, 0xA0, 0xFF, 0xD7FF, 0xE000,
                    0xFDCF, 0xFDF0, 0xFFFD, 0x10000, 0x10FFFD}) {
    EXPECT_TRUE(IsInterchangeValidCodePoint(c)) << std::hex << c;
  }
  // Rejected values: a negative number, NUL, VT, DEL, two C1 controls, both ends of the surrogates
  // and of the noncharacter block, plane-end values, and the first value past 0x10FFFF.
  for (int32_t c : {-1, 0x00, 0x0B, 0x7F, 0x85, 0x9F, 0xD800, 0xDFFF, 0xFDD0,
                    0xFDEF, 0xFFFE, 0x1FFFF, 0x10FFFF, 0x110000}) {
    EXPECT_FALSE(IsInterchangeValidCodePoint(c)) << std::hex << c;
  }
  // Latin-1 bytes are judged as the code points of the same value, so 0xE9 passes and the C1
  // control 0x85 fails.
  EXPECT_TRUE(IsInterchangeValidLatin1("caf\xE9\t", 5));
  EXPECT_FALSE(IsInterchangeValidLatin1("caf\x85", 4));

  const std::string ascii = "0123456789abcdefghij";
  EXPECT_TRUE(IsInterchangeValid7Bit(ascii.data(), 20));
  EXPECT_EQ(InterchangeValid7BitPrefixLength(ascii.data(), 20), 20);
  // A bad byte is placed first, in the middle and last, so the prefix must equal its position
  // whether the scan stops at once or only at the final byte. 0xE9 fails here because the 7-bit
  // check accepts nothing above 0x7F.
  for (int bad_at : {0, 7, 13, 19}) {
    for (char bad : {'\x7F', '\x80', '\x01', '\xE9'}) {
      std::string text = ascii;
      text[bad_at] = bad;
      EXPECT_EQ(InterchangeValid7BitPrefixLength(text.data(), 20), bad_at);
      EXPECT_FALSE(IsInterchangeValid7Bit(text.data(), 20));
    }
  }
  // Zero-length input counts as valid.
  EXPECT_TRUE(IsInterchangeValid7Bit("", 0));
}

// Only the first character is judged. A literal U+FFFD counts as a real scalar value, while empty
// input, a surrogate, a truncated sequence and an overlong form all fail.
TEST(Utf8ChecksTest, StartsWithScalarValue) {
  EXPECT_TRUE(StartsWithScalarValue("a", 1));
  EXPECT_TRUE(StartsWithScalarValue("\xEF\xBF\xBD", 3));  // a literal U+FFFD
  EXPECT_TRUE(StartsWithScalarValue("\xF4\x8F\xBF\xBF", 4));
  EXPECT_FALSE(StartsWithScalarValue("", 0));
  EXPECT_FALSE(StartsWithScalarValue("\xED\xA0\x80", 3));
  EXPECT_FALSE(StartsWithScalarValue("\xE2\x82", 2));
  EXPECT_FALSE(StartsWithScalarValue("\xC0\x80", 2));
}

TEST(Utf8ChecksTest, CordIsCheckedAcrossChunks) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  struct Case {
    std::vector<std::string> chunks;
    bool valid;
  };
  // Chunk boundaries fall inside multibyte characters. A sequence split across chunks is valid
  // only if later chunks complete it, so "ab\xF0\x9F" followed by "\x98" is one byte short. An
  // empty chunk list is an empty cord, which counts as valid.
  const Case cases[] = {
      {{"ab\xF0\x9F", "\x98\x80" "cd"}, true},   // split after the second byte
      {{"ab\xF0", "\x9F", "\x98", "\x80"}, true},
      {{"ab\xF0\x9F"}, false},                     // ends after two bytes
      {{"ab\xF0\x9F", "cd"}, false},
      {{"\xC3", "\xA9", "x\xE2\x82", "\xAC"}, true},
      {{"ab\xF0\x9F", "\x98"}, false},
      {{"\xED", "\xA0\x80"}, false},
      {{"abc", "\xFF"}, false},
      {{}, true},
  };
  for (const Case& c : cases) {
    const absl::Cord cord = absl::MakeFragmentedCord(c.chunks);
    SCOPED_TRACE(testing::PrintToString(std::string(cord)));
    EXPECT_EQ(IsStructurallyValidUtf8Cord(cord), c.valid);
    // The flattened string must get the same verdict, so crossing a chunk boundary may never
    // change the answer.
    EXPECT_EQ(IsStructurallyValidUtf8(std::string(cord)), c.valid);
  }
}

TEST(Utf8RepairTest, BadBytesBecomeTheReplacement) {
  struct Case {
    std::string text;
    std::string well_formed;
    std::string interchange;
  };
  const Case cases[] = {
      {"", "", ""},
      {"ok", "ok", "ok"},
      {"\xED\xA0\x80", "???", "???"},
      {"ab\xE2\x82", "ab??", "ab??"},
      {"\xC2\x85x\x7F", "\xC2\x85x\x7F", "??x?"},
      {"\xC3\xA9\xFF\xC3\xA9", "\xC3\xA9?\xC3\xA9", "\xC3\xA9?\xC3\xA9"},
      {"\xE2\x82\xE2\x82\xAC", "??\xE2\x82\xAC", "??\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const int n = static_cast<int>(c.text.size());
    // The copy, in-place and view forms must agree on every row.
    EXPECT_EQ(CoerceToStructurallyValidCopy(c.text.data(), n, '?'), c.well_formed);
    EXPECT_EQ(CoerceToInterchangeValidCopy(c.text.data(), n, '?'), c.interchange);
    std::string in_place = c.text;
    CoerceToStructurallyValidInPlace(&in_place, '?');
    EXPECT_EQ(in_place, c.well_formed);
    in_place = c.text;
    CoerceToInterchangeValidInPlace(&in_place, '?');
    EXPECT_EQ(in_place, c.interchange);
    std::string scratch;
    EXPECT_EQ(CoerceToStructurallyValidView(c.text, &scratch, '?'), c.well_formed);
  }
  // A null string pointer has to be tolerated; the test only passes if this call returns.
  CoerceToStructurallyValidInPlace(nullptr, '?');

  // A well-formed view comes back as itself, without a copy.
  const absl::string_view good = "caf\xC3\xA9";
  std::string scratch;
  // Equal data() pointers show the result refers to the input itself, and the empty scratch shows
  // nothing was written to it.
  EXPECT_EQ(CoerceToStructurallyValidView(good, &scratch, '?').data(), good.data());
  EXPECT_TRUE(scratch.empty());
}

// Repair keeps the length, so an output smaller than the source aborts. The interchange
// replacement must be printable ASCII in 0x20..0x7E, so '\n' aborts.
TEST(Utf8RepairDeathTest, CallerErrorsAreFatal) {
  char out[2];
  EXPECT_DEATH(CoerceToStructurallyValid("abc", 3, '?', out, 2),
               "Check failed: dst_bytes >= src_bytes");
  char big[8];
  EXPECT_DEATH(CoerceToInterchangeValid("abc", 3, '\n', big, 8),
               "Check failed: replace_char >= 0x20 && replace_char <= 0x7E");
}

TEST(Utf8CharTest, Decode) {
  struct Case {
    std::string bytes;
    char32_t c;
    int used;
  };
  // The count is bytes consumed. 0 means more input is needed (empty, a truncated lead, or a lone
  // continuation byte). 1 means one invalid byte is skipped. Unlike the validity checks, an
  // encoded surrogate decodes here to 0xD800 using 3 bytes.
  const Case cases[] = {
      {"", 0xFFFD, 0},
      {"A", 'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xE2\x82", 0xFFFD, 0},       // needs more bytes
      {"\xE2\x41", 0xFFFD, 1},
      {"\x80", 0xFFFD, 0},           // one byte only: always 0
      {"\x80\x80", 0xFFFD, 1},
      {"\xC0\x80", 0xFFFD, 1},       // overlong
      {"\xE0\x80\x80", 0xFFFD, 1},
      {"\xED\xA0\x80", 0xD800, 3},   // surrogates decode here
      {"\xF4\x90\x80\x80", 0xFFFD, 1},
      {"\xF8\x88\x80\x80", 0xFFFD, 1},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    char32_t got = 0;
    EXPECT_EQ(DecodeUtf8Char(&got, c.bytes.data(), static_cast<int>(c.bytes.size())),
              c.used);
    EXPECT_EQ(got, c.c);
    int length = -1;
    // Expected true when the value is not 0xFFFD, or when it is the literal U+FFFD taking 3 bytes.
    // For example, "\xE2\x41" yields 0xFFFD with 1 byte and so false, while "\xEF\xBF\xBD" yields
    // true. The reported length must also match.
    EXPECT_EQ(DecodeUtf8CharValid(c.bytes.data(), static_cast<int>(c.bytes.size()),
                                  &got, &length),
              c.c != 0xFFFD || c.used == 3);
    EXPECT_EQ(length, c.used);
    // The unchecked decoder is given no length, so it is called only on rows where bytes were
    // consumed.
    if (c.used > 0) {
      EXPECT_EQ(DecodeUtf8CharUnchecked(&got, c.bytes.data()), c.used);
      EXPECT_EQ(got, c.c);
    }
  }
}

TEST(Utf8CharTest, EncodeAndLengths) {
  struct Case {
    char32_t c;
    std::string bytes;
  };
  // The rows sit on both sides of each length boundary: 0x7F/0x80, 0x7FF/0x800 and 0xFFFF/0x10000.
  // Values above 0x10FFFF encode as the three-byte replacement, and Utf8EncodedLength also reports
  // 3 for them.
  const Case cases[] = {
      {0, std::string(1, '\0')},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xEF\xBF\xBD"},
      {0xFFFFFFFF, "\xEF\xBF\xBD"},
  };
  std::vector<char32_t> all;
  int total = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8(c.c), c.bytes) << std::hex << c.c;
    EXPECT_EQ(Utf8EncodedLength(c.c), static_cast<int>(c.bytes.size()));
    all.push_back(c.c);
    total += static_cast<int>(c.bytes.size());
  }
  // The row lengths add up to 1+1+2+2+3+3+4+4+3+3 = 26, so the bulk count must be 26.
  EXPECT_EQ(Utf8LengthOfCodePoints(all.data(), static_cast<int>(all.size())), total);
}

TEST(Utf8CharTest, WholeCharacters) {
  EXPECT_FALSE(HasFullUtf8Char("", 0));
  EXPECT_TRUE(HasFullUtf8Char("a", 1));
  EXPECT_FALSE(HasFullUtf8Char("\xC3", 1));
  EXPECT_TRUE(HasFullUtf8Char("\xC3\xA9", 2));
  EXPECT_FALSE(HasFullUtf8Char("\xE2\x82", 2));
  EXPECT_TRUE(HasFullUtf8Char("\xE2\x82\xAC", 3));
  EXPECT_FALSE(HasFullUtf8Char("\xF0\x9F\x98", 3));

  struct Case {
    std::string text;
    int whole_prefix;
    std::string trimmed;
  };
  // Stray continuation bytes at the front stay in the prefix length but are removed by trimming:
  // "\xBF\xC3\xA9" gives 3 and keeps only the two-byte character. At the end, stray continuations
  // and an incomplete final character are cut from both results.
  const Case cases[] = {
      {"", 0, ""},
      {"abc", 3, "abc"},
      {"\x80" "ab\xC3", 3, "ab"},
      {"\x80\x80", 0, ""},
      {"ab\xE2\x82", 2, "ab"},
      {"ab\xE2\x82\xAC", 5, "ab\xE2\x82\xAC"},
      {"ab\xC3\xA9\x80\x80", 4, "ab\xC3\xA9"},  // stray continuation bytes
      {"\xBF\xC3\xA9", 3, "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(WholeUtf8PrefixLength(c.text.data(), static_cast<int>(c.text.size())),
              c.whole_prefix);
    absl::string_view view = c.text;
    TrimToWholeUtf8Chars(&view);
    EXPECT_EQ(view, c.trimmed);
  }

  // Whole first characters are compared. A differing last byte fails, a truncated character never
  // equals the complete one, and empty input matches nothing.
  EXPECT_TRUE(SameFirstUtf8Char("\xC3\xA9t\xC3\xA9", "\xC3\xA9x"));
  EXPECT_FALSE(SameFirstUtf8Char("\xC3\xA9", "\xC3\xA8"));
  EXPECT_FALSE(SameFirstUtf8Char("\xE2\x82\xAC", "\xE2\x82"));
  EXPECT_FALSE(SameFirstUtf8Char("", "a"));
}

TEST(EscapeUtf8ToAsciiTest, Escapes) {
  EXPECT_EQ(EscapeUtf8ToAsciiString("\xC3\xA9"), "\\u00E9");
  EXPECT_EQ(EscapeUtf8ToAsciiString("abc", -1), "");  // a negative length is empty
  EXPECT_EQ(EscapeUtf8ToAsciiString("\xF0\x9F\x98\x80"), "\\U0001F600");
  EXPECT_EQ(EscapeUtf8ToAsciiString("a\"b'c\\\n\r\t\x01~"),
            "a\\\"b\\'c\\\\\\n\\r\\t\\u0001~");

  char out[16];
  int read = -1, written = -1;
  EscapeUtf8ToAscii("\xC3\xA9", 2, out, 5, &read, &written);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(written, 0);
  // Stops before the character whose escape does not fit.
  EscapeUtf8ToAscii("ab\xC3\xA9" "c", 5, out, 7, &read, &written);
  EXPECT_EQ(read, 2);
  EXPECT_EQ(std::string(out, written), "ab");
  EscapeUtf8ToAscii("ab\xC3\xA9" "c", 5, out, 9, &read, &written);
  EXPECT_EQ(read, 5);
  EXPECT_EQ(std::string(out, written), "ab\\u00E9c");
}

TEST(EscapeUtf8ToAsciiTest, BadInputIsLoggedAndRepaired) {
  ErrorCollector errors;
  // The bad byte is logged once, shown as \xff, and becomes a space in the output.
  EXPECT_EQ(EscapeUtf8ToAsciiString("a\xFF" "z"), "a z");
  ASSERT_EQ(errors.lines.size(), 1u);
  EXPECT_EQ(errors.lines[0], "Invalid UTF-8: a\\xffz");

  // Long bad input shows only its first 256 bytes.
  std::string secret(1000, 's');
  secret[0] = '\xFF';
  EscapeUtf8ToAsciiString(secret);
  ASSERT_EQ(errors.lines.size(), 2u);
  // The bound of 300 leaves room for the first 256 bytes plus the message text. The full input
  // length of 1000 still appears as a count.
  EXPECT_LT(errors.lines[1].size(), 300u);
  EXPECT_NE(errors.lines[1].find("(1000 bytes)"), std::string::npos);
}

// ---- Case and width conversions.

TEST(CaseConversionTest, ExamplesOfEachConversion) {
  // Only folding expands the sharp s, to "ss". Lower and upper keep it as one character. Title
  // casing works per character, as u_totitle does, so every letter after the digraph is uppercased
  // too.
  const std::string strasse = "Stra\xC3\x9F" "e";
  EXPECT_EQ(FoldCaseString(strasse), "strasse");
  EXPECT_EQ(ToLowerCaseString(strasse), "stra\xC3\x9F" "e");
  EXPECT_EQ(ToUpperCaseString(strasse), "STRA\xC3\x9F" "E");
  EXPECT_EQ(ToTitleCaseString("\xC7\x86" "emal"), "\xC7\x85" "EMAL");

  const std::string fullwidth = "\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3"
                                "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93";
  // Fullwidth letters and digits become ASCII and are lowercased; 18 bytes become 6.
  EXPECT_EQ(ToLowerCaseNormalizingWidthString(fullwidth.data(),
                                              static_cast<int>(fullwidth.size()),
                                              false, nullptr),
            "abc123");
  // With the flag set, each halfwidth katakana plus its voiced sound mark combines into one
  // fullwidth character, so 12 bytes become 6.
  const std::string kana = "\xEF\xBD\xB6\xEF\xBE\x9E\xEF\xBD\xB7\xEF\xBE\x9E";
  EXPECT_EQ(ToLowerCaseNormalizingWidthString(kana.data(),
                                              static_cast<int>(kana.size()), true,
                                              nullptr),
            "\xE3\x82\xAC\xE3\x82\xAE");
  // Without the katakana flag halfwidth katakana stay as they are.
  EXPECT_EQ(ToLowerCaseNormalizingWidthString(kana.data(),
                                              static_cast<int>(kana.size()), false,
                                              nullptr),
            kana);
}

TEST(CaseConversionTest, TellingRows) {
  struct Case {
    const char* name;
    std::string (*convert)(const char*, int);
    char32_t from;
    std::string to;
  };
  // Each row converts one code point. The rows cover expansions (U+1E9E and U+FB01 when folding),
  // final sigma folding to sigma, folding to an uppercase form (U+AB70), U+0130 lowering to plain
  // "i" without a combining dot, length changes such as U+023A growing from 2 to 3 bytes,
  // supplementary planes, and code points that map to themselves (U+A7C7, U+2C2F).
  const Case cases[] = {
      {"fold", FoldCaseString, 0x1E9E, "ss"},
      {"fold", FoldCaseString, 0x0130, "i\xCC\x87"},
      {"fold", FoldCaseString, 0xFB01, "fi"},
      {"fold", FoldCaseString, 0x03C2, Utf8(0x03C3)},
      {"fold", FoldCaseString, 0xAB70, Utf8(0x13A0)},
      {"fold", FoldCaseString, 0xFF21, Utf8(0xFF41)},
      {"fold", FoldCaseString, 0x0390, Utf8(0x03B9) + Utf8(0x0308) + Utf8(0x0301)},
      {"lower", ToLowerCaseString, 0x0130, "i"},
      {"lower", ToLowerCaseString, 0x1E9E, Utf8(0xDF)},
      {"lower", ToLowerCaseString, 0x023A, Utf8(0x2C65)},
      {"lower", ToLowerCaseString, 0x13A0, Utf8(0xAB70)},
      {"lower", ToLowerCaseString, 0x10400, Utf8(0x10428)},
      {"lower", ToLowerCaseString, 0xA7C7, Utf8(0xA7C7)},  // after Unicode 12
      {"lower", ToLowerCaseString, 0x2C2F, Utf8(0x2C2F)},
      {"upper", ToUpperCaseString, 0x00DF, Utf8(0xDF)},
      {"upper", ToUpperCaseString, 0x01C6, Utf8(0x01C4)},
      {"upper", ToUpperCaseString, 0x1F80, Utf8(0x1F88)},
      {"upper", ToUpperCaseString, 0x10D0, Utf8(0x1C90)},
      {"upper", ToUpperCaseString, 0x1E922, Utf8(0x1E900)},
      {"title", ToTitleCaseString, 0x01C4, Utf8(0x01C5)},
      {"title", ToTitleCaseString, 0x01C6, Utf8(0x01C5)},
      {"title", ToTitleCaseString, 0x10D0, Utf8(0x10D0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << " U+" << std::hex << c.from);
    const std::string from = Utf8(c.from);
    EXPECT_EQ(c.convert(from.data(), static_cast<int>(from.size())), c.to);
  }
}

// Every scalar value at once, against ICU's own mappings (Unicode 12 only):
// the generated tables and the engine together map each character right.
TEST(CaseConversionTest, EveryCharacterAgreesWithIcu) {
  // u_charAge gives the major and minor version that assigned c. Only code points assigned by 12.0
  // count.
  auto in_unicode12 = [](UChar32 c) {
    UVersionInfo age;
    u_charAge(c, age);
    return u_isdefined(c) && (age[0] < 12 || (age[0] == 12 && age[1] == 0));
  };
  // Falls back to c itself when c, or any code point in its mapping, is outside Unicode 12. This
  // is why U+A7C7 lowercases to itself in the table above.
  auto only12 = [&](UChar32 c, const std::string& mapped) {
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(mapped);
    if (!in_unicode12(c)) return Utf8(c);
    // moveIndex32 steps over a whole surrogate pair, so each pass inspects one code point.
    for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
      if (!in_unicode12(u.char32At(i))) return Utf8(c);
    }
    return mapped;
  };
  std::string all, lower, upper, title, fold;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are skipped because they are not scalar values.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    all += Utf8(c);
    lower += only12(c, Utf8(u_tolower(c)));
    upper += only12(c, Utf8(u_toupper(c)));
    title += only12(c, Utf8(u_totitle(c)));
    // Folding goes through the string API because one character can fold to several; U+0390 folds
    // to three code points. Eight UTF-16 units hold the result.
    UChar src[2], dst[8];
    int32_t n = 0;
    // Writes one or two UTF-16 units and advances n by that count.
    U16_APPEND_UNSAFE(src, n, c);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t m = u_strFoldCase(dst, 8, src, n, U_FOLD_CASE_DEFAULT, &status);
    std::string folded;
    icu::UnicodeString(dst, m).toUTF8String(folded);
    fold += only12(c, folded);
  }
  // EXPECT_TRUE on == avoids the printout EXPECT_EQ would produce of both multi-megabyte strings
  // on failure.
  EXPECT_TRUE(ToLowerCaseString(all) == lower);
  EXPECT_TRUE(ToUpperCaseString(all) == upper);
  EXPECT_TRUE(ToTitleCaseString(all) == title);
  EXPECT_TRUE(FoldCaseString(all) == fold);
}

TEST(CaseConversionTest, BufferFormsReportHowFarTheyGot) {
  // Folding grows U+0390 (2 bytes) to 6 bytes; with room for the source
  // length only, the buffer form stops before it and the caller continues.
  const std::string text = "A\xCE\x90" "B";
  char out[16];
  int read = -1, written = -1;
  // Room is 4, the source length. "a" takes 1 byte, but U+0390 would need 6 more, so the call
  // stops at read 1. The second call resumes from offset 1 and writes 7 bytes from 3.
  FoldCase(text.data(), 4, out, 4, &read, &written);
  EXPECT_EQ(read, 1);
  EXPECT_EQ(std::string(out, written), "a");
  FoldCase(text.data() + read, 3, out, 16, &read, &written);
  EXPECT_EQ(read, 3);
  EXPECT_EQ(std::string(out, written),
            "\xCE\xB9\xCC\x88\xCC\x81" "b");

  // Room 3 is less than the source length 4, so read stays 0.
  ToUpperCase("ab\xC3\xA9", 4, out, 3, &read, &written);
  EXPECT_EQ(read, 0);  // less room than source: nothing done
  ToUpperCase("ab\xC3\xA9", 4, out, 4, &read, &written);
  EXPECT_EQ(std::string(out, written), "AB\xC3\x89");

  icu::Edits edits;
  // U+023A grows from 2 bytes to 3, so lengthDelta is +1.
  ToLowerCase("\xC8\xBA" "x", 3, out, 16, &read, &written, &edits);
  EXPECT_EQ(std::string(out, written), "\xE2\xB1\xA5" "x");
  EXPECT_EQ(edits.lengthDelta(), 1);
}

// Converting in place with room to spare never lets the output run over
// source bytes not yet read: what was written is the conversion of what was
// read, and the caller continues from there.
TEST(CaseConversionTest, InPlaceConversionsStayBehindTheSource) {
  using InPlace = std::function<void(char* buffer, int length, int capacity,
                                     int* read, int* written)>;
  using Reference = std::function<std::string(const std::string&)>;
  struct Case {
    const char* name;
    std::string growing;  // a character the conversion makes longer
    InPlace convert;
    Reference reference;
  };
  // Each row's character grows: folding U+0390 goes from 2 to 6 bytes, lowering U+023A and
  // uppercasing "\xC9\x90" each go from 2 to 3, the katakana splits from 3 bytes into two 3-byte
  // characters, and the fullwidth ampersand becomes the 5-byte "&amp;".
  const Case cases[] = {
      {"fold", "\xCE\x90",
       [](char* b, int n, int cap, int* r, int* w) { FoldCase(b, n, b, cap, r, w); },
       [](const std::string& t) { return FoldCaseString(t); }},
      {"lower", "\xC8\xBA",
       [](char* b, int n, int cap, int* r, int* w) {
         ToLowerCase(b, n, b, cap, r, w, nullptr);
       },
       [](const std::string& t) { return ToLowerCaseString(t); }},
      {"lower width", "\xC8\xBA",
       [](char* b, int n, int cap, int* r, int* w) {
         ToLowerCaseNormalizingWidth(b, n, true, b, cap, r, w, nullptr);
       },
       [](const std::string& t) {
         return ToLowerCaseNormalizingWidthString(t.data(), static_cast<int>(t.size()),
                                                  true, nullptr);
       }},
      {"upper", "\xC9\x90",
       [](char* b, int n, int cap, int* r, int* w) { ToUpperCase(b, n, b, cap, r, w); },
       [](const std::string& t) { return ToUpperCaseString(t); }},
      {"katakana", "\xE3\x83\x91",
       [](char* b, int n, int cap, int* r, int* w) {
         KatakanaToHalfwidth(b, n, b, cap, r, w);
       },
       [](const std::string& t) {
         return KatakanaToHalfwidthString(t.data(), static_cast<int>(t.size()));
       }},
      {"entities", "\xEF\xBC\x86",
       [](char* b, int n, int cap, int* r, int* w) {
         FullwidthToAscii(b, n, b, cap, false, r, w);
       },
       [](const std::string& t) {
         return FullwidthToAsciiString(t.data(), static_cast<int>(t.size()), false);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "Xy";
    // Twenty growing characters let the output gain on the unread source until the conversion has
    // to stop.
    for (int i = 0; i < 20; ++i) text += c.growing + "ab";
    const int length = static_cast<int>(text.size());
    // Four times the text length in spare capacity means the stop comes from the overlap rule, not
    // from lack of room.
    std::string buffer = text + std::string(4 * text.size(), '#');
    int read = -1, written = -1;
    c.convert(&buffer[0], length, static_cast<int>(buffer.size()), &read, &written);
    // ASSERT prevents the substr below from running with read still -1.
    ASSERT_GT(read, 0);
    // The written bytes must equal a separate conversion of exactly the bytes read, which shows no
    // output overwrote source bytes before they were read.
    EXPECT_EQ(buffer.substr(0, written), c.reference(text.substr(0, read)));
  }
}

// A negative length is treated as an empty source and yields an empty string.
TEST(CaseConversionTest, NegativeLengthsAreEmptySources) {
  EXPECT_EQ(FoldCaseString("ABC", -1), "");
  EXPECT_EQ(ToLowerCaseString("ABC", -5), "");
  EXPECT_EQ(ToUpperCaseString("abc", -1), "");
  EXPECT_EQ(ToTitleCaseString("abc", -1), "");
  EXPECT_EQ(ToLowerCaseNormalizingWidthString("ABC", -1, true, nullptr), "");
  EXPECT_EQ(FullwidthToAsciiString("abc", -1, true), "");
  EXPECT_EQ(KatakanaToHalfwidthString("abc", -1), "");
}

TEST(CaseConversionTest, StringFormsGrowTheirBuffer) {
  // 600 characters that each fold to three times their length, past the
  // stack buffer and through several growths.
  std::string text, expected;
  // 600 two-byte characters give 1200 bytes in and 3600 bytes out.
  for (int i = 0; i < 600; ++i) {
    text += "\xCE\x90";
    expected += "\xCE\xB9\xCC\x88\xCC\x81";
  }
  EXPECT_EQ(FoldCaseString(text), expected);
  // 3000 ASCII bytes come first, so growth happens late: 3600 bytes in and 3900 out.
  std::string lower_in(3000, 'Q'), lower_out(3000, 'q');
  for (int i = 0; i < 300; ++i) {
    lower_in += "\xC8\xBA";  // 2 bytes -> 3 bytes
    lower_out += "\xE2\xB1\xA5";
  }
  EXPECT_EQ(ToLowerCaseString(lower_in), lower_out);
}

// AsciiLowerRun answers 241 when fewer than 4 bytes are left after the
// bytes it read, else 253.
TEST(CaseConversionTest, AsciiLowerRunExitCodes) {
  struct Case {
    std::string text;
    int read;
    int exit_code;
  };
  // Worked row: "ABCD\xC3\xA9xy" reads 4 uppercase letters, and the 4 bytes left give
  // kExitDoAgain. "ABCDE\xC3\xA9x" leaves 3 and gives kExitDone.
  const Case cases[] = {
      {"", 0, kExitDone},
      {"ABCDEFGH", 8, kExitDone},
      {"AB\xC3\xA9", 2, kExitDone},         // 2 bytes left
      {"ABCDE\xC3\xA9x", 5, kExitDone},     // 3 left
      {"ABCD\xC3\xA9xy", 4, kExitDoAgain},  // 4 left
      {"AB\xC3\xA9xyz", 2, kExitDoAgain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[16];
    int read = -1, written = -1, changed = -1;
    EXPECT_EQ(AsciiLowerRun(c.text, out, 16, &read, &written, &changed), c.exit_code);
    EXPECT_EQ(read, c.read);
    EXPECT_EQ(written, c.read);
    EXPECT_EQ(changed, c.read);  // every byte read is an upper-case letter
    EXPECT_EQ(std::string(out, written), absl::AsciiStrToLower(c.text.substr(0, c.read)));
  }
  char out[4];
  int read = -1, written = -1, changed = -1;
  // Room 4 is less than the 5-byte input, so the run reports kExitOutputFull without reading
  // anything.
  EXPECT_EQ(AsciiLowerRun("ABCDE", out, 4, &read, &written, &changed), kExitOutputFull);
  EXPECT_EQ(read, 0);
}

TEST(CaseConversionTest, AsciiFastPathLeavesFullwidthLettersToTheTable) {
  // Bytes of fullwidth letters have bit 0x20 set in most places; the ASCII
  // fast path must not take them for lower-case ASCII.
  const std::string text = "abcd\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3" "EFGHijkl";
  EXPECT_EQ(ToLowerCaseNormalizingWidthString(text.data(),
                                              static_cast<int>(text.size()),
                                              false, nullptr),
            "abcdabcefghijkl");
  // Shifting by 0 to 3 bytes places the multibyte characters at every offset modulo 4.
  for (size_t shift = 0; shift < 4; ++shift) {
    const std::string shifted = std::string(shift, 'x') + text;
    EXPECT_EQ(FoldCaseString(shifted),
              std::string(shift, 'x') + "abcd\xEF\xBD\x81\xEF\xBD\x82\xEF\xBD\x83" "efghijkl");
  }
}

TEST(CaseConversionTest, BadInputIsLoggedAndConvertedAsSpaces) {
  ErrorCollector errors;
  // Each bad byte becomes a space before conversion, and each call logs one line, so three calls
  // give three lines.
  EXPECT_EQ(ToUpperCaseString("ab\xFF" "z"), "AB Z");
  EXPECT_EQ(FoldCaseString("AB\xFF" "C"), "ab c");
  EXPECT_EQ(FullwidthToAsciiString("\xEF\xBC\x81\xFF", 4, true), "! ");
  EXPECT_EQ(errors.lines.size(), 3u);
  EXPECT_EQ(errors.lines[0], "Invalid UTF-8: ab\\xffz");

  // The edits describe the repaired text.
  icu::Edits edits;
  // The 3-byte fullwidth A plus a truncated 1-byte lead give "a " in 2 bytes, a delta of -2. The
  // old lengths in the fine iterator sum to 4, so the edits cover the repaired byte as well.
  const std::string bad = "\xEF\xBC\xA1\xC3";
  EXPECT_EQ(ToLowerCaseNormalizingWidthString(bad.data(), 4, false, &edits), "a ");
  int source_length = 0;
  icu::Edits::Iterator it = edits.getFineIterator();
  UErrorCode status = U_ZERO_ERROR;
  while (it.next(status)) source_length += it.oldLength();
  EXPECT_EQ(source_length, 4);
  EXPECT_EQ(edits.lengthDelta(), -2);
}

TEST(LowerNormalizeWidthToStringTest, ConvertsPastABadByte) {
  std::string out = "old";
  const std::string text = "\xEF\xBC\xA1\xFF\xEF\xBD\xB6\xEF\xBE\x9E" "B";
  // The repaired byte becomes a space and conversion continues after it. The previous contents
  // "old" are replaced, not appended to.
  EXPECT_EQ(LowerNormalizeWidthToString(text.data(), static_cast<int>(text.size()),
                                        &out),
            3);
  EXPECT_EQ(out, "a \xE3\x82\xAC" "b");
}

TEST(WidthConversionTest, Examples) {
  const std::string angle = "\xEF\xBC\x9C\xEF\xBD\x82\xEF\xBC\x9E";
  // With the flag set, fullwidth angle brackets become ASCII. Without it, they become HTML
  // entities, as do quote, ampersand and apostrophe.
  EXPECT_EQ(FullwidthToAsciiString(angle.data(), 9, true), "<b>");
  EXPECT_EQ(FullwidthToAsciiString(angle.data(), 9, false), "&lt;b&gt;");
  const std::string marks = "\xEF\xBC\x82\xEF\xBC\x86\xEF\xBC\x87\xE3\x80\x80"
                            "\xEF\xBF\xA0\xEF\xBD\x9F";
  // The ideographic space becomes an ASCII space. The other two marks map to non-ASCII characters.
  EXPECT_EQ(FullwidthToAsciiString(marks.data(), static_cast<int>(marks.size()), false),
            "&quot;&amp;&apos; \xC2\xA2\xE2\xA6\x85");
  // Many entities: the result outgrows the first buffers.
  std::string amps, expected;
  // 100 groups of 4 bytes become 100 groups of 6, which outgrows the initial buffers.
  for (int i = 0; i < 100; ++i) {
    amps += "x\xEF\xBC\x86";
    expected += "x&amp;";
  }
  EXPECT_EQ(FullwidthToAsciiString(amps.data(), static_cast<int>(amps.size()), false),
            expected);

  const std::string alnum = "\xEF\xBC\xA1\xEF\xBD\x82\xEF\xBC\x93\xEF\xBC\x81";
  // The alnum variant converts letters and digits and leaves fullwidth punctuation unchanged.
  EXPECT_EQ(FullwidthAlnumToAsciiString(alnum.data(), 12), "Ab3\xEF\xBC\x81");

  const std::string pan = "\xE3\x83\x91\xE3\x83\xB3";
  // A katakana with a semi-voiced mark splits into a base character plus a separate mark, so 2
  // characters become 3.
  EXPECT_EQ(KatakanaToHalfwidthString(pan.data(), 6),
            "\xEF\xBE\x8A\xEF\xBE\x9F\xEF\xBE\x9D");
  const std::string punct = "\xE3\x80\x8E\xE3\x83\xBC\xE3\x80\x82";
  EXPECT_EQ(KatakanaToHalfwidthString(punct.data(), 9),
            "\xEF\xBD\xA2\xEF\xBD\xB0\xEF\xBD\xA1");

  // Buffer form: the unchanged prefix is copied, the rest converted; too
  // little room does nothing.
  char out[32];
  int read = -1, written = -1;
  FullwidthToAscii("abc\xEF\xBC\x81", 6, out, 32, true, &read, &written);
  EXPECT_EQ(read, 6);
  EXPECT_EQ(std::string(out, written), "abc!");
  // Room 5 is less than the 6-byte source, so nothing is read or written, even though the
  // converted text "abc!" would fit.
  FullwidthToAscii("abc\xEF\xBC\x81", 6, out, 5, true, &read, &written);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(written, 0);
  const std::string pa2 = "\xE3\x83\x91\xE3\x83\x91";
  // Each character becomes 6 bytes. Room 9 holds only one, so the call stops at read 3.
  KatakanaToHalfwidth(pa2.data(), 6, out, 9, &read, &written);
  EXPECT_EQ(read, 3);  // the second character does not fit
  EXPECT_EQ(std::string(out, written), "\xEF\xBE\x8A\xEF\xBE\x9F");
}

}  // namespace
}  // namespace utf8
}  // namespace zerin

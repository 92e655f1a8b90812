#include "util/utf8/internal/utf8statetable.h"

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "gtest/gtest.h"
#include "unicode/edits.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/internal/unilib_tables.h"

namespace zerin {
namespace utf8 {
namespace {

// A hand-made replacing table with one cell for each replacement code, since
// the generated tables never use some of them.
//
//   row 0      initial state: ASCII passes; 'a' 243, 'b' 251, 'q' 253
//   row 1      data row of row 0
//   row 2      after-character state: ASCII 253
//   row 3      second byte after 0xC3, rows 4 to 6 its data rows
//   row 7      second byte after 0xE3, row 8 the third byte after 0xE3 0x81,
//              rows 9 to 11 the data rows of row 8
class MicroTable {
 public:
  MicroTable() : states_(12 * 256, kExitBadStructure), fast_check_(256, 1) {
    for (int b = 0; b < 0x80; ++b) {
      at(0, b) = 0;
      at(2, b) = kExitDoAgain;
    }
    at(0, 0xC3) = at(2, 0xC3) = 3;
    at(0, 0xE3) = at(2, 0xE3) = 7;
    at(7, 0x81) = 8;
    for (int b = 0x80; b <= 0xBF; ++b) {
      at(3, b) = 0;  // other two-byte characters pass
      at(8, b) = 0;
    }
    at(0, 'a') = kExitReplaceLast1;
    at(1, 'a') = 'A';
    at(0, 'b') = kExitReplaceBoundaryByte;
    at(1, 'b') = 'B';
    // C3 A9 (e acute) -> C3 89 (E acute), both bytes rewritten.
    at(3, 0xA9) = kExitReplaceLast2;
    at(4, 0xA9) = 0x89;
    at(5, 0xA9) = 0xC3;
    // C3 A0 -> "a".
    at(3, 0xA0) = kExitShrink2To1;
    at(4, 0xA0) = 'a';
    // C3 A1 -> "xyz" through entry 0 (grows by one byte).
    at(3, 0xA1) = kExitReplaceLookup;
    at(4, 0xA1) = 0;
    // C3 A2 -> "&" as plain text, "&amp;" otherwise (entries 1 and 2).
    at(3, 0xA2) = kExitReplaceLookup;
    at(4, 0xA2) = 1;
    // C3 A3 -> "W" through the 16-bit index 0x0102.
    at(3, 0xA3) = kExitReplaceLookupWide;
    at(4, 0xA3) = 0x02;
    at(5, 0xA3) = 0x01;
    // C3 A5 passes into the after-character state.
    at(3, 0xA5) = 2;
    // C3 A6 is refused.
    at(3, 0xA6) = kExitRejected;
    // E3 81 82 -> E1 80 80 (all three bytes rewritten).
    at(8, 0x82) = kExitReplaceLast3;
    at(9, 0x82) = 0x80;
    at(10, 0x82) = 0x80;
    at(11, 0x82) = 0xE1;
    // E3 81 83 -> "x"; E3 81 84 -> C3 A9.
    at(8, 0x83) = kExitShrink3To1;
    at(9, 0x83) = 'x';
    at(8, 0x84) = kExitShrink3To2;
    at(10, 0x84) = 0xC3;
    at(9, 0x84) = 0xA9;
    at(0, 'q') = kExitDoAgain;

    bytes_ = "xyz&&amp;W";
    replacements_.resize(0x103, ReplacementEntry{0, 0, 0});
    replacements_[0] = {2, 3, 0};
    replacements_[1] = {2, 0x80 | 1, 3};
    replacements_[2] = {2, 5, 4};
    replacements_[0x102] = {2, 1, 9};
    for (int b = 0; b < 0x80; ++b) fast_check_[b] = at(0, b) != 0;
    table_ = Utf8StateTable{0,
                            3 * 256,
                            static_cast<uint32_t>(states_.size()),
                            12,
                            8,
                            1,
                            0x20202020u,
                            0,
                            states_.data(),
                            replacements_.data(),
                            reinterpret_cast<const uint8_t*>(bytes_.data()),
                            fast_check_.data()};
  }

  const Utf8StateTable& table() const { return table_; }

 private:
  uint8_t& at(int row, int byte) { return states_[row * 256 + byte]; }

  std::vector<uint8_t> states_;
  std::vector<ReplacementEntry> replacements_;
  std::string bytes_;
  std::vector<uint8_t> fast_check_;
  Utf8StateTable table_;
};

struct ReplaceResult {
  int exit_code;
  std::string output;
  int consumed;
  int changed;
};

ReplaceResult Replace(const Utf8StateTable& table, const std::string& source,
                      bool plain = false, int extra_room = 16,
                      icu::Edits* edits = nullptr) {
  std::string out(source.size() + extra_room, '\0');
  int consumed = -1, written = -1, changed = -1;
  const int e = GenericReplace(table, source.data(), static_cast<int>(source.size()),
                               &out[0], static_cast<int>(out.size()), plain, edits,
                               &consumed, &written, &changed);
  out.resize(written);
  return {e, out, consumed, changed};
}

TEST(GenericReplaceTest, EachReplacementCodeRewritesItsCharacter) {
  const MicroTable micro;
  struct Case {
    std::string source;
    bool plain;
    std::string expected;
  };
  const Case cases[] = {
      {"xay", false, "xAy"},                           // 243
      {"xby", false, "xBy"},                           // 251
      {"\xC3\xA9!", false, "\xC3\x89!"},               // 244
      {"\xE3\x81\x82", false, "\xE1\x80\x80"},         // 245
      {"<\xC3\xA0>", false, "<a>"},                    // 246
      {"\xE3\x81\x83z", false, "xz"},                  // 247
      {"\xE3\x81\x84", false, "\xC3\xA9"},             // 248
      {"\xC3\xA1", false, "xyz"},                      // 249, growing
      {"\xC3\xA2", true, "&"},                         // 249, plain text
      {"\xC3\xA2", false, "&amp;"},                    // 249, markup
      {"\xC3\xA3", false, "W"},                        // 250
      {"\xC3\xBF\xC3\xA9", false, "\xC3\xBF\xC3\x89"}, // an unchanged character first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const ReplaceResult r = Replace(micro.table(), c.source, c.plain);
    EXPECT_EQ(r.exit_code, kExitDone);
    EXPECT_EQ(r.output, c.expected);
    EXPECT_EQ(r.consumed, static_cast<int>(c.source.size()));
    EXPECT_EQ(r.changed, 1);
  }
}

TEST(GenericReplaceTest, StopsLeaveTheStoppingCharacterUnconsumed) {
  const MicroTable micro;
  struct Case {
    std::string source;
    int exit_code;
    int consumed;
  };
  const Case cases[] = {
      {"", kExitDone, 0},
      {"ab\xC3\xA6z", kExitRejected, 2},          // refused character
      {"ab\xC3" "A", kExitBadStructure, 2},       // bad continuation byte
      {"ab\xC3", kExitBadStructure, 2},           // cut at the end
      {"ab\xE3\x81", kExitBadStructure, 2},       // cut three-byte character
      {"\xC3\xA5xyz", kExitDoAgain, 2},           // ASCII after a character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const ReplaceResult r = Replace(micro.table(), c.source);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.consumed, c.consumed);
    // What was consumed is written (the table changes "a" and "b").
    EXPECT_EQ(r.output.size(), static_cast<size_t>(c.consumed));
  }
}

TEST(GenericReplaceTest, OutputFull) {
  const MicroTable micro;
  // Less room than source: 239 at once.
  ReplaceResult r = Replace(micro.table(), "abc", false, -1);
  EXPECT_EQ(r.exit_code, kExitOutputFull);
  EXPECT_EQ(r.consumed, 0);
  EXPECT_EQ(r.output, "");
  // A growing replacement that does not fit: stop at the start of that
  // character with nothing of it written.
  r = Replace(micro.table(), "za\xC3\xA1", false, 0);
  EXPECT_EQ(r.exit_code, kExitOutputFull);
  EXPECT_EQ(r.consumed, 2);
  EXPECT_EQ(r.output, "zA");
  EXPECT_EQ(r.changed, 1);
}

TEST(GenericReplaceTest, UntilDoneGoesOnAfterDoAgain) {
  const MicroTable micro;
  const std::string source = "\xC3\xA5xa\xC3\xA5\xC3\xA9";
  std::string out(source.size() + 8, '\0');
  int consumed, written, changed;
  EXPECT_EQ(GenericReplaceUntilDone(micro.table(), source, &out[0],
                                    static_cast<int>(out.size()), false, nullptr,
                                    &consumed, &written, &changed),
            kExitDone);
  out.resize(written);
  EXPECT_EQ(out, "\xC3\xA5xA\xC3\xA5\xC3\x89");
  EXPECT_EQ(consumed, static_cast<int>(source.size()));
  EXPECT_EQ(changed, 2);
}

TEST(GenericReplaceTest, EditsRecordLengthChanges) {
  const MicroTable micro;
  icu::Edits edits;
  // "ab" unchanged, C3 A1 -> "xyz" (+1), "c", E3 81 83 -> "x" (-2), "d".
  const ReplaceResult r =
      Replace(micro.table(), "ab\xC3\xA1" "c\xE3\x81\x83" "d", false, 16, &edits);
  ASSERT_EQ(r.exit_code, kExitDone);
  EXPECT_EQ(r.output, "ABxyzcxd");
  EXPECT_EQ(edits.lengthDelta(), -1);
  UErrorCode status = U_ZERO_ERROR;
  // Every source position maps to where its text went.
  EXPECT_EQ(edits.getFineIterator().destinationIndexFromSourceIndex(4, status), 5);
  EXPECT_EQ(edits.getFineIterator().destinationIndexFromSourceIndex(8, status), 7);
  EXPECT_TRUE(U_SUCCESS(status));
}

TEST(GenericReplaceDeathTest, DoAgainWithoutProgressIsFatal) {
  const MicroTable micro;
  EXPECT_DEATH(Replace(micro.table(), "q"),
               "Internal error: GenericReplace source pointer did not advance.");
}

TEST(GenericReplaceTest, KanaSoundMarksCombine) {
  icu::Edits edits;
  // Halfwidth KA + voiced mark -> GA; HA + semi-voiced mark -> PA; TA and U
  // with a voiced mark take their special forms; A + semi-voiced mark stays.
  const std::string source =
      "\xEF\xBD\xB6\xEF\xBE\x9E"   // KA, voiced mark
      "\xEF\xBE\x8A\xEF\xBE\x9F"   // HA, semi-voiced mark
      "\xEF\xBE\x80\xEF\xBE\x9E"   // TA, voiced mark
      "\xEF\xBD\xB3\xEF\xBE\x9E";  // U, voiced mark
  const ReplaceResult r = Replace(LowerWidthKanaTable, source, false, 16, &edits);
  EXPECT_EQ(r.exit_code, kExitDone);
  EXPECT_EQ(r.output, "\xE3\x82\xAC\xE3\x83\x91\xE3\x83\x80\xE3\x83\xB4");
  EXPECT_EQ(r.changed, 4);
  EXPECT_EQ(edits.lengthDelta(), -12);
  // The voiced mark after KA is recorded as 3 bytes deleted.
  icu::Edits::Iterator it = edits.getCoarseChangesIterator();
  UErrorCode status = U_ZERO_ERROR;
  ASSERT_TRUE(it.next(status));
  EXPECT_EQ(it.sourceIndex(), 3);
  EXPECT_EQ(it.oldLength(), 3);
  EXPECT_EQ(it.newLength(), 0);
}

TEST(StateTableScanTest, WellFormedScanner) {
  struct Case {
    std::string text;
    int exit_code;
    int consumed;
  };
  const Case cases[] = {
      {"", kExitDone, 0},
      {"abc\xE2\x82", kExitBadStructure, 3},
      {"abc\xE2\x82\xAC", kExitDone, 6},
      {"\xC3\xA9 and a long ASCII tail to its end", kExitDone, -1},
      {"\xED\xA0\x80", kExitRejected, 0},
      {"0123456789\xC0\x80", kExitBadStructure, 10},
      {"\xF4\x90\x80\x80", kExitBadStructure, 0},
      {"ok\xF0\x9F\x98\x80\x80", kExitBadStructure, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t expected =
        c.consumed < 0 ? c.text.size() : static_cast<size_t>(c.consumed);
    size_t consumed = 1000;
    EXPECT_EQ(StateTableScan(StructurallyValidTable, c.text, &consumed), c.exit_code);
    EXPECT_EQ(consumed, expected);
    consumed = 1000;
    EXPECT_EQ(StateTableScanSkippingAscii(StructurallyValidTable, c.text, &consumed),
              c.exit_code);
    EXPECT_EQ(consumed, expected);
  }
}

TEST(StateTableScanTest, DoAgainResumesAtTheSamePlace) {
  // The micro table answers 253 for ASCII after C3 A5; scanning goes on.
  const MicroTable micro;
  size_t consumed = 1000;
  EXPECT_EQ(StateTableScan(micro.table(), "\xC3\xA5xyz\xC3\xA5xyz", &consumed),
            kExitDone);
  EXPECT_EQ(consumed, 10u);
  EXPECT_EQ(StateTableScan(micro.table(), "\xC3\xA5xyz\xC3\xA6", &consumed),
            kExitRejected);
  EXPECT_EQ(consumed, 5u);
}

TEST(LookupCharValueTest, FinalEntries) {
  const std::string text = "a\xC2\x85\xE2\x82\xAC\xEF\xBF\xBE\xE0\x80\x80\xFF";
  const uint8_t* cursor = reinterpret_cast<const uint8_t*>(text.data());
  int remaining = static_cast<int>(text.size());
  EXPECT_EQ(LookupCharValue(InterchangeValidTable, &cursor, &remaining), 0);
  EXPECT_EQ(LookupCharValue(InterchangeValidTable, &cursor, &remaining), kExitRejected);
  EXPECT_NE(LookupCharValue(InterchangeValidTable, &cursor, &remaining), kExitRejected);
  EXPECT_EQ(remaining, 7);
  EXPECT_EQ(LookupCharValue(InterchangeValidTable, &cursor, &remaining), kExitRejected);
  // An overlong form leaves the machine at its second byte: no value.
  EXPECT_EQ(LookupCharValue(InterchangeValidTable, &cursor, &remaining), 0);
  EXPECT_EQ(remaining, 1);
  EXPECT_EQ(LookupCharValue(InterchangeValidTable, &cursor, &remaining), 0);
  EXPECT_EQ(remaining, 0);
  EXPECT_EQ(LookupCharValue(InterchangeValidTable, &cursor, &remaining), 0);

  EXPECT_FALSE(CharValueIsSet(InterchangeValidTable,
                              reinterpret_cast<const uint8_t*>("a")));
  EXPECT_TRUE(CharValueIsSet(InterchangeValidTable,
                             reinterpret_cast<const uint8_t*>("\x7F")));
}


// The same kind of hand-made table with two-byte entries:
//   row 0 initial ('a' 243), row 1 its data row, row 2 after-character state
//   (ASCII 253), row 3 after 0xC3 with data row 4, row 5 after 0xE3, row 6
//   after 0xE3 0x81 with data rows 7 and 8.
class WideMicroTable {
 public:
  static constexpr uint16_t Exit(int code) {
    return static_cast<uint16_t>(kWideExitBase + (code - 240));
  }

  WideMicroTable() : states_(9 * 256, Exit(kExitBadStructure)) {
    for (int b = 0; b < 0x80; ++b) {
      at(0, b) = 0;
      at(2, b) = Exit(kExitDoAgain);
    }
    at(0, 0xC3) = at(2, 0xC3) = 3;
    at(0, 0xE3) = at(2, 0xE3) = 5;
    at(5, 0x81) = 6;
    for (int b = 0x80; b <= 0xBF; ++b) at(3, b) = 2;
    at(0, 'a') = Exit(kExitReplaceLast1);
    at(1, 'a') = 'A';
    at(3, 0xA9) = Exit(kExitReplaceLast2);  // C3 A9 -> C3 89
    at(4, 0xA9) = 0xC389;
    at(3, 0xA0) = Exit(kExitShrink2To1);    // C3 A0 -> "a"
    at(4, 0xA0) = 'a';
    at(3, 0xA1) = Exit(kExitReplaceLookup);  // C3 A1 -> "xyz"
    at(4, 0xA1) = 0;
    at(3, 0xA3) = Exit(kExitReplaceLookupWide);  // C3 A3 -> "W"
    at(4, 0xA3) = 0x0102;
    at(6, 0x82) = Exit(kExitReplaceLast3);  // E3 81 82 -> E1 80 80
    at(7, 0x82) = 0x8080;
    at(8, 0x82) = 0x00E1;
    at(6, 0x83) = Exit(kExitShrink3To2);    // E3 81 83 -> C3 A9
    at(7, 0x83) = 0xC3A9;
    bytes_ = "xyzW";
    replacements_.resize(0x103, ReplacementEntry{0, 0, 0});
    replacements_[0] = {2, 3, 0};
    replacements_[0x102] = {2, 1, 3};
    table_ = Utf8StateTable{0,       3 * 256, static_cast<uint32_t>(states_.size()),
                            12,      8,       2,
                            0,       0,       states_.data(),
                            replacements_.data(),
                            reinterpret_cast<const uint8_t*>(bytes_.data()),
                            nullptr};
  }

  const Utf8StateTable& table() const { return table_; }

 private:
  uint16_t& at(int row, int byte) { return states_[row * 256 + byte]; }

  std::vector<uint16_t> states_;
  std::vector<ReplacementEntry> replacements_;
  std::string bytes_;
  Utf8StateTable table_;
};

TEST(GenericReplace2Test, WideEntriesRewriteAndRepeatAfterDoAgain) {
  const WideMicroTable micro;
  const std::string source =
      "ba\xC3\xA9z\xC3\xA0\xC3\xA1\xC3\xA3\xE3\x81\x82\xE3\x81\x83\xC3\xBF" "ab";
  std::string out(source.size() + 8, '\0');
  int consumed, written, changed;
  EXPECT_EQ(GenericReplace2(micro.table(), source, &out[0],
                            static_cast<int>(out.size()), false, nullptr,
                            &consumed, &written, &changed),
            kExitDone);
  out.resize(written);
  EXPECT_EQ(out, "bA\xC3\x89zaxyzW\xE1\x80\x80\xC3\xA9\xC3\xBF" "Ab");
  EXPECT_EQ(consumed, static_cast<int>(source.size()));
  EXPECT_EQ(changed, 8);

  out.assign(8, '\0');
  EXPECT_EQ(GenericReplace2(micro.table(), "ab\xC3", &out[0], 8, false, nullptr,
                            &consumed, &written, &changed),
            kExitBadStructure);
  EXPECT_EQ(consumed, 2);
}

TEST(LookupCharValueTest, WideAndSplitLayouts) {
  const WideMicroTable wide;
  const std::string text = "b\xC3\xA9\xC3\xBF" "a\xC3";
  const uint8_t* cursor = reinterpret_cast<const uint8_t*>(text.data());
  int remaining = static_cast<int>(text.size());
  EXPECT_EQ(LookupCharValue16(wide.table(), &cursor, &remaining), 0);
  EXPECT_EQ(LookupCharValue16(wide.table(), &cursor, &remaining), 0x04);  // 244 is 0x8004
  EXPECT_EQ(LookupCharValue16(wide.table(), &cursor, &remaining), 2);
  EXPECT_TRUE(CharValueIsSet16(wide.table(), reinterpret_cast<const uint8_t*>("a")));
  EXPECT_FALSE(CharValueIsSet16(wide.table(), reinterpret_cast<const uint8_t*>("b")));

  size_t offset = 1000;
  EXPECT_EQ(SpanUntilCharValue16(wide.table(), "bcd", &offset), kExitDone);
  EXPECT_EQ(offset, 3u);
  EXPECT_EQ(SpanUntilCharValue16(wide.table(), "bca", &offset), kExitDone);
  EXPECT_EQ(offset, 2u);
  EXPECT_EQ(SpanUntilCharValue16(wide.table(), "bc\xC3", &offset), kExitBadStructure);
  EXPECT_EQ(offset, 2u);

  // Split layout: 0xE3's entry names block 1 (4096 entries at 256-entry
  // rows); its entry for 0x81 is the row offset 2, whose entry for 0x82
  // holds the value.
  std::vector<uint8_t> states(2 * 4096, 0);
  states[0xE3] = 1;
  states[4096 + 0x81] = 2;
  states[4096 + 2 * 256 + 0x82] = 7;
  const Utf8StateTable split = {0, 256, static_cast<uint32_t>(states.size()), 0, 8, 1,
                                0, 0, states.data(), nullptr, nullptr, nullptr};
  const std::string kana = "\xE3\x81\x82\xE3\x81\x81";
  cursor = reinterpret_cast<const uint8_t*>(kana.data());
  remaining = 6;
  EXPECT_EQ(LookupCharValueSplit(split, &cursor, &remaining), 7);
  EXPECT_EQ(LookupCharValueSplit(split, &cursor, &remaining), 0);
  EXPECT_EQ(remaining, 0);
  EXPECT_TRUE(CharValueIsSetSplit(split, reinterpret_cast<const uint8_t*>(kana.data())));
}

// Long text is worked through in pieces that end between characters and
// never just before a halfwidth sound mark, which joins the letter before it.
TEST(PieceLengthTest, CutsOnlyBetweenCharacters) {
  struct Case {
    std::string text;
    size_t expected;  // with pieces of at most 8 bytes
  };
  const Case cases[] = {
      {"abcdefgh", 8},
      {"abcdefghij", 8},
      {"abcdefgh\xC3\xA9", 8},                  // U+00E9 starts at the cut
      {"abcdefg\xC3\xA9", 7},                   // U+00E9 straddles it
      {"abcde\xF0\x9F\x98\x80z", 5},            // U+1F600 straddles it
      {"ab\x80\x80\x80\x80\x80\x80\x80\x80", 8},  // stray continuation bytes
      {"abcdefgh\xEF\xBE\x9Fz", 7},              // a semi-voiced mark at the cut
      {"abcde\xEF\xBD\xB6\xEF\xBE\x9Ez", 5},    // halfwidth KA, voiced mark
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::CHexEscape(c.text));
    EXPECT_EQ(internal::PieceLength(c.text.data(), c.text.size(), 8), c.expected);
  }
  const std::string huge_prefix = "abc";
  EXPECT_EQ(internal::PieceLength(huge_prefix.data(), huge_prefix.size()), 3u);
}

// A letter followed by a run of sound marks: only the cut between the letter
// and its first mark moves (back before the letter); a cut between two marks
// stays, however long the run, since a mark after a mark stands alone. The
// pieces then convert to the same text as the whole.
TEST(PieceLengthTest, ARunOfSoundMarksIsCutBetweenTwoMarks) {
  const std::string mark = "\xEF\xBE\x9E";      // halfwidth voiced mark
  std::string text = "ab\xEF\xBD\xB6";          // halfwidth KA at 2
  for (int i = 0; i < 6; ++i) text += mark;     // marks at 5, 8, ..., 20
  text += "z";
  struct Case {
    size_t max_piece;
    size_t expected;
  };
  const Case cases[] = {
      {5, 2},    // the first mark at the cut: KA goes with it
      {6, 2},    // the cut falls inside the first mark
      {8, 8},    // between the first and the second mark
      {14, 14},  // the fourth mark at the cut
      {17, 17},  // the fifth
      {20, 20},  // the sixth
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_piece);
    EXPECT_EQ(internal::PieceLength(text.data(), text.size(), c.max_piece),
              c.expected);
  }

  const std::string whole = ToLowerCaseNormalizingWidthString(
      text.data(), static_cast<int>(text.size()), true, nullptr);
  ASSERT_EQ(whole.substr(2, 3), "\xE3\x82\xAC");  // voiced GA
  // From a letter and its mark on, any piece size gives the same text.
  for (size_t max_piece = 6; max_piece <= text.size(); ++max_piece) {
    SCOPED_TRACE(max_piece);
    std::string pieces;
    for (size_t pos = 0; pos < text.size();) {
      const size_t n =
          internal::PieceLength(text.data() + pos, text.size() - pos, max_piece);
      pieces += ToLowerCaseNormalizingWidthString(
          text.data() + pos, static_cast<int>(n), true, nullptr);
      pos += n;
    }
    EXPECT_EQ(pieces, whole);
  }
}

// The view forms that write into a 32-bit capacity answer 239 at once for a
// source longer than it.
TEST(GenericReplaceTest, ViewFormsRefuseASourceLongerThanTheCapacity) {
  const std::string source = "abcdef";
  std::string out(8, '\0');
  int consumed = -1, written = -1, changed = -1;
  EXPECT_EQ(GenericReplaceUntilDone(StructurallyValidTable, source, &out[0], 5,
                                    false, nullptr, &consumed, &written, &changed),
            kExitOutputFull);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(GenericReplaceUntilDone(StructurallyValidTable, source, &out[0], 6,
                                    false, nullptr, &consumed, &written, &changed),
            kExitDone);
  EXPECT_EQ(consumed, 6);
  EXPECT_EQ(out.substr(0, 6), source);
}

}  // namespace
}  // namespace utf8
}  // namespace zerin

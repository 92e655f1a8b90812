// The view, Cord and string entry points of the UTF-8 routines on text past
// the 32-bit lengths. The text is mapped, not allocated: the checks read tens
// of GiB but only touch the pages they write to; the string forms build
// results of 2 to 4 GiB (up to 8 GiB of memory at their peak). Too slow and
// too large for the test stage, so it is run by hand (see docs/utilities.md):
//
//   cmake --build build-bench --target utf8_large_input_check
//   build-bench/bench/utf8_large_input_check

#include <cstddef>
#include <memory>
#include <string>

#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "gtest/gtest.h"
#include "util/testing/large_text.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/internal/unilib_tables.h"
#include "util/utf8/internal/utf8statetable.h"

namespace zerin {
namespace utf8 {
namespace {

constexpr size_t kGiB = size_t{1} << 30;

class LargeInputTest : public ::testing::TestWithParam<size_t> {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    text_ = testing::LargeText::Create(4 * kGiB + kGiB / 2, &error).release();
    ASSERT_NE(text_, nullptr) << error;
    // Characters cut by the 1 GiB pieces the checks work in and by the
    // 2 GiB and 4 GiB marks, and a halfwidth letter with its voiced mark.
    text_->Write(kGiB - 1, "\xC3\xA9");                  // U+00E9
    text_->Write(2 * kGiB - 2, "\xF0\x9F\x98\x80");      // U+1F600
    text_->Write(4 * kGiB - 1, "\xE2\x82\xAC");          // U+20AC
    text_->Write(3 * kGiB - 1, "\xEF\xBD\xB6\xEF\xBE\x9E");  // halfwidth KA, voiced mark
  }
  static void TearDownTestSuite() {
    delete text_;
    text_ = nullptr;
  }

  // Just past the mark under test, with room for a bad byte at +100.
  size_t Length() const { return GetParam() + 200; }
  size_t BadOffset() const { return GetParam() + 100; }

  static testing::LargeText* text_;
};

testing::LargeText* LargeInputTest::text_ = nullptr;

// A bad byte past the mark is found by every check, wherever a 32-bit cut
// of the length would have ended the text.
TEST_P(LargeInputTest, ChecksFindABadBytePastTheMark) {
  const absl::string_view text = text_->view(Length());
  EXPECT_TRUE(IsStructurallyValidUtf8(text));
  EXPECT_TRUE(IsInterchangeValid(text));
  std::string scratch;
  EXPECT_EQ(CoerceToStructurallyValidView(text, &scratch, '?').data(), text.data());
  size_t consumed = 0;
  EXPECT_EQ(StateTableScan(StructurallyValidTable, text, &consumed), kExitDone);
  EXPECT_EQ(consumed, text.size());

  text_->Write(BadOffset(), "\xFF");
  EXPECT_FALSE(IsStructurallyValidUtf8(text));
  EXPECT_FALSE(IsInterchangeValid(text));
  EXPECT_EQ(StateTableScan(StructurallyValidTable, text, &consumed),
            kExitBadStructure);
  EXPECT_EQ(consumed, BadOffset());
  EXPECT_EQ(StateTableScanSkippingAscii(StructurallyValidTable, text, &consumed),
            kExitBadStructure);
  EXPECT_EQ(consumed, BadOffset());
  EXPECT_EQ(StateTableScan(InterchangeValidTable, text, &consumed),
            kExitBadStructure);
  EXPECT_EQ(consumed, BadOffset());
  text_->Write(BadOffset(), "\x01");  // well-formed, not interchange-valid
  EXPECT_TRUE(IsStructurallyValidUtf8(text));
  EXPECT_FALSE(IsInterchangeValid(text));
  text_->Write(BadOffset(), "a");
}

TEST_P(LargeInputTest, CordChecksFindABadBytePastTheMark) {
  const absl::string_view text = text_->view(Length());
  // One chunk of the whole text, and two chunks that cut U+00E9 at 1 GiB
  // (chunks this large are referenced, not copied).
  const absl::Cord whole = absl::MakeCordFromExternal(text, [] {});
  absl::Cord split = absl::MakeCordFromExternal(text.substr(0, kGiB), [] {});
  split.Append(absl::MakeCordFromExternal(text.substr(kGiB), [] {}));
  EXPECT_TRUE(IsStructurallyValidUtf8Cord(whole));
  EXPECT_TRUE(IsStructurallyValidUtf8Cord(split));
  text_->Write(BadOffset(), "\xFF");
  EXPECT_FALSE(IsStructurallyValidUtf8Cord(whole));
  EXPECT_FALSE(IsStructurallyValidUtf8Cord(split));
  text_->Write(BadOffset(), "a");
}

TEST_P(LargeInputTest, TrimKeepsTheWholeCharactersPastTheMark) {
  text_->Write(Length() - 1, "\xC3");  // a cut final character
  absl::string_view text = text_->view(Length());
  TrimToWholeUtf8Chars(&text);
  EXPECT_EQ(text.size(), Length() - 1);
  text_->Write(Length() - 1, "a");
}

// The string forms give the whole text back converted; a bad byte past the
// mark becomes a space.
TEST_P(LargeInputTest, StringFormsConvertTheWholeText) {
  const absl::string_view text = text_->view(Length());
  // Repairs copy the source: only on the smaller text, to bound the peak.
  const bool repair = GetParam() == 2 * kGiB;
  if (repair) text_->Write(BadOffset(), "\xFF");
  {
    const std::string upper = ToUpperCaseString(text);
    ASSERT_EQ(upper.size(), text.size());
    EXPECT_EQ(upper.substr(0, 4), "AAAA");
    EXPECT_EQ(upper.substr(kGiB - 1, 2), "\xC3\x89");  // U+00C9
    EXPECT_EQ(upper.substr(2 * kGiB - 2, 4), "\xF0\x9F\x98\x80");
    EXPECT_EQ(upper.substr(upper.size() - 4), "AAAA");
    if (repair) EXPECT_EQ(upper[BadOffset()], ' ');
  }
  {
    const std::string folded = FoldCaseString(text);
    ASSERT_EQ(folded.size(), text.size());
    EXPECT_EQ(folded.substr(kGiB - 1, 2), "\xC3\xA9");
    EXPECT_EQ(folded.substr(folded.size() - 4), "aaaa");
    if (repair) EXPECT_EQ(folded[BadOffset()], ' ');
  }
  EXPECT_EQ(ToLowerCaseString(text).size(), text.size());
  EXPECT_EQ(ToTitleCaseString(text).size(), text.size());
  {
    const std::string escaped = EscapeUtf8ToAsciiString(text);
    // U+00E9 and U+1F600 grow to escapes; past 4 GiB also U+20AC and the
    // halfwidth KA with its mark.
    const size_t growth = (6 - 2) + (10 - 4) + (repair ? 0 : 3 * (6 - 3));
    EXPECT_EQ(escaped.size(), text.size() + growth);
    EXPECT_EQ(escaped.substr(escaped.size() - 4), "aaaa");
  }
  if (repair) {
    std::string scratch;
    const absl::string_view coerced = CoerceToStructurallyValidView(text, &scratch, '?');
    ASSERT_EQ(coerced.size(), text.size());
    EXPECT_EQ(coerced[BadOffset()], '?');
    scratch.clear();
    scratch.shrink_to_fit();
    std::string in_place(text);
    CoerceToStructurallyValidInPlace(&in_place, '?');
    EXPECT_EQ(in_place[BadOffset()], '?');
    text_->Write(BadOffset(), "a");
  }
}

INSTANTIATE_TEST_SUITE_P(PastTwoAndFourGiB, LargeInputTest,
                         ::testing::Values(2 * kGiB, 4 * kGiB));

}  // namespace
}  // namespace utf8
}  // namespace zerin

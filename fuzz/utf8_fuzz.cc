// Runs the UTF-8 checks, repairs and conversions on arbitrary bytes. The
// table-driven checks must agree with a plain character-by-character decoder,
// the Cord check with the flat one however the bytes are cut, every repair
// and conversion must produce well-formed text, and the replacing tables must
// stay inside themselves even when run straight on bad bytes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/cord.h"
#include "absl/strings/string_view.h"
#include "fuzz/quiet_log.h"
#include "util/utf8/internal/unilib.h"
#include "util/utf8/internal/unilib_tables.h"
#include "util/utf8/internal/utf8statetable.h"

namespace {

namespace u = ::zerin::utf8;

#define FUZZ_CHECK(condition)             \
  do {                                    \
    if (!(condition)) __builtin_trap();   \
  } while (false)

// Longest well-formed prefix by decoding one character at a time.
int ReferencePrefix(absl::string_view text, bool interchange) {
  int pos = 0;
  const int n = static_cast<int>(text.size());
  while (pos < n) {
    char32_t c;
    const int used = u::DecodeUtf8Char(&c, text.data() + pos, n - pos);
    if (used == 0) break;
    if (c == u::kUnicodeReplacementChar && used != 3) break;
    if (c >= 0xD800 && c <= 0xDFFF) break;
    if (interchange && !u::IsInterchangeValidCodePoint(static_cast<int32_t>(c))) break;
    pos += used;
  }
  return pos;
}

bool Valid(const std::string& s) { return u::IsStructurallyValidUtf8(s); }

}  // namespace

// The checks log every bad input, and the fuzzer feeds little else.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zerin::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  const uint8_t cut_seed = provider.ConsumeIntegral<uint8_t>();
  const std::string text = provider.ConsumeRemainingBytesAsString();
  const int n = static_cast<int>(text.size());

  // Checks.
  const int prefix = u::StructurallyValidPrefixLength(text.data(), n);
  FUZZ_CHECK(prefix == ReferencePrefix(text, false));
  FUZZ_CHECK(u::InterchangeValidPrefixLength(text.data(), n) ==
             ReferencePrefix(text, true));
  size_t scanned = 0;
  u::StateTableScan(u::StructurallyValidTable, text, &scanned);
  FUZZ_CHECK(scanned == static_cast<size_t>(prefix));

  // The Cord check, with the bytes cut every `cut_seed % 7 + 1` bytes.
  std::vector<std::string> chunks;
  const size_t step = cut_seed % 7 + 1;
  for (size_t i = 0; i < text.size(); i += step) chunks.push_back(text.substr(i, step));
  absl::Cord cord;
  for (const std::string& chunk : chunks) cord.Append(absl::Cord(chunk));
  FUZZ_CHECK(u::IsStructurallyValidUtf8Cord(cord) == (prefix == n));

  // Repairs keep the length and give well-formed (interchange-valid) text.
  const std::string repaired = u::CoerceToStructurallyValidCopy(text.data(), n, '?');
  FUZZ_CHECK(repaired.size() == text.size() && Valid(repaired));
  const std::string clean = u::CoerceToInterchangeValidCopy(text.data(), n, ' ');
  FUZZ_CHECK(clean.size() == text.size() && u::IsInterchangeValid(clean));

  // Conversions.
  FUZZ_CHECK(Valid(u::FoldCaseString(text.data(), n)));
  FUZZ_CHECK(Valid(u::ToLowerCaseString(text.data(), n)));
  FUZZ_CHECK(Valid(u::ToUpperCaseString(text.data(), n)));
  FUZZ_CHECK(Valid(u::ToTitleCaseString(text.data(), n)));
  FUZZ_CHECK(Valid(u::ToLowerCaseNormalizingWidthString(text.data(), n,
                                                        (cut_seed & 1) != 0, nullptr)));
  FUZZ_CHECK(Valid(u::FullwidthToAsciiString(text.data(), n, (cut_seed & 2) != 0)));
  FUZZ_CHECK(Valid(u::FullwidthAlnumToAsciiString(text.data(), n)));
  FUZZ_CHECK(Valid(u::KatakanaToHalfwidthString(text.data(), n)));
  std::string lowered;
  u::LowerNormalizeWidthToString(text.data(), n, &lowered);
  FUZZ_CHECK(Valid(lowered));
  const std::string escaped = u::EscapeUtf8ToAsciiString(text);
  FUZZ_CHECK(u::IsInterchangeValid7Bit(escaped.data(), static_cast<int>(escaped.size())));

  // Buffer forms with a small output: never more than the room given.
  const int capacity = cut_seed % 32;
  std::vector<char> out(capacity + 1);
  int read = -1, written = -1;
  u::FoldCase(text.data(), n, out.data(), capacity, &read, &written);
  FUZZ_CHECK(read >= 0 && read <= n && written >= 0 && written <= capacity);
  u::EscapeUtf8ToAscii(text.data(), n, out.data(), capacity, &read, &written);
  FUZZ_CHECK(read >= 0 && read <= n && written >= 0 && written <= capacity);

  // The replacing tables straight on the raw bytes.
  const u::Utf8StateTable* tables[] = {
      &u::FoldTable,           &u::LowerTable,         &u::LowerWidthTable,
      &u::LowerWidthKanaTable, &u::UpperTable,         &u::TitleTable,
      &u::FullwidthAsciiTable, &u::FullwidthAlnumTable, &u::KanaHalfwidthTable};
  std::vector<char> buffer(text.size() + 16);
  for (const u::Utf8StateTable* table : tables) {
    int consumed, bytes_written, changed;
    u::GenericReplaceUntilDone(*table, text, buffer.data(),
                               static_cast<int>(buffer.size()), true, nullptr,
                               &consumed, &bytes_written, &changed);
    // The tables refuse bad bytes where the well-formedness check does.
    FUZZ_CHECK(consumed <= prefix);
    FUZZ_CHECK(bytes_written <= static_cast<int>(buffer.size()));
  }
  return 0;
}

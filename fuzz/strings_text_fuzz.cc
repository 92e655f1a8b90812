// Text readers of the string utilities on arbitrary bytes: C-style
// unescaping, backslash escaping and search, and the number parsers that
// report bad text by their result. None may crash, read out of bounds or
// break its own invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/quiet_log.h"
#include "strings/escaping.h"
#include "strings/numbers.h"

using namespace zerin::strings;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zerin::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Unescaping never grows the text, and the buffer form agrees with the
  // string form up to the first zero byte.
  std::vector<std::string> errors;
  std::string decoded;
  UnescapeCStyle(text, &decoded, &errors);
  if (decoded.size() > text.size()) std::abort();
  std::string terminated(text.c_str());
  std::vector<char> buffer(terminated.size() + 1);
  std::vector<std::string> buffer_errors;
  size_t n = UnescapeCStyleBuffer(terminated.c_str(), buffer.data(), &buffer_errors);
  std::string in_place = terminated;
  std::vector<std::string> in_place_errors;  // collected, so nothing is logged
  if (UnescapeCStyleBuffer(&in_place[0], &in_place[0], &in_place_errors) != n) {
    std::abort();
  }
  // Same errors; only their texts may differ, since a final-backslash message
  // quotes the source, which in-place decoding has already overwritten.
  if (in_place_errors.size() != buffer_errors.size()) std::abort();
  if (in_place.compare(0, n, buffer.data(), n) != 0) std::abort();

  // Escaping a set that holds '\' is undone exactly by unescaping it, and no
  // member is left unescaped.
  const ByteSet set(",;\\");
  std::string escaped, back;
  BackslashEscapeSet(text, set, &escaped);
  BackslashUnescapeSet(escaped, set, &back);
  if (back != text) std::abort();
  if (FindUnescapedInSet(escaped, set) != absl::string_view::npos) std::abort();
  size_t pos = FindUnescapedChar(text, ',');
  if (pos != absl::string_view::npos && text[pos] != ',') std::abort();

  uint64_t u64;
  ParseUint64WithBase(text, 0, &u64);
  ParseUint64WithBase(text, size % 37, &u64);
  ParseHex16(text, &u64);
  absl::string_view view = text;
  absl::uint128 u128;
  ParseHexUint128(&view, &u128);
  ReadLeadingInt32(text, 0);
  ReadLeadingUint32(text, 0);
  ReadLeadingBool(text, false);
  ReadLeadingDouble(terminated.c_str(), 0);
  NumericAwareCompare(text, terminated, size & 1);

  NumberRangeOptions options;
  options.separator_chars = "-.";
  options.terminator_chars = ",; ";
  options.question_mark_unbounded = true;
  options.dollar_allowed = true;
  options.comparators_allowed = true;
  options.min_bounds = size % 3;
  const char* end = nullptr;
  double lower, upper;
  bool currency;
  if (ParseNumberRange(text.data(), static_cast<int>(size), &end, &lower,
                       &upper, &currency, options)) {
    if (end < text.data() || end > text.data() + size) std::abort();
  }
  return 0;
}

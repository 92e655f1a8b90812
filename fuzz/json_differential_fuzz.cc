// Differential fuzzing of the module's two JSON readers: whenever the quick
// strict parse accepts a text, the lenient reader must accept it too and
// give the same value (types included), and a stream frame read the quick
// way must read the same as through the lenient reader.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/quiet_log.h"
#include "invalidations/http/fast_json.h"
#include "invalidations/http/qmx_util.h"
#include "json/value.h"

namespace {

namespace internal = ::zerin::invalidations::internal;

#define FUZZ_CHECK(condition)           \
  do {                                  \
    if (!(condition)) __builtin_trap(); \
  } while (false)

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zerin::fuzz::SilenceLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  Json::Value fast;
  if (internal::FastParseJson(text, &fast)) {
    Json::Value lenient;
    FUZZ_CHECK(internal::LenientParseJson(text, &lenient));
    FUZZ_CHECK(fast == lenient);
  }

  internal::StreamFrameMessage quick;
  if (internal::FastReadStreamFrameMessage(text, &quick)) {
    internal::StreamFrameMessage slow;
    FUZZ_CHECK(internal::LenientReadStreamFrameMessage(text, &slow));
    FUZZ_CHECK(quick.death == slow.death);
    FUZZ_CHECK(quick.object == slow.object);
    FUZZ_CHECK(quick.control == slow.control);
    FUZZ_CHECK(quick.drain == slow.drain);
    FUZZ_CHECK(quick.ids_are_text == slow.ids_are_text);
    FUZZ_CHECK(quick.message_id == slow.message_id);
    FUZZ_CHECK(quick.from == slow.from);
    FUZZ_CHECK(quick.data == slow.data);
  }
  return 0;
}

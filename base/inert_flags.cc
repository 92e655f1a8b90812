// Flags that the serialization runtime and the string library of other
// builds register. Debian's libraries define none of them; they are registered
// here with their usual defaults so that flag listings are complete. Nothing
// reads them.

#include <cstdint>
#include <string>

#include "base/inert_flags.h"

namespace zerin {
namespace base {
namespace inert_flags {

namespace {
constexpr const char kFile[] = "base/inert_flags";
constexpr const char kHelp[] = "Has no effect in this module.";
}  // namespace

ZERIN_DEFINE_FLAG(kFile, int32, copy_sharing_threshold, 512, kHelp);
ZERIN_DEFINE_FLAG(kFile, bool, eagerly_parse_message_sets, true, kHelp);
ZERIN_DEFINE_FLAG(kFile, string, format_for_double, "%g", kHelp);
ZERIN_DEFINE_FLAG(kFile, string, format_for_float, "%f", kHelp);
ZERIN_DEFINE_FLAG(kFile, bool, protocol_printer_format_large_ints_as_decimal,
                  false, kHelp);

// Referred to by code that needs these registrations linked in.
bool Registered() { return true; }

}  // namespace inert_flags
}  // namespace base
}  // namespace zerin

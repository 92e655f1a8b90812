// Stand-ins for flags that other builds of the serialization runtime and the
// string library register; see inert_flags.cc.

#ifndef ZERIN_BASE_INERT_FLAGS_H_
#define ZERIN_BASE_INERT_FLAGS_H_

#include <string>

#include "base/commandlineflags.h"

namespace zerin {
namespace base {
namespace inert_flags {

ZERIN_DECLARE_FLAG(int32, copy_sharing_threshold);
ZERIN_DECLARE_FLAG(bool, eagerly_parse_message_sets);
ZERIN_DECLARE_FLAG(string, format_for_double);
ZERIN_DECLARE_FLAG(string, format_for_float);
ZERIN_DECLARE_FLAG(bool, protocol_printer_format_large_ints_as_decimal);

// Always true; a reference to it links the registrations in.
bool Registered();

}  // namespace inert_flags
}  // namespace base
}  // namespace zerin

#endif  // ZERIN_BASE_INERT_FLAGS_H_

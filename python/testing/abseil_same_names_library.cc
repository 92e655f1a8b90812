// A library that defines abseil flags under names the module defines too,
// with other values and, for two of them, other types, as another user of
// abseil in a host process may, and a function under the name of one of the
// module's own. The Python tests load it beside the module, also with
// RTLD_GLOBAL, so that its symbols come first in the process's global scope.

#include <cstdint>
#include <string>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/flag.h"
#include "absl/strings/string_view.h"

ABSL_FLAG(int32_t, minloglevel, 3, "Log level of the other library.");
ABSL_FLAG(std::string, dump_all_maps_on_failure, "other",
          "A text where the module has a bool.");
ABSL_FLAG(bool, chroot, true, "A bool where the module has a text.");

extern "C" int32_t OtherLibraryMinloglevel() {
  return absl::GetFlag(FLAGS_minloglevel);
}

// The module's flag lookup, finding nothing.
namespace zerin {
namespace base {
namespace commandlineflags_internal {
absl::CommandLineFlag* FindFlag(absl::string_view /*name*/) { return nullptr; }
}  // namespace commandlineflags_internal
}  // namespace base
}  // namespace zerin

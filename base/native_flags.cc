// The flags of the foundation library that are defined natively through the
// flags library. The flags library records the defining file from __FILE__;
// the #line directives below give each flag the file name that the other
// flags of its module report, so that listings keep a module's flags
// together.
//
// They are registered like the library's other flags: not when another
// library in the process registered the name first (see
// base/commandlineflags.h); the log then still reads its own value.

#include <cstdint>
#include <string>

#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "base/absl_bridge.h"
#include "base/commandlineflags.h"

ABSL_DECLARE_FLAG(int32_t, minloglevel);
ABSL_DECLARE_FLAG(bool, dump_all_maps_on_failure);
ABSL_DECLARE_FLAG(std::string, chroot);

namespace zerin {
namespace base {
namespace {

template <typename T>
bool Register(const absl::Flag<T>& flag) {
  // The handle of a flag defined in this file, so not really const.
  auto& handle =
      const_cast<absl::CommandLineFlag&>(absl::GetFlagReflectionHandle(flag));
  return commandlineflags_internal::RegisterFlagUnlessNameTaken(handle,
                                                                nullptr);
}

// The flag objects are constant-initialised, so they exist already.
const bool native_flags_registered = [] {
  Register(FLAGS_minloglevel);
  Register(FLAGS_dump_all_maps_on_failure);
  Register(FLAGS_chroot);
  return true;
}();

}  // namespace
}  // namespace base
}  // namespace zerin

#line 1 "base/logging"
ZERIN_ABSL_FLAG_UNREGISTERED(int32_t, minloglevel, 0,
                             "Messages logged at a lower level than this "
                             "don't actually get logged anywhere");

#line 1 "base/examine_stack"
ZERIN_ABSL_FLAG_UNREGISTERED(bool, dump_all_maps_on_failure, false,
                             "Include all mappings (rather than just code "
                             "files) from/proc/self/maps in a failure dump");

#line 1 "base/init_vandor"
ZERIN_ABSL_FLAG_UNREGISTERED(std::string, chroot, "",
                             "If root, chroot to this directory.  If \"env\", "
                             "use (and erase) env var $CHROOT instead.");

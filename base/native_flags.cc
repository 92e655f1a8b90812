// The flags of the foundation library that are defined natively through the
// flags library. The flags library records the defining file from __FILE__;
// the #line directives give each flag the file name that the other flags of
// its module report, so that listings keep a module's flags together.

#include <cstdint>
#include <string>

#include "absl/flags/flag.h"

#line 1 "base/logging"
ABSL_FLAG(int32_t, minloglevel, 0,
          "Messages logged at a lower level than this don't actually get "
          "logged anywhere");

#line 1 "base/examine_stack"
ABSL_FLAG(bool, dump_all_maps_on_failure, false,
          "Include all mappings (rather than just code files) from"
          "/proc/self/maps in a failure dump");

#line 1 "base/init_vandor"
ABSL_FLAG(std::string, chroot, "",
          "If root, chroot to this directory.  If \"env\", use (and erase) env "
          "var $CHROOT instead.");

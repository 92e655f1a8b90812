// A library that defines an abseil flag named `v` of its own, as another
// user of abseil in a host process may. The Python tests load it beside the
// module.

#include <cstdint>

#include "absl/flags/flag.h"

ABSL_FLAG(int32_t, v, 7, "Verbosity of the other library.");

extern "C" int32_t OtherLibraryV() { return absl::GetFlag(FLAGS_v); }

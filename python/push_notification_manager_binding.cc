// Bindings of invalidations/push_notification_manager.h: zerin.invalidations.push_notification_manager.
//
// Only the submodule's docstring is registered so far.

#include <pybind11/pybind11.h>

#include "python/bindings.h"

namespace zerin {

namespace py = pybind11;

void init_push_notification_manager(py::module_& m) { m.doc() = "push_notification_manager.h bindings."; }

}  // namespace zerin

// Bindings of invalidations/qmx.h: zerin.invalidations.qmx.
//
// Only the submodule's docstring is registered so far.

#include <pybind11/pybind11.h>

#include "python/bindings.h"

namespace zerin {

namespace py = pybind11;

void init_qmx(py::module_& m) { m.doc() = "qmx.h bindings."; }

}  // namespace zerin

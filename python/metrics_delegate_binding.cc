// Bindings of client/common/metrics_delegate.h: zerin.client.common.metrics_delegate.
//
// Only the submodule's docstring is registered so far.

#include <pybind11/pybind11.h>

#include "python/bindings.h"

namespace zerin {

namespace py = pybind11;

void init_metrics_delegate(py::module_& m) { m.doc() = "metrics_delegate.h bindings."; }

}  // namespace zerin

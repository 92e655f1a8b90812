// Bindings of client/common/http_delegate.h: zerin.client.common.http_delegate.
//
// Only the submodule's docstring is registered so far.

#include <pybind11/pybind11.h>

#include "python/bindings.h"

namespace zerin {

namespace py = pybind11;

void init_http_delegate(py::module_& m) { m.doc() = "http_delegate.h bindings."; }

}  // namespace zerin

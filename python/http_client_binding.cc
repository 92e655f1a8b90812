// Bindings of client/common/http_client.h: zerin.client.common.http_client.
//
// Only the submodule's docstring is registered so far.

#include <pybind11/pybind11.h>

#include "python/bindings.h"

namespace zerin {

namespace py = pybind11;

void init_http_client(py::module_& m) { m.doc() = "http_client.h bindings."; }

}  // namespace zerin

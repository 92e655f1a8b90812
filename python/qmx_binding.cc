// Bindings of invalidations/qmx.h: zerin.invalidations.qmx.
//
// So far the push channel's authentication record, QmxAuthData.

#include <pybind11/operators.h>
#include <pybind11/pybind11.h>

#include "client/proto/invalidations.pb.h"
#include "invalidations/qmx_implementation.h"
#include "python/bindings.h"

namespace zerin {

namespace py = pybind11;
using invalidations::QmxAuthData;

void init_qmx(py::module_& m) {
  m.doc() = "qmx.h bindings.";

  // Reading `credentials` or `token` gives an object that refers into this
  // record and keeps it alive, so parsing into it fills the record in place;
  // assigning copies the given message in.
  py::class_<QmxAuthData>(m, "QmxAuthData", "QMX auth data.")
      .def(py::init<>(), "Constructor.")
      .def_property(
          "credentials",
          [](QmxAuthData& self) -> QmxCredentials& { return self.credentials; },
          [](QmxAuthData& self, const QmxCredentials& credentials) {
            self.credentials = credentials;
          },
          py::return_value_policy::reference_internal)
      .def_property(
          "token", [](QmxAuthData& self) -> QmxToken& { return self.token; },
          [](QmxAuthData& self, const QmxToken& token) { self.token = token; },
          py::return_value_policy::reference_internal)
      .def(py::self == py::self)
      .def(py::self != py::self);
}

}  // namespace zerin

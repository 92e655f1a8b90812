// Bindings of client/base/location.h: zerin.client.base.location.

#include <pybind11/pybind11.h>

#include "client/base/location.h"
#include "python/bindings.h"
#include "python/conversions.h"

namespace zerin {

namespace py = pybind11;

void init_location(py::module_& m) {
  m.doc() = "location.h bindings.";

  py::enum_<LogLevel>(m, "LogLevel",
                      "Represents the severity of the logged message.")
      .value("kFine", LogLevel::kFine)
      .value("kInfo", LogLevel::kInfo)
      .value("kError", LogLevel::kError)
      .value("kNone", LogLevel::kNone)
      .value("kUnassigned", LogLevel::kUnassigned);

  // Python receives locations as copies, from the executor and the metrics
  // delegate; it cannot make one.
  py::class_<Location>(m, "Location",
                       "A code location for trace or logging purposes.")
      .def("ToString", &Location::ToString,
           "Returns the code location as a string.");
}

}  // namespace zerin

// Bindings of the status schema: zerin.client.proto.status_proto.

#include <pybind11/pybind11.h>

#include "python/bindings.h"
#include "python/conversions.h"
#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {

namespace py = pybind11;

void init_status_proto(py::module_& m) {
  m.doc() = "status.proto.h bindings.";

  // Only the codes the host needs have names; every other code still reaches
  // Python as a Status value without a member name.
  py::enum_<orvel::ds::Status>(m, "Status",
                               "Defines the enum for response status.")
      .value("SUCCESS", orvel::ds::SUCCESS)
      .value("UNAVAILABLE_WHILE_OFFLINE", orvel::ds::UNAVAILABLE_WHILE_OFFLINE)
      .value("GENERIC_ERROR", orvel::ds::GENERIC_ERROR)
      .value("AUTH_ERROR", orvel::ds::AUTH_ERROR)
      .value("CANCELLED", orvel::ds::CANCELLED)
      .value("TEMPORARILY_UNAVAILABLE", orvel::ds::TEMPORARILY_UNAVAILABLE)
      .value("INVALID_ARGUMENT", orvel::ds::INVALID_ARGUMENT);
}

}  // namespace zerin

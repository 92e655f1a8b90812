// Bindings of the field event schema: zerin.client.proto.field_event_proto.

#include <pybind11/pybind11.h>

#include "python/bindings.h"
#include "python/conversions.h"
#include "zerin/client/proto/field_event.pb.h"

namespace zerin {

namespace py = pybind11;

void init_field_event_proto(py::module_& m) {
  m.doc() = "field_event.proto.h bindings.";

  // No member has a name: values reach Python from native code or are built
  // from an integer.
  py::enum_<FieldEvent>(
      m, "FieldEvent",
      "Supported zerin timing events (timing metrics) used by zerin to report "
      "application metrics to the application. The application can then use "
      "these events to report them to its own metrics systems.");
}

}  // namespace zerin

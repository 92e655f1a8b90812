// Bindings of the trace event schema: zerin.client.proto.trace_event_proto.

#include <pybind11/pybind11.h>

#include "python/bindings.h"
#include "python/conversions.h"
#include "zerin/client/proto/trace_event.pb.h"

namespace zerin {

namespace py = pybind11;

void init_trace_event_proto(py::module_& m) {
  m.doc() = "trace_event.proto.h bindings.";

  // Opaque to Python: it reaches a provider's RecordTraceEvent as a copy,
  // which Python can hold and pass on but not look inside.
  py::class_<TraceEvent>(m, "TraceEvent", "Trace event information.");
}

}  // namespace zerin

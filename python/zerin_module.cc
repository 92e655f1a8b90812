// The entry point of the `zerin` extension module: checks the interpreter
// version, builds the submodule tree and runs the registrations.
//
// Written by hand rather than with the binding library's module macro so that
// an exception thrown by a registration becomes an ImportError carrying the
// exception's own text (module_init.h).

#include <Python.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <functional>

#include "python/bindings.h"
#include "python/entry_points.h"
#include "python/module_init.h"

namespace zerin {
namespace {

namespace py = pybind11;

// The leaf submodules, in the order they are created below their parents.
struct Tree {
  py::module_ client, base, buffer, chunked_buffer, instrumentation, location,
      task_executor, common, http_client, http_delegate, metrics_delegate,
      proto, field_event_proto, invalidations_proto, status_proto,
      trace_event_proto, invalidations, qmx, push_notification_manager;
};

// Every submodule is entered in sys.modules under its dotted name and set as
// an attribute of its parent. Inner submodules carry no docstring; each leaf
// gets its own from its registration.
void BuildTree(py::module_& zerin, Tree& t) {
  t.client = zerin.def_submodule("client");
  t.base = t.client.def_submodule("base");
  t.buffer = t.base.def_submodule("buffer");
  t.chunked_buffer = t.base.def_submodule("chunked_buffer");
  t.instrumentation = t.base.def_submodule("instrumentation");
  t.location = t.base.def_submodule("location");
  t.task_executor = t.base.def_submodule("task_executor");
  t.common = t.client.def_submodule("common");
  t.http_client = t.common.def_submodule("http_client");
  t.http_delegate = t.common.def_submodule("http_delegate");
  t.metrics_delegate = t.common.def_submodule("metrics_delegate");
  t.proto = t.client.def_submodule("proto");
  t.field_event_proto = t.proto.def_submodule("field_event_proto");
  t.invalidations_proto = t.proto.def_submodule("invalidations_proto");
  t.status_proto = t.proto.def_submodule("status_proto");
  t.trace_event_proto = t.proto.def_submodule("trace_event_proto");
  t.invalidations = zerin.def_submodule("invalidations");
  t.qmx = t.invalidations.def_submodule("qmx");
  t.push_notification_manager =
      t.invalidations.def_submodule("push_notification_manager");
}

// Registers the bindings. The order puts every class and enumeration before
// the first registration whose signatures name it: ChunkedBuffer and Status
// before HttpDelegate, HttpDelegate before HttpClient, Location before
// TaskExecutor, QmxAuthData and the four service interfaces before
// PushNotificationManager, TraceEvent, FieldEvent and LogLevel before
// InstrumentationProvider.
void Register(Tree& t) {
  struct Registration {
    void (*init)(py::module_&);
    py::module_* leaf;
  };
  const Registration registrations[] = {
      {&init_buffer, &t.buffer},
      {&init_status_proto, &t.status_proto},
      {&init_chunked_buffer, &t.chunked_buffer},
      {&init_http_delegate, &t.http_delegate},
      {&init_location, &t.location},
      {&init_invalidations_proto, &t.invalidations_proto},
      {&init_metrics_delegate, &t.metrics_delegate},
      {&init_http_client, &t.http_client},
      {&init_task_executor, &t.task_executor},
      {&init_qmx, &t.qmx},
      {&init_trace_event_proto, &t.trace_event_proto},
      {&init_field_event_proto, &t.field_event_proto},
      {&init_push_notification_manager, &t.push_notification_manager},
      {&init_instrumentation, &t.instrumentation},
  };
  for (const Registration& r : registrations) r.init(*r.leaf);
}

// Calling an empty native function (a callback for which Python passed None)
// raises RuntimeError "bad function call" at the binding Python entered,
// whatever the standard library calls the exception.
void TranslateBadFunctionCall(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::bad_function_call&) {
    PyErr_SetString(PyExc_RuntimeError, "bad function call");
  }
}

void FillZerin(py::module_& zerin) {
  py::register_local_exception_translator(&TranslateBadFunctionCall);
  Tree tree;
  BuildTree(zerin, tree);
  Register(tree);
  // An instance of any of the classes that `__init__` never made is refused
  // where it is converted (entry_points.h).
  internal::RefuseObjectsWithoutNative(zerin);
  // Nor is any of them pickled (or copied) from what Python sees of it.
  internal::RefusePickling(zerin);
  // The callback check reads partials without running any host code.
  internal::LearnCallableLayouts();
}

PyModuleDef zerin_module_def;

}  // namespace
}  // namespace zerin

extern "C" PYBIND11_EXPORT PyObject* PyInit_zerin() {
  if (!zerin::internal::CheckInterpreterVersion()) return nullptr;
  return zerin::internal::CreateExtensionModule("zerin",
                                                &zerin::zerin_module_def,
                                                &zerin::FillZerin);
}

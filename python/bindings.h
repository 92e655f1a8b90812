// The registration functions of the `zerin` extension module.
//
// Each function fills one leaf submodule with the bindings of one header of
// the client runtime, the client schemas or the push service: it sets the
// submodule's docstring ("<header> bindings.") and then registers its
// classes, enumerations and functions. A registration reports failure only
// by throwing. The entry point (zerin_module.cc) calls them in an order that
// registers every type before the first signature that names it, so that
// generated signatures show Python type names.
//
// Each lives in its own `<header>_binding.cc`, beside the `Py*` trampolines
// of the interfaces that Python may implement. The functions are exported so
// that tools can find them in the module.

#ifndef ZERIN_PYTHON_BINDINGS_H_
#define ZERIN_PYTHON_BINDINGS_H_

#include <pybind11/pybind11.h>

#define ZERIN_BINDING PYBIND11_EXPORT

namespace zerin {

// zerin.client.base
ZERIN_BINDING void init_buffer(pybind11::module_& m);
ZERIN_BINDING void init_chunked_buffer(pybind11::module_& m);
ZERIN_BINDING void init_instrumentation(pybind11::module_& m);
ZERIN_BINDING void init_location(pybind11::module_& m);
ZERIN_BINDING void init_task_executor(pybind11::module_& m);

// zerin.client.common
ZERIN_BINDING void init_http_client(pybind11::module_& m);
ZERIN_BINDING void init_http_delegate(pybind11::module_& m);
ZERIN_BINDING void init_metrics_delegate(pybind11::module_& m);

// zerin.client.proto
ZERIN_BINDING void init_field_event_proto(pybind11::module_& m);
ZERIN_BINDING void init_invalidations_proto(pybind11::module_& m);
ZERIN_BINDING void init_status_proto(pybind11::module_& m);
ZERIN_BINDING void init_trace_event_proto(pybind11::module_& m);

// zerin.invalidations
ZERIN_BINDING void init_qmx(pybind11::module_& m);
ZERIN_BINDING void init_push_notification_manager(pybind11::module_& m);

}  // namespace zerin

#endif  // ZERIN_PYTHON_BINDINGS_H_

// Bindings of client/common/metrics_delegate.h:
// zerin.client.common.metrics_delegate.
//
// `MetricsDelegate()` itself is a delegate whose hooks do nothing; a Python
// subclass may override `RecordAssertion`, which the module calls once per
// failed soft assertion with a copy of the asserting site's Location.

#include <pybind11/pybind11.h>

#include "client/base/location.h"
#include "client/common/metrics_delegate.h"
#include "python/bindings.h"
#include "python/host_calls.h"
#include "python/overrides.h"

namespace zerin {

namespace py = pybind11;

namespace {

class PyMetricsDelegate : public MetricsDelegate {
 public:
  // May be called on any thread. Without an override nothing happens, as
  // with the interface's own empty hook.
  void RecordAssertion(const Location& location) override {
    static internal::MethodName name("RecordAssertion");
    const internal::InterpreterLock lock;
    const internal::PythonRef override =
        internal::FindOverride<MetricsDelegate>(this, name);
    if (override) internal::CallPython(lock, override, Location(location));
  }
};

}  // namespace

void init_metrics_delegate(py::module_& m) {
  m.doc() = "metrics_delegate.h bindings.";

  py::class_<MetricsDelegate, PyMetricsDelegate>(
      m, "MetricsDelegate",
      "Can be overridden by the client to record metrics reported by Zerin "
      "and most notably its sync engine.")
      .def(py::init<>(), "Constructor.")
      .def(
          "RecordAssertion",
          [](MetricsDelegate& self, const Location& location) {
            // The interface's own hook on an object that Python implements
            // (whose virtual method is the override), a native delegate's
            // otherwise.
            if (internal::ImplementedInPython<PyMetricsDelegate>(self)) {
              self.MetricsDelegate::RecordAssertion(location);
            } else {
              self.RecordAssertion(location);
            }
          },
           "Notifies every time an assertion occurs.", py::arg("location"));
}

}  // namespace zerin

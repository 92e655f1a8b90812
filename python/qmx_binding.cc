// Bindings of invalidations/channel/qmx.h: zerin.invalidations.qmx.
//
// The push channel's authentication record, QmxAuthData, and the
// connectivity interface that the host implements, NetworkDelegate.

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <functional>

#include "invalidations/channel/qmx_implementation.h"
#include "invalidations/network_delegate.h"
#include "python/bindings.h"
#include "python/entry_points.h"
#include "python/host_calls.h"
#include "python/overrides.h"
#include "zerin/client/proto/invalidations.pb.h"

namespace zerin {

namespace py = pybind11;
using invalidations::NetworkDelegate;
using invalidations::QmxAuthData;

namespace {

// Every method may be called on any thread.
class PyNetworkDelegate : public NetworkDelegate {
 public:
  // A result that is not a truth value raises TypeError (see
  // `OverrideResult`).
  bool IsOnline() override {
    static internal::MethodName name("IsOnline");
    const internal::InterpreterLock lock;
    const internal::PythonRef override = internal::PureOverride<NetworkDelegate>(
        this, name, "NetworkDelegate::IsOnline");
    return internal::OverrideResult<bool>(internal::CallPython(lock, override),
                                          name);
  }

  void RecordQuaselHttpError(QmxImplementationType qmx_implementation_type,
                             int http_code) override {
    static internal::MethodName name("RecordQuaselHttpError");
    const internal::InterpreterLock lock;
    const internal::PythonRef override = internal::PureOverride<NetworkDelegate>(
        this, name, "NetworkDelegate::RecordQuaselHttpError");
    internal::CallPython(lock, override, qmx_implementation_type, http_code);
  }

  // Python receives a "(arg0: bool) -> None" callable holding its own copy
  // of the listener (a plain callable: python/entry_points.h).
  void ListenForNetworkStatusChange(
      const std::function<void(bool online)>& callback) override {
    static internal::MethodName name("ListenForNetworkStatusChange");
    const internal::InterpreterLock lock;
    const internal::PythonRef override = internal::PureOverride<NetworkDelegate>(
        this, name, "NetworkDelegate::ListenForNetworkStatusChange");
    const internal::PythonRef listener = internal::ListenerToPython(callback);
    internal::CallPython(lock, override, listener);
  }
};

}  // namespace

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
      // `other` of another type gives NotImplemented (is_operator), so
      // Python falls back to identity.
      .def(
          "__eq__",
          [](const QmxAuthData& self, const QmxAuthData& other) {
            return self == other;
          },
          py::is_operator(), py::arg("other"))
      .def(
          "__ne__",
          [](const QmxAuthData& self, const QmxAuthData& other) {
            return self != other;
          },
          py::is_operator(), py::arg("other"));

  py::class_<NetworkDelegate, PyNetworkDelegate>(
      m, "NetworkDelegate",
      "This abstract class implements a basic interface for network "
      "connectivity.  Clients should subclass this and implement its "
      "methods.")
      .def(py::init<>(), "Constructor.")
      .def("IsOnline",
           internal::PureMethod<PyNetworkDelegate, NetworkDelegate>(
               &NetworkDelegate::IsOnline, "NetworkDelegate::IsOnline"),
           "Returns True if online, False otherwise.")
      .def("RecordQuaselHttpError",
           internal::PureMethod<PyNetworkDelegate, NetworkDelegate>(
               &NetworkDelegate::RecordQuaselHttpError,
               "NetworkDelegate::RecordQuaselHttpError"),
           "Called when a HTTP Quasel error occurs.",
           py::arg("qmx_implementation_type"), py::arg("http_code"))
      .def("ListenForNetworkStatusChange",
           internal::PureMethod<PyNetworkDelegate, NetworkDelegate>(
               &NetworkDelegate::ListenForNetworkStatusChange,
               "NetworkDelegate::ListenForNetworkStatusChange"),
           "Notifies every time there is a newtork status change.  Important: "
           "Must run the callback once when called to notify of initial "
           "connectivity state (in addition to every time connectivity "
           "changes).",
           py::arg("callback"));
}

}  // namespace zerin

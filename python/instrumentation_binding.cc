// Bindings of client/base/instrumentation.h:
// zerin.client.base.instrumentation.

#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "client/base/instrumentation.h"
#include "client/base/location.h"
#include "python/bindings.h"
#include "python/conversions.h"
#include "python/entry_points.h"
#include "python/host_calls.h"
#include "python/overrides.h"
#include "zerin/client/proto/field_event.pb.h"
#include "zerin/client/proto/trace_event.pb.h"

namespace zerin {

namespace py = pybind11;
using internal::Text;

namespace {

// The provider that a Python subclass of InstrumentationProvider constructs.
class PyInstrumentationProvider : public InstrumentationProvider {
 public:
  void RecordTraceEvent(const TraceEvent& event) override {
    static internal::MethodName name("RecordTraceEvent");
    const internal::InterpreterLock lock;
    internal::CallPython(lock, Override(name,
                                  "InstrumentationProvider::RecordTraceEvent"),
                         TraceEvent(event));
  }

  void BeginFieldEvent(FieldEvent event, int64_t id) override {
    static internal::MethodName name("BeginFieldEvent");
    const internal::InterpreterLock lock;
    internal::CallPython(lock, 
        Override(name, "InstrumentationProvider::BeginFieldEvent"),
        event, id);
  }

  void EndFieldEvent(FieldEvent event, bool cancelled, int64_t id) override {
    static internal::MethodName name("EndFieldEvent");
    const internal::InterpreterLock lock;
    internal::CallPython(lock, 
        Override(name, "InstrumentationProvider::EndFieldEvent"),
        event, cancelled, id);
  }

  // A log line never raises in the code that logged it: the line is decoded
  // leniently (it may embed bytes from the network), and a failure of the
  // Python side (a missing or raising Log) is a failure of a call out to the
  // host like any other (host_calls.h): the exception is raised from the
  // host call that logged, or reported as unraisable where none is open, and
  // the line goes to standard error, as it does without a provider.
  // The line is released on every path.
  void Log(LogLevel level, std::unique_ptr<char[]> line) override {
    static internal::MethodName name("Log");
    const internal::InterpreterLock lock;
    const bool logged = internal::CallOut(
        [&] {
          const internal::PythonRef text =
              internal::LogLineToPython(line.get());
          internal::CallPython(
              lock, Override(name, "InstrumentationProvider::Log"), level,
              text);
        },
        "zerin InstrumentationProvider.Log");
    if (!logged && line != nullptr) {
      std::fprintf(stderr, "%s\n", line.get());
      std::fflush(stderr);
    }
  }

 private:
  internal::PythonRef Override(internal::MethodName& name,
                               const char* qualified_name) const {
    return internal::PureOverride<InstrumentationProvider>(this, name,
                                                           qualified_name);
  }
};

// Log takes an owned array: the text is copied into a new zero-terminated one.
// On a provider that Python implements, Log is the interface's pure method.
void LogLine(InstrumentationProvider& provider, LogLevel log_level,
             const Text& line) {
  if (internal::ImplementedInPython<PyInstrumentationProvider>(provider)) {
    internal::FailPureMethod("InstrumentationProvider::Log");
  }
  auto owned = std::make_unique<char[]>(line.value.size() + 1);
  std::memcpy(owned.get(), line.value.data(), line.value.size());
  owned[line.value.size()] = '\0';
  provider.Log(log_level, std::move(owned));
}

}  // namespace

void init_instrumentation(py::module_& m) {
  m.doc() = "instrumentation.h bindings.";

  py::class_<InstrumentationProvider, PyInstrumentationProvider,
             std::shared_ptr<InstrumentationProvider>>(
      m, "InstrumentationProvider",
      "An interface which provides low level instrumentation capability.")
      .def(py::init<>(), "Constructor.")
      .def("RecordTraceEvent",
           internal::PureMethod<PyInstrumentationProvider,
                                InstrumentationProvider>(
               &InstrumentationProvider::RecordTraceEvent,
               "InstrumentationProvider::RecordTraceEvent"),
           "Called to record a low level trace event.", py::arg("event"))
      .def("BeginFieldEvent",
           internal::PureMethod<PyInstrumentationProvider,
                                InstrumentationProvider>(
               &InstrumentationProvider::BeginFieldEvent,
               "InstrumentationProvider::BeginFieldEvent"),
           "In case field event recording is enabled, this is called when the "
           "event identified by |event| begins.",
           py::arg("event"), py::arg("id"))
      .def("EndFieldEvent",
           internal::PureMethod<PyInstrumentationProvider,
                                InstrumentationProvider>(
               &InstrumentationProvider::EndFieldEvent,
               "InstrumentationProvider::EndFieldEvent"),
           "Called when the field event identified by |event| ends (only when "
           "event recording is enabled).  The cancelled flag means that the "
           "event did not complete successfully.",
           py::arg("event"), py::arg("cancelled"), py::arg("id"))
      .def("Log", &LogLine, "Low level log recording.", py::arg("log_level"),
           py::arg("line"));

  py::class_<Instrumentation>(m, "Instrumentation",
                              "Global instrumentation API.")
      .def_static("Initialize",
                  [](const internal::Held<InstrumentationProvider>& provider) {
                    Instrumentation::Initialize(provider.value);
                  },
                  "Initializes the global instrumentation instance.  Must only "
                  "be called once.",
                  py::arg("provider"))
      .def_static("Cleanup", &Instrumentation::Cleanup,
                  "Deletes the global instrumentation instance.");
}

}  // namespace zerin

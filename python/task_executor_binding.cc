// Bindings of client/base/task_executor.h: zerin.client.base.task_executor.

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>

#include "client/base/location.h"
#include "client/base/task_executor.h"
#include "python/bindings.h"
#include "python/entry_points.h"
#include "python/host_calls.h"
#include "python/overrides.h"

namespace zerin {

namespace py = pybind11;

namespace {

// The executor that a Python subclass of TaskExecutor constructs: no tracer,
// a fresh shared state, and ScheduleWork forwarded to Python.
class PyTaskExecutor : public TaskExecutor {
 public:
  PyTaskExecutor() : TaskExecutor(/*tracer=*/nullptr) {}

  // May be called on any thread. Python receives the delay, a copy of the
  // location and a "() -> None" callable holding its own copy of the closure
  // (a plain callable: python/entry_points.h).
  void ScheduleWork(uint64_t delay_ms, const Location& location,
                    Closure closure) override {
    static internal::MethodName name("ScheduleWork");
    const internal::InterpreterLock lock;
    const internal::PythonRef override = internal::PureOverride<TaskExecutor>(
        this, name, "TaskExecutor::ScheduleWork");
    const internal::PythonRef callable =
        internal::ClosureToPython(std::move(closure));
    internal::CallPython(lock, override, delay_ms, Location(location),
                         callable);
  }
};

}  // namespace

void init_task_executor(py::module_& m) {
  m.doc() = "task_executor.h bindings.";

  py::class_<TaskExecutor, PyTaskExecutor>(
      m, "TaskExecutor",
      "This abstract class implements a basic executor that supports tracing "
      "of posted and executed tasks.  Clients should subclass this and "
      "implement ScheduleWork() at least.")
      .def(py::init<>(), "Constructor.")
      .def("ScheduleWork",
           internal::PureMethod<PyTaskExecutor, TaskExecutor>(
               &TaskExecutor::ScheduleWork, "TaskExecutor::ScheduleWork"),
           "Schedules the provided closure to be run reasonably soon.",
           py::arg("delay_ms"), py::arg("location"),
           py::arg("schedule_work_closure"));
}

}  // namespace zerin

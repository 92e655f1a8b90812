#include "python/host_calls.h"

#include <Python.h>
#include <cxxabi.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <string>
#include <utility>

#include "python/host_errors.h"

namespace zerin {
namespace internal {
namespace {

namespace py = pybind11;

// The entry whose native code runs now (see host_calls.h): set by an entry
// as it opens, cleared as it ends; a `HostCode` scope clears it and puts
// back what its own frame holds.
thread_local HostEntry* current_entry = nullptr;
thread_local bool thread_ending = false;
CallOutCheck call_out_check = nullptr;

// Whether `error` is a Python exception that is not an `Exception`
// (KeyboardInterrupt, SystemExit, GeneratorExit): one the host means to stop
// it, which an ordinary exception must not hide. Needs the interpreter lock.
bool StopsTheHost(const std::exception_ptr& error) {
  const InspectedException inspected = Inspect(error);
  return inspected.python != nullptr &&
         !inspected.python->matches(PyExc_Exception);
}

// An exception on its way to an entry or to `sys.unraisablehook`: left alone
// (see `Abandon`) should the thread end, without the interpreter lock, on
// the way.
class Passing {
 public:
  explicit Passing(std::exception_ptr&& error) : error_(std::move(error)) {}
  Passing(const Passing&) = delete;
  Passing& operator=(const Passing&) = delete;
  ~Passing() {
    if (!HoldsInterpreterLock()) {
      Abandon(error_);
      return;
    }
    // Its traceback may hold the last reference to objects with finalizers.
    const HostCode host_code;
    error_ = nullptr;
  }

  std::exception_ptr& get() { return error_; }

 private:
  std::exception_ptr error_;
};

}  // namespace

bool ThreadEnding() noexcept { return thread_ending; }

void NoteThreadEnding() noexcept { thread_ending = true; }

HostEntry::HostEntry(const void* owner) : owner_(owner) {
  // Opened by the host's code, which runs with none current.
  current_entry = this;
}

HostEntry::~HostEntry() {
  // Back to the host's code that opened it.
  current_entry = nullptr;
  // Every host call ends through `Finish`, unless its thread ends: the
  // exception then stays unreported (a destructor must not call Python
  // code).
  Abandon(error_);
}

HostEntry* HostEntry::Current() { return current_entry; }

HostCode::HostCode() : entry_(current_entry) { current_entry = nullptr; }

HostCode::~HostCode() { current_entry = entry_; }

void PythonRef::ReleaseHeld() {
  PyObject* const object = release().ptr();
  if (HoldsInterpreterLock()) ReleaseReference(object);
}

void ReleaseLastReference(PyObject* object) {
  const HostCode host_code;
  Py_DECREF(object);
}

void HostEntry::Hold(std::exception_ptr error) {
  Passing passing(std::move(error));
  if (!error_) {
    error_ = std::move(passing.get());
    return;
  }
  // The first stands, unless only the later one stops the host.
  if (StopsTheHost(passing.get()) && !StopsTheHost(error_)) {
    std::swap(passing.get(), error_);
  }
  ReportUnraisable(passing.get(),
                   "a zerin host call, after an earlier exception");
}

void HostEntry::Finish(std::exception_ptr native) {
  if (native) {
    // The module's own code failed: the call ends with that failure.
    Passing failure(std::move(native));
    if (error_) {
      Passing held(std::move(error_));
      error_ = nullptr;
      ReportUnraisable(held.get(), "a zerin host call");
    }
    std::rethrow_exception(failure.get());
  }
  if (error_) {
    std::exception_ptr error = std::move(error_);
    error_ = nullptr;
    std::rethrow_exception(error);
  }
}

void ReportUnraisable(const std::exception_ptr& error, const char* where) {
  // The hook is the host's code.
  const HostCode host_code;
  const InspectedException inspected = Inspect(error);
  // Outside any handler: the hook is Python code, which may end the thread.
  PyObject* const context = PyUnicode_FromString(where);
  if (context == nullptr) PyErr_Clear();  // Reported without the context.
  if (inspected.python != nullptr) {
    const py::error_already_set& e = *inspected.python;
    PyErr_Restore(e.type().inc_ref().ptr(), e.value().inc_ref().ptr(),
                  e.trace().inc_ref().ptr());
  } else {
    PyErr_SetString(PyExc_RuntimeError, inspected.standard != nullptr
                                            ? inspected.standard->what()
                                            : "unknown C++ exception");
  }
  try {
    PyErr_WriteUnraisable(context);
  } catch (abi::__forced_unwind&) {
    // The hook ended the thread: the context is left alone with the rest.
    NoteThreadEnding();
    throw;
  }
  Py_XDECREF(context);
}

const char* NeverRunning(PyObject* object) {
  if (PyCoro_CheckExact(object)) return "a coroutine";
  if (PyGen_Check(object)) return "a generator";
  if (PyAsyncGen_CheckExact(object)) return "an async generator";
  // Another implementation of a coroutine (a compiled `async def`):
  // awaitable, and able to be sent to and closed, as the `Coroutine`
  // protocol has it.
  const PyAsyncMethods* const async = Py_TYPE(object)->tp_as_async;
  if (async == nullptr || async->am_await == nullptr) return nullptr;
  for (const char* const method : {"send", "close"}) {
    const int has = HasAttribute(object, method);
    if (has < 0) return kUnjudged;
    if (has == 0) return nullptr;
  }
  return "a coroutine";
}

void RefuseNeverRunning(PyObject* result, PyObject* callable,
                        const char* what) {
  ErrorWording wording;
  // Closing one that never started runs none of its code. An async
  // generator has no `close`: one that never started is closed, unrun, as
  // it is released. Another implementation's `close` is the host's code.
  if (!PyAsyncGen_CheckExact(result)) {
    PyObject* closed = PyObject_CallMethod(result, "close", nullptr);
    if (closed == nullptr) wording.Keep();
    Py_XDECREF(closed);
  }
  Py_DECREF(result);
  std::string name = "a callback";
  if (!wording.raised()) {
    PyObject* const qualname = PyObject_GetAttrString(callable, "__qualname__");
    if (qualname == nullptr && !ClearIfNo(PyExc_AttributeError)) {
      wording.Keep();
    } else if (qualname != nullptr && PyUnicode_Check(qualname)) {
      name = wording.Text(qualname, name.c_str());
    } else {
      name = wording.Repr(callable, name.c_str());
    }
    Py_XDECREF(qualname);
  }
  wording.Raise(PyExc_TypeError, name + " returned " + what +
                                     ", which never runs: " +
                                     kCalledNotAwaited);
  throw py::error_already_set();
}

void SetCallOutCheck(CallOutCheck check) { call_out_check = check; }

void CheckAfterCallOut(const HostEntry* entry) {
  if (call_out_check == nullptr || entry == nullptr ||
      entry->owner() == nullptr || !HoldsInterpreterLock()) {
    return;
  }
  call_out_check(entry->owner());
}

void HoldOrReport(HostEntry* entry, std::exception_ptr&& error,
                  const char* where) {
  Passing passing(std::move(error));
  // Null for an exception that is not a C++ one, which no host code raises.
  if (!passing.get()) return;
  if (!HoldsInterpreterLock()) return;  // Left alone, as the thread ends.
  if (entry != nullptr) {
    entry->Hold(std::move(passing.get()));
  } else {
    ReportUnraisable(passing.get(), where);
  }
}

}  // namespace internal
}  // namespace zerin

// The host's calls into the module that may run the host's code before they
// return, as plain CPython methods and callables.
//
//   PyObject* PyRestart(PyObject* self, PyObject* const* args,
//                       Py_ssize_t nargs, PyObject* kwnames) {
//     PyObject* values[1];  // one per parameter, borrowed
//     if (!kRestart.Collect(args, nargs, kwnames, values)) {
//       return kRestart.Incompatible(self, args, nargs, kwnames);
//     }
//     return internal::Returning(internal::CatchNative([&] { ... }));
//   }
//
//   static PyMethodDef restart = internal::FastMethod("Restart", &PyRestart);
//   internal::AddMethod(manager_class, &restart, kRestart);
//
// The binding library keeps, for each call of a bound function, a record of
// its arguments on a per-thread stack for as long as the call runs, and
// checks as the call returns that its record is the newest (it ends the
// process otherwise). A host on cooperative threads (greenlets) breaks that:
// a callback that waits inside the host's code lets other greenlets enter
// and leave the module, and calls no longer end in the reverse order of
// their start. So every way into the module that reaches the host's code
// (the manager's constructor and calls, a request delegate's events, the
// executor closures and the connectivity listener the module hands the
// host) is a plain method or callable of its own, which keeps nothing per
// thread: it converts its arguments with the binding library's converters
// (none of which keeps anything beyond the conversion), runs, and turns
// what the module threw into a Python exception. Its docstring and its
// `TypeError` for arguments it does not take read as the binding library
// writes them.

#ifndef ZERIN_PYTHON_ENTRY_POINTS_H_
#define ZERIN_PYTHON_ENTRY_POINTS_H_

#include <Python.h>
#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <string>

#include "absl/types/span.h"

namespace zerin {
namespace internal {

// One overload of a method: its parameters as the binding library renders
// them ("(self: T, size: int) -> bool") and its description.
struct Overload {
  const char* signature;
  const char* doc;
};

// What a method's calls accept and how it documents itself.
struct Method {
  const char* name;
  // The names of its parameters after `self`, all required.
  absl::Span<const char* const> parameters;
  absl::Span<const Overload> overloads;

  // Puts the arguments of a vectorcall into `values` (one per parameter,
  // borrowed), by position, then by keyword. False when the call does not
  // fit; no exception is set then.
  bool Collect(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               PyObject** values) const;

  // Sets the `TypeError` of a call that no overload takes and returns null:
  // "Name(): incompatible function arguments. The following argument types
  // are supported: ... Invoked with: ...".
  PyObject* Incompatible(PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) const;

  // The method's docstring, as the binding library writes it.
  std::string Doc() const;
};

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t,
                                   PyObject*);

// A method definition taking positional and keyword arguments by vectorcall.
inline PyMethodDef FastMethod(const char* name, FastFunction function) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(
                               reinterpret_cast<void (*)()>(function)),
                     METH_FASTCALL | METH_KEYWORDS, nullptr};
}

// Adds `definition` (static: the class keeps pointing at it) to `cls` as a
// method, documented as `method` says.
void AddMethod(pybind11::handle cls, PyMethodDef* definition,
               const Method& method);

// Converts `value` as the binding library converts an argument of type `T`
// of a bound function (`convert`: with implicit conversions); false when it
// does not take it. Only for the converters that keep nothing beyond the
// conversion (every one this module's entry points use).
template <typename T>
bool Load(pybind11::detail::make_caster<T>& caster, PyObject* value,
          bool convert = true) {
  return caster.load(pybind11::handle(value), convert);
}

// The C++ object of `self`, an instance of a bound class `T`, or null (with
// a `TypeError` set) when it holds none.
template <typename T>
T* Self(PyObject* self) {
  pybind11::detail::make_caster<T> caster;
  if (!caster.load(pybind11::handle(self), false) ||
      static_cast<T*>(caster.value) == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s holds no native object",
                 Py_TYPE(self)->tp_name);
    return nullptr;
  }
  return static_cast<T*>(caster.value);
}

// Sets the Python exception that stands for `error` (what the module's code
// of a host call threw: the host's own exception, raised again, or a
// failure of the module's) and returns null; returns `result` when `error`
// is null. Must not be called inside a catch handler.
PyObject* Returning(const std::exception_ptr& error, PyObject* result);
inline PyObject* Returning(const std::exception_ptr& error) {
  return Returning(error, Py_NewRef(Py_None));
}

// A Python callable for the host that runs `run` (an executor closure:
// "() -> None"), or calls `listener` with a `bool` (the connectivity
// listener: "(arg0: bool) -> None"). Each runs as a plain callable (see
// above); null with an exception set when it could not be made.
pybind11::object ClosureToPython(std::function<void()> run);
pybind11::object ListenerToPython(std::function<void(bool)> listener);

}  // namespace internal
}  // namespace zerin

#endif  // ZERIN_PYTHON_ENTRY_POINTS_H_

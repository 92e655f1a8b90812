// What the host's code raises where the module evaluates a host object:
// converts it (an `__index__`, a `__bool__`), looks an attribute of it up
// (a `__getattr__`), or shows it in an error of the module's own (a
// `__repr__`).
//
// The host's exception is never dropped. Whatever the host's code raised
// (its own exception, a `KeyboardInterrupt` from a signal handler) travels
// on unchanged, as `error_already_set` or as the set Python exception. The
// only exception the module clears after evaluating a host object is the
// interpreter's "no", where that is exactly the answer the module asked
// for: the `AttributeError` of a lookup that asks whether an attribute
// exists (as `hasattr` does), the `TypeError` of `int()` on an object with
// no integer value, the `UnicodeEncodeError` of text that is not UTF-8, the
// `ValueError` of the repr of an `int` too long to print. `ClearIfNo` is the
// one place that decides it. A `TypeError` that the host's code may have
// raised (a `__trunc__` that `int()` calls) is the host's own, never a "no";
// an `AttributeError` is "no" whoever raised it, as `hasattr` has it.
//
//   // `object`'s class has no `__index__`, `__int__` or `__trunc__`:
//   // `int()` runs none of the host's code.
//   if (PyNumber_Long(object) == nullptr) {
//     ClearOnly(PyExc_TypeError);  // throws anything else
//     return false;
//   }
//
// An error the module words with host objects (`ErrorWording`) keeps what
// their code raised as the error's `__context__`, as an exception raised in
// an `except` block keeps the one it handles; an exception that is not an
// `Exception` (`KeyboardInterrupt`, `SystemExit`) is raised in place of the
// module's error.

#ifndef ZERIN_PYTHON_HOST_ERRORS_H_
#define ZERIN_PYTHON_HOST_ERRORS_H_

#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

namespace zerin {
namespace internal {

// After a call on a host object that failed: true, the exception cleared,
// when it is `no` (an exception class: the interpreter's answer "no");
// false, the exception still set, when it is anything else.
inline bool ClearIfNo(PyObject* no) {
  if (!PyErr_ExceptionMatches(no)) return false;
  PyErr_Clear();
  return true;
}

// Like `ClearIfNo`, but anything else is thrown (`error_already_set`).
inline void ClearOnly(PyObject* no) {
  if (!ClearIfNo(no)) throw pybind11::error_already_set();
}

// Whether `object` has the attribute `name`, as `hasattr` answers it: 1, or
// 0 when the lookup raised `AttributeError`, or -1 with what else it raised
// set.
inline int HasAttribute(PyObject* object, const char* name) {
  PyObject* const found = PyObject_GetAttrString(object, name);
  if (found != nullptr) {
    Py_DECREF(found);
    return 1;
  }
  return ClearIfNo(PyExc_AttributeError) ? 0 : -1;
}

// Whether the class of `object` has the special method `name` (itself or a
// base), found where the interpreter looks for one as it calls it (as
// `int()` does for `__trunc__`); unlike `HasAttribute`, runs none of the
// host's code. Throws `error_already_set` should the name not be made (no
// memory).
inline bool HasSpecialMethod(PyObject* object, const char* name) {
  PyObject* const key = PyUnicode_InternFromString(name);
  if (key == nullptr) throw pybind11::error_already_set();
  const bool found = _PyType_Lookup(Py_TYPE(object), key) != nullptr;
  Py_DECREF(key);
  return found;
}

// Whether `object` is a plain value: an `int`, `str`, `bytes`, `float`,
// `bool` or None of the built-in type itself (not a subclass), whose repr is
// the interpreter's own and calls none of the host's methods.
inline bool IsPlainValue(PyObject* object) {
  return object == Py_None || PyBool_Check(object) ||
         PyLong_CheckExact(object) || PyUnicode_CheckExact(object) ||
         PyBytes_CheckExact(object) || PyFloat_CheckExact(object);
}

// The words of an error of the module's own that shows host objects, and
// what their code raised as it was worded (see above). Once a call for
// these words raised, no more of the host's code runs for them: what raised
// first is the error's context, and a later failure of the host's code
// cannot hide it. A plain value (`IsPlainValue`) is still shown as itself:
// its repr calls none of the host's methods.
//
//   ErrorWording wording;
//   const std::string shown = wording.Repr(value);
//   wording.Raise(PyExc_TypeError, "cannot take " + shown);
//   return nullptr;
class ErrorWording {
 public:
  ErrorWording() = default;
  ErrorWording(const ErrorWording&) = delete;
  ErrorWording& operator=(const ErrorWording&) = delete;
  ~ErrorWording() { Py_XDECREF(kept_); }

  // Whether a call for these words raised: no more of the host's code is
  // to run for them (a plain value's repr calls none of its methods).
  bool raised() const { return kept_ != nullptr; }

  // Takes the exception set now, which a call for these words raised, for
  // the error (one taken before is its context).
  void Keep() {
    PyObject* const raised = Fetch();
    if (raised == nullptr) return;
    stopped_ = stopped_ || !PyErr_GivenExceptionMatches(raised, PyExc_Exception);
    if (kept_ == nullptr) {
      kept_ = raised;
      return;
    }
    SetWithContext(raised, kept_);
    Py_DECREF(kept_);
    kept_ = Fetch();
  }

  // `text` (a `str`) as UTF-8, or `otherwise` when it has none.
  std::string Text(PyObject* text, const char* otherwise = "<unprintable>") {
    Py_ssize_t size = 0;
    const char* const data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data != nullptr) return std::string(data, static_cast<size_t>(size));
    if (!ClearIfNo(PyExc_UnicodeEncodeError)) Keep();
    return otherwise;
  }

  // `repr(object)` as UTF-8, or `otherwise` when its `__repr__` raised
  // (taken), or an earlier call for these words did and `object` is not a
  // plain value, or it is an `int` too long to print.
  std::string Repr(PyObject* object, const char* otherwise = "<unprintable>") {
    if (raised() && !IsPlainValue(object)) return otherwise;
    PyObject* const repr = PyObject_Repr(object);
    if (repr == nullptr) {
      // An `int` too long to print: the interpreter's "no".
      if (!PyLong_CheckExact(object) || !ClearIfNo(PyExc_ValueError)) Keep();
      return otherwise;
    }
    std::string text = Text(repr, otherwise);
    Py_DECREF(repr);
    return text;
  }

  // Sets the error `type(message)`, its context what was taken; or, when
  // that is not an `Exception`, what was taken itself, unchanged.
  void Raise(PyObject* type, const std::string& message) {
    PyObject* const kept = kept_;
    kept_ = nullptr;
    if (stopped_) {
      PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(kept))),
                    kept, PyException_GetTraceback(kept));
      return;
    }
    PyErr_SetString(type, message.c_str());
    if (kept == nullptr) return;
    SetWithContext(Fetch(), kept);
    Py_DECREF(kept);
  }

 private:
  // The exception set now (a new reference, its traceback attached), which
  // is cleared; null when none is set.
  static PyObject* Fetch() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (value != nullptr && trace != nullptr) {
      PyException_SetTraceback(value, trace);
    }
    Py_XDECREF(type);
    Py_XDECREF(trace);
    return value;
  }

  // Sets `exception` (taken) as the raised exception, its context
  // `context`, as raising it in an `except` block that handles `context`
  // does: the interpreter chains them, and cuts any loop a repeated
  // exception would make.
  static void SetWithContext(PyObject* exception, PyObject* context) {
    PyObject* handled_type = nullptr;
    PyObject* handled = nullptr;
    PyObject* handled_trace = nullptr;
    PyErr_GetExcInfo(&handled_type, &handled, &handled_trace);
    PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(context))),
                     Py_NewRef(context), PyException_GetTraceback(context));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)),
                    exception);
    Py_DECREF(exception);
    PyErr_SetExcInfo(handled_type, handled, handled_trace);
  }

  PyObject* kept_ = nullptr;  // What the last failed call raised, or null.
  bool stopped_ = false;      // Whether one taken is not an `Exception`.
};

}  // namespace internal
}  // namespace zerin

#endif  // ZERIN_PYTHON_HOST_ERRORS_H_

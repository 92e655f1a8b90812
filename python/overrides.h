// The interfaces that Python implements: the `Py*` trampolines find the
// Python override of a virtual method, and the bindings of the interface's
// own methods run the interface's implementation.
//
//   void PyTaskExecutor::ScheduleWork(...) {
//     static zerin::internal::MethodName name("ScheduleWork");
//     const zerin::internal::InterpreterLock lock;
//     const zerin::internal::PythonRef override =
//         zerin::internal::PureOverride<TaskExecutor>(
//             this, name, "TaskExecutor::ScheduleWork");
//     zerin::internal::CallPython(lock, override, delay_ms,
//                                 Location(location), std::move(closure));
//   }
//
//   py::class_<TaskExecutor, PyTaskExecutor>(m, "TaskExecutor")
//       .def("ScheduleWork",
//            zerin::internal::PureMethod<PyTaskExecutor, TaskExecutor>(
//                &TaskExecutor::ScheduleWork, "TaskExecutor::ScheduleWork"));
//
// A trampoline calls the override whatever Python code is running when the
// module calls it: the module's call may well be nested in that same
// override (an `Execute` that answers its request at once, whose answer
// makes the manager execute the next request), and it must reach the
// override all the same. So the lookup never looks at the caller's frame,
// as the binding library's own lookup does to let `super().Method()` reach
// the interface's method; instead, the binding of the interface's method
// never calls the virtual method of an object that Python implements (it
// would come back to the override): it runs the interface's own
// implementation, or raises the pure-method error for a pure method.
// `super().Method()` thus gives the same result from any frame, and never
// recurses.
//
// Records and messages are handed to the override as copies (pass a
// temporary), so Python may keep them after the call. The lock guard, the
// references and the call are those of host_calls.h, so that a thread the
// interpreter ends inside the override touches no Python object as it
// unwinds.

#ifndef ZERIN_PYTHON_OVERRIDES_H_
#define ZERIN_PYTHON_OVERRIDES_H_

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "python/class_casters.h"
#include "python/conversions.h"

namespace zerin {
namespace internal {

// Raises the pure-method error (RuntimeError in Python): "Tried to call
// pure virtual function "<qualified_name>"".
[[noreturn]] inline void FailPureMethod(const char* qualified_name) {
  pybind11::pybind11_fail(
      std::string("Tried to call pure virtual function \"") + qualified_name +
      "\"");
}

// The name of a method that Python may override, as a string object made
// once and kept: the lookup of the override on each call then hashes no new
// string, and finds the method in the interpreter's cache of class
// attributes, which is keyed by the name object itself. Declared static,
// one for each method; used with the interpreter lock held.
class MethodName {
 public:
  constexpr explicit MethodName(const char* name) : name_(name) {}
  MethodName(const MethodName&) = delete;
  MethodName& operator=(const MethodName&) = delete;

  const char* c_str() const { return name_; }

  // The interned name, or null when it could not be made (no memory; the
  // error is cleared).
  PyObject* object() {
    if (object_ == nullptr) {
      object_ = PyUnicode_InternFromString(name_);
      if (object_ == nullptr) PyErr_Clear();
    }
    return object_;
  }

 private:
  const char* const name_;
  PyObject* object_ = nullptr;  // Held for as long as the process lives.
};

// The method `name` of the Python object wrapping `self` (registered as
// `Interface`), or an empty function when its class leaves the method to the
// interface. The caller holds the interpreter lock. The lookup is made on
// every call: the object or its class may have changed the method since.
//
// The lookup is the host's code (a `__getattribute__`, a property, a
// signal handler that raises `KeyboardInterrupt` while it runs), and what
// it raises is thrown as the host's own exception (`error_already_set`),
// as a raising override's call is: the interface's binding is always found
// when nothing raises, so a failed lookup is never "no override". Callers
// look up from inside the call out that carries the override's call, past
// the manager's gate, so that exception travels the same way.
template <typename Interface>
pybind11::function FindOverride(const Interface* self, MethodName& name) {
  namespace detail = pybind11::detail;
  const detail::type_info* const registered = Registration<Interface>();
  if (registered == nullptr) return pybind11::function();
  const pybind11::handle object = detail::get_object_handle(self, registered);
  if (!object) return pybind11::function();
  // The binding library's own record of the classes that leave a method to
  // the interface, which spares them the attribute lookup.
  auto key = std::make_pair(
      static_cast<const PyObject*>(pybind11::type::handle_of(object).ptr()),
      name.c_str());
  auto& inactive = detail::get_internals().inactive_override_cache;
  if (inactive.find(key) != inactive.end()) return pybind11::function();
  PyObject* const name_object = name.object();
  PyObject* const found =
      name_object != nullptr
          ? PyObject_GetAttr(object.ptr(), name_object)
          : PyObject_GetAttrString(object.ptr(), name.c_str());
  if (found == nullptr) throw pybind11::error_already_set();
  pybind11::function override =
      pybind11::reinterpret_steal<pybind11::object>(found);
  if (override.is_cpp_function()) {
    // The interface's own binding: no override.
    inactive.insert(std::move(key));
    return pybind11::function();
  }
  return override;
}

// Like `FindOverride`, but a missing override raises the pure-method error
// (`FailPureMethod`).
template <typename Interface>
pybind11::function PureOverride(const Interface* self, MethodName& name,
                                const char* qualified_name) {
  pybind11::function override = FindOverride(self, name);
  if (!override) FailPureMethod(qualified_name);
  return override;
}

// What the override `name` returned, `result`, as `T`, converted as the
// binding library converts the result of an override, by the module's own
// conversion (`Caster<T>`): what the host's code that it runs raises (a
// `__bool__`) is thrown unchanged. What does not convert raises
// `TypeError` naming the method and what it returned ("IsOnline()
// returned _asyncio.Future, not bool"), as the host's own exception would.
template <typename T>
T OverrideResult(const pybind11::object& result, const MethodName& name) {
  Caster<T> caster;
  if (!caster.load(result, true)) {
    PyErr_Format(PyExc_TypeError, "%s() returned %s, not %s", name.c_str(),
                 Py_TYPE(result.ptr())->tp_name,
                 pybind11::type_id<T>().c_str());
    throw pybind11::error_already_set();
  }
  return CastOp<T>(caster);
}

// Whether Python implements `self`: it is the trampoline `Trampoline` of a
// Python subclass, not a native implementation of the interface.
template <typename Trampoline, typename Interface>
bool ImplementedInPython(Interface& self) {
  return dynamic_cast<Trampoline*>(&self) != nullptr;
}

// What the binding of an interface's method takes from the host for a
// parameter of type `T`: `T` itself, converted by the binding library,
// except that a truth value is the module's `Bool` (conversions.h).
template <typename T>
struct HostParameter {
  using type = T;
};
template <>
struct HostParameter<bool> {
  using type = Bool;
};

// `arg`, what the host passed for a parameter of type `T`, as `T`.
template <typename T>
decltype(auto) AsParameter(typename HostParameter<T>::type& arg) {
  if constexpr (std::is_same_v<T, bool>) {
    return static_cast<bool>(arg);
  } else {
    return std::forward<T>(arg);
  }
}

// The binding of the pure method `method` of `Interface` (declared there or
// in a base), whose trampoline is `Trampoline`: on an object that Python
// implements it raises the pure-method error at once; a native
// implementation runs its own method.
template <typename Trampoline, typename Interface, typename Declaring,
          typename Result, typename... Args>
auto PureMethod(Result (Declaring::*method)(Args...),
                const char* qualified_name) {
  return [method, qualified_name](
             Interface& self,
             typename HostParameter<Args>::type... args) -> Result {
    if (ImplementedInPython<Trampoline>(self)) FailPureMethod(qualified_name);
    return (self.*method)(AsParameter<Args>(args)...);
  };
}

}  // namespace internal
}  // namespace zerin

#endif  // ZERIN_PYTHON_OVERRIDES_H_

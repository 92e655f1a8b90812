// Finding the Python override of a virtual method, for the `Py*`
// trampolines of the interfaces that Python implements.
//
//   void PyTaskExecutor::ScheduleWork(...) {
//     const zerin::internal::InterpreterLock lock;
//     const zerin::internal::PythonRef override =
//         zerin::internal::PureOverride<TaskExecutor>(
//             this, "ScheduleWork", "TaskExecutor::ScheduleWork");
//     zerin::internal::CallPython(lock, override, delay_ms,
//                                 Location(location), std::move(closure));
//   }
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
#include <typeinfo>

namespace zerin {
namespace internal {

// The method `name` defined by the Python subclass of the object wrapping
// `self` (registered as `Interface`), or an empty function when it defines
// none. The caller holds the interpreter lock.
template <typename Interface>
pybind11::function FindOverride(const Interface* self, const char* name) {
  // The interface's registration is looked up once (a hash of its type
  // name): the module registers each interface once and keeps it.
  static const pybind11::detail::type_info* registered = nullptr;
  if (registered == nullptr) {
    registered = pybind11::detail::get_type_info(typeid(Interface));
    if (registered == nullptr) return pybind11::function();
  }
  return pybind11::detail::get_type_override(self, registered, name);
}

// Like `FindOverride`, but a missing override throws the pure-method error
// (RuntimeError in Python): "Tried to call pure virtual function
// "<qualified_name>"".
template <typename Interface>
pybind11::function PureOverride(const Interface* self, const char* name,
                                const char* qualified_name) {
  pybind11::function override = FindOverride(self, name);
  if (!override) {
    pybind11::pybind11_fail(
        std::string("Tried to call pure virtual function \"") +
        qualified_name + "\"");
  }
  return override;
}

}  // namespace internal
}  // namespace zerin

#endif  // ZERIN_PYTHON_OVERRIDES_H_

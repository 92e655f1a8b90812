#include "python/entry_points.h"

#include <Python.h>
#include <pybind11/pybind11.h>
#include <structmember.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/host_calls.h"
#include "python/host_errors.h"

namespace zerin {
namespace internal {
namespace {

namespace py = pybind11;

// The callables the module hands the host: a capsule holds the native
// function, the callable is a builtin function bound to it.
constexpr char kClosureCapsule[] = "zerin closure";
constexpr char kListenerCapsule[] = "zerin listener";

PyObject* RunClosure(PyObject* capsule, PyObject* /*unused*/) {
  auto* run = static_cast<std::function<void()>*>(
      PyCapsule_GetPointer(capsule, kClosureCapsule));
  if (run == nullptr) return nullptr;
  return Returning(CatchNative([&] { (*run)(); }));
}

PyObject* CallListener(PyObject* capsule, PyObject* online) {
  auto* listener = static_cast<std::function<void(bool)>*>(
      PyCapsule_GetPointer(capsule, kListenerCapsule));
  if (listener == nullptr) return nullptr;
  Caster<bool> value;
  const Loaded loaded = Load<bool>(value, online);
  if (loaded == Loaded::kRaised) return nullptr;
  if (loaded != Loaded::kYes) {
    ErrorWording wording;
    wording.Raise(PyExc_TypeError,
                  "(): incompatible function arguments. The following "
                  "argument types are supported:\n    1. (arg0: bool) -> "
                  "None\n\nInvoked with: " +
                      wording.Repr(online));
    return nullptr;
  }
  const bool is_online = static_cast<bool>(value);
  return Returning(CatchNative([&] { (*listener)(is_online); }));
}

PyMethodDef closure_definition = {"", &RunClosure, METH_NOARGS,
                                  "() -> None\n"};
PyMethodDef listener_definition = {"", &CallListener, METH_O,
                                   "(arg0: bool) -> None\n"};

template <typename Function>
void DeleteFunction(PyObject* capsule, const char* name) {
  delete static_cast<Function*>(PyCapsule_GetPointer(capsule, name));
}

template <typename Function>
py::object FunctionToPython(Function function, const char* name,
                            PyCapsule_Destructor destructor,
                            PyMethodDef* definition) {
  auto owned = std::make_unique<Function>(std::move(function));
  PyObject* capsule = PyCapsule_New(owned.get(), name, destructor);
  if (capsule == nullptr) throw py::error_already_set();
  owned.release();
  PyObject* callable = PyCFunction_NewEx(definition, capsule, nullptr);
  Py_DECREF(capsule);
  if (callable == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(callable);
}

// The classes whose instances without a native object `RefuseValue<I>`
// refuses, the I-th for the I-th. The binding library asks a class for the
// storage of an instance that has none through a plain function of the size
// alone, so each class gets a function of its own, which knows its name.
constexpr size_t kMaxRefusingClasses = 64;
PyTypeObject* refusing_classes[kMaxRefusingClasses];
size_t refusing_count = 0;

template <size_t I>
void* RefuseValue(size_t /*size*/) {
  throw NoNativeObject(std::string(refusing_classes[I]->tp_name) +
                       " holds no native object");
}

using Allocation = void* (*)(size_t);

template <size_t... I>
constexpr std::array<Allocation, sizeof...(I)> RefusalsFor(
    std::index_sequence<I...>) {
  return {&RefuseValue<I>...};
}

constexpr std::array<Allocation, kMaxRefusingClasses> kRefusals =
    RefusalsFor(std::make_index_sequence<kMaxRefusingClasses>());

// The allocation of the binding library's base of every bound class, which
// `RefuseObjectsWithoutNative` replaces with `NewOfBoundClass`.
newfunc base_new = nullptr;

// The base's allocation, for a class below a bound class. Any other class
// (the base itself, a Python class derived from it alone) has no native
// object to hold, and the binding library, asked for an instance of one,
// throws through the interpreter's C code, which ends the process: it is
// refused with the interpreter's own text for a class that makes no
// instances. `object.__reduce__` and `copyreg` below protocol 2 call the
// base with the object to reduce, and so get that refusal too.
PyObject* NewOfBoundClass(PyTypeObject* type, PyObject* args,
                          PyObject* kwargs) {
  if (py::detail::all_type_info(type).empty()) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances",
                 type->tp_name);
    return nullptr;
  }
  return base_new(type, args, kwargs);
}

// What `CodeFlagsOf` reads of `functools.partial` (see
// `LearnCallableLayouts`): the type, and the offset in its instances of the
// callable that a call of one calls (-1 when not found).
PyTypeObject* partial_type = nullptr;
Py_ssize_t partial_func_offset = -1;

// Whether `object` is called as a `functools.partial` is: an instance of
// it, or of a subclass that leaves its call alone (one that defines
// `__call__` is taken as any other callable object).
bool CallsAsPartial(PyObject* object) {
  if (partial_func_offset < 0) return false;
  PyTypeObject* const type = Py_TYPE(object);
  return type == partial_type || (type->tp_call == partial_type->tp_call &&
                                  PyType_IsSubtype(type, partial_type));
}

// The code flags of the function that a call of `callable` runs, or 0 when
// that is not a Python function. Reads only what the interpreter keeps in
// the objects (a function's code, a bound method's function, a partial's
// callable), so it runs no code of the host's: no attribute lookup, no
// property, no `__getattr__`, nothing a host's class may define. A
// partial's callable may be changed (`__setstate__`) into a cycle: a chain
// longer than any a host writes is taken as a plain callable.
int CodeFlagsOf(PyObject* callable) {
  for (int depth = 0; depth < 64 && callable != nullptr; ++depth) {
    if (PyFunction_Check(callable)) {
      return reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(callable))
          ->co_flags;
    }
    if (PyMethod_Check(callable)) {
      callable = PyMethod_GET_FUNCTION(callable);
    } else if (CallsAsPartial(callable)) {
      callable = *reinterpret_cast<PyObject**>(
          reinterpret_cast<char*>(callable) + partial_func_offset);
    } else {
      return 0;
    }
  }
  return 0;
}

// The classes the binding library registered (not Python subclasses of
// them, which it lists too) in `module` and its submodules (by their
// `__module__`), with their records.
std::vector<std::pair<PyTypeObject*, py::detail::type_info*>> BoundClasses(
    py::module_ module) {
  const std::string root = py::str(module.attr("__name__"));
  std::vector<std::pair<PyTypeObject*, py::detail::type_info*>> classes;
  for (const auto& [type, records] :
       py::detail::get_internals().registered_types_py) {
    if (records.size() != 1 || records.front()->type != type) continue;
    const std::string owner = py::str(
        py::handle(reinterpret_cast<PyObject*>(type)).attr("__module__"));
    if (owner != root && owner.rfind(root + ".", 0) != 0) continue;
    classes.emplace_back(type, records.front());
  }
  return classes;
}

// `__reduce__` and `__reduce_ex__` of every class of the module: an object
// of one stands for a native object, which no state Python could pickle
// makes again; without them, pickling at protocol 0 or 1 (and
// `object.__reduce__`) would have the binding library make an instance of a
// bound class with no bound base, which ends the process.
PyObject* RefuseToPickle(PyObject* self, PyObject* /*unused*/) {
  PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object",
               Py_TYPE(self)->tp_name);
  return nullptr;
}

PyMethodDef reduce_definition = {"__reduce__", &RefuseToPickle, METH_NOARGS,
                                 "Raises TypeError: cannot be pickled.\n"};
PyMethodDef reduce_ex_definition = {"__reduce_ex__", &RefuseToPickle, METH_O,
                                    "Raises TypeError: cannot be pickled.\n"};

// The classes whose objects the binding library made again from state of
// their own (`__getstate__` and `__setstate__`: the enumerations, whose
// state is their value) still pickle as they did, at protocol 2 and up (as
// `copy` asks), where the interpreter reduces an object to its class and
// state; below, they are refused too.
PyObject* copyreg_newobj = nullptr;  // copyreg.__newobj__, held for good.

PyObject* RefuseToPickleBelow2(PyObject* self, PyObject* /*unused*/) {
  PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object below protocol 2",
               Py_TYPE(self)->tp_name);
  return nullptr;
}

PyObject* ReduceToState(PyObject* self, PyObject* protocol) {
  const long number = PyLong_AsLong(protocol);
  if (number == -1 && PyErr_Occurred()) return nullptr;
  if (number < 2) return RefuseToPickleBelow2(self, nullptr);
  PyObject* const state = PyObject_CallMethod(self, "__getstate__", nullptr);
  if (state == nullptr) return nullptr;
  // As the interpreter reduces it at protocol 2 and up.
  return Py_BuildValue("(O(O)NOO)", copyreg_newobj, Py_TYPE(self), state,
                       Py_None, Py_None);
}

PyMethodDef reduce_below_2_definition = {
    "__reduce__", &RefuseToPickleBelow2, METH_NOARGS,
    "Raises TypeError: pickled at protocol 2 and up only.\n"};
PyMethodDef reduce_ex_by_state_definition = {
    "__reduce_ex__", &ReduceToState, METH_O,
    "Reduces to the class and its state at protocol 2 and up; raises "
    "TypeError below.\n"};

}  // namespace

// The base adjusted below is the module's own only while the binding
// library's records are: they are found under a name that the build makes
// the module's (python/CMakeLists.txt). Were the setting without effect,
// the base would be that of every module built with the same library, whose
// classes the adjustment would change.
static_assert(std::string_view(PYBIND11_INTERNALS_ID).find("_zerin") !=
                  std::string_view::npos,
              "the binding library's records must be the module's own");

void RefuseObjectsWithoutNative(py::module_ module) {
  auto* const base = reinterpret_cast<PyTypeObject*>(
      py::detail::get_internals().instance_base);
  if (base->tp_new != &NewOfBoundClass) {
    base_new = base->tp_new;
    base->tp_new = &NewOfBoundClass;
    PyType_Modified(base);
  }
  for (const auto& [type, record] : BoundClasses(module)) {
    // Each class took its base's allocation as it was made; `T.__new__(T)`
    // checks that the class's allocation is its base's.
    if (type->tp_new == base_new) {
      type->tp_new = &NewOfBoundClass;
      PyType_Modified(type);
    }
    if (std::find(kRefusals.begin(), kRefusals.end(), record->operator_new) !=
        kRefusals.end()) {
      continue;
    }
    if (refusing_count == kMaxRefusingClasses) {
      throw std::length_error(
          "more bound classes than the refusals of entry_points.cc");
    }
    refusing_classes[refusing_count] = type;
    record->operator_new = kRefusals[refusing_count];
    ++refusing_count;
  }
}

void RefusePickling(py::module_ module) {
  if (copyreg_newobj == nullptr) {
    copyreg_newobj =
        py::object(py::module_::import("copyreg").attr("__newobj__"))
            .release()
            .ptr();
  }
  for (const auto& [type, record] : BoundClasses(module)) {
    PyObject* const dict = type->tp_dict;
    const bool by_state =
        PyDict_GetItemString(dict, "__getstate__") != nullptr &&
        PyDict_GetItemString(dict, "__setstate__") != nullptr;
    for (PyMethodDef* definition :
         {by_state ? &reduce_below_2_definition : &reduce_definition,
          by_state ? &reduce_ex_by_state_definition : &reduce_ex_definition}) {
      PyObject* const descriptor = PyDescr_NewMethod(type, definition);
      if (descriptor == nullptr) throw py::error_already_set();
      const int failed = PyObject_SetAttrString(
          reinterpret_cast<PyObject*>(type), definition->ml_name, descriptor);
      Py_DECREF(descriptor);
      if (failed != 0) throw py::error_already_set();
    }
  }
}

void LearnCallableLayouts() {
  if (partial_type != nullptr) return;
  const py::object partial = py::module_::import("functools").attr("partial");
  if (!PyType_Check(partial.ptr())) return;  // Partials: plain callables.
  auto* const type = reinterpret_cast<PyTypeObject*>(partial.ptr());
  // Where the type's own `func` member reads the callable: the interpreter
  // says it, so the layout of the type's instances is never assumed.
  for (const PyMemberDef* member = type->tp_members;
       member != nullptr && member->name != nullptr; ++member) {
    if (std::strcmp(member->name, "func") == 0 &&
        (member->type == T_OBJECT || member->type == T_OBJECT_EX)) {
      partial_func_offset = member->offset;
    }
  }
  // Held for the process's life, as the classes the module registers.
  partial_type = reinterpret_cast<PyTypeObject*>(partial.inc_ref().ptr());
}

bool Method::Collect(PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** values) const {
  const auto count = static_cast<Py_ssize_t>(parameters.size());
  if (nargs > count) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    values[i] = i < nargs ? args[i] : nullptr;
  }
  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      PyObject* const keyword = PyTuple_GET_ITEM(kwnames, k);
      Py_ssize_t i = 0;
      while (i < count &&
             PyUnicode_CompareWithASCIIString(keyword, parameters[i]) != 0) {
        ++i;
      }
      if (i == count || values[i] != nullptr) return false;
      values[i] = args[nargs + k];
    }
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (values[i] == nullptr) return false;
  }
  return true;
}

PyObject* Method::Incompatible(PyObject* self, PyObject* const* args,
                               Py_ssize_t nargs, PyObject* kwnames) const {
  std::string message = std::string(name) +
                        "(): incompatible function arguments. The following "
                        "argument types are supported:\n";
  int index = 0;
  for (const Overload& overload : overloads) {
    message += "    " + std::to_string(++index) + ". " + overload.signature +
               "\n";
  }
  ErrorWording wording;
  message += "\nInvoked with: " + wording.Repr(self);
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    message += ", " + wording.Repr(args[i]);
  }
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
    message += "; kwargs: ";
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
      if (k > 0) message += ", ";
      message += wording.Text(PyTuple_GET_ITEM(kwnames, k), "") + "=" +
                 wording.Repr(args[nargs + k]);
    }
  }
  wording.Raise(PyExc_TypeError, message);
  return nullptr;
}

PyObject* Method::NoNative(size_t index, PyObject* value) const {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s': %s holds no native object",
               name, parameters[index], Py_TYPE(value)->tp_name);
  return nullptr;
}

bool AdmitCallback(PyObject* callable, const Method& method,
                   const char* parameter) {
  if (callable == nullptr) return true;
  if (!PyCallable_Check(callable)) {
    PyErr_Format(PyExc_TypeError,
                 "%s() argument '%s': '%s' object is not callable",
                 method.name, parameter, Py_TYPE(callable)->tp_name);
    return false;
  }
  const char* what = nullptr;
  const int flags = CodeFlagsOf(callable);
  if (flags & CO_COROUTINE) {
    what = "a coroutine function (async def)";
  } else if (flags & CO_ASYNC_GENERATOR) {
    what = "an async generator function (async def with yield)";
  } else if (flags & CO_ITERABLE_COROUTINE) {
    what = "a generator-based coroutine function (types.coroutine)";
  } else if (flags & CO_GENERATOR) {
    what = "a generator function (def with yield)";
  } else {
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s(): %s is %s, which would never run: %s",
               method.name, parameter, what, kCalledNotAwaited);
  return false;
}

std::string Method::Doc() const {
  if (overloads.size() == 1) {
    return std::string(name) + overloads[0].signature + "\n\n" +
           overloads[0].doc + "\n";
  }
  std::string doc =
      std::string(name) + "(*args, **kwargs)\nOverloaded function.\n";
  int index = 0;
  for (const Overload& overload : overloads) {
    doc += "\n" + std::to_string(++index) + ". " + name + overload.signature +
           "\n\n" + overload.doc + "\n";
  }
  return doc;
}

void AddMethod(py::handle cls, PyMethodDef* definition, std::string doc) {
  // Held for as long as the class, which the module never drops.
  definition->ml_doc = (new std::string(std::move(doc)))->c_str();
  PyObject* descriptor = PyDescr_NewMethod(
      reinterpret_cast<PyTypeObject*>(cls.ptr()), definition);
  if (descriptor == nullptr) throw py::error_already_set();
  const int failed =
      PyObject_SetAttrString(cls.ptr(), definition->ml_name, descriptor);
  Py_DECREF(descriptor);
  if (failed != 0) throw py::error_already_set();
}

PyObject* Returning(const std::exception_ptr& error, PyObject* result) {
  if (!error) return result;
  Py_XDECREF(result);
  // As the binding library, with the module's translator, translates what a
  // bound function threw. The handlers only look (see host_calls.h: no
  // Python code runs there); `error` keeps the exception alive after them.
  py::error_already_set* python = nullptr;
  py::builtin_exception* builtin = nullptr;
  PyObject* type = PyExc_RuntimeError;
  const char* message = nullptr;
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    python = &e;
  } catch (py::builtin_exception& e) {
    builtin = &e;
  } catch (const std::bad_alloc&) {
    type = nullptr;
  } catch (const std::bad_function_call&) {
    // As the module's own translator says it (zerin_module.cc).
    message = "bad function call";
  } catch (const std::domain_error& e) {
    type = PyExc_ValueError;
    message = e.what();
  } catch (const std::invalid_argument& e) {
    type = PyExc_ValueError;
    message = e.what();
  } catch (const std::length_error& e) {
    type = PyExc_ValueError;
    message = e.what();
  } catch (const std::out_of_range& e) {
    type = PyExc_IndexError;
    message = e.what();
  } catch (const std::range_error& e) {
    type = PyExc_ValueError;
    message = e.what();
  } catch (const std::overflow_error& e) {
    type = PyExc_OverflowError;
    message = e.what();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "Caught an unknown exception!";
  }
  if (python != nullptr) {
    python->restore();
  } else if (builtin != nullptr) {
    builtin->set_error();
  } else if (type == nullptr) {
    PyErr_NoMemory();
  } else {
    PyErr_SetString(type, message);
  }
  return nullptr;
}

py::object ClosureToPython(std::function<void()> run) {
  return FunctionToPython(
      std::move(run), kClosureCapsule,
      [](PyObject* capsule) {
        DeleteFunction<std::function<void()>>(capsule, kClosureCapsule);
      },
      &closure_definition);
}

py::object ListenerToPython(std::function<void(bool)> listener) {
  return FunctionToPython(
      std::move(listener), kListenerCapsule,
      [](PyObject* capsule) {
        DeleteFunction<std::function<void(bool)>>(capsule, kListenerCapsule);
      },
      &listener_definition);
}

}  // namespace internal
}  // namespace zerin

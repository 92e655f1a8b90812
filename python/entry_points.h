// The host's calls into the module that may run the host's code before they
// return, as plain CPython methods and callables.
//
//   PyObject* PyRestart(PyObject* self, PyObject* const* args,
//                       Py_ssize_t nargs, PyObject* kwnames) {
//     return internal::Invoke<BoundManager>(
//         kRestart, self, args, nargs, kwnames,
//         [](BoundManager& manager) { manager.Restart(); });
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
//
// An instance of a bound class that `T.__new__(T)` made, without `__init__`
// (or whose `__init__` raised), holds no native object: the binding library,
// asked to convert it, would hand the bound function raw storage in its
// place. Once the module has registered its classes,
// `RefuseObjectsWithoutNative` makes every such conversion raise `TypeError`
// ("<type> holds no native object") instead, in the binding library's own
// functions as in the entry points here, which name the argument too.

#ifndef ZERIN_PYTHON_ENTRY_POINTS_H_
#define ZERIN_PYTHON_ENTRY_POINTS_H_

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "absl/types/span.h"
#include "python/class_casters.h"
#include "python/host_calls.h"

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

  // Sets the `TypeError` of a call whose argument `index` (a parameter's
  // index) holds no native object and returns null: "Name() argument
  // 'parameter': <type> holds no native object".
  PyObject* NoNative(size_t index, PyObject* value) const;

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
// method, documented by `doc`, or as `method` says.
void AddMethod(pybind11::handle cls, PyMethodDef* definition, std::string doc);
inline void AddMethod(pybind11::handle cls, PyMethodDef* definition,
                      const Method& method) {
  AddMethod(cls, definition, method.Doc());
}

// What the conversion of an instance of a bound class that holds no native
// object throws, once `RefuseObjectsWithoutNative` ran for its class: where
// the binding library translates it, a `TypeError` with its text.
class NoNativeObject : public pybind11::type_error {
 public:
  explicit NoNativeObject(const std::string& what) : type_error(what) {}
};

// Makes the conversion of an instance of a bound class holding no native
// object throw `NoNativeObject` ("<type> holds no native object") in place
// of handing out raw storage, for every class the binding library
// registered in `module` or below it (by its `__module__`). An instance
// holds its native object once a constructor made it or the module handed
// it to Python; a Python subclass's instances are its base's. The common
// base of the classes (the binding library's) then makes no instance of a
// class that derives from no bound class, itself included: `TypeError`
// ("cannot create '<type>' instances"). Called once, after the last class
// is registered.
void RefuseObjectsWithoutNative(pybind11::module_ module);

// Makes `__reduce__` and `__reduce_ex__` raise `TypeError` ("cannot pickle
// '<type>' object") for every class the binding library registered in
// `module` or below it, so that neither they nor pickling at any protocol
// (nor `copy.copy`) try to make an object of the module again from state
// Python holds. A class the binding library gave state of its own to be
// made again from (`__getstate__` and `__setstate__`: an enumeration) still
// pickles and copies as before, at protocol 2 and up, and raises
// `TypeError` ("... below protocol 2") below. Called once, after the last
// class is registered.
void RefusePickling(pybind11::module_ module);

// An argument of a bound class `T` whose instances Python holds through
// `std::shared_ptr<T>`, taken as that holder, as the binding library takes
// it (None gives an empty one), except that an instance holding no native
// object is refused as everywhere else (`NoNativeObject`) where the
// library's holder conversion would raise RuntimeError ("Unable to cast from
// non-held to held instance"). Renders in signatures as `T` does.
template <typename T>
struct Held {
  std::shared_ptr<T> value;
};

// What `Load` made of a value.
enum class Loaded {
  kYes,
  kNo,        // Not taken; no exception is set.
  kNoNative,  // An instance of a bound class holding no native object (see
              // above); no exception is set.
  kRaised,    // The host's code that the conversion ran (an `__index__`, a
              // `__bool__`) raised: its exception is set, unchanged.
};

// Sets the Python exception that stands for `error` (what the module's code
// of a host call threw: the host's own exception, raised again, or a
// failure of the module's) and returns null; returns `result` when `error`
// is null. Must not be called inside a catch handler.
PyObject* Returning(const std::exception_ptr& error, PyObject* result);
inline PyObject* Returning(const std::exception_ptr& error) {
  return Returning(error, Py_NewRef(Py_None));
}

// Converts `value` as the binding library converts an argument of type `T`
// of a bound function (`convert`: with implicit conversions): `kNo` when it
// does not take it, None for an object of a bound class included. Only for
// the converters that keep nothing beyond the conversion (every one this
// module's entry points use).
template <typename T>
Loaded Load(Caster<T>& caster, PyObject* value, bool convert = true) {
  std::exception_ptr raised;
  try {
    if (!caster.load(pybind11::handle(value), convert)) return Loaded::kNo;
  } catch (const NoNativeObject&) {
    return Loaded::kNoNative;
  } catch (const pybind11::error_already_set&) {
    raised = std::current_exception();
  }
  if (raised) {
    Returning(raised, nullptr);
    return Loaded::kRaised;
  }
  if constexpr (std::is_base_of_v<pybind11::detail::type_caster_generic,
                                  Caster<T>>) {
    if (caster.value == nullptr) return Loaded::kNo;
  }
  return Loaded::kYes;
}

// A callable argument that the module calls back later (a callback of the
// manager, the completion of a delegate call) is a type with
// `PyObject* callback_object() const`: null for an argument that may be
// None and is, otherwise what the host passed, which `Admit` refuses when
// it is not callable.
template <typename T, typename = void>
struct IsCallbackArg : std::false_type {};
template <typename T>
struct IsCallbackArg<
    T, std::void_t<decltype(std::declval<const T&>().callback_object())>>
    : std::true_type {};

// False, with a `TypeError` set, when `callable`, the argument `parameter`
// of `method`, is not callable ("Name() argument 'parameter': 'NoneType'
// object is not callable"), or is a coroutine, async generator or generator
// function (a function, a bound method or a `functools.partial` of one,
// whose code is `async def`, `async def` with `yield`, `def` with `yield`,
// or a `types.coroutine` generator): the module would call it and drop what
// it returned, and what it was for would never run. Judged from what the
// interpreter keeps in those objects, without running any of the host's
// code (an attribute lookup that raises, or lets go of a manager, changes
// nothing); any other callable is taken, and refused should it return a
// coroutine or generator (host_calls.h). Needs `LearnCallableLayouts` to
// tell a partial.
bool AdmitCallback(PyObject* callable, const Method& method,
                   const char* parameter);

// Learns, once, as the module is imported, where a `functools.partial`
// keeps the callable it calls, for `AdmitCallback`; before it, or should
// the interpreter not say, a partial is taken as a plain callable.
void LearnCallableLayouts();

// Whether the argument converted by `caster`, the `index`th parameter of
// `method`, is one the method takes (see `AdmitCallback`).
template <typename T>
bool Admit(Caster<T>& caster, const Method& method, size_t index) {
  using Value = std::decay_t<T>;
  if constexpr (IsCallbackArg<Value>::value) {
    return AdmitCallback(static_cast<Value&>(caster).callback_object(),
                         method, method.parameters[index]);
  } else {
    return true;
  }
}

// The C++ object of `self`, an instance of a bound class `T`, or null (with
// a `TypeError` set) when it holds none.
template <typename T>
T* Self(PyObject* self) {
  Caster<T> caster;
  if (Load<T>(caster, self, false) != Loaded::kYes) {
    PyErr_Format(PyExc_TypeError, "%s holds no native object",
                 Py_TYPE(self)->tp_name);
    return nullptr;
  }
  return static_cast<T*>(caster.value);
}

// What a call of a method of a bound class `Self` holds while it runs, from
// before any of the host's code runs in it (the conversion of its
// arguments may run some): `Self::CallScope`, made from the `Self*` the
// call is made on, when the class names one; nothing otherwise.
template <typename Self, typename = void>
struct CallScopeOf {
  struct type {
    explicit type(Self* /*target*/) {}
  };
};
template <typename Self>
struct CallScopeOf<Self, std::void_t<typename Self::CallScope>> {
  using type = typename Self::CallScope;
};

// What a method's body returns, as Python has it (none for `void`).
inline PyObject* ToPython(bool value) { return PyBool_FromLong(value); }
inline PyObject* ToPython(pybind11::object value) {
  return value.release().ptr();
}

// `Invoke`, with the indices of the arguments.
template <typename Self, typename... Args, size_t... I, typename Body>
PyObject* InvokeWith(std::index_sequence<I...>, const Method& method,
                     PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, Body&& body) {
  PyObject* values[sizeof...(Args) + 1];
  std::tuple<Caster<Args>...> casters;
  if (!method.Collect(args, nargs, kwnames, values)) {
    return method.Incompatible(self, args, nargs, kwnames);
  }
  // `self` first, which runs none of the host's code: the call's scope
  // holds from before the arguments' conversion, which may. Refused after
  // them, as before.
  Caster<Self> self_caster;
  Self* const target =
      Load<Self>(self_caster, self, false) == Loaded::kYes
          ? static_cast<Self*>(self_caster.value)
          : nullptr;
  std::optional<typename CallScopeOf<Self>::type> scope;
  if (target != nullptr) scope.emplace(target);
  // Each in order, up to the first that does not load: `failed` is its
  // index, `loaded` what `Load` made of it.
  size_t failed = sizeof...(Args);
  Loaded loaded = Loaded::kYes;
  if (!(((loaded = Load<Args>(std::get<I>(casters), values[I])) ==
             Loaded::kYes ||
         (failed = I, false)) &&
        ...)) {
    if (loaded == Loaded::kNoNative) {
      return method.NoNative(failed, values[failed]);
    }
    if (loaded == Loaded::kRaised) return nullptr;
    return method.Incompatible(self, args, nargs, kwnames);
  }
  if (!(Admit<Args>(std::get<I>(casters), method, I) && ...)) return nullptr;
  if (target == nullptr) {
    PyErr_Format(PyExc_TypeError, "%s holds no native object",
                 Py_TYPE(self)->tp_name);
    return nullptr;
  }
  using Result = decltype(body(*target, CastOp<Args>(std::get<I>(casters))...));
  if constexpr (std::is_void_v<Result>) {
    return Returning(CatchNative([&] {
      body(*target, CastOp<Args>(std::get<I>(casters))...);
    }));
  } else {
    PyObject* result = nullptr;
    const std::exception_ptr error = CatchNative([&] {
      result = ToPython(body(*target, CastOp<Args>(std::get<I>(casters))...));
    });
    return Returning(error, result);
  }
}

// Calls `body(self, args...)` with the arguments of a vectorcall of method
// `method` of a bound class `Self`, converted as `Load` converts each: the
// whole of a plain method with one overload. Raises the method's
// `TypeError` for arguments it does not take, `TypeError` for a `self` or
// an argument holding no native object, what the host's code raised in a
// conversion, and what `body` threw as `Returning` says.
template <typename Self, typename... Args, typename Body>
PyObject* Invoke(const Method& method, PyObject* self, PyObject* const* args,
                 Py_ssize_t nargs, PyObject* kwnames, Body&& body) {
  return InvokeWith<Self, Args...>(std::index_sequence_for<Args...>(), method,
                                   self, args, nargs, kwnames,
                                   std::forward<Body>(body));
}

// A Python callable for the host that runs `run` (an executor closure:
// "() -> None"), or calls `listener` with a `bool` (the connectivity
// listener: "(arg0: bool) -> None"). Each runs as a plain callable (see
// above); null with an exception set when it could not be made.
pybind11::object ClosureToPython(std::function<void()> run);
pybind11::object ListenerToPython(std::function<void(bool)> listener);

}  // namespace internal
}  // namespace zerin

namespace pybind11 {
namespace detail {

template <typename T>
struct type_caster<zerin::internal::Held<T>> {
  PYBIND11_TYPE_CASTER(zerin::internal::Held<T>,
                       make_caster<std::shared_ptr<T>>::name);

  bool load(handle src, bool convert) {
    // The class's own conversion first: it refuses an instance holding no
    // native object (and takes nothing the holder's would not).
    zerin::internal::Caster<T> plain;
    if (!plain.load(src, convert)) return false;
    make_caster<std::shared_ptr<T>> holder;
    if (!holder.load(src, convert)) return false;
    value.value = static_cast<std::shared_ptr<T>&>(holder);
    return true;
  }

  static handle cast(const zerin::internal::Held<T>&, return_value_policy,
                     handle) = delete;
};

}  // namespace detail
}  // namespace pybind11

#endif  // ZERIN_PYTHON_ENTRY_POINTS_H_

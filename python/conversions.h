// Text, bytes, integers and truth values at the Python boundary.
//
// Binary values (buffer contents, serialised messages) cross as `bytes`.
// Text crosses as `str`:
//
//   - Towards native code, an argument declared as `Text` accepts a `str`,
//     encoded to UTF-8, or a `bytes` holding UTF-8, taken byte for byte. A
//     `str` that came from `TextToPython` encodes back to the exact bytes it
//     was decoded from.
//   - Towards Python, text never raises for bad bytes: `TextToPython`
//     decodes with "surrogateescape" (so topics, tokens and header values
//     round-trip unchanged) and `LogLineToPython` with "backslashreplace"
//     (so a line that embeds foreign bytes still reads well).
//
//   m.def("Echo", [](const zerin::internal::Text& text) {
//     return zerin::internal::TextToPython(text.value);
//   }, pybind11::arg("text"));
//
// Integer and truth-value arguments convert as the binding library converts
// them (the same objects taken, the same values), except that the host's
// own code that a conversion runs (an `__index__`, an `__int__`, a
// `__trunc__`, a `__bool__`) never has its exception dropped
// (host_errors.h), a TypeError included: where the binding library would
// clear it and answer with another conversion, or refuse the argument as the
// wrong type, it is thrown as the host's own exception
// (`error_already_set`), which the binding library's functions and the
// module's entry points raise unchanged. This header replaces the
// binding library's conversion of every integer type, so every file of the
// module that converts one includes it before the first conversion. The
// library's conversion of `bool` cannot be replaced: `BoolCaster` is the
// module's own, which its entry points and the conversion of an override's
// answer use (`Caster<bool>`, class_casters.h), and a function the binding
// library calls takes a `Bool` where the host passes a truth value.

#ifndef ZERIN_PYTHON_CONVERSIONS_H_
#define ZERIN_PYTHON_CONVERSIONS_H_

#include <pybind11/pybind11.h>

#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "python/host_errors.h"

namespace zerin {
namespace internal {

// A text argument from Python, as UTF-8 bytes.
struct Text {
  std::string value;
};

// The text's UTF-8 bytes as a `str`, undecodable bytes escaped as lone
// surrogates.
inline pybind11::str TextToPython(std::string_view text) {
  PyObject* decoded = PyUnicode_DecodeUTF8(
      text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape");
  if (decoded == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::str>(decoded);
}

// A log line as a `str` (None for a null line), undecodable bytes shown as
// \xNN escapes.
inline pybind11::object LogLineToPython(const char* line) {
  if (line == nullptr) return pybind11::none();
  PyObject* decoded =
      PyUnicode_DecodeUTF8(line, static_cast<Py_ssize_t>(std::strlen(line)),
                           "backslashreplace");
  if (decoded == nullptr) throw pybind11::error_already_set();
  return pybind11::reinterpret_steal<pybind11::object>(decoded);
}

// The conversion of an integer argument of type `T` (see above). An `int`
// (a `bool` included) runs none of the host's code; an object with
// `__index__` is converted by it, and with `convert` one with `__int__` by
// that (the binding library calls `__int__` also where `__index__` raised),
// and another number (a complex, an object with `__float__`) by `int()`,
// which calls its class's `__trunc__` when it has one. A value out of `T`'s
// range is not taken, as before.
template <typename T>
class IntegerCaster {
 public:
  PYBIND11_TYPE_CASTER(T, pybind11::detail::const_name("int"));

  bool load(pybind11::handle src, bool convert) {
    PyObject* const object = src.ptr();
    if (object == nullptr) return false;
    if (PyLong_Check(object)) return FromInt(object);
    if (PyFloat_Check(object)) return false;
    const PyNumberMethods* const number = Py_TYPE(object)->tp_as_number;
    PyObject* integer = nullptr;
    if (number != nullptr && number->nb_index != nullptr) {
      integer = PyNumber_Index(object);
    } else if (!convert) {
      return false;
    } else if (number != nullptr && number->nb_int != nullptr) {
      integer = PyNumber_Long(object);
    } else {
      // Neither: the binding library tries `int()` on any other number (a
      // complex, an object with only `__float__`) and refuses what fails.
      // Without a `__trunc__`, `int()` runs none of the host's code, and
      // what has no integer value raises TypeError there, which refuses it;
      // with one, what `int()` raises is the host's (a TypeError too) and is
      // thrown.
      if (PyNumber_Check(object) == 0) return false;
      const bool truncates = HasSpecialMethod(object, "__trunc__");
      integer = PyNumber_Long(object);
      if (integer == nullptr && !truncates) {
        ClearOnly(PyExc_TypeError);
        return false;
      }
    }
    // What the host's `__index__`, `__int__` or `__trunc__` raised.
    if (integer == nullptr) throw pybind11::error_already_set();
    const bool taken = FromInt(integer);
    Py_DECREF(integer);
    return taken;
  }

  static pybind11::handle cast(T value, pybind11::return_value_policy,
                               pybind11::handle) {
    if constexpr (std::is_signed_v<T>) {
      return sizeof(T) <= sizeof(long)
                 ? PyLong_FromLong(static_cast<long>(value))
                 : PyLong_FromLongLong(static_cast<long long>(value));
    } else {
      return sizeof(T) <= sizeof(unsigned long)
                 ? PyLong_FromUnsignedLong(static_cast<unsigned long>(value))
                 : PyLong_FromUnsignedLongLong(
                       static_cast<unsigned long long>(value));
    }
  }

 private:
  // `integer` (an `int`) as `T`; false, with no exception set, when out of
  // range.
  bool FromInt(PyObject* integer) {
    using Wide = std::conditional_t<std::is_signed_v<T>, long long,
                                    unsigned long long>;
    Wide wide;
    if constexpr (std::is_signed_v<T>) {
      wide = PyLong_AsLongLong(integer);
    } else {
      wide = PyLong_AsUnsignedLongLong(integer);
    }
    if (wide == static_cast<Wide>(-1) && PyErr_Occurred()) {
      ClearOnly(PyExc_OverflowError);
      return false;
    }
    if constexpr (sizeof(T) < sizeof(Wide)) {
      if (wide > static_cast<Wide>(std::numeric_limits<T>::max())) {
        return false;
      }
      if constexpr (std::is_signed_v<T>) {
        if (wide < static_cast<Wide>(std::numeric_limits<T>::min())) {
          return false;
        }
      }
    }
    value = static_cast<T>(wide);
    return true;
  }
};

// The conversion of a truth-value argument (see above): `True` and `False`;
// with `convert` also None (false) and any object with `__bool__` (a
// number), by it; without, numpy's booleans. A `__bool__` that raises
// throws its exception.
class BoolCaster {
 public:
  PYBIND11_TYPE_CASTER(bool, pybind11::detail::const_name("bool"));

  bool load(pybind11::handle src, bool convert) {
    PyObject* const object = src.ptr();
    if (object == nullptr) return false;
    if (object == Py_True || object == Py_False) {
      value = object == Py_True;
      return true;
    }
    if (!convert &&
        std::strcmp("numpy.bool_", Py_TYPE(object)->tp_name) != 0) {
      return false;
    }
    if (object == Py_None) {
      value = false;
      return true;
    }
    const PyNumberMethods* const number = Py_TYPE(object)->tp_as_number;
    if (number == nullptr || number->nb_bool == nullptr) return false;
    const int truth = number->nb_bool(object);
    if (truth < 0) throw pybind11::error_already_set();
    value = truth != 0;
    return true;
  }

  static pybind11::handle cast(bool value, pybind11::return_value_policy,
                               pybind11::handle) {
    return pybind11::bool_(value).release();
  }
};

// A truth value the host passes to a function that the binding library
// calls, converted by `BoolCaster` (see above).
struct Bool {
  bool value = false;

  // NOLINTNEXTLINE(google-explicit-constructor): stands for the value.
  operator bool() const { return value; }
};

}  // namespace internal
}  // namespace zerin

namespace pybind11 {
namespace detail {

#define ZERIN_INTEGER_CASTER(T)                    \
  template <>                                      \
  class type_caster<T> : public zerin::internal::IntegerCaster<T> {}

ZERIN_INTEGER_CASTER(signed char);
ZERIN_INTEGER_CASTER(unsigned char);
ZERIN_INTEGER_CASTER(short);
ZERIN_INTEGER_CASTER(unsigned short);
ZERIN_INTEGER_CASTER(int);
ZERIN_INTEGER_CASTER(unsigned int);
ZERIN_INTEGER_CASTER(long);
ZERIN_INTEGER_CASTER(unsigned long);
ZERIN_INTEGER_CASTER(long long);
ZERIN_INTEGER_CASTER(unsigned long long);

#undef ZERIN_INTEGER_CASTER

template <>
class type_caster<zerin::internal::Bool> {
 public:
  PYBIND11_TYPE_CASTER(zerin::internal::Bool, const_name("bool"));

  bool load(handle src, bool convert) {
    zerin::internal::BoolCaster caster;
    if (!caster.load(src, convert)) return false;
    value.value = static_cast<bool>(caster);
    return true;
  }

  static handle cast(zerin::internal::Bool value, return_value_policy policy,
                     handle parent) {
    return zerin::internal::BoolCaster::cast(value.value, policy, parent);
  }
};

template <>
struct type_caster<zerin::internal::Text> {
  PYBIND11_TYPE_CASTER(zerin::internal::Text, const_name("str"));

  bool load(handle src, bool /*convert*/) {
    if (!src) return false;
    if (PyUnicode_Check(src.ptr())) {
      PyObject* encoded =
          PyUnicode_AsEncodedString(src.ptr(), "utf-8", "surrogateescape");
      if (encoded == nullptr) {
        // Lone surrogates that no escape produced: not text we can pass on.
        zerin::internal::ClearOnly(PyExc_UnicodeEncodeError);
        return false;
      }
      value.value.assign(PyBytes_AS_STRING(encoded),
                         static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
      Py_DECREF(encoded);
      return true;
    }
    if (PyBytes_Check(src.ptr())) {
      value.value.assign(PyBytes_AS_STRING(src.ptr()),
                         static_cast<size_t>(PyBytes_GET_SIZE(src.ptr())));
      return true;
    }
    return false;
  }

  static handle cast(const zerin::internal::Text& text,
                     return_value_policy /*policy*/, handle /*parent*/) {
    return zerin::internal::TextToPython(text.value).release();
  }
};

}  // namespace detail
}  // namespace pybind11

#endif  // ZERIN_PYTHON_CONVERSIONS_H_

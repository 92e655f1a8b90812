// Text and bytes at the Python boundary.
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

#ifndef ZERIN_PYTHON_CONVERSIONS_H_
#define ZERIN_PYTHON_CONVERSIONS_H_

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <string_view>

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

}  // namespace internal
}  // namespace zerin

namespace pybind11 {
namespace detail {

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
        PyErr_Clear();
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

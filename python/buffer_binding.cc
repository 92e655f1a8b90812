// Bindings of client/base/buffer.h: zerin.client.base.buffer.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "client/base/buffer.h"
#include "python/bindings.h"
#include "python/conversions.h"

namespace zerin {

namespace py = pybind11;
using internal::Text;

namespace {

// The first `size` bytes of `buf`. The sizes come from Python, so they are
// checked here rather than trusted: a size beyond `buf` would read past it.
Buffer BufferFromPrefix(const std::optional<Text>& buf, int64_t size) {
  if (size < 0) {
    throw py::value_error("Buffer size must not be negative, got " +
                          std::to_string(size));
  }
  if (!buf.has_value()) {
    if (size > 0) {
      throw py::value_error("Buffer buf is None but size is " +
                            std::to_string(size));
    }
    return Buffer(nullptr, 0);
  }
  std::optional<Buffer> buffer = Buffer::FromPrefix(buf->value, size);
  if (!buffer.has_value()) {
    throw py::value_error("Buffer size " + std::to_string(size) +
                          " exceeds the " + std::to_string(buf->value.size()) +
                          " bytes of buf");
  }
  return std::move(*buffer);
}

}  // namespace

void init_buffer(py::module_& m) {
  m.doc() = "buffer.h bindings.";

  py::class_<Buffer>(m, "Buffer", "Wraps a move-only dynamic array of bytes.")
      .def(py::init(&BufferFromPrefix), "Constructor.", py::arg("buf"),
           py::arg("size"))
      .def(py::init([](const Text& buffer) {
             return Buffer(buffer.value.data(),
                           static_cast<int64_t>(buffer.value.size()));
           }),
           "Python-only overloaded constructor (doesn't need buffer size).",
           py::arg("buffer"));
}

}  // namespace zerin

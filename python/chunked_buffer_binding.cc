// Bindings of client/base/chunked_buffer.h: zerin.client.base.chunked_buffer.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>

#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "python/bindings.h"
#include "python/conversions.h"

namespace zerin {

namespace py = pybind11;
using internal::Text;

// Registers ChunkedBuffer on `m` with two constructors. The binding library tries them in the
// order they are added, and a Text argument accepts only `str` or `bytes`, so a Buffer instance
// always takes the first one.
void init_chunked_buffer(py::module_& m) {
  m.doc() = "chunked_buffer.h bindings.";

  py::class_<ChunkedBuffer>(m, "ChunkedBuffer",
                            "Move-only multi-chunk buffer of bytes.")
      .def(py::init([](Buffer& buffer) {
             // Takes the bytes; the Python Buffer stays valid and empty.
             return ChunkedBuffer(std::move(buffer));
           }),
           "Constructor.  Note that the passed Buffer instance will be moved, "
           "so it is not safe to use afterwards.",
           py::arg("buffer"))
      .def(py::init([](const Text& buffer) {
             // The size is taken from the Text's own bytes, so, unlike BufferFromPrefix, no size
             // coming from Python needs checking against the data.
             return ChunkedBuffer(
                 Buffer(buffer.value.data(),
                        static_cast<int64_t>(buffer.value.size())));
           }),
           "Python-only overloaded constructor (doesn't need an intermediate "
           "Buffer instance).",
           py::arg("buffer"));
}

}  // namespace zerin

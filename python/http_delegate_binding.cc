// Bindings of client/common/http_delegate.h: zerin.client.common.http_delegate.
//
// Python never makes an HttpDelegate: it receives the module's delegates in
// HttpClient.Execute and drives them. The buffer-filling methods take a
// caller's array natively; here they return (or pass to a callback) the
// body as `bytes`, since request bodies may be binary (serialised messages).

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "client/base/buffer.h"
#include "client/base/chunked_buffer.h"
#include "client/common/http_delegate.h"
#include "python/bindings.h"
#include "python/conversions.h"
#include "python/entry_points.h"
#include "python/host_calls.h"
#include "python/host_thread.h"
#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {
namespace internal {

// A response body chunk from Python: `bytes` byte for byte, or `str`
// encoded to UTF-8 (surrogateescape). Holds a reference to the Python bytes
// instead of copying them.
struct BodyChunk {
  PythonRef owner;
  std::string_view bytes;
};

// A completion callback from Python, shared by the copies of the native
// callback that calls it. The delegate calls its completion whatever
// happens, so there must be one: the conversion takes any object, and the
// entry point refuses one that is not callable (None included) with a
// `TypeError` naming the argument (`AdmitCallback`).
struct CompletionArg {
  std::shared_ptr<PythonRef> callable;

  PyObject* callback_object() const { return callable->ptr(); }
};

// The ChunkedBuffer argument of the first OnResponseDataChunkReceived
// overload. It takes what the registered class's own conversion takes, but
// turns `bytes` and `str` away at once: that conversion never accepts them
// (they belong to the second overload), and finding that out through the
// generic lookup costs more than the rest of a chunk's delivery.
struct ChunkedBufferArg {
  std::optional<Caster<ChunkedBuffer>> caster;

  // The buffer; a null one (None) fails as the registered conversion does.
  ChunkedBuffer& get() {
    return CastOp<ChunkedBuffer&>(*caster);
  }
};

}  // namespace internal
}  // namespace zerin

namespace pybind11 {
namespace detail {

template <>
struct type_caster<zerin::internal::BodyChunk> {
  PYBIND11_TYPE_CASTER(zerin::internal::BodyChunk, const_name("bytes"));

  bool load(handle src, bool /*convert*/) {
    if (!src) return false;
    zerin::internal::PythonRef bytes;
    if (PyBytes_Check(src.ptr())) {
      bytes = reinterpret_borrow<object>(src);
    } else if (PyUnicode_Check(src.ptr())) {
      PyObject* encoded =
          PyUnicode_AsEncodedString(src.ptr(), "utf-8", "surrogateescape");
      if (encoded == nullptr) {
        zerin::internal::ClearOnly(PyExc_UnicodeEncodeError);
        return false;
      }
      bytes = reinterpret_steal<object>(encoded);
    } else {
      return false;
    }
    value.bytes = std::string_view(
        PyBytes_AS_STRING(bytes.ptr()),
        static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    value.owner = std::move(bytes);
    return true;
  }

  static handle cast(const zerin::internal::BodyChunk& chunk,
                     return_value_policy /*policy*/, handle /*parent*/) {
    return bytes(chunk.bytes.data(), chunk.bytes.size()).release();
  }
};

// Takes any object, for the entry point to judge (see above), and shows in
// signatures as a callable.
template <>
struct type_caster<zerin::internal::CompletionArg> {
  PYBIND11_TYPE_CASTER(zerin::internal::CompletionArg, const_name("Callable"));

  bool load(handle src, bool /*convert*/) {
    if (!src) return false;
    value.callable = std::make_shared<zerin::internal::PythonRef>(
        reinterpret_borrow<object>(src));
    return true;
  }

  // Only ever an argument.
  static handle cast(const zerin::internal::CompletionArg& /*arg*/,
                     return_value_policy /*policy*/, handle /*parent*/) {
    return none().release();
  }
};

// Shown in signatures as the registered ChunkedBuffer class.
template <>
struct type_caster<zerin::internal::ChunkedBufferArg> {
  PYBIND11_TYPE_CASTER(zerin::internal::ChunkedBufferArg,
                       const_name<zerin::ChunkedBuffer>());

  bool load(handle src, bool convert) {
    if (src && (PyBytes_Check(src.ptr()) || PyUnicode_Check(src.ptr()))) {
      return false;
    }
    value.caster.emplace();
    return value.caster->load(src, convert);
  }

  // Only ever an argument.
  static handle cast(const zerin::internal::ChunkedBufferArg& /*arg*/,
                     return_value_policy /*policy*/, handle /*parent*/) {
    return none().release();
  }
};

}  // namespace detail
}  // namespace pybind11

namespace zerin {

namespace py = pybind11;
using internal::BodyChunk;
using internal::ChunkedBufferArg;
using internal::CompletionArg;
using internal::Text;

namespace {

// `text` cut or zero-extended to `n` bytes, as `bytes`.
py::bytes Resized(std::string& text, uint64_t n) {
  text.resize(static_cast<size_t>(n), '\0');
  return py::bytes(text.data(), text.size());
}

// The buffer offered to the delegate: `size` bytes as the host asked, but
// never more than the delegate can write, so that a host asking with a huge
// size (the request's whole length, say) does not allocate it.
uint64_t BufferSize(const HttpDelegate& self, uint64_t size) {
  return std::min(size, self.RequestDataSizeLimit());
}

// OnRequestDataRequested for Python: the delegate fills a zeroed array of
// `size` bytes (at most what it can write); Python gets (n, the first n
// bytes). The array is the `bytes` object Python gets, so that the body is
// written once: nothing else holds it until it is returned.
std::tuple<uint64_t, py::bytes> RequestData(HttpDelegate& self,
                                            uint64_t size) {
  size = BufferSize(self, size);
  // Beyond what `bytes` can hold (no delegate the host gets asks for it).
  if (size > static_cast<uint64_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
  internal::PythonRef bytes = py::reinterpret_steal<py::object>(
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!bytes) throw py::error_already_set();
  char* const data = PyBytes_AS_STRING(bytes.ptr());
  std::memset(data, 0, static_cast<size_t>(size));
  const uint64_t n = self.OnRequestDataRequested(data, size);
  if (n > size) {
    // More than the array holds: zero-extended, as a longer array would be.
    std::string text(data, static_cast<size_t>(size));
    return {n, Resized(text, n)};
  }
  if (n < size) {
    PyObject* cut = bytes.release().ptr();
    if (_PyBytes_Resize(&cut, static_cast<Py_ssize_t>(n)) != 0) {
      throw py::error_already_set();
    }
    bytes = py::reinterpret_steal<py::object>(cut);
  }
  return {n, py::reinterpret_steal<py::bytes>(bytes.release())};
}

// OnRequestDataRequestedAsync for Python. The array lives as long as the
// completion may still be called, which may be after this returns.
void RequestDataAsync(HttpDelegate& self, uint64_t size,
                      const CompletionArg& callback) {
  size = BufferSize(self, size);
  auto text = std::make_shared<std::string>(static_cast<size_t>(size), '\0');
  char* data = text->data();
  std::function<void(uint64_t)> completion =
      [text, callable = callback.callable](uint64_t n) {
        const internal::InterpreterLock lock;
        const internal::PythonRef bytes = Resized(*text, n);
        internal::CallPython(lock, *callable, n, bytes);
      };
  self.OnRequestDataRequestedAsync(data, size, std::move(completion));
}

// FlushReceivedDataChunksAsync for Python.
void FlushAsync(HttpDelegate& self, const CompletionArg& callback) {
  std::function<void()> completion = [callable = callback.callable] {
    const internal::InterpreterLock lock;
    internal::CallPython(lock, *callable);
  };
  self.FlushReceivedDataChunksAsync(std::move(completion));
}

// ---------------------------------------------------------------------------
// The delegate's methods, as plain methods (python/entry_points.h): each
// event of a request may run the module's work and the host's callbacks.

#define ZERIN_DELEGATE "self: zerin.client.common.http_delegate.HttpDelegate"

constexpr const char* kSize[] = {"size"};
constexpr const char* kSizeAndCallback[] = {"size", "callback"};
constexpr const char* kHttpCode[] = {"http_code"};
constexpr const char* kKeyAndValue[] = {"key", "value"};
constexpr const char* kBuffer[] = {"buffer"};
constexpr const char* kCallback[] = {"callback"};
constexpr const char* kTransportStatus[] = {"transport_status"};

constexpr internal::Overload kRequestDataOverloads[] = {
    {"(" ZERIN_DELEGATE ", size: int) -> Tuple[int, bytes]",
     "Returns request data.  Note that original method modifies a char* "
     "buffer argument instead, so it was changed to work in Python."}};
constexpr internal::Method kRequestData{"OnRequestDataRequested", kSize,
                                        kRequestDataOverloads};

constexpr internal::Overload kRequestDataAsyncOverloads[] = {
    {"(" ZERIN_DELEGATE ", size: int, callback: Callable) -> None",
     "Gets request data from async reader, calling callback with the read "
     "bytes and data when done.  Note that original method modifies a char* "
     "buffer argument instead, so it  was changed to work in Python by "
     "passing the data to the callback called when done."}};
constexpr internal::Method kRequestDataAsync{"OnRequestDataRequestedAsync",
                                             kSizeAndCallback,
                                             kRequestDataAsyncOverloads};

constexpr internal::Overload kCodeOverloads[] = {
    {"(" ZERIN_DELEGATE ", http_code: int) -> None",
     "Called with the response code, when received."}};
constexpr internal::Method kCode{"OnResponseCodeReceived", kHttpCode,
                                 kCodeOverloads};

constexpr internal::Overload kHeaderOverloads[] = {
    {"(" ZERIN_DELEGATE ", key: str, value: str) -> None",
     "Called with a response header, every time one is received."}};
constexpr internal::Method kHeader{"OnResponseHeaderReceived", kKeyAndValue,
                                   kHeaderOverloads};

constexpr internal::Overload kChunkOverloads[] = {
    {"(" ZERIN_DELEGATE
     ", buffer: zerin.client.base.chunked_buffer.ChunkedBuffer) -> bool",
     "Called with a response data chunk, every time one is received.  If it "
     "returns false it will cancel the request.  Note that the passed "
     "ChunkedBuffer instance will be moved, so it is not safe to use "
     "afterwards."},
    {"(" ZERIN_DELEGATE ", buffer: bytes) -> bool",
     "Python-only overloaded instance method (doesn't need an intermediate "
     "ChunkedBuffer instance)."}};
constexpr internal::Method kChunk{"OnResponseDataChunkReceived", kBuffer,
                                  kChunkOverloads};

constexpr internal::Overload kFlushOverloads[] = {
    {"(" ZERIN_DELEGATE ", callback: Callable) -> None",
     "Called to flush the data chunks received."}};
constexpr internal::Method kFlush{"FlushReceivedDataChunksAsync", kCallback,
                                  kFlushOverloads};

constexpr internal::Overload kShouldCancelOverloads[] = {
    {"(" ZERIN_DELEGATE ") -> bool",
     "Returns True if the request was cancelled and execution should stop."}};
constexpr internal::Method kShouldCancel{"ShouldCancelRequest", {},
                                         kShouldCancelOverloads};

constexpr internal::Overload kCompleteOverloads[] = {
    {"(" ZERIN_DELEGATE
     ", transport_status: zerin.client.proto.status_proto.Status) -> None",
     "Called when the response is complete."}};
constexpr internal::Method kComplete{"OnResponseComplete", kTransportStatus,
                                     kCompleteOverloads};

constexpr internal::Overload kIsOnlineOverloads[] = {
    {"(" ZERIN_DELEGATE ") -> bool", "Returns True if online, False otherwise."}};
constexpr internal::Method kIsOnline{"IsOnline", {}, kIsOnlineOverloads};

#undef ZERIN_DELEGATE

PyObject* PyRequestData(PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames) {
  return internal::Invoke<HttpDelegate, uint64_t>(
      kRequestData, self, args, nargs, kwnames,
      [](HttpDelegate& delegate, uint64_t size) -> py::object {
        auto [n, bytes] = RequestData(delegate, size);
        return py::make_tuple(n, std::move(bytes));
      });
}

PyObject* PyRequestDataAsync(PyObject* self, PyObject* const* args,
                             Py_ssize_t nargs, PyObject* kwnames) {
  return internal::Invoke<HttpDelegate, uint64_t, CompletionArg>(
      kRequestDataAsync, self, args, nargs, kwnames, &RequestDataAsync);
}

PyObject* PyResponseCode(PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  return internal::Invoke<HttpDelegate, int>(
      kCode, self, args, nargs, kwnames, [](HttpDelegate& delegate, int code) {
        delegate.OnResponseCodeReceived(code);
      });
}

PyObject* PyResponseHeader(PyObject* self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) {
  return internal::Invoke<HttpDelegate, Text, Text>(
      kHeader, self, args, nargs, kwnames,
      [](HttpDelegate& delegate, Text& key, Text& value) {
        delegate.OnResponseHeaderReceived(std::move(key.value),
                                          std::move(value.value));
      });
}

PyObject* PyResponseChunk(PyObject* self, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* values[1];
  if (!kChunk.Collect(args, nargs, kwnames, values)) {
    return kChunk.Incompatible(self, args, nargs, kwnames);
  }
  // The overloads in their order, as the binding library tries them: each
  // without implicit conversions, then each with them.
  internal::Caster<ChunkedBufferArg> chunks;
  internal::Caster<BodyChunk> bytes;
  bool is_chunks = false;
  bool is_bytes = false;
  for (const bool convert : {false, true}) {
    const internal::Loaded buffer =
        internal::Load<ChunkedBufferArg>(chunks, values[0], convert);
    if (buffer == internal::Loaded::kNoNative) {
      return kChunk.NoNative(0, values[0]);
    }
    // None loads as no buffer, which no overload takes.
    is_chunks = buffer == internal::Loaded::kYes &&
                static_cast<ChunkedBufferArg&>(chunks).caster->value != nullptr;
    if (is_chunks) break;
    is_bytes = internal::Load<BodyChunk>(bytes, values[0], convert) ==
               internal::Loaded::kYes;
    if (is_bytes) break;
  }
  if (!is_chunks && !is_bytes) {
    return kChunk.Incompatible(self, args, nargs, kwnames);
  }
  HttpDelegate* const delegate = internal::Self<HttpDelegate>(self);
  if (delegate == nullptr) return nullptr;
  bool accepted = false;
  const std::exception_ptr error = internal::CatchNative([&] {
    if (is_bytes) {
      const BodyChunk& body = bytes;
      accepted = delegate->OnResponseDataChunkReceived(ChunkedBuffer(Buffer(
          body.bytes.data(), static_cast<int64_t>(body.bytes.size()))));
      return;
    }
    // Takes the chunks: the Python object is left empty, whatever the
    // delegate does with its argument.
    ChunkedBufferArg& buffer = chunks;
    ChunkedBuffer taken(std::move(buffer.get()));
    try {
      accepted = delegate->OnResponseDataChunkReceived(std::move(taken));
    } catch (const internal::HostCallRefused&) {
      // Refused before the delegate touched them (and before any Python
      // code ran): the object gets its chunks back, for the host to deliver
      // again.
      buffer.get() = std::move(taken);
      throw;
    }
  });
  return internal::Returning(error, PyBool_FromLong(accepted));
}

PyObject* PyFlush(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) {
  return internal::Invoke<HttpDelegate, CompletionArg>(
      kFlush, self, args, nargs, kwnames, &FlushAsync);
}

PyObject* PyShouldCancel(PyObject* self, PyObject* const* args,
                         Py_ssize_t nargs, PyObject* kwnames) {
  return internal::Invoke<HttpDelegate>(
      kShouldCancel, self, args, nargs, kwnames,
      [](HttpDelegate& delegate) { return delegate.ShouldCancelRequest(); });
}

PyObject* PyComplete(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return internal::Invoke<HttpDelegate, orvel::ds::Status>(
      kComplete, self, args, nargs, kwnames,
      [](HttpDelegate& delegate, orvel::ds::Status transport_status) {
        delegate.OnResponseComplete(transport_status);
      });
}

PyObject* PyIsOnline(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return internal::Invoke<HttpDelegate>(
      kIsOnline, self, args, nargs, kwnames,
      [](HttpDelegate& delegate) { return delegate.IsOnline(); });
}

}  // namespace

void init_http_delegate(py::module_& m) {
  m.doc() = "http_delegate.h bindings.";

  py::class_<HttpDelegate> delegate(
      m, "HttpDelegate",
      "This is used for interacting with requests executed by the "
      "HttpClient.");
  static PyMethodDef methods[] = {
      internal::FastMethod(kRequestData.name, &PyRequestData),
      internal::FastMethod(kRequestDataAsync.name, &PyRequestDataAsync),
      internal::FastMethod(kCode.name, &PyResponseCode),
      internal::FastMethod(kHeader.name, &PyResponseHeader),
      internal::FastMethod(kChunk.name, &PyResponseChunk),
      internal::FastMethod(kFlush.name, &PyFlush),
      internal::FastMethod(kShouldCancel.name, &PyShouldCancel),
      internal::FastMethod(kComplete.name, &PyComplete),
      internal::FastMethod(kIsOnline.name, &PyIsOnline),
  };
  const internal::Method* const described[] = {
      &kRequestData, &kRequestDataAsync, &kCode,     &kHeader, &kChunk,
      &kFlush,       &kShouldCancel,     &kComplete, &kIsOnline};
  static_assert(std::size(methods) == std::size(described),
                "a description for each method");
  for (size_t i = 0; i < std::size(methods); ++i) {
    internal::AddMethod(delegate, &methods[i], *described[i]);
  }
}

}  // namespace zerin

// Bindings of client/common/http_client.h: zerin.client.common.http_client.
//
// The host implements HttpClient in Python:
//
//   class Client(HttpClient):
//       def Execute(self, request_context, delegate):
//           ...  # start the exchange, keep `delegate` until OnResponseComplete
//
// Execute receives a copy of the request record and the request's
// HttpDelegate, which the Python object now owns: dropping it before
// OnResponseComplete destroys the delegate and the module never hears of
// the request again.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/common/http_client.h"
#include "client/common/http_delegate.h"
#include "python/bindings.h"
#include "python/conversions.h"
#include "python/host_calls.h"
#include "python/overrides.h"

namespace zerin {
namespace {

// A request's method as Python reads it: the member of HttpMethod itself
// (`HttpMethod.POST`), which the module holds, instead of a new object for
// each read. Every request the host executes has its method read.
struct MethodMember {
  HttpMethod value;
};

// The members of HttpMethod by value, held from the module's import on.
PyObject* method_members[5] = {};

}  // namespace
}  // namespace zerin

namespace pybind11 {
namespace detail {

// Shown in signatures as the registered HttpMethod class.
template <>
struct type_caster<zerin::MethodMember> {
  PYBIND11_TYPE_CASTER(zerin::MethodMember, const_name<zerin::HttpMethod>());

  // Only ever a result.
  bool load(handle /*src*/, bool /*convert*/) { return false; }

  static handle cast(const zerin::MethodMember& method,
                     return_value_policy /*policy*/, handle parent) {
    const auto index = static_cast<size_t>(method.value);
    if (index < std::size(zerin::method_members) &&
        zerin::method_members[index] != nullptr) {
      return handle(zerin::method_members[index]).inc_ref();
    }
    // A value that is no member (`HttpMethod(7)`, assigned by the host).
    return make_caster<zerin::HttpMethod>::cast(
        method.value, return_value_policy::move, parent);
  }
};

}  // namespace detail
}  // namespace pybind11

namespace zerin {

namespace py = pybind11;
using internal::Text;
using internal::TextToPython;

namespace {

class PyHttpClient : public HttpClient {
 public:
  // May be called on any thread. If Python does not take the delegate (no
  // override, or a failed conversion), it is destroyed here.
  void Execute(RequestContext request_context,
               std::unique_ptr<HttpDelegate> delegate) override {
    static internal::MethodName name("Execute");
    const internal::InterpreterLock lock;
    const internal::PythonRef override = internal::PureOverride<HttpClient>(
        this, name, "HttpClient::Execute");
    internal::CallPython(lock, override, std::move(request_context),
                         std::move(delegate));
  }
};

// The flag `field` of a request record, read and assigned as
// `def_readwrite` would, except that the value assigned is converted by the
// module (conversions.h: what a `__bool__` raises is not dropped).
template <bool RequestContext::*field>
bool GetFlag(const RequestContext& self) {
  return self.*field;
}
template <bool RequestContext::*field>
void SetFlag(RequestContext& self, internal::Bool value) {
  self.*field = value;
}

// A delegate that forwards to a delegate held by Python, for a native
// client called from Python with a Python-owned delegate.
class ForwardingDelegate : public HttpDelegate {
 public:
  // Keeps the Python object that owns `delegate` alive.
  explicit ForwardingDelegate(HttpDelegate& delegate)
      : owner_(py::cast(&delegate, py::return_value_policy::reference)),
        delegate_(&delegate) {}
  ~ForwardingDelegate() override {
    const internal::InterpreterLock lock;
    owner_ = internal::PythonRef();
  }

  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override {
    return delegate_->OnRequestDataRequested(buffer, size);
  }
  void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size,
      std::function<void(uint64_t)> callback) override {
    delegate_->OnRequestDataRequestedAsync(buffer, size, std::move(callback));
  }
  void OnResponseCodeReceived(int http_code) override {
    delegate_->OnResponseCodeReceived(http_code);
  }
  void OnResponseHeaderReceived(std::string key, std::string value) override {
    delegate_->OnResponseHeaderReceived(std::move(key), std::move(value));
  }
  bool OnResponseDataChunkReceived(ChunkedBuffer&& buffer) override {
    return delegate_->OnResponseDataChunkReceived(std::move(buffer));
  }
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    delegate_->FlushReceivedDataChunksAsync(std::move(callback));
  }
  bool ShouldCancelRequest() override {
    return delegate_->ShouldCancelRequest();
  }
  void OnResponseComplete(orvel::ds::Status transport_status) override {
    delegate_->OnResponseComplete(transport_status);
  }
  bool IsOnline() override { return delegate_->IsOnline(); }

 private:
  internal::PythonRef owner_;
  HttpDelegate* delegate_;
};

using Header = std::pair<std::string, std::string>;

// Converted to a new list of (name, value) tuples.
std::vector<std::pair<py::str, py::str>> HeadersToPython(
    const std::vector<Header>& headers) {
  std::vector<std::pair<py::str, py::str>> converted;
  converted.reserve(headers.size());
  for (const Header& header : headers) {
    converted.emplace_back(TextToPython(header.first),
                           TextToPython(header.second));
  }
  return converted;
}

}  // namespace

void init_http_client(py::module_& m) {
  m.doc() = "http_client.h bindings.";

  py::enum_<HttpMethod> methods(
      m, "HttpMethod", "Represents the method type for a HTTP request.");
  methods.value("GET", HttpMethod::GET)
      .value("POST", HttpMethod::POST)
      .value("PUT", HttpMethod::PUT)
      .value("HEAD", HttpMethod::HEAD)
      .value("DELETE", HttpMethod::DELETE);
  // Held for as long as the process lives, as the class holds them.
  for (const char* name : {"GET", "POST", "PUT", "HEAD", "DELETE"}) {
    py::object member = methods.attr(name);
    const auto index = static_cast<size_t>(member.cast<HttpMethod>());
    method_members[index] = member.release().ptr();
  }

  // Python only receives these, as copies; `headers` reads as a new list of
  // (name, value) tuples each time, and assigning a list replaces them all.
  py::class_<RequestContext>(
      m, "RequestContext",
      "Request parameters passed by the client to the HttpClient.")
      // Read as the member of HttpMethod (see MethodMember): it needs no tie
      // to the context it came from, which a keep-alive would cost.
      .def_property(
          "http_method",
          [](const RequestContext& self) {
            return MethodMember{self.http_method};
          },
          [](RequestContext& self, const HttpMethod& value) {
            self.http_method = value;
          })
      .def_property(
          "url",
          [](const RequestContext& self) { return TextToPython(self.url); },
          [](RequestContext& self, const Text& url) { self.url = url.value; })
      .def_property("has_body_data_sender",
                    &GetFlag<&RequestContext::has_body_data_sender>,
                    &SetFlag<&RequestContext::has_body_data_sender>)
      .def_property("has_async_data_reader",
                    &GetFlag<&RequestContext::has_async_data_reader>,
                    &SetFlag<&RequestContext::has_async_data_reader>)
      .def_readwrite("request_body_size", &RequestContext::request_body_size)
      .def_property(
          "headers",
          [](const RequestContext& self) {
            return HeadersToPython(self.headers);
          },
          [](RequestContext& self, const std::vector<std::pair<Text, Text>>&
                                       headers) {
            std::vector<Header> copied;
            copied.reserve(headers.size());
            for (const auto& header : headers) {
              copied.emplace_back(header.first.value, header.second.value);
            }
            self.headers = std::move(copied);
          })
      .def_property("low_priority", &GetFlag<&RequestContext::low_priority>,
                    &SetFlag<&RequestContext::low_priority>)
      .def_readwrite("max_idle_seconds", &RequestContext::max_idle_seconds);

  py::class_<HttpClient, PyHttpClient>(
      m, "HttpClient",
      "This abstract class implements a basic HTTP client that supports "
      "executing HTTP requests.  Clients should subclass this and implement "
      "Execute().")
      .def(py::init<>(), "Constructor.")
      .def(
          "Execute",
          [](HttpClient& self, RequestContext request_context,
             HttpDelegate& delegate) {
            // On a client that Python implements, the interface's pure
            // method; a native client gets a delegate that forwards to the
            // Python-owned one.
            if (internal::ImplementedInPython<PyHttpClient>(self)) {
              internal::FailPureMethod("HttpClient::Execute");
            }
            self.Execute(std::move(request_context),
                         std::make_unique<ForwardingDelegate>(delegate));
          },
          "Executes the HTTP request defined by |request_context|, notifying "
          "different events to |delegate| (see HttpDelegate interface).",
          py::arg("request_context"), py::arg("delegate"));
}

}  // namespace zerin

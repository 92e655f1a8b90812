// The host's HTTP client and the parameters of one request.
//
//   zerin::RequestContext request;     // GET, no body, no headers
//   request.http_method = zerin::HttpMethod::POST;
//   request.url = base_uri + "/register";
//   request.headers.emplace_back("Content-Type", "application/json");
//   request.has_body_data_sender = true;
//   request.request_body_size = body.size();
//   http_client->Execute(request, std::make_unique<MyDelegate>(body));
//
// `Execute` takes ownership of the delegate, performs the request and reports
// every outcome to the delegate (client/common/http_delegate.h); it returns
// nothing. Events may arrive during the call or later, from any thread, one
// at a time, and the delegate's completion may issue the next `Execute` from
// inside itself.
//
// `Execute` must not throw, and the host completes every delegate it takes
// exactly once before destroying it (a request it could not start with a
// failure status); only a host that has stopped calling into the module, on
// its way out, may destroy delegates unanswered. The module waits for each
// completion and recovers from no exception. The Python bindings hold a
// Python client to this at their boundary (python/host_calls.h).

#ifndef ZERIN_CLIENT_COMMON_HTTP_CLIENT_H_
#define ZERIN_CLIENT_COMMON_HTTP_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/common/http_delegate.h"

namespace zerin {

// Represents the method type for a HTTP request.
enum class HttpMethod : int {
  GET = 0,
  POST = 1,
  PUT = 2,
  HEAD = 3,
  DELETE = 4,
};

// Request parameters passed by the client to the HttpClient. Passed by value;
// copies are deep.
struct RequestContext {
  HttpMethod http_method = HttpMethod::GET;
  std::string url;
  // The delegate supplies a body through OnRequestDataRequested.
  bool has_body_data_sender = false;
  // The body is read with OnRequestDataRequestedAsync.
  bool has_async_data_reader = false;
  // Body length in bytes; -1 when there is no body.
  int64_t request_body_size = -1;
  // (name, value) pairs, sent in this order.
  std::vector<std::pair<std::string, std::string>> headers;
  bool low_priority = false;
  // Longest idle time of the exchange; -1 for no limit.
  int32_t max_idle_seconds = -1;
};

// The host's HTTP client: executes one request per call.
class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Executes the HTTP request defined by `request_context`, notifying
  // different events to `delegate`, which it owns from now on.
  virtual void Execute(RequestContext request_context,
                       std::unique_ptr<HttpDelegate> delegate) = 0;
};

}  // namespace zerin

#endif  // ZERIN_CLIENT_COMMON_HTTP_CLIENT_H_

// The event sink of one HTTP exchange.
//
// The module builds one `HttpDelegate` per request and hands it, with the
// request's `RequestContext` (client/common/http_client.h), to the host's
// `HttpClient::Execute`, which takes ownership. The host then reports, one
// call at a time and from any thread:
//   1. when the request has a body, `OnRequestDataRequested` (or, with an
//      asynchronous reader, `OnRequestDataRequestedAsync`) to obtain it;
//   2. `OnResponseCodeReceived`, then `OnResponseHeaderReceived` per header;
//   3. `OnResponseDataChunkReceived` per body chunk, cancelling the request
//      when it returns false;
//   4. exactly one `OnResponseComplete` with the transport status (SUCCESS
//      when a response arrived completely, whatever its HTTP code);
// and may poll `ShouldCancelRequest` at any time. Then it destroys the
// delegate.

#ifndef ZERIN_CLIENT_COMMON_HTTP_DELEGATE_H_
#define ZERIN_CLIENT_COMMON_HTTP_DELEGATE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "client/base/chunked_buffer.h"
#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {

class HttpDelegate {
 public:
  virtual ~HttpDelegate() = default;

  // Writes request body bytes into `buffer` (room for `size` bytes) and
  // returns how many were written.
  virtual uint64_t OnRequestDataRequested(char* buffer, uint64_t size) = 0;

  // The same, with the count delivered through `callback`.
  virtual void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size, std::function<void(uint64_t)> callback) = 0;

  virtual void OnResponseCodeReceived(int http_code) = 0;

  virtual void OnResponseHeaderReceived(std::string key,
                                        std::string value) = 0;

  // One response body chunk; returning false asks the host to cancel.
  virtual bool OnResponseDataChunkReceived(ChunkedBuffer&& buffer) = 0;

  // Lets the delegate finish with the chunks; it calls `callback` when done.
  virtual void FlushReceivedDataChunksAsync(std::function<void()> callback) = 0;

  // Polled while the request runs; true cancels the request.
  virtual bool ShouldCancelRequest() { return false; }

  // Called once, at the end of the exchange.
  virtual void OnResponseComplete(orvel::ds::Status transport_status) = 0;

  // Whether the device is online.
  virtual bool IsOnline() = 0;
  // The most body bytes one `OnRequestDataRequested` can still write, so
  // that a host offering a larger buffer need not allocate it all. No limit
  // unless the delegate knows its body.
  virtual uint64_t RequestDataSizeLimit() const { return UINT64_MAX; }
};

}  // namespace zerin

#endif  // ZERIN_CLIENT_COMMON_HTTP_DELEGATE_H_

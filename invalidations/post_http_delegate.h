// The base of every one-shot request of the push service: it serves a request
// body held in memory, collects the response code and body, and hands them to
// the subclass once the exchange is over.
//
//   class TokenDelegate : public internal::PostHttpDelegate {
//    public:
//     TokenDelegate(NetworkDelegate* network, MetricsDelegate* metrics,
//                   std::string body)
//         : PostHttpDelegate(network, metrics, std::move(body)) {}
//
//    private:
//     void OnResponseComplete(orvel::ds::Status transport_status,
//                             int http_code, std::string body) override;
//   };
//
// The host asks for the body with a buffer of `request_body_size` bytes; every
// call serves the whole body again from its first byte.

#ifndef ZERIN_INVALIDATIONS_POST_HTTP_DELEGATE_H_
#define ZERIN_INVALIDATIONS_POST_HTTP_DELEGATE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "client/base/chunked_buffer.h"
#include "client/common/http_delegate.h"
#include "client/common/metrics_delegate.h"
#include "dataservice/proto/status.pb.h"
#include "invalidations/network_delegate.h"

namespace zerin {
namespace invalidations {
namespace internal {

class PostHttpDelegate : public HttpDelegate {
 public:
  // `network_delegate` answers `IsOnline`; `metrics_delegate` receives soft
  // assertions. Neither is owned. `body` is empty for a request without one.
  PostHttpDelegate(NetworkDelegate* network_delegate,
                   MetricsDelegate* metrics_delegate, std::string body);
  ~PostHttpDelegate() override = default;

  // Copies the whole body into `buffer` and returns its length. A buffer
  // smaller than the body fails a soft assertion and receives nothing.
  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override;
  void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size,
      std::function<void(uint64_t)> callback) override;
  void OnResponseCodeReceived(int http_code) override;
  void OnResponseHeaderReceived(std::string key, std::string value) override;
  // Keeps every chunk; a one-shot request is never cancelled here.
  bool OnResponseDataChunkReceived(ChunkedBuffer&& buffer) override;
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override;
  // Joins the chunks and forwards to the subclass's `OnResponseComplete`.
  void OnResponseComplete(orvel::ds::Status transport_status) override;
  bool IsOnline() override;

 protected:
  // Called once per completion of the exchange with the host's transport
  // status, the response code (0 when none arrived) and the whole body.
  virtual void OnResponseComplete(orvel::ds::Status transport_status,
                                  int http_code, std::string body) = 0;

  NetworkDelegate* network_delegate() const { return network_delegate_; }
  MetricsDelegate* metrics_delegate() const { return metrics_delegate_; }

 private:
  NetworkDelegate* const network_delegate_;
  MetricsDelegate* const metrics_delegate_;
  const std::string request_data_;
  ChunkedBuffer response_chunks_;
  int32_t http_code_ = 0;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_POST_HTTP_DELEGATE_H_

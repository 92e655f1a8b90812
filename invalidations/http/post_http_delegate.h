// The bases of the push service's request delegates.
//
// `PostHttpDelegate`, the base of every one-shot request: it serves a request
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
//
// `DownstreamHttpDelegate`, the base of a transport's long-lived downstream
// request: it has no body, tells the mapped response code to `on_connected`
// as soon as it arrives, and answers the host's cancellation polls with
// `should_disconnect`; the subclass reads the body and ends the stream.
// When what the server sent makes the subclass give the stream up (a frame
// it cannot take, a message that ends the stream) it calls `Cut` with a
// status of its own: the host is asked to cancel the request, and the
// stream ends with that status whatever the host completes the cancelled
// request with (CANCELLED, a transport error, even SUCCESS), so that the
// retry policy paces it as the failure it is.
//
// A refusal as unauthorized (`IsQuaselRefusal`) is the service's judgement
// on the data the request carried: once its code has come, a stream ends
// with AUTH_ERROR and an acknowledgement is answered AUTH_ERROR, whatever
// the host completes the request with afterwards (a request the module has
// the host cancel, a closed stream or a let-go acknowledgement, may have its
// code delivered before the host notices).
//
// Both end with the first `OnResponseComplete`. A host that reports further
// events on an ended request fails a soft assertion and is otherwise
// ignored: no second completion, no chunk or response code is passed on.
//
// A downstream body is read in the order the host delivered it, one chunk
// at a time: its owner never delivers a chunk, or the end, from inside the
// reading of an earlier one (the manager's host queue makes each an event
// of its own, which waits while the module's work runs).

#ifndef ZERIN_INVALIDATIONS_HTTP_POST_HTTP_DELEGATE_H_
#define ZERIN_INVALIDATIONS_HTTP_POST_HTTP_DELEGATE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "client/base/chunked_buffer.h"
#include "client/common/http_client.h"
#include "client/common/http_delegate.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/channel/qmx_implementation.h"
#include "invalidations/network_delegate.h"
#include "zerin/client/proto/invalidations.pb.h"
#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {
namespace invalidations {
namespace internal {

// A POST to `url` with a body of `body_size` bytes, which the request's
// `PostHttpDelegate` serves. The caller adds the headers, in the order its
// service expects them.
RequestContext PostRequest(std::string url, size_t body_size);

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
  // Keeps the bytes of every chunk; a one-shot request is never cancelled
  // here.
  bool OnResponseDataChunkReceived(ChunkedBuffer&& buffer) override;
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override;
  // Forwards the body to the subclass's `OnResponseComplete`.
  void OnResponseComplete(orvel::ds::Status transport_status) override;
  bool IsOnline() override;
  // The body's length: a host never needs a larger buffer.
  uint64_t RequestDataSizeLimit() const override;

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
  // True once the request ended; reports a late event of the host.
  bool Ended();

  const std::string request_data_;
  // The body as it arrives. Most replies have none (an acknowledgement's),
  // and a string holds nothing on the heap until a byte comes.
  std::string response_body_;
  int32_t http_code_ = 0;
  bool request_ended_ = false;
};

// The request of one acknowledgement, for either transport. An exchange
// the host completes without a whole response is unanswered (the service
// may have taken the acknowledgement all the same), unless its code refused
// it (see above); a response code is mapped under "Ack" with
// `implementation_type`, and a refusal logs the reply's body as `loggable`
// renders it for a log line.
class AckHttpDelegate : public PostHttpDelegate {
 public:
  using Loggable = std::string (*)(const std::string& body);

  AckHttpDelegate(QmxImplementationType implementation_type,
                  NetworkDelegate* network_delegate,
                  MetricsDelegate* metrics_delegate, std::string body,
                  Loggable loggable, QmxImplementation::AckCallback callback,
                  QmxImplementation::AckCancel cancel = nullptr);
  ~AckHttpDelegate() override = default;

  bool ShouldCancelRequest() override;

 protected:
  using PostHttpDelegate::OnResponseComplete;
  void OnResponseComplete(orvel::ds::Status transport_status, int http_code,
                          std::string body) override;

 private:
  const QmxImplementationType implementation_type_;
  const Loggable loggable_;
  QmxImplementation::AckCallback callback_;
  const QmxImplementation::AckCancel cancel_;
};

class DownstreamHttpDelegate : public HttpDelegate {
 public:
  // `implementation_type` goes with the response code to the status
  // mapping. The callbacks are those of `QmxImplementation::Connect`.
  DownstreamHttpDelegate(
      QmxImplementationType implementation_type,
      NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
      std::function<void(orvel::ds::Status)> on_connected,
      std::function<bool()> should_disconnect,
      QmxImplementation::MessageCallback on_message,
      std::function<void()> on_drain,
      std::function<void(orvel::ds::Status)> on_error);
  ~DownstreamHttpDelegate() override = default;

  // The request has no body: nothing is written, and the asynchronous
  // callback is dropped without a call.
  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override;
  void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size,
      std::function<void(uint64_t)> callback) override;
  // Maps the code under "Connect" and tells `on_connected` at once.
  void OnResponseCodeReceived(int http_code) override;
  void OnResponseHeaderReceived(std::string key, std::string value) override;
  // Hand the body and the end to the subclass, until the request ended or
  // was cut.
  bool OnResponseDataChunkReceived(ChunkedBuffer&& buffer) final;
  void OnResponseComplete(orvel::ds::Status transport_status) final;
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override;
  // True once the stream was cut, or when `should_disconnect` says so: a
  // chunk read after the call that delivered it (its owner's queue defers
  // it) cuts the stream through this answer.
  bool ShouldCancelRequest() override;
  bool IsOnline() override;
  uint64_t RequestDataSizeLimit() const override { return 0; }

 protected:
  // One chunk of the stream's body. Calls `Cut` to stop reading.
  virtual void OnStreamChunk(ChunkedBuffer&& buffer) = 0;
  // The end of a stream that was not cut, with the host's transport status.
  virtual void OnStreamEnd(orvel::ds::Status transport_status) = 0;

  // Gives the stream up from inside `OnStreamChunk`: the rest of the body is
  // not read, the host is asked to cancel the request, and the stream ends
  // with `status` (`on_error`), which must not be SUCCESS. Only the first
  // call counts.
  void Cut(orvel::ds::Status status);
  bool cut() const { return cut_.load(std::memory_order_relaxed); }

  // The mapped response code; UNKNOWN_STATUS until one arrives.
  orvel::ds::Status response_status() const { return response_status_; }

  // Hands one message on (`on_message`).
  void DeliverMessage(const std::string& message_id, const std::string& topic,
                      const Json::Value& data) const {
    on_message_(message_id, topic, data);
  }
  // Ends the stream cleanly (`on_drain`), or with `status` (`on_error`).
  void Drain() const { on_drain_(); }
  void Fail(orvel::ds::Status status) const { on_error_(status); }

 private:
  const QmxImplementationType implementation_type_;
  NetworkDelegate* const network_delegate_;
  MetricsDelegate* const metrics_delegate_;
  std::function<void(orvel::ds::Status)> on_connected_;
  std::function<bool()> should_disconnect_;
  QmxImplementation::MessageCallback on_message_;
  std::function<void()> on_drain_;
  std::function<void(orvel::ds::Status)> on_error_;
  // True once the request ended; reports a late event of the host.
  bool Ended();

  // Ends the stream: with the cut's status, else through `OnStreamEnd`.
  void EndStream(orvel::ds::Status transport_status);

  orvel::ds::Status response_status_ = orvel::ds::UNKNOWN_STATUS;
  bool request_ended_ = false;
  // The status a cut stream ends with; SUCCESS while it was not cut.
  orvel::ds::Status cut_status_ = orvel::ds::SUCCESS;
  // Whether it was cut: also read by `ShouldCancelRequest`, which the host
  // may ask on any thread.
  std::atomic<bool> cut_{false};
};

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_HTTP_POST_HTTP_DELEGATE_H_

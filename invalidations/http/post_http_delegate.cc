#include "invalidations/http/post_http_delegate.h"

#include <cstring>
#include <utility>

#include "client/base/logging.h"
#include "client/common/soft_assert.h"
#include "invalidations/http/qmx_util.h"

namespace zerin {
namespace invalidations {
namespace internal {

RequestContext PostRequest(std::string url, size_t body_size) {
  RequestContext request;
  request.http_method = HttpMethod::POST;
  request.url = std::move(url);
  request.has_body_data_sender = true;
  request.request_body_size = static_cast<int64_t>(body_size);
  return request;
}

PostHttpDelegate::PostHttpDelegate(NetworkDelegate* network_delegate,
                                   MetricsDelegate* metrics_delegate,
                                   std::string body)
    : network_delegate_(network_delegate),
      metrics_delegate_(metrics_delegate),
      request_data_(std::move(body)) {}

bool PostHttpDelegate::Ended() {
  ZERIN_SOFT_ASSERT(metrics_delegate_, !request_ended_);
  return request_ended_;
}

uint64_t PostHttpDelegate::RequestDataSizeLimit() const {
  return request_data_.length();
}

uint64_t PostHttpDelegate::OnRequestDataRequested(char* buffer,
                                                  uint64_t size) {
  if (Ended()) return 0;
  ZERIN_SOFT_ASSERT(metrics_delegate_, size >= request_data_.length());
  // Never write past the host's buffer: a partial body would be sent as if
  // it were whole, so a buffer that is too small gets nothing at all.
  if (size < request_data_.length()) return 0;
  if (!request_data_.empty()) {
    std::memcpy(buffer, request_data_.data(), request_data_.length());
  }
  return request_data_.length();
}

void PostHttpDelegate::OnRequestDataRequestedAsync(
    char* buffer, uint64_t size, std::function<void(uint64_t)> callback) {
  uint64_t written = OnRequestDataRequested(buffer, size);
  callback(written);
}

void PostHttpDelegate::OnResponseCodeReceived(int http_code) {
  if (Ended()) return;
  http_code_ = http_code;
}

void PostHttpDelegate::OnResponseHeaderReceived(std::string /*key*/,
                                                std::string /*value*/) {}

bool PostHttpDelegate::OnResponseDataChunkReceived(ChunkedBuffer&& buffer) {
  if (Ended()) return false;
  for (const Buffer& chunk : buffer) response_body_.append(chunk.view());
  return true;
}

void PostHttpDelegate::FlushReceivedDataChunksAsync(
    std::function<void()> callback) {
  callback();
}

void PostHttpDelegate::OnResponseComplete(orvel::ds::Status transport_status) {
  if (Ended()) return;
  request_ended_ = true;
  OnResponseComplete(transport_status, http_code_, std::move(response_body_));
}

bool PostHttpDelegate::IsOnline() { return network_delegate_->IsOnline(); }

DownstreamHttpDelegate::DownstreamHttpDelegate(
    QmxImplementationType implementation_type,
    NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
    std::function<void(orvel::ds::Status)> on_connected,
    std::function<bool()> should_disconnect,
    QmxImplementation::MessageCallback on_message,
    std::function<void()> on_drain,
    std::function<void(orvel::ds::Status)> on_error)
    : implementation_type_(implementation_type),
      network_delegate_(network_delegate),
      metrics_delegate_(metrics_delegate),
      on_connected_(std::move(on_connected)),
      should_disconnect_(std::move(should_disconnect)),
      on_message_(std::move(on_message)),
      on_drain_(std::move(on_drain)),
      on_error_(std::move(on_error)) {}

uint64_t DownstreamHttpDelegate::OnRequestDataRequested(char* /*buffer*/,
                                                        uint64_t /*size*/) {
  return 0;
}

void DownstreamHttpDelegate::OnRequestDataRequestedAsync(
    char* /*buffer*/, uint64_t /*size*/,
    std::function<void(uint64_t)> /*callback*/) {}

bool DownstreamHttpDelegate::Ended() {
  ZERIN_SOFT_ASSERT(metrics_delegate_, !request_ended_);
  return request_ended_;
}

void DownstreamHttpDelegate::OnResponseCodeReceived(int http_code) {
  if (Ended()) return;
  response_status_ = GetAndRecordStatusFromQuaselHttpCode(
      "Connect", implementation_type_, http_code, network_delegate_,
      metrics_delegate_);
  on_connected_(response_status_);
}

void DownstreamHttpDelegate::OnResponseHeaderReceived(std::string /*key*/,
                                                      std::string /*value*/) {}

bool DownstreamHttpDelegate::OnResponseDataChunkReceived(
    ChunkedBuffer&& buffer) {
  if (Ended()) return false;
  // The host may deliver what it had already read before it cancels.
  if (cut()) return false;
  OnStreamChunk(std::move(buffer));
  // The host cancels the request when reading stopped: the rest is not read.
  return !cut();
}

void DownstreamHttpDelegate::Cut(orvel::ds::Status status) {
  ZERIN_SOFT_ASSERT(metrics_delegate_, status != orvel::ds::SUCCESS);
  if (cut() || status == orvel::ds::SUCCESS) return;
  cut_status_ = status;
  cut_.store(true, std::memory_order_relaxed);
}

void DownstreamHttpDelegate::EndStream(orvel::ds::Status transport_status) {
  if (cut()) {
    // The module gave the stream up: what the host reports for the
    // cancelled request says nothing about the server.
    on_error_(cut_status_);
    return;
  }
  if (response_status_ == orvel::ds::AUTH_ERROR) {
    // Refused: the service has judged the data, whatever the host completes
    // the request with once the code has come (the close it noticed since).
    on_error_(orvel::ds::AUTH_ERROR);
    return;
  }
  OnStreamEnd(transport_status);
}

void DownstreamHttpDelegate::OnResponseComplete(
    orvel::ds::Status transport_status) {
  if (Ended()) return;
  request_ended_ = true;
  EndStream(transport_status);
}

void DownstreamHttpDelegate::FlushReceivedDataChunksAsync(
    std::function<void()> callback) {
  callback();
}

bool DownstreamHttpDelegate::ShouldCancelRequest() {
  return cut() || should_disconnect_();
}

bool DownstreamHttpDelegate::IsOnline() {
  return network_delegate_->IsOnline();
}

AckHttpDelegate::AckHttpDelegate(QmxImplementationType implementation_type,
                                 NetworkDelegate* network_delegate,
                                 MetricsDelegate* metrics_delegate,
                                 std::string body, Loggable loggable,
                                 QmxImplementation::AckCallback callback,
                                 QmxImplementation::AckCancel cancel)
    : PostHttpDelegate(network_delegate, metrics_delegate, std::move(body)),
      implementation_type_(implementation_type),
      loggable_(loggable),
      callback_(std::move(callback)),
      cancel_(std::move(cancel)) {}

bool AckHttpDelegate::ShouldCancelRequest() {
  return cancel_ != nullptr && cancel_->load(std::memory_order_relaxed);
}

void AckHttpDelegate::OnResponseComplete(orvel::ds::Status transport_status,
                                         int http_code, std::string body) {
  using AckExchange = QmxImplementation::AckExchange;
  if (transport_status != orvel::ds::SUCCESS && !IsQuaselRefusal(http_code)) {
    // No whole response: the service may have taken it all the same.
    callback_(transport_status, AckExchange::kUnanswered);
    return;
  }
  // Answered; a refusal also when the host completes the exchange otherwise
  // once its code has come (it aborted a let-go acknowledgement since).
  const orvel::ds::Status status = GetAndRecordStatusFromQuaselHttpCode(
      "Ack", implementation_type_, http_code, network_delegate(),
      metrics_delegate());
  if (status != orvel::ds::SUCCESS) {
    ZERIN_LOG_ERROR("Ack failure %s %s", StatusName(status),
                    loggable_(body).c_str());
  }
  callback_(status, AckExchange::kAnswered);
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

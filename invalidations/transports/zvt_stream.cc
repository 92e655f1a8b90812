#include "invalidations/transports/zvt_stream.h"

#include <utility>

#include "client/base/clock.h"
#include "client/base/logging.h"
#include "client/common/soft_assert.h"
#include "client/common/url_util.h"
#include "invalidations/http/fast_json.h"
#include "invalidations/http/post_http_delegate.h"
#include "invalidations/http/qmx_util.h"
#include "invalidations/http/zvt_stream_frame_reader.h"
#include "json/value.h"

namespace zerin {
namespace invalidations {

using ::orvel::ds::Status;

namespace {

// The token subscription reply.
class InitializeDelegate : public internal::PostHttpDelegate {
 public:
  using Callback = std::function<void(Status, const QmxToken&)>;

  InitializeDelegate(NetworkDelegate* network_delegate,
                     MetricsDelegate* metrics_delegate, std::string body,
                     Callback callback)
      : PostHttpDelegate(network_delegate, metrics_delegate, std::move(body)),
        callback_(std::move(callback)) {}
  ~InitializeDelegate() override = default;

 protected:
  using PostHttpDelegate::OnResponseComplete;
  void OnResponseComplete(Status transport_status, int http_code,
                          std::string body) override {
    if (transport_status != orvel::ds::SUCCESS) {
      callback_(transport_status, QmxToken());
      return;
    }
    // The body is logged as received; the logger masks the token members.
    if (http_code != 200 && http_code != 201) {
      ZERIN_LOG_ERROR("Failed to get QMX token with error code %d: %s",
                      http_code, body.c_str());
      callback_(orvel::ds::INVALID_ARGUMENT, QmxToken());
      return;
    }
    Json::Value reply;
    if (!ParseJson(body, &reply)) {
      ZERIN_LOG_ERROR("Failed to parse Initialize json: %s", body.c_str());
      callback_(orvel::ds::INVALID_ARGUMENT, QmxToken());
      return;
    }
    std::string token_value;
    if (!internal::JsonMemberAsText(reply, "token", &token_value) ||
        token_value.empty()) {
      ZERIN_LOG_ERROR("QMX token missing in Initialize json: %s",
                      body.c_str());
      callback_(orvel::ds::INVALID_ARGUMENT, QmxToken());
      return;
    }
    QmxToken token;
    token.set_value(token_value);
    token.set_creation_time_ms(GetWallTimeMillis());
    callback_(orvel::ds::SUCCESS, token);
  }

 private:
  Callback callback_;
};

// The downstream ("bind") request: reads frames from the reply body as they
// arrive and hands each data message on.
class ConnectDelegate : public internal::DownstreamHttpDelegate {
 public:
  using DownstreamHttpDelegate::DownstreamHttpDelegate;
  ~ConnectDelegate() override = default;

  void OnStreamChunk(ChunkedBuffer&& buffer) override {
    if (body_ignored_) return;
    for (const Buffer& chunk : buffer) {
      if (!reader_.Read(chunk.view(), [this](std::string_view frame) {
            return ParseMessage(frame);
          })) {
        // A message that ends the stream has cut it already.
        if (!cut()) OnProtocolError();
        return;
      }
    }
  }

  void OnStreamEnd(Status transport_status) override {
    if (transport_status == orvel::ds::SUCCESS &&
        response_status() == orvel::ds::SUCCESS) {
      if (!drain_message_received_) {
        ZERIN_LOG_INFO(
            "Got successful response without drain message, draining "
            "anyway.");
      }
      Drain();
    } else if (transport_status == orvel::ds::SUCCESS) {
      Fail(response_status());
    } else {
      Fail(transport_status);
    }
  }

 private:
  using Error = internal::ZvtStreamFrameReader::Error;

  // The frame reader refused the stream. An established stream is cut: a
  // failure the retry policy counts. The body of a refused reply (an error
  // page, say) is only dropped, so that the end reports the mapped response
  // code.
  void OnProtocolError() {
    if (response_status() != orvel::ds::SUCCESS) {
      body_ignored_ = true;
      return;
    }
    if (reader_.error() == Error::kFrameTooLarge) {
      ZERIN_LOG_ERROR("Message size too big, cancel connection request");
      Cut(orvel::ds::RESPONSE_TOO_LARGE_ERROR);
    } else {
      ZERIN_LOG_ERROR("Invalid frame length, cancel connection request");
      Cut(orvel::ds::GENERIC_ERROR);
    }
  }

  // Handles one frame; false when the frame ended the stream.
  bool ParseMessage(std::string_view json_text) {
    const int length = static_cast<int>(json_text.size());
    internal::StreamFrameMessage message;
    if (!internal::ReadStreamFrameMessage(json_text, &message)) {
      ZERIN_LOG_ERROR("unexpected json format, ignoring %.*s", length,
                      json_text.data());
      return true;
    }
    if (message.death) {
      ZERIN_LOG_INFO("Got DataMessageOfDeath, cancel QMX connection request");
      // The service sends the stream away for now: a failure the retry
      // policy paces like any other, never a clean end (a reconnection at
      // once would be sent away again) nor a silent one. A refused reply
      // keeps the status of its code.
      Cut(response_status() == orvel::ds::SUCCESS
              ? orvel::ds::TEMPORARILY_UNAVAILABLE
              : response_status());
      return false;
    }
    if (message.drain) drain_message_received_ = true;
    ZERIN_LOG_FINE("Got json %.*s", length, json_text.data());

    if (!message.ids_are_text) {
      ZERIN_LOG_ERROR("unexpected json format, ignoring %.*s", length,
                      json_text.data());
      return true;
    }
    // A data message is handed on with or without an id, as the connection
    // transport does: the channel reports a missing id and acknowledges the
    // message all the same, so that the service stops sending it. A control
    // message is handed on only with an id; a null message carries nothing.
    const bool data_message = message.object && !message.control;
    if (data_message || !message.message_id.empty()) {
      DeliverMessage(message.message_id, message.from, message.data);
    }
    return true;
  }

  internal::ZvtStreamFrameReader reader_;
  bool drain_message_received_ = false;
  // Set when the rest of a refused reply's body is dropped unread.
  bool body_ignored_ = false;
};

}  // namespace

constexpr char ZvtStream::kSubscribePath[];
constexpr char ZvtStream::kBindPath[];
constexpr char ZvtStream::kAckPath[];

std::unique_ptr<internal::QmxImplementation> ZvtStream::Create(
    const std::string& authorized_entity, const std::string& stream_base_uri,
    int64_t token_ttl_secs, NetworkDelegate* network_delegate,
    MetricsDelegate* metrics_delegate, HttpClient* http_client) {
  return std::make_unique<ZvtStream>(authorized_entity, stream_base_uri,
                                     token_ttl_secs, network_delegate,
                                     metrics_delegate, http_client);
}

ZvtStream::ZvtStream(const std::string& authorized_entity,
                     const std::string& stream_base_uri,
                     int64_t token_ttl_secs, NetworkDelegate* network_delegate,
                     MetricsDelegate* metrics_delegate,
                     HttpClient* http_client)
    : authorized_entity_(authorized_entity),
      stream_base_uri_(stream_base_uri),
      ack_url_(stream_base_uri + kAckPath),
      token_ttl_secs_(token_ttl_secs),
      network_delegate_(network_delegate),
      metrics_delegate_(metrics_delegate),
      http_client_(http_client) {}

bool ZvtStream::CanReuseAuthData(const QmxAuthData& auth_data) {
  return auth_data.credentials.client_id().empty() &&
         auth_data.credentials.security_token().empty() &&
         auth_data.credentials.version_info().empty() &&
         !auth_data.token.value().empty();
}

void ZvtStream::Initialize(
    const QmxAuthData& partial_auth_data,
    std::function<void(Status, const QmxAuthData&)> callback) {
  ZERIN_SOFT_ASSERT(metrics_delegate_, !CanReuseAuthData(partial_auth_data));
  std::string body =
      internal::ZvtStreamSubscribeBody(authorized_entity_, token_ttl_secs_);
  RequestContext request =
      internal::PostRequest(stream_base_uri_ + kSubscribePath, body.size());
  request.headers.emplace_back("Content-Type",
                               "application/x-www-form-urlencoded");
  auto on_token = [callback = std::move(callback)](Status status,
                                                   const QmxToken& token) {
    QmxAuthData auth_data;
    auth_data.token = token;
    callback(status, auth_data);
  };
  http_client_->Execute(
      std::move(request),
      std::make_unique<InitializeDelegate>(network_delegate_,
                                           metrics_delegate_, std::move(body),
                                           std::move(on_token)));
}

void ZvtStream::Connect(const QmxAuthData& auth_data,
                        std::function<void(Status)> on_connected,
                        std::function<bool()> should_disconnect,
                        MessageCallback on_message,
                        std::function<void()> on_drain,
                        std::function<void(Status)> on_error) {
  ZERIN_SOFT_ASSERT(metrics_delegate_, CanReuseAuthData(auth_data));
  RequestContext request;
  request.http_method = HttpMethod::GET;
  request.url = stream_base_uri_ + kBindPath +
                "?token=" + EscapeUrlComponent(auth_data.token.value());
  http_client_->Execute(
      std::move(request),
      std::make_unique<ConnectDelegate>(
          ZVT_STREAM, network_delegate_, metrics_delegate_,
          std::move(on_connected),
          std::move(should_disconnect), std::move(on_message),
          std::move(on_drain), std::move(on_error)));
}

void ZvtStream::Ack(const QmxAuthData& auth_data,
                    const std::string& message_id, AckCallback callback,
                    AckCancel cancel) {
  ZERIN_SOFT_ASSERT(metrics_delegate_, CanReuseAuthData(auth_data));
  std::string body =
      internal::ZvtStreamAckBody(auth_data.token.value(), message_id);
  RequestContext request = internal::PostRequest(ack_url_, body.size());
  request.headers.emplace_back("Content-Type", "application/json");
  http_client_->Execute(
      std::move(request),
      std::make_unique<internal::AckHttpDelegate>(
          ZVT_STREAM, network_delegate_, metrics_delegate_, std::move(body),
          [](const std::string& reply) { return reply; },
          std::move(callback), std::move(cancel)));
}

void ZvtStream::PurgeAuthData(const QmxAuthData& /*auth_data*/,
                              std::function<void(Status)> callback) {
  callback(orvel::ds::SUCCESS);
}

namespace internal {

std::string ZvtStreamSubscribeBody(const std::string& authorized_entity,
                                   int64_t token_ttl_secs) {
  return "authorized_entity=" +
         PercentEscape(authorized_entity,
                       [](unsigned char byte) {
                         return !IsUnreservedFormByte(byte);
                       }) +
         "&ttl=" + std::to_string(token_ttl_secs);
}

std::string ZvtStreamAckBody(const std::string& token,
                             const std::string& message_id) {
  // Built in place: one allocation for the common body.
  constexpr std::string_view kHead = "{'token': '";
  constexpr std::string_view kMiddle = "',message_id: '";
  constexpr std::string_view kTail = "'}";
  std::string body;
  body.reserve(kHead.size() + token.size() + kMiddle.size() +
               message_id.size() + kTail.size());
  body.append(kHead);
  AppendSingleQuoted(token, &body);
  body.append(kMiddle);
  AppendSingleQuoted(message_id, &body);
  body.append(kTail);
  return body;
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

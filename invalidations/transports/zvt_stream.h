// The stream transport of the push channel.
//
//   std::unique_ptr<internal::QmxImplementation> transport = ZvtStream::Create(
//       options.qmx_authorized_entity, options.zvt_stream_base_uri,
//       options.qmx_token_ttl_secs, network_delegate, metrics_delegate,
//       http_client);
//
// It obtains a registration token with one form-encoded subscription request,
// holds the long-lived downstream request ("bind") whose reply is a sequence
// of length-prefixed JSON frames, acknowledges each message with a separate
// request, and has nothing to delete on a purge. Its authentication data is
// a token alone: no device credentials.
//
// Every exchange is a `RequestContext` and a delegate handed to the host's
// `HttpClient`; all state of a request lives in its delegate, so destroying
// the transport leaves requests in flight alone. The three service pointers
// must outlive every request.

#ifndef ZERIN_INVALIDATIONS_TRANSPORTS_ZVT_STREAM_H_
#define ZERIN_INVALIDATIONS_TRANSPORTS_ZVT_STREAM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/common/http_client.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/channel/qmx_implementation.h"
#include "invalidations/network_delegate.h"
#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {
namespace invalidations {

class ZvtStream : public internal::QmxImplementation {
 public:
  // Paths below the base address.
  static constexpr char kSubscribePath[] = "/zvt/connect/subscribe";
  static constexpr char kBindPath[] = "/zvt/connect/bind";
  static constexpr char kAckPath[] = "/zvt/connect/ack";

  // Copies the two strings and the number and keeps the three pointers.
  static std::unique_ptr<internal::QmxImplementation> Create(
      const std::string& authorized_entity, const std::string& stream_base_uri,
      int64_t token_ttl_secs, NetworkDelegate* network_delegate,
      MetricsDelegate* metrics_delegate, HttpClient* http_client);

  ZvtStream(const std::string& authorized_entity,
            const std::string& stream_base_uri, int64_t token_ttl_secs,
            NetworkDelegate* network_delegate,
            MetricsDelegate* metrics_delegate, HttpClient* http_client);
  ~ZvtStream() override = default;

  // True exactly when no credential field is set and the token value is not
  // empty; a token is reused at any age.
  bool CanReuseAuthData(const QmxAuthData& auth_data) override;

  // Subscribes for a token. Nothing of `partial_auth_data` is used.
  void Initialize(
      const QmxAuthData& partial_auth_data,
      std::function<void(orvel::ds::Status, const QmxAuthData&)> callback)
      override;

  // Opens the downstream request.
  void Connect(const QmxAuthData& auth_data,
               std::function<void(orvel::ds::Status)> on_connected,
               std::function<bool()> should_disconnect,
               MessageCallback on_message, std::function<void()> on_drain,
               std::function<void(orvel::ds::Status)> on_error) override;

  void Ack(const QmxAuthData& auth_data, const std::string& message_id,
           AckCallback callback, AckCancel cancel = nullptr) override;

  // Nothing to delete: `callback(SUCCESS)` before returning.
  void PurgeAuthData(const QmxAuthData& auth_data,
                     std::function<void(orvel::ds::Status)> callback) override;

 private:
  const std::string authorized_entity_;
  const std::string stream_base_uri_;
  const std::string ack_url_;  // Made once: every acknowledgement goes there.
  const int64_t token_ttl_secs_;
  NetworkDelegate* const network_delegate_;
  MetricsDelegate* const metrics_delegate_;
  HttpClient* const http_client_;
};

namespace internal {

// The token request's form body: "authorized_entity=<entity>&ttl=<ttl>",
// the entity form-encoded.
std::string ZvtStreamSubscribeBody(const std::string& authorized_entity,
                                   int64_t token_ttl_secs);

// The acknowledgement body "{'token': '<token>',message_id: '<id>'}", with
// quotes and backslashes in the two values escaped by a backslash.
std::string ZvtStreamAckBody(const std::string& token,
                             const std::string& message_id);

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_TRANSPORTS_ZVT_STREAM_H_

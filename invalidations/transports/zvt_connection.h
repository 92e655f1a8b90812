// The connection transport of the push channel.
//
//   std::unique_ptr<internal::QmxImplementation> transport =
//       ZvtConnection::Create(options.qmx_web_api_key, options.app_identifier,
//                             options.qmx_authorized_entity,
//                             options.zvt_connection_base_uri,
//                             options.device_checkin_base_uri,
//                             options.device_registration_base_uri,
//                             options.qmx_token_ttl_secs, network_delegate,
//                             metrics_delegate, http_client);
//
// Its authentication data has two halves: device credentials (client id,
// security token, version info), obtained by a device check-in when the
// caller does not hold all three, and a registration token, obtained by a
// form-encoded registration authorised with the credentials. The same
// registration with "&delete=1" deletes it on a purge. The downstream request
// is a long-lived GET whose body is one serialized `vandor::rpc::StreamBody`
// arriving over time; each of its `messages` entries is a serialized
// `ConnectDownstreamResponse` whose message goes to `on_message`. Bytes of
// the body that cannot be read as its fields end the stream at once, with
// GENERIC_ERROR. Each
// message is acknowledged with a serialized `AckRequest`.
//
// Every exchange is a `RequestContext` and a delegate handed to the host's
// `HttpClient`; the transport holds no handle on a request once it is sent.
// The check-in's continuation calls back into the transport to register, so
// the transport, like the three service pointers, must outlive the requests
// it sends.
//
// Values from the server and the host reach requests safely: form values are
// percent-encoded, and a request whose header value would hold a line break
// is not sent; the operation then reports INVALID_ARGUMENT.

#ifndef ZERIN_INVALIDATIONS_TRANSPORTS_ZVT_CONNECTION_H_
#define ZERIN_INVALIDATIONS_TRANSPORTS_ZVT_CONNECTION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"
#include "client/common/http_client.h"
#include "client/common/metrics_delegate.h"
#include "invalidations/channel/qmx_implementation.h"
#include "invalidations/network_delegate.h"
#include "zerin/client/proto/invalidations.pb.h"
#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {
namespace invalidations {

class ZvtConnection : public internal::QmxImplementation {
 public:
  // Paths below the base addresses.
  static constexpr char kCheckinPath[] = "/checkin";
  static constexpr char kRegisterPath[] = "/register";
  static constexpr char kConnectDownstreamPath[] =
      "/v1alpha1:connectDownstream";
  static constexpr char kAckPath[] = "/v1alpha1:ack";
  // The check-in request's body, exactly.
  static constexpr char kCheckinBody[] = "{'checkin': {}, 'version': 3}";
  // Longest idle time of the downstream request.
  static constexpr int32_t kDownstreamMaxIdleSeconds = 7200;

  // Copies the six strings, keeps the three pointers; the token lifetime is
  // `token_ttl_secs` seconds.
  static std::unique_ptr<internal::QmxImplementation> Create(
      const std::string& web_api_key, const std::string& app_identifier,
      const std::string& authorized_entity,
      const std::string& connection_base_uri,
      const std::string& checkin_base_uri,
      const std::string& registration_base_uri, int64_t token_ttl_secs,
      NetworkDelegate* network_delegate, MetricsDelegate* metrics_delegate,
      HttpClient* http_client);

  ZvtConnection(const std::string& web_api_key,
                const std::string& app_identifier,
                const std::string& authorized_entity,
                const std::string& connection_base_uri,
                const std::string& checkin_base_uri,
                const std::string& registration_base_uri,
                int64_t token_ttl_secs, NetworkDelegate* network_delegate,
                MetricsDelegate* metrics_delegate, HttpClient* http_client);
  ~ZvtConnection() override = default;

  // True when the three credential fields and the token value are set and
  // the token is younger than its lifetime (by the wall clock).
  bool CanReuseAuthData(const QmxAuthData& auth_data) override;

  // Checks the device in unless `partial_auth_data` holds all three
  // credential fields (partly set credentials are replaced), then registers.
  // `callback` receives the credentials used with every status, and the
  // token on SUCCESS. A registration refused with 401 or 403 reports
  // AUTH_ERROR, so that credentials the service has revoked get replaced; if
  // they came from this very check-in they are not passed on, which ends
  // the attempt instead of checking in again at once.
  void Initialize(const QmxAuthData& partial_auth_data,
                  std::function<void(orvel::ds::Status, const QmxAuthData&)>
                      callback) override;

  // Opens the downstream request (sent even for data `CanReuseAuthData`
  // refuses, after a soft assertion).
  void Connect(const QmxAuthData& auth_data,
               std::function<void(orvel::ds::Status)> on_connected,
               std::function<bool()> should_disconnect,
               MessageCallback on_message, std::function<void()> on_drain,
               std::function<void(orvel::ds::Status)> on_error) override;

  void Ack(const QmxAuthData& auth_data, const std::string& message_id,
           AckCallback callback, AckCancel cancel = nullptr) override;

  // Deletes the registration when `auth_data` holds all three credential
  // fields; otherwise `callback(SUCCESS)` before returning. A deletion
  // that the service answers other than 200 or 201 ends as
  // `internal::DeletionReplyStatus` says.
  void PurgeAuthData(const QmxAuthData& auth_data,
                     std::function<void(orvel::ds::Status)> callback) override;

 private:
  // Sends the registration (or, with `unregister`, its deletion) for
  // `credentials`. Returns false, without calling `callback`, when the
  // request was refused because a header value would hold a line break.
  bool Register(
      const QmxCredentials& credentials, bool unregister,
      std::function<void(orvel::ds::Status, const QmxToken&)> callback);

  // The headers of the downstream and acknowledgement requests, as made for
  // one set of credentials. Every acknowledgement of a stream sends the
  // same, and making and checking them for each would cost as much as the
  // rest of its request.
  struct ConnectionHeaders {
    // The credentials they were made for.
    std::string client_id;
    std::string security_token;
    std::string version_info;
    std::vector<std::pair<std::string, std::string>> headers;
    // No value holds a line break (see HeadersAreSendable).
    bool sendable = false;
  };

  // Sets the headers of a downstream or acknowledgement request for
  // `credentials`, made now unless they were made for them last. Returns
  // false, having logged why naming the request `name`, when they may not
  // be sent.
  bool AddConnectionHeaders(const QmxCredentials& credentials,
                            const char* name, RequestContext* request);

  const std::string web_api_key_;
  const std::string app_identifier_;
  const std::string sender_;
  const std::string connection_base_uri_;
  const std::string checkin_base_uri_;
  const std::string registration_base_uri_;
  const std::string ack_url_;  // Made once: every acknowledgement goes there.
  const int64_t token_lifetime_ms_;
  NetworkDelegate* const network_delegate_;
  MetricsDelegate* const metrics_delegate_;
  HttpClient* const http_client_;
  ConnectionHeaders connection_headers_;
};

namespace internal {

// The Authorization value of the downstream and acknowledgement requests:
// "checkin <client_id>:<security_token> <version_info>".
std::string MakeCheckinAuthorization(const QmxCredentials& credentials);

// The registration form: "&device=<client_id>&info=<version_info>&app=<app>
// &sender=<sender>&X-scope=*", then "&delete=1" when `unregister`; each
// value form-encoded.
std::string ZvtConnectionRegisterBody(const QmxCredentials& credentials,
                                      const std::string& app_identifier,
                                      const std::string& sender,
                                      bool unregister);

// Percent-encodes every byte of `value` except letters, digits and "-._~:".
std::string FormEncode(absl::string_view value);

// The token of a registration reply: the whole body must be "token="
// followed by at least one byte, none of them a line feed or carriage return.
bool ParseRegisterReply(absl::string_view body, std::string* token);

// How a deletion of the registration ends when the service answers it with
// `http_code`, neither 200 nor 201. The purge's caller retries every status
// but SUCCESS, CANCELLED and AUTH_ERROR, so a refusal that no repeat can
// change must end in one of those:
// - 404, 410: SUCCESS; the service holds no such registration, so there is
//   nothing to delete.
// - 408, 429: INVALID_ARGUMENT, retried: a repeat may pass.
// - any other 4xx: AUTH_ERROR; the service refuses the deletion for good
//   (401 and 403 refuse the credentials, the others the request), and
//   whether it still keeps the registration cannot be told.
// - 5xx and any other code: INVALID_ARGUMENT, retried.
orvel::ds::Status DeletionReplyStatus(int http_code);

// `body` with the value after each "token=" masked up to the end of its line.
std::string MaskRegisterReply(absl::string_view body);

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_TRANSPORTS_ZVT_CONNECTION_H_

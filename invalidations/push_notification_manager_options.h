// Configuration of the push notification manager, read once by its
// constructor.
//
//   zerin::invalidations::PushNotificationManagerOptions options;
//   options.app_identifier = "com.example.app";
//   options.exponential_backoff_start_ms = 200;      // no default: set all
//   options.exponential_backoff_limit_ms = 3600000;  // three backoff fields
//   options.exponential_backoff_multiplier = 2;
//
// The default service addresses are placeholders under the reserved
// ".invalid" domain: a deployment sets the real origins (scheme and host, no
// path, no trailing slash).

#ifndef ZERIN_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_OPTIONS_H_
#define ZERIN_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_OPTIONS_H_

#include <cstdint>
#include <string>

#include "zerin/client/proto/invalidations.pb.h"

namespace zerin {
namespace invalidations {

struct PushNotificationManagerOptions {
  // Push transport; 0 also selects the stream transport.
  QmxImplementationType qmx_implementation_type = ZVT_STREAM;
  // API key of the connection transport.
  std::string qmx_web_api_key;
  // Application identifier of the connection transport's registration.
  std::string app_identifier;
  // Sender identity (12 decimal digits). Not settable from Python.
  std::string qmx_authorized_entity = "123456789012";
  // Origin of the stream transport's service.
  std::string zvt_stream_base_uri = "https://stream.push.invalid";
  // Origin of the connection transport's service.
  std::string zvt_connection_base_uri = "https://connection.push.invalid";
  // Origin of the device provisioning service.
  std::string device_checkin_base_uri = "https://checkin.push.invalid";
  // Origin of the token registration service.
  std::string device_registration_base_uri =
      "https://registration.push.invalid";
  // Token lifetime in seconds (seven days).
  int64_t qmx_token_ttl_secs = 604800;
  // Origin of the per-user topic subscription service.
  std::string velko_base_uri = "https://topics.push.invalid";
  // Retry backoff; no defaults: the host must set all three.
  int64_t exponential_backoff_start_ms = 0;
  int64_t exponential_backoff_limit_ms = 0;
  int64_t exponential_backoff_multiplier = 0;
};

}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_PUSH_NOTIFICATION_MANAGER_OPTIONS_H_

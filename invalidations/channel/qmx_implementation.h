// The push channel's authentication record and the abstract push transport.
//
//   QmxAuthData auth_data;                        // empty: five empty values
//   if (transport->CanReuseAuthData(stored)) {
//     transport->Connect(stored, on_connected, should_disconnect, on_message,
//                        on_drain, on_error);
//   } else {
//     transport->Initialize(stored, [](Status status, const QmxAuthData& d) {
//       ...
//     });
//   }
//
// A transport issues its requests through the host's `HttpClient` and calls
// back only from the host's events on those requests' delegates; it keeps no
// handle on a request once it is sent.

#ifndef ZERIN_INVALIDATIONS_CHANNEL_QMX_IMPLEMENTATION_H_
#define ZERIN_INVALIDATIONS_CHANNEL_QMX_IMPLEMENTATION_H_

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "json/value.h"
#include "zerin/client/proto/invalidations.pb.h"
#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {
namespace invalidations {

// Device credentials (empty for the stream transport) and the registration
// token. Copied by value into every closure that needs it; the host keeps it
// between runs.
struct QmxAuthData {
  QmxCredentials credentials;
  QmxToken token;
};

// Compares the five values (client_id, security_token, version_info, token
// value, creation_time_ms); presence is not compared, so an absent string
// equals an empty one and an absent creation time equals 0.
bool operator==(const QmxAuthData& a, const QmxAuthData& b);
bool operator!=(const QmxAuthData& a, const QmxAuthData& b);

namespace internal {

// The push transport. The state machine calls it one call at a time.
class QmxImplementation {
 public:
  // Called for each data message of the stream: its identifier, its topic
  // and its payload. None of them is checked for being non-empty.
  using MessageCallback =
      std::function<void(const std::string& message_id,
                         const std::string& topic, const Json::Value& data)>;

  virtual ~QmxImplementation() = default;

  // Whether `auth_data` can be used as it is for `Connect` and `Ack`.
  // Answered at once.
  virtual bool CanReuseAuthData(const QmxAuthData& auth_data) = 0;

  // Obtains authentication data that `CanReuseAuthData` accepts, starting
  // from data it refuses. Calls `callback` exactly once: SUCCESS with the new
  // data, or a failure status with whatever part of it was obtained.
  //
  // AUTH_ERROR comes with the part worth trying again: empty data when the
  // service refused what this call obtained afresh (a new registration, or
  // credentials issued by this call's own check-in). Its caller takes
  // AUTH_ERROR with empty data as final, and registers afresh after one
  // with data: a transport that handed back what was just refused would be
  // asked again and again.
  virtual void Initialize(
      const QmxAuthData& partial_auth_data,
      std::function<void(orvel::ds::Status, const QmxAuthData&)> callback) = 0;

  // Issues the one downstream request. `on_connected` runs at most once,
  // when the response code arrives, with the mapped code; `should_disconnect`
  // answers the host's cancellation polls; `on_message` runs per data
  // message; at the end exactly one of `on_drain` (clean end) or
  // `on_error(status)` runs, and nothing after it.
  virtual void Connect(const QmxAuthData& auth_data,
                       std::function<void(orvel::ds::Status)> on_connected,
                       std::function<bool()> should_disconnect,
                       MessageCallback on_message,
                       std::function<void()> on_drain,
                       std::function<void(orvel::ds::Status)> on_error) = 0;

  // How an acknowledgement's exchange ended, which decides whether the
  // service may still send its message again.
  enum class AckExchange {
    kAnswered,    // A whole response came: SUCCESS for 200, else a refusal.
    kUnanswered,  // Sent, and no whole response came (timeout, cut, abort):
                  // the service may have taken it.
    kNotSent,     // Never sent: the service still keeps the message.
    kWithheld,    // Never sent, as its data is spent (purged, or refused as
                  // unauthorized): the service keeps the message for data
                  // no request carries again (internal::SpentDataGuard).
  };
  using AckCallback =
      std::function<void(orvel::ds::Status status, AckExchange exchange)>;

  // Set by the caller to have the host abort an acknowledgement out (its
  // request's `ShouldCancelRequest` answers true from then on); it then
  // completes as an abort does, unanswered. Read on any thread the host
  // polls from.
  using AckCancel = std::shared_ptr<const std::atomic<bool>>;

  // Acknowledges one message; `callback` runs exactly once with the result.
  virtual void Ack(const QmxAuthData& auth_data, const std::string& message_id,
                   AckCallback callback, AckCancel cancel = nullptr) = 0;

  // Deletes the registration `auth_data` stands for, where the transport has
  // one; `callback` runs exactly once, possibly before this returns.
  virtual void PurgeAuthData(
      const QmxAuthData& auth_data,
      std::function<void(orvel::ds::Status)> callback) = 0;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_CHANNEL_QMX_IMPLEMENTATION_H_

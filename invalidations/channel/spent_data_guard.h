// SpentDataGuard: the push transport as the channel uses it, and the one
// place where every request of the channel (registration, stream,
// acknowledgement, deletion) takes its authentication data, and where what
// is spent is recorded.
//
//   internal::SpentDataGuard transport(ZvtStream::Create(...));
//   transport.PurgeAsked(purged);         // spends it at once
//   transport.Ack(purged, id, callback);  // not sent: kWithheld
//   if (transport.spent().Contains(data)) { ... }
//
// Data is spent by a purge as it is asked (PurgeAsked), and by the
// service's refusal of it as unauthorized (AUTH_ERROR: any 4xx but 400 and
// 429), which the guard reads in each answer before the channel acts on it:
// a registration refused spends its device, a stream's response code or an
// acknowledgement's answer its token. The registration's and the stream's
// answers pass through the guard on their way to the channel; an
// acknowledgement's, made for every message, reaches the channel as the
// transport gives it (a wrapper would cost an allocation per message), and
// the channel hands it to AckAnswered first thing. From then on no request
// carries that data (README, "Spent data"), and the service sends nothing
// it keeps for it again: the channel hands on what it read on it (see
// Delivery).
//
// | request         | with spent data                                     |
// |-----------------|-----------------------------------------------------|
// | registration    | goes out without it: a device checks in afresh      |
// | stream          | not sent: it ends AUTH_ERROR inside `Connect`,      |
// |                 | without a response code                             |
// | acknowledgement | not sent: AUTH_ERROR, AckExchange::kWithheld, inside |
// |                 | `Ack` (its message is handed on)                    |
// | deletion        | sent: it is the purge that spent the data (a later  |
// |                 | purge of the same data sends its own); not sent, for|
// |                 | a device the service refused: AUTH_ERROR, as the    |
// |                 | service would answer, inside `PurgeAuthData`        |
//
// A stream or an acknowledgement whose data the transport cannot use as it
// is (`CanReuseAuthData`: an expired token) is not sent either: AUTH_ERROR,
// the acknowledgement AckExchange::kNotSent. Spent data is judged first:
// what the service keeps for it never comes again, and is handed on.

#ifndef ZERIN_INVALIDATIONS_CHANNEL_SPENT_DATA_GUARD_H_
#define ZERIN_INVALIDATIONS_CHANNEL_SPENT_DATA_GUARD_H_

#include <functional>
#include <memory>
#include <string>

#include "invalidations/channel/qmx_implementation.h"
#include "invalidations/internal/spent_auth_data.h"
#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {
namespace invalidations {
namespace internal {

class SpentDataGuard final : public QmxImplementation {
 public:
  explicit SpentDataGuard(std::unique_ptr<QmxImplementation> transport)
      : transport_(std::move(transport)) {}

  // What is spent.
  const SpentAuthData& spent() const { return spent_; }
  // A purge of `auth_data` was asked: spent from now on, before its
  // deletion goes out (which carries it all the same).
  void PurgeAsked(const QmxAuthData& auth_data) {
    spent_.AddRegistration(auth_data);
  }
  // An acknowledgement carrying `auth_data` ended so: a refusal as
  // unauthorized of one that went out spends its token. Called with every
  // answer of `Ack`, before anything else is made of it.
  void AckAnswered(const QmxAuthData& auth_data, orvel::ds::Status status,
                   AckExchange exchange);

  // The transport's own answer.
  bool CanReuseAuthData(const QmxAuthData& auth_data) override {
    return transport_->CanReuseAuthData(auth_data);
  }
  void Initialize(
      const QmxAuthData& partial_auth_data,
      std::function<void(orvel::ds::Status, const QmxAuthData&)> callback)
      override;
  void Connect(const QmxAuthData& auth_data,
               std::function<void(orvel::ds::Status)> on_connected,
               std::function<bool()> should_disconnect,
               MessageCallback on_message, std::function<void()> on_drain,
               std::function<void(orvel::ds::Status)> on_error) override;
  void Ack(const QmxAuthData& auth_data, const std::string& message_id,
           AckCallback callback, AckCancel cancel = nullptr) override;
  void PurgeAuthData(const QmxAuthData& auth_data,
                     std::function<void(orvel::ds::Status)> callback) override;

 private:
  const std::unique_ptr<QmxImplementation> transport_;
  SpentAuthData spent_;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_CHANNEL_SPENT_DATA_GUARD_H_

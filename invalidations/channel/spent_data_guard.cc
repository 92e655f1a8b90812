#include "invalidations/channel/spent_data_guard.h"

#include <utility>

#include "client/base/logging.h"

namespace zerin {
namespace invalidations {
namespace internal {

using orvel::ds::AUTH_ERROR;

void SpentDataGuard::Initialize(
    const QmxAuthData& partial_auth_data,
    std::function<void(orvel::ds::Status, const QmxAuthData&)> callback) {
  // A refusal spends the device the registration carried, whoever hears
  // of it. Not a fresh one refused at once: the transport hands back
  // nothing then.
  auto heard = [this, callback = std::move(callback)](
                   orvel::ds::Status status, const QmxAuthData& auth_data) {
    if (status == AUTH_ERROR && auth_data != QmxAuthData()) {
      spent_.AddRefusedRegistration(auth_data);
    }
    callback(status, auth_data);
  };
  if (spent_.Contains(partial_auth_data)) {
    ZERIN_LOG_INFO("QMX registers afresh without the auth data: it is spent");
    transport_->Initialize(QmxAuthData(), std::move(heard));
    return;
  }
  transport_->Initialize(partial_auth_data, std::move(heard));
}

void SpentDataGuard::Connect(
    const QmxAuthData& auth_data,
    std::function<void(orvel::ds::Status)> on_connected,
    std::function<bool()> should_disconnect, MessageCallback on_message,
    std::function<void()> on_drain,
    std::function<void(orvel::ds::Status)> on_error) {
  if (spent_.Contains(auth_data)) {
    ZERIN_LOG_ERROR("QMX connect failure: auth data is spent");
    on_error(AUTH_ERROR);
    return;
  }
  if (!transport_->CanReuseAuthData(auth_data)) {
    ZERIN_LOG_ERROR("QMX connect failure: auth data is not valid");
    on_error(AUTH_ERROR);
    return;
  }
  // A refusal's code spends the token the stream carried, from now on,
  // whether the channel still follows the stream or not.
  auto heard = [this, token = auth_data.token.value(),
                on_connected = std::move(on_connected)](
                   orvel::ds::Status status) {
    if (status == AUTH_ERROR) spent_.AddToken(token);
    on_connected(status);
  };
  transport_->Connect(auth_data, std::move(heard), std::move(should_disconnect),
                      std::move(on_message), std::move(on_drain),
                      std::move(on_error));
}

void SpentDataGuard::Ack(const QmxAuthData& auth_data,
                         const std::string& message_id, AckCallback callback,
                         AckCancel cancel) {
  if (spent_.Contains(auth_data)) {
    ZERIN_LOG_INFO("QMX ack not sent: auth data is spent");
    callback(AUTH_ERROR, AckExchange::kWithheld);
    return;
  }
  if (!transport_->CanReuseAuthData(auth_data)) {
    ZERIN_LOG_ERROR("QMX ack failure: auth data is not valid");
    callback(AUTH_ERROR, AckExchange::kNotSent);
    return;
  }
  transport_->Ack(auth_data, message_id, std::move(callback),
                  std::move(cancel));
}

void SpentDataGuard::AckAnswered(const QmxAuthData& auth_data,
                                 orvel::ds::Status status,
                                 AckExchange exchange) {
  // A refusal as unauthorized of one that went out spends its token,
  // whatever the channel makes of it.
  if (status == AUTH_ERROR && (exchange == AckExchange::kAnswered ||
                               exchange == AckExchange::kUnanswered)) {
    spent_.AddToken(auth_data.token.value());
  }
}

void SpentDataGuard::PurgeAuthData(
    const QmxAuthData& auth_data,
    std::function<void(orvel::ds::Status)> callback) {
  if (spent_.DeviceRefused(auth_data)) {
    ZERIN_LOG_ERROR(
        "QMX deletion not sent: the service refused the device's "
        "registration");
    callback(AUTH_ERROR);
    return;
  }
  transport_->PurgeAuthData(auth_data, std::move(callback));
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#ifndef ZERIN_INVALIDATIONS_TESTING_FAKE_QMX_IMPLEMENTATION_H_
#define ZERIN_INVALIDATIONS_TESTING_FAKE_QMX_IMPLEMENTATION_H_

// FakeQmxImplementation: a scripted push transport for state-machine tests.
//
// Every call is recorded with its continuations; nothing completes until the
// test says so (unless an automatic answer is set for acknowledgements or
// purges). Completing a call runs its continuation, which may re-enter the
// state machine and record further calls.
//
//   auto transport = std::make_unique<FakeQmxImplementation>();
//   FakeQmxImplementation* fake = transport.get();
//   QMX qmx(ZVT_STREAM, std::move(transport), ...);
//   qmx.Connect(FakeQmxImplementation::AuthData("t1"), on_connection,
//               handler);
//   fake->Connected(0, orvel::ds::SUCCESS);
//   fake->Message(0, "m1", "/topics/a", R"({"version": "41"})");
//   fake->CompleteAck(0, orvel::ds::SUCCESS);
//
// Authentication data is reusable when its token value is not empty (a test
// may replace `can_reuse`).

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "invalidations/channel/qmx_implementation.h"
#include "json/value.h"

namespace zerin {
namespace invalidations {

class FakeQmxImplementation : public internal::QmxImplementation {
 public:
  using Status = orvel::ds::Status;

  struct InitializeCall {
    QmxAuthData partial_auth_data;
    std::function<void(Status, const QmxAuthData&)> callback;
  };
  struct ConnectCall {
    QmxAuthData auth_data;
    std::function<void(Status)> on_connected;
    std::function<bool()> should_disconnect;
    MessageCallback on_message;
    std::function<void()> on_drain;
    std::function<void(Status)> on_error;
  };
  struct AckCall {
    QmxAuthData auth_data;
    std::string message_id;
    AckCallback callback;
    AckCancel cancel;  // Null when the caller can never cancel it.
    // Whether the caller has asked the host to abort it.
    bool cancelled() const { return cancel != nullptr && cancel->load(); }
  };
  struct PurgeCall {
    QmxAuthData auth_data;
    std::function<void(Status)> callback;
  };

  // Authentication data with the given token value (reusable unless empty).
  static QmxAuthData AuthData(const std::string& token_value);

  bool CanReuseAuthData(const QmxAuthData& auth_data) override;
  void Initialize(const QmxAuthData& partial_auth_data,
                  std::function<void(Status, const QmxAuthData&)> callback)
      override;
  void Connect(const QmxAuthData& auth_data,
               std::function<void(Status)> on_connected,
               std::function<bool()> should_disconnect,
               MessageCallback on_message, std::function<void()> on_drain,
               std::function<void(Status)> on_error) override;
  void Ack(const QmxAuthData& auth_data, const std::string& message_id,
           AckCallback callback, AckCancel cancel = nullptr) override;
  void PurgeAuthData(const QmxAuthData& auth_data,
                     std::function<void(Status)> callback) override;

  // Recorded calls, oldest first. References stay valid while further calls
  // are recorded.
  const std::deque<InitializeCall>& initialize_calls() const {
    return initialize_calls_;
  }
  const std::deque<ConnectCall>& connect_calls() const {
    return connect_calls_;
  }
  const std::deque<AckCall>& ack_calls() const { return ack_calls_; }
  const std::deque<PurgeCall>& purge_calls() const { return purge_calls_; }
  const ConnectCall& connect(size_t i) const { return connect_calls_.at(i); }

  // Completions. Each runs a copy of the recorded continuation, so the
  // record may be reused or extended meanwhile.
  void CompleteInitialize(size_t i, Status status,
                          const QmxAuthData& auth_data);
  void Connected(size_t i, Status status);
  // Delivers one message on stream `i`; `data_json` is parsed as JSON (an
  // empty text gives null).
  void Message(size_t i, const std::string& message_id,
               const std::string& topic, const std::string& data_json);
  void Drain(size_t i);
  void Error(size_t i, Status status);
  bool ShouldDisconnect(size_t i) const;
  // Completes acknowledgement `i`: answered by the service unless
  // `exchange` says otherwise.
  void CompleteAck(size_t i, Status status,
                   AckExchange exchange = AckExchange::kAnswered);
  void CompletePurge(size_t i, Status status);

  // When set, Ack (answered) or PurgeAuthData completes inside the call
  // with this status.
  std::optional<Status> ack_answer;
  std::optional<Status> purge_answer;
  std::function<bool(const QmxAuthData&)> can_reuse =
      [](const QmxAuthData& auth_data) {
        return !auth_data.token.value().empty();
      };

 private:
  std::deque<InitializeCall> initialize_calls_;
  std::deque<ConnectCall> connect_calls_;
  std::deque<AckCall> ack_calls_;
  std::deque<PurgeCall> purge_calls_;
};

}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_TESTING_FAKE_QMX_IMPLEMENTATION_H_

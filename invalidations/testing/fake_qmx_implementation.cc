/*
 * Records each transport call from the state machine in its own deque and completes it only when a
 * test names that call by index. Every completion looks up its record with at(), copies the stored
 * continuation and runs the copy. ShouldDisconnect is the exception: it calls the stored predicate
 * directly. Ack and PurgeAuthData can also answer inside the call when ack_answer or purge_answer
 * is set. Message converts the test's text into a Json::Value before delivering it.
 */
#include "invalidations/testing/fake_qmx_implementation.h"

#include <sstream>
#include <utility>

#include "json/reader.h"

namespace zerin {
namespace invalidations {

QmxAuthData FakeQmxImplementation::AuthData(const std::string& token_value) {
  QmxAuthData auth_data;
  auth_data.token.set_value(token_value);
  // Only the token value differs between results; every call gets the same creation time.
  auth_data.token.set_creation_time_ms(1000);
  return auth_data;
}

bool FakeQmxImplementation::CanReuseAuthData(const QmxAuthData& auth_data) {
  // Reads can_reuse at call time, so a test that replaces it changes every later check.
  return can_reuse(auth_data);
}

void FakeQmxImplementation::Initialize(
    const QmxAuthData& partial_auth_data,
    std::function<void(Status, const QmxAuthData&)> callback) {
  // Nothing answers here: the callback waits in the record until CompleteInitialize(i) runs it.
  initialize_calls_.push_back({partial_auth_data, std::move(callback)});
}

void FakeQmxImplementation::Connect(const QmxAuthData& auth_data,
                                    std::function<void(Status)> on_connected,
                                    std::function<bool()> should_disconnect,
                                    MessageCallback on_message,
                                    std::function<void()> on_drain,
                                    std::function<void(Status)> on_error) {
  connect_calls_.push_back({auth_data, std::move(on_connected),
                            std::move(should_disconnect),
                            std::move(on_message), std::move(on_drain),
                            std::move(on_error)});
}

void FakeQmxImplementation::Ack(const QmxAuthData& auth_data,
                                const std::string& message_id,
                                AckCallback callback, AckCancel cancel) {
  // The callback is copied, not moved, because the next line may still call it; cancel is kept so
  // a test can read cancelled().
  ack_calls_.push_back({auth_data, message_id, callback, std::move(cancel)});
  // With ack_answer set, the call completes as answered before Ack returns, and its record stays
  // for inspection.
  if (ack_answer) callback(*ack_answer, AckExchange::kAnswered);
}

void FakeQmxImplementation::PurgeAuthData(
    const QmxAuthData& auth_data, std::function<void(Status)> callback) {
  purge_calls_.push_back({auth_data, callback});
  // With purge_answer set, the purge completes before PurgeAuthData returns.
  if (purge_answer) callback(*purge_answer);
}

void FakeQmxImplementation::CompleteInitialize(size_t i, Status status,
                                               const QmxAuthData& auth_data) {
  // A copy, so the callback may record further calls while it runs; at() throws std::out_of_range
  // for an index not yet recorded.
  auto callback = initialize_calls_.at(i).callback;
  callback(status, auth_data);
}

void FakeQmxImplementation::Connected(size_t i, Status status) {
  auto callback = connect_calls_.at(i).on_connected;
  callback(status);
}

void FakeQmxImplementation::Message(size_t i, const std::string& message_id,
                                    const std::string& topic,
                                    const std::string& data_json) {
  Json::Value data;
  // Empty text skips parsing and leaves data null.
  if (!data_json.empty()) {
    std::istringstream stream(data_json);
    std::string errors;
    Json::CharReaderBuilder builder;
    if (!Json::parseFromStream(builder, stream, &data, &errors)) {
      // For example, abc fails to parse and arrives as the JSON string "abc".
      data = Json::Value(data_json);  // Not JSON: delivered as a string.
    }
  }
  auto callback = connect_calls_.at(i).on_message;
  callback(message_id, topic, data);
}

void FakeQmxImplementation::Drain(size_t i) {
  auto callback = connect_calls_.at(i).on_drain;
  callback();
}

void FakeQmxImplementation::Error(size_t i, Status status) {
  auto callback = connect_calls_.at(i).on_error;
  callback(status);
}

bool FakeQmxImplementation::ShouldDisconnect(size_t i) const {
  // Throws for an unknown index, like the completions.
  return connect_calls_.at(i).should_disconnect();
}

void FakeQmxImplementation::CompleteAck(size_t i, Status status,
                                        AckExchange exchange) {
  auto callback = ack_calls_.at(i).callback;
  callback(status, exchange);
}

void FakeQmxImplementation::CompletePurge(size_t i, Status status) {
  auto callback = purge_calls_.at(i).callback;
  callback(status);
}

}  // namespace invalidations
}  // namespace zerin

// FakeNetworkDelegate: a host connectivity delegate for tests.
//
//   FakeNetworkDelegate network;               // online, no listener
//   PushNotificationManager manager(options, &network, ...);
//   network.SetOnline(false);                  // tells every listener
//   EXPECT_THAT(network.http_errors(),
//               ElementsAre(HttpError{ZVT_STREAM, 401}));
//
// Like a real host, it calls a listener once at once (with the present
// connectivity) when it is registered, and again on every change made with
// `SetOnline`. It records every `RecordQuaselHttpError`.

#ifndef ZERIN_INVALIDATIONS_TESTING_FAKE_NETWORK_DELEGATE_H_
#define ZERIN_INVALIDATIONS_TESTING_FAKE_NETWORK_DELEGATE_H_

#include <functional>
#include <ostream>
#include <vector>

#include "invalidations/network_delegate.h"
#include "zerin/client/proto/invalidations.pb.h"

namespace zerin {
namespace testing {

class FakeNetworkDelegate : public invalidations::NetworkDelegate {
 public:
  struct HttpError {
    QmxImplementationType type;
    int http_code;
    bool operator==(const HttpError& other) const {
      return type == other.type && http_code == other.http_code;
    }
  };

  explicit FakeNetworkDelegate(bool online = true) : online_(online) {}

  bool IsOnline() override {
    ++is_online_calls_;
    return online_;
  }
  void RecordQuaselHttpError(QmxImplementationType type,
                             int http_code) override {
    http_errors_.push_back({type, http_code});
  }
  void ListenForNetworkStatusChange(
      const std::function<void(bool online)>& callback) override;

  // Changes the connectivity and calls every listener with it (also when it
  // did not change, so a test can repeat a report).
  void SetOnline(bool online);

  bool online() const { return online_; }
  int is_online_calls() const { return is_online_calls_; }
  size_t listener_count() const { return listeners_.size(); }
  const std::vector<HttpError>& http_errors() const { return http_errors_; }
  void clear_http_errors() { http_errors_.clear(); }

 private:
  bool online_;
  int is_online_calls_ = 0;
  std::vector<std::function<void(bool)>> listeners_;
  std::vector<HttpError> http_errors_;
};

inline std::ostream& operator<<(std::ostream& out,
                                const FakeNetworkDelegate::HttpError& error) {
  return out << "{" << QmxImplementationType_Name(error.type) << ", "
             << error.http_code << "}";
}

}  // namespace testing
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_TESTING_FAKE_NETWORK_DELEGATE_H_

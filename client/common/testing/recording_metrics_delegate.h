// A metrics delegate that keeps the assertion reports it receives.
//
//   zerin::testing::RecordingMetricsDelegate metrics;
//   PushNotificationManager manager(options, &network, &metrics, ...);
//   ASSERT_EQ(metrics.assertions().size(), 1u);
//   EXPECT_EQ(metrics.assertions()[0].ToString(),
//             "push_notification_manager.cc:98:PushNotificationManager");
//
// Thread-safe. `set_on_assertion` runs a hook inside `RecordAssertion` (for
// checking what has or has not happened yet at that moment).

#ifndef ZERIN_CLIENT_COMMON_TESTING_RECORDING_METRICS_DELEGATE_H_
#define ZERIN_CLIENT_COMMON_TESTING_RECORDING_METRICS_DELEGATE_H_

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/base/location.h"
#include "client/common/metrics_delegate.h"

namespace zerin {
namespace testing {

class RecordingMetricsDelegate : public MetricsDelegate {
 public:
  void RecordAssertion(const Location& location) override;

  // Copies of the reported sites, in order.
  std::vector<Location> assertions() const;
  // `Location::ToString` of each reported site, in order.
  std::vector<std::string> assertion_sites() const;
  size_t assertion_count() const;
  void Clear();

  void set_on_assertion(std::function<void(const Location&)> hook);

 private:
  mutable std::mutex mutex_;
  std::vector<Location> assertions_;
  std::function<void(const Location&)> on_assertion_;
};

}  // namespace testing
}  // namespace zerin

#endif  // ZERIN_CLIENT_COMMON_TESTING_RECORDING_METRICS_DELEGATE_H_

/*
 * Test delegate that records every reported assertion `Location` under a mutex and can run an
 * optional hook after each report. Its readers return copies taken under the lock.
 */
#include "client/common/testing/recording_metrics_delegate.h"

#include <utility>

namespace zerin {
namespace testing {

void RecordingMetricsDelegate::RecordAssertion(const Location& location) {
  std::function<void(const Location&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    assertions_.push_back(location);
    // The hook is copied under the lock and called outside it, so it can call back into this
    // `std::mutex`-guarded object without deadlocking.
    hook = on_assertion_;
  }
  if (hook) hook(location);
}

std::vector<Location> RecordingMetricsDelegate::assertions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, so the caller holds no lock while reading it.
  return assertions_;
}

std::vector<std::string> RecordingMetricsDelegate::assertion_sites() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> sites;
  for (const Location& location : assertions_) {
    sites.push_back(location.ToString());
  }
  return sites;
}

size_t RecordingMetricsDelegate::assertion_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return assertions_.size();
}

void RecordingMetricsDelegate::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clears the records but keeps the hook.
  assertions_.clear();
}

void RecordingMetricsDelegate::set_on_assertion(
    std::function<void(const Location&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_assertion_ = std::move(hook);
}

}  // namespace testing
}  // namespace zerin

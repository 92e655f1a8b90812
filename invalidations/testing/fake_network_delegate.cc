#include "invalidations/testing/fake_network_delegate.h"

namespace zerin {
namespace testing {

void FakeNetworkDelegate::ListenForNetworkStatusChange(
    const std::function<void(bool online)>& callback) {
  listeners_.push_back(callback);
  // Copy: the listener may register another one while it runs.
  std::function<void(bool)> listener = listeners_.back();
  listener(online_);
}

void FakeNetworkDelegate::SetOnline(bool online) {
  online_ = online;
  // Index loop: a listener may register another one while it runs.
  for (size_t i = 0; i < listeners_.size(); ++i) {
    std::function<void(bool)> listener = listeners_[i];
    listener(online);
  }
}

}  // namespace testing
}  // namespace zerin

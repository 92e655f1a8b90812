#include "invalidations/network_change_notifier.h"

#include <utility>

namespace zerin {

NetworkChangeNotifier::~NetworkChangeNotifier() {
  listeners_.clear();
  deferred_closures_.clear();
}

void NetworkChangeNotifier::OnNetworkStatusChange(bool online) {
  state_ = online ? kOnline : kOffline;
  if (online) {
    // Taken out first: a closure may call RunWhenOnline (which now runs at
    // once) or report again, and must not see the list it is part of.
    std::vector<Closure> closures = std::move(deferred_closures_);
    deferred_closures_.clear();
    for (Closure& closure : closures) closure();
  }

  std::vector<Listener> listeners = std::move(listeners_);
  listeners_.clear();
  for (Listener& listener : listeners) listener(online);
  // Listeners added during the calls stay in front of the earlier ones.
  if (listeners_.empty()) {
    listeners_ = std::move(listeners);
  } else {
    listeners_.insert(listeners_.end(),
                      std::make_move_iterator(listeners.begin()),
                      std::make_move_iterator(listeners.end()));
  }
}

void NetworkChangeNotifier::RunWhenOnline(Closure closure) {
  if (state_ == kOffline) {
    deferred_closures_.push_back(std::move(closure));
    return;
  }
  closure();
}

void NetworkChangeNotifier::AddListener(Listener listener) {
  listeners_.push_back(std::move(listener));
}

void NetworkChangeNotifier::Clear() {
  deferred_closures_.clear();
  listeners_.clear();
}

}  // namespace zerin

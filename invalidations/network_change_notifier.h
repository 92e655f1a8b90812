#ifndef ZERIN_INVALIDATIONS_NETWORK_CHANGE_NOTIFIER_H_
#define ZERIN_INVALIDATIONS_NETWORK_CHANGE_NOTIFIER_H_

// NetworkChangeNotifier remembers the connectivity the host last reported and
// holds work that has to wait for the network.
//
// Usage:
//
//   NetworkChangeNotifier notifier;
//   network_delegate->ListenForNetworkStatusChange(
//       [&notifier](bool online) { notifier.OnNetworkStatusChange(online); });
//   ...
//   if (!notifier.IsNotOffline()) {
//     notifier.RunWhenOnline([this] { Retry(); });  // Runs at the next online
//   }                                               // report.
//
// Before the first report the connectivity is unknown, which counts as "not
// offline": `RunWhenOnline` then runs its closure at once. Every report is
// handled in full, even one equal to the previous report.
//
// Not thread-safe: the owner delivers reports and calls one at a time.

#include <functional>
#include <vector>

namespace zerin {

class NetworkChangeNotifier {
 public:
  enum State : int {
    kUnknown = 0,  // Nothing reported yet.
    kOffline = 1,  // The last report said offline.
    kOnline = 2,   // The last report said online.
  };

  using Closure = std::function<void()>;
  using Listener = std::function<void(bool online)>;

  NetworkChangeNotifier() = default;
  NetworkChangeNotifier(const NetworkChangeNotifier&) = delete;
  NetworkChangeNotifier& operator=(const NetworkChangeNotifier&) = delete;
  // Destroys the listeners, then the deferred closures; runs none of them.
  ~NetworkChangeNotifier();

  // Records one connectivity report. An online report first runs every
  // deferred closure, oldest first; then every report reaches every listener.
  // An exception from a closure or listener propagates to the caller; the
  // closures and listeners taken out for that report and not yet called are
  // dropped. No closure or listener destroys the notifier: its owner, the
  // push manager, is never destroyed inside its own work.
  void OnNetworkStatusChange(bool online);

  // True unless the last report said offline (an unknown state counts as not
  // offline).
  bool IsNotOffline() const { return state_ != kOffline; }

  // Runs `closure` now unless the network is known to be offline; otherwise
  // keeps it until the next online report.
  void RunWhenOnline(Closure closure);

  // Adds a listener told of every later report. A listener added while a
  // report is being delivered is first called at the next report, and from
  // then on before the listeners that were present earlier.
  void AddListener(Listener listener);

  // Destroys every deferred closure and every listener without running them;
  // the remembered state stays.
  void Clear();

  State state() const { return state_; }

 private:
  State state_ = kUnknown;
  std::vector<Closure> deferred_closures_;  // Oldest first.
  std::vector<Listener> listeners_;
};

}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_NETWORK_CHANGE_NOTIFIER_H_

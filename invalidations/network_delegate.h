// The host's connectivity interface.
//
// The push notification manager asks `IsOnline` once when it is built, then
// registers its listener with `ListenForNetworkStatusChange`. The host keeps
// its own copy of the listener, calls it once at once with the present
// connectivity and again on every change, and stops calling it before the
// manager is destroyed. `RecordQuaselHttpError` hears of every HTTP response
// code other than 200 that the push status mapping sees.
//
// None of the methods may throw (python/host_calls.h: how the bindings keep
// a Python host to that).

#ifndef ZERIN_INVALIDATIONS_NETWORK_DELEGATE_H_
#define ZERIN_INVALIDATIONS_NETWORK_DELEGATE_H_

#include <functional>

#include "zerin/client/proto/invalidations.pb.h"

namespace zerin {
namespace invalidations {

class NetworkDelegate {
 public:
  virtual ~NetworkDelegate() = default;

  virtual bool IsOnline() = 0;

  virtual void RecordQuaselHttpError(
      QmxImplementationType qmx_implementation_type, int http_code) = 0;

  virtual void ListenForNetworkStatusChange(
      const std::function<void(bool online)>& callback) = 0;
};

}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_NETWORK_DELEGATE_H_

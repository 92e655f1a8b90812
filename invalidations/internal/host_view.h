// HostView: what the host believes of the push manager's stream, and the one
// poster of the host's connection callback.
//
//   HostView view(&on_connection_callback, &host_queue);
//   view.Tell(HostView::News::kOpened, SUCCESS, auth_data);  // posts SUCCESS
//   view.Tell(HostView::News::kReopened, SUCCESS, auth_data);  // no news
//   view.Forget();  // the host replaced the chain itself

#ifndef ZERIN_INVALIDATIONS_INTERNAL_HOST_VIEW_H_
#define ZERIN_INVALIDATIONS_INTERNAL_HOST_VIEW_H_

#include <functional>

#include "invalidations/channel/qmx_implementation.h"
#include "invalidations/internal/host_queue.h"
#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {
namespace invalidations {
namespace internal {

// The news the manager hands it, and when the host hears it (the connection
// callback, posted to the HostQueue as news):
//
// | news            | status heard            | heard when              |
// |-----------------|-------------------------|-------------------------|
// | kOpened         | SUCCESS                 | always                  |
// | kReopened       | SUCCESS                 | the host believes none  |
// |                 |                         | open                    |
// | kFailed         | the failure             | always                  |
// | kReopenWaits    | TEMPORARILY_UNAVAILABLE | the host believes one   |
// |                 |                         | open                    |
// | kClosedToRegister | AUTH_ERROR            | the host believes one   |
// |                 |                         | open                    |
//
// A stream reopened at once after a drain is no news to a host that heard
// of the drained one; a reopening that waits is (no stream is open for
// now), and so is a stream the manager closes to register afresh. What the
// host asks for itself (`Start`, `Restart`, `PurgeAuthData`) it is not told:
// `Forget` makes it believe no stream open. The belief follows what the
// module told, whether or not a callback was set to hear it.
class HostView {
 public:
  using ConnectionCallback =
      std::function<void(orvel::ds::Status status, const QmxAuthData& data)>;

  enum class News {
    kOpened,            // A stream opened.
    kReopened,          // A stream reopened at once after a drain.
    kFailed,            // A stream failed to open, or ended failing.
    kReopenWaits,       // After a drain, the reopening waits.
    kClosedToRegister,  // The manager closes the stream to register afresh.
  };

  // `callback` is the owner's member, read at each telling; neither is
  // owned.
  HostView(const ConnectionCallback* callback, HostQueue* queue)
      : callback_(callback), queue_(queue) {}
  HostView(const HostView&) = delete;
  HostView& operator=(const HostView&) = delete;

  // Has the host told `news` (with `status` for kFailed) and `auth_data`
  // when the table says so: the belief changes now, the callback runs once
  // the event's work is done.
  void Tell(News news, orvel::ds::Status status, const QmxAuthData& auth_data);
  // The host replaced the chain itself.
  void Forget() { believes_open_ = false; }

 private:
  const ConnectionCallback* const callback_;
  HostQueue* const queue_;
  // Whether the last status the module told was SUCCESS, and the host has
  // not replaced the chain since.
  bool believes_open_ = false;
};

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_INTERNAL_HOST_VIEW_H_

#include "invalidations/internal/stream_health.h"

namespace zerin {
namespace invalidations {
namespace internal {

StreamHealth::StreamHealth(int64_t healthy_after_ms)
    : healthy_after_ms_(healthy_after_ms < 0 ? 0 : healthy_after_ms) {}

bool StreamHealth::Hear(Report report) {
  switch (report) {
    case Report::kRequested:
      last_stream_ms_ = GetMonotonicMillis();
      return false;
    case Report::kOpened: {
      const bool healthy = Refresh();
      open_since_.emplace();
      delivered_ = false;
      lived_ = false;
      last_stream_ms_ = GetMonotonicMillis();
      return healthy;
    }
    case Report::kDelivered:
      delivered_ = true;
      // Proved sooner than by staying open: what runs on the turns it gives
      // back keeps to one stream request per start delay, counted from the
      // newest stream when it runs.
      by_delivery_ = !lived_;
      return BecomeHealthy();
    case Report::kEnded: {
      const bool healthy = Refresh();
      open_since_.reset();
      return healthy;
    }
  }
  return false;
}

bool StreamHealth::Refresh() {
  if (open_since_ && !lived_ &&
      open_since_->ElapsedMillis() >= healthy_after_ms_) {
    lived_ = true;
    by_delivery_ = false;
    // A delivery has given the turns back already.
    if (!delivered_) return BecomeHealthy();
  }
  return false;
}

bool StreamHealth::TakeTurn(Turn which) {
  bool& turn = turns_[static_cast<int>(which)];
  const bool at_once = turn;
  turn = false;
  return at_once;
}

int64_t StreamHealth::WaitMillis() const {
  if (!by_delivery_) return 0;
  const int64_t wait =
      last_stream_ms_ + healthy_after_ms_ - GetMonotonicMillis();
  return wait > 0 ? wait : 0;
}

bool StreamHealth::BecomeHealthy() {
  for (bool& turn : turns_) turn = true;
  return true;
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

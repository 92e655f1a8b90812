// StreamHealth: whether the push manager's notification stream has proved
// itself.
//
//   StreamHealth health(start_delay_ms);
//   health.Hear(StreamHealth::Report::kRequested);  // a stream was asked for
//   health.Hear(StreamHealth::Report::kOpened);     // it opened
//   if (health.Hear(StreamHealth::Report::kDelivered)) backoff.Reset();
//   if (health.TakeTurn(StreamHealth::Turn::kDrain)) { /* reopen at once */ }
//
// The retry policy owns it; the manager reports to it through the policy.

#ifndef ZERIN_INVALIDATIONS_INTERNAL_STREAM_HEALTH_H_
#define ZERIN_INVALIDATIONS_INTERNAL_STREAM_HEALTH_H_

#include <cstdint>
#include <optional>

#include "client/base/clock.h"

namespace zerin {
namespace invalidations {
namespace internal {

// A stream is healthy once it has stayed open for the backoff's start delay,
// or has delivered a notification. Either shows that the server serves
// streams rather than ending each one as it opens. An answer of 200 alone
// proves nothing: a server that cuts or drains every stream right after
// opening it answers 200 as well.
//
// Only a healthy stream resets the backoff delay (besides a give-up and an
// offline wait): an opened stream, a registration or an authentication error
// does not, so the delay keeps growing while no stream proves itself.
//
// Two actions of the policy go at once the first time: the fresh
// registration after an authentication error and the reopening after a
// drain. Each has one turn, given back by every healthy stream (and held
// from construction); when the same cause comes again before a stream has
// been healthy, its action waits the next backoff delay instead.
//
// A turn keeps the server to one stream request per start delay: a stream
// that lived that long, followed by a new request at once, is within it.
// One that proved itself sooner by a delivery is not: the action then waits
// (`WaitMillis`), counted from the newest stream when the policy decides,
// not from the one that delivered (a reconnection after the delivering one
// failed counts from its own start).
//
// Whether an open stream has been open long enough is checked only when the
// policy next decides (`Refresh`), the only time the answer is read.
class StreamHealth {
 public:
  enum class Turn {
    kAuthError,  // A fresh registration after an authentication error.
    kDrain,      // Reopening a stream that the server ended cleanly.
  };

  // What happens to the stream.
  enum class Report {
    kRequested,  // A stream was asked for.
    kOpened,     // A stream opened (its response code was 200).
    kDelivered,  // A notification reached the host: healthy at once.
    kEnded,      // The open stream ended, failed, or is being replaced:
                 // judged as it stands and followed no further.
  };

  // A negative `healthy_after_ms` is taken as 0.
  explicit StreamHealth(int64_t healthy_after_ms);
  StreamHealth(const StreamHealth&) = delete;
  StreamHealth& operator=(const StreamHealth&) = delete;

  // Each returns whether the stream turned healthy: the turns are given
  // back, and the owner starts its backoff delay over.
  bool Hear(Report report);
  // Turns the open stream healthy once it has been open long enough.
  bool Refresh();

  // Whether the action of `turn` may run without the backoff delay; uses up
  // the turn. The owner refreshes first.
  bool TakeTurn(Turn turn);
  // How long an action on its turn still waits: until the start delay has
  // passed since the newest stream was asked for (or opened), when the turn
  // came back through a delivery; else 0.
  int64_t WaitMillis() const;

 private:
  // Gives the turns back; returns true.
  bool BecomeHealthy();

  const int64_t healthy_after_ms_;
  // Since when the open stream has been open.
  std::optional<Stopwatch> open_since_;
  // Whether the newest stream to open delivered a notification, and whether
  // it stayed open for the start delay.
  bool delivered_ = false;
  bool lived_ = false;
  // Whether the turns came back last through a delivery on a stream that
  // had not stayed open for the start delay.
  bool by_delivery_ = false;
  // When the newest stream was asked for, or opened once it has (monotonic
  // ms).
  int64_t last_stream_ms_ = 0;
  bool turns_[2] = {true, true};
};

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_INTERNAL_STREAM_HEALTH_H_

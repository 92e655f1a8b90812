// The push manager's phase, and what each event does in each phase.
//
//   const Step step = Decide(phase, Event::kStreamOpened);
//   if (step.acts) { /* enter step.next, tell step.news, carry out */ }
//
// The manager looks every answer of the channel up here, after it has kept
// only those that speak for its newest call (its chain) and, for a failed
// acknowledgement, for its newest stream. Host calls are not looked up: the
// newest call wins in every phase, and enters its own first phase.

#ifndef ZERIN_INVALIDATIONS_INTERNAL_PHASE_TABLE_H_
#define ZERIN_INVALIDATIONS_INTERNAL_PHASE_TABLE_H_

#include <optional>

#include "invalidations/internal/host_view.h"

namespace zerin {
namespace invalidations {
namespace internal {

// What the manager is doing: the phase it entered last, as it asked the
// channel for something, heard how that ended, or handed a wait to the
// retry policy.
//
// | phase         | entered when                                        |
// |---------------|-----------------------------------------------------|
// | kIdle         | constructed; a purge of the newest chain answered   |
// |               | for good                                            |
// | kRegistering  | a registration is asked for (the channel may hold   |
// |               | it until the stream has closed or a deletion has    |
// |               | been answered)                                      |
// | kConnecting   | a stream is asked for                               |
// | kReopening    | a stream is asked for at once after a drain         |
// | kOpen         | the stream opened                                   |
// | kStreamEnded  | the stream failed to open, failed, was drained, or  |
// |               | was given up after a failed acknowledgement: the    |
// |               | retry policy decides what follows, and its pending  |
// |               | retry (if any) is what the manager waits for        |
// | kReopenWaits  | the reopening after a drain waits (its turn used,   |
// |               | or kept to the start delay)                         |
// | kPurging      | a purge is asked for (its retries stay in it)       |
// | kGivenUp      | the manager gives up: the stream is closed, no      |
// |               | retry is pending, and nothing is delivered, acted   |
// |               | on or reopened until the host calls `Start`,        |
// |               | `Restart` or `PurgeAuthData`                        |
//
// The stream's health follows the phase: a stream is asked for on entering
// kConnecting or kReopening, open while the phase is kOpen, judged as it
// stands when the phase leaves kOpen, and proved by a delivery step.
enum class Phase : int {
  kIdle,
  kRegistering,
  kConnecting,
  kReopening,
  kOpen,
  kStreamEnded,
  kReopenWaits,
  kPurging,
  kGivenUp,
  kCount,
};

// An answer of the channel, as the manager hears it.
enum class Event : int {
  kRegistrationAnswered,  // The newest registration answered, any status.
  kStreamOpened,          // The newest stream request answered SUCCESS,
  kStreamFailed,          // or anything else, or the stream ended failing.
  kDelivered,             // An acknowledgement answered SUCCESS or
                          // CANCELLED: what it handed on reached the host.
  kAckFailed,             // The newest stream's acknowledgement failed,
  kAckRefused,            // or any stream's acknowledgement of the data in
                          // use was refused as unauthorized.
  kHandedOn,              // The channel handed messages on, with an
                          // acknowledgement's end (before its result).
  kDrained,               // The server ended the stream cleanly.
  kPurged,                // The newest purge answered for good.
  kCount,
};

// What an event does in a phase.
struct Step {
  // Whether the manager acts on the event; an event it does not act on is
  // dropped, and the phase stays.
  bool acts;
  // The phase entered (the phase itself where it stays).
  Phase next;
  // The news the host hears, through HostView, before anything follows.
  std::optional<HostView::News> news;
  // For kDelivered: the reopening after a drain, paced on what the stream
  // had shown before its acknowledgement came back, is decided again.
  bool decides_reopening_again;
};

// The cell of `phase` and `event`.
const Step& Decide(Phase phase, Event event);

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_INTERNAL_PHASE_TABLE_H_

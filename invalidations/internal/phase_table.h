// The push manager's phase, and what each answer of the channel does in
// each phase.
//
//   const Step& step = Decide(phase, EventFor(Answer::kStream, status, facts));
//   if (Acts(step)) { /* enter step.next, report, tell step.news, act */ }
//
// `EventFor` turns an answer into its event by what the manager knows of it
// as it comes (whether it speaks for the newest call, the newest stream and
// the data in use); the cell of that event in the phase is the whole
// decision. Host calls are not looked up: the newest call wins in every
// phase, and enters its own first phase.

#ifndef ZERIN_INVALIDATIONS_INTERNAL_PHASE_TABLE_H_
#define ZERIN_INVALIDATIONS_INTERNAL_PHASE_TABLE_H_

#include <optional>

#include "invalidations/internal/host_view.h"
#include "invalidations/internal/stream_health.h"
#include "zerin/dataservice/proto/status.pb.h"

namespace zerin {
namespace invalidations {
namespace internal {

// What the manager is doing: the phase it entered last, as it asked the
// channel for something, heard how that ended, or handed a wait to the
// retry policy.
//
// | phase            | entered when                                     |
// |------------------|--------------------------------------------------|
// | kWithoutStream   | constructed, or a registration or a purge is     |
// |                  | asked for: no stream of the newest call is out   |
// | kConnecting      | a stream is asked for                            |
// | kOpen            | the stream opened; then also while it is being   |
// |                  | replaced: it failed to open, failed or was       |
// |                  | drained, or stays open after a failed            |
// |                  | acknowledgement, and the retry policy decides    |
// |                  | what replaces it, at once (the reopening after a |
// |                  | drain: a stream is asked for) or pending         |
// | kReopenWaits     | the reopening after a drain waits (its turn      |
// |                  | used, or kept to the start delay)                |
// | kGivenUp         | the manager gives up: the stream is closed, no   |
// |                  | retry is pending, and nothing is delivered,      |
// |                  | acted on or reopened until the host calls        |
// |                  | `Start`, `Restart` or `PurgeAuthData`            |
//
// A stream that opens in kConnecting is news to the host; in kOpen (the
// reopening at once after a drain among them), only to a host that believes
// none open. What the stream's health hears of each step is a column of the
// table: a stream that opens, a delivery that proves it, a stream given up.
enum class Phase : int {
  kWithoutStream,
  kConnecting,
  kOpen,
  kReopenWaits,
  kGivenUp,
  kCount,
};

// An answer of the channel, as the manager looks it up.
enum class Event : int {
  kRegistrationAnswered,  // The newest call's registration answered.
  kStreamOpened,          // The newest call's stream answered SUCCESS,
  kStreamFailed,          // or anything else, or the stream ended failing.
  kAckSettled,            // An acknowledgement of an earlier stream
  kNewestAckSettled,      // or of the newest one answered SUCCESS or was
                          // cancelled: what it handed on reached the host.
  kAckFailed,             // The newest call's newest stream's
                          // acknowledgement failed,
  kAckRefused,            // or any acknowledgement of the data in use was
                          // refused as unauthorized, or withheld as that
                          // data is spent (the channel sent none).
  kHandedOn,              // The channel handed messages on, with an
                          // acknowledgement's end (before its result).
  kDrained,               // The server ended the stream cleanly.
  kOutdated,              // An answer that speaks for a call, stream or
                          // data replaced since.
  kCount,
};

// What follows the cell. An event that cannot come in the phase is reported
// as a soft assertion; it and those ignored leave a log line that says why.
enum class Then : int {
  kCannotCome,
  kIgnoreOutdated,        // It speaks for what was replaced since.
  kIgnoreWithoutStream,   // No stream of the newest call is asked for.
  kIgnoreGivenUp,         // The manager has given up.
  kCarryOut,              // The next phase, the news, what the event does.
  kDecideReopeningAgain,  // And the reopening after the drain, paced on
                          // what the stream had shown before this
                          // acknowledgement came back, is decided again.
};

// What an event does in a phase: the phase entered (the phase itself where
// it stays), what the stream's health hears, and the news the host hears,
// through HostView, first.
struct Step {
  Then then;
  Phase next;
  std::optional<StreamHealth::Report> report;
  std::optional<HostView::News> news;
};

constexpr bool Acts(const Step& step) { return step.then >= Then::kCarryOut; }

// The cell of `phase` and `event`.
const Step& Decide(Phase phase, Event event);

// What answered.
enum class Answer : int {
  kRegistration,     // A registration.
  kStream,           // A stream's response code, or its failing end.
  kAcknowledgement,  // An acknowledgement's end, with its result.
  kHandedOn,         // Messages the channel handed on with it.
  kDrain,            // The clean end of the stream.
  kCount,
};

// What the manager knows of an answer as it comes.
struct Facts {
  bool chain_current = false;  // Asked for under the newest chain.
  bool stream_newest = false;  // Of the channel's newest stream.
  bool data_in_use = false;    // Of the data of the newest stream.
};

// The event of `answer`, ended with `status`:
// - A registration or a stream of a replaced chain is outdated.
// - An acknowledgement that answered SUCCESS or was cancelled is settled,
//   on the newest stream or an earlier one, whatever the chain: what it
//   handed on reached the host.
// - A refusal as unauthorized speaks for the data, whichever call's stream
//   it came on (a Start with the same stored data replaced the refused
//   stream's chain, say): outdated when that data is not in use. An
//   acknowledgement withheld as its data is spent ends AUTH_ERROR too, and
//   is taken the same way: as the service would answer it.
// - Any other failure speaks only for its own stream: outdated unless of
//   the newest stream of the newest chain.
// - What is handed on always counts (the channel closes a stream before it
//   opens the next); a drain, unless a host call replaced its chain before
//   the manager heard it.
Event EventFor(Answer answer, orvel::ds::Status status, const Facts& facts);

// The name of `answer`, for the log.
const char* NameOf(Answer answer);

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#endif  // ZERIN_INVALIDATIONS_INTERNAL_PHASE_TABLE_H_

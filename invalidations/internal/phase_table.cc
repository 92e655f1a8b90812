#include "invalidations/internal/phase_table.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

using News = HostView::News;
using Report = StreamHealth::Report;
using orvel::ds::AUTH_ERROR;
using orvel::ds::CANCELLED;
using orvel::ds::SUCCESS;

constexpr Phase kWithoutStream = Phase::kWithoutStream;
constexpr Phase kConnecting = Phase::kConnecting;
constexpr Phase kOpen = Phase::kOpen;
constexpr Phase kReopenWaits = Phase::kReopenWaits;
constexpr Phase kGivenUp = Phase::kGivenUp;

constexpr Report kOpened = Report::kOpened;
constexpr Report kDelivered = Report::kDelivered;
constexpr Report kEnded = Report::kEnded;

// The kinds of cell.
// clang-format off
constexpr Step Cannot(Phase phase) { return {Then::kCannotCome, phase, {}, {}}; }
constexpr Step Ignore(Phase phase, Then why) { return {why, phase, {}, {}}; }
constexpr Step Outdated(Phase phase) { return {Then::kIgnoreOutdated, phase, {}, {}}; }
constexpr Step Act(Phase next) { return {Then::kCarryOut, next, {}, {}}; }
constexpr Step Act(Phase next, Report report) { return {Then::kCarryOut, next, report, {}}; }
constexpr Step Tell(Phase next, News news) { return {Then::kCarryOut, next, {}, news}; }
constexpr Step Tell(Phase next, News news, Report report) { return {Then::kCarryOut, next, report, news}; }
constexpr Step ActAgain(Phase phase) { return {Then::kDecideReopeningAgain, phase, kDelivered, {}}; }
// clang-format on

constexpr int kPhaseCount = static_cast<int>(Phase::kCount);
constexpr int kEventCount = static_cast<int>(Event::kCount);

// One row per phase, one cell per event. An answer of the newest call whose
// first phase is not the row's, or which has left it for good, cannot come:
// a registration's answer outside kWithoutStream, a stream's own answer and
// a failed acknowledgement of the newest call's stream where it has none.
// What the channel hands on is heard in every phase but kGivenUp. A
// settled acknowledgement proves the stream in every phase that acts on it,
// whichever stream it came on (the stream's health counts the newest).
// clang-format off
constexpr Step kSteps[kPhaseCount][kEventCount] = {
  // kWithoutStream: the registration's answer decides; a settled
  // acknowledgement of an earlier stream still proves the stream and sets
  // the count back.
  {Act(kWithoutStream),                 // RegistrationAnswered
   Cannot(kWithoutStream),              // StreamOpened
   Cannot(kWithoutStream),              // StreamFailed
   Act(kWithoutStream, kDelivered),     // AckSettled
   Act(kWithoutStream, kDelivered),     // NewestAckSettled
   Cannot(kWithoutStream),              // AckFailed
   // No data is in use: registering afresh or deleting it is under way, or
   // the host's call.
   Ignore(kWithoutStream, Then::kIgnoreWithoutStream),  // AckRefused
   Act(kWithoutStream),                 // HandedOn
   Cannot(kWithoutStream),              // Drained
   Outdated(kWithoutStream)},           // Outdated
  // kConnecting: the stream's answer decides.
  {Cannot(kConnecting),                 // RegistrationAnswered
   Tell(kOpen, News::kOpened, kOpened), // StreamOpened
   Tell(kOpen, News::kFailed),          // StreamFailed
   Act(kConnecting, kDelivered),        // AckSettled
   Act(kConnecting, kDelivered),        // NewestAckSettled
   Act(kOpen),                          // AckFailed
   Act(kOpen),                          // AckRefused
   Act(kConnecting),                    // HandedOn
   // Ended cleanly before its response code: a drain.
   Act(kOpen),                          // Drained
   Outdated(kConnecting)},              // Outdated
  // kOpen: the stream is open, or the policy has decided what replaces it
  // (a pending retry, or one asked for at once): the phase stays until that
  // runs or an action replaces it. The stream's health hears its end once:
  // later, nothing is open to end.
  {Cannot(kOpen),                       // RegistrationAnswered
   // A second response code of the open stream, or the stream that
   // replaces it (the reopening at once after a drain, or one asked for
   // before a failed or refused acknowledgement gave it up): no news to a
   // host that heard of a stream open.
   Tell(kOpen, News::kReopened, kOpened),  // StreamOpened
   Tell(kOpen, News::kFailed, kEnded),  // StreamFailed
   Act(kOpen, kDelivered),              // AckSettled
   Act(kOpen, kDelivered),              // NewestAckSettled
   // The stream is abandoned: its reconnection or fresh registration
   // follows, and the time it stays open meanwhile proves nothing.
   Act(kOpen, kEnded),                  // AckFailed
   Act(kOpen, kEnded),                  // AckRefused
   Act(kOpen),                          // HandedOn
   Act(kOpen, kEnded),                  // Drained
   Outdated(kOpen)},                    // Outdated
  // kReopenWaits: the reopening after a drain waits, as a pending retry. No
  // stream is out: only acknowledgements of the drained stream and earlier
  // ones come.
  {Cannot(kReopenWaits),                // RegistrationAnswered
   Cannot(kReopenWaits),                // StreamOpened
   Cannot(kReopenWaits),                // StreamFailed
   Act(kReopenWaits, kDelivered),       // AckSettled
   // The drained stream's acknowledgement came back: the paced reopening
   // is decided again on what the stream has shown now.
   ActAgain(kReopenWaits),              // NewestAckSettled
   // Its reconnection yields to the pending reopening, which stays.
   Act(kReopenWaits),                   // AckFailed
   // The fresh registration replaces the reopening, at once or waiting.
   Act(kOpen),                          // AckRefused
   Act(kReopenWaits),                   // HandedOn
   Cannot(kReopenWaits),                // Drained
   Outdated(kReopenWaits)},             // Outdated
  // kGivenUp: nothing until the host calls. After the give-up the channel
  // hands on only the messages the service will not send again (it answered
  // their acknowledgement 200, or keeps them for spent data); the manager
  // drops them, naming them in a "lost for good" line, and every
  // acknowledgement's result with a log line.
  {Cannot(kGivenUp),                    // RegistrationAnswered
   Cannot(kGivenUp),                    // StreamOpened
   Cannot(kGivenUp),                    // StreamFailed
   Ignore(kGivenUp, Then::kIgnoreGivenUp),  // AckSettled
   Ignore(kGivenUp, Then::kIgnoreGivenUp),  // NewestAckSettled
   Cannot(kGivenUp),                    // AckFailed
   Ignore(kGivenUp, Then::kIgnoreGivenUp),  // AckRefused
   Ignore(kGivenUp, Then::kIgnoreGivenUp),  // HandedOn
   Cannot(kGivenUp),                    // Drained
   Outdated(kGivenUp)},                 // Outdated
};
// clang-format on

}  // namespace

const Step& Decide(Phase phase, Event event) {
  return kSteps[static_cast<int>(phase)][static_cast<int>(event)];
}

Event EventFor(Answer answer, orvel::ds::Status status, const Facts& facts) {
  switch (answer) {
    case Answer::kRegistration:
      return facts.chain_current ? Event::kRegistrationAnswered
                                 : Event::kOutdated;
    case Answer::kStream:
      if (!facts.chain_current) return Event::kOutdated;
      return status == SUCCESS ? Event::kStreamOpened : Event::kStreamFailed;
    case Answer::kHandedOn:
      return Event::kHandedOn;
    case Answer::kDrain:
      return facts.chain_current ? Event::kDrained : Event::kOutdated;
    default:  // kAcknowledgement
      break;
  }
  if (status == SUCCESS || status == CANCELLED) {
    return facts.stream_newest ? Event::kNewestAckSettled : Event::kAckSettled;
  }
  if (status == AUTH_ERROR) {
    return facts.data_in_use ? Event::kAckRefused : Event::kOutdated;
  }
  return facts.chain_current && facts.stream_newest ? Event::kAckFailed
                                                    : Event::kOutdated;
}

const char* NameOf(Answer answer) {
  static constexpr const char* kNames[static_cast<int>(Answer::kCount)] = {
      "Registration", "Stream", "Acknowledgement",
      "Messages handed on with an acknowledgement", "Drain"};
  return kNames[static_cast<int>(answer)];
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

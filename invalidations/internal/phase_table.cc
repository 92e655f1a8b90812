#include "invalidations/internal/phase_table.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

using News = HostView::News;

constexpr Phase kIdle = Phase::kIdle;
constexpr Phase kRegistering = Phase::kRegistering;
constexpr Phase kConnecting = Phase::kConnecting;
constexpr Phase kReopening = Phase::kReopening;
constexpr Phase kOpen = Phase::kOpen;
constexpr Phase kStreamEnded = Phase::kStreamEnded;
constexpr Phase kReopenWaits = Phase::kReopenWaits;
constexpr Phase kPurging = Phase::kPurging;

// The four kinds of cell.
constexpr Step Drop(Phase phase) { return {false, phase, std::nullopt, false}; }
constexpr Step Act(Phase next) { return {true, next, std::nullopt, false}; }
constexpr Step Tell(Phase next, News news) { return {true, next, news, false}; }
constexpr Step ActAgain(Phase phase) { return {true, phase, std::nullopt, true}; }

constexpr int kPhaseCount = static_cast<int>(Phase::kCount);
constexpr int kEventCount = static_cast<int>(Event::kCount);

// One row per phase, one cell per event. Exceptions are marked:
//   (c) cannot come: the manager keeps only answers of its newest chain,
//       whose first phase this is or which is gone. Dropped.
//   (w) a retry of the chain waits: the event is acted on, and the phase
//       stays what the pending retry makes it, until that runs or an
//       action replaces it.
// What the channel hands on is heard in every phase but kGivenUp. A
// delivery proves the stream in every phase that acts on it, whichever
// stream delivered (the stream's health counts the newest).
// clang-format off
constexpr Step kSteps[kPhaseCount][kEventCount] = {
  // kIdle: nothing asked for. A delivery of an earlier stream still proves
  // the stream and resets the count.
  {Drop(kIdle),                      // RegistrationAnswered (c)
   Drop(kIdle),                      // StreamOpened (c)
   Drop(kIdle),                      // StreamFailed (c)
   Act(kIdle),                       // Delivered
   Drop(kIdle),                      // AckFailed (c)
   // Not the data in use: none is.
   Drop(kIdle),                      // AckRefused
   Act(kIdle),                     // HandedOn
   Drop(kIdle),                      // Drained (c)
   Drop(kIdle)},                     // Purged (c)
  // kRegistering: the registration's answer decides.
  {Act(kRegistering),                // RegistrationAnswered
   Drop(kRegistering),               // StreamOpened (c)
   Drop(kRegistering),               // StreamFailed (c)
   Act(kRegistering),                // Delivered
   Drop(kRegistering),               // AckFailed (c)
   // The data it replaces is not in use any more.
   Drop(kRegistering),               // AckRefused
   Act(kRegistering),              // HandedOn
   Drop(kRegistering),               // Drained (c)
   Drop(kRegistering)},              // Purged (c)
  // kConnecting: the stream's answer decides.
  {Drop(kConnecting),                // RegistrationAnswered (c)
   Tell(kOpen, News::kOpened),       // StreamOpened
   Tell(kStreamEnded, News::kFailed),  // StreamFailed
   Act(kConnecting),                 // Delivered
   Act(kStreamEnded),                // AckFailed
   Act(kStreamEnded),                // AckRefused
   Act(kConnecting),               // HandedOn
   // Ended cleanly before its response code: a drain.
   Act(kStreamEnded),                // Drained
   Drop(kConnecting)},               // Purged (c)
  // kReopening: as kConnecting; a host that heard of the drained stream
  // hears no news of the reopened one.
  {Drop(kReopening),                 // RegistrationAnswered (c)
   Tell(kOpen, News::kReopened),     // StreamOpened
   Tell(kStreamEnded, News::kFailed),  // StreamFailed
   Act(kReopening),                  // Delivered
   Act(kStreamEnded),                // AckFailed
   Act(kStreamEnded),                // AckRefused
   Act(kReopening),                // HandedOn
   Act(kStreamEnded),                // Drained
   Drop(kReopening)},                // Purged (c)
  // kOpen: the stream is open.
  {Drop(kOpen),                      // RegistrationAnswered (c)
   // A second response code of the open stream: no news to a host that
   // heard of the first.
   Tell(kOpen, News::kReopened),     // StreamOpened
   Tell(kStreamEnded, News::kFailed),  // StreamFailed
   Act(kOpen),                       // Delivered
   // The stream is given up: its reconnection or fresh registration
   // follows, and the time it stays open meanwhile proves nothing.
   Act(kStreamEnded),                // AckFailed
   Act(kStreamEnded),                // AckRefused
   Act(kOpen),                     // HandedOn
   Act(kStreamEnded),                // Drained
   Drop(kOpen)},                     // Purged (c)
  // kStreamEnded: the policy has decided what follows (w).
  {Drop(kStreamEnded),               // RegistrationAnswered (c)
   // A stream asked for before a failed or refused acknowledgement gave it
   // up opened after all: what replaces it follows, and it is no news to a
   // host that believes a stream open (a reopening at once among them).
   Tell(kOpen, News::kReopened),     // StreamOpened
   Tell(kStreamEnded, News::kFailed),  // StreamFailed
   Act(kStreamEnded),                // Delivered
   Act(kStreamEnded),                // AckFailed
   Act(kStreamEnded),                // AckRefused
   Act(kStreamEnded),              // HandedOn
   Act(kStreamEnded),                // Drained
   Drop(kStreamEnded)},              // Purged (c)
  // kReopenWaits: the reopening after a drain waits (w). No stream is out:
  // only acknowledgements of the drained stream come.
  {Drop(kReopenWaits),               // RegistrationAnswered (c)
   Tell(kOpen, News::kOpened),       // StreamOpened (c)
   Tell(kStreamEnded, News::kFailed),  // StreamFailed (c)
   // The drained stream's acknowledgement came back: the paced reopening
   // is decided again on what the stream has shown now.
   ActAgain(kReopenWaits),           // Delivered
   Act(kReopenWaits),                // AckFailed
   // The fresh registration replaces the reopening, at once or waiting.
   Act(kStreamEnded),                // AckRefused
   Act(kReopenWaits),              // HandedOn
   Act(kReopenWaits),                // Drained (c)
   Drop(kReopenWaits)},              // Purged (c)
  // kPurging: the deletion's answer decides; no stream of this chain.
  {Drop(kPurging),                   // RegistrationAnswered (c)
   Drop(kPurging),                   // StreamOpened (c)
   Drop(kPurging),                   // StreamFailed (c)
   Act(kPurging),                    // Delivered
   Drop(kPurging),                   // AckFailed (c)
   // The data is being deleted: registering afresh is the host's call.
   Drop(kPurging),                   // AckRefused
   Act(kPurging),                  // HandedOn
   Drop(kPurging),                   // Drained (c)
   Act(kIdle)},                      // Purged
  // kGivenUp: nothing until the host calls; what the channel still hands
  // on of the closed stream is heard when the service sends it again.
  {Drop(Phase::kGivenUp),            // RegistrationAnswered (c)
   Drop(Phase::kGivenUp),            // StreamOpened (c)
   Drop(Phase::kGivenUp),            // StreamFailed (c)
   Drop(Phase::kGivenUp),            // Delivered
   Drop(Phase::kGivenUp),            // AckFailed (c)
   Drop(Phase::kGivenUp),            // AckRefused
   Drop(Phase::kGivenUp),          // HandedOn
   Drop(Phase::kGivenUp),            // Drained (c)
   Drop(Phase::kGivenUp)},           // Purged (c)
};
// clang-format on

// A dropped event leaves the phase as it is, and a cell tells news only of
// the stream's own answer.
constexpr bool EveryCellHolds() {
  for (int phase = 0; phase < kPhaseCount; ++phase) {
    for (int event = 0; event < kEventCount; ++event) {
      const Step& step = kSteps[phase][event];
      const Event which = static_cast<Event>(event);
      if (!step.acts && static_cast<int>(step.next) != phase) return false;
      if (step.news && which != Event::kStreamOpened &&
          which != Event::kStreamFailed) {
        return false;
      }
      if (step.decides_reopening_again && which != Event::kDelivered) {
        return false;
      }
    }
  }
  return true;
}
static_assert(EveryCellHolds(), "a cell of the phase table breaks its rules");

}  // namespace

const Step& Decide(Phase phase, Event event) {
  return kSteps[static_cast<int>(phase)][static_cast<int>(event)];
}

}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#include "invalidations/internal/phase_table.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

using News = HostView::News;
using orvel::ds::AUTH_ERROR;
using orvel::ds::CANCELLED;
using orvel::ds::GENERIC_ERROR;
using orvel::ds::SUCCESS;

constexpr int kPhases = static_cast<int>(Phase::kCount);
constexpr int kEvents = static_cast<int>(Event::kCount);

bool HasStreamOfChain(Phase phase) {
  return phase != Phase::kWithoutStream && phase != Phase::kGivenUp;
}

// The rules the manager's behaviour rests on, checked over every cell.
TEST(PhaseTableTest, TheRulesHoldInEveryCell) {
  for (int p = 0; p < kPhases; ++p) {
    for (int e = 0; e < kEvents; ++e) {
      const Phase phase = static_cast<Phase>(p);
      const Event event = static_cast<Event>(e);
      SCOPED_TRACE("phase " + std::to_string(p) + " event " +
                   std::to_string(e));
      const Step& step = Decide(phase, event);
      // Nothing reopens, delivers or acts in a given-up manager: only a
      // host call leaves it. What can come there is ignored, not reported.
      if (phase == Phase::kGivenUp) {
        EXPECT_FALSE(Acts(step));
      }
      // A registration's answer decides only where no stream is out, and
      // cannot come anywhere else.
      if (event == Event::kRegistrationAnswered) {
        EXPECT_EQ(step.then, phase == Phase::kWithoutStream
                                 ? Then::kCarryOut
                                 : Then::kCannotCome);
      }
      // What the channel hands on, and a settled acknowledgement, are
      // heard everywhere else, and leave the phase as it is.
      if (event == Event::kHandedOn || event == Event::kAckSettled ||
          event == Event::kNewestAckSettled) {
        EXPECT_EQ(Acts(step), phase != Phase::kGivenUp);
        EXPECT_EQ(step.next, phase);
      }
      // The newest chain's stream answers and drains only where it has a
      // stream out; a failed acknowledgement of its newest stream, and a
      // refusal of the data in use, are acted on only where it has a
      // stream.
      if (event == Event::kStreamOpened || event == Event::kStreamFailed ||
          event == Event::kDrained) {
        const bool out =
            HasStreamOfChain(phase) && phase != Phase::kReopenWaits;
        EXPECT_EQ(Acts(step), out);
        EXPECT_EQ(step.then == Then::kCannotCome, !out);
      }
      if (event == Event::kAckFailed || event == Event::kAckRefused) {
        EXPECT_EQ(Acts(step), HasStreamOfChain(phase));
      }
      // What is outdated is ignored everywhere, as outdated.
      EXPECT_EQ(step.then == Then::kIgnoreOutdated,
                event == Event::kOutdated);
      // The host hears of a stream's own answer only. SUCCESS is news of a
      // stream asked for afresh; of one reopened at once, of the open one
      // answered again, or of one already abandoned, only to a host that
      // believes none open.
      if (Acts(step) && event == Event::kStreamOpened) {
        EXPECT_EQ(step.next, Phase::kOpen);
        EXPECT_EQ(step.news, phase == Phase::kConnecting ? News::kOpened
                                                         : News::kReopened);
      } else if (Acts(step) && event == Event::kStreamFailed) {
        EXPECT_EQ(step.next, Phase::kOpen);
        EXPECT_EQ(step.news, News::kFailed);
      } else {
        EXPECT_FALSE(step.news.has_value());
      }
      // The stream's health hears a stream open, every settled
      // acknowledgement as a delivery that proves it, and the end of the
      // open stream once: a stream that ends or is abandoned in kOpen.
      const bool ends =
          phase == Phase::kOpen &&
          (event == Event::kStreamFailed || event == Event::kAckFailed ||
           event == Event::kAckRefused || event == Event::kDrained);
      std::optional<StreamHealth::Report> report;
      if (Acts(step) && event == Event::kStreamOpened) {
        report = StreamHealth::Report::kOpened;
      } else if (Acts(step) && (event == Event::kAckSettled ||
                                event == Event::kNewestAckSettled)) {
        report = StreamHealth::Report::kDelivered;
      } else if (Acts(step) && ends) {
        report = StreamHealth::Report::kEnded;
      }
      EXPECT_EQ(step.report, report);
      // Only the newest stream's settled acknowledgement while the
      // reopening after a drain waits decides it again; a failed
      // acknowledgement there leaves it waiting, and a refusal of the data
      // replaces it with the fresh registration.
      EXPECT_EQ(step.then == Then::kDecideReopeningAgain,
                phase == Phase::kReopenWaits &&
                    event == Event::kNewestAckSettled);
      if (phase == Phase::kReopenWaits && event == Event::kAckFailed) {
        EXPECT_EQ(step.next, Phase::kReopenWaits);
      }
      if (phase == Phase::kReopenWaits && event == Event::kAckRefused) {
        EXPECT_EQ(step.next, Phase::kOpen);
      }
      // An event not acted on changes nothing.
      if (!Acts(step)) {
        EXPECT_EQ(step.next, phase);
      }
    }
  }
}

TEST(EventForTest, TheFactsChooseTheEvent) {
  struct Case {
    Answer answer;
    orvel::ds::Status status;
    Facts facts;  // chain_current, stream_newest, data_in_use
    Event event;
  };
  const Case kCases[] = {
      // Only the newest chain's registration and stream speak.
      {Answer::kRegistration, GENERIC_ERROR, {true, false, false},
       Event::kRegistrationAnswered},
      {Answer::kRegistration, SUCCESS, {false, true, true}, Event::kOutdated},
      {Answer::kStream, SUCCESS, {true, true, true}, Event::kStreamOpened},
      {Answer::kStream, AUTH_ERROR, {true, true, true}, Event::kStreamFailed},
      {Answer::kStream, CANCELLED, {false, true, true}, Event::kOutdated},
      // A settled acknowledgement counts whatever the chain and the data;
      // the stream it came on says whether it is the newest's.
      {Answer::kAcknowledgement, SUCCESS, {false, true, false},
       Event::kNewestAckSettled},
      {Answer::kAcknowledgement, CANCELLED, {true, false, true},
       Event::kAckSettled},
      // A refusal speaks for the data, whichever call's stream it came on.
      {Answer::kAcknowledgement, AUTH_ERROR, {false, false, true},
       Event::kAckRefused},
      {Answer::kAcknowledgement, AUTH_ERROR, {true, true, false},
       Event::kOutdated},
      // Any other failure only for the newest chain's newest stream.
      {Answer::kAcknowledgement, GENERIC_ERROR, {true, true, false},
       Event::kAckFailed},
      {Answer::kAcknowledgement, GENERIC_ERROR, {true, false, true},
       Event::kOutdated},
      {Answer::kAcknowledgement, GENERIC_ERROR, {false, true, true},
       Event::kOutdated},
      // What is handed on always counts; a drain, while its chain is the
      // newest.
      {Answer::kHandedOn, GENERIC_ERROR, {false, false, false},
       Event::kHandedOn},
      {Answer::kDrain, SUCCESS, {true, false, false}, Event::kDrained},
      // A drain heard after a host call replaced its chain.
      {Answer::kDrain, SUCCESS, {false, true, true}, Event::kOutdated},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(NameOf(c.answer)) + " " +
                 orvel::ds::Status_Name(c.status));
    EXPECT_EQ(EventFor(c.answer, c.status, c.facts), c.event);
  }
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#include "invalidations/internal/phase_table.h"

#include <string>

#include "gtest/gtest.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

using News = HostView::News;

constexpr int kPhases = static_cast<int>(Phase::kCount);
constexpr int kEvents = static_cast<int>(Event::kCount);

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
      // host call leaves it.
      if (phase == Phase::kGivenUp) {
        EXPECT_FALSE(step.acts);
      }
      // A registration's answer decides only while registering, a purge's
      // only while purging, which it ends.
      if (event == Event::kRegistrationAnswered) {
        EXPECT_EQ(step.acts, phase == Phase::kRegistering);
      }
      if (event == Event::kPurged) {
        EXPECT_EQ(step.acts, phase == Phase::kPurging);
        if (step.acts) {
          EXPECT_EQ(step.next, Phase::kIdle);
        }
      }
      // What the channel hands on is heard everywhere else.
      if (event == Event::kHandedOn) {
        EXPECT_EQ(step.acts, phase != Phase::kGivenUp);
        EXPECT_EQ(step.next, phase);
      }
      // Where there is no stream of the newest chain, its stream's answers
      // and its failed acknowledgements cannot come; a refusal of the data
      // is acted on only where a stream has that data.
      const bool stream_of_chain =
          phase == Phase::kConnecting || phase == Phase::kReopening ||
          phase == Phase::kOpen || phase == Phase::kStreamEnded ||
          phase == Phase::kReopenWaits;
      if (event == Event::kStreamOpened || event == Event::kStreamFailed ||
          event == Event::kAckFailed || event == Event::kAckRefused ||
          event == Event::kDrained) {
        EXPECT_EQ(step.acts, stream_of_chain);
      }
      // The host hears of a stream's own answer only. SUCCESS is news of a
      // stream asked for afresh; of one reopened at once, of the open one
      // answered again, or of one already given up, only to a host that
      // believes none open.
      if (step.acts && event == Event::kStreamOpened) {
        EXPECT_EQ(step.next, Phase::kOpen);
        const bool afresh =
            phase == Phase::kConnecting || phase == Phase::kReopenWaits;
        EXPECT_EQ(step.news, afresh ? News::kOpened : News::kReopened);
      } else if (step.acts && event == Event::kStreamFailed) {
        EXPECT_EQ(step.next, Phase::kStreamEnded);
        EXPECT_EQ(step.news, News::kFailed);
      } else {
        EXPECT_FALSE(step.news.has_value());
      }
      // A stream that ends, or is given up, leaves the open phase; a
      // delivery leaves every phase as it is.
      if (step.acts && phase == Phase::kOpen && event != Event::kDelivered &&
          event != Event::kHandedOn && event != Event::kStreamOpened) {
        EXPECT_EQ(step.next, Phase::kStreamEnded);
      }
      if (event == Event::kDelivered) {
        EXPECT_EQ(step.acts, phase != Phase::kGivenUp);
        EXPECT_EQ(step.next, phase);
      }
      // Only a delivery while the reopening after a drain waits decides it
      // again; a failed acknowledgement there leaves it waiting, and a
      // refusal of the data replaces it with the fresh registration.
      EXPECT_EQ(step.decides_reopening_again,
                phase == Phase::kReopenWaits && event == Event::kDelivered);
      if (phase == Phase::kReopenWaits && event == Event::kAckFailed) {
        EXPECT_EQ(step.next, Phase::kReopenWaits);
      }
      if (phase == Phase::kReopenWaits && event == Event::kAckRefused) {
        EXPECT_EQ(step.next, Phase::kStreamEnded);
      }
      // A dropped event changes nothing.
      if (!step.acts) {
        EXPECT_EQ(step.next, phase);
      }
    }
  }
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

#include "invalidations/internal/stream_health.h"

#include <string>
#include <utility>
#include <vector>

#include "client/base/testing/fake_task_executor.h"
#include "gtest/gtest.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

using Report = StreamHealth::Report;
using Turn = StreamHealth::Turn;

// What the owner reports, in order; "wait N" moves the clock N ms on.
struct Case {
  const char* name;
  std::vector<std::string> reports;
  bool turn;         // whether the drain's turn may run at once
  int64_t wait_ms;   // how long it still waits on its turn
  bool delay_reset;  // whether it turned healthy (the delay starts over)
};

// A start delay of 1000 ms. Each case starts with both turns used, as after
// a stream that never proved itself.
TEST(StreamHealthTest, WhatProvesAStreamAndWhatItGivesBack) {
  // clang-format off
  const Case cases[] = {
      {"nothing happened", {}, false, 0, false},
      {"asked for, never opened",
       {"requested", "wait 5000"}, false, 0, false},
      {"opened, ended too soon",
       {"requested", "opened", "wait 999", "ended"}, false, 0, false},
      {"open for the start delay, judged when asked",
       {"requested", "opened", "wait 1000"}, true, 0, true},
      {"open for the start delay, then ended",
       {"requested", "opened", "wait 1000", "ended", "wait 5000"},
       true, 0, true},
      {"a delivery at once: the turn keeps to the start delay",
       {"requested", "opened", "wait 300", "delivered"}, true, 700, true},
      {"a delivery, then the start delay passed",
       {"requested", "opened", "wait 300", "delivered", "wait 700"},
       true, 0, true},
      {"a delivery, then a newer stream asked for: counted from that one",
       {"requested", "opened", "delivered", "ended", "wait 2000",
        "requested", "wait 10"},
       true, 990, true},
      {"a delivery on a stream that lived: nothing to wait",
       {"requested", "opened", "wait 1000", "delivered"}, true, 0, true},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTaskExecutor executor;  // its clock
    StreamHealth health(1000);
    health.TakeTurn(Turn::kDrain);
    health.TakeTurn(Turn::kAuthError);
    int turned_healthy = 0;
    const std::pair<const char*, Report> kReports[] = {
        {"requested", Report::kRequested},
        {"opened", Report::kOpened},
        {"delivered", Report::kDelivered},
        {"ended", Report::kEnded},
    };
    for (const std::string& report : c.reports) {
      for (const auto& [name, what] : kReports) {
        if (report == name) turned_healthy += health.Hear(what);
      }
      if (report.rfind("wait ", 0) == 0) {
        executor.AdvanceBy(std::stoll(report.substr(5)));
      }
    }
    turned_healthy += health.Refresh();
    // Turned healthy once at most: the owner starts its delay over then.
    EXPECT_EQ(turned_healthy, c.delay_reset ? 1 : 0);
    EXPECT_EQ(health.TakeTurn(Turn::kDrain), c.turn);
    EXPECT_EQ(health.WaitMillis(), c.wait_ms);
    // Each turn is its own, and used up by taking it.
    EXPECT_EQ(health.TakeTurn(Turn::kAuthError), c.turn);
    EXPECT_FALSE(health.TakeTurn(Turn::kDrain));
  }
}

TEST(StreamHealthTest, BothTurnsAreHeldFromConstruction) {
  FakeTaskExecutor executor;
  StreamHealth health(-5);  // taken as 0
  EXPECT_TRUE(health.TakeTurn(Turn::kDrain));
  EXPECT_TRUE(health.TakeTurn(Turn::kAuthError));
  EXPECT_FALSE(health.TakeTurn(Turn::kDrain));
  EXPECT_FALSE(health.Hear(Report::kOpened));
  EXPECT_TRUE(health.Refresh());   // healthy at once with a start delay of 0
  EXPECT_FALSE(health.Refresh());  // and once only
  EXPECT_TRUE(health.TakeTurn(Turn::kDrain));
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

/*
 * Tests of NetworkChangeNotifier that record, in `ran_` or a local list, which closures and
 * listeners ran and in what order. They cover the unknown state running work at once, offline
 * reports holding work until an online report, closures that defer more work while they run,
 * listeners added during a report, destruction and Clear, and an exception that stops a report.
 */
#include "invalidations/network_change_notifier.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zerin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class NetworkChangeNotifierTest : public ::testing::Test {
 protected:
  // The closure captures `name` by value, so it stays valid while it waits in the notifier after
  // this call returns; `ran_` then shows the order of runs.
  NetworkChangeNotifier::Closure Record(std::string name) {
    return [this, name] { ran_.push_back(name); };
  }

  NetworkChangeNotifier notifier_;
  std::vector<std::string> ran_;
};

TEST_F(NetworkChangeNotifierTest, UnknownStateIsNotOfflineAndRunsAtOnce) {
  EXPECT_EQ(notifier_.state(), NetworkChangeNotifier::kUnknown);
  EXPECT_TRUE(notifier_.IsNotOffline());
  notifier_.RunWhenOnline(Record("a"));
  EXPECT_THAT(ran_, ElementsAre("a"));
}

TEST_F(NetworkChangeNotifierTest, OfflineDefersUntilNextOnlineReport) {
  notifier_.OnNetworkStatusChange(false);
  EXPECT_FALSE(notifier_.IsNotOffline());
  notifier_.RunWhenOnline(Record("a"));
  notifier_.RunWhenOnline(Record("b"));
  // A second offline report keeps what waits.
  notifier_.OnNetworkStatusChange(false);
  EXPECT_THAT(ran_, IsEmpty());

  notifier_.OnNetworkStatusChange(true);
  EXPECT_EQ(notifier_.state(), NetworkChangeNotifier::kOnline);
  EXPECT_THAT(ran_, ElementsAre("a", "b"));

  notifier_.OnNetworkStatusChange(true);
  EXPECT_THAT(ran_, ElementsAre("a", "b"));
  notifier_.RunWhenOnline(Record("c"));
  EXPECT_THAT(ran_, ElementsAre("a", "b", "c"));
}

// `state_` turns online before the deferred closures run, so "c", deferred from inside "a", runs
// at once, before "a-end" and before the older "b".
TEST_F(NetworkChangeNotifierTest, ClosureDeferringAnotherRunsItInSameReport) {
  notifier_.OnNetworkStatusChange(false);
  notifier_.RunWhenOnline([this] {
    ran_.push_back("a");
    notifier_.RunWhenOnline(Record("c"));
    ran_.push_back("a-end");
  });
  notifier_.RunWhenOnline(Record("b"));
  notifier_.OnNetworkStatusChange(true);
  EXPECT_THAT(ran_, ElementsAre("a", "c", "a-end", "b"));
}

TEST_F(NetworkChangeNotifierTest, ListenersSeeEveryReportAndLateOnesGoFirst) {
  std::vector<std::string> calls;
  notifier_.AddListener([&](bool online) {
    calls.push_back(std::string("old:") + (online ? "on" : "off"));
  });
  notifier_.AddListener([&](bool online) {
    calls.push_back(std::string("old2:") + (online ? "on" : "off"));
    // At that moment `calls` holds only "old:off" and "old2:off", so the new listener is added
    // once, during the first report; it is not called for that report.
    if (!online && calls.size() == 2) {
      notifier_.AddListener([&](bool online) {
        calls.push_back(std::string("new:") + (online ? "on" : "off"));
      });
    }
  });

  notifier_.OnNetworkStatusChange(false);
  EXPECT_THAT(calls, ElementsAre("old:off", "old2:off"));
  calls.clear();
  notifier_.OnNetworkStatusChange(true);
  notifier_.OnNetworkStatusChange(true);
  EXPECT_THAT(calls, ElementsAre("new:on", "old:on", "old2:on", "new:on",
                                 "old:on", "old2:on"));
}

TEST_F(NetworkChangeNotifierTest, DestructionAndClearRunNothing) {
  // The closure holds the only other owner of `alive`, so `watch` expires just when the notifier
  // destroys the closure, which shows that it was destroyed without being run.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    NetworkChangeNotifier notifier;
    notifier.OnNetworkStatusChange(false);
    notifier.RunWhenOnline([alive, this] { ran_.push_back("x"); });
    notifier.AddListener([this](bool) { ran_.push_back("listener"); });
    alive.reset();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_THAT(ran_, IsEmpty());

  notifier_.OnNetworkStatusChange(false);
  notifier_.RunWhenOnline(Record("a"));
  notifier_.AddListener([this](bool) { ran_.push_back("listener"); });
  notifier_.Clear();
  // Clear keeps the offline state, so the online report below finds neither the closure nor the
  // listener.
  EXPECT_EQ(notifier_.state(), NetworkChangeNotifier::kOffline);
  notifier_.OnNetworkStatusChange(true);
  EXPECT_THAT(ran_, IsEmpty());
}

TEST_F(NetworkChangeNotifierTest, ExceptionPropagatesAndDropsRestOfReport) {
  notifier_.OnNetworkStatusChange(false);
  notifier_.RunWhenOnline([] { throw std::runtime_error("boom"); });
  notifier_.RunWhenOnline(Record("dropped"));
  EXPECT_THROW(notifier_.OnNetworkStatusChange(true), std::runtime_error);
  // The state is set before any closure runs, so the throw leaves it online; "dropped" was taken
  // out with the throwing closure and is lost.
  EXPECT_TRUE(notifier_.IsNotOffline());
  notifier_.OnNetworkStatusChange(true);
  EXPECT_THAT(ran_, IsEmpty());
}

}  // namespace
}  // namespace zerin

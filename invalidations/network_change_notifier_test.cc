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
  EXPECT_EQ(notifier_.state(), NetworkChangeNotifier::kOffline);
  notifier_.OnNetworkStatusChange(true);
  EXPECT_THAT(ran_, IsEmpty());
}

// The owner may go away from inside a report (a retry run by the report
// reaches a callback that destroys it): the report ends there, and nothing
// else of it runs.
TEST_F(NetworkChangeNotifierTest, DestroyedFromInsideAReportEndsIt) {
  for (const bool by_listener : {false, true}) {
    SCOPED_TRACE(by_listener ? "by a listener" : "by a deferred closure");
    ran_.clear();
    auto notifier = std::make_unique<NetworkChangeNotifier>();
    notifier->OnNetworkStatusChange(false);
    auto destroy = [this, &notifier] {
      ran_.push_back("destroy");
      notifier.reset();
    };
    if (by_listener) {
      notifier->AddListener([destroy](bool) { destroy(); });
    } else {
      notifier->RunWhenOnline(destroy);
      notifier->RunWhenOnline(Record("later closure"));
    }
    notifier->AddListener([this](bool) { ran_.push_back("later listener"); });
    notifier->OnNetworkStatusChange(true);  // ASan: heap-use-after-free before
    EXPECT_EQ(notifier, nullptr);
    EXPECT_THAT(ran_, ElementsAre("destroy"));
  }
}

TEST_F(NetworkChangeNotifierTest, ExceptionPropagatesAndDropsRestOfReport) {
  notifier_.OnNetworkStatusChange(false);
  notifier_.RunWhenOnline([] { throw std::runtime_error("boom"); });
  notifier_.RunWhenOnline(Record("dropped"));
  EXPECT_THROW(notifier_.OnNetworkStatusChange(true), std::runtime_error);
  EXPECT_TRUE(notifier_.IsNotOffline());
  notifier_.OnNetworkStatusChange(true);
  EXPECT_THAT(ran_, IsEmpty());
}

}  // namespace
}  // namespace zerin

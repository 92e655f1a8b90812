#include "invalidations/internal/host_queue.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/testing/log_capture.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

using ::testing::ElementsAre;
using Kind = HostQueue::Kind;

class HostQueueTest : public ::testing::Test {
 protected:
  // Posts a callback that records `name` as it begins and as it returns,
  // running `inside` between the two.
  void Post(Kind kind, const std::string& name,
            std::function<void()> inside = nullptr) {
    queue_->Post(kind, [this, name, inside] {
      heard_.push_back(name + " begins");
      if (inside) inside();
      heard_.push_back(name + " returns");
    });
  }
  // Posts notification `id`, recorded as it is heard.
  void PostNotification(const std::string& id) {
    queue_->PostNotification(notify_, "/topics/a", 1, id);
  }
  // An event of the module: `work` is its own work. It owns what it reads:
  // from inside other work it runs later.
  void Event(const std::string& name, std::function<void()> work) {
    HostQueue::Run(queue_, [this, name, work] {
      heard_.push_back(name);
      work();
    });
  }

  std::shared_ptr<HostQueue> queue_ = std::make_shared<HostQueue>();
  std::vector<std::string> heard_;
  std::shared_ptr<const HostQueue::NotificationCallback> notify_ =
      std::make_shared<const HostQueue::NotificationCallback>(
          [this](const std::string& topic, int64_t version) {
            heard_.push_back("notification " + topic + " " +
                             std::to_string(version));
          });
};

// The module runs to completion and the host hears last, one callback at a
// time. An event from inside the work (a host call from a log line, an
// answer delivered inside Execute) waits until the work is done, then runs,
// in order, before any callback; so do the events that its own work leaves
// waiting. An event from inside a callback (a nested loop's, or a host
// call) does its work at once, and what it posts is heard after the running
// callback has returned.
TEST_F(HostQueueTest, TheWorkRunsToCompletionAndCallbacksNeverNest) {
  Event("event", [&] {
    Post(Kind::kNews, "a", [&] {
      Event("nested event", [&] {
        Event("inside the nested work", [&] { Post(Kind::kAnswer, "d"); });
        Post(Kind::kAnswer, "c");
        heard_.push_back("nested work done");
      });
    });
    Event("inside the work", [&] {
      Event("inside the later work", [] {});
      Post(Kind::kAnswer, "b");
    });
    EXPECT_TRUE(queue_->working());
    Event("inside the work, second", [] {});
    heard_.push_back("work done");
  });
  EXPECT_FALSE(queue_->working());
  EXPECT_THAT(heard_,
              ElementsAre("event", "work done", "inside the work",
                          "inside the work, second", "inside the later work",
                          "a begins", "nested event", "nested work done",
                          "inside the nested work", "a returns", "b begins",
                          "b returns", "c begins", "c returns", "d begins",
                          "d returns"));
}

// A host call that replaces the chain from inside a callback drops the news
// not heard yet, never an answer; what it posts itself is heard.
TEST_F(HostQueueTest, DropNewsKeepsAnswersAndWhatComesAfter) {
  Event("event", [&] {
    Post(Kind::kNews, "success", [&] {
      Event("restart", [&] {
        queue_->DropNews();
        Post(Kind::kNews, "new success");
      });
    });
    Post(Kind::kAnswer, "notification");
    Post(Kind::kNews, "failure");
    Post(Kind::kAnswer, "topic answer");
  });
  EXPECT_THAT(heard_, ElementsAre("event", "success begins", "restart",
                                  "success returns", "notification begins",
                                  "notification returns", "topic answer begins",
                                  "topic answer returns", "new success begins",
                                  "new success returns"));
}

// Closed from inside a callback (the owner goes): nothing more is heard, and
// later events do nothing; the queue outlives its owner's reference.
TEST_F(HostQueueTest, ClosedInsideACallbackEndsEverything) {
  std::shared_ptr<HostQueue> owner = queue_;
  Event("event", [&] {
    Post(Kind::kAnswer, "drops the owner", [&] {
      owner->Close();
      owner.reset();
    });
    Post(Kind::kAnswer, "never heard");
  });
  bool ran = false;
  HostQueue::Run(queue_, [&] { ran = true; });
  queue_->Post(Kind::kAnswer, [&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_THAT(heard_, ElementsAre("event", "drops the owner begins",
                                  "drops the owner returns"));
}

// The last owner dropped from inside a callback (the host destroys the
// manager there, and holds nothing of it): the event still running keeps the
// queue until it has returned.
TEST_F(HostQueueTest, TheRunningEventKeepsTheQueueItsOwnerDrops) {
  struct Owner {
    std::shared_ptr<HostQueue> queue = std::make_shared<HostQueue>();
    ~Owner() { queue->Close(); }
  };
  auto owner = std::make_unique<Owner>();
  queue_.reset();
  bool heard = false;
  HostQueue::Run(owner->queue, [&] {
    owner->queue->Post(Kind::kAnswer, [&] { owner.reset(); });
    owner->queue->Post(Kind::kAnswer, [&] { heard = true; });
  });
  EXPECT_EQ(owner, nullptr);
  EXPECT_FALSE(heard);
}

// Closed with notifications posted and not heard (the owner goes inside the
// callback before them): one ERROR line counts them, with their ids;
// nothing is logged when nothing was lost.
TEST_F(HostQueueTest, NotificationsDroppedUnheardAreLoggedOnce) {
  testing::ScopedLogCapture logs;
  Event("burst", [&] {
    Post(Kind::kAnswer, "lets go", [&] { queue_->Close(); });
    PostNotification("m1");
    Post(Kind::kAnswer, "a topic answer");
    PostNotification("m2");
  });
  EXPECT_THAT(heard_, ElementsAre("burst", "lets go begins", "lets go returns"));
  EXPECT_EQ(logs.Count("notifications lost for good"), 1);
  EXPECT_TRUE(logs.Contains(
      LogLevel::kError,
      "2 notifications lost for good, the manager was let go of before they "
      "were heard: m1, m2"));

  logs.Clear();
  queue_ = std::make_shared<HostQueue>();
  heard_.clear();
  Event("heard", [&] { PostNotification("m3"); });
  queue_->Close();
  EXPECT_THAT(heard_, ElementsAre("heard", "notification /topics/a 1"));
  EXPECT_EQ(logs.Count("lost for good"), 0);
}

// A callback that throws (a thread ending inside it) leaves the rest for the
// next outermost event, and the depth as it was.
TEST_F(HostQueueTest, AThrowLeavesTheRestForTheNextEvent) {
  EXPECT_THROW(Event("event",
                     [&] {
                       Post(Kind::kAnswer, "throws", [] {
                         throw std::runtime_error("thread ends");
                       });
                       Post(Kind::kAnswer, "later");
                     }),
               std::runtime_error);
  Event("next event", [] {});
  EXPECT_THAT(heard_, ElementsAre("event", "throws begins", "next event",
                                  "later begins", "later returns"));
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

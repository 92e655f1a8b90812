#include "invalidations/internal/host_queue.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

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
  // An event of the module: `work` is its own work.
  void Event(const std::string& name, std::function<void()> work) {
    HostQueue::Run(queue_, [&] {
      heard_.push_back(name);
      work();
    });
  }

  std::shared_ptr<HostQueue> queue_ = std::make_shared<HostQueue>();
  std::vector<std::string> heard_;
};

// The host hears last, and one callback at a time: an event from inside a
// callback (a nested loop's, or a host call) does its work at once, and what
// it posts is heard after the running callback has returned.
TEST_F(HostQueueTest, CallbacksRunAfterTheWorkAndNeverNest) {
  Event("event", [&] {
    Post(Kind::kNews, "a", [&] {
      Event("nested event", [&] { Post(Kind::kAnswer, "c"); });
    });
    Event("event inside the work", [&] { Post(Kind::kAnswer, "b"); });
    heard_.push_back("work done");
  });
  EXPECT_THAT(heard_,
              ElementsAre("event", "event inside the work", "work done",
                          "a begins", "nested event", "a returns", "b begins",
                          "b returns", "c begins", "c returns"));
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

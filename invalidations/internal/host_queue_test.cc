#include "invalidations/internal/host_queue.h"

#include <ucontext.h>

#include <cstdint>
#include <functional>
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

// An event that must not run inside its caller (a request let go of, from
// its delegate's destructor) runs once the work running is done, or once
// the callback being heard returns; with neither running, as an event of
// its own before the next event.
TEST_F(HostQueueTest, ADeferredEventRunsAfterTheWorkOrCallbackOrBeforeTheNext) {
  const auto deferred = [this](const std::string& name) {
    queue_->Defer([this, name] {
      heard_.push_back(name);
      Post(Kind::kAnswer, name + "'s answer");
    });
  };
  Event("event", [&] {
    deferred("inside the work");
    Post(Kind::kAnswer, "a", [&] { deferred("inside a callback"); });
    Post(Kind::kAnswer, "b");
    heard_.push_back("work done");
  });
  EXPECT_THAT(heard_,
              ElementsAre("event", "work done", "inside the work", "a begins",
                          "a returns", "inside a callback", "b begins",
                          "b returns", "inside the work's answer begins",
                          "inside the work's answer returns",
                          "inside a callback's answer begins",
                          "inside a callback's answer returns"));
  heard_.clear();
  deferred("outside");
  EXPECT_THAT(heard_, ElementsAre());
  Event("next", [] {});
  EXPECT_THAT(heard_, ElementsAre("outside", "outside's answer begins",
                                  "outside's answer returns", "next"));
}

// Work due on a later turn (an executor closure run inside the work) runs as
// an event of its own: what it posts is heard before the next event's work,
// which may drop the news not heard yet.
TEST_F(HostQueueTest, WorkDueOnALaterTurnIsHeardBeforeTheNextEvent) {
  Event("event", [&] {
    HostQueue::RunClosure(queue_, [this] {
      heard_.push_back("due work");
      Post(Kind::kNews, "its news");
    });
    heard_.push_back("work done");
  });
  EXPECT_THAT(heard_, ElementsAre("event", "work done"));
  Event("restart", [&] {
    queue_->DropNews();
    Post(Kind::kNews, "the restart's news");
  });
  EXPECT_THAT(heard_,
              ElementsAre("event", "work done", "due work", "its news begins",
                          "its news returns", "restart",
                          "the restart's news begins",
                          "the restart's news returns"));
}

// Greenlets run many call stacks on one thread: a call that waits inside
// the host's code lets others enter and leave the module, so calls need not
// end in the reverse order of their start. These fibers stand for them.
class Fiber {
 public:
  explicit Fiber(std::function<void(Fiber&)> body) : body_(std::move(body)) {
    getcontext(&context_);
    context_.uc_stack.ss_sp = stack_.get();
    context_.uc_stack.ss_size = kStackSize;
    context_.uc_link = &caller_;
    const auto self = reinterpret_cast<uintptr_t>(this);
    makecontext(&context_, reinterpret_cast<void (*)()>(&Fiber::Main), 2,
                static_cast<unsigned>(self >> 32),
                static_cast<unsigned>(self & 0xffffffffu));
  }
  // Runs the fiber until it waits or ends.
  void Resume() { swapcontext(&caller_, &context_); }
  // From inside the fiber: back to whoever resumed it.
  void Wait() { swapcontext(&context_, &caller_); }
  bool done() const { return done_; }

 private:
  static constexpr size_t kStackSize = 256 * 1024;
  static void Main(unsigned high, unsigned low) {
    auto* fiber = reinterpret_cast<Fiber*>(
        (static_cast<uintptr_t>(high) << 32) | static_cast<uintptr_t>(low));
    fiber->body_(*fiber);
    fiber->done_ = true;
  }

  std::function<void(Fiber&)> body_;
  std::unique_ptr<char[]> stack_ = std::make_unique<char[]>(kStackSize);
  ucontext_t context_{};
  ucontext_t caller_{};
  bool done_ = false;
};

// A callback waits (its fiber is suspended inside it) while another event
// does its work and returns: what that event posted is heard after the
// waiting callback has returned, never beside it.
TEST_F(HostQueueTest, ACallbackThatWaitsHearsWhatOthersPostAfterIt) {
  Fiber a([this](Fiber& self) {
    Event("a", [this, &self] { Post(Kind::kAnswer, "a's", [&self] { self.Wait(); }); });
  });
  a.Resume();  // inside a's callback, waiting
  Event("c", [this] { Post(Kind::kAnswer, "c's"); });
  EXPECT_THAT(heard_, ElementsAre("a", "a's begins", "c"));
  a.Resume();
  EXPECT_TRUE(a.done());
  EXPECT_THAT(heard_, ElementsAre("a", "a's begins", "c", "a's returns",
                                  "c's begins", "c's returns"));
}

// An event's work waits (a log sink that writes over a socket) while a
// callback returns: the callback's event leaves the rest to that work's
// event, which hears it once its work is done; an event that arrives
// meanwhile waits for that work.
TEST_F(HostQueueTest, WorkThatWaitsHearsTheRestOnceItIsDone) {
  Fiber a([this](Fiber& self) {
    Event("a", [this, &self] { Post(Kind::kAnswer, "a's", [&self] { self.Wait(); }); });
  });
  Fiber c([this](Fiber& self) {
    Event("c", [this, &self] {
      Post(Kind::kAnswer, "c's");
      self.Wait();  // inside its work
      heard_.push_back("c's work done");
    });
  });
  a.Resume();
  c.Resume();
  a.Resume();  // a's callback returns while c's work waits
  EXPECT_TRUE(a.done());
  Event("meanwhile", [] {});  // waits for c's work
  EXPECT_THAT(heard_, ElementsAre("a", "a's begins", "c", "a's returns"));
  c.Resume();
  EXPECT_TRUE(c.done());
  EXPECT_THAT(heard_, ElementsAre("a", "a's begins", "c", "a's returns",
                                  "c's work done", "meanwhile", "c's begins",
                                  "c's returns"));
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

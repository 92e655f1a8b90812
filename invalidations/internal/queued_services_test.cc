#include "invalidations/internal/queued_services.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/base/testing/fake_task_executor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "invalidations/testing/fake_http_client.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zerin::testing::FakeHttpClient;

// The module's side of a request: records each call it hears.
class RecordingDelegate : public HttpDelegate {
 public:
  explicit RecordingDelegate(std::vector<std::string>* heard)
      : heard_(heard) {}

  uint64_t OnRequestDataRequested(char* buffer, uint64_t size) override {
    heard_->push_back("data");
    if (size < 4) return 0;
    std::memcpy(buffer, "body", 4);
    return 4;
  }
  void OnRequestDataRequestedAsync(
      char* buffer, uint64_t size,
      std::function<void(uint64_t)> callback) override {
    callback(OnRequestDataRequested(buffer, size));
  }
  void OnResponseCodeReceived(int http_code) override {
    heard_->push_back("code " + std::to_string(http_code));
  }
  void OnResponseHeaderReceived(std::string key, std::string value) override {
    heard_->push_back("header " + key + ": " + value);
  }
  bool OnResponseDataChunkReceived(ChunkedBuffer&& buffer) override {
    std::string text;
    for (const Buffer& chunk : buffer) {
      text.append(chunk.data(), static_cast<size_t>(chunk.size()));
    }
    heard_->push_back("chunk " + text);
    return true;
  }
  void FlushReceivedDataChunksAsync(std::function<void()> callback) override {
    callback();
  }
  void OnResponseComplete(orvel::ds::Status transport_status) override {
    heard_->push_back("complete " + orvel::ds::Status_Name(transport_status));
  }
  bool IsOnline() override { return true; }
  uint64_t RequestDataSizeLimit() const override { return 4; }

 private:
  std::vector<std::string>* const heard_;
};

RequestContext RequestWithBody() {
  RequestContext request;
  request.url = "https://push.invalid/ack";
  request.has_body_data_sender = true;
  request.request_body_size = 4;
  return request;
}

class QueuedServicesTest : public ::testing::Test {
 protected:
  std::shared_ptr<HostQueue> queue_ = std::make_shared<HostQueue>();
  FakeHttpClient http_;
  FakeTaskExecutor executor_;
  QueuedHttpClient client_{queue_, &http_};
  QueuedTaskExecutor tasks_{queue_, &executor_};
  std::vector<std::string> heard_;
};

// A host that answers inside Execute: the body is asked for and served at
// once (the host needs it to send the request), and the answer's events
// wait until the work that executed the request is done, then come in
// order; the chunk was taken at once.
TEST_F(QueuedServicesTest, AnAnswerInsideExecuteWaitsForTheWork) {
  http_.QueueReply({200, {{"k", "v"}}, {"abc", "de"}});
  HostQueue::Run(queue_, [this] {
    client_.Execute(RequestWithBody(),
                    std::make_unique<RecordingDelegate>(&heard_));
    heard_.push_back("work done");
  });
  EXPECT_THAT(heard_, ElementsAre("data", "work done", "code 200",
                                  "header k: v", "chunk abc", "chunk de",
                                  "complete SUCCESS"));
  ASSERT_EQ(http_.size(), 1u);
  EXPECT_EQ(http_.request(0).body, "body");
  EXPECT_THAT(http_.request(0).chunk_answers, ElementsAre(true, true));
}

// An executor that runs work due at once inside ScheduleWork: the work is
// due on a later turn of the host's loop, which the queue asks the executor
// for (a closure 1 ms later). An executor that runs even that at once (it
// breaks its own rule) or refuses it leaves the work for the next event.
TEST_F(QueuedServicesTest, WorkRunInsideScheduleWorkIsDueOnALaterTurn) {
  class InlineExecutor : public FakeTaskExecutor {
   public:
    bool everything_at_once = false;
    void ScheduleWork(uint64_t delay_ms, const Location& location,
                      Closure closure) override {
      if (delay_ms == 0 || everything_at_once) {
        closure();
        return;
      }
      FakeTaskExecutor::ScheduleWork(delay_ms, location, std::move(closure));
    }
  } inline_executor;
  QueuedTaskExecutor tasks(queue_, &inline_executor);
  const auto post = [&](const std::string& name) {
    HostQueue::Run(queue_, [this, &tasks, name] {
      tasks.ScheduleWork(0, ZERIN_LOCATION(),
                         [this, name] { heard_.push_back(name); });
      heard_.push_back("work done");
    });
  };
  post("posted work");
  EXPECT_THAT(heard_, ElementsAre("work done"));
  EXPECT_EQ(inline_executor.AdvanceBy(HostQueue::kLaterTurnMs), 1);
  EXPECT_THAT(heard_, ElementsAre("work done", "posted work"));

  heard_.clear();
  inline_executor.everything_at_once = true;
  post("posted again");
  EXPECT_THAT(heard_, ElementsAre("work done"));
  HostQueue::Run(queue_, [this] { heard_.push_back("next event"); });
  EXPECT_THAT(heard_, ElementsAre("work done", "posted again", "next event"));
}

// A flush the host asks for inside the work waits for it; should the queue
// close before it runs (the host let go of the manager in the same work),
// the host's completion is called all the same, once.
TEST_F(QueuedServicesTest, AFlushDroppedUnrunStillCompletes) {
  client_.Execute(RequestWithBody(),
                  std::make_unique<RecordingDelegate>(&heard_));
  ASSERT_EQ(http_.size(), 1u);
  int flushed = 0;
  HostQueue::Run(queue_, [&] {
    http_.request(0).delegate()->FlushReceivedDataChunksAsync(
        [&flushed] { ++flushed; });
    EXPECT_EQ(flushed, 0);
    queue_->Close();
  });
  EXPECT_EQ(flushed, 1);
}

// Once the queue is closed nothing more is handed to the host, and what it
// still delivers of earlier requests does nothing.
TEST_F(QueuedServicesTest, ClosedNothingMoreGoesOut) {
  client_.Execute(RequestWithBody(),
                  std::make_unique<RecordingDelegate>(&heard_));
  ASSERT_EQ(http_.size(), 1u);
  FakeHttpClient::Request& open = http_.request(0);
  heard_.clear();
  queue_->Close();
  client_.Execute(RequestWithBody(),
                  std::make_unique<RecordingDelegate>(&heard_));
  tasks_.ScheduleWork(0, ZERIN_LOCATION(),
                      [this] { heard_.push_back("posted work"); });
  EXPECT_EQ(http_.size(), 1u);
  EXPECT_EQ(executor_.RunUntilIdle(), 0);
  EXPECT_TRUE(open.PollCancel());
  open.SendCode(200);
  EXPECT_FALSE(open.SendChunk("abc"));
  EXPECT_FALSE(open.delegate()->IsOnline());
  EXPECT_EQ(open.delegate()->RequestDataSizeLimit(), 0u);
  open.Complete();
  EXPECT_THAT(heard_, IsEmpty());
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

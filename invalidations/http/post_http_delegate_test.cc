/*
 * Tests the delegate that serves one fixed request body to the host and gathers the response code
 * and body chunks into a single completion, along with the stream and acknowledgement delegates
 * that build on it. `RecordingDelegate` turns each completion into a `Completion` in the fixture's
 * vector. The fixture owns the fake network and recording metrics delegates, which every delegate
 * it makes points at. Most tests call the host events directly in the host's order (code, chunks,
 * completion); one runs them through `FakeHttpClient`. The fixture's soft assertion count shows
 * when a call broke the host contract.
 */
#include "invalidations/http/post_http_delegate.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/common/testing/recording_metrics_delegate.h"
#include "gtest/gtest.h"
#include "invalidations/testing/fake_http_client.h"
#include "invalidations/testing/fake_network_delegate.h"
#include "invalidations/testing/log_capture.h"

namespace zerin {
namespace invalidations {
namespace internal {
namespace {

using ::orvel::ds::Status;

// One call of the three-argument completion: the transport status, the HTTP code (0 when none
// arrived, as `NoCodeAndNoBody` shows) and the joined body.
struct Completion {
  Status status;
  int http_code;
  std::string body;
};

// Records each completion.
class RecordingDelegate : public PostHttpDelegate {
 public:
  // `completions` is borrowed and must outlive the delegate; in the fixture it is `completions_`,
  // shared by every delegate a test makes.
  RecordingDelegate(NetworkDelegate* network, MetricsDelegate* metrics,
                    std::string body, std::vector<Completion>* completions)
      : PostHttpDelegate(network, metrics, std::move(body)),
        completions_(completions) {}

  using PostHttpDelegate::OnResponseComplete;

 protected:
  // The `using` declaration above keeps the base's one-argument host event callable through this
  // class; this three-argument overload is where the base hands over the gathered result.
  void OnResponseComplete(Status transport_status, int http_code,
                          std::string body) override {
    completions_->push_back({transport_status, http_code, std::move(body)});
  }

 private:
  std::vector<Completion>* completions_;
};

class PostHttpDelegateTest : public ::testing::Test {
 protected:
  std::unique_ptr<RecordingDelegate> MakeDelegate(std::string body) {
    return std::make_unique<RecordingDelegate>(&network_, &metrics_,
                                               std::move(body), &completions_);
  }

  zerin::testing::FakeNetworkDelegate network_;
  zerin::testing::RecordingMetricsDelegate metrics_;
  std::vector<Completion> completions_;
};

// The body is served whole on each pull, whatever the buffer's size beyond it. Here the async form
// has called back before it returns, since `async_count` is checked straight after.
TEST_F(PostHttpDelegateTest, ServesTheWholeBodyOnEveryCall) {
  auto delegate = MakeDelegate("a=1&b=2");
  char buffer[16] = {};
  EXPECT_EQ(delegate->OnRequestDataRequested(buffer, 7), 7u);
  EXPECT_EQ(std::string(buffer, 7), "a=1&b=2");
  // Clearing the buffer shows that the second pull writes the body again rather than leaving the
  // first copy in place.
  std::fill(buffer, buffer + sizeof(buffer), 0);
  EXPECT_EQ(delegate->OnRequestDataRequested(buffer, sizeof(buffer)), 7u);
  EXPECT_EQ(std::string(buffer, 7), "a=1&b=2");

  uint64_t async_count = 0;
  delegate->OnRequestDataRequestedAsync(
      buffer, sizeof(buffer), [&](uint64_t count) { async_count = count; });
  EXPECT_EQ(async_count, 7u);
  EXPECT_EQ(metrics_.assertion_count(), 0u);
}

// A host that goes on after the completion breaks the contract: each late
// event fails a soft assertion and changes nothing.
TEST_F(PostHttpDelegateTest, EventsAfterTheCompletionAreIgnored) {
  auto delegate = MakeDelegate("a=1");
  delegate->OnResponseCodeReceived(200);
  delegate->OnResponseComplete(orvel::ds::SUCCESS);
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_EQ(metrics_.assertion_count(), 0u);

  delegate->OnResponseCodeReceived(500);
  ChunkedBuffer chunk;
  chunk.Append(Buffer("late", 4));
  EXPECT_FALSE(delegate->OnResponseDataChunkReceived(std::move(chunk)));
  char buffer[8] = {};
  EXPECT_EQ(delegate->OnRequestDataRequested(buffer, sizeof(buffer)), 0u);
  delegate->OnResponseComplete(orvel::ds::SUCCESS);
  EXPECT_EQ(completions_.size(), 1u);
  // One soft assertion for each late event: the code, the chunk, the data request and the second
  // completion.
  EXPECT_EQ(metrics_.assertion_count(), 4u);
}

// The limit is the body's length: 7 for "a=1&b=2" and 0 for an empty body.
TEST_F(PostHttpDelegateTest, BodySizeLimitIsTheBody) {
  EXPECT_EQ(MakeDelegate("a=1&b=2")->RequestDataSizeLimit(), 7u);
  EXPECT_EQ(MakeDelegate("")->RequestDataSizeLimit(), 0u);
}

// A 4-byte host buffer against a 10-byte body gets nothing, not a cut body. The buffer keeps its
// x's, and the assertion names the function and logs its condition.
TEST_F(PostHttpDelegateTest, SmallHostBufferAssertsAndReceivesNothing) {
  zerin::testing::ScopedLogCapture logs;
  auto delegate = MakeDelegate("0123456789");
  char buffer[12] = "xxxxxxxxxxx";
  EXPECT_EQ(delegate->OnRequestDataRequested(buffer, 4), 0u);
  EXPECT_EQ(std::string(buffer), "xxxxxxxxxxx");
  ASSERT_EQ(metrics_.assertion_count(), 1u);
  EXPECT_STREQ(metrics_.assertions()[0].function, "OnRequestDataRequested");
  EXPECT_EQ(logs.Count("Assertion failed: size >= request_data_.length()"), 1);
}

// The delegate calls the callback without checking it, so an empty `std::function` throws
// `bad_function_call` out to the host.
TEST_F(PostHttpDelegateTest, EmptyAsyncCallbackIsTheHostsError) {
  auto delegate = MakeDelegate("x");
  char buffer[1];
  EXPECT_THROW(delegate->OnRequestDataRequestedAsync(buffer, 1, nullptr),
               std::bad_function_call);
}

// A reply of 201 with the chunks "ab", "" and "cde": each chunk is accepted, the empty one too.
// The completion carries "abcde" and the raw 201, not a mapped status.
TEST_F(PostHttpDelegateTest, JoinsChunksInArrivalOrder) {
  zerin::testing::FakeHttpClient http;
  RequestContext context;
  context.has_body_data_sender = true;
  context.request_body_size = 3;
  http.QueueReply({201, {{"X-A", "1"}}, {"ab", "", "cde"}});
  http.Execute(context, MakeDelegate("abc"));
  EXPECT_EQ(http.request(0).body, "abc");
  EXPECT_EQ(http.request(0).chunk_answers,
            (std::vector<bool>{true, true, true}));
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_EQ(completions_[0].status, orvel::ds::SUCCESS);
  EXPECT_EQ(completions_[0].http_code, 201);
  EXPECT_EQ(completions_[0].body, "abcde");
}

// A completion with no code and no chunks reports code 0, an empty body and the status exactly as
// the host gave it.
TEST_F(PostHttpDelegateTest, NoCodeAndNoBody) {
  auto delegate = MakeDelegate("");
  delegate->OnResponseComplete(orvel::ds::CANCELLED);
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_EQ(completions_[0].status, orvel::ds::CANCELLED);
  EXPECT_EQ(completions_[0].http_code, 0);
  EXPECT_EQ(completions_[0].body, "");
}

// A 1 MiB chunk is kept whole. Here the flush calls back before it returns. A plain post delegate
// never asks to be cancelled, and `IsOnline` follows the network delegate's current state.
TEST_F(PostHttpDelegateTest, KeepsLargeBodiesAndAsksTheNetworkDelegate) {
  auto delegate = MakeDelegate("");
  std::string big(1 << 20, 'x');
  ChunkedBuffer chunk(Buffer(big.data(), static_cast<int64_t>(big.size())));
  EXPECT_TRUE(delegate->OnResponseDataChunkReceived(std::move(chunk)));
  bool flushed = false;
  delegate->FlushReceivedDataChunksAsync([&] { flushed = true; });
  EXPECT_TRUE(flushed);
  EXPECT_FALSE(delegate->ShouldCancelRequest());

  network_.SetOnline(false);
  EXPECT_FALSE(delegate->IsOnline());
  network_.SetOnline(true);
  EXPECT_TRUE(delegate->IsOnline());

  delegate->OnResponseCodeReceived(200);
  delegate->OnResponseComplete(orvel::ds::SUCCESS);
  ASSERT_EQ(completions_.size(), 1u);
  EXPECT_EQ(completions_[0].body.size(), big.size());
}

// Records the stream's chunks and end as text; cuts the stream once a
// chunk has been read, unless `keep_reading`.
class RecordingStream : public DownstreamHttpDelegate {
 public:
  // Of the callbacks handed to the base, only the last records anything: "error " and the status
  // name. The stream test below sees the cut as GENERIC_ERROR through it, and the refusal cases
  // see AUTH_ERROR.
  RecordingStream(NetworkDelegate* network, MetricsDelegate* metrics)
      : DownstreamHttpDelegate(
            ZVT_STREAM, network, metrics, [](Status) {}, [] { return false; },
            [](const std::string&, const std::string&, const Json::Value&) {},
            [] {},
            [this](Status status) {
              events.push_back("error " + orvel::ds::Status_Name(status));
            }) {}

  std::vector<std::string> events;
  bool keep_reading = true;

 protected:
  void OnStreamChunk(ChunkedBuffer&& buffer) override {
    std::string text;
    for (const Buffer& chunk : buffer) text.append(chunk.view());
    events.push_back("read " + text);
    // The cut is made from inside the chunk handler, so the chunk call that delivered this chunk
    // answers false.
    if (!keep_reading) Cut(orvel::ds::GENERIC_ERROR);
  }
  void OnStreamEnd(Status transport_status) override {
    events.push_back("end " + orvel::ds::Status_Name(transport_status));
  }
};

// Wraps `text` as a chunked buffer of one `Buffer`, sized by the string's length.
ChunkedBuffer Chunk(const std::string& text) {
  return ChunkedBuffer(Buffer(text.data(), static_cast<int64_t>(text.size())));
}

// A reading that cuts the stream: the chunk call answers false, and the
// cancellation poll says so too from then on (the manager's queue may read
// a chunk after the call that delivered it has returned true); later chunks
// are not read, and the end comes as the cut's failure, whatever the host
// completes the cancelled request with.
TEST_F(PostHttpDelegateTest, ACutStreamAsksToBeCancelled) {
  // Traced: "a" is read and answered true. With `keep_reading` false, "b" is read, cut and
  // answered false. "c" is refused unread. The SUCCESS completion is heard as "error
  // GENERIC_ERROR".
  RecordingStream stream(&network_, &metrics_);
  stream.OnResponseCodeReceived(200);
  EXPECT_TRUE(stream.OnResponseDataChunkReceived(Chunk("a")));
  EXPECT_FALSE(stream.ShouldCancelRequest());
  stream.keep_reading = false;
  EXPECT_FALSE(stream.OnResponseDataChunkReceived(Chunk("b")));
  EXPECT_TRUE(stream.ShouldCancelRequest());
  EXPECT_FALSE(stream.OnResponseDataChunkReceived(Chunk("c")));
  stream.OnResponseComplete(orvel::ds::SUCCESS);
  EXPECT_EQ(stream.events,
            (std::vector<std::string>{"read a", "read b",
                                      "error GENERIC_ERROR"}));
  EXPECT_EQ(metrics_.assertion_count(), 0u);
}

// A refusal as unauthorized stands once its code has come, whatever the
// host completes the exchange with (it noticed a close, or lost the
// connection, since): a stream ends AUTH_ERROR, an acknowledgement is
// answered AUTH_ERROR. Any other code leaves the completion as it was.
TEST_F(PostHttpDelegateTest, ARefusalStandsWhateverTheHostCompletesWith) {
  using AckExchange = QmxImplementation::AckExchange;
  // One case is a code (0 for none), the host's completion, then what the stream reports and what
  // the acknowledgement's callback receives.
  const struct {
    int code;
    Status completion;
    std::string stream_end;  // what the stream's subclass or on_error hears
    Status ack;
    AckExchange exchange;
  } cases[] = {
      {401, orvel::ds::SUCCESS, "error AUTH_ERROR", orvel::ds::AUTH_ERROR,
       AckExchange::kAnswered},
      {401, orvel::ds::CANCELLED, "error AUTH_ERROR", orvel::ds::AUTH_ERROR,
       AckExchange::kAnswered},
      {403, orvel::ds::NETWORK_TRANSPORT_ERROR, "error AUTH_ERROR",
       orvel::ds::AUTH_ERROR, AckExchange::kAnswered},
      {429, orvel::ds::CANCELLED, "end CANCELLED", orvel::ds::CANCELLED,
       AckExchange::kUnanswered},
      {503, orvel::ds::CANCELLED, "end CANCELLED", orvel::ds::CANCELLED,
       AckExchange::kUnanswered},
      {0, orvel::ds::CANCELLED, "end CANCELLED", orvel::ds::CANCELLED,
       AckExchange::kUnanswered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " then " +
                 orvel::ds::Status_Name(c.completion));
    RecordingStream stream(&network_, &metrics_);
    // Code 0 stands for a completion with no response code at all.
    if (c.code > 0) stream.OnResponseCodeReceived(c.code);
    stream.OnResponseComplete(c.completion);
    EXPECT_EQ(stream.events, std::vector<std::string>{c.stream_end});

    std::vector<std::pair<Status, AckExchange>> acks;
    AckHttpDelegate ack(
        ZVT_STREAM, &network_, &metrics_, "{}",
        [](const std::string& body) { return body; },
        [&acks](Status status, AckExchange exchange) {
          acks.emplace_back(status, exchange);
        },
        std::make_shared<std::atomic<bool>>(true));
    if (c.code > 0) ack.OnResponseCodeReceived(c.code);
    // The completion is called through the base interface, as the host calls it. For example, 403
    // then NETWORK_TRANSPORT_ERROR gives AUTH_ERROR and kAnswered, while 429 then CANCELLED gives
    // CANCELLED and kUnanswered, since 429 is no refusal.
    static_cast<HttpDelegate&>(ack).OnResponseComplete(c.completion);
    EXPECT_EQ(acks, (std::vector<std::pair<Status, AckExchange>>{
                        {c.ack, c.exchange}}));
  }
  EXPECT_EQ(metrics_.assertion_count(), 0u);
}

}  // namespace
}  // namespace internal
}  // namespace invalidations
}  // namespace zerin

/*
 * Drives TokenBucket, its scoped wrapper and PromiseAllInvoker on a FakeTaskExecutor, whose
 * virtual clock the buckets' stopwatches follow. The tests check grant times, posted retries and
 * the log lines the bucket writes. The fixture routes instrumentation into a recording provider
 * for the test's lifetime. Request collects callback times in granted_, which accumulates across
 * calls within a test. Capacity tests observe changes only through log messages, so they clear the
 * log after Create wherever the initialization line would get in the way.
 */
#include "client/common/token_bucket.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "client/base/instrumentation.h"
#include "client/base/testing/fake_task_executor.h"
#include "client/base/testing/recording_instrumentation_provider.h"
#include "client/common/promise_all_invoker.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zerin {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// The message part of each recorded line: what follows the site's function
// name.
std::vector<std::string> Messages(
    const testing::RecordingInstrumentationProvider& logs) {
  // Skips past the first space, then past two colons after it, then to the next space; whatever
  // follows that space is the message, as in the expected strings below.
  std::vector<std::string> messages;
  for (const auto& entry : logs.lines()) {
    const std::string& line = entry.line;
    const size_t colon = line.find(':', line.find(' '));
    const size_t start = line.find(' ', line.find(':', colon + 1));
    messages.push_back(line.substr(start + 1));
  }
  return messages;
}

options::TokenBucketOptions Options(float min_qps, float max_qps) {
  options::TokenBucketOptions options;
  options.set_min_qps(min_qps);
  options.set_max_qps(max_qps);
  return options;
}

class TokenBucketTest : public ::testing::Test {
 protected:
  // Initialize receives the shared recorder; the destructor passes nullptr to detach it when the
  // test ends.
  TokenBucketTest() { Instrumentation::Initialize(logs_); }
  ~TokenBucketTest() override { Instrumentation::Initialize(nullptr); }

  // Requests `count` tokens; returns the virtual times their callbacks ran
  // at, in order.
  std::vector<int64_t>* Request(TokenBucket* bucket, int count = 1) {
    // Every call appends to the same granted_ vector, so the result of a second call also holds
    // the first call's grants.
    for (int i = 0; i < count; ++i) {
      bucket->GetToken([this] { granted_.push_back(executor_.Now()); });
    }
    return &granted_;
  }

  FakeTaskExecutor executor_;
  std::shared_ptr<testing::RecordingInstrumentationProvider> logs_ =
      std::make_shared<testing::RecordingInstrumentationProvider>();
  std::vector<int64_t> granted_;
};

TEST_F(TokenBucketTest, CreateComputesTokensInSinglePrecision) {
  struct Case {
    float min_qps, max_qps;
    const char* message;
    bool error;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // error marks inputs whose 1 / min QPS is not a finite value of at least 1: 2 gives 0.5, -0.5
  // gives -2, 0 gives infinity and NaN stays NaN. All of these become 1 token, with the error line
  // first. A NaN max QPS fails the size check without an error and gives size 1, while 1e20
  // saturates.
  const Case cases[] = {
      // With the defaults double arithmetic would give 9 tokens.
      {0.1f, 30,
       "max_bucket_size of 300, with each request requiring "
       "10.000000 tokens",
       false},
      {0.09f, 0.11f,
       "max_bucket_size of 1, with each request requiring "
       "11.111111 tokens",
       false},
      {1, 0.5f,
       "max_bucket_size of 1, with each request requiring "
       "1.000000 tokens",
       false},
      {2, 5,
       "max_bucket_size of 5, with each request requiring "
       "1.000000 tokens",
       true},
      {-0.5f, 5,
       "max_bucket_size of 5, with each request requiring "
       "1.000000 tokens",
       true},
      // Not fixed by the design: no rate and no number get one token.
      {0, 5,
       "max_bucket_size of 5, with each request requiring "
       "1.000000 tokens",
       true},
      {nan, 5,
       "max_bucket_size of 5, with each request requiring "
       "1.000000 tokens",
       true},
      {1, nan,
       "max_bucket_size of 1, with each request requiring "
       "1.000000 tokens",
       false},
      {1, 1e20f,
       "max_bucket_size of 2147483647, with each request "
       "requiring 1.000000 tokens",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    logs_->Clear();
    // The bucket is a temporary that is destroyed at once; only its log lines matter.
    TokenBucket::Create(&executor_, Options(c.min_qps, c.max_qps));
    std::vector<std::string> expected;
    if (c.error) {
      expected.push_back(
          "TokenBucket min QPS > 1 currently not supported, changing to 1");
    }
    expected.push_back(std::string("TokenBucket initialized with ") +
                       c.message);
    EXPECT_EQ(Messages(*logs_), expected);
  }
}

TEST_F(TokenBucketTest, NewBucketIsFullAndGrantsBeforeReturning) {
  std::unique_ptr<TokenBucket> bucket =
      TokenBucket::Create(&executor_, Options(0.1f, 30));
  // Time passing before the first take makes no difference, because the pending first refill fills
  // the bucket.
  executor_.AdvanceBy(10);
  bool granted = false;
  bucket->GetToken([&] { granted = true; });
  EXPECT_TRUE(granted);
  // With no posted task, the grant needed no retry.
  EXPECT_EQ(executor_.pending(), 0u);
}

TEST_F(TokenBucketTest, PushServiceValuesTakeOneTokenPerSecond) {
  std::unique_ptr<TokenBucket> bucket =
      TokenBucket::Create(&executor_, Options(0.09f, 0.11f));
  // Each request needs 11 tokens from a bucket of 1, so neither can complete before the executor
  // runs.
  Request(bucket.get(), 2);
  EXPECT_THAT(granted_, IsEmpty());
  executor_.RunAll();

  // Eleven tokens at one per second: the first at once, the rest at the next
  // ten refills; the second request follows eleven seconds later.
  EXPECT_THAT(granted_, ElementsAre(10000, 21000));
  // Every retry comes from GetTokenInternal and waits at most one refill interval.
  for (const FakeTaskExecutor::Posting& posting : executor_.postings()) {
    EXPECT_STREQ(posting.location.function, "GetTokenInternal");
    EXPECT_LE(posting.delay_ms, 1000u);
  }
}

TEST_F(TokenBucketTest, WaitingPartsRepostAfterEachRefillAnotherWon) {
  std::unique_ptr<TokenBucket> bucket =
      TokenBucket::Create(&executor_, Options(0.09f, 0.11f));
  Request(bucket.get());
  // The first part takes the only token; each of the other ten posts a retry.
  EXPECT_EQ(executor_.postings().size(), 10u);
  executor_.RunAll();
  // At each refill, one waiting part wins the single token and every other part posts again for
  // the next second.
  EXPECT_EQ(executor_.postings().size(), 55u);  // 10 + 9 + ... + 1
}

TEST_F(TokenBucketTest, RefillSetsTheCountToTheCapacity) {
  // One token per request, capacity 3.
  std::unique_ptr<TokenBucket> bucket =
      TokenBucket::Create(&executor_, Options(1, 3));
  Request(bucket.get());  // Refill to 3, 2 left.
  executor_.AdvanceBy(1000);
  Request(bucket.get(), 4);  // Refill to 3 again: the 2 left are lost.
  EXPECT_THAT(granted_, ElementsAre(0, 1000, 1000, 1000));
  // The fourth request finds the refilled bucket empty and waits a full interval, counted from the
  // refill at 1000.
  ASSERT_EQ(executor_.pending(), 1u);
  EXPECT_EQ(executor_.postings().back().delay_ms, 1000u);
  // One millisecond short of the interval, the retry has not run; at 2000 it refills and grants.
  executor_.AdvanceBy(999);
  EXPECT_EQ(granted_.size(), 4u);
  executor_.AdvanceBy(1);
  EXPECT_THAT(granted_, ElementsAre(0, 1000, 1000, 1000, 2000));
}

TEST_F(TokenBucketTest, RetryDelayCountsFromTheLastRefill) {
  std::unique_ptr<TokenBucket> bucket =
      TokenBucket::Create(&executor_, Options(1, 1));
  Request(bucket.get());
  executor_.AdvanceBy(300);
  Request(bucket.get());
  // The retry waits only for the rest of the interval since the refill at 0.
  EXPECT_EQ(executor_.postings().back().delay_ms, 700u);
  executor_.RunAll();
  EXPECT_THAT(granted_, ElementsAre(0, 1000));
}

TEST_F(TokenBucketTest, CapacityHalvesAfterFailuresDownToOne) {
  options::TokenBucketOptions options = Options(1, 3);
  options.set_decrease_frequency_threshold_ms(100);
  std::unique_ptr<TokenBucket> bucket =
      TokenBucket::Create(&executor_, options);
  logs_->Clear();

  bucket->DecreaseCapacity();  // Within the threshold of creation: refused.
  executor_.AdvanceBy(100);
  bucket->DecreaseCapacity();  // Not more than 100 ms yet.
  executor_.AdvanceBy(1);
  bucket->DecreaseCapacity();  // 3 -> 1.
  executor_.AdvanceBy(101);
  // This is past the threshold again (101 ms since the change), but a capacity below 2 is not
  // halved, so no log line appears.
  bucket->DecreaseCapacity();  // 1 stays 1.
  EXPECT_THAT(Messages(*logs_),
              ElementsAre("BucketFiller decreased capacity to 1"));

  // The new capacity applies from the next refill on.
  Request(bucket.get(), 2);
  // The first take refills to the new capacity of 1 and grants at once; the second take waits for
  // the next refill.
  EXPECT_THAT(granted_, ElementsAre(executor_.Now()));
}

TEST_F(TokenBucketTest, IncreaseNeedsDrainedRequestsAndQuietTime) {
  // One token per request, capacity 4 (step 1), one drained request needed,
  // increases 50 ms and decreases 0 ms after the last change.
  options::TokenBucketOptions options = Options(1, 4);
  options.set_min_capacity_reached_count(1);
  options.set_increase_frequency_threshold_ms(50);
  options.set_decrease_frequency_threshold_ms(0);
  std::unique_ptr<TokenBucket> bucket =
      TokenBucket::Create(&executor_, options);
  executor_.AdvanceBy(1);
  bucket->DecreaseCapacity();  // 4 -> 2, drained count 0.
  logs_->Clear();

  // 51 ms since the change at 1 ms passes the 50 ms threshold, so from here only the drained count
  // can refuse an increase.
  executor_.AdvanceBy(51);
  Request(bucket.get());  // Refill to 2; 1 left: not drained.
  // Refused: no take has emptied the bucket yet.
  bucket->IncreaseCapacity();
  EXPECT_THAT(logs_->lines(), IsEmpty());

  Request(bucket.get());  // The take empties the bucket: drained.
  bucket->IncreaseCapacity();
  EXPECT_THAT(Messages(*logs_),
              ElementsAre("BucketFiller increased capacity to 3"));

  // The change cleared the drained count: the next increase needs a new
  // drained request.
  executor_.AdvanceBy(1000);
  // Refused despite 1000 ms of quiet, because the drained count is 0.
  bucket->IncreaseCapacity();
  EXPECT_EQ(logs_->lines().size(), 1u);
  Request(bucket.get(), 3);  // Refill to 3; the third take drains it.
  bucket->IncreaseCapacity();
  EXPECT_THAT(Messages(*logs_),
              ElementsAre("BucketFiller increased capacity to 3",
                          "BucketFiller increased capacity to 4"));

  // At the maximum nothing changes, whatever the count and the time.
  executor_.AdvanceBy(1000);
  // Refilling to 4 and draining the bucket makes the count 1, so only the maximum check stops the
  // increase.
  Request(bucket.get(), 4);
  executor_.AdvanceBy(51);
  bucket->IncreaseCapacity();
  EXPECT_EQ(logs_->lines().size(), 2u);
}

TEST_F(TokenBucketTest, DecreaseThenIncreaseWaitsForTheIncreaseThreshold) {
  options::TokenBucketOptions options = Options(1, 4);
  options.set_min_capacity_reached_count(0);
  options.set_increase_frequency_threshold_ms(1000);
  options.set_decrease_frequency_threshold_ms(0);
  std::unique_ptr<TokenBucket> bucket =
      TokenBucket::Create(&executor_, options);
  // The decrease restarts both stopwatches, so the increase threshold counts from 1001 ms. The
  // increase is refused at once, refused again exactly 1000 ms later, and accepted 1 ms after
  // that.
  executor_.AdvanceBy(1001);
  bucket->DecreaseCapacity();
  bucket->IncreaseCapacity();
  executor_.AdvanceBy(1000);
  bucket->IncreaseCapacity();
  executor_.AdvanceBy(1);
  bucket->IncreaseCapacity();
  // The log was not cleared, so the initialization line comes first.
  EXPECT_THAT(Messages(*logs_),
              ElementsAre("TokenBucket initialized with max_bucket_size of "
                          "4, with each request requiring 1.000000 tokens",
                          "BucketFiller decreased capacity to 2",
                          "BucketFiller increased capacity to 3"));
}

TEST_F(TokenBucketTest, IncreaseStopsAtTheMaximum) {
  // Ten tokens per request (step 10), maximum 305.
  options::TokenBucketOptions options = Options(0.1f, 30.5f);
  options.set_min_capacity_reached_count(0);
  options.set_increase_frequency_threshold_ms(0);
  options.set_decrease_frequency_threshold_ms(0);
  std::unique_ptr<TokenBucket> bucket =
      TokenBucket::Create(&executor_, options);
  executor_.AdvanceBy(1);
  bucket->DecreaseCapacity();  // 152
  for (int i = 0; i < 17; ++i) {
    executor_.AdvanceBy(1);
    bucket->IncreaseCapacity();
  }
  std::vector<std::string> messages = Messages(*logs_);
  // The messages are one initialization line, one decrease, 15 increases of 10 from 152 up to 302,
  // and one increase clamped to 305. The 17th increase changes nothing at the maximum.
  ASSERT_EQ(messages.size(), 18u);
  EXPECT_EQ(messages[1], "BucketFiller decreased capacity to 152");
  EXPECT_EQ(messages[16], "BucketFiller increased capacity to 302");
  EXPECT_EQ(messages[17], "BucketFiller increased capacity to 305");
}

TEST_F(TokenBucketTest, QueuedRetriesOfADestroyedBucketDoNothing) {
  std::unique_ptr<TokenBucket> bucket =
      TokenBucket::Create(&executor_, Options(0.09f, 0.11f));
  Request(bucket.get());
  // The single request is still waiting on retries.
  ASSERT_GT(executor_.pending(), 0u);
  bucket.reset();
  // The queued retries run but neither grant nor repost.
  executor_.RunAll();
  EXPECT_THAT(granted_, IsEmpty());
  EXPECT_EQ(executor_.pending(), 0u);
}

class MockTokenBucket : public TokenBucket {
 public:
  MOCK_METHOD(void, GetToken, (std::function<void()> callback), (override));
  MOCK_METHOD(void, IncreaseCapacity, (), (override));
  MOCK_METHOD(void, DecreaseCapacity, (), (override));
};

TEST(ScopedMarkTokenBucketTest, AtMostOneChangeReachesTheBucket) {
  struct Case {
    int increases, decreases;
    int expected_increases, expected_decreases;
  };
  // Each case lists the increases and decreases asked of the wrapper, then the calls expected to
  // reach the bucket. A decrease wins over increases, and repeated calls collapse to one.
  const Case cases[] = {{3, 1, 0, 1}, {0, 0, 0, 0}, {2, 0, 1, 0}, {0, 4, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.increases << "/" << c.decreases);
    MockTokenBucket bucket;
    // Nothing reaches the bucket while the wrapper is alive; these expectations are verified and
    // replaced before the wrapper is destroyed.
    EXPECT_CALL(bucket, IncreaseCapacity()).Times(0);
    EXPECT_CALL(bucket, DecreaseCapacity()).Times(0);
    std::unique_ptr<ScopedMarkTokenBucket> scoped =
        ScopedMarkTokenBucket::Create(&bucket);
    for (int i = 0; i < c.increases; ++i) scoped->IncreaseCapacity();
    for (int i = 0; i < c.decreases; ++i) scoped->DecreaseCapacity();
    ::testing::Mock::VerifyAndClearExpectations(&bucket);
    EXPECT_CALL(bucket, IncreaseCapacity()).Times(c.expected_increases);
    EXPECT_CALL(bucket, DecreaseCapacity()).Times(c.expected_decreases);
    scoped.reset();
  }
}

TEST(ScopedMarkTokenBucketTest, TokensPassThrough) {
  MockTokenBucket bucket;
  // The mock grants synchronously, so the flag is set only if the wrapper hands the callback to
  // the wrapped bucket.
  EXPECT_CALL(bucket, GetToken(::testing::_))
      .WillOnce([](std::function<void()> callback) { callback(); });
  std::unique_ptr<ScopedMarkTokenBucket> scoped =
      ScopedMarkTokenBucket::Create(&bucket);
  bool granted = false;
  scoped->GetToken([&] { granted = true; });
  EXPECT_TRUE(granted);
}

TEST(PromiseAllInvokerTest, CompletesOnceWithResultsByIndex) {
  auto join = std::make_shared<internal::PromiseAllInvoker<bool>>();
  // The weak pointer watches the invoker's lifetime after the last owning shared_ptr is dropped.
  std::weak_ptr<internal::PromiseAllInvoker<bool>> watch = join;
  std::function<void(bool)> first = join->AddPart();
  std::function<void(bool)> second = join->AddPart();
  std::function<void(bool)> third = join->AddPart();
  std::vector<std::vector<bool>> completions;
  join->Then(
      [&](std::vector<bool> results) { completions.push_back(results); });
  join.reset();  // The part callbacks keep the invoker alive.

  // Completion order does not matter: each result sits at its AddPart index, and Then fires only
  // after the last part reports.
  third(true);
  first(false);
  EXPECT_THAT(completions, IsEmpty());
  second(true);
  EXPECT_THAT(completions, ElementsAre(ElementsAre(false, true, true)));
  // Releasing the part callbacks frees the invoker.
  first = second = third = nullptr;
  EXPECT_TRUE(watch.expired());
}

TEST(PromiseAllInvokerTest, CompletesInsideThenWhenResultsCameFirst) {
  std::vector<std::vector<bool>> completions;
  auto none = std::make_shared<internal::PromiseAllInvoker<bool>>();
  // With no parts, Then runs its continuation at once with an empty vector.
  none->Then(
      [&](std::vector<bool> results) { completions.push_back(results); });
  EXPECT_THAT(completions, ElementsAre(IsEmpty()));

  auto done = std::make_shared<internal::PromiseAllInvoker<bool>>();
  // A part that completes before Then is attached is kept, and Then runs right away.
  done->AddPart()(true);
  done->Then(
      [&](std::vector<bool> results) { completions.push_back(results); });
  EXPECT_THAT(completions, ElementsAre(IsEmpty(), ElementsAre(true)));
}

TEST(PromiseAllInvokerTest, AddPartNeedsSharedOwnership) {
  internal::PromiseAllInvoker<bool> unowned;
  // AddPart throws std::bad_weak_ptr when no shared_ptr owns the invoker, which is why GetToken
  // creates it with make_shared.
  EXPECT_THROW(unowned.AddPart(), std::bad_weak_ptr);
}

}  // namespace
}  // namespace zerin

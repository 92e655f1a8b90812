/*
 * Implements the token bucket, its capacity policy and the scoped wrapper that the header's
 * factories return. GetToken takes a request's tokens one at a time through GetTokenInternal, and
 * each take reports through a PromiseAllInvoker part whether it emptied the bucket. The joined
 * result raises the drained count, which the capacity policy weighs in IncreaseCapacity. Every
 * capacity change restarts both policy stopwatches and clears the drained count, so any change
 * delays the next change of either kind. Retries go to the executor and are guarded by a shared
 * flag that the destructor sets.
 */
#include "client/common/token_bucket.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "client/base/clock.h"
#include "client/base/logging.h"
#include "client/common/promise_all_invoker.h"

namespace zerin {
namespace {

// Truncates, so 1999 microseconds count as 1 ms. Both the policy's strict comparisons and the
// refill's >= test work on these whole milliseconds.
int64_t WholeMillis(const Stopwatch& stopwatch) {
  return stopwatch.ElapsedMicros() / 1000;
}

// Truncates toward zero like a plain conversion, but saturates instead of
// leaving an out-of-range value undefined.
int32_t SaturatingInt32(float value) {
  // 2^31 is exact in float, so every value from there up, and NaN (which fails every comparison),
  // gives the maximum. For example, 1e20 becomes 2147483647.
  if (!(value < 2147483648.0f)) return std::numeric_limits<int32_t>::max();
  if (!(value > -2147483648.0f)) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// Both stopwatches run from construction, so even a change right after creation must wait out its
// threshold. Reset restarts them together.
class CapacityPolicyImpl : public CapacityPolicy {
 public:
  CapacityPolicyImpl(int32_t min_capacity_reached_count,
                     int32_t increase_frequency_threshold_ms,
                     int32_t decrease_frequency_threshold_ms)
      : min_capacity_reached_count_(min_capacity_reached_count),
        increase_frequency_threshold_ms_(increase_frequency_threshold_ms),
        decrease_frequency_threshold_ms_(decrease_frequency_threshold_ms) {}

  bool ShouldIncreaseCapacity(int32_t drained_count) override {
    if (drained_count < min_capacity_reached_count_) return false;
    // Strictly greater: with a 50 ms threshold, a change at exactly 50 ms is refused and one at 51
    // ms is accepted.
    return WholeMillis(increase_stopwatch_) > increase_frequency_threshold_ms_;
  }

  bool ShouldDecreaseCapacity() override {
    return WholeMillis(decrease_stopwatch_) > decrease_frequency_threshold_ms_;
  }

  void Reset() override {
    increase_stopwatch_.Restart();
    decrease_stopwatch_.Restart();
  }

 private:
  int32_t min_capacity_reached_count_;
  int32_t increase_frequency_threshold_ms_;
  int32_t decrease_frequency_threshold_ms_;
  Stopwatch increase_stopwatch_;
  Stopwatch decrease_stopwatch_;
};

class TokenBucketImpl : public TokenBucket {
 public:
  // Capacity starts at the maximum and grows by one request's worth of tokens. Create clamps
  // tokens_per_request to at least 1.
  TokenBucketImpl(TaskExecutor* executor, int32_t max_bucket_size,
                  int32_t tokens_per_request,
                  const options::TokenBucketOptions& options)
      : executor_(executor),
        max_bucket_size_(max_bucket_size),
        capacity_(max_bucket_size),
        capacity_increment_(tokens_per_request),
        capacity_policy_(options.min_capacity_reached_count(),
                         options.increase_frequency_threshold_ms(),
                         options.decrease_frequency_threshold_ms()),
        tokens_per_request_(tokens_per_request) {}

  ~TokenBucketImpl() override { *destroyed_ = true; }

  void GetToken(std::function<void()> callback) override {
    // One part per token joins the takes. When all tokens are available, every part completes
    // before Then is attached, and the callback runs inside this call.
    auto join = std::make_shared<internal::PromiseAllInvoker<bool>>();
    for (int32_t i = 0; i < tokens_per_request_; ++i) {
      GetTokenInternal(join->AddPart());
    }
    join->Then(ConditionalCallback(
        destroyed_,
        [this, callback = std::move(callback)](std::vector<bool> drained) {
          // A request counts once as drained however many of its takes emptied the bucket. With
          // capacity 1 and 11 tokens, every take empties it, yet the count rises by 1.
          for (bool emptied : drained) {
            if (emptied) {
              ++drained_count_;
              break;
            }
          }
          callback();
        }));
  }

  void IncreaseCapacity() override {
    if (!capacity_policy_.ShouldIncreaseCapacity(drained_count_)) return;
    if (capacity_ >= max_bucket_size_) return;
    // The sum is taken in 64 bits so a capacity near INT32_MAX cannot overflow, and the result is
    // clamped to the maximum. For example, 302 + 10 with a maximum of 305 gives 305.
    const int64_t increased =
        static_cast<int64_t>(capacity_) + capacity_increment_;
    capacity_ = increased > max_bucket_size_ ? max_bucket_size_
                                             : static_cast<int32_t>(increased);
    ZERIN_LOG_INFO("BucketFiller increased capacity to %d", capacity_);
    // Restarting both stopwatches and clearing the count means the next increase needs fresh
    // drained requests and a new quiet time.
    capacity_policy_.Reset();
    drained_count_ = 0;
  }

  void DecreaseCapacity() override {
    if (!capacity_policy_.ShouldDecreaseCapacity()) return;
    // Integer halving turns 305 into 152 and 3 into 1, and 1 is left alone. The new value applies
    // from the next refill; tokens already in the bucket stay.
    if (capacity_ < 2) return;
    capacity_ /= 2;
    ZERIN_LOG_INFO("BucketFiller decreased capacity to %d", capacity_);
    capacity_policy_.Reset();
    drained_count_ = 0;
  }

 private:
  // Takes one token for `part`, reporting whether the take emptied the
  // bucket, or retries at the next refill.
  void GetTokenInternal(std::function<void(bool)> part) {
    // The first take of a new bucket refills at once. Later takes refill only when a full interval
    // has passed since the last refill, and the refill overwrites any leftover count.
    if (refill_pending_ ||
        WholeMillis(refill_stopwatch_) >= refill_interval_ms_) {
      refill_pending_ = false;
      refill_stopwatch_.Restart();
      available_tokens_ = capacity_;
    }
    if (available_tokens_ != 0) {
      --available_tokens_;
      // True only for the take that leaves zero; that value feeds the drained count.
      part(available_tokens_ == 0);
      return;
    }
    // On an empty bucket, the retry waits out the rest of the interval since the last refill, e.g.
    // 1000 - 300 = 700 ms. Each retry runs this method again, and it may find that another waiter
    // took the tokens and post once more.
    int64_t delay_ms = 0;
    if (!refill_pending_) {
      delay_ms = refill_interval_ms_ - WholeMillis(refill_stopwatch_);
      if (delay_ms < 0) delay_ms = 0;
    }
    executor_->PostDelayedTask(
        static_cast<uint64_t>(delay_ms), ZERIN_LOCATION(),
        ConditionalCallback(destroyed_, [this, part = std::move(part)] {
          GetTokenInternal(part);
        }));
  }

  TaskExecutor* executor_;
  int32_t max_bucket_size_;
  int32_t capacity_;
  int32_t refill_interval_ms_ = 1000;
  int32_t capacity_increment_;
  bool refill_pending_ = true;
  Stopwatch refill_stopwatch_;
  CapacityPolicyImpl capacity_policy_;
  int32_t available_tokens_ = 0;
  int32_t drained_count_ = 0;
  int32_t tokens_per_request_;
  // Shared with every posted retry and completion; set by the destructor.
  std::shared_ptr<bool> destroyed_ = std::make_shared<bool>(false);
};

class ScopedMarkTokenBucketImpl : public ScopedMarkTokenBucket {
 public:
  explicit ScopedMarkTokenBucketImpl(TokenBucket* bucket) : bucket_(bucket) {}

  // A decrease wins over any number of increases. Each forwarded call still passes through the
  // wrapped bucket's own policy.
  ~ScopedMarkTokenBucketImpl() override {
    if (decrease_marks_ != 0) {
      bucket_->DecreaseCapacity();
    } else if (increase_marks_ != 0) {
      bucket_->IncreaseCapacity();
    }
  }

  void GetToken(std::function<void()> callback) override {
    bucket_->GetToken(callback);
  }
  void IncreaseCapacity() override { ++increase_marks_; }
  void DecreaseCapacity() override { ++decrease_marks_; }

 private:
  TokenBucket* bucket_;
  int32_t increase_marks_ = 0;
  int32_t decrease_marks_ = 0;
};

}  // namespace

// Examples: min QPS 0.1 and max QPS 30 give 10 tokens and size 300. Min 0.09 and max 0.11 give
// 11.111111 tokens, logged as is but truncated to 11, and size 1.
std::unique_ptr<TokenBucket> TokenBucket::Create(
    TaskExecutor* executor, const options::TokenBucketOptions& options) {
  // Single precision on purpose: with the default 0.1 it gives 10 tokens,
  // where double arithmetic on the same float would give 9.
  float tokens = 1 / options.min_qps();
  // A min QPS of 0 (infinite tokens) or not a number is treated like one
  // above 1.
  if (!(tokens >= 1) || std::isinf(tokens)) {
    ZERIN_LOG_ERROR(
        "TokenBucket min QPS > 1 currently not supported, changing to 1");
    tokens = 1;
  }
  float size = options.max_qps() * tokens;
  // This also catches NaN and sizes below one, so a max QPS of 0.5 at one token still yields a
  // bucket of 1.
  if (!(size > 1)) size = 1;
  const int32_t max_bucket_size = SaturatingInt32(size);
  ZERIN_LOG_INFO(
      "TokenBucket initialized with max_bucket_size of %d, with each "
      "request requiring %f tokens",
      max_bucket_size, static_cast<double>(tokens));
  return std::make_unique<TokenBucketImpl>(executor, max_bucket_size,
                                           SaturatingInt32(tokens), options);
}

std::unique_ptr<CapacityPolicy> CapacityPolicy::Create(
    int32_t min_capacity_reached_count, int32_t increase_frequency_threshold_ms,
    int32_t decrease_frequency_threshold_ms) {
  return std::make_unique<CapacityPolicyImpl>(min_capacity_reached_count,
                                              increase_frequency_threshold_ms,
                                              decrease_frequency_threshold_ms);
}

std::unique_ptr<ScopedMarkTokenBucket> ScopedMarkTokenBucket::Create(
    TokenBucket* bucket) {
  return std::make_unique<ScopedMarkTokenBucketImpl>(bucket);
}

}  // namespace zerin

// TokenBucket: paces requests to a remote service, with an adaptive capacity.
//
//   std::unique_ptr<TokenBucket> bucket =
//       TokenBucket::Create(executor, options);  // TokenBucketOptions
//   bucket->GetToken([this] { SendRequest(); });  // May run before returning.
//   // When the request is done:
//   if (ok) bucket->IncreaseCapacity(); else bucket->DecreaseCapacity();
//
// A request takes 1 / min_qps tokens (single precision, truncated). The bucket
// is set to its capacity at most once per second, at the first take after the
// second has passed (tokens left over are lost), and a new bucket starts full.
// The capacity starts at its maximum, max_qps / min_qps; it halves after a
// failure and grows by one request's worth after enough requests emptied the
// bucket, each change waiting for the thresholds of the options. A take that
// finds the bucket empty is retried through the executor at the next refill;
// nothing blocks.
//
// The bucket takes no lock: GetToken(), the retries it posts and the capacity
// changes come one at a time. Retries still queued when the bucket is
// destroyed do nothing when they run.
#ifndef ZERIN_CLIENT_COMMON_TOKEN_BUCKET_H_
#define ZERIN_CLIENT_COMMON_TOKEN_BUCKET_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "client/base/task_executor.h"
#include "zerin/client/proto/options.pb.h"

namespace zerin {

class TokenBucket {
 public:
  // `executor` is not owned and must outlive the bucket.
  static std::unique_ptr<TokenBucket> Create(
      TaskExecutor* executor, const options::TokenBucketOptions& options);

  virtual ~TokenBucket() = default;

  // Calls `callback` once the request's tokens are taken: before returning
  // when they are all available, else later from the executor.
  virtual void GetToken(std::function<void()> callback) = 0;
  // After a successful request.
  virtual void IncreaseCapacity() = 0;
  // After a failed request.
  virtual void DecreaseCapacity() = 0;
};

// When a bucket's capacity may change: an increase needs a number of drained
// requests and a quiet time since the last change; a decrease needs a quiet
// time of its own.
class CapacityPolicy {
 public:
  static std::unique_ptr<CapacityPolicy> Create(
      int32_t min_capacity_reached_count,
      int32_t increase_frequency_threshold_ms,
      int32_t decrease_frequency_threshold_ms);

  virtual ~CapacityPolicy() = default;

  // False when `drained_count` is below the minimum; else true when more
  // than the increase threshold has passed since the last Reset().
  virtual bool ShouldIncreaseCapacity(int32_t drained_count) = 0;
  // True when more than the decrease threshold has passed since the last
  // Reset().
  virtual bool ShouldDecreaseCapacity() = 0;
  // Restarts both waits.
  virtual void Reset() = 0;
};

// Wraps a bucket for a scope: tokens pass through, capacity changes are only
// counted, and at destruction at most one change reaches the wrapped bucket
// (a decrease if any was asked for, else an increase if any was).
//
//   {
//     auto scoped = ScopedMarkTokenBucket::Create(bucket);
//     RunBatch(scoped.get());  // May call Increase/DecreaseCapacity often.
//   }
class ScopedMarkTokenBucket : public TokenBucket {
 public:
  // `bucket` is not owned and must outlive the wrapper.
  static std::unique_ptr<ScopedMarkTokenBucket> Create(TokenBucket* bucket);
};

}  // namespace zerin

#endif  // ZERIN_CLIENT_COMMON_TOKEN_BUCKET_H_

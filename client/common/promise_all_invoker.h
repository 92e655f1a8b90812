// PromiseAllInvoker: joins the results of several callbacks into one.
//
//   auto join = std::make_shared<internal::PromiseAllInvoker<bool>>();
//   std::function<void(bool)> first = join->AddPart();
//   std::function<void(bool)> second = join->AddPart();
//   join->Then([](std::vector<bool> results) { ... });  // Once, with both.
//   first(true);
//   second(false);  // The completion runs here, with {true, false}.
//
// Each part callback keeps the invoker alive, so the invoker lives until its
// last part callback is gone. The completion runs once: when the last result
// arrives or, if every result came first (or there are no parts), inside
// Then(). The invoker must be owned by a shared pointer before AddPart().
// It takes no lock: parts report one at a time.
#ifndef ZERIN_CLIENT_COMMON_PROMISE_ALL_INVOKER_H_
#define ZERIN_CLIENT_COMMON_PROMISE_ALL_INVOKER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "client/base/task_executor.h"

namespace zerin {
namespace internal {

template <typename T>
class PromiseAllInvoker
    : public std::enable_shared_from_this<PromiseAllInvoker<T>> {
 public:
  using Completion = std::function<void(std::vector<T>)>;

  // The callback of a new part; calling it reports that part's result.
  std::function<void(T)> AddPart() {
    const uint64_t index = parts_added_++;
    using Method = void (PromiseAllInvoker::*)(uint64_t, T);
    using Invoker =
        MethodInvokerImpl<void(T), PromiseAllInvoker, Method, uint64_t>;
    std::shared_ptr<FunctionInvoker<void(T)>> invoker =
        std::make_shared<Invoker>(&PromiseAllInvoker::SetResult,
                                  this->shared_from_this(), index);
    return Function<void(T)>(std::move(invoker));
  }

  void SetResult(uint64_t index, T value) {
    ++results_received_;
    if (results_.size() < index + 1) results_.resize(index + 1, T());
    results_[index] = std::move(value);
    MaybeComplete();
  }

  void Then(Completion completion) {
    completion_ = std::move(completion);
    if (results_.size() < parts_added_) results_.resize(parts_added_, T());
    MaybeComplete();
  }

 private:
  void MaybeComplete() {
    if (results_received_ != parts_added_ || !completion_) return;
    Completion completion = std::move(completion_);
    completion_ = nullptr;
    std::vector<T> results = std::move(results_);
    results_.clear();
    completion(std::move(results));
  }

  uint64_t parts_added_ = 0;
  uint64_t results_received_ = 0;
  std::vector<T> results_;
  Completion completion_;
};

}  // namespace internal
}  // namespace zerin

#endif  // ZERIN_CLIENT_COMMON_PROMISE_ALL_INVOKER_H_

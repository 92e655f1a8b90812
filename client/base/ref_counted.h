// RefCounted<T>: a base for classes that live in shared ownership and hand out
// further shared references to themselves.
//
//   class Worker : public RefCounted<Worker> { ... };
//   std::shared_ptr<Worker> worker = std::make_shared<Worker>();
//   std::shared_ptr<Worker> again = worker->shared_from_this();
#ifndef ZERIN_CLIENT_BASE_REF_COUNTED_H_
#define ZERIN_CLIENT_BASE_REF_COUNTED_H_

#include <memory>

namespace zerin {

template <typename T>
class RefCounted : public std::enable_shared_from_this<T> {
 public:
  virtual ~RefCounted() = default;
};

}  // namespace zerin

#endif  // ZERIN_CLIENT_BASE_REF_COUNTED_H_
